/*
 * Starts and talks to a privileged helper over one Unix sequenced-packet socket. Launch spawns the
 * elevation command with the helper's end of a socket pair as its standard input and output. Greet
 * then sends a Hello and checks the Ready answer's version and uid; Attach runs the same greeting
 * on a socket it is handed. Every request goes through Exchange, which holds the client's mutex
 * across send, wait and receive, and closes the socket on any failure so that Connected turns
 * false. The run-wide state behind SetStarter, Acquire, Current and Shutdown keeps at most one
 * client, and remembers why a start failed or why the helper ended, so no second start is tried
 * until SetStarter clears it.
 */
#include "helper/HelperClient.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so that the elevation command runs with this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace helper {

namespace {

// How long an ordinary request may take. Copying a large package into the
// staging folder and verifying it is the slowest; the removal SDK's scan has
// a bound of its own.
constexpr std::chrono::minutes kRequestBound{10};
// Removal uses this bound for every step it sends, not only the scan.
constexpr std::chrono::minutes kScanBound{30};
// A poll with no answer in this time fails like any other exchange, which closes the channel.
constexpr std::chrono::seconds kPollBound{30};

// Stores the reason only when the caller asked for one; Poll and Removal pass null and drop it.
void Say(std::string* why, std::string text) {
    if (why != nullptr) {
        *why = std::move(text);
    }
}

// The reason a helper that never became ready gives, from how its elevation
// command ended; process becomes -1 once it has been reaped here.
std::string WhyNotStarted(pid_t& process) {
    // The elevation command has closed its end of the channel; it ends at
    // once when it has, so a short wait finds its status.
    int status = 0;
    // Waits up to 200 × 10 ms, about two seconds, with WNOHANG, so a helper that is still running
    // is never waited on for longer than that.
    pid_t reaped = 0;
    for (int i = 0; i < 200 && reaped == 0; ++i) {
        reaped = ::waitpid(process, &status, WNOHANG);
        if (reaped == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // A result of 0 (still running) or -1 (waitpid failed) leaves status meaningless, so only a
    // match with the pid counts as ended; an unreaped process stays for the destructor.
    const bool ended = reaped == process;
    if (ended) {
        process = -1;
    }
    if (ended && WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        // The code reads these two codes as the elevation command's own refusal rather than an
        // exit of the helper itself.
        if (code == 126 || code == 127) {
            return "the administrator authorisation was refused or cancelled (the elevation "
                   "command ended with " +
                   std::to_string(code) + ")";
        }
        return "the privileged helper ended with " + std::to_string(code) + " before it was ready";
    }
    if (ended && WIFSIGNALED(status)) {
        return "the privileged helper was killed by signal " + std::to_string(WTERMSIG(status));
    }
    // Reached when the process did not end within the wait, waitpid failed, or it ended in a way
    // other than an exit or a signal.
    return "the privileged helper closed the channel before it was ready";
}

} // namespace

std::shared_ptr<CHelperClient> CHelperClient::Launch(const std::vector<std::string>& elevator,
                                                     const fs::path& program, std::string* why,
                                                     std::chrono::milliseconds bound) {
    // posix_spawn does no search of PATH, so elevator.front() itself must name the command's file.
    if (elevator.empty() || !program.is_absolute()) {
        Say(why, "no elevation command, or the program's path is not absolute");
        return nullptr;
    }
    int pair[2] = {-1, -1};
    // Sequenced packets keep message boundaries, so each read is exactly one message.
    // Close-on-exec keeps both ends out of other children; the helper's end reaches this child
    // only through the dup2 actions, whose copies do not carry the flag.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        Say(why, std::string("cannot make the helper's channel: ") + std::strerror(errno));
        return nullptr;
    }
    // The helper's end must not sit on descriptor 0 or 1 itself, where the
    // copies go.
    if (pair[1] <= STDOUT_FILENO) {
        // Moves the end to a number from 3 up, so that neither duplication copies from a
        // descriptor that is also one of its targets; the closefrom action then closes the moved
        // original in the child.
        const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(pair[1]);
        // When fcntl fails, moved is -1, and the spawn below is skipped with EMFILE.
        pair[1] = moved;
    }
    // For elevator {"E", "-x"}, argv becomes E -x /abs/program followed by the helper switch.
    std::vector<std::string> words = elevator;
    words.push_back(program.string());
    words.push_back(kHelperSwitch);
    // These pointers point into words, which must stay alive and unchanged until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t process = -1;
    const int error =
        pair[1] < 0 ? EMFILE
                    : ::posix_spawn(&process, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the helper's end; without this, a helper that exits would never
    // show end-of-stream on pair[0], and Exchange would wait out the whole bound.
    if (pair[1] >= 0) {
        ::close(pair[1]);
    }
    if (error != 0) {
        ::close(pair[0]);
        Say(why,
            "cannot start the elevation command " + elevator.front() + ": " + std::strerror(error));
        return nullptr;
    }
    // The constructor is private, so make_shared cannot reach it. The client owns pair[0] and the
    // process from here on.
    std::shared_ptr<CHelperClient> client(new CHelperClient(pair[0], process));
    // On failure the client is destroyed on return; its destructor closes the socket and reaps the
    // process unless WhyNotStarted already did.
    if (!client->Greet(bound, why)) {
        return nullptr;
    }
    return client;
}

// The greeting here is bounded by kRequestBound, because no person has to authorise anything.
std::shared_ptr<CHelperClient> CHelperClient::Attach(int socket, pid_t process, std::string* why) {
    std::shared_ptr<CHelperClient> client(new CHelperClient(socket, process));
    if (!client->Greet(kRequestBound, why)) {
        return nullptr;
    }
    return client;
}

bool CHelperClient::Greet(std::chrono::milliseconds bound, std::string* why) {
    CPacket answer;
    std::string failure;
    // When a process is known, its exit status explains the failure better than the channel error.
    // Attach with no process (≤ 0) reports Exchange's own text.
    if (!Exchange(WriteRequest(CHelloRequest{}), {}, bound, answer, &failure)) {
        Say(why, m_nProcess > 0 ? WhyNotStarted(m_nProcess) : failure);
        // Nothing more can be learnt from the process: it was reaped above
        // or is left to the destructor.
        return false;
    }
    CMessageReader reader(answer.bytes);
    uint32_t version = 0;
    uint32_t process = 0;
    uint32_t uid = 0;
    // The Ready fields are read in the order version, helper process id, uid.
    if (reader.Type() != MessageType::Ready || !reader.GetU32(version) || !reader.GetU32(process) ||
        !reader.GetU32(uid) || !reader.Complete() || version != kProtocolVersion) {
        Say(why, "the privileged helper did not greet as expected");
        std::lock_guard lock(m_mutex);
        CloseLocked();
        return false;
    }
    // The helper works for the user this process runs as, or it is not ours.
    if (uid != ::getuid()) {
        Say(why, "the privileged helper works for uid " + std::to_string(uid) + ", not for uid " +
                     std::to_string(::getuid()));
        std::lock_guard lock(m_mutex);
        CloseLocked();
        return false;
    }
    return true;
}

// The lock is released before the reaping thread starts. Closing the socket is what makes the
// helper end.
CHelperClient::~CHelperClient() {
    {
        std::lock_guard lock(m_mutex);
        CloseLocked();
    }
    // m_nProcess is ≤ 0 when Attach was given none or when WhyNotStarted already reaped it.
    if (m_nProcess > 0) {
        // The helper ends once its channel is closed; it is reaped in the
        // background so that nothing here waits for it.
        std::thread([process = m_nProcess] {
            int status = 0;
            ::waitpid(process, &status, 0);
        }).detach();
    }
}

// The caller must hold m_mutex. Setting -1 makes a second call do nothing and makes Connected
// report false.
void CHelperClient::CloseLocked() {
    if (m_nSocket >= 0) {
        ::close(m_nSocket);
        m_nSocket = -1;
    }
}

bool CHelperClient::Connected() const {
    std::lock_guard lock(m_mutex);
    return m_nSocket >= 0;
}

bool CHelperClient::Exchange(const CMessageWriter& request, const std::vector<int>& fds,
                             std::chrono::milliseconds bound, CPacket& answer, std::string* why) {
    // The lock is held for the whole exchange, so concurrent requests run one at a time and each
    // caller reads its own answer. A Removal scan can therefore keep Poll, Call and even Connected
    // waiting for up to kScanBound.
    std::lock_guard lock(m_mutex);
    if (m_nSocket < 0) {
        Say(why, "the privileged helper has ended");
        return false;
    }
    // errno here comes from SendPacket; a message over kMaxMessage or too many descriptors reads
    // as EMSGSIZE.
    if (!SendPacket(m_nSocket, request.Bytes(), fds)) {
        Say(why, std::string("cannot reach the privileged helper: ") + std::strerror(errno));
        CloseLocked();
        return false;
    }
    // The deadline starts after sending. Each poll waits at most one second and at most what is
    // left: with 2.5 s left, the waits are 1000, 1000 and 500 ms, and then the bound fails.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            Say(why, "the privileged helper did not answer in time");
            CloseLocked();
            return false;
        }
        pollfd watch{m_nSocket, POLLIN, 0};
        // poll also reports ready for POLLHUP or POLLERR; ReceivePacket then tells Closed or Error
        // apart. EINTR simply loops back.
        const int ready =
            ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            Say(why, std::string("cannot wait for the privileged helper: ") + std::strerror(errno));
            CloseLocked();
            return false;
        }
        if (ready > 0) {
            break;
        }
    }
    // Exactly one packet is read per request, so answers are paired with requests only by their
    // order.
    const ReceiveResult got = ReceivePacket(m_nSocket, answer);
    if (got != ReceiveResult::Ok) {
        Say(why, got == ReceiveResult::Closed ? "the privileged helper has ended"
                                              : "the privileged helper's answer was unreadable");
        CloseLocked();
        return false;
    }
    return true;
}

