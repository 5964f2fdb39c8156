#include "product/ProductInstaller.h"

#include "app/AppInternal.h"
#include "app/InstallOmbraApp.h"
#include "helper/HelperClient.h"
#include "log/Log.h"
#include "platform/Drives.h"
#include "platform/Folders.h"
#include "platform/SettingsStore.h"
#include "platform/StartingUser.h"
#include "platform/Utf.h"
#include "resources/StringTable.h"
#include "trust/EmbeddedSignature.h"
#include "trust/Staging.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace product {

namespace {

constexpr const char* kSystem = "KVMetric";
// The installer's log is read up to this size for the line that explains a
// failure; a longer one is cut there.
constexpr size_t kMaxInstallerLogBytes = 4 * 1024 * 1024;
constexpr const char* kContext = "CPageProgress::OnTimer";

// String resources of the installer's launch and results.
constexpr unsigned kIdsMarkerLine = 266;
constexpr unsigned kIdsRunFailed = 276;
constexpr unsigned kIdsCreateFailed = 277;
constexpr unsigned kIdsUnknownProblem = 278;
constexpr unsigned kIdsInstallerFailed = 279;
constexpr unsigned kIdsAnotherInstall = 1137;
// The configuration folder's names: the product's, then the makers' earlier
// ones in the order they are looked for, and the last resort with its
// sub-folder.
constexpr unsigned kIdsProductFolder = 206;
constexpr unsigned kIdsEarlierFolders[] = {316, 317, 220};
constexpr unsigned kIdsLastResortFolder = 221;
constexpr const char* kLastResortSubFolder = "AntiMalware";

constexpr int kStillActive = 259;
constexpr int kSuccess = 0;
constexpr int kSuccessRestart = 3010;
constexpr int kAnotherInstallRunning = 1618;

// The registry reads of the product's values take at most this many UTF-16
// units, the terminating NUL included.
constexpr size_t kValueBufferUnits = 260;

constexpr const char* kAnotherInstallLogText =
    "Ombra Setup cannot proceed because another software installation is in progress.  Please "
    "complete that process before restarting Ombra Setup.  In some cases, a software update is "
    "occuring with no visable indication.  You may need to wait a few minutes before restarting "
    "the Ombra Setup.  For more information, contact Technical Support and provide the following "
    "information:  \r\n\r\n Error code: 1618";

// A resource string with printf-style arguments. The formats come from our
// own string table, never from outside.
std::string FormatString(unsigned id, ...) {
    const std::string format = resources::String(id);
    va_list args;
    va_start(args, id);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format.c_str(), copy);
    va_end(copy);
    std::string text;
    if (size > 0) {
        std::vector<char> buffer(static_cast<size_t>(size) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format.c_str(), args);
        text.assign(buffer.data(), static_cast<size_t>(size));
    }
    va_end(args);
    return text;
}

// A product value as the fixed-size registry read gives it: cut at its
// first NUL, and unreadable when it does not fit the buffer.
std::optional<std::string> ReadProductValue(platform::ISettingsStore& settings, const char* name) {
    auto value = settings.GetString(platform::Hive::Machine, kServiceKey, name);
    if (!value) {
        return std::nullopt;
    }
    if (platform::Utf8ToUtf16(*value).size() + 1 > kValueBufferUnits) {
        return std::nullopt;
    }
    if (const size_t nul = value->find('\0'); nul != std::string::npos) {
        value->resize(nul);
    }
    return value;
}

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool PathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The installer's log after a fatal error: the lines of a UTF-16LE log (the
// installer's own format, with its byte-order mark) or of a UTF-8 one, each
// without its line break.
std::vector<std::string> LogFileLines(const std::string& bytes) {
    std::string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string wide;
        wide.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        text = platform::Utf16ToUtf8(wide);
    } else {
        text = bytes;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = next;
    }
    return lines;
}

// Parses the decimal code the installer wrote, with blanks around it.
std::optional<int> ParseResultCode(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const size_t last = text.find_last_not_of(" \t\r\n");
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    int code = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, code);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return code;
}

