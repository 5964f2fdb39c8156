/*
 * Runs the root side of the wizard's helper channel. RunPrivilegedHelper checks the socket it was
 * handed, the effective user and the peer's credentials, replaces the environment, opens the log
 * and the staging folder, and then hands everything to CHelperServer::Serve. Serve reads one
 * packet at a time, accepts Hello first, passes Start, Poll, Call and Removal to their handlers
 * and sends back the one answer each returns; a malformed request or a broken channel ends the
 * loop. Start copies handed packages into root's staging folder, verifies them, spawns them and
 * records each under a small number that Poll later reaps through waitpid. Call forwards a listed
 * method to the current owner of the product service's bus name, and Removal unpacks, loads and
 * drives the removal SDK from root's folder in three steps.
 */
#include "helper/PrivilegedHelper.h"

#include "app/Zip.h"
#include "helper/HelperProtocol.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "platform/System.h"
#include "product/PrivilegedMethods.h"
#include "product/ProductBus.h"
#include "product/ProductInstaller.h"
#include "resources/StringTable.h"
#include "trust/EmbeddedSignature.h"
#include "trust/Staging.h"
#include "worker/ChainServer.h"
#include "worker/WinnowSdk.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace helper {

namespace {

constexpr const char* kSystem = "InstallOmbraHelper";
constexpr const char* kContext = "CPrivilegedHelper";

// The staging folder's parts: packages to run, definitions for the service,
// the installer's temporary folder (its log lands there) and the removal SDK
// (kept across a restart for the post-boot actions).
constexpr const char* kPackagesFolder = "packages";
constexpr const char* kDefinitionsFolder = "definitions";
constexpr const char* kInstallerTempFolder = "tmp";
// File name under which the carried runtime setup is written into the packages folder; it is never
// taken from the wizard.
constexpr const char* kCarriedRuntimeSetupName = "dotNetFx40_Client_setup.exe";

// The installer's log is read up to this size for the line that explains a
// failure.
constexpr size_t kMaxInstallerLog = 4 * 1024 * 1024;
// The results document of the removal SDK goes back whole, within a message.
constexpr size_t kMaxResultsDocument = kMaxMessage - 1024;
// String table id whose text Finish hands to InstallerLogErrorLine together with the installer's
// log.
constexpr unsigned kIdsMarkerLine = 266;
// Only for this installer result does Finish search the log for a line to send back; other
// failures get an empty log line.
constexpr int kInstallerFatalError = 1603;
// Upper bound on a Start request's arguments, the package name included; a longer list makes the
// request malformed.
constexpr uint32_t kMaxArguments = 64;

// The variables a helper that root started itself takes over: where the
// system folders are and which bus is the system bus.
constexpr const char* kRootOnlyVariables[] = {"OMBRA_ROOT", "DBUS_SYSTEM_BUS_ADDRESS"};

// Owns the environment strings for one spawn. Pointers returns pointers into these strings, so
// entries must not change between Pointers and the spawn that uses them; a push_back could move
// the strings.
struct CEnvironment {
    std::vector<std::string> entries;
    std::vector<char*> Pointers() {
        std::vector<char*> result;
        for (std::string& entry : entries) {
            result.push_back(entry.data());
        }
        // The trailing null ends the array, as posix_spawn expects of argv and envp.
        result.push_back(nullptr);
        return result;
    }
};

// The helper's own environment: fixed, with the root-only variables when
// root started it.
CEnvironment CleanEnvironment(bool rootStarted) {
    // Nothing of the caller's environment passes except kRootOnlyVariables, and those only when
    // rootStarted; a variable that is unset is left out rather than set empty.
    CEnvironment environment;
    environment.entries = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                           "HOME=/root",
                           "USER=root",
                           "LOGNAME=root",
                           "SHELL=/bin/sh",
                           "LANG=C.UTF-8"};
    if (rootStarted) {
        for (const char* name : kRootOnlyVariables) {
            if (const char* value = std::getenv(name)) {
                environment.entries.push_back(std::string(name) + "=" + value);
            }
        }
    }
    return environment;
}

// One process started by OnStart or StartUninstaller, kept in m_packages under the number the
// wizard polls with. resultFd is set only for the installer kinds and staged is empty for an
// uninstaller. Once ended is true, result and logLine are final.
struct CStartedPackage {
    PackageKind kind = PackageKind::Product;
    pid_t pid = -1;
    int resultFd = -1;
    fs::path staged;
    std::string logName;
    std::string installExeName;
    bool ended = false;
    int result = 0;
    std::string logLine;
};

// The removal SDK while it is loaded.
struct CRemovalSdk : WinnowSdk::CExports {
    // Handle from dlopen. The destructor closes it even when ResolveExports failed after a
    // successful load, so the SDK's functions must not be called once the object is gone.
    void* module = nullptr;

