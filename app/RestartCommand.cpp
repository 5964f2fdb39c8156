// The restart command left for the next logon, and its run-once entry.
#include "app/InstallOmbraApp.h"
#include "resources/StringTable.h"

#include <cerrno>
#include <sys/xattr.h>

using resources::String;

namespace {

// Browsers mark downloaded files with their origin in these attributes; the
// restart command's executable loses them, as a downloaded file loses its
// zone mark, so that it runs without a warning after the reboot.
constexpr const char* kDownloadMark = "user.xdg.origin.url";
constexpr const char* kDownloadReferrer = "user.xdg.referrer.url";

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

} // namespace

std::string CInstallOmbraApp::BuildRestartCommand(bool fromRequirementsPage, const char* system,
                                                  const char* context) {
    // 2. The program itself, quoted only when its path would otherwise split.
    std::string path = m_strInstallAppPath;

    // 3. The download mark of the file goes, so it starts without a warning.
    const std::string markName = path + ":" + kDownloadMark;
    if (::removexattr(path.c_str(), kDownloadMark) == 0) {
        ::removexattr(path.c_str(), kDownloadReferrer);
        LogMessage(LOG_LEVEL_TRACE, system, context,
                   "Was able to remove the alternate data stream from '%s'", markName.c_str());
    } else {
        LogMessage(LOG_LEVEL_TRACE, system, context,
                   "Could not find/delete, the alternate data stream from '%s'", markName.c_str());
    }

    // 4. In update mode, a path below an old maker's folder moves to ours.
    if (m_bUpdate) {
        for (const char* old : {"Orrin Software", "Kelvane Software", "Kelvane"}) {
            const size_t pos = path.find(old);
            if (pos != std::string::npos && pos > 0) {
                ReplaceAll(path, old, "Ombra");
                break;
            }
        }
    }
    std::string command = platform::QuoteArgument(path);

    // 5.
    if (!fromRequirementsPage && m_nRestartReason == 2) {
        command += " /Finish";
        LogMessage(LOG_LEVEL_TRACE, system, context,
                   "Adding /Finish to the restart command. After reboot will start with the "
                   "Finish page");
    } else if (fromRequirementsPage || m_nRestartReason == 1) {
        command += " /Page 10 /R";
        LogMessage(LOG_LEVEL_TRACE, system, context,
                   "Adding /Page 10 to the restart command. After reboot will start with the "
                   "WINNOW pagein a post reboot state");
    }

    // 6.
    command += " /SVEN " + m_strPylonVendor;
    command += " /SVER " + m_strInstalledVersion;

    // 7. The password waits in the private hand-over file.
    if (m_bUseProxy) {
        if (!m_strProxyUser.empty()) {
            command += " /PROXYUSER " + m_strProxyUser;
        }
        if (!m_strProxyPort.empty()) {
            command += " /PROXYPORT " + m_strProxyPort;
        }
        if (!m_strProxyServer.empty()) {
            command += " /PROXYSERVER " + m_strProxyServer;
        }
        if (!m_strProxyAuthType.empty()) {
            command += " /PROXYAUTHENTICATION " + m_strProxyAuthType;
        }
    }

    // 8.
    if (m_nDemo > 0) {
        command += " /demo " + std::to_string(static_cast<unsigned>(m_nDemo)) + " ";
    }

    // 9.
    if (m_strInstallPath != m_strDefaultInstallPath) {
        if (m_strInstallPath.size() > 1 && m_strInstallPath.back() == '/') {
            m_strInstallPath.pop_back();
        }
        command += " /I \"" + m_strInstallPath + "\"";
    }

    // 10.
    if (m_bUpdate) {
        command += " /u";
    }
    if (m_bSkipCheck) {
        command += " /SKIPCHECK";
    }
    return command;
}

bool CInstallOmbraApp::SetupRunOnce(bool fromRequirementsPage, const char* system,
                                    const char* context) {
    // 1.
    if (!m_services.runOnce->Open()) {
        LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, system, context,
                            "Unable to open the RunOnce autostart folder.");
        return false;
    }
    const std::string command = BuildRestartCommand(fromRequirementsPage, system, context);
    _StoreProxyPasswordHandover();
    // 11.
    LogMessage(LOG_LEVEL_TRACE, system, context, "Writing to RunOnce Key: %s", command.c_str());
    if (!m_services.runOnce->Write(String(resources::IDS_APP_TITLE), command)) {
        LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, system, context,
                            "Unable to write the RunOnce entry.");
        return false;
    }
    return true;
}
