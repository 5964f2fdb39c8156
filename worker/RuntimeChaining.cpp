// Step 7: makes sure the runtime prerequisite is installed, running its setup
// through the chainer when it is not.
#include "app/InstallOmbraApp.h"
#include "helper/HelperClient.h"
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
#include <thread>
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

// Runs the runtime setup through the privileged helper: the helper runs
// its own carried copy, or a copy of the handed file once that verifies, as
// root from its staging folder. The chainer follows it as it follows a
// process of its own; the numbers it gets are the helper's.
class CHelperRuntimeLauncher : public platform::IProcessLauncher {
public:
    // fd: the setup found in the setup folder, or -1 for the carried one;
    // the launcher owns it.
    explicit CHelperRuntimeLauncher(int fd) : m_nFd(fd) {}
    ~CHelperRuntimeLauncher() override {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }

    std::optional<pid_t> Start(const fs::path& program, const std::vector<std::string>& args,
                               int* error) override {
        std::string why;
        const auto channel = helper::Acquire(&why);
        std::vector<std::string> arguments{program.filename().string()};
        arguments.insert(arguments.end(), args.begin(), args.end());
        std::optional<uint32_t> process;
        if (channel) {
            process = channel->StartPackage(helper::PackageKind::RuntimeSetup, m_nFd, {}, arguments,
                                            {}, {}, &why);
        }
        if (m_nFd >= 0) {
            ::close(m_nFd);
            m_nFd = -1;
        }
        if (!process) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "The privileged helper did not start the runtime setup: %s", why.c_str());
            if (error != nullptr) {
                *error = EPERM;
            }
            return std::nullopt;
        }
        return static_cast<pid_t>(*process);
    }

    platform::ProcessStatus Poll(pid_t pid) override {
        const auto channel = helper::Current();
        const auto seen = channel ? channel->Poll(static_cast<uint32_t>(pid)) : std::nullopt;
        if (!seen) {
            // The helper is gone; the setup's outcome is unknown, a failure.
            return {false, 1};
        }
        return {seen->running, seen->resultCode};
    }

    std::optional<int> Wait(pid_t pid, std::chrono::milliseconds bound) override {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const platform::ProcessStatus status = Poll(pid);
            if (!status.running) {
                return status.exitCode;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    int m_nFd;
};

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
    std::shared_ptr<platform::IProcessLauncher> launcher = m_app.Services().launcher;
    if (helper::Required()) {
        // Nothing is written into the user's folder for root to run.
        int fd = -1;
        if (!setupPath.empty()) {
            platform::CUserFileAccess access;
            fd = ::open(setupPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        } else {
            setupPath = (folder / kWrittenSetupName).string();
        }
        launcher = std::make_shared<CHelperRuntimeLauncher>(fd);
    } else if (setupPath.empty()) {
        setupPath = WriteEmbeddedRuntimeSetup(folder);
    }
    if (setupPath.empty()) {
        return;
    }

    auto chainer = std::make_shared<ChainServer>(launcher);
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
    if (!helper::Required() && setupPath.find(kWrittenSetupName) != std::string::npos) {
        platform::CUserFileAccess access;
        std::error_code ec;
        fs::remove(setupPath, ec);
    }
}
