/*
 * Tests reading and writing the ServiceConfig document. A fixture is read and its values are
 * checked. It is then written, read back and compared, and the written text is searched to check
 * attribute order and where elements are placed. Other tests read small inline documents and
 * compare the returned KvXml status code with the expected one. They cover defaults, value checks
 * per type, child element rules and the root name. A value that was not given keeps its default
 * and reports IsSet() false, which is how the tests tell a default from a given value.
 */
#include "documents/ServiceConfig/ServiceConfig.h"

#include "tests/documents/DocumentTest.h"

using namespace doctest;
using KvXmlServiceConfig::CServiceConfig;

namespace {

// LogLevel is 4 and RollOverSizeMB is 4294967295, the largest unsigned 32-bit value, so the round
// trip also checks that nothing is truncated. The user name and proxy password contain &, <, > and
// a quote, so reading must undo their XML escapes.
TEST(ServiceConfig, FixtureReadWrittenAndReadAgainIsEqual) {
    const auto read = ReadFixture<CServiceConfig>("service_config.xml");
    EXPECT_FALSE(read.m_bDefaultConfig);
    EXPECT_EQ(read.m_nLogLevel, 4u);
    EXPECT_TRUE(read.m_nLogLevel.IsSet());
    EXPECT_EQ(read.m_nRollOverSizeMB, 4294967295u);
    EXPECT_TRUE(read.m_bHasFirewall);
    EXPECT_FALSE(read.m_bEmailAV);
    EXPECT_EQ(read.m_strLastLoggedInUser, "Zoë & Co");
    // ASSERT stops the test here if the proxy element was not read, because the two checks after
    // it look inside that element.
    ASSERT_TRUE(read.m_bProxySettingsPresent);
    EXPECT_EQ(read.m_ProxySettings.m_strPassword, "p<w>\"d");
    EXPECT_EQ(read.m_ProxySettings.m_strPort, "3128");

    CServiceConfig reread;
    // The written text is kept so that attribute order and element placement can be checked below,
    // apart from the value comparison.
    const std::string text = WriteAndReread(read, reread);
    ExpectEqualButSeal(read, reread);

    // Root attributes must be written in this fixed order of fifteen names. The minimal-fixture
    // test counts the same fifteen.
    const std::vector<std::string> rootOrder{"SchemaVersion",
                                             "DefaultConfig",
                                             "LogLevel",
                                             "FileCount",
                                             "RollOverSizeMB",
                                             "OptInToSentryNet",
                                             "OptInToSentryNetUploadFiles",
                                             "EmailAV",
                                             "LastLoggedInUser",
                                             "AllowAutomaticInternetAccess",
                                             "PowerSaveMode",
                                             "SiteID",
                                             "LogToWindowsEventLog",
                                             "HasAntiSpyware",
                                             "HasFirewall"};
    EXPECT_EQ(AttributeOrder(text, "ServiceConfig"), rootOrder);
    const std::vector<std::string> proxyOrder{"Enabled", "UseAuth",  "AuthType", "Address",
                                              "Port",    "UserName", "Password", "Domain"};
    EXPECT_EQ(AttributeOrder(text, "ProxySettings"), proxyOrder);
    // The proxy settings are one empty tag, and the seal comes last.
    EXPECT_NE(text.find("Domain=\"WORKGROUP\"/>"), std::string::npos) << text;
    EXPECT_LT(text.find("<ProxySettings"), text.find("<SSD>"));
}

// The object is changed first (LogLevel 9, proxy marked present). Comparing it with a fresh object
// then shows that a read resets every member, not only the ones the text gives.
TEST(ServiceConfig, AttributeFreeRootGivesDefaultsWithNothingSet) {
    CServiceConfig config;
    config.m_nLogLevel = 9;
    config.m_bProxySettingsPresent = true;
    ASSERT_EQ(Read(config, "<ServiceConfig/>"), KvXml::KVXML_OK);
    EXPECT_TRUE(config == CServiceConfig());

    EXPECT_EQ(config.m_strSchemaVersion, "4.0.0");
    EXPECT_TRUE(config.m_bDefaultConfig);
    // LogLevel reads as 1 here, yet its marker below is false, so an explicit 1 differs from this
    // default only through IsSet().
    EXPECT_EQ(config.m_nLogLevel, 1u);
    EXPECT_EQ(config.m_nFileCount, 3u);
    EXPECT_EQ(config.m_nRollOverSizeMB, 10u);
    EXPECT_FALSE(config.m_bOptInToSentryNet);
    EXPECT_TRUE(config.m_bEmailAV);
    EXPECT_TRUE(config.m_bHasAntiSpyware);
    EXPECT_FALSE(config.m_bHasFirewall);
    // Each optional value's marker, the proxy presence flag and the SSD marker must all be false
    // after reading an empty root.
    for (bool marker :
         {config.m_bDefaultConfig.IsSet(), config.m_nLogLevel.IsSet(), config.m_nFileCount.IsSet(),
          config.m_nRollOverSizeMB.IsSet(), config.m_bOptInToSentryNet.IsSet(),
          config.m_bOptInToSentryNetUploadFiles.IsSet(), config.m_bEmailAV.IsSet(),
          config.m_bAllowAutomaticInternetAccess.IsSet(), config.m_bPowerSaveMode.IsSet(),
          config.m_bLogToWindowsEventLog.IsSet(), config.m_bHasAntiSpyware.IsSet(),
          config.m_bHasFirewall.IsSet(), config.m_bProxySettingsPresent, config.m_strSSD.IsSet()}) {
        EXPECT_FALSE(marker);
    }
}

// This fixture has no ProxySettings, so the whole element must be left out when writing, not
// written empty.
TEST(ServiceConfig, WithoutProxySettingsIsWrittenWithoutThem) {
    const auto read = ReadFixture<CServiceConfig>("service_config_minimal.xml");
    CServiceConfig reread;
    const std::string text = WriteAndReread(read, reread);
    EXPECT_EQ(text.find("ProxySettings"), std::string::npos) << text;
    EXPECT_FALSE(reread.m_bProxySettingsPresent);
    // Every attribute is written, defaults included.
    EXPECT_EQ(AttributeOrder(text, "ServiceConfig").size(), 15u);
}

// One table row: attribute text to splice into a ServiceConfig root, and the status that Read must
// return for it.
struct ValueCase {
    const char* attributes;
    long code;
};

class ServiceConfigValues : public ::testing::TestWithParam<ValueCase> {};

// For example, the row LogLevel="-1" builds <ServiceConfig LogLevel="-1"/> and expects
// KVXML_ERR_VALUE. Every failing row must also fill in the error text.
TEST_P(ServiceConfigValues, AreCheckedAgainstTheirType) {
    CServiceConfig config;
    std::string error;
    const std::string text = std::string("<ServiceConfig ") + GetParam().attributes + "/>";
    EXPECT_EQ(Read(config, text, &error), GetParam().code) << text << ": " << error;
    if (GetParam().code != KvXml::KVXML_OK) {
        EXPECT_FALSE(error.empty());
    }
}

// Numbers accept 0 to 4294967295 and a leading plus, but refuse a minus sign, overflow, empty
// text, inner spaces and hex. Booleans refuse yes, upper case and empty text, but accept
// surrounding spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceConfigValues,
    ::testing::Values(ValueCase{"LogLevel=\"0\"", KvXml::KVXML_OK},
                      ValueCase{"LogLevel=\"4294967295\"", KvXml::KVXML_OK},
                      ValueCase{"LogLevel=\"+7\"", KvXml::KVXML_OK},
                      ValueCase{"LogLevel=\"-1\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"LogLevel=\"4294967296\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"LogLevel=\"99999999999999999999999\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"LogLevel=\"\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"LogLevel=\"1 2\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"LogLevel=\"0x10\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"EmailAV=\"yes\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"EmailAV=\"TRUE\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"EmailAV=\"\"", KvXml::KVXML_ERR_VALUE},
                      ValueCase{"EmailAV=\" false \"", KvXml::KVXML_OK},
                      // Strings take anything, and unknown attributes are ignored.
                      ValueCase{"SiteID=\" -1 \" Whatever=\"x\"", KvXml::KVXML_OK},
                      // A duplicated attribute is not well-formed XML.
                      ValueCase{"LogLevel=\"1\" LogLevel=\"2\"", KvXml::KVXML_LOAD_BUFFER_FAILED}));

