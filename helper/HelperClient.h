#pragma once

// The wizard's end of the channel to its privileged helper (the protocol is
// in helper/HelperProtocol.h).
//
// A run that is not root starts the helper once, through the elevation
// command, the first time it needs it: the self-update check page asks up
// front (the one authorisation of the run); a run in update mode or after a
// restart asks when it first changes the product. A start the user refused
// is not asked again in the same run. A run started by root needs no helper:
// it does the privileged work itself.

#include "helper/HelperProtocol.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace helper {

class CHelperClient {
public:
    // Starts program as the helper through the elevator (the elevation
    // command and its leading arguments) and waits, at most the bound, for
    // it to be ready: the person at the machine may be typing a password.
    // Null with the reason when it did not start (refused, cancelled, not
    // found, or not what it claims).
    static std::shared_ptr<CHelperClient> Launch(const std::vector<std::string>& elevator,
                                                 const std::filesystem::path& program,
                                                 std::string* why, std::chrono::milliseconds bound);
    // Takes over one end of a channel whose other end a helper already
    // serves (tests); null when it does not answer the greeting.
    static std::shared_ptr<CHelperClient> Attach(int socket, pid_t process, std::string* why);
    ~CHelperClient();
    CHelperClient(const CHelperClient&) = delete;
    CHelperClient& operator=(const CHelperClient&) = delete;

    // False once the helper has gone.
    bool Connected() const;
    pid_t HelperProcess() const { return m_nProcess; }

    // Runs a package as root (see PackageKind); the helper's number for the
    // process, or nullopt with the reason.
    std::optional<uint32_t> StartPackage(PackageKind kind, int packageFd, const std::string& folder,
                                         const std::vector<std::string>& arguments,
                                         const std::string& installExeName,
                                         const std::string& logName, std::string* why);

    struct CPollResult {
        bool running = true;
        int resultCode = 0;
        // The line of the installer's log that says why it failed.
        std::string logLine;
    };
    // One look at a started package; nullopt when the helper did not answer.
    std::optional<CPollResult> Poll(uint32_t process);

    struct CCallResult {
        bool ok = false;
        std::vector<CValue> values;
        std::string error;
    };
    // Has the helper call a method of the product service that changes the
    // product; fd, when not -1, is the file the first argument names.
    CCallResult Call(const std::string& owner, const std::string& path,
                     const std::string& interfaceName, const std::string& member,
                     const std::vector<CValue>& arguments, int fd = -1);

    struct CRemovalResult {
        bool answered = false;
        bool success = false;
        uint32_t count = 0;
        std::string results;
    };
    // Has the helper perform a removal SDK step (3 scan, 4 boot actions, 5
    // post-boot actions); the scan takes the two packages.
    CRemovalResult Removal(int step, int sdkPackageFd = -1, int definitionsPackageFd = -1);

private:
    CHelperClient(int socket, pid_t process) : m_nSocket(socket), m_nProcess(process) {}
    // Sends a request and waits at most the bound for its answer; false
    // (and the channel closed) when none came.
    bool Exchange(const CMessageWriter& request, const std::vector<int>& fds,
                  std::chrono::milliseconds bound, CPacket& answer, std::string* why);
    bool Greet(std::chrono::milliseconds bound, std::string* why);
    void CloseLocked();

    mutable std::mutex m_mutex;
    int m_nSocket = -1;
    pid_t m_nProcess = -1;
};

// ---- The helper of this run ----

// True when this process needs a helper for privileged work (it is not
// root).
bool Required();
// Sets how this run starts its helper (the application object, or a test).
void SetStarter(std::function<std::shared_ptr<CHelperClient>(std::string* why)> starter);
// The running helper, starting it when none was started yet; null with the
// reason when it cannot be had (refused now or earlier in this run).
std::shared_ptr<CHelperClient> Acquire(std::string* why = nullptr);
// The running helper, or null; never starts one.
std::shared_ptr<CHelperClient> Current();
// Ends the run's helper (its channel closes, so it ends) and forgets the
// starter.
void Shutdown();

} // namespace helper
