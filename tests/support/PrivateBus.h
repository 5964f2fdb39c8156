#pragma once

// A private system bus for tests: a dbus-daemon of its own, listening on a
// unix socket in a folder every account can reach, with the bus policies the
// test names. While it runs, DBUS_SYSTEM_BUS_ADDRESS points at it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombra::test {

// A child process whose standard output the test reads line by line.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv with the current environment; false when it cannot start.
    bool Start(const std::vector<std::string>& argv);
    // The next line of output, waiting at most bound; nullopt at the end of
    // the output or when the bound passes.
    std::optional<std::string> ReadLine(std::chrono::milliseconds bound);
    // Waits for the process to end (at most bound); its exit status or -1.
    int Wait(std::chrono::milliseconds bound);
    // Ends the process (SIGTERM, then SIGKILL) and reaps it.
    void Stop();
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

class PrivateSystemBus {
public:
    // policyFiles: bus configuration fragments included after the open
    // default policy of the test bus.
    explicit PrivateSystemBus(const std::vector<std::filesystem::path>& policyFiles);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool Valid() const { return !m_address.empty(); }
    const std::string& Address() const { return m_address; }
    // The folder that holds the bus's socket, "system_bus_socket".
    const std::filesystem::path& Folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
    ChildProcess m_daemon;
    std::string m_address;
    std::optional<std::string> m_previousAddress;
};

} // namespace ombra::test