    CRemovalSdk() = default;
    CRemovalSdk(const CRemovalSdk&) = delete;
    CRemovalSdk& operator=(const CRemovalSdk&) = delete;
    ~CRemovalSdk() {
        if (module != nullptr) {
            ::dlclose(module);
        }
    }
};

// Answers the requests of one wizard for one user. m_packages maps the numbers handed out in
// Started answers to processes, so the wizard never names a process id; entries stay for the whole
// run.
class CHelperServer {
public:
    CHelperServer(int channel, uid_t user, bool rootStarted, trust::CStagingFolder staging,
                  platform::CSettingsStore& settings)
        : m_nChannel(channel), m_nUser(user), m_bRootStarted(rootStarted),
          m_staging(std::move(staging)), m_settings(settings) {}

    // Returns the helper's exit status: 0 when the wizard closed the channel, 1 on a failed read
    // or send, 2 on a malformed request.
    int Serve();

private:
    // Each handler answers its request, or returns nullopt when the request
    // was malformed (the helper then ends).
    std::optional<CMessageWriter> OnHello(const CHelloRequest& request, CPacket& packet);
    std::optional<CMessageWriter> OnStart(const CStartRequest& request, CPacket& packet);
    std::optional<CMessageWriter> OnPoll(const CPollRequest& request, CPacket& packet);
    std::optional<CMessageWriter> OnCall(CCallRequest request, CPacket& packet);
    std::optional<CMessageWriter> OnRemoval(const CRemovalRequest& request, CPacket& packet);

    // Checks the publisher's embedded signature on a file that already lies in root's staging
    // folder.
    bool Verify(const fs::path& staged);
    // Puts the package of a Start request into the packages folder and returns its path, or
    // nullopt with the reason in why; a copy that fails verification is removed.
    std::optional<fs::path> StagePackage(PackageKind kind, int fd, const std::string& name,
                                         std::string& why);
    void Finish(CStartedPackage& package, int waitStatus);
    CMessageWriter StartUninstaller(const std::string& name);
    bool LoadRemovalSdk(const fs::path& folder, CRemovalSdk& sdk);
    QDBusConnection& Bus();

    int m_nChannel;
    uid_t m_nUser;
    bool m_bRootStarted;
    // Set by the one accepted Hello. Any other request before it, and any second Hello, counts as
    // malformed.
    bool m_bGreeted = false;
    trust::CStagingFolder m_staging;
    platform::CSettingsStore& m_settings;
    std::map<uint32_t, CStartedPackage> m_packages;
    uint32_t m_nNextProcess = 1;
    // System bus connection, made by Bus() on first use and then kept for the rest of the run.
    std::optional<QDBusConnection> m_bus;
};

// Builds a Failed answer and logs it. The helper keeps serving after sending it, unlike after a
// malformed request.
CMessageWriter Failure(int error, const std::string& why) {
    LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "Refused: %s", why.c_str());
    CMessageWriter answer(MessageType::Failed);
    answer.PutI32(error).PutString(why);
    return answer;
}

int CHelperServer::Serve() {
    for (;;) {
        CPacket packet;
        // A Malformed receipt falls through with no request, so it ends the loop as malformed
        // below.
        const ReceiveResult got = ReceivePacket(m_nChannel, packet);
        if (got == ReceiveResult::Closed) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, kContext,
                       "The wizard closed the channel; the helper ends.");
            return 0;
        }
        if (got == ReceiveResult::Error) {
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kContext,
                                "Cannot read from the wizard; the helper ends.");
            return 1;
        }
        std::optional<CMessageWriter> answer;
        const std::optional<CRequest> request =
            got == ReceiveResult::Ok ? ReadRequest(packet.bytes) : std::nullopt;
        // Hello is dispatched before the greeting check. Any other request that arrives before a
        // successful Hello leaves answer empty and ends the helper.
        if (request && std::holds_alternative<CHelloRequest>(*request)) {
            answer = OnHello(std::get<CHelloRequest>(*request), packet);
        } else if (!request || !m_bGreeted) {
            answer.reset();
        } else if (const auto* start = std::get_if<CStartRequest>(&*request)) {
            answer = OnStart(*start, packet);
        } else if (const auto* poll = std::get_if<CPollRequest>(&*request)) {
            answer = OnPoll(*poll, packet);
        } else if (const auto* call = std::get_if<CCallRequest>(&*request)) {
            answer = OnCall(*call, packet);
        } else if (const auto* removal = std::get_if<CRemovalRequest>(&*request)) {
            answer = OnRemoval(*removal, packet);
        }
        // A handler returns nullopt for a malformed request. The logged type is only the first
        // byte of the little-endian type field.
        if (!answer) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                       "Malformed request from the wizard (%zu bytes, %zu descriptors, type %u); "
                       "the helper ends.",
                       packet.bytes.size(), packet.fds.size(),
                       packet.bytes.size() >= 4 ? static_cast<unsigned char>(packet.bytes[0]) : 0u);
            return 2;
        }
        // SIGPIPE is ignored in RunPrivilegedHelper, so a peer that has gone shows up here as a
        // failed send instead of killing the process.
        if (!SendPacket(m_nChannel, answer->Bytes())) {
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kContext,
                                "Cannot answer the wizard; the helper ends.");
            return 1;
        }
    }
}