// posix_spawn's attribute and file-action objects need a destroy call on
// every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool attributesOk = false;
    bool actionsOk = false;

    SpawnSetup() {
        attributesOk = ::posix_spawnattr_init(&attributes) == 0;
        actionsOk = ::posix_spawn_file_actions_init(&actions) == 0;
    }
    ~SpawnSetup() {
        if (attributesOk) {
            ::posix_spawnattr_destroy(&attributes);
        }
        if (actionsOk) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The installer starts with default signal handling, in the installation
    // folder, with standard input, output and error, and the result channel
    // as its descriptor 3; nothing else of ours reaches it.
    int Configure(int resultWriteFd, const std::string& folder) {
        if (!attributesOk || !actionsOk) {
            return ENOMEM;
        }
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        if (int rc = ::posix_spawnattr_setsigmask(&attributes, &none); rc != 0) {
            return rc;
        }
        if (int rc = ::posix_spawnattr_setsigdefault(&attributes, &all); rc != 0) {
            return rc;
        }
        if (int rc = ::posix_spawnattr_setflags(&attributes,
                                                POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
            rc != 0) {
            return rc;
        }
        if (int rc =
                ::posix_spawn_file_actions_adddup2(&actions, resultWriteFd, kInstallerResultFd);
            rc != 0) {
            return rc;
        }
        if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, kInstallerResultFd + 1);
            rc != 0) {
            return rc;
        }
        return ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
};

} // namespace

int SpawnInstaller(const fs::path& program, const std::vector<std::string>& arguments,
                   const std::string& folder, char* const* environment, pid_t& pid, int& resultFd) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    int error = 0;
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = errno;
    } else if (pipeFds[1] == kInstallerResultFd) {
        // dup2 onto itself would leave the descriptor close-on-exec; the
        // child must get a copy that survives the exec.
        const int moved = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, kInstallerResultFd + 1);
        if (moved < 0) {
            error = errno;
        } else {
            ::close(pipeFds[1]);
            pipeFds[1] = moved;
        }
    }
    if (error == 0) {
        SpawnSetup setup;
        error = setup.Configure(pipeFds[1], folder);
        if (error == 0) {
            error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), environment);
        }
    }
    if (pipeFds[1] >= 0) {
        ::close(pipeFds[1]);
    }
    if (error != 0) {
        if (pipeFds[0] >= 0) {
            ::close(pipeFds[0]);
        }
        return error;
    }
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    resultFd = pipeFds[0];
    return 0;
}

