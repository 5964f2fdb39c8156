// Taking the command line over into the run state.
#include "app/AppCommandLine.h"
#include "app/AppInternal.h"
#include "app/InstallOmbraApp.h"

#include "resources/StringTable.h"
#include "telemetry/KVMetric.h"
#include <filesystem>

namespace fs = std::filesystem;
using app_detail::ExecutableBaseName;
using app_detail::kSysApp;
using app_detail::ToLower;
using resources::String;

namespace {

// Each log line of _ProcessCommandLine carries this context, so its messages can be found together
// in the log.
constexpr const char* kCtxCommandLine = "CInstallOmbraApp::_ProcessCommandLine";

} // namespace

bool CInstallOmbraApp::_ProcessCommandLine() {
    // The parser gets m_strInstallPath before step 9 replaces that path with the parser's
    // m_strInstallFolder.
    CAppCommandLine cmdInfo(m_strInstallPath);
    cmdInfo.Parse(m_args);
    return _ProcessCommandLine(cmdInfo);
}

bool CInstallOmbraApp::_ProcessCommandLine(const CAppCommandLine& cmdInfo) {
    // 1.
    if (cmdInfo.m_bHelp) {
        // Help shows the usage text and returns before any run state is touched, so nothing else
        // on the line is applied.
        m_services.shell->ShowMessage(String(resources::IDS_USAGE), IAppShell::Icon::Question);
        return false;
    }

    // 2.
    if (cmdInfo.m_bFinish) {
        // The finish switch wins over a page or skip-check: finish with page 3 starts on page 5
        // and leaves m_bSkipCheck false.
        m_nStartPage = kPageFinish;
    } else if (cmdInfo.m_bSkipCheck || cmdInfo.m_nPage != 0) {
        // A page given without skip-check still sets m_bSkipCheck, so the installer-update page 9
        // is passed by; skip-check with page 0 starts on the welcome page.
        m_bSkipCheck = true;
        m_nStartPage = cmdInfo.m_nPage;
        LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxCommandLine,
                   "IsSkipCheckDetected() returned %s, we will be starting on page %d",
                   cmdInfo.m_bSkipCheck ? "true" : "false", cmdInfo.m_nPage);
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxCommandLine,
                   "We will be checking for installer updates");
        m_nStartPage = kPageSetupUpdateCheck;
    }

    // 3.
    m_nDemo = cmdInfo.m_nDemo;
    m_bUpdate = cmdInfo.m_bUpdate;

    // 4.
    m_strProxyServer = cmdInfo.m_strProxyServer;
    m_bUseProxy = cmdInfo.m_bProxyGiven;
    m_strProxyPort = cmdInfo.m_strProxyPort;
    m_strProxyUser = cmdInfo.m_strProxyUser;
    m_bProxyUserGiven = cmdInfo.m_bProxyUserGiven;
    m_strProxyPassword = cmdInfo.m_strProxyPassword;
    m_strProxyAuthType = cmdInfo.m_strProxyAuthType;
    // This must follow the proxy fields: the hand-over is read only when a proxy is in use and no
    // password came on the line, and its first line must match m_strProxyUser.
    _TakeProxyPasswordHandover();

    // 5. A package named relative to the folder the program was started in
    // is found there, although the installer later runs in another folder.
    m_strMsi = cmdInfo.m_strMsi;
    m_bMsiGiven = !m_strMsi.empty();
    // Example: "pkg.msi" given while the current folder is /home/u/dl becomes
    // "/home/u/dl/pkg.msi"; if that folder cannot be resolved, the relative name stays as given.
    if (m_bMsiGiven && !std::filesystem::path(m_strMsi).is_absolute()) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(m_strMsi, ec);
        if (!ec) {
            m_strMsi = absolute.lexically_normal().string();
        }
    }

    // 6.
    m_bRestarting = cmdInfo.m_bRestarting;
    m_bNoLaunch = cmdInfo.m_bNoLaunch;

    // 7.
    const std::string exeName = ToLower(ExecutableBaseName(m_strInstallAppPath));
    // Vendor precedence: an explicit vendor value, then beta (the switch, or a lowercased
    // executable name containing "beta"), else the vendor already set stays and the override flag
    // is cleared.
    if (!cmdInfo.m_strVendor.empty()) {
        m_strPylonVendor = cmdInfo.m_strVendor;
        m_bVendorOverridden = true;
        LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxCommandLine,
                   "Re-setting PYLON vendor via SVEN to: %s", m_strPylonVendor.c_str());
    } else if (cmdInfo.m_bBeta || exeName.find("beta") != std::string::npos) {
        m_strPylonVendor = String(resources::IDS_PYLON_VENDOR_BETA);
        m_bVendorOverridden = true;
        LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxCommandLine,
                   "Re-setting PYLON vendor via command-line Beta: %s", m_strPylonVendor.c_str());
    } else {
        m_bVendorOverridden = false;
        LogMessage(LOG_LEVEL_VERBOSE, kSysApp, kCtxCommandLine,
                   "Did not modify PYLON vendor. Using: %s", m_strPylonVendor.c_str());
    }
    // Recorded after whichever branch ran, so telemetry gets the vendor in effect.
    Metric().RecordDataPoint("m_strPylonVendor", m_strPylonVendor);

    // 8.
    if (!cmdInfo.m_strVersion.empty()) {
        // A given version replaces the installed version known so far; otherwise the earlier value
        // is kept.
        m_strInstalledVersion = cmdInfo.m_strVersion;
        LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxCommandLine, "Re-setting PYLON version: %s",
                   m_strInstalledVersion.c_str());
    } else {
        LogMessage(LOG_LEVEL_VERBOSE, kSysApp, kCtxCommandLine,
                   "Do not reset installed PYLON version. Using: %s",
                   m_strInstalledVersion.c_str());
    }

    // 9.
    m_strInstallPath = cmdInfo.m_strInstallFolder;

    // 10.
    if (cmdInfo.m_bNoSnooze) {
        // The reminder is cleared while the line is read, not later in the wizard.
        ClearUpdateReminder();
    }

    // 11.
    m_bRequiresElevation = !cmdInfo.m_bUpdate && !cmdInfo.m_bFinish;

    // Unattended mode starts nothing for a person who is not there: the
    // product's window stays closed at the end.
    m_bQuiet = cmdInfo.m_bQuiet;
    // Unattended runs take only "0" or "1" (refused otherwise).
    m_bSentryNetConsent = cmdInfo.m_strSentryNet == "1";
    // Quiet forces m_bNoLaunch on over the step-6 value, so this has to come after step 6.
    if (m_bQuiet) {
        m_bNoLaunch = true;
        LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxCommandLine,
                   "Running unattended: the defaults are taken and no window is shown.");
    }
    // True lets start-up go on; only a help request returns false.
    return true;
}