namespace {

// Reads a Failed answer's fields into why; false when the message is not one.
bool ReadFailure(CMessageReader& reader, std::string* why) {
    // A Failed answer carries an errno value followed by a text.
    int32_t error = 0;
    std::string text;
    if (!reader.GetI32(error) || !reader.GetString(text) || !reader.Complete()) {
        Say(why, "the privileged helper's answer was unreadable");
        return false;
    }
    Say(why, text);
    // errno is set after Say, so a caller reading errno after the call sees the helper's error
    // number.
    errno = error;
    return true;
}

} // namespace

// On success the result is the helper's number for the process, which Poll takes. A Failed answer
// that cannot be read leaves ReadFailure's "unreadable" reason in why.
std::optional<uint32_t> CHelperClient::StartPackage(PackageKind kind, int packageFd,
                                                    const std::string& folder,
                                                    const std::vector<std::string>& arguments,
                                                    const std::string& installExeName,
                                                    const std::string& logName, std::string* why) {
    const CMessageWriter request =
        WriteRequest(CStartRequest{kind, folder, arguments, installExeName, logName});
    std::vector<int> fds;
    // The descriptor travels as SCM_RIGHTS, so the helper gets its own copy; the caller keeps and
    // still owns this one.
    if (packageFd >= 0) {
        fds.push_back(packageFd);
    }
    CPacket answer;
    if (!Exchange(request, fds, kRequestBound, answer, why)) {
        return std::nullopt;
    }
    CMessageReader reader(answer.bytes);
    const auto type = reader.Type();
    uint32_t process = 0;
    if (type == MessageType::Started && reader.GetU32(process) && reader.Complete()) {
        return process;
    }
    if (type == MessageType::Failed) {
        ReadFailure(reader, why);
    } else {
        Say(why, "the privileged helper's answer was unreadable");
    }
    return std::nullopt;
}

