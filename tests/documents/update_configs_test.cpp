// The definition-update, software-update and e-mail configurations.
#include "documents/EmailAVConfig/EmailAVConfig.h"
#include "documents/SoftwareUpdateConfig/SoftwareUpdateConfig.h"
#include "documents/ThreatDefinitionsConfig/ThreatDefinitionsConfig.h"

#include "tests/documents/DocumentTest.h"

using namespace doctest;
using KvXmlEmailAVConfig::CEmailConfig;
using KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig;
using KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig;

namespace {

// The PYLONConfig child gives ProductID 42 and a StageID. The attribute lists below fix the
// written order for both the root and the child.
TEST(DefinitionUpdateConfig, FixtureReadWrittenAndReadAgainIsEqual) {
    const auto read = ReadFixture<CDefinitionUpdateConfig>("definition_update_config.xml");
    EXPECT_EQ(read.m_nUpdateInterval, 130u);
    ASSERT_TRUE(read.m_bPYLONConfigPresent);
    EXPECT_EQ(read.m_PYLONConfig.m_nProductID, 42u);
    EXPECT_TRUE(read.m_PYLONConfig.m_nStageID.IsSet());

    CDefinitionUpdateConfig reread;
    const std::string text = WriteAndReread(read, reread);
    ExpectEqualButSeal(read, reread);
    EXPECT_EQ(
        AttributeOrder(text, "DefinitionUpdateConfig"),
        (std::vector<std::string>{"SchemaVersion", "DefaultConfig", "Enabled", "UpdateInterval",
                                  "CheckDefsOnStartup", "LastUpdateDateTime"}));
    EXPECT_EQ(AttributeOrder(text, "PYLONConfig"),
              (std::vector<std::string>{"BaseURL", "ProductID", "StageID", "PackageType",
                                        "Language", "Vendor"}));
}

// An empty root gives Enabled true, UpdateInterval 4 and CheckDefsOnStartup false. UpdateInterval
// is not marked set, and no PYLONConfig is present.
TEST(DefinitionUpdateConfig, Defaults) {
    CDefinitionUpdateConfig config;
    ASSERT_EQ(Read(config, "<DefinitionUpdateConfig/>"), KvXml::KVXML_OK);
    EXPECT_TRUE(config.m_bEnabled);
    EXPECT_EQ(config.m_nUpdateInterval, 4u);
    EXPECT_FALSE(config.m_bCheckDefsOnStartup);
    EXPECT_FALSE(config.m_nUpdateInterval.IsSet() || config.m_bPYLONConfigPresent);
}

// The fixture's PYLONConfig gives only ProductID and Vendor. The other four attributes must stay
// unset rather than take defaults, and so must not be written.
TEST(SoftwareUpdateConfig, PylonConfigKeepsOnlyTheAttributesItWasGiven) {
    const auto read = ReadFixture<CSoftwareUpdateConfig>("software_update_config.xml");
    EXPECT_EQ(read.m_nUpdateInterval, 48u);
    EXPECT_FALSE(read.m_bEnabled);
    EXPECT_EQ(read.m_PYLONConfig.m_strVendor, "OMB");
    EXPECT_EQ(read.m_PYLONConfig.m_nProductID, 7u);
    EXPECT_FALSE(read.m_PYLONConfig.m_strBaseURL.IsSet() || read.m_PYLONConfig.m_nStageID.IsSet() ||
                 read.m_PYLONConfig.m_strPackageType.IsSet() ||
                 read.m_PYLONConfig.m_strLanguage.IsSet());

    CSoftwareUpdateConfig reread;
    const std::string text = WriteAndReread(read, reread);
    ExpectEqualButSeal(read, reread);
    EXPECT_EQ(
        AttributeOrder(text, "SoftwareUpdateConfig"),
        (std::vector<std::string>{"SchemaVersion", "DefaultConfig", "UpdateInterval", "Enabled"}));
    // Written in the declared order, not in the order they were read.
    EXPECT_EQ(AttributeOrder(text, "PYLONConfig"),
              (std::vector<std::string>{"ProductID", "Vendor"}));
}

// The defaults differ from the definition-update document: UpdateInterval is 24 here, not 4.
TEST(SoftwareUpdateConfig, Defaults) {
    CSoftwareUpdateConfig config;
    ASSERT_EQ(Read(config, "<SoftwareUpdateConfig/>"), KvXml::KVXML_OK);
    EXPECT_EQ(config.m_nUpdateInterval, 24u);
    EXPECT_TRUE(config.m_bEnabled);
    EXPECT_TRUE(config.m_bDefaultConfig);
}

// The fixture's values cover numbers, text with an SMTP code and both boolean states. All 24 root
// attributes are written in this fixed order.
TEST(EmailConfig, FixtureReadWrittenAndReadAgainIsEqual) {
    const auto read = ReadFixture<CEmailConfig>("email_config.xml");
    EXPECT_EQ(read.m_nMaxAttachmentSizeMB, 25u);
    EXPECT_EQ(read.m_strSMTPErrorString, "550 Rejected");
    EXPECT_TRUE(read.m_bSpamFilteringEnabled);
    EXPECT_FALSE(read.m_bBadUrlCheckingEnabled);

    CEmailConfig reread;
    const std::string text = WriteAndReread(read, reread);
    ExpectEqualButSeal(read, reread);
    EXPECT_EQ(AttributeOrder(text, "EmailConfig"),
              (std::vector<std::string>{"SchemaVersion",
                                        "DefaultConfig",
                                        "MaxAttachmentSizeMB",
                                        "Action",
                                        "AttachmentCleanedText",
                                        "AttachmentQuarantinedText",
                                        "AttachmentDeletedText",
                                        "AppendedTextInboundEnabled",
                                        "AppendedTextOutboundEnabled",
                                        "AppendedTextInbound",
                                        "AppendedTextOutbound",
                                        "UndeliveredSubjectPrefix",
                                        "UndeliveredBodyText",
                                        "SMTPErrorString",
                                        "Enabled",
                                        "OutlookClientEnabled",
                                        "OutlookExpressClientEnabled",
                                        "OtherClientEnabled",
                                        "CloseEmailWindowMsg",
                                        "BadUrlReplacementText",
                                        "BadUrlCheckingEnabled",
                                        "BadUrlActionEnum",
                                        "WindowsLiveMailClientEnabled",
                                        "SpamFilteringEnabled"}));
}

// The Monitors and AllowedAddresses lists are kept as raw XML in m_strXml. Changing a root flag
// and writing must pass that text through unchanged, with Monitors still before AllowedAddresses.
TEST(EmailConfig, TurningOnOtherClientsLeavesTheListsUntouched) {
    auto config = ReadFixture<CEmailConfig>("email_config.xml");
    // This copy is taken before the change, so the list text can be compared against the original.
    const CEmailConfig before = config;
    config.m_bOtherClientEnabled = true;

    CEmailConfig reread;
    const std::string text = WriteAndReread(config, reread);
    EXPECT_TRUE(reread.m_bOtherClientEnabled);
    EXPECT_EQ(reread.m_Monitors.m_strXml, before.m_Monitors.m_strXml);
    EXPECT_EQ(reread.m_AllowedAddresses.m_strXml, before.m_AllowedAddresses.m_strXml);
    EXPECT_NE(text.find("<Monitor Enabled=\"false\" Port=\"25\" ProtocolEnum=\"2\"/>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<AllowedAddress Address=\"spam@example.test\"/>"), std::string::npos);
    EXPECT_LT(text.find("<Monitors>"), text.find("<AllowedAddresses>"));
}

// The bad-port fixture fails with a value error whose message gives the line, the attribute, the
// element and the refused value. After the failed read, m_bMonitorsPresent stays false.
TEST(EmailConfig, ListEntriesAreCheckedAgainstTheirTypes) {
    CEmailConfig config;
    std::string error;
    EXPECT_EQ(KvXml::ReadFromFile(config, Fixture("email_config_bad_port.xml").c_str(), &error),
              KvXml::KVXML_ERR_VALUE);
    EXPECT_NE(error.find("line 5: attribute Port of <Monitor> has the value \"smtp\""),
              std::string::npos)
        << error;
    EXPECT_FALSE(config.m_bMonitorsPresent);

    // The kept list text is still checked entry by entry. Spaces, a leading plus and unknown
    // attributes pass. A negative or overflowing number, a non-boolean, text between entries, or
    // an entry of the other list's type fails.
    const struct {
        const char* lists;
        long code;
    } cases[] = {
        {"<Monitors><Monitor ProtocolEnum=\" 3 \" Port=\"+995\" Enabled=\"1\" Extra=\"x\"/>"
         "</Monitors><AllowedAddresses><AllowedAddress Address=\"-1\" Allowed=\"false\"/>"
         "</AllowedAddresses>",
         KvXml::KVXML_OK},
        {"<Monitors/><AllowedAddresses/>", KvXml::KVXML_OK},
        {"<Monitors><Monitor Port=\"-25\"/></Monitors>", KvXml::KVXML_ERR_VALUE},
        {"<Monitors><Monitor ProtocolEnum=\"4294967296\"/></Monitors>", KvXml::KVXML_ERR_VALUE},
        {"<Monitors><Monitor Enabled=\"yes\"/></Monitors>", KvXml::KVXML_ERR_VALUE},
        {"<AllowedAddresses><AllowedAddress Allowed=\"maybe\"/></AllowedAddresses>",
         KvXml::KVXML_ERR_VALUE},
        {"<Monitors><Monitor/>text</Monitors>", KvXml::KVXML_ERR_TEXT},
        {"<Monitors><AllowedAddress/></Monitors>", KvXml::KVXML_ERR_UNEXPECTED},
    };
    // One config object and one error string are reused for every case.
    for (const auto& c : cases) {
        EXPECT_EQ(Read(config, std::string("<EmailConfig>") + c.lists + "</EmailConfig>", &error),
                  c.code)
            << c.lists << ": " << error;
    }
}

// The kept text of each list can be unmarshalled from its bytes into the typed list to reach the
// entries. The second monitor has Port 25, ProtocolEnum 2 and Enabled false, and the second
// address gives no Allowed value.
TEST(EmailConfig, KeptListsReadIntoTheirTypedForm) {
    const auto config = ReadFixture<CEmailConfig>("email_config.xml");
    const std::string& monitorsXml = config.m_Monitors.m_strXml;
    KvXmlEmailAVConfig::CMonitorList monitors;
    ASSERT_TRUE(KvXml::UnmarshalFromBytes(monitors, monitorsXml.data(), monitorsXml.size()));
    ASSERT_EQ(monitors.m_Monitor.size(), 2u);
    EXPECT_EQ(monitors.m_Monitor[1].m_nPort, 25u);
    EXPECT_EQ(monitors.m_Monitor[1].m_nProtocolEnum, 2u);
    EXPECT_FALSE(monitors.m_Monitor[1].m_bEnabled);

    const std::string& addressesXml = config.m_AllowedAddresses.m_strXml;
    KvXmlEmailAVConfig::CAllowedAddressList addresses;
    ASSERT_TRUE(KvXml::UnmarshalFromBytes(addresses, addressesXml.data(), addressesXml.size()));
    ASSERT_EQ(addresses.m_AllowedAddress.size(), 2u);
    EXPECT_TRUE(addresses.m_AllowedAddress[0].m_bAllowed);
    EXPECT_FALSE(addresses.m_AllowedAddress[1].m_bAllowed.IsSet());
}

// Kept text that the reader would refuse is not written either.
TEST(EmailConfig, KeptListOfTheWrongTypesIsNotWritten) {
    // Marshal applies the reader's typed rules to kept text before writing. So a Port of "smtp"
    // makes it return false, set KVXML_ERR_VALUE and name the attribute in the error.
    CEmailConfig config;
    config.m_Monitors.m_strXml = "<Monitors><Monitor Port=\"smtp\"/></Monitors>";
    config.m_bMonitorsPresent = true;
    std::u16string xml;
    // The code starts at -1 so the check below shows that Marshal wrote a code of its own.
    long code = -1;
    std::string error;
    EXPECT_FALSE(KvXml::Marshal(config, xml, &code, &error));
    EXPECT_EQ(code, KvXml::KVXML_ERR_VALUE);
    EXPECT_NE(error.find("Port"), std::string::npos) << error;
}

} // namespace
