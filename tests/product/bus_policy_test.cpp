#include "tests/product/ProductFixture.h"
#include "tests/support/ThrowawayUser.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ombra::test {
namespace {

namespace fs = std::filesystem;

// The service's bus policy, seen by an ordinary account.
class BusPolicyTest : public ProductServiceTest {
protected:
    void SetUp() override {
        ProductServiceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (!m_user.Valid()) {
            GTEST_SKIP() << "needs root to make a throw-away user";
        }
    }
    void TearDown() override {
        ProductServiceTest::TearDown();
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    // Runs a program as the throw-away user on the private bus; its exit
    // status and what it printed.
    int RunAsUser(const std::vector<std::string>& argv, std::string* output = nullptr) {
        ChildProcess child;
        if (!child.Start(m_user.RunAs(
                {"PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + m_bus->Address()}, argv))) {
            return -1;
        }
        std::string text;
        while (const auto line = child.ReadLine(std::chrono::seconds(20))) {
            text += *line + "\n";
        }
        if (output != nullptr) {
            *output = text;
        }
        return child.Wait(std::chrono::seconds(20));
    }

    static std::vector<std::string> Send(const char* object, const std::string& method,
                                         const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv{"/usr/bin/dbus-send",
                                      "--system",
                                      "--print-reply",
                                      std::string("--dest=") + product::kServiceName,
                                      product::ObjectPath(object).toStdString(),
                                      std::string(product::kInterfacePrefix) + method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    fs::path m_base = MakeReachableTempFolder("ombra-policy");
    ThrowawayUser m_user{m_base / "home"};
};

TEST_F(BusPolicyTest, AnOrdinaryAccountReadsButCannotChangeTheProduct) {
    WriteState("ServiceConfig.xml", "<ServiceConfig SiteID=\"kept\"/>");
    const std::string package = (m_base / "defs.zip").string();
    WriteFile(package, "definitions");
    StartService();

    std::string output;
    ASSERT_EQ(RunAsUser(Send("KVService", "IKVService.GetConfig"), &output), 0);
    EXPECT_NE(output.find("SiteID=\"kept\""), std::string::npos) << output;

    struct Change {
        const char* object;
        std::string method;
        std::vector<std::string> arguments;
    };
    const std::vector<Change> changes{
        {"KVService", "IKVService.SetConfig", {"string:<ServiceConfig/>"}},
        {"KVScanControl", "IKVScanControl.SetConfig", {"string:<ScanConfig/>"}},
        {"KVScanControl", "IKVScanControl.Scan", {"int32:2"}},
        {"KVActiveProtection", "IKVActiveProtection.EnableAP", {}},
        {"KVThreatDefinitions",
         "IKVThreatDefinitions.SetConfig",
         {"string:<DefinitionUpdateConfig/>"}},
        {"KVThreatDefinitions", "IKVThreatDefinitions.ApplyThreatUpdate", {"string:" + package}},
        {"KVEmailAV", "IKVEmailAV.SetConfig", {"string:<EmailConfig/>"}},
        {"KVFirewall", "IKVFirewall.FwResetToDefault", {"int32:0", "int32:1"}},
        {"Testbed", "Testbed.Stop", {}},
    };
    for (const Change& change : changes) {
        EXPECT_NE(RunAsUser(Send(change.object, change.method, change.arguments)), 0)
            << change.method << " was allowed";
    }
    EXPECT_EQ(ReadState("ServiceConfig.xml"), "<ServiceConfig SiteID=\"kept\"/>");
    EXPECT_FALSE(fs::exists(m_state / "ScanConfig.xml"));
    EXPECT_FALSE(fs::exists(m_state / "APConfig.xml"));
    EXPECT_FALSE(fs::exists(m_state / "FirewallConfig.xml"));
    EXPECT_TRUE(ServiceOwned());
}

TEST_F(BusPolicyTest, AnOrdinaryAccountCannotOwnTheServiceName) {
    m_user.MakeFolder(m_base / "state", 0700);
    std::string output;
    EXPECT_EQ(RunAsUser({PRODUCT_SERVICE_EXE, "--state", (m_base / "state").string()}, &output), 1);
    EXPECT_EQ(output.find("READY"), std::string::npos);
    EXPECT_FALSE(ServiceOwned());
}

} // namespace
} // namespace ombra::test