int InstallerResultCode(int& resultFd, int waitStatus) {
    // The installer has ended, so whatever it wrote is in the pipe already.
    // The pipe is read without blocking: a program the installer started
    // may still hold a copy of the write end.
    std::string written;
    if (resultFd >= 0) {
        std::array<char, 64> buffer{};
        while (written.size() < 256) {
            const ssize_t got = ::read(resultFd, buffer.data(), buffer.size());
            if (got > 0) {
                written.append(buffer.data(), static_cast<size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        ::close(resultFd);
        resultFd = -1;
    }
    if (auto code = ParseResultCode(written)) {
        return *code;
    }
    if (WIFSIGNALED(waitStatus)) {
        return kInstallerFatalError;
    }
    return WEXITSTATUS(waitStatus);
}

std::optional<std::string> InstallerLogErrorLine(const std::string& bytes,
                                                 const std::string& marker) {
    // The action that failed logs "Return value 3."; the line that says why
    // is one of the few before it.
    std::deque<std::string> previous; // nearest last
    for (const std::string& line : LogFileLines(bytes)) {
        if (line.find(marker) != std::string::npos) {
            const size_t count = previous.size();
            for (size_t back = 1; back <= 3 && back <= count; ++back) {
                const std::string& candidate = previous[count - back];
                if (candidate.find("Error") != std::string::npos) {
                    return candidate;
                }
            }
            return count >= 4 ? previous[count - 4] : std::string();
        }
        previous.push_back(line);
        if (previous.size() > 4) {
            previous.pop_front();
        }
    }
    return std::nullopt;
}

const char* InstallerLogName(const std::string& packagePath, bool premium) {
    // The character after the first '.' of the package's name picks the
    // edition's log name.
    const std::string name = FileNamePart(packagePath);
    const size_t dot = name.find('.');
    const size_t position = dot == std::string::npos ? 0 : dot + 1;
    if (position >= name.size()) {
        return nullptr;
    }
    const char edition = name[position];
    if (edition == '7') {
        return premium ? "OmbraPremiumInstaller.log" : "OmbraInstaller.log";
    }
    if (edition == '4') {
        return "KelvaneOmbraInstaller.log";
    }
    return premium ? "OrrinOmbraPremiumInstaller.log" : "OrrinOmbraInstaller.log";
}

CProductInstaller::CProductInstaller(CInstallOmbraApp& app) : m_app(app) {}

// An installer still running when the page goes away is left to finish: it
// is not ours to stop halfway through an installation. Only our end of its
// result channel is closed.
CProductInstaller::~CProductInstaller() {
    CloseResultPipe();
}

platform::ISettingsStore& CProductInstaller::Settings() {
    if (m_app.Services().settings) {
        return *m_app.Services().settings;
    }
    if (!m_pOwnSettings) {
        m_pOwnSettings = std::make_unique<platform::CSettingsStore>();
    }
    return *m_pOwnSettings;
}

const platform::IFolders& CProductInstaller::Folders() const {
    if (m_app.Services().folders) {
        return *m_app.Services().folders;
    }
    return platform::DefaultFolders();
}

void CProductInstaller::DetermineInstallExeName() {
    // 1. The name the product service remembers from an earlier install.
    if (Settings().KeyExists(platform::Hive::Machine, kServiceKey)) {
        if (auto stored = ReadProductValue(Settings(), kInstallExeNameValue)) {
            m_app.m_strInstallExeName = *stored;
        }
    }
    // 2. Otherwise our own name. The service expects a program file name,
    // and the comparison is exact, as the service itself compares it.
    if (m_app.m_strInstallExeName.empty()) {
        std::string name = app_detail::ExecutableBaseName(m_app.m_strInstallAppPath);
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".exe") != 0) {
            name += ".exe";
        }
        m_app.m_strInstallExeName = name;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "KVAMSvc/InstallEXEName will be: %s",
               m_app.m_strInstallExeName.c_str());
}

bool CProductInstaller::CreateDirectoryTree(const std::string& path) {
    std::string folder = path;
    if (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return true;
        }
        errno = EEXIST;
        return false;
    }
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash >= 1) {
        if (!CreateDirectoryTree(folder.substr(0, slash))) {
            return false;
        }
    }
    return ::mkdir(folder.c_str(), 0755) == 0;
}

bool CProductInstaller::CheckPackage(const std::string& packagePath) {
    if (m_app.m_bMsiGiven) {
        // The user named this package to be run; all we make sure of is that
        // it is a program file and not a folder or a device.
        struct stat info {};
        if (::stat(packagePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "The installer package \"%s\" given on the command line is not a file.",
                       packagePath.c_str());
            return false;
        }
        return true;
    }
    // A downloaded package is only run when it carries our publisher's
    // signature, the same check a newer setup program passes before it runs.
    if (!CVInstallHelper::VerifyEmbeddedSignature(packagePath, Settings())) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "The signature of the installer package \"%s\" could not be verified; the "
                   "package is deleted and not run.",
                   packagePath.c_str());
        platform::CUserFileAccess access;
        ::unlink(packagePath.c_str());
        return false;
    }
    // The download is not executable; only now that it is known to be ours
    // may its owner run it.
    platform::CUserFileAccess access;
    ::chmod(packagePath.c_str(), 0700);
    return true;
}

