#include "app/AppCommandLine.h"

#include "platform/Process.h"

#include <array>
#include <cctype>
#include <string_view>

namespace {

struct OptionEntry {
    std::string_view prefix;
    CAppCommandLine::Option option;
    bool takesValue;
};

constexpr std::array<OptionEntry, 19> kOptions{{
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
}};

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
        if (value > 0x7FFFFFFF) {
            value = 0x7FFFFFFF;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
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
    if (arg[0] == '-') {
        return true;
    }
    return arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

CAppCommandLine::Option CAppCommandLine::Match(const std::string& name) {
    for (const auto& entry : kOptions) {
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

void CAppCommandLine::Parse(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (IsSwitch(arg)) {
            ParseParam(arg.substr(1), true);
        } else {
            ParseParam(arg, false);
        }
    }
}

void CAppCommandLine::ParseParam(const std::string& param, bool isSwitch) {
    if (isSwitch) {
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
        default:
            break;
        }
        return;
    }

    if (!TakesValue(m_nPending)) {
        m_nPending = kNone;
        return;
    }
    // The option stays pending, so a further value replaces this one.
    switch (m_nPending) {
    case kDemo:
        m_nDemo = LeadingInteger(param);
        break;
    case kPage:
        m_nPage = LeadingInteger(param);
        break;
    case kInstallFolder:
        m_strInstallFolder = Trim(param);
        break;
    case kProxyServer:
        m_strProxyServer = Trim(param);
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

std::string DescribeCommandLine(const std::vector<std::string>& args) {
    std::string text;
    bool hideNext = false;
    for (const auto& arg : args) {
        if (!text.empty()) {
            text += ' ';
        }
        const bool isSwitch = CAppCommandLine::IsSwitch(arg);
        if (!isSwitch && hideNext) {
            text += "********";
            continue;
        }
        text += platform::QuoteArgument(arg);
        if (isSwitch) {
            hideNext = CAppCommandLine::Match(arg.substr(1)) == CAppCommandLine::kProxyPassword;
        }
    }
    return text;
}

int ScrubSecretArguments(int argc, char** argv) {
    int hidden = 0;
    bool inPassword = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (CAppCommandLine::IsSwitch(arg)) {
            inPassword = CAppCommandLine::Match(arg.substr(1)) == CAppCommandLine::kProxyPassword;
        } else if (inPassword) {
            for (char* c = argv[i]; *c != '\0'; ++c) {
                *c = '*';
            }
            ++hidden;
        }
    }
    return hidden;
}