std::optional<CMessageWriter> CHelperServer::OnHello(const CHelloRequest& request,
                                                     CPacket& packet) {
    const uint32_t version = request.version;
    // Descriptors with Hello, or a repeated Hello, make it malformed. A version mismatch also ends
    // the helper, since without the greeting no later request would be accepted.
    if (!packet.fds.empty() || m_bGreeted) {
        return std::nullopt;
    }
    if (version != kProtocolVersion) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "The wizard speaks version %u of the protocol, the helper %u.", version,
                   kProtocolVersion);
        return std::nullopt;
    }
    m_bGreeted = true;
    CMessageWriter answer(MessageType::Ready);
    // Ready reports the protocol version, the helper's own process id and the uid chosen in
    // RunPrivilegedHelper.
    answer.PutU32(kProtocolVersion)
        .PutU32(static_cast<uint32_t>(::getpid()))
        .PutU32(static_cast<uint32_t>(m_nUser));
    return answer;
}

bool CHelperServer::Verify(const fs::path& staged) {
    return CVInstallHelper::VerifyEmbeddedSignature(staged, m_settings);
}

std::optional<fs::path> CHelperServer::StagePackage(PackageKind kind, int fd,
                                                    const std::string& name, std::string& why) {
    // Within gives the packages subfolder of the staging folder; on failure the reason is left in
    // why.
    const auto packages = m_staging.Within(kPackagesFolder, &why);
    if (!packages) {
        return std::nullopt;
    }
    // Only a RuntimeSetup sent without a descriptor uses the carried bytes; they are written as
    // they are and not verified.
    if (kind == PackageKind::RuntimeSetup && fd < 0) {
        // The setup this program carries, written by root into root's folder.
        const std::string_view bytes = EmbeddedRuntimeSetup();
        if (bytes.empty()) {
            why = "this build carries no runtime setup";
            return std::nullopt;
        }
        return packages->WriteIn(bytes, kCarriedRuntimeSetupName, &why);
    }
    // A copy of what was handed over, in root's folder, is what gets checked
    // and run; the user's file is not looked at again.
    const std::optional<fs::path> staged = packages->CopyIn(fd, name, &why);
    if (!staged) {
        return std::nullopt;
    }
    // Every copy is verified except a Msi for a helper that root started directly. For example, a
    // Msi asked for by another user through the elevation command must verify.
    const bool mustVerify = kind != PackageKind::Msi || !m_bRootStarted;
    if (mustVerify && !Verify(*staged)) {
        std::error_code ec;
        fs::remove(*staged, ec);
        why = "the signature of " + name + " could not be verified; it is not run";
        return std::nullopt;
    }
    return staged;
}

