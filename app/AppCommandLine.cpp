/*
 * Parses the program's argument vector into option fields and masks the proxy password in the
 * argument text. A fixed table maps case-insensitive name prefixes to options, and the first match
 * wins. ClassifySwitches decides which arguments are switches in context. Parse then records
 * unknown switches and switches left without a value, and hands each argument to ParseParam.
 * ParseParam keeps the last switch in m_nPending and stores the next value into it, so arguments
 * must be fed in their order. SecretArguments reuses the same classification, so
 * DescribeCommandLine and ScrubSecretArguments mask the same arguments that Parse would read as
 * the password.
 */
#include "app/AppCommandLine.h"

#include "platform/Process.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace {

// The prefix is upper case, because Match compares the upper-cased leading characters of a name
// against it.
struct OptionEntry {
    std::string_view prefix;
    CAppCommandLine::Option option;
    bool takesValue;
};

// Order decides matches: "/PAGE" skips every PROXY entry, whose prefixes are longer than "PAGE" or
// differ from it, and reaches "P". "/PROXYPORT" hits "PROXYPO" before "P" is tried.
constexpr std::array<OptionEntry, 21> kOptions{{
    {"B", CAppCommandLine::kBeta, false},
    {"D", CAppCommandLine::kDemo, true},
    {"I", CAppCommandLine::kInstallFolder, true},
    {"NL", CAppCommandLine::kNoLaunch, false},
    {"PROXYS", CAppCommandLine::kProxyServer, true},
    {"PROXYPO", CAppCommandLine::kProxyPort, true},
    {"PROXYU", CAppCommandLine::kProxyUser, true},
    {"PROXYPA", CAppCommandLine::kProxyPassword, true},
    {"PROXYA", CAppCommandLine::kProxyAuthType, true},
    {"R", CAppCommandLine::kRestarting, false},
    {"SKIPCHECK", CAppCommandLine::kSkipCheck, false},
    {"SVEN", CAppCommandLine::kVendor, true},
    {"SVER", CAppCommandLine::kVersion, true},
    {"MSI", CAppCommandLine::kMsi, true},
    {"P", CAppCommandLine::kPage, true},
    {"H", CAppCommandLine::kHelp, false},
    {"U", CAppCommandLine::kUpdate, false},
    {"NS", CAppCommandLine::kNoSnooze, false},
    {"F", CAppCommandLine::kFinish, false},
    {"QUIET", CAppCommandLine::kQuiet, false},
    {"SENTRYNET", CAppCommandLine::kSentryNet, true},
}};

// The switches as the program documents them and writes them itself (the
// usage text, the relaunch arguments and the restart command), besides the
// option table's own prefixes. Directly after a switch that takes a text,
// only these count as a switch; anything else there is the text, like the
// folder in "/I /home".
constexpr std::array<std::string_view, 27> kOwnSwitches{"B",
                                                        "BETA",
                                                        "D",
                                                        "DEMO",
                                                        "I",
                                                        "NL",
                                                        "R",
                                                        "SKIPCHECK",
                                                        "SVEN",
                                                        "SVER",
                                                        "MSI",
                                                        "P",
                                                        "PAGE",
                                                        "H",
                                                        "HELP",
                                                        "U",
                                                        "NS",
                                                        "F",
                                                        "FINISH",
                                                        "PROXYSERVER",
                                                        "PROXYPORT",
                                                        "PROXYUSER",
                                                        "PROXYPASSWORD",
                                                        "PROXYAUTHTYPE",
                                                        "PROXYAUTHENTICATION",
                                                        "QUIET",
                                                        "SENTRYNET"};