std::optional<std::string> CProductInstaller::CheckInstallRoom() const {
    const auto& drives = m_app.Services().drives;
    if (!drives) {
        return std::nullopt;
    }
    // A folder still to be made lives on the file system of its nearest
    // existing parent.
    const auto available = drives->FreeSpace(platform::NearestExisting(
        m_app.m_strInstallPath.empty() ? fs::path("/") : fs::path(m_app.m_strInstallPath)));
    if (!available || *available >= CInstallOmbraApp::kRequiredSpace) {
        return std::nullopt;
    }
    LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
               "The install folder %s has [%llu] bytes free; Ombra needs at least [%llu].",
               m_app.m_strInstallPath.c_str(), static_cast<unsigned long long>(*available),
               static_cast<unsigned long long>(CInstallOmbraApp::kRequiredSpace));
    return "The install folder " + m_app.m_strInstallPath +
           " has too little free space: Ombra needs at least " +
           platform::Megabytes(CInstallOmbraApp::kRequiredSpace) + " and " +
           platform::Megabytes(*available) + " are free. Free some disk space and try again.";
}

std::optional<std::string>
CProductInstaller::LaunchProductInstaller(const std::string& packagePath) {
    // Room for the product first: an installer that runs out of space
    // half-way leaves a broken product behind.
    if (auto shortage = CheckInstallRoom()) {
        return shortage;
    }
    // 1. A run that is not root has its helper make the folder and check
    // the package, in a place the user cannot change.
    if (!helper::Required()) {
        if (!CreateDirectoryTree(m_app.m_strInstallPath)) {
            return FormatString(kIdsCreateFailed, m_app.m_strInstallPath.c_str());
        }
        if (!CheckPackage(packagePath)) {
            return FormatString(kIdsRunFailed, packagePath.c_str());
        }
    }

    // 2. The installer's own command line: the wrapper's -s makes it silent,
    // and -v hands the quoted rest to the package: the two folders, no user
    // interface, no restart.
    std::string folder = m_app.m_strInstallPath;
    if (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
    }
    const std::string commandLine = FileNamePart(packagePath) + " -s -v\"INSTALLDIR=\\\"" + folder +
                                    "\\\" " + "BASTIONAGENT=\\\"" + folder + "/Bastion 10 Agent" +
                                    "\\\" /qn /norestart\"";

    // 3.
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
               "Getting ready to create the installer process with: %s %s", packagePath.c_str(),
               commandLine.c_str());

    // 4. The command line is split as the installer would split it itself;
    // no shell ever sees it.
    const std::vector<std::string> args = platform::SplitCommandLine(commandLine);
    CloseResultPipe();
    m_nHelperProcess.reset();
    if (helper::Required()) {
        return LaunchThroughHelper(packagePath, args);
    }
    pid_t pid = -1;
    const int error =
        SpawnInstaller(packagePath, args, m_app.m_strInstallPath, environ, pid, m_nResultFd);

    // 5.
    if (error != 0) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "Creating Install process failed with error code: %d", error);
        return FormatString(kIdsRunFailed, packagePath.c_str());
    }
    m_pid = pid;
    m_strPackagePath = packagePath;
    return std::nullopt;
}

std::optional<std::string>
CProductInstaller::LaunchThroughHelper(const std::string& packagePath,
                                       const std::vector<std::string>& args) {
    // Root runs the package from a copy in its own folder once the copy
    // verifies; what is handed over is the open file, never its name.
    std::string why;
    const auto channel = helper::Acquire(&why);
    const int fd = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    std::optional<uint32_t> process;
    if (channel && fd >= 0) {
        const char* logName = InstallerLogName(packagePath, m_app.m_nNewProductCode == 405);
        process = channel->StartPackage(
            m_app.m_bMsiGiven ? helper::PackageKind::Msi : helper::PackageKind::Product, fd,
            m_app.m_strInstallPath, args, m_app.m_strInstallExeName, logName ? logName : "", &why);
    } else if (fd < 0) {
        why = std::string("cannot open the package: ") + std::strerror(errno);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (!process) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "The privileged helper did not start the installer package \"%s\": %s",
                   packagePath.c_str(), why.c_str());
        if (!m_app.m_bMsiGiven) {
            platform::CUserFileAccess access;
            ::unlink(packagePath.c_str());
        }
        return FormatString(kIdsRunFailed, packagePath.c_str());
    }
    m_nHelperProcess = process;
    m_strPackagePath = packagePath;
    return std::nullopt;
}