std::optional<CMessageWriter> CHelperServer::OnStart(const CStartRequest& request,
                                                     CPacket& packet) {
    const PackageKind kind = request.kind;
    const std::string& folder = request.folder;
    // The arguments are copied because the non-installer spawn below needs writable char pointers
    // into them.
    std::vector<std::string> arguments = request.arguments;
    const std::string& installExeName = request.installExeName;
    const std::string& logName = request.logName;
    // An uninstaller takes no descriptor and exactly one argument, the program's display name; it
    // never goes through staging.
    if (kind == PackageKind::Uninstaller) {
        if (!packet.fds.empty() || arguments.size() != 1) {
            return std::nullopt;
        }
        return StartUninstaller(arguments.front());
    }
    // Product and Msi need exactly one descriptor and the runtime setup zero or one. Any other
    // kind, or an argument list that is empty or longer than kMaxArguments, is malformed.
    const bool installer = kind == PackageKind::Product || kind == PackageKind::Msi;
    if ((!installer && kind != PackageKind::RuntimeSetup) ||
        (installer && packet.fds.size() != 1) || packet.fds.size() > 1 || arguments.empty() ||
        arguments.size() > kMaxArguments) {
        return std::nullopt;
    }
    // The first argument is both the staged file's name and the child's argv[0]. Each name must
    // pass IsPlainFileName, and only the installer kinds need an absolute install folder. A bad
    // value gets a Failed answer, not a malformed one.
    if (!trust::IsPlainFileName(arguments.front()) ||
        (!installExeName.empty() && !trust::IsPlainFileName(installExeName)) ||
        (!logName.empty() && !trust::IsPlainFileName(logName)) ||
        (installer && !fs::path(folder).is_absolute())) {
        return Failure(EINVAL, "the package's name, log name or folder is not acceptable");
    }
    // TakeFd gives -1 for a runtime setup sent without a package. Any descriptor is closed here,
    // whatever staging did, since only the copy is used from now on.
    const int fd = packet.TakeFd(0);
    std::string why;
    const std::optional<fs::path> staged = StagePackage(kind, fd, arguments.front(), why);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!staged) {
        return Failure(EPERM, why);
    }

    // The installer's temporary folder is a fresh one of root's, so its log
    // is read from a place nobody else can touch.
    CEnvironment environment = CleanEnvironment(m_bRootStarted);
    const auto temp = m_staging.SubFolder(kInstallerTempFolder, &why);
    if (!temp) {
        return Failure(EPERM, why);
    }
    // A log left by an earlier installer would otherwise be read by Finish as this run's log.
    if (!logName.empty()) {
        ::unlink((*temp / logName).c_str());
    }
    // TMPDIR is added before Pointers is called, because adding an entry afterwards could move the
    // strings the pointers refer to.
    environment.entries.push_back("TMPDIR=" + temp->string());
    std::vector<char*> envp = environment.Pointers();

    CStartedPackage package;
    package.kind = kind;
    package.staged = *staged;
    package.logName = logName;
    package.installExeName = installExeName;
    int error = 0;
    if (installer) {
        // The install folder is made before the spawn; the errno of a failed creation goes back in
        // the Failed answer.
        if (!product::CProductInstaller::CreateDirectoryTree(folder)) {
            return Failure(errno, "cannot make the install folder " + folder);
        }
        error = product::SpawnInstaller(*staged, arguments, folder, envp.data(), package.pid,
                                        package.resultFd);
    } else {
        // argv is the wizard's argument list as it stands, so argv[0] is the package's name while
        // the staged path is what actually runs.
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addchdir_np(&actions, m_staging.Path().c_str());
        ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        error = ::posix_spawn(&package.pid, staged->c_str(), &actions, nullptr, argv.data(),
                              envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
    }
    // posix_spawn returns its error rather than setting errno. The copy that did not run is
    // removed, so nothing is left behind to run later.
    if (error != 0) {
        std::error_code ec;
        fs::remove(*staged, ec);
        return Failure(error, "cannot start " + arguments.front() + ": " + std::strerror(error));
    }
    // Numbers start at 1, only grow and are never reused within a run, so an old number still
    // finds its own entry.
    const uint32_t number = m_nNextProcess++;
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "Started %s as process %d (number %u).",
               staged->c_str(), static_cast<int>(package.pid), number);
    m_packages.emplace(number, std::move(package));
    CMessageWriter answer(MessageType::Started);
    answer.PutU32(number);
    return answer;
}

CMessageWriter CHelperServer::StartUninstaller(const std::string& name) {
    // The command is the machine's, for the program the user chose; the
    // package database's entries name the elevation command first, which
    // root does not need.
    platform::CFolders folders;
    // The command is looked up afresh for each request in the machine's list of conflicting
    // programs, keyed by display name; the wizard's text only selects an entry.
    CVInstallHelper::IncompatibleProgramMap programs;
    CVInstallHelper::FindIncompatiblePrograms(programs, m_settings, folders);
    const auto found = programs.find(name);
    if (found == programs.end() || found->second.empty()) {
        return Failure(ENOENT, "no uninstall command for " + name);
    }
    std::vector<std::string> words = platform::SplitCommandLine(found->second);
    const std::vector<std::string> elevator =
        platform::ElevationCommand(m_settings, CVInstallHelper::kProgramKey);
    // The elevation command is dropped only when the whole of it leads the words and at least one
    // word follows. For example, with a one-word elevator, [elevator, tool, remove, x] becomes
    // [tool, remove, x].
    if (words.size() > elevator.size() &&
        std::equal(elevator.begin(), elevator.end(), words.begin())) {
        words.erase(words.begin(), words.begin() + static_cast<ptrdiff_t>(elevator.size()));
    }
    CEnvironment environment = CleanEnvironment(m_bRootStarted);
    // No terminal: the package manager must not ask.
    if (CVInstallHelper::AssumeYesForRemoval(words)) {
        environment.entries.push_back("DEBIAN_FRONTEND=noninteractive");
    }
    std::string program = words.front();
    // A bare program name is looked for in the fixed system folders in order, and the first
    // executable match wins. posix_spawn does no PATH search of its own.
    if (program.find('/') == std::string::npos) {
        for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
            if (::access((folder + program).c_str(), X_OK) == 0) {
                program = folder + program;
                break;
            }
        }
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp = environment.Pointers();
    // Standard input reads from /dev/null, the working folder is / and descriptors above 2 are
    // closed. A read of standard input therefore gets end-of-file, and the channel is not
    // inherited.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, "/");
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // No staged path and no result descriptor: Finish takes the plain exit status and has nothing
    // to remove.
    CStartedPackage package;
    package.kind = PackageKind::Uninstaller;
    const int error =
        ::posix_spawn(&package.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return Failure(error, "cannot start the uninstall command of " + name + ": " +
                                  std::strerror(error));
    }
    const uint32_t number = m_nNextProcess++;
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "Started the uninstall command %s of %s (%u).",
               found->second.c_str(), name.c_str(), number);
    m_packages.emplace(number, std::move(package));
    CMessageWriter answer(MessageType::Started);
    answer.PutU32(number);
    return answer;
}

