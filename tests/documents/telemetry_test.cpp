// The telemetry document and the transfer document that carries it.
#include "documents/SentryNetTransfer/SentryNetTransfer.h"
#include "documents/Telemetry/Telemetry.h"

#include "tests/documents/DocumentTest.h"

using namespace doctest;
using KvXmlSentryNetTransfer::CSentryNetTransfer;
using namespace KvXmlTelemetry;

namespace {

// SessionID is absent and item 0 has no sequence. Item 1's value holds quotes, & and angle
// brackets, which must come back unescaped, and item 2's sequence is the largest unsigned 32-bit
// value.
TEST(Telemetry, FixtureReadWrittenAndReadAgainIsEqual) {
    const auto read = ReadFixture<CTelemetry>("telemetry.xml");
    EXPECT_TRUE(read.m_strSiteID.IsSet());
    EXPECT_FALSE(read.m_strSessionID.IsSet());
    ASSERT_EQ(read.m_Items.m_Item.size(), 3u);
    EXPECT_EQ(read.m_Items.m_Item[1].m_strValue, "/PAGE 0 \"a & b\" <x>");
    EXPECT_FALSE(read.m_Items.m_Item[0].m_nSequence.IsSet());
    EXPECT_EQ(read.m_Items.m_Item[2].m_nSequence, 4294967295u);

    CTelemetry reread;
    const std::string text = WriteAndReread(read, reread);
    EXPECT_TRUE(read == reread);
    // Only what was set is written: SiteID empty but present, no SessionID.
    EXPECT_EQ(AttributeOrder(text, "Telemetry"),
              (std::vector<std::string>{"ProcessName", "SiteID", "Component"}));
    EXPECT_EQ(AttributeOrder(text, "Item"),
              (std::vector<std::string>{"Name", "Value", "TimeStamp"}));
    EXPECT_EQ(text.find("SSD"), std::string::npos);
}

// Values that already contain entity text must be escaped again: &amp; is written as &amp;amp;, so
// reading it back gives the literal characters.
TEST(Telemetry, RecordedPointsAreWrittenInOrderAndEscaped) {
    CTelemetry telemetry;
    telemetry.m_strProcessName = "InstallOmbra";
    telemetry.m_bItemsPresent = true;
    for (const char* value : {"<b>&amp;</b>", "\"quotes\" & 'apostrophes'", "third"}) {
        // emplace_back returns the new item, which is filled in place, so items keep the order in
        // which they were added.
        CItem& item = telemetry.m_Items.m_Item.emplace_back();
        item.m_strName = "point";
        item.m_strValue = value;
    }
    std::string text;
    ASSERT_TRUE(KvXml::MarshalToUtf8(telemetry, text));
    EXPECT_NE(text.find("Value=\"&lt;b&gt;&amp;amp;&lt;/b&gt;\""), std::string::npos) << text;
    CTelemetry reread;
    WriteAndReread(telemetry, reread);
    EXPECT_TRUE(reread == telemetry);
}

// The Identifier element must come before Telemetry in the written text, and FileData, which the
// fixture leaves unset, must not be written.
TEST(SentryNetTransfer, CarriesATelemetryDocument) {
    const auto read = ReadFixture<CSentryNetTransfer>("sentrynet_transfer.xml");
    EXPECT_EQ(read.m_nIdentifier, CSentryNetTransfer::kTelemetry);
    EXPECT_FALSE(read.m_strFileData.IsSet());
    ASSERT_TRUE(read.m_bTelemetryPresent);
    EXPECT_EQ(read.m_Telemetry.m_Items.m_Item.at(0).m_strName, "DPI X");

    CSentryNetTransfer reread;
    const std::string text = WriteAndReread(read, reread);
    EXPECT_TRUE(read == reread);
    EXPECT_LT(text.find("<Identifier>3</Identifier>"), text.find("<Telemetry "));
    EXPECT_EQ(text.find("FileData"), std::string::npos);
}

TEST(SentryNetTransfer, TelemetryWithoutItemsIsSentWithItsAttributes) {
    // Built as the upload builds it: the telemetry document written to text
    // and read into the transfer's Telemetry element.
    CTelemetry telemetry;
    telemetry.m_strComponent = "InstallOmbra";
    telemetry.m_strSiteID = ""; // empty, but written
    std::u16string xml;
    // The telemetry goes through UTF-16 text and is read into the transfer's member, so only the
    // two values set above survive.
    ASSERT_TRUE(KvXml::Marshal(telemetry, xml));
    CSentryNetTransfer transfer;
    transfer.m_nIdentifier = CSentryNetTransfer::kTelemetry;
    ASSERT_TRUE(KvXml::Unmarshal(transfer.m_Telemetry, xml));
    transfer.m_bTelemetryPresent = true;

    std::string text;
    ASSERT_TRUE(KvXml::MarshalToUtf8(transfer, text));
    // Only the two set attributes appear, in declared order, and the element closes itself because
    // it has no items.
    EXPECT_NE(text.find("<Telemetry SiteID=\"\" Component=\"InstallOmbra\"/>"), std::string::npos)
        << text;
}

// The Identifier is required and must be numeric, though surrounding spaces are allowed. When it
// comes after Telemetry, the read fails as missing rather than with an order error. FileData may
// follow the Identifier.
TEST(SentryNetTransfer, IdentifierIsRequiredAndNumeric) {
    const struct {
        const char* text;
        long code;
    } cases[] = {
        {"<SentryNetTransfer><Identifier> 3 </Identifier></SentryNetTransfer>", KvXml::KVXML_OK},
        {"<SentryNetTransfer/>", KvXml::KVXML_ERR_MISSING},
        {"<SentryNetTransfer><Identifier>three</Identifier></SentryNetTransfer>",
         KvXml::KVXML_ERR_VALUE},
        {"<SentryNetTransfer><Telemetry/><Identifier>3</Identifier></SentryNetTransfer>",
         KvXml::KVXML_ERR_MISSING},
        {"<SentryNetTransfer><Identifier>3</Identifier><FileData>QUJD</FileData>"
         "</SentryNetTransfer>",
         KvXml::KVXML_OK},
    };
    for (const auto& c : cases) {
        CSentryNetTransfer transfer;
        std::string error;
        EXPECT_EQ(Read(transfer, c.text, &error), c.code) << c.text << ": " << error;
    }
}

} // namespace