// Any failure, including an unexpected message type, gives nullopt. A timed-out or broken exchange
// has also closed the channel, so later polls fail at once.
std::optional<CHelperClient::CPollResult> CHelperClient::Poll(uint32_t process) {
    CPacket answer;
    if (!Exchange(WriteRequest(CPollRequest{process}), {}, kPollBound, answer, nullptr)) {
        return std::nullopt;
    }
    CMessageReader reader(answer.bytes);
    const auto type = reader.Type();
    CPollResult result;
    // Running carries no fields, and result keeps its default of running = true.
    if (type == MessageType::Running && reader.Complete()) {
        return result;
    }
    int32_t code = 0;
    // Ended carries the result code followed by the log line.
    if (type == MessageType::Ended && reader.GetI32(code) && reader.GetString(result.logLine) &&
        reader.Complete()) {
        result.running = false;
        result.resultCode = code;
        return result;
    }
    return std::nullopt;
}

CHelperClient::CCallResult CHelperClient::Call(const std::string& owner, const std::string& path,
                                               const std::string& interfaceName,
                                               const std::string& member,
                                               const std::vector<CValue>& arguments, int fd) {
    const CMessageWriter request =
        WriteRequest(CCallRequest{owner, path, interfaceName, member, arguments});
    std::vector<int> fds;
    if (fd >= 0) {
        fds.push_back(fd);
    }
    // Exchange writes its failure reason straight into result.error, and ok stays false.
    CCallResult result;
    CPacket answer;
    if (!Exchange(request, fds, kRequestBound, answer, &result.error)) {
        return result;
    }
    CMessageReader reader(answer.bytes);
    const auto type = reader.Type();
    if (type == MessageType::Reply && reader.GetValues(result.values) && reader.Complete()) {
        result.ok = true;
    } else if (type != MessageType::Failed || !ReadFailure(reader, &result.error)) {
        result.error = "the privileged helper's answer was unreadable";
    }
    return result;
}