// Records how a process ended and cleans up after it. OnPoll calls it once per package, after
// waitpid has reaped the process or failed to.
void CHelperServer::Finish(CStartedPackage& package, int waitStatus) {
    package.ended = true;
    // Plain programs report their exit status, or 128 plus the signal number when a signal ended
    // them; for example, a setup killed by signal 9 gives 137.
    if (package.kind == PackageKind::RuntimeSetup || package.kind == PackageKind::Uninstaller) {
        package.result =
            WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    } else {
        package.result = product::InstallerResultCode(package.resultFd, waitStatus);
        // Only a fatal result with a named log searches the log. The log is read from root's temp
        // folder up to kMaxInstallerLog bytes, and when no line matches, logLine stays empty.
        if (package.result == kInstallerFatalError && !package.logName.empty()) {
            std::string why;
            if (const auto temp = m_staging.SubFolder(kInstallerTempFolder, &why)) {
                if (const auto bytes =
                        trust::ReadRegularFile(*temp / package.logName, kMaxInstallerLog)) {
                    package.logLine =
                        product::InstallerLogErrorLine(*bytes, resources::String(kIdsMarkerLine))
                            .value_or("");
                }
            }
        }
        // The product service remembers which setup installed it.
        const bool succeeded = package.result == 0 || package.result == 3010;
        if (succeeded && !package.installExeName.empty() &&
            m_settings.KeyExists(platform::Hive::Machine, product::kServiceKey) &&
            !m_settings.SetString(platform::Hive::Machine, product::kServiceKey,
                                  product::kInstallExeNameValue, package.installExeName)) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "Could not record %s.",
                       product::kInstallExeNameValue);
        }
    }
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "Process %d ended with %d.",
               static_cast<int>(package.pid), package.result);
    // The staged copy is removed once the process has ended, whatever its result.
    if (!package.staged.empty()) {
        std::error_code ec;
        fs::remove(package.staged, ec);
    }
}

