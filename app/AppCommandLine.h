#pragma once

#include <string>
#include <vector>

// One parse of the program's command line: slash (or dash) switches, matched
// by prefix in a fixed order, and the values that follow them.
class CAppCommandLine {
public:
    // The options in matching order; a switch takes the first whose prefix
    // equals the leading characters of its name, ignoring case.
    enum Option : int {
        kNone = -1,
        kBeta,
        kDemo,
        kInstallFolder,
        kNoLaunch,
        kProxyServer,
        kProxyPort,
        kProxyUser,
        kProxyPassword,
        kProxyAuthType,
        kRestarting,
        kSkipCheck,
        kVendor,
        kVersion,
        kMsi,
        kPage,
        kHelp,
        kUpdate,
        kNoSnooze,
        kFinish,
        // Unattended mode: no prefix above matches it, and it takes no
        // value, so "/Q" or "/QUI" never selects it.
        kQuiet,
        // Unattended mode's answer on the sample network: "/SENTRYNET 1"
        // joins it; without it an unattended run does not.
        kSentryNet,
    };

    explicit CAppCommandLine(std::string installFolder = {});

    // Parses a whole argument vector (without the program name).
    void Parse(const std::vector<std::string>& args);
    // One argument, already marked switch (name without its leading
    // character) or value.
    void ParseParam(const std::string& param, bool isSwitch);

    // Whether an argument is a switch, seen alone. An argument starting with
    // "/" that has a further "/" is an absolute path and so a value.
    static bool IsSwitch(const std::string& arg);
    // Which arguments of a vector are switches, in their context: directly
    // after a switch that takes a text, an argument starting with "/" or "-"
    // is that text unless it is one of the program's own switches as it
    // documents and writes them ("/I /home" installs into /home).
    static std::vector<bool> ClassifySwitches(const std::vector<std::string>& args);
    // The option a switch name selects, kNone when none matches.
    static Option Match(const std::string& name);

    int m_nPending = kNone;
    int m_nPage = 0;
    int m_nDemo = 0;
    bool m_bNoLaunch = false;
    bool m_bHelp = false;
    std::string m_strInstallFolder;
    bool m_bProxyGiven = false;
    std::string m_strProxyServer;
    std::string m_strProxyPort = "8080";
    bool m_bProxyUserGiven = false;
    std::string m_strProxyUser;
    std::string m_strProxyPassword;
    std::string m_strProxyAuthType = "BASIC";
    bool m_bUpdate = false;
    std::string m_strVendor;
    std::string m_strVersion;
    bool m_bNoSnooze = false;
    bool m_bFinish = false;
    bool m_bRestarting = false;
    std::string m_strMsi;
    bool m_bSkipCheck = false;
    bool m_bBeta = false;
    bool m_bQuiet = false;
    // The value given with /SENTRYNET, as given; empty without it.
    std::string m_strSentryNet;
    // What the wizard ignores but an unattended run refuses: switches that
    // match no option, and switches that take a value given none (each as
    // it was written).
    std::vector<std::string> m_unknownSwitches;
    std::vector<std::string> m_switchesWithoutValue;
};

// The arguments as one text for the log, with the proxy password's value
// replaced by asterisks whatever it looks like.
std::string DescribeCommandLine(const std::vector<std::string>& args);

// Overwrites the values of the proxy password switch in the process's own
// argument memory, so that other users no longer read it from the process
// list once the arguments have been copied. Returns how many were hidden.
int ScrubSecretArguments(int argc, char** argv);
