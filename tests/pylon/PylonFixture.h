/*
 * Fixture pieces shared by the update-service client tests. PylonTest::SetUp clears the proxy
 * variables and the captured lines, and points the library's logging hook at CaptureLine and its
 * system information at m_system. TearDown detaches both and clears any internet settings a test
 * set. ProgressRecorder is handed to the library's C callback as userData; it snapshots each call
 * and can answer 0 at a chosen call to make the download stop. Logged, CountLogged and AllLines
 * read the lines that CaptureLine collected.
 */
#pragma once

// Shared set-up of the update-service client tests: a sandbox, the testbed
// update service in-process, a stubbed operating system, the client's log
// lines captured, and a recorder for the progress callback.

#include "pylon/PylonLog.h"
#include "pylon/PylonRequest.h"
#include "pylon/include/pylon.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace ombra::test {

// Bytes that differ from one offset to the next, the same for the same seed.
inline std::string RandomBytes(std::size_t size, unsigned seed) {
    // A fixed seed makes mt19937 produce the same sequence, so two calls with the same seed and
    // size give identical bytes.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        // Keeps the low eight bits of each 32-bit draw.
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// The operating system as the tests want it; counts the service-pack queries.
class StubSystem : public platform::ISystemInfo {
public:
    bool IsXPSP3OrLater() const override { return true; }
    bool IsVistaOrLater() const override { return true; }
    bool IsProcessElevated() const override { return false; }
    std::string OsName() const override { return osName; }
    // The override is const, so the query count lives in a mutable field that tests read
    // afterwards.
    int ServicePack() const override {
        ++servicePackQueries;
        return servicePack;
    }
    std::string KernelVersion() const override { return kernel; }
    std::string MachineGuid() const override { return "0123"; }
    std::filesystem::path ExecutablePath() const override { return "/bin/true"; }

    // Public defaults that a test may change before the library asks for them.
    std::string osName = "Microsoft Windows XP";
    int servicePack = 3;
    std::string kernel = "5.1";
    mutable int servicePackQueries = 0;
};

struct LogRecord {
    int level;
    std::string system;
    std::string context;
    std::string message;
};

inline std::vector<LogRecord>& CapturedLines() {
    // A single function-local list shared by every test in the process; SetUp clears it, so lines
    // from an earlier test never count.
    static std::vector<LogRecord> lines;
    return lines;
}

inline void CaptureLine(int level, const char* system, const char* context, const char* message) {
    // Each C string is copied into the record, so the library's buffers need not outlive the call.
    CapturedLines().push_back({level, system, context, message});
}

// One call of the progress callback.
struct ProgressCall {
    std::string name;
    int state;
    int total;
    unsigned received;
    int flag;
    unsigned status; // the caller's HTTP status out-value at the time of the call
};

// Records every callback call; answers 0 at the chosen call of a state.
struct ProgressRecorder {
    // Static with the C signature the library calls; userData must point to a ProgressRecorder. It
    // records a null name as "<null>" and a null flag as -99. It returns 0 only when state equals
    // cancelState and this call, counted after being pushed, is call number cancelAtCall of that
    // state. For example, with cancelState 0 and cancelAtCall 2, the first state-0 call gets 1 and
    // the second gets 0.
    static int Callback(void* userData, const char* name, int state, int total, unsigned received,
                        int* flag) {
        auto* self = static_cast<ProgressRecorder*>(userData);
        self->calls.push_back({name != nullptr ? name : "<null>", state, total, received,
                               flag != nullptr ? *flag : -99,
                               self->status != nullptr ? *self->status : 0u});
        const auto seen =
            std::count_if(self->calls.begin(), self->calls.end(),
                          [state](const ProgressCall& c) { return c.state == state; });
        return state == self->cancelState && seen == self->cancelAtCall ? 0 : 1;
    }
    // Calls in states other than 0 and 1. The tests expect exactly {3} after a success and {2}
    // after a failure.
    std::vector<int> FinalStates() const {
        std::vector<int> states;
        for (const auto& call : calls) {
            if (call.state != 0 && call.state != 1) {
                states.push_back(call.state);
            }
        }
        return states;
    }
    std::size_t Count(int state) const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(),
                          [state](const ProgressCall& c) { return c.state == state; }));
    }

    std::vector<ProgressCall> calls;
    // When set, each call records the value this points to at that moment, showing when the call
    // under test wrote its status.
    const unsigned* status = nullptr; // the out-parameter the call under test writes
    // The default -1 matches no state, so by default no call is answered with 0.
    int cancelState = -1;
    long cancelAtCall = 1;
};

class PylonTest : public SandboxTest {
protected:
    void SetUp() override {
        // Proxy variables from the environment are removed so requests go straight to the testbed
        // service unless a test passes a proxy explicitly.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) {
            m_sandbox.SetEnv(name, std::nullopt);
        }
        CapturedLines().clear();
        pylon::SetLoggingHook(&CaptureLine);
        pylon::SetSystemInfo(&m_system);
        m_downloads = m_sandbox.Root() / "downloads";
        std::filesystem::create_directories(m_downloads);
    }
    void TearDown() override {
        // The hooks are library-wide, and m_system is destroyed with the fixture, so they are
        // detached before the next test.
        pylon::SetLoggingHook(nullptr);
        pylon::SetSystemInfo(nullptr);
        pylon::SetInternetSettings(std::nullopt);
    }

    pylon::PylonRequest Request(const std::string& package, const std::string& version) const {
        pylon::PylonRequest request;
        request.baseUrl = m_service.BaseUrl();
        request.product = 405;
        request.appVersion = "6.0.0.0";
        request.siteId = "000";
        request.status = "5";
        request.stage = 0;
        request.vendor = "V";
        request.package = package;
        request.language = "EN";
        request.requestorPackageVersion = version;
        return request;
    }

    // Needs an exact match on both level and message; a line that merely contains the text does
    // not count.
    static bool Logged(int level, const std::string& message) {
        const auto& lines = CapturedLines();
        return std::any_of(lines.begin(), lines.end(), [&](const LogRecord& line) {
            return line.level == level && line.message == message;
        });
    }
    static std::size_t CountLogged(const std::string& message) {
        const auto& lines = CapturedLines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const LogRecord& line) { return line.message == message; }));
    }
    // Formats every captured line as "level system context: message", for use in failure messages.
    static std::string AllLines() {
        std::string all;
        for (const auto& line : CapturedLines()) {
            all += std::to_string(line.level) + " " + line.system + " " + line.context + ": " +
                   line.message + "\n";
        }
        return all;
    }

    StubSystem m_system;
    testbed::PylonService m_service;
    std::filesystem::path m_downloads;
};

} // namespace ombra::test