// Descriptors with Poll make it malformed; an unknown number gets a Failed answer instead.
std::optional<CMessageWriter> CHelperServer::OnPoll(const CPollRequest& request, CPacket& packet) {
    if (!packet.fds.empty()) {
        return std::nullopt;
    }
    const auto found = m_packages.find(request.process);
    if (found == m_packages.end()) {
        return Failure(ESRCH, "no process of that number");
    }
    CStartedPackage& package = found->second;
    // Only the first poll after the end reaps the process and calls Finish. Later polls repeat the
    // stored result and log line.
    if (!package.ended) {
        int status = 0;
        pid_t reaped = -1;
        // WNOHANG keeps Poll from blocking; the loop repeats only when a signal interrupted
        // waitpid.
        do {
            reaped = ::waitpid(package.pid, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == 0) {
            return CMessageWriter(MessageType::Running);
        }
        // Any other outcome, including a waitpid error other than EINTR, is treated as an exit
        // with code 1, which is wait status 0x100.
        if (reaped != package.pid) {
            // Someone else reaped it; without a status it counts as failed.
            status = 0x100 * 1;
        }
        Finish(package, status);
    }
    CMessageWriter answer(MessageType::Ended);
    answer.PutI32(package.result).PutString(package.logLine);
    return answer;
}

// Connects only once. A failed connection is kept as well, so OnCall answers ENOTCONN for the rest
// of the run without trying again.
QDBusConnection& CHelperServer::Bus() {
    if (!m_bus) {
        m_bus = product::ConnectToSystemBus(QStringLiteral("ombra-privileged-helper"));
    }
    return *m_bus;
}

std::optional<CMessageWriter> CHelperServer::OnCall(CCallRequest request, CPacket& packet) {
    const std::string& owner = request.owner;
    const std::string& path = request.path;
    const std::string& interfaceName = request.interfaceName;
    const std::string& member = request.member;
    std::vector<CValue>& arguments = request.arguments;
    // At most one descriptor, the definitions package, may come with a Call; more make it
    // malformed.
    if (packet.fds.size() > 1) {
        return std::nullopt;
    }
    // The product's own methods only: the stand-in service's test commands
    // are root's as well, but nothing the wizard asks for.
    if (!product::IsPrivilegedMethod(interfaceName, member) ||
        interfaceName == product::kTestbedInterface) {
        return Failure(EACCES, interfaceName + "." + member + " is not forwarded by the helper");
    }
    // The object path must lie strictly below kObjectRoot, with the slash, and hold no "..". The
    // root object itself is refused.
    const std::string root = std::string(product::kObjectRoot) + "/";
    if (path.compare(0, root.size(), root) != 0 || path.find("..") != std::string::npos) {
        return Failure(EACCES, "not an object of the product service: " + path);
    }
    if (!Bus().isConnected()) {
        return Failure(ENOTCONN, "the helper cannot reach the system bus");
    }
    // The call goes only to the process that owns the service's name now,
    // which only root may own.
    const QDBusReply<QString> current =
        Bus().interface()->serviceOwner(QString::fromLatin1(product::kServiceName));
    // The wizard names the owner it expects, and the call is sent to that name. If the service's
    // name has another owner now, for example after a restart gave the service a new unique name,
    // the call is refused with ESRCH.
    if (!current.isValid() || current.value().toStdString() != owner) {
        return Failure(ESRCH, "the product service is not " + owner);
    }

    // ApplyThreatUpdate on the threat definitions interface is the one method that carries a
    // package: it needs the descriptor, and other methods must not send one.
    const bool withPackage =
        interfaceName == std::string(product::kInterfacePrefix) + "IKVThreatDefinitions" &&
        member == "ApplyThreatUpdate";
    if (!packet.fds.empty()) {
        // A descriptor is malformed unless this is ApplyThreatUpdate and its first argument is a
        // string.
        if (!withPackage || arguments.empty() || arguments[0].type != CValue::Type::String) {
            return std::nullopt;
        }
        // The service reads the definitions from a copy in root's folder,
        // never from a path of the user's.
        std::string why;
        // Only the last component of the wizard's path names the copy; for example,
        // "/home/u/defs.zip" becomes "defs.zip".
        const std::string name = fs::path(arguments[0].text).filename().string();
        const auto folder = m_staging.Within(kDefinitionsFolder, &why);
        std::optional<fs::path> staged;
        // When the definitions folder cannot be had, the descriptor is not taken and staged stays
        // empty, which gives the Failed answer below.
        if (folder) {
            const int fd = packet.TakeFd(0);
            staged = folder->CopyIn(fd, name, &why);
            ::close(fd);
        }
        if (!staged) {
            return Failure(EPERM, "cannot stage the definitions package: " + why);
        }
        // The service gets the staged copy's path in place of the wizard's path.
        arguments[0].text = staged->string();
    } else if (withPackage) {
        return Failure(EINVAL, "ApplyThreatUpdate needs the package itself");
    }

    // Each CValue becomes the Qt type that the bus sends as the matching D-Bus type: Int32 as int,
    // UInt32 as uint, Bool as bool and String as QString.
    QVariantList values;
    for (const CValue& value : arguments) {
        switch (value.type) {
        case CValue::Type::Int32:
            values.push_back(static_cast<int>(value.number));
            break;
        case CValue::Type::UInt32:
            values.push_back(static_cast<uint>(value.number));
            break;
        case CValue::Type::Bool:
            values.push_back(value.number != 0);
            break;
        case CValue::Type::String:
            values.push_back(QString::fromStdString(value.text));
            break;
        }
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromStdString(owner), QString::fromStdString(path),
        QString::fromStdString(interfaceName), QString::fromStdString(member));
    call.setArguments(values);
    // The call blocks for up to 60 seconds, and no other request is served meanwhile.
    const QDBusMessage reply = Bus().call(call, QDBus::Block, 60000);
    LogMessage(LOG_LEVEL_VERBOSE, kSystem, kContext, "%s.%s for the wizard: %s",
               interfaceName.c_str(), member.c_str(),
               reply.type() == QDBusMessage::ReplyMessage ? "answered" : "failed");
    // A bus error goes back as a Failed answer with EIO and the error's name and message.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        CMessageWriter answer(MessageType::Failed);
        answer.PutI32(EIO).PutString(
            (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString());
        return answer;
    }
    std::vector<CValue> results;
    // Int, UInt and Bool results keep their type. Every other reply type is sent back as the text
    // that QVariant::toString gives for it.
    for (const QVariant& value : reply.arguments()) {
        switch (value.typeId()) {
        case QMetaType::Int:
            results.push_back(CValue::Int32(value.toInt()));
            break;
        case QMetaType::UInt:
            results.push_back(CValue::UInt32(value.toUInt()));
            break;
        case QMetaType::Bool:
            results.push_back(CValue::Bool(value.toBool()));
            break;
        default:
            results.push_back(CValue::String(value.toString().toStdString()));
            break;
        }
    }
    CMessageWriter answer(MessageType::Reply);
    answer.PutValues(results);
    // An answer that would not fit in one packet is replaced by an E2BIG failure.
    if (answer.Bytes().size() > kMaxMessage) {
        return Failure(E2BIG, "the service's answer is too large to pass on");
    }
    return answer;
}

bool CHelperServer::LoadRemovalSdk(const fs::path& folder, CRemovalSdk& sdk) {
    // The library is found by its fixed name in the given folder, which OnRemoval always places
    // inside root's staging folder.
    const fs::path library = folder / WinnowSdk::kLibraryName;
    // The library is loaded only from root's folder and only when it carries
    // our publisher's signature.
    if (!Verify(library)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "The removal SDK %s is not signed by the publisher; it is not loaded.",
                   library.c_str());
        return false;
    }
    // RTLD_NOW resolves all of the library's symbols at load time, so unresolved dependencies fail
    // here rather than during a step. RTLD_LOCAL keeps its symbols from libraries loaded later.
    sdk.module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (sdk.module == nullptr) {
        const char* why = ::dlerror();
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "Could not load %s: %s", library.c_str(),
                   why != nullptr ? why : "unknown reason");
        return false;
    }
    // On failure the module stays in sdk, whose destructor closes it.
    if (!WinnowSdk::ResolveExports(sdk.module, sdk)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "%s lacks one of the SDK's functions.",
                   library.c_str());
        return false;
    }
    // The SDK's log output goes through WinnowLogAdapter once all of its functions have resolved.
    sdk.setLogCallback(WinnowSdk::WinnowLogAdapter);
    return true;
}

