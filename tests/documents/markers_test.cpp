// Is-set markers: assigning a value sets them, the reader sets exactly those
// of the attributes a document gives, and the writer leaves out an attribute
// written only when set until something assigns it.
#include "documents/EmailAVConfig/EmailAVConfig.h"
#include "documents/PylonConfig/PylonConfig.h"
#include "documents/PylonManifest/PylonManifest.h"
#include "documents/ScanConfig/ScanConfig.h"
#include "documents/SentryNetTransfer/SentryNetTransfer.h"
#include "documents/ServiceConfig/ServiceConfig.h"
#include "documents/SoftwareUpdateConfig/SoftwareUpdateConfig.h"
#include "documents/Telemetry/Telemetry.h"
#include "documents/ThreatDefinitionsConfig/ThreatDefinitionsConfig.h"
#include "documents/Winnow/Winnow.h"

#include "tests/documents/DocumentTest.h"

#include <functional>

using namespace doctest;
using KvXmlPylonConfig::CPYLONConfig;

namespace {

template <class T>
std::string Written(const T& object) {
    std::string text;
    std::string error;
    EXPECT_TRUE(KvXml::MarshalToUtf8(object, text, nullptr, &error)) << error;
    return text;
}

TEST(IsSetMarkers, AssigningAnAttributeWrittenOnlyWhenSetWritesIt) {
    const struct {
        const char* attribute;
        std::function<void(CPYLONConfig&)> assign;
        const char* written;
    } cases[] = {
        {"BaseURL", [](CPYLONConfig& c) { c.m_strBaseURL = "https://u.example/"; },
         "BaseURL=\"https://u.example/\""},
        {"ProductID", [](CPYLONConfig& c) { c.m_nProductID = 42; }, "ProductID=\"42\""},
        // Zero and the empty text are values like any other once assigned.
        {"StageID", [](CPYLONConfig& c) { c.m_nStageID = 0; }, "StageID=\"0\""},
        {"PackageType", [](CPYLONConfig& c) { c.m_strPackageType = ""; }, "PackageType=\"\""},
        {"Language", [](CPYLONConfig& c) { c.m_strLanguage = "en-US"; }, "Language=\"en-US\""},
        {"Vendor", [](CPYLONConfig& c) { c.m_strVendor = std::string("OMB"); }, "Vendor=\"OMB\""},
    };
    EXPECT_TRUE(AttributeOrder(Written(CPYLONConfig()), "PYLONConfig").empty());

    CPYLONConfig all;
    std::vector<std::string> order;
    for (const auto& c : cases) {
        CPYLONConfig config;
        c.assign(config);
        const std::string text = Written(config);
        EXPECT_EQ(AttributeOrder(text, "PYLONConfig"), std::vector<std::string>{c.attribute})
            << text;
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        c.assign(all);
        order.emplace_back(c.attribute);
    }
    EXPECT_EQ(AttributeOrder(Written(all), "PYLONConfig"), order);

    // Clearing the marker leaves the attribute out again.
    all.m_nProductID.Clear();
    all.m_strVendor.Clear();
    EXPECT_EQ(AttributeOrder(Written(all), "PYLONConfig"),
              (std::vector<std::string>{"BaseURL", "StageID", "PackageType", "Language"}));
}

TEST(IsSetMarkers, AssignedTelemetryAndAddressesAreWritten) {
    KvXmlTelemetry::CTelemetry telemetry;
    telemetry.m_strSessionID = "s-1";
    KvXmlTelemetry::CItem& item = telemetry.m_Items.m_Item.emplace_back();
    item.m_nSequence = 7;
    telemetry.m_bItemsPresent = true;
    const std::string text = Written(telemetry);
    EXPECT_EQ(AttributeOrder(text, "Telemetry"), std::vector<std::string>{"SessionID"}) << text;
    EXPECT_EQ(AttributeOrder(text, "Item"), std::vector<std::string>{"Sequence"}) << text;

    KvXmlEmailAVConfig::CAllowedAddress address;
    address.m_bAllowed = false;
    EXPECT_EQ(AttributeOrder(Written(address), "AllowedAddress"),
              std::vector<std::string>{"Allowed"});

    // A text child is the same: assigning it makes it present.
    KvXmlSentryNetTransfer::CSentryNetTransfer transfer;
    transfer.m_nIdentifier = 1;
    transfer.m_strFileData = "QUJD";
    EXPECT_NE(Written(transfer).find("<FileData>QUJD</FileData>"), std::string::npos);
}

TEST(IsSetMarkers, AssignmentSetsTheMarkerOfAnAttributeThatIsAlwaysWritten) {
    KvXmlServiceConfig::CServiceConfig config;
    EXPECT_FALSE(config.m_bEmailAV.IsSet());
    config.m_bEmailAV = false;
    EXPECT_TRUE(config.m_bEmailAV.IsSet());
    EXPECT_FALSE(config.m_bEmailAV);

    // A copy keeps both the value and the marker.
    KvXmlServiceConfig::CServiceConfig copy;
    copy.m_bEmailAV = config.m_bEmailAV;
    EXPECT_TRUE(copy.m_bEmailAV.IsSet());
    copy.m_nLogLevel = KvXmlServiceConfig::CServiceConfig().m_nLogLevel;
    EXPECT_FALSE(copy.m_nLogLevel.IsSet());
}

// For every attribute that carries a marker, a document giving only that
// attribute (and those the element requires) comes back with exactly those
// markers set; a declaration that bound two attributes to one member, or a
// marker to the wrong attribute, would show here.
template <class T>
class ReadMarkers : public ::testing::Test {};

using MarkedClasses = ::testing::Types<
    KvXmlServiceConfig::CServiceConfig, KvXmlServiceConfig::CProxySettings,
    KvXmlScanConfig::CScanConfig, KvXmlScanConfig::CScanSchedule, KvXmlScanConfig::CScanSetting,
    KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig,
    KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig, CPYLONConfig,
    KvXmlEmailAVConfig::CEmailConfig, KvXmlEmailAVConfig::CMonitor,
    KvXmlEmailAVConfig::CAllowedAddress, KvXmlTelemetry::CTelemetry, KvXmlTelemetry::CItem,
    KvXmlWinnow::CSetRegStringValue, KvXmlWinnow::CRemoveNetworkComponent, KvXmlWinnow::CUninstall,
    KvXmlPylonManifest::CPylonPackageType>;
TYPED_TEST_SUITE(ReadMarkers, MarkedClasses);

TYPED_TEST(ReadMarkers, AreSetForExactlyTheAttributesGiven) {
    const KvXml::ElementDecl& declaration = TypeParam::Declaration();
    // "1" is a valid value of every attribute type.
    std::string required;
    for (const KvXml::AttributeDecl& attribute : declaration.attributes) {
        if (attribute.required) {
            required += std::string(" ") + attribute.name + "=\"1\"";
        }
    }
    int checked = 0;
    for (const KvXml::AttributeDecl& given : declaration.attributes) {
        if (given.marker == nullptr) {
            continue;
        }
        ++checked;
        TypeParam object;
        const std::string text = std::string("<") + declaration.name + required + " " +
                                 (given.required ? "" : std::string(given.name) + "=\"1\"") + "/>";
        std::string error;
        ASSERT_EQ(Read(object, text, &error), KvXml::KVXML_OK) << text << ": " << error;
        for (const KvXml::AttributeDecl& attribute : declaration.attributes) {
            if (attribute.marker != nullptr) {
                EXPECT_EQ(*attribute.marker(object), &attribute == &given || attribute.required)
                    << text << ": marker of " << attribute.name;
            }
        }
    }
    EXPECT_GT(checked, 0) << "no attribute of <" << declaration.name << "> carries a marker";
}

} // namespace
