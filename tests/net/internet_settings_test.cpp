/*
 * Tests KVInternetSettings::FromStore, which builds the network time-outs and CA bundle path from
 * a settings store. Without stored values it gives fixed defaults. Stored values override them
 * only when they come from the machine hive, are stored as numbers and are not zero.
 */
#include "net/KVAMInternetAccess.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace ombra::test {
namespace {

class InternetSettingsTest : public SandboxTest {
protected:
    // The key under which the tests store values for FromStore to read.
    static constexpr const char* kKey = "SOFTWARE\\Ombra\\InstallOmbra\\Network";
    platform::CSettingsStore m_store;
};

TEST_F(InternetSettingsTest, DefaultsWithoutStoredValues) {
    const auto settings = KVInternetSettings::FromStore(m_store);
    EXPECT_EQ(settings.timeouts.connect, 60s);
    EXPECT_EQ(settings.timeouts.send, 30s);
    EXPECT_EQ(settings.timeouts.receive, 180s);
    EXPECT_EQ(settings.caFile, "");
}

TEST_F(InternetSettingsTest, MachineHiveOverridesWhatIsValid) {
    using platform::Hive;
    // Four values are stored, but only ConnectTimeoutMs and CABundle are expected to change the
    // result: a zero or string-typed time-out keeps the default, and the user hive is ignored.
    ASSERT_TRUE(m_store.SetDword(Hive::Machine, kKey, "ConnectTimeoutMs", 1500));
    ASSERT_TRUE(m_store.SetDword(Hive::Machine, kKey, "SendTimeoutMs", 0));
    ASSERT_TRUE(m_store.SetString(Hive::Machine, kKey, "ReceiveTimeoutMs", "5000"));
    ASSERT_TRUE(m_store.SetString(Hive::Machine, kKey, "CABundle", "/etc/ombra/ca.pem"));
    // The user's own hive does not decide how the machine talks to servers.
    ASSERT_TRUE(m_store.SetDword(Hive::User, kKey, "ReceiveTimeoutMs", 1));

    const auto settings = KVInternetSettings::FromStore(m_store);
    EXPECT_EQ(settings.timeouts.connect, 1500ms);
    EXPECT_EQ(settings.timeouts.send, 30s) << "0 keeps the default";
    EXPECT_EQ(settings.timeouts.receive, 180s) << "a string is not a time-out";
    EXPECT_EQ(settings.caFile, "/etc/ombra/ca.pem");
}

} // namespace
} // namespace ombra::test
