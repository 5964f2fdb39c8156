#pragma once

// A real HTTP proxy for tests: /usr/bin/tinyproxy in the foreground on a free
// loopback port, optionally with Basic authentication.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ombra::test {

struct TinyproxyOptions {
    // With a user name the proxy demands Basic authentication (407 otherwise).
    std::string user;
    std::string password;
    // Ports the proxy may open a CONNECT tunnel to, besides 443; list the
    // port of an HTTPS test server here.
    std::vector<int> connectPorts;
};

class TinyproxyFixture {
public:
    // Starts the proxy and waits until it listens; throws std::runtime_error
    // when it does not come up.
    explicit TinyproxyFixture(TinyproxyOptions options = {});
    // Stops the proxy (SIGTERM, then SIGKILL after a few seconds).
    ~TinyproxyFixture();
    TinyproxyFixture(const TinyproxyFixture&) = delete;
    TinyproxyFixture& operator=(const TinyproxyFixture&) = delete;

    int Port() const { return m_port; }
    std::string Host() const { return "127.0.0.1"; }
    // "127.0.0.1:PORT".
    std::string HostPort() const { return Host() + ":" + std::to_string(m_port); }
    pid_t Pid() const { return m_pid; }
    // The proxy's own log (its standard output), in a folder under the
    // temporary folder that the fixture removes when it ends.
    std::filesystem::path LogFile() const { return m_folder / "tinyproxy.log"; }
    std::string Log() const;

private:
    bool StartOnce(const TinyproxyOptions& options);
    bool WaitListening();
    void Kill();

    std::filesystem::path m_folder;
    int m_port = 0;
    pid_t m_pid = -1;
};

// A loopback TCP port that was free a moment ago (bind to port 0, then release).
int PickFreePort();

} // namespace ombra::test