std::optional<CMessageWriter> CHelperServer::OnRemoval(const CRemovalRequest& request,
                                                       CPacket& packet) {
    const uint32_t step = request.step;
    // Only steps 3 to 5 are accepted: step 3 needs exactly the two packages, steps 4 and 5 none,
    // and anything else is malformed. A step that fails still answers RemovalDone, with success 0.
    if (step < 3 || step > 5 || packet.fds.size() != (step == 3 ? 2u : 0u)) {
        return std::nullopt;
    }
    std::string why;
    const fs::path folder = m_staging.Path() / WinnowSdk::kFolderName;
    const fs::path results = folder / WinnowSdk::kResultsName;
    bool success = false;
    uint32_t count = 0;
    std::string document;
    // done reads success, count and document by reference, so it reports their values at the
    // moment it is called; every return below goes through it.
    auto done = [&] {
        CMessageWriter answer(MessageType::RemovalDone);
        answer.PutU32(success ? 1 : 0).PutU32(count).PutString(document);
        return answer;
    };

    if (step == 3) {
        // A fresh folder of root's with both packages unpacked into it.
        std::error_code ec;
        // Anything an earlier scan left in the SDK's folder is deleted first, so the folder holds
        // only what is unpacked now.
        fs::remove_all(folder, ec);
        if (!m_staging.SubFolder(WinnowSdk::kFolderName, &why)) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "%s", why.c_str());
            return done();
        }
        const char* names[] = {"sdk-package.zip", "definitions-package.zip"};
        // Each zip is copied into the staging root under a fixed name, unpacked into the SDK
        // folder, and its copy is removed whether or not unpacking worked. The first failure ends
        // the step.
        for (size_t i = 0; i < 2; ++i) {
            const int fd = packet.TakeFd(i);
            const auto staged = m_staging.CopyIn(fd, names[i], &why);
            ::close(fd);
            std::string detail;
            const bool unpacked = staged && UnzipToFolder(*staged, folder, &detail) == UNZIP_OK;
            if (staged) {
                fs::remove(*staged, ec);
            }
            if (!unpacked) {
                LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                           "Cannot unpack the removal SDK's packages: %s %s", why.c_str(),
                           detail.c_str());
                return done();
            }
        }
        CRemovalSdk sdk;
        // An install() result of 0 counts as failure; the SDK object still closes the library on
        // return.
        if (!LoadRemovalSdk(folder, sdk) || sdk.install() == 0) {
            return done();
        }
        success = sdk.scanProducts(folder.c_str(), results.c_str(), 0, &count) != 0;
        // The SDK is uninstalled again when the scan fails or finds nothing. With findings it
        // stays installed for steps 4 and 5.
        if (!success || count == 0) {
            sdk.uninstall();
        }
        if (success) {
            // A results file that cannot be read sends back an empty document while success stays
            // true.
            document = trust::ReadRegularFile(results, kMaxResultsDocument).value_or("");
        }
        return done();
    }

    // The boot and post-boot actions work on what the scan left in root's
    // folder, also after a restart.
    CRemovalSdk sdk;
    // Steps 4 and 5 need the scan's results as a regular file. lstat does not follow links, so a
    // symbolic link there counts as missing. The library is verified and loaded again, since a
    // restart may lie between steps.
    struct stat info {};
    if (::lstat(results.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !LoadRemovalSdk(folder, sdk)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext,
                   "No scan of the removal SDK to act on in %s.", folder.c_str());
        return done();
    }
    if (step == 4) {
        // On failure the SDK is uninstalled; on success it stays installed for the post-boot step.
        success = sdk.registerBootActions(results.c_str(), &count) != 0;
        if (!success) {
            sdk.uninstall();
        }
        return done();
    }
    // The post-boot step ends the SDK's use, so it is uninstalled whatever the result.
    success = sdk.performPostBootActions(results.c_str(), &count) != 0;
    sdk.uninstall();
    return done();
}