void CProductInstaller::CloseResultPipe() {
    if (m_nResultFd >= 0) {
        ::close(m_nResultFd);
        m_nResultFd = -1;
    }
}

int CProductInstaller::ResultCode(int waitStatus) {
    return InstallerResultCode(m_nResultFd, waitStatus);
}

CInstallerExit CProductInstaller::EvaluateInstallerExit() {
    CInstallerExit result;

    // 1. The installer's state.
    if (m_nHelperProcess) {
        return EvaluateHelperExit();
    }
    int status = 0;
    pid_t reaped = -1;
    if (m_pid > 0) {
        do {
            reaped = ::waitpid(m_pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
    } else {
        errno = ECHILD;
    }
    if (reaped == 0) {
        result.kind = CInstallerExit::StillRunning;
        result.exitCode = kStillActive;
        return result;
    }
    if (reaped != m_pid || m_pid <= 0) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "MSI return error %d", errno);
        CloseResultPipe();
        m_pid = -1;
        result.kind = CInstallerExit::Failure;
        result.failureText = FormatString(kIdsInstallerFailed, m_app.m_strInstallPath.c_str());
        return result;
    }
    const pid_t pid = m_pid;
    m_pid = -1;
    return Interpret(ResultCode(status), pid, std::nullopt);
}

CInstallerExit CProductInstaller::EvaluateHelperExit() {
    CInstallerExit result;
    const auto channel = helper::Current();
    const auto seen = channel ? channel->Poll(*m_nHelperProcess) : std::nullopt;
    if (seen && seen->running) {
        result.kind = CInstallerExit::StillRunning;
        result.exitCode = kStillActive;
        return result;
    }
    const uint32_t process = *m_nHelperProcess;
    m_nHelperProcess.reset();
    if (!seen) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "MSI return error: the privileged helper did not report process %u", process);
        result.kind = CInstallerExit::Failure;
        result.failureText = FormatString(kIdsInstallerFailed, m_app.m_strInstallPath.c_str());
        return result;
    }
    return Interpret(seen->resultCode, static_cast<pid_t>(process),
                     seen->logLine.empty() ? std::nullopt : std::optional(seen->logLine));
}

CInstallerExit CProductInstaller::Interpret(int code, pid_t pid,
                                            std::optional<std::string> helperLogLine) {
    CInstallerExit result;
    result.exitCode = code;

    // 2. What the code means.
    if (code == kSuccess || code == kSuccessRestart) {
        // 3.
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "GetExiCodeProcess returned: %d for Process ID: %d", code,
                   static_cast<int>(pid));
        // The helper records the name itself when it ran the installer.
        if (!helper::Required() && Settings().KeyExists(platform::Hive::Machine, kServiceKey) &&
            !Settings().SetString(platform::Hive::Machine, kServiceKey, kInstallExeNameValue,
                                  m_app.m_strInstallExeName)) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "Failed trying to write %s to KVAMSvc\\InstallEXEName",
                       m_app.m_strInstallExeName.c_str());
        }
        m_app.m_bProductInstalled = true;
        result.restartNeeded = code == kSuccessRestart;
        if (result.restartNeeded) {
            m_app.m_nRestartReason = 2;
        }
        if (!m_app.m_bMsiGiven && !m_strPackagePath.empty()) {
            platform::CUserFileAccess access;
            ::unlink(m_strPackagePath.c_str());
        }
        m_strPackagePath.clear();
        result.kind = CInstallerExit::Success;
        result.productState = DiscoverProductState();
        return result;
    }

    result.kind = CInstallerExit::Failure;
    if (code == kInstallerFatalError) {
        // The helper read the log where root's installer wrote it.
        if (auto line =
                helper::Required() ? helperLogLine : ReadInstallerLogError(m_strPackagePath)) {
            result.failureText = *line;
        } else {
            // Without the installer's own explanation the failure still has
            // to reach the user, with its code: the generic text of an
            // unknown problem.
            LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                       "The installer failed with %d and its log gave no reason.", code);
            result.failureText = FormatString(kIdsUnknownProblem, code);
        }
    } else if (code == kAnotherInstallRunning) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "%s", kAnotherInstallLogText);
        result.failureText = resources::String(kIdsAnotherInstall);
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                   "GetExiCodeProcess returned: %d for Process ID: %d", code,
                   static_cast<int>(pid));
        // Installer result codes have no system text on this platform, so
        // the text without one applies.
        result.failureText = FormatString(kIdsUnknownProblem, code);
    }
    return result;
}