// The descriptors go only when both are valid; passing just one of them sends none.
CHelperClient::CRemovalResult CHelperClient::Removal(int step, int sdkPackageFd,
                                                     int definitionsPackageFd) {
    std::vector<int> fds;
    if (sdkPackageFd >= 0 && definitionsPackageFd >= 0) {
        fds = {sdkPackageFd, definitionsPackageFd};
    }
    CRemovalResult result;
    CPacket answer;
    if (!Exchange(WriteRequest(CRemovalRequest{static_cast<uint32_t>(step)}), fds, kScanBound,
                  answer, nullptr)) {
        return result;
    }
    CMessageReader reader(answer.bytes);
    // Any nonzero value counts as success. answered tells a step that failed apart from a request
    // that got no answer at all.
    uint32_t success = 0;
    if (reader.Type() == MessageType::RemovalDone && reader.GetU32(success) &&
        reader.GetU32(result.count) && reader.GetString(result.results) && reader.Complete()) {
        result.answered = true;
        result.success = success != 0;
    }
    return result;
}

// ---- The helper of this run ----

namespace {

struct CRunHelper {
    std::mutex mutex;
    std::function<std::shared_ptr<CHelperClient>(std::string*)> starter;
    std::shared_ptr<CHelperClient> client;
    // Why the start failed, once it has; the user is not asked twice.
    std::optional<std::string> refusal;
};

CRunHelper& RunHelper() {
    // Allocated once and never destroyed, so it stays usable no matter how late during exit it is
    // called.
    static CRunHelper* state = new CRunHelper;
    return *state;
}

} // namespace

bool Required() {
    // Checks the effective uid, the one that decides privilege.
    return ::geteuid() != 0;
}

void SetStarter(std::function<std::shared_ptr<CHelperClient>(std::string* why)> starter) {
    CRunHelper& state = RunHelper();
    std::lock_guard lock(state.mutex);
    state.starter = std::move(starter);
    // A new starter clears any earlier refusal, so the next Acquire tries again.
    state.refusal.reset();
}

std::shared_ptr<CHelperClient> Acquire(std::string* why) {
    CRunHelper& state = RunHelper();
    std::lock_guard lock(state.mutex);
    // A client whose channel has closed is dropped and recorded as a refusal, so Acquire never
    // restarts a helper that ended.
    if (state.client && state.client->Connected()) {
        return state.client;
    }
    if (state.client) {
        state.client.reset();
        state.refusal = "the privileged helper has ended";
    }
    if (state.refusal) {
        Say(why, *state.refusal);
        return nullptr;
    }
    if (!state.starter) {
        state.refusal = "this run has no way to obtain administrator rights";
        Say(why, *state.refusal);
        return nullptr;
    }
    std::string failure;
    // The starter runs under the mutex, so other Acquire and Current callers wait while, for
    // example, the user types a password, and only one start happens.
    state.client = state.starter(&failure);
    if (!state.client) {
        // When the starter gave no text, a generic reason is used so the refusal is never empty.
        state.refusal = failure.empty() ? "the privileged helper did not start" : failure;
        Say(why, *state.refusal);
    }
    return state.client;
}

std::shared_ptr<CHelperClient> Current() {
    CRunHelper& state = RunHelper();
    std::lock_guard lock(state.mutex);
    return state.client && state.client->Connected() ? state.client : nullptr;
}

// The client is moved into a local, so its destructor runs after the lock is released; any copies
// callers still hold keep the channel open until the last one goes.
void Shutdown() {
    std::shared_ptr<CHelperClient> client;
    {
        CRunHelper& state = RunHelper();
        std::lock_guard lock(state.mutex);
        client = std::move(state.client);
        state.starter = nullptr;
        state.refusal.reset();
    }
}

} // namespace helper