// ProxySettings must come before SSD and appear only once. Unknown elements and stray text are
// refused, comments and processing instructions are skipped, SSD holds only text, and
// ProxySettings values are checked like root values.
TEST(ServiceConfig, ChildrenMustComeOnceAndInOrder) {
    const struct {
        const char* children;
        long code;
    } cases[] = {
        {"<ProxySettings/><SSD>x</SSD>", KvXml::KVXML_OK},
        {"<SSD>x</SSD><ProxySettings/>", KvXml::KVXML_ERR_UNEXPECTED},
        {"<ProxySettings/><ProxySettings/>", KvXml::KVXML_ERR_DUPLICATE},
        {"<Unknown/>", KvXml::KVXML_ERR_UNEXPECTED},
        {"stray text", KvXml::KVXML_ERR_TEXT},
        {"<!-- a comment --><?pi data?>", KvXml::KVXML_OK},
        {"<SSD><b/></SSD>", KvXml::KVXML_ERR_UNEXPECTED},
        {"<ProxySettings Enabled=\"on\"/>", KvXml::KVXML_ERR_VALUE},
    };
    for (const auto& c : cases) {
        CServiceConfig config;
        std::string error;
        EXPECT_EQ(
            Read(config, std::string("<ServiceConfig>") + c.children + "</ServiceConfig>", &error),
            c.code)
            << c.children << ": " << error;
    }
}

// The error message must name the root that was actually found.
TEST(ServiceConfig, OtherRootIsRefused) {
    CServiceConfig config;
    std::string error;
    EXPECT_EQ(Read(config, "<ScanConfig/>", &error), KvXml::KVXML_ERR_ROOT);
    EXPECT_NE(error.find("ScanConfig"), std::string::npos) << error;
}

} // namespace
