// Runs the C client of libpylon.so as a child process against the testbed
// update service, a real proxy and the testbed threat engine.

#include "tests/pylon/PylonFixture.h"
#include "tests/support/TinyproxyFixture.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

using CClientTest = PylonTest;

// Three manifests are served: a software package, incremental threat definitions moving the engine
// from 100 to 101, and a RAR offered when the requestor's ThreatDef version is "0". The checks
// afterwards read the engine's version file and the extracted inbound firewall rules.
TEST_F(CClientTest, CallsEveryExport) {
    m_service.AddPackage("setup-7.1.bin", std::string(70000, 's'));
    m_service.SetManifest(
        405, "Software", "*",
        testbed::BuildManifest({testbed::Entry("setup-7.1.bin", "6.0", "7.1", false)}));
    m_service.AddPackage("defs-101.dat", "KVTE-DEFS 101\n");
    m_service.SetManifest(
        405, "ThreatDef", "*",
        testbed::BuildManifest({testbed::Entry("defs-101.dat", "100", "101", true)}));
    m_service.AddPackageFile("fw.rar", fs::path(PYLON_FIXTURES) / "rar/defs.rar");
    m_service.SetManifest(405, "ThreatDef", "0",
                          testbed::BuildManifest({testbed::Entry("fw.rar", "0", "42", false)}));
    const fs::path engine = m_sandbox.Root() / "engine";
    fs::create_directories(engine);
    WriteFile(engine / "version", "100\n");
    const fs::path firewall = m_sandbox.Root() / "firewall";
    // The child finds the engine through OMBRA_KVTE_DIR and its shared library through
    // LD_LIBRARY_PATH.
    m_sandbox.SetEnv("OMBRA_KVTE_DIR", engine.string());
    m_sandbox.SetEnv("LD_LIBRARY_PATH", KVTE_DIR);
    TinyproxyOptions options;
    options.user = "ombra";
    options.password = "pw";
    TinyproxyFixture proxy(options);

    // Paths and the URL are single-quoted for the shell. "2>&1" merges the child's stderr into the
    // captured output printed on failure.
    const std::string command = std::string(PYLON_C_CLIENT) + " " + PYLON_LIBRARY + " '" +
                                m_service.BaseUrl() + "' '" + m_downloads.string() + "' '" +
                                firewall.string() + "' '" + engine.string() + "' 127.0.0.1 " +
                                std::to_string(proxy.Port()) + " ombra pw 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), child) != nullptr) {
        output += buffer.data();
    }
    // pclose returns a wait status. WIFEXITED is asserted first because WEXITSTATUS is meaningful
    // only for a normal exit.
    const int status = pclose(child);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_EQ(ReadFile(engine / "version"), "101\n");
    EXPECT_EQ(ReadFile(firewall / "rules/inbound.txt"), "allow tcp 443\n");
    // The two proxy forms of the download went through the proxy.
    EXPECT_NE(proxy.Log().find("setup-7.1.bin"), std::string::npos);
}

} // namespace
} // namespace ombra::test
