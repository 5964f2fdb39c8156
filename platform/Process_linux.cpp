#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The final codes of the children we have reaped. Once waitpid has reaped a
// child its status exists nowhere else, yet callers poll a finished process
// again and expect the same answer. Reaping is process-wide, so the table is
// too: two launcher objects asking about the same child must agree. The mutex
// is held across waitpid so that a child reaped by one thread is already in
// the table when another thread's waitpid says it is gone. A setup program
// starts a handful of processes, so the table is never pruned; a pid the
// kernel hands out again loses its old entry in Start.
std::mutex g_reapedMutex;
std::map<pid_t, int> g_reaped;

int DecodeWaitStatus(int status) {
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

// posix_spawn's attribute and file-action objects need a destroy call on every
// path; these keep it in one place.
class CSpawnAttributes {
public:
    CSpawnAttributes() { m_ok = ::posix_spawnattr_init(&m_attr) == 0; }
    ~CSpawnAttributes() {
        if (m_ok) {
            ::posix_spawnattr_destroy(&m_attr);
        }
    }
    CSpawnAttributes(const CSpawnAttributes&) = delete;
    CSpawnAttributes& operator=(const CSpawnAttributes&) = delete;

    // The child starts with no blocked signals and every signal at its
    // default action: a signal we block or ignore must not silently stay
    // blocked or ignored in a program that knows nothing about it.
    int Configure() {
        if (!m_ok) {
            return ENOMEM;
        }
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        if (int rc = ::posix_spawnattr_setsigmask(&m_attr, &none); rc != 0) {
            return rc;
        }
        if (int rc = ::posix_spawnattr_setsigdefault(&m_attr, &all); rc != 0) {
            return rc;
        }
        return ::posix_spawnattr_setflags(&m_attr, flags);
    }

    const posix_spawnattr_t* Get() const {
        return &m_attr;
    }

private:
    posix_spawnattr_t m_attr;
    bool m_ok = false;
};

class CSpawnFileActions {
public:
    CSpawnFileActions() { m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0; }
    ~CSpawnFileActions() {
        if (m_ok) {
            ::posix_spawn_file_actions_destroy(&m_actions);
        }
    }
    CSpawnFileActions(const CSpawnFileActions&) = delete;
    CSpawnFileActions& operator=(const CSpawnFileActions&) = delete;

    // Only standard input, output and error go to the child. Our own
    // descriptors are opened close-on-exec, but libraries and other threads
    // do not all manage that, and a descriptor leaked into an installer can
    // keep a lock file or a socket alive long after we are gone.
    int Configure() {
        if (!m_ok) {
            return ENOMEM;
        }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        return ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
#else
        return 0;
#endif
    }

    const posix_spawn_file_actions_t* Get() const {
        return &m_actions;
    }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

// A descriptor that becomes readable when the process ends, or -1 where the
// kernel does not offer one (before Linux 5.3, or filtered by a sandbox).
int OpenPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    // pidfds are always close-on-exec.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

std::optional<pid_t> CProcessLauncher::Start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, int* error) {
    auto fail = [error](int code) -> std::optional<pid_t> {
        if (error) {
            *error = code;
        }
        return std::nullopt;
    };

    const std::string path = program.string();
    if (path.empty()) {
        return fail(ENOENT);
    }
    // glibc reports a failed exec through posix_spawn's result, but not every
    // C library does; some only let the child exit with 127. Checking first
    // gives the caller ENOENT or EACCES either way, which it can tell apart
    // from a program that ran and failed.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
        return fail(errno);
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    CSpawnAttributes attributes;
    if (int rc = attributes.Configure(); rc != 0) {
        return fail(rc);
    }
    CSpawnFileActions actions;
    if (int rc = actions.Configure(); rc != 0) {
        return fail(rc);
    }

    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: the program is a path, never looked up
    // in PATH, and no shell ever sees the arguments.
    const int rc =
        ::posix_spawn(&pid, path.c_str(), actions.Get(), attributes.Get(), argv.data(), environ);
    if (rc != 0) {
        return fail(rc);
    }
    {
        std::lock_guard lock(g_reapedMutex);
        g_reaped.erase(pid);
    }
    return pid;
}

ProcessStatus CProcessLauncher::Poll(pid_t pid) {
    // waitpid treats zero and negative ids as process groups and would reap
    // some other child of ours.
    if (pid <= 0) {
        return {false, -1};
    }
    std::lock_guard lock(g_reapedMutex);
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) {
        return {true, 0};
    }
    if (result == pid) {
        const int code = DecodeWaitStatus(status);
        g_reaped[pid] = code;
        return {false, code};
    }
    if (auto it = g_reaped.find(pid); it != g_reaped.end()) {
        return {false, it->second};
    }
    // Not a child of ours: there is nothing to wait for and no code to give.
    return {false, -1};
}

std::optional<int> CProcessLauncher::Wait(pid_t pid, std::chrono::milliseconds bound) {
    ProcessStatus status = Poll(pid);
    if (!status.running) {
        return status.exitCode;
    }
    // A bound of more than a year is a year: the clock's arithmetic in
    // nanoseconds would overflow on milliseconds::max().
    const auto year =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 366));
    const Clock::time_point deadline =
        Clock::now() + std::clamp(bound, std::chrono::milliseconds(0), year);
    auto remainingMs = [&deadline]() -> int {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    };

    // The child is running and not yet reaped, so its pid cannot have been
    // handed to another process: the descriptor refers to our child.
    const int pidfd = OpenPidDescriptor(pid);
    if (pidfd >= 0) {
        while (true) {
            pollfd entry{pidfd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, remainingMs());
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            status = Poll(pid);
            if (!status.running) {
                ::close(pidfd);
                return status.exitCode;
            }
            if (remainingMs() == 0) {
                ::close(pidfd);
                return std::nullopt;
            }
            if (ready != 0) {
                // Readable or failed while our child still runs: the
                // descriptor tells us nothing more, so fall back to polling.
                break;
            }
        }
        ::close(pidfd);
    }

    // Without a pid descriptor: poll with short sleeps that grow a little, so
    // a quick child is seen quickly and a slow one costs little.
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        status = Poll(pid);
        if (!status.running) {
            return status.exitCode;
        }
        const int left = remainingMs();
        if (left == 0) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

} // namespace platform
