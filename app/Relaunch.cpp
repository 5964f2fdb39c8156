// The program's relaunch of itself (elevated when needed), the elevation
// command, and the proxy password's hand-over to the next instance.
#include "app/AppInternal.h"
#include "app/InstallOmbraApp.h"
#include "platform/StartingUser.h"
#include "telemetry/KVMetric.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using app_detail::kSysApp;

namespace {

constexpr const char* kCtxRelaunch = "CInstallOmbraApp::RelaunchWithElevation";
// The proxy password's hand-over file in the user's configuration folder.
constexpr const char* kHandoverName = "proxy-handover";

} // namespace

std::string CInstallOmbraApp::BuildRelaunchArguments(const std::string& extraArguments) const {
    std::string text = extraArguments;
    text += " /PAGE " + std::to_string(static_cast<unsigned>(m_nStartPage));
    if (m_nDemo >= 1) {
        text += " /demo " + std::to_string(static_cast<unsigned>(m_nDemo));
    }
    if (m_bNoLaunch) {
        text += " /NL";
    }
    if (m_bUpdate) {
        text += " /U";
    }
    if (m_bSkipCheck) {
        text += " /SKIPCHECK";
    }
    if (m_bRestarting) {
        text += " /R";
    }
    if (m_bUseProxy) {
        text += " /PROXYSERVER " + m_strProxyServer;
        if (!m_strProxyUser.empty()) {
            text += " /PROXYUSER " + m_strProxyUser;
        }
        // The password is handed over through a private file instead: a
        // command line can be read by every user of the machine.
        if (!m_strProxyPort.empty()) {
            text += " /PROXYPORT " + m_strProxyPort;
        }
        if (!m_strProxyAuthType.empty()) {
            text += " /PROXYAUTHTYPE " + m_strProxyAuthType;
        }
    }
    if (m_bMsiGiven) {
        text += " /MSI " + m_strMsi;
    }
    if (!m_strPylonVendor.empty()) {
        text += " /SVEN " + m_strPylonVendor;
    }
    if (!m_strInstalledVersion.empty()) {
        text += " /SVER " + m_strInstalledVersion;
    }
    if (m_strInstallPath != m_strDefaultInstallPath) {
        text += " /I \"" + m_strInstallPath + "\"";
    }
    // The new instance runs unattended as well; nobody is there to click.
    if (m_bQuiet) {
        text += " /QUIET";
        if (m_bSentryNetConsent) {
            text += " /SENTRYNET 1";
        }
    }
    return text;
}

bool CInstallOmbraApp::RelaunchWithElevation(bool elevate, const std::string& extraArguments) {
    // 6. of the arguments: the restart is recorded before it is passed on.
    if (m_bRestarting) {
        Metric().RecordDataPoint("m_bRestarting", true);
    }
    const std::string arguments = BuildRelaunchArguments(extraArguments);
    _StoreProxyPasswordHandover();

    // The new instance must be able to take the single-instance lock.
    if (m_singleInstance) {
        m_singleInstance->Release();
        m_singleInstance.reset();
    }

    // The new instance runs as this one's user, whatever the caller asks:
    // the wizard never runs as root for someone else, and the rights an
    // install needs come from the privileged helper of the new instance.
    (void)elevate;
    const std::vector<std::string> args = platform::SplitCommandLine(arguments);
    const platform::CommandLine command{m_strInstallAppPath, args};
    int error = 0;
    m_relaunched = m_services.launcher->Start(command.program, command.args, &error);
    if (!m_relaunched) {
        LogMessageWithError(static_cast<uint32_t>(error), LOG_LEVEL_ERROR, kSysApp, kCtxRelaunch,
                            "ShellExecuteEx failed while attempting to run as an Administrator.  "
                            "The Installer may need to be run as administrator manually.");
        return false;
    }
    m_services.shell->EndMainDialog(kRelaunchedResult);
    return true;
}

std::optional<fs::path> CInstallOmbraApp::HandoverFile() const {
    // Only ever the one place this program writes it: the starting user's
    // configuration folder (an elevated run was handed that user's folder).
    if (auto config = m_services.folders->ConfigHome()) {
        return *config / "Ombra" / kHandoverName;
    }
    return std::nullopt;
}

std::vector<std::string> CInstallOmbraApp::ElevationCommand() const {
    return platform::ElevationCommand(*m_services.settings, ProgramKey());
}

void CInstallOmbraApp::_StoreProxyPasswordHandover() const {
    const auto config = m_services.folders->ConfigHome();
    if (!m_bUseProxy || m_strProxyPassword.empty() || !config) {
        return;
    }
    // The folder is checked to be a private one of the user's; the file is
    // made afresh, as the user's, never through a link someone planted.
    const auto folder = platform::CreatePrivateFolder(*config, "Ombra");
    platform::CUserFileAccess access;
    int fd = -1;
    if (folder) {
        const fs::path file = *folder / kHandoverName;
        ::unlink(file.c_str());
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) {
        LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSysApp, kCtxRelaunch,
                            "Unable to hand the proxy password over to the next instance.");
        return;
    }
    const std::string content = m_strProxyUser + "\n" + m_strProxyPassword;
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written) {
        ::unlink((*folder / kHandoverName).c_str());
    }
}

void CInstallOmbraApp::_TakeProxyPasswordHandover() {
    const auto file = HandoverFile();
    if (!m_bUseProxy || !m_strProxyPassword.empty() || !file) {
        return;
    }
    platform::CUserFileAccess access;
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // Only the file this program writes is taken, and only then deleted: a
    // regular file of the starting user's, readable by nobody else.
    struct stat st {};
    bool ours = false;
    std::string content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
        st.st_uid == platform::PerUserOwner() && st.st_size < 65536) {
        content.resize(static_cast<size_t>(st.st_size));
        ours = ::read(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    }
    ::close(fd);
    if (!ours) {
        return;
    }
    ::unlink(file->c_str());
    const auto newline = content.find('\n');
    if (newline != std::string::npos && content.substr(0, newline) == m_strProxyUser) {
        m_strProxyPassword = content.substr(newline + 1);
    }
}