// Needs the exact length and equal letters ignoring case: "i" matches "I", but "home" and
// "INSTALL" match nothing.
bool IsOwnSwitch(std::string_view name) {
    for (const auto own : kOwnSwitches) {
        if (own.size() == name.size() &&
            std::equal(own.begin(), own.end(), name.begin(), [](char a, char b) {
                return a == std::toupper(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

// An option missing from the table, kNone included, gives false; ParseParam relies on this to drop
// a value when no value option is pending.
bool TakesValue(int option) {
    for (const auto& entry : kOptions) {
        if (entry.option == option) {
            return entry.takesValue;
        }
    }
    return false;
}

// Decimal from the leading digits only; no digits gives 0.
int LeadingInteger(const std::string& text) {
    // Leading blanks and one sign are skipped before the digits are read.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping keeps the cast in range: "99999999999" gives 2147483647, "-5x" gives -5 and
        // "abc" gives 0.
        if (value > 0x7FFFFFFF) {
            value = 0x7FFFFFFF;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    // An argument made only of blanks yields an empty value.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace

CAppCommandLine::CAppCommandLine(std::string installFolder)
    : m_strInstallFolder(std::move(installFolder)) {}

bool CAppCommandLine::IsSwitch(const std::string& arg) {
    if (arg.empty()) {
        return false;
    }
    // Any dash-led argument counts, even "-" alone.
    if (arg[0] == '-') {
        return true;
    }
    // "/B" is a switch, while "/usr/x" holds a second slash and is a value.
    return arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

CAppCommandLine::Option CAppCommandLine::Match(const std::string& name) {
    for (const auto& entry : kOptions) {
        // A name shorter than a prefix cannot match it. Characters past the prefix are ignored, so
        // "proxyport=1" still selects kProxyPort.
        if (name.size() < entry.prefix.size()) {
            continue;
        }
        bool equal = true;
        for (size_t i = 0; i < entry.prefix.size() && equal; ++i) {
            equal = std::toupper(static_cast<unsigned char>(name[i])) == entry.prefix[i];
        }
        if (equal) {
            return entry.option;
        }
    }
    return kNone;
}

std::vector<bool> CAppCommandLine::ClassifySwitches(const std::vector<std::string>& args) {
    std::vector<bool> switches;
    switches.reserve(args.size());
    bool textExpected = false;
    for (const auto& arg : args) {
        // The candidate includes every slash-led argument, paths as well, so that the text check
        // below can rule on them.
        bool isSwitch = IsSwitch(arg) || (!arg.empty() && arg[0] == '/');
        if (isSwitch && textExpected) {
            // Right after a text switch only an exact own switch stays a switch: in "/I /home" the
            // path becomes the folder, while in "/I /B" the second argument is a switch.
            isSwitch = IsOwnSwitch(std::string_view(arg).substr(1));
        } else if (isSwitch) {
            // Outside that position a path like "/home/x" falls back to being a value.
            isSwitch = IsSwitch(arg);
        }
        switches.push_back(isSwitch);
        const Option option = isSwitch ? Match(arg.substr(1)) : kNone;
        // /D, /P and /SENTRYNET take values, but an argument after them is judged by IsSwitch
        // alone, as if no text were expected.
        textExpected = isSwitch && TakesValue(option) && option != kDemo && option != kPage &&
                       option != kSentryNet;
    }
    return switches;
}

void CAppCommandLine::Parse(const std::vector<std::string>& args) {
    const std::vector<bool> switches = ClassifySwitches(args);
    for (size_t i = 0; i < args.size(); ++i) {
        if (switches[i]) {
            const Option option = Match(args[i].substr(1));
            if (option == kNone) {
                m_unknownSwitches.push_back(args[i]);
            } else if (TakesValue(option) && (i + 1 == args.size() || switches[i + 1])) {
                m_switchesWithoutValue.push_back(args[i]);
            }
            // Unknown switches still pass through, so m_nPending becomes kNone and a following
            // value is dropped.
            ParseParam(args[i].substr(1), true);
        } else {
            ParseParam(args[i], false);
        }
    }
}

void CAppCommandLine::ParseParam(const std::string& param, bool isSwitch) {
    if (isSwitch) {
        // Flag options are set here; value options only become pending and wait for the next
        // argument.
        m_nPending = Match(param);
        switch (m_nPending) {
        case kBeta:
            m_bBeta = true;
            break;
        case kDemo:
            m_nDemo = 1;
            break;
        case kNoLaunch:
            m_bNoLaunch = true;
            break;
        case kRestarting:
            m_bRestarting = true;
            break;
        case kSkipCheck:
            m_bSkipCheck = true;
            break;
        case kHelp:
            m_bHelp = true;
            break;
        case kUpdate:
            m_bUpdate = true;
            break;
        case kNoSnooze:
            m_bNoSnooze = true;
            break;
        case kFinish:
            m_bFinish = true;
            break;
        case kQuiet:
            m_bQuiet = true;
            break;
        default:
            break;
        }
        return;
    }

    // A value after a flag switch, or after an unknown one, is ignored and clears the pending
    // option, so a second stray value is ignored as well.
    if (!TakesValue(m_nPending)) {
        m_nPending = kNone;
        return;
    }
    // The option stays pending, so a further value replaces this one.
    switch (m_nPending) {
    case kDemo:
        // "/D 3" gives 3, and "/D x" gives 0, which overrides the 1 that the switch set.
        m_nDemo = LeadingInteger(param);
        break;
    case kPage:
        m_nPage = LeadingInteger(param);
        break;
    case kSentryNet:
        m_strSentryNet = Trim(param);
        break;
    case kInstallFolder:
        m_strInstallFolder = Trim(param);
        break;
    case kProxyServer:
        m_strProxyServer = Trim(param);
        // Marked as given even when the trimmed text is empty.
        m_bProxyGiven = true;
        break;
    case kProxyPort:
        m_strProxyPort = Trim(param);
        break;
    case kProxyUser:
        m_strProxyUser = Trim(param);
        m_bProxyUserGiven = true;
        break;
    case kProxyPassword:
        m_strProxyPassword = Trim(param);
        break;
    case kProxyAuthType:
        m_strProxyAuthType = Trim(param);
        break;
    case kVendor:
        m_strVendor = Trim(param);
        break;
    case kVersion:
        m_strVersion = Trim(param);
        break;
    case kMsi:
        m_strMsi = Trim(param);
        break;
    default:
        break;
    }
}

namespace {

// Which arguments hold the proxy password: the one directly after its switch,
// whatever it looks like, and every further value while the switch is the
// pending one (the last value wins, so each may be the password).
std::vector<bool> SecretArguments(const std::vector<std::string>& args) {
    const std::vector<bool> switches = CAppCommandLine::ClassifySwitches(args);
    std::vector<bool> secret(args.size(), false);
    bool inPassword = false;
    bool directlyAfter = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // The argument right after the password switch is masked even when it counts as a switch,
        // such as "/B" in "/PROXYPA /B". Later values are masked until the next switch.
        secret[i] = directlyAfter || (inPassword && !switches[i]);
        directlyAfter = false;
        if (switches[i]) {
            // Any switch resets the state, so values after "/PROXYU" are no longer masked.
            inPassword =
                CAppCommandLine::Match(args[i].substr(1)) == CAppCommandLine::kProxyPassword;
            directlyAfter = inPassword;
        }
    }
    return secret;
}

} // namespace

std::string DescribeCommandLine(const std::vector<std::string>& args) {
    const std::vector<bool> secret = SecretArguments(args);
    std::string text;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        // A fixed eight asterisks hide the password's length as well; other arguments are quoted
        // and joined by single spaces.
        text += secret[i] ? std::string("********") : platform::QuoteArgument(args[i]);
    }
    return text;
}

int ScrubSecretArguments(int argc, char** argv) {
    // argv[0] is skipped when present; with argc 0 the vector is empty. Index i here therefore
    // maps to argv[i + 1].
    std::vector<std::string> options(argv + std::min(argc, 1), argv + argc);
    const std::vector<bool> secret = SecretArguments(options);
    int hidden = 0;
    for (size_t i = 0; i < options.size(); ++i) {
        if (secret[i]) {
            // Overwrites in place and keeps the terminator, so the argument's length in process
            // memory is unchanged.
            for (char* c = argv[i + 1]; *c != '\0'; ++c) {
                *c = '*';
            }
            ++hidden;
        }
    }
    return hidden;
}
