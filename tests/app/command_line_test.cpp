/*
 * Tests CAppCommandLine's turning of argument lists into fields, its prefix matching, its
 * switch-or-value test, and the two helpers that hide proxy password values in logged text and in
 * a live argv. Switches start with / or - and are matched by prefix against a fixed table
 * regardless of case, the first table entry that fits winning. A switch that takes a value takes
 * the words after it that are not switches, a later value replacing an earlier one. The
 * parameterised suites share SwitchTable: each case gives the arguments, a check lambda on the
 * parsed object, and a description that also names the test.
 */
#include "app/AppCommandLine.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct SwitchCase {
    std::vector<std::string> args;
    std::function<void(const CAppCommandLine&)> check;
    const char* what;
};

// Lets gtest print a failing case by its description instead of dumping the struct's bytes.
void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.what;
}

class SwitchTable : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTable, SetsItsField) {
    // The constructor's argument becomes the default install folder, as DefaultsWithoutArguments
    // shows.
    CAppCommandLine cmd("/opt/Ombra");
    cmd.Parse(GetParam().args);
    GetParam().check(cmd);
}

// Every prefix, in several spellings; the first prefix in table order wins.
INSTANTIATE_TEST_SUITE_P(
    EveryOption, SwitchTable,
    ::testing::Values(
        SwitchCase{{"/B"}, [](auto& c) { EXPECT_TRUE(c.m_bBeta); }, "beta"},
        SwitchCase{{"-beta"}, [](auto& c) { EXPECT_TRUE(c.m_bBeta); }, "beta with dash"},
        SwitchCase{{"/demo", "3"}, [](auto& c) { EXPECT_EQ(c.m_nDemo, 3); }, "demo value"},
        SwitchCase{{"/demo"}, [](auto& c) { EXPECT_EQ(c.m_nDemo, 1); }, "demo alone is 1"},
        SwitchCase{{"/I", "  /home/u/My Apps  "},
                   [](auto& c) { EXPECT_EQ(c.m_strInstallFolder, "/home/u/My Apps"); },
                   "install folder trimmed"},
        SwitchCase{{"/nl"}, [](auto& c) { EXPECT_TRUE(c.m_bNoLaunch); }, "no launch"},
        SwitchCase{{"/PROXYSERVER", "proxy.example"},
                   [](auto& c) {
                       // A proxy server is only marked as given when a value follows, as the
                       // "/proxys" case below shows.
                       EXPECT_EQ(c.m_strProxyServer, "proxy.example");
                       EXPECT_TRUE(c.m_bProxyGiven);
                   },
                   "proxy server"},
        SwitchCase{{"/proxys"},
                   [](auto& c) { EXPECT_FALSE(c.m_bProxyGiven); },
                   "proxy server without value is not given"},
        SwitchCase{{"/ProxyPort", "3128"},
                   [](auto& c) { EXPECT_EQ(c.m_strProxyPort, "3128"); },
                   "proxy port"},
        SwitchCase{{"/PROXYUSER", "alice"},
                   [](auto& c) {
                       // Giving a user sets both the text and the flag that says one was given.
                       EXPECT_EQ(c.m_strProxyUser, "alice");
                       EXPECT_TRUE(c.m_bProxyUserGiven);
                   },
                   "proxy user"},
        SwitchCase{{"/proxypassword", "s3cret"},
                   [](auto& c) { EXPECT_EQ(c.m_strProxyPassword, "s3cret"); },
                   "proxy password"},
        SwitchCase{{"/PROXYAUTHTYPE", "NTLM"},
                   [](auto& c) { EXPECT_EQ(c.m_strProxyAuthType, "NTLM"); },
                   "auth type"},
        SwitchCase{{"/PROXYAUTHENTICATION", "DIGEST"},
                   [](auto& c) { EXPECT_EQ(c.m_strProxyAuthType, "DIGEST"); },
                   "only six letters compared"},
        SwitchCase{{"/R"}, [](auto& c) { EXPECT_TRUE(c.m_bRestarting); }, "restarting"},
        SwitchCase{{"/skipcheck"}, [](auto& c) { EXPECT_TRUE(c.m_bSkipCheck); }, "skip check"},
        SwitchCase{{"/SVEN", "Acme"}, [](auto& c) { EXPECT_EQ(c.m_strVendor, "Acme"); }, "vendor"},
        SwitchCase{
            {"/sver", "7.1.0.3"}, [](auto& c) { EXPECT_EQ(c.m_strVersion, "7.1.0.3"); }, "version"},
        SwitchCase{{"/MSI", "/tmp/p.msi"},
                   [](auto& c) { EXPECT_EQ(c.m_strMsi, "/tmp/p.msi"); },
                   "package path"},
        SwitchCase{{"/Page", "7"}, [](auto& c) { EXPECT_EQ(c.m_nPage, 7); }, "page"},
        SwitchCase{
            {"/PAGE", "4", "5"}, [](auto& c) { EXPECT_EQ(c.m_nPage, 5); }, "last value wins"},
        SwitchCase{{"/P"}, [](auto& c) { EXPECT_EQ(c.m_nPage, 0); }, "page without value"},
        SwitchCase{{"/P", "12abc"}, [](auto& c) { EXPECT_EQ(c.m_nPage, 12); }, "leading digits"},
        SwitchCase{{"/P", "abc"}, [](auto& c) { EXPECT_EQ(c.m_nPage, 0); }, "no digits is 0"},
        SwitchCase{{"/H"}, [](auto& c) { EXPECT_TRUE(c.m_bHelp); }, "help"},
        SwitchCase{{"/u"}, [](auto& c) { EXPECT_TRUE(c.m_bUpdate); }, "update"},
        SwitchCase{{"/NS"}, [](auto& c) { EXPECT_TRUE(c.m_bNoSnooze); }, "no snooze"},
        SwitchCase{{"/Finish"}, [](auto& c) { EXPECT_TRUE(c.m_bFinish); }, "finish"},
        SwitchCase{{"/xyz", "/U"},
                   [](auto& c) {
                       // "/xyz" matches no prefix and is skipped; m_nPending still names the last
                       // switch matched, /U, when parsing ends.
                       EXPECT_TRUE(c.m_bUpdate);
                       EXPECT_EQ(c.m_nPending, CAppCommandLine::kUpdate);
                   },
                   "unknown switch ignored"},
        SwitchCase{{"/U", "stray", "/SVEN", "a", "b"},
                   [](auto& c) {
                       // "stray" follows /U, which takes no value, and is dropped; /SVEN keeps the
                       // later of its two values.
                       EXPECT_TRUE(c.m_bUpdate);
                       EXPECT_EQ(c.m_strVendor, "b");
                   },
                   "stray value ignored, later values replace"},
        SwitchCase{{"/I", "/opt/x/Ombra", "/U"},
                   [](auto& c) {
                       // Though it starts with a slash, the path directly after /I is its value,
                       // and /U after it is still read as a switch.
                       EXPECT_EQ(c.m_strInstallFolder, "/opt/x/Ombra");
                       EXPECT_TRUE(c.m_bUpdate);
                   },
                   "absolute path is a value"}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) {
        // Characters that are not letters or digits become underscores, since gtest names allow no
        // others: "beta with dash" gives "beta_with_dash".
        std::string name;
        for (char c : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Match takes the word without its mark and returns the first table entry whose prefix the word
// begins with, ignoring case.
TEST(CommandLineMatch, PrefixOrderDecides) {
    // "P" comes after the PROXY prefixes, "PROXY" alone matches none of them.
    EXPECT_EQ(CAppCommandLine::Match("PROXY"), CAppCommandLine::kPage);
    // "proxyp" is too short to begin with the port prefix "PROXYPO", so the later P entry takes
    // it.
    EXPECT_EQ(CAppCommandLine::Match("proxyp"), CAppCommandLine::kPage);
    EXPECT_EQ(CAppCommandLine::Match("PROXYPO"), CAppCommandLine::kProxyPort);
    EXPECT_EQ(CAppCommandLine::Match("Dx"), CAppCommandLine::kDemo);
    // "S" is shorter than every prefix that starts with S, and the empty word begins with none.
    EXPECT_EQ(CAppCommandLine::Match("S"), CAppCommandLine::kNone);
    EXPECT_EQ(CAppCommandLine::Match(""), CAppCommandLine::kNone);
}

// Unattended mode takes its whole name (or a longer one, as every switch
// does), never a shorter one, and no value of its own.
INSTANTIATE_TEST_SUITE_P(
    Quiet, SwitchTable,
    ::testing::Values(
        SwitchCase{{"/QUIET"}, [](auto& c) { EXPECT_TRUE(c.m_bQuiet); }, "quiet"},
        SwitchCase{{"-Quiet"}, [](auto& c) { EXPECT_TRUE(c.m_bQuiet); }, "quiet with dash"},
        SwitchCase{{"/Q"}, [](auto& c) { EXPECT_FALSE(c.m_bQuiet); }, "one letter is nothing"},
        SwitchCase{{"/QUIE"}, [](auto& c) { EXPECT_FALSE(c.m_bQuiet); }, "shorter is nothing"},
        SwitchCase{{"/QUIET", "/PAGE", "2"},
                   [](auto& c) {
                       // /QUIET takes no value, so the /PAGE that follows still gets its 2.
                       EXPECT_TRUE(c.m_bQuiet);
                       EXPECT_EQ(c.m_nPage, 2);
                   },
                   "the next switch keeps its value"},
        SwitchCase{{"/PAGE", "/QUIET", "4"},
                   [](auto& c) {
                       // /QUIET ends the wait of /PAGE for a value, and "4" after /QUIET belongs
                       // to neither, so the page stays 0.
                       EXPECT_TRUE(c.m_bQuiet);
                       EXPECT_EQ(c.m_nPage, 0);
                   },
                   "a value after it is ignored"},
        SwitchCase{{"/I", "/QUIET", "/srv/ombra"},
                   [](auto& c) {
                       // /QUIET directly after /I is read as a switch, not a folder, and the path
                       // after it is dropped, leaving the default folder.
                       EXPECT_TRUE(c.m_bQuiet);
                       EXPECT_EQ(c.m_strInstallFolder, "/opt/Ombra");
                   },
                   "after a text switch it is a switch"},
        SwitchCase{{"/QUIET", "/I", "/QUIET"},
                   [](auto& c) { EXPECT_EQ(c.m_strInstallFolder, "/opt/Ombra"); },
                   "never a folder"}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) {
        // The same naming rule as the first suite, so both suites get readable names.
        std::string name;
        for (char c : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(CommandLineMatch, SwitchOrValue) {
    // Both marks count, but a path such as "/home/user/setup", a bare word and the empty string
    // are not switches.
    EXPECT_TRUE(CAppCommandLine::IsSwitch("/U"));
    EXPECT_TRUE(CAppCommandLine::IsSwitch("-U"));
    EXPECT_FALSE(CAppCommandLine::IsSwitch("/home/user/setup"));
    EXPECT_FALSE(CAppCommandLine::IsSwitch("value"));
    EXPECT_FALSE(CAppCommandLine::IsSwitch(""));
}

TEST(CommandLineMatch, DefaultsWithoutArguments) {
    // With no arguments the proxy port and authentication type keep their defaults and the folder
    // is the one from the constructor.
    CAppCommandLine cmd("/opt/Ombra");
    cmd.Parse({});
    EXPECT_EQ(cmd.m_nPending, CAppCommandLine::kNone);
    EXPECT_EQ(cmd.m_strProxyPort, "8080");
    EXPECT_EQ(cmd.m_strProxyAuthType, "BASIC");
    EXPECT_EQ(cmd.m_strInstallFolder, "/opt/Ombra");
}

TEST(CommandLineValues, AFolderDirectlyAfterATextSwitchIsItsValue) {
    struct Case {
        std::vector<std::string> args;
        std::string folder;
        std::string msi;
        std::string password;
        bool help;
        bool update;
    };
    // A case such as {"/I", "/opt/x", "/home"} shows a second slash word is not a value: "/home"
    // is matched by prefix as the help switch.
    const Case cases[] = {
        {{"/I", "/home"}, "/home", "", "", false, false},
        {{"/I", "/data", "/U"}, "/data", "", "", false, true},
        {{"/MSI", "/usr"}, "/opt/Ombra", "/usr", "", false, false},
        {{"/PROXYPASSWORD", "-secret"}, "/opt/Ombra", "", "-secret", false, false},
        {{"/PROXYPASSWORD", "/hunter2"}, "/opt/Ombra", "", "/hunter2", false, false},
        // The program's own switches stay switches there.
        {{"/I", "/U"}, "/opt/Ombra", "", "", false, true},
        {{"/I", "-h"}, "/opt/Ombra", "", "", true, false},
        // Only directly after the switch, and only after one that takes a text.
        {{"/I", "/opt/x", "/home"}, "/opt/x", "", "", true, false},
        {{"/PAGE", "/home"}, "/opt/Ombra", "", "", true, false},
        {{"/home"}, "/opt/Ombra", "", "", true, false},
    };
    // Each case gets a fresh parser, so no field carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CAppCommandLine cmd("/opt/Ombra");
        cmd.Parse(c.args);
        EXPECT_EQ(cmd.m_strInstallFolder, c.folder);
        EXPECT_EQ(cmd.m_strMsi, c.msi);
        EXPECT_EQ(cmd.m_strProxyPassword, c.password);
        EXPECT_EQ(cmd.m_bHelp, c.help);
        EXPECT_EQ(cmd.m_bUpdate, c.update);
    }
}

TEST(CommandLineDescription, HidesThePasswordWhateverItLooksLike) {
    // The next word after the password switch is always hidden, even "/U" or a path; with nothing
    // after it, the switch is shown alone.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"/PROXYPASSWORD", "-secret", "/U"}, "/PROXYPASSWORD ******** /U"},
        {{"/PROXYPASSWORD", "/home/x"}, "/PROXYPASSWORD ********"},
        {{"-proxypassword", "/U", "/NL"}, "-proxypassword ******** /NL"},
        {{"/PROXYPASSWORD"}, "/PROXYPASSWORD"},
    };
    for (const auto& [args, text] : cases) {
        EXPECT_EQ(DescribeCommandLine(args), text);
        std::vector<std::string> words{"InstallOmbra"};
        words.insert(words.end(), args.begin(), args.end());
        // The pointers refer to each string's own buffer, so scrubbing writes into words, which
        // lives through the loop body.
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        // The in-place route is checked against the same text: the program name is skipped and any
        // all-star word is written as eight stars, since scrubbing keeps the value's length.
        ScrubSecretArguments(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> scrubbed(argv.begin() + 1, argv.end());
        std::string joined;
        for (const auto& word : scrubbed) {
            joined +=
                (joined.empty() ? "" : " ") +
                (word.find_first_not_of('*') == std::string::npos ? std::string("********") : word);
        }
        EXPECT_EQ(joined, text);
    }
}

TEST(CommandLineDescription, HidesEveryPasswordValue) {
    // Every value after the password switch up to the next switch is hidden, "again" included, and
    // a word with a space is quoted.
    EXPECT_EQ(DescribeCommandLine(
                  {"/PROXYSERVER", "p", "/PROXYPASSWORD", "s3cret", "again", "/U", "x y"}),
              "/PROXYSERVER p /PROXYPASSWORD ******** ******** /U \"x y\"");
}

} // namespace

namespace {

// The returned count is the number of values hidden: "s3cret" after the full switch and "other"
// after the short spelling "-proxypa".
TEST(CommandLineDescription, ScrubsPasswordValuesInPlace) {
    std::string words[] = {"InstallOmbra", "/PROXYPASSWORD", "s3cret", "/PROXYUSER",
                           "alice",        "-proxypa",       "other"};
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    EXPECT_EQ(ScrubSecretArguments(static_cast<int>(argv.size()), argv.data()), 2);
    // Each character becomes a star and the length stays, so six letters give six stars and
    // "other" gives five; the user name is left alone.
    EXPECT_STREQ(argv[2], "******");
    EXPECT_STREQ(argv[4], "alice");
    EXPECT_STREQ(argv[6], "*****");
}

} // namespace