std::optional<std::string>
CProductInstaller::ReadInstallerLogError(const std::string& packagePath) {
    // 1. and 2.
    const char* logName = InstallerLogName(packagePath, m_app.m_nNewProductCode == 405);
    if (logName == nullptr) {
        return std::nullopt;
    }
    const fs::path log = Folders().Temp() / logName;

    // 3. The temporary folder is the user's: the log is read with the
    // user's rights, without following a link or waiting on a pipe, and
    // only so much of it.
    platform::CUserFileAccess asUser;
    const auto bytes = trust::ReadRegularFile(log, kMaxInstallerLogBytes);
    if (!bytes) {
        return std::nullopt;
    }

    // 4.
    return InstallerLogErrorLine(*bytes, resources::String(kIdsMarkerLine));
}

CProductState CProductInstaller::DiscoverProductState() {
    CProductState state;

    // 1.
    const fs::path common = Folders().CommonAppData();
    if (!IsFolder(common)) {
        return state;
    }

    // 2.
    fs::path configFolder = common / resources::LoadNeutralString(kIdsProductFolder).value_or("");
    if (!PathExists(configFolder)) {
        std::optional<fs::path> earlier;
        for (unsigned id : kIdsEarlierFolders) {
            const fs::path candidate = common / resources::LoadNeutralString(id).value_or("");
            if (PathExists(candidate)) {
                earlier = candidate;
                break;
            }
        }
        configFolder = earlier.value_or(
            common / resources::LoadNeutralString(kIdsLastResortFolder).value_or(""));
        configFolder /= kLastResortSubFolder;
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "Looking for Configs in: %s",
               configFolder.c_str());

    // 3.
    const bool scan = PathExists(configFolder / "ScanConfig.xml");
    const bool email = PathExists(configFolder / "EMailAVConfig.xml");
    const bool ap = PathExists(configFolder / "APConfig.xml");
    const bool firewall = PathExists(configFolder / "FirewallConfig.xml");
    state.scanConfigMissing = !scan;
    state.emailConfigMissing = !email;
    state.apConfigMissing = !ap;
    state.firewallConfigMissing = !firewall;
    auto word = [](bool present) { return present ? "true" : "false"; };
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
               "Configs present: ScanConfig.xml %s, EMailAVConfig.xml %s, APConfig.xml %s, "
               "FirewallConfig.xml %s",
               word(scan), word(email), word(ap), word(firewall));

    // 4.
    fs::path productFolder = configFolder;
    if (Settings().KeyExists(platform::Hive::Machine, kServiceKey)) {
        productFolder =
            ReadProductValue(Settings(), kInstallDirValue).value_or(m_app.m_strInstallPath);
    }

    // 5.
    const fs::path definitions = productFolder / "Definitions/CatID.vdx";
    state.definitionsMissing = !PathExists(definitions);
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "Looking to see if \"%s\" exists",
               definitions.c_str());
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
               state.definitionsMissing ? "Threat definitions will be downloaded"
                                        : "Threat definitions will not be downloaded");
    return state;
}

} // namespace product
