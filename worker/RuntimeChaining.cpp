// Step 7: makes sure the runtime prerequisite is installed, running its setup
// through the chainer when it is not.
#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "platform/InstallHelper.h"
#include "platform/StartingUser.h"
#include "worker/ChainServer.h"
#include "worker/InstallSteps.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystem = "InstallOmbra";
constexpr const char* kContext = "CInstallSteps::InstallDotNet";

// The name the carried setup is written under. Only a setup of this name is
// deleted again; one the user or an earlier copy put there stays.
constexpr const char* kWrittenSetupName = "dotNetFx40_Client_setup.exe";

// The first "dotNetFx*.exe" in the folder, by name, or empty.
std::string FindRuntimeSetup(const fs::path& folder) {
    platform::CUserFileAccess access;
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 12 && name.rfind("dotNetFx", 0) == 0 &&
            name.compare(name.size() - 4, 4, ".exe") == 0 && entry.is_regular_file(ec)) {
            found.push_back(entry.path());
        }
    }
    if (found.empty()) {
        return {};
    }
    return std::min_element(found.begin(), found.end())->string();
}

// Writes the carried setup into the folder, runnable by its owner only; the
// path, or empty when this build carries none or it cannot be written.
std::string WriteEmbeddedRuntimeSetup(const fs::path& folder) {
    const std::string_view bytes = EmbeddedRuntimeSetup();
    if (bytes.empty()) {
        return {};
    }
    platform::CUserFileAccess access;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path path = folder / kWrittenSetupName;
    // A link under this name is never followed: what we run is what we wrote.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kContext,
                            "Unable to create %s.", path.c_str());
        return {};
    }
    bool ok = ::fchmod(fd, 0700) == 0;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    const int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        LogMessageWithError(static_cast<uint32_t>(error), LOG_LEVEL_ERROR, kSystem, kContext,
                            "Unable to write %s.", path.c_str());
        fs::remove(path, ec);
        return {};
    }
    return path.string();
}

} // namespace

void CInstallSteps::RunStep7() {
    // The progress page waits for phase 0 whatever happens here, also when
    // something below throws.
    struct CPhaseZero {
        std::shared_ptr<CProgressFields> fields;
        ~CPhaseZero() {
            if (fields) {
                fields->SetPhase(0);
            }
        }
    } phaseZero{m_pOwner ? m_pOwner->ProgressFields() : nullptr};

    const auto& settings = m_app.Services().settings;
    const bool installed = settings ? CVInstallHelper::IsDotNet4Installed(*settings)
                                    : CVInstallHelper::IsDotNet4Installed();
    if (installed) {
        return;
    }
    fs::path folder;
    if (!m_app.GetSetupFolder(folder)) {
        return;
    }

    std::string setupPath = FindRuntimeSetup(folder);
    if (setupPath.empty()) {
        setupPath = WriteEmbeddedRuntimeSetup(folder);
    }
    if (setupPath.empty()) {
        return;
    }

    auto chainer = std::make_shared<ChainServer>(m_app.Services().launcher);
    m_pChainer.store(chainer);
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "Running %s.",
               chainer->CommandLine(setupPath, " /q /norestart ").c_str());
    if (chainer->Launch(setupPath, " /q /norestart ")) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "The runtime setup ended with result 0x%08X.",
                   static_cast<unsigned>(chainer->GetResult()));
    }
    if (chainer->GetInstallResult() == Chainer::kRestartRequired) {
        m_app.m_nRestartReason = 2;
    }
    if (setupPath.find(kWrittenSetupName) != std::string::npos) {
        platform::CUserFileAccess access;
        std::error_code ec;
        fs::remove(setupPath, ec);
    }
}
