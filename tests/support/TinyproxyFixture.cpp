/*
 * Starts a real tinyproxy process for tests on a loopback port and stops it again. The constructor
 * makes a private folder. It then calls StartOnce up to kAttempts times, and each call picks a
 * fresh port, writes a configuration file and spawns the proxy in the foreground with its output
 * going to a log file. WaitListening decides success by finding the port's listening socket in
 * /proc/net/tcp and checking that the socket belongs to the spawned pid. Kill and the destructor
 * stop the child, reap it and delete the folder.
 */
#include "tests/support/TinyproxyFixture.h"

#include "tests/support/Sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the proxy inherits the test's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace ombra::test {

namespace {

constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
// Number of fresh ports tried before the constructor gives up and throws.
constexpr int kAttempts = 5;

// The inode of the loopback socket listening on port, or 0 when none listens.
unsigned long ListeningInode(int port) {
    // This is the kernel's table of IPv4 TCP sockets, one per line after the title line.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // column titles
    char wanted[32];
    // The port is written as four uppercase hex digits after the address; for example port 8888
    // gives "0100007F:22B8".
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // Columns are split on whitespace; the inode is the tenth column, after the nine read into
        // strings.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // Only a row whose state column reads "0A" and whose local address matches counts, per
        // this function's contract of finding a listening socket.
        if (local == wanted && state == "0A") {
            return inode;
        }
    }
    return 0;
}

// Whether process pid holds the socket with this inode.
bool OwnsSocket(pid_t pid, unsigned long inode) {
    // Each entry under /proc/PID/fd is a link, and a socket's link reads "socket:[inode]".
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    // The error_code keeps a vanished or unreadable process from throwing; the loop then does not
    // run and the result is false.
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError).string() == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace

int PickFreePort() {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        throw std::runtime_error("no socket for picking a port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reports.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    const bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(sock);
    // The socket is already closed here, so the port is free but not reserved for the proxy.
    if (!ok) {
        throw std::runtime_error("cannot pick a free port");
    }
    return ntohs(address.sin_port);
}

TinyproxyFixture::TinyproxyFixture(TinyproxyOptions options) {
    std::string pattern = (fs::temp_directory_path() / "ombra-tinyproxy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create the proxy's folder");
    }
    m_folder = pattern;
    // The port is free when picked but another process may take it before the
    // proxy binds it; the proxy then exits and a new port is tried.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (StartOnce(options)) {
            return;
        }
    }
    std::error_code ignored;
    // The log is read before the folder is removed, so the exception can carry the proxy's own
    // account of the failure.
    const std::string log = Log();
    fs::remove_all(m_folder, ignored);
    throw std::runtime_error("tinyproxy did not start: " + log);
}

TinyproxyFixture::~TinyproxyFixture() {
    Kill();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

std::string TinyproxyFixture::Log() const {
    return ReadFile(LogFile());
}

bool TinyproxyFixture::StartOnce(const TinyproxyOptions& options) {
    // Each attempt gets a new port, because the previous one may have been taken by another
    // process.
    m_port = PickFreePort();
    const fs::path config = m_folder / "tinyproxy.conf";
    {
        std::ofstream out(config, std::ios::trunc);
        out << "Port " << m_port << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 60\n"
            << "Allow 127.0.0.1\n"
            << "LogLevel Info\n"
            << "MaxClients 50\n"
            << "ConnectPort 443\n";
        for (const int port : options.connectPorts) {
            out << "ConnectPort " << port << "\n";
        }
        // An empty user name writes no BasicAuth line, so the proxy asks for no credentials.
        if (!options.user.empty()) {
            out << "BasicAuth " << options.user << " " << options.password << "\n";
        }
        // As root the proxy drops its privileges and wants to be told to whom.
        if (::geteuid() == 0) {
            out << "User nobody\nGroup nogroup\n";
        }
        // The stream's state is checked after all writes, so a failure at any point throws instead
        // of starting the proxy with a partial configuration.
        if (!out) {
            throw std::runtime_error("cannot write the proxy's configuration");
        }
    }

    const std::string log = LogFile().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null. Standard output is appended to the log, created as
    // 0600, and standard error is duplicated from it so both end up in the log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string configText = config.string();
    // -d keeps tinyproxy in the foreground, so the spawned pid is the proxy itself; waitpid and
    // the socket-ownership check both depend on that.
    char* argv[] = {const_cast<char*>(kTinyproxy), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    const_cast<char*>(configText.c_str()), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, kTinyproxy, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failure to spawn throws at once instead of trying another port, since a new port would not
    // help.
    if (error != 0) {
        throw std::runtime_error("cannot start tinyproxy: " + std::to_string(error));
    }
    m_pid = pid;
    if (WaitListening()) {
        return true;
    }
    // A proxy that did not come up in time is ended and reaped before the next attempt.
    Kill();
    return false;
}

bool TinyproxyFixture::WaitListening() {
    // Checking that the listening socket belongs to our child (not merely that
    // the port accepts) also catches another process that took the port.
    for (int i = 0; i < 2000; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        const unsigned long inode = ListeningInode(m_port);
        if (inode != 0 && OwnsSocket(m_pid, inode)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void TinyproxyFixture::Kill() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    // The proxy gets up to 1000 checks of 5 ms, about 5 seconds, to end after SIGTERM before
    // SIGKILL and a blocking wait.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

} // namespace ombra::test