// Parses a decimal user id; nullopt when the text is not one.
std::optional<uid_t> ParseUid(const char* text) {
    // Accepts only plain decimal text, because from_chars takes no sign or spaces for an unsigned
    // type and the whole text must be used. For example, "1000" gives 1000, while "-1", " 1000"
    // and "1000x" give nullopt. The limit shuts out the all-ones value, (uid_t)-1.
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    unsigned long value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value > 0xfffffffeul) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

} // namespace

// Entry point of the helper process; returns its exit status, which is 2 when a start-up check
// fails.
int RunPrivilegedHelper() {
    // The channel moves off the standard descriptors, which then lead
    // nowhere: nothing the helper or a library prints may reach the wizard
    // as a message.
    const int channel = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    int type = 0;
    socklen_t length = sizeof type;
    // Anything but a SOCK_SEQPACKET socket on standard input is refused, since each message
    // depends on arriving as one whole packet.
    if (channel < 0 || ::getsockopt(channel, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_SEQPACKET) {
        std::fprintf(stderr, "InstallOmbra: the privileged helper is started by the setup "
                             "itself, with its channel as standard input.\n");
        return 2;
    }
    // The effective user must be root; the real user and PKEXEC_UID only decide whom the helper
    // works for.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "InstallOmbra: the privileged helper must run as root.\n");
        return 2;
    }

    // Who the helper works for: the user the elevation command names, else
    // whoever started it. A helper that root started directly may be told
    // where the system folders and the system bus are; one that works for
    // another user decides that itself.
    uid_t user = ::getuid();
    // PKEXEC_UID, set by the elevation command, names the user who ran it. Text that is not a user
    // id ends the helper rather than falling back to the real user.
    if (const char* asked = std::getenv("PKEXEC_UID")) {
        const std::optional<uid_t> parsed = ParseUid(asked);
        if (!parsed) {
            std::fprintf(stderr, "InstallOmbra: PKEXEC_UID is not a user id.\n");
            return 2;
        }
        user = *parsed;
    }
    // A helper counts as root-started only when the user it works for is root; only then do the
    // root-only variables survive into its environment.
    const bool rootStarted = user == 0;
    CEnvironment environment = CleanEnvironment(rootStarted);
    ::clearenv();
    // After clearenv, putenv keeps the very pointer it is given, so each entry is a strdup copy
    // that lives as long as the process. The umask 022 and the ignored SIGPIPE that follow apply
    // to the whole run.
    for (std::string& entry : environment.entries) {
        ::putenv(::strdup(entry.c_str()));
    }
    ::umask(022);
    ::signal(SIGPIPE, SIG_IGN);

    // The peer must be the user the helper works for.
    ucred peer{};
    length = sizeof peer;
    // SO_PEERCRED gives the credentials of whoever made the socket pair; they must match the user
    // chosen above, so a channel made by another user is refused.
    if (::getsockopt(channel, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != user) {
        std::fprintf(stderr, "InstallOmbra: the helper's channel belongs to another user.\n");
        return 2;
    }

    platform::CFolders folders;
    // The log and staging folders are found below SystemRoot, asked for only after the environment
    // was replaced.
    const fs::path system = folders.SystemRoot();
    const fs::path logs = system / "var/log/ombra";
    std::error_code ec;
    fs::create_directories(logs, ec);
    CClientLogger::CreateAndConfigure(logs, "InstallOmbraHelper");
    CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    LogMessage(LOG_LEVEL_TRACE, kSystem, kContext, "The privileged helper works for uid %u%s.",
               static_cast<unsigned>(user), rootStarted ? " (started by root)" : "");

    std::string why;
    // The staging folder is opened for the chosen user; without it nothing can be staged, and the
    // helper ends with 1.
    auto staging = trust::CStagingFolder::Open(system / "var/lib/ombra/staging", user, &why);
    if (!staging) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kContext, "No staging folder: %s", why.c_str());
        std::fprintf(stderr, "InstallOmbra: the helper has no staging folder: %s\n", why.c_str());
        return 1;
    }
    // What an earlier run left to run is gone; the removal SDK's folder
    // stays for the actions after a restart.
    for (const char* part : {kPackagesFolder, kDefinitionsFolder, kInstallerTempFolder}) {
        fs::remove_all(staging->Path() / part, ec);
    }

    // The toolkit's core only, for the bus: no display is ever opened.
    int argc = 1;
    // QCoreApplication keeps references to argc and argv, so both live on this frame for as long
    // as the application does.
    char name[] = "InstallOmbra";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    // The per-user settings file lies in root's staging folder and not in the user's home; machine
    // settings come from the system's registry file.
    platform::CSettingsStore settings(staging->Path() / "unused-user-hive.sqlite",
                                      system / "var/lib/ombra/registry.sqlite");
    // The staging folder moves into the server. Serve runs until the channel closes, a request is
    // malformed or the channel fails.
    CHelperServer server(channel, user, rootStarted, std::move(*staging), settings);
    const int status = server.Serve();
    ::close(channel);
    CClientLogger::Destroy();
    return status;
}

} // namespace helper
