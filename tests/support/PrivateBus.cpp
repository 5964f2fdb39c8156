/*
 * Runs a helper program as a child process with its standard output piped back, and builds a
 * private dbus-daemon on top of it. ChildProcess::Start spawns the program and keeps the pipe's
 * read end. ReadLine hands back that output one line at a time from a buffer, Wait reaps the
 * child, and Stop ends it. PrivateSystemBus writes a bus configuration into a temporary folder,
 * starts the daemon through ChildProcess, and takes the first line of its output as the bus
 * address. It puts that address in DBUS_SYSTEM_BUS_ADDRESS until it is destroyed. The bus counts
 * as valid only once that address has arrived.
 */
#include "tests/support/PrivateBus.h"

#include "tests/support/Sandbox.h"
#include "tests/support/ThrowawayUser.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits the current environment, including any variables a
// Sandbox has redirected.
extern char** environ;

namespace fs = std::filesystem;

namespace ombra::test {

ChildProcess::~ChildProcess() {
    Stop();
}

// Stop comes first, so starting a reused object ends and reaps the previous child and closes its
// pipe before the new one is made.
bool ChildProcess::Start(const std::vector<std::string>& argv) {
    Stop();
    int pipeFds[2];
    // Both ends are close-on-exec, so neither leaks into the child as an extra descriptor; the
    // child gets the write end only through the dup2 below, which places it on standard output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is used as the path itself and PATH is not searched, so argv must begin with a full
    // path to the program.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's copy of the write end is closed next, even on success, so that read sees end of
    // file once the child and its descendants have closed standard output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return false;
    }
    m_pid = pid;
    m_out = pipeFds[0];
    m_buffer.clear();
    return true;
}

// Whole lines are served from m_buffer before anything more is read. Text after the last newline
// waits in the buffer, and once the pipe has ended it is never returned.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        if (m_out < 0) {
            return std::nullopt;
        }
        // The time left is worked out again on each pass, so the bound covers all polls and reads
        // together rather than each one.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd fd{m_out, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        // A poll cut short by a signal is retried with whatever time is left.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[512];
        const ssize_t got = ::read(m_out, chunk, sizeof chunk);
        // Zero means end of file and a negative value means an error; either way the pipe is
        // closed and the loop goes on, so lines already buffered are still returned before
        // nullopt.
        if (got <= 0) {
            ::close(m_out);
            m_out = -1;
            continue;
        }
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

int ChildProcess::Wait(std::chrono::milliseconds bound) {
    if (m_pid <= 0) {
        return -1;
    }
    // The end of the output comes when the process ends.
    while (ReadLine(bound)) {
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + bound;
    // Reaping is polled every 10 ms. On timeout m_pid stays set, so a later Stop, including the
    // one in the destructor, still kills and reaps the child.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            return -1;
        }
        // A poll on zero descriptors serves as a 10 ms sleep.
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    m_pid = -1;
    // A child ended by a signal gives -1, the same as a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Stop() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        bool ended = false;
        // The child gets up to 500 checks of 10 ms, about 5 seconds, to end after SIGTERM before
        // SIGKILL is sent.
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended) {
                pollfd none{-1, 0, 0};
                ::poll(&none, 0, 10);
            }
        }
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    if (m_out >= 0) {
        ::close(m_out);
        m_out = -1;
    }
}

// Each failure path returns early with m_address still empty, which is what Valid() reports.
PrivateSystemBus::PrivateSystemBus(const std::vector<fs::path>& policyFiles) {
    m_folder = MakeReachableTempFolder("ombra-bus");
    if (m_folder.empty()) {
        return;
    }
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        (m_folder / "system_bus_socket").string() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_type=\"method_call\"/>\n"
        "    <allow send_type=\"signal\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
        "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n"
        "    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n"
        "    <allow receive_type=\"signal\"/>\n"
        "  </policy>\n";
    for (const auto& policy : policyFiles) {
        config += "  <include>" + policy.string() + "</include>\n";
    }
    config += "</busconfig>\n";
    const fs::path configFile = m_folder / "bus.conf";
    WriteFile(configFile, config);
    // --nofork keeps the daemon as this process's own child so Stop can reap it. --print-address=1
    // writes the address to descriptor 1, which is the pipe.
    if (!m_daemon.Start({"/usr/bin/dbus-daemon", "--config-file=" + configFile.string(), "--nofork",
                         "--nopidfile", "--print-address=1"})) {
        return;
    }
    // The daemon prints the address once it listens, so waiting for this first line also waits for
    // the socket to be ready.
    const auto address = m_daemon.ReadLine(std::chrono::seconds(20));
    if (!address || address->empty()) {
        m_daemon.Stop();
        return;
    }
    // The socket is for every account: the tests also call as an ordinary user.
    ::chmod((m_folder / "system_bus_socket").c_str(), 0777);
    m_address = *address;
    // The old value is saved only when the variable was set, so the destructor can tell "restore"
    // from "unset".
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        m_previousAddress = previous;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
    // The variable was changed only when an address was obtained, so only then is it put back.
    if (!m_address.empty()) {
        if (m_previousAddress) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previousAddress->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    m_daemon.Stop();
    if (!m_folder.empty()) {
        std::error_code ignored;
        // remove_all is given an error_code so the destructor never throws.
        fs::remove_all(m_folder, ignored);
    }
}

} // namespace ombra::test
