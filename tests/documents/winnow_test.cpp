/*
 * Tests the Winnow document: a list of products, each with versions, an install check, and boot
 * and post-boot action lists of several kinds. A fixture is read, its nested values are checked,
 * and it is written, read again and compared, with attribute order checked per element. A table of
 * small documents built by Product() fixes the required elements and attributes, child order and
 * value checks. The last test shows that each action kind is collected in document order.
 */
#include "documents/Winnow/Winnow.h"

#include "tests/documents/DocumentTest.h"

using namespace doctest;
using namespace KvXmlWinnow;

namespace {

// Product 0 uses each action kind, including a StopProcess with Error 4294967295 and an explicit
// Success false. Product 1 has only what is required.
TEST(Winnow, FixtureReadWrittenAndReadAgainIsEqual) {
    const auto read = ReadFixture<CWinnow>("winnow.xml");
    EXPECT_EQ(read.m_strWINNOWDefinitionVersion, "2024.02.01");
    ASSERT_TRUE(read.m_bProductsPresent);
    ASSERT_EQ(read.m_Products.m_Product.size(), 2u);
    const CProduct& product = read.m_Products.m_Product[0];
    EXPECT_EQ(product.m_strName, "Other Antivirus 2023");
    ASSERT_EQ(product.m_Versions.m_Version.size(), 2u);
    ASSERT_EQ(product.m_InstallCheck.m_Uninstall.size(), 2u);
    EXPECT_FALSE(product.m_InstallCheck.m_Uninstall[1].m_strDisplayName.IsSet());
    const CActions& boot = product.m_BootActions;
    ASSERT_EQ(boot.m_StopProcess.size(), 2u);
    EXPECT_EQ(boot.m_StopProcess[1].m_nError, 4294967295u);
    EXPECT_FALSE(boot.m_StopProcess[1].m_bSuccess);
    // Success is false yet marked set, which tells an explicit false from an absent value, as the
    // DeleteFile check below shows.
    EXPECT_TRUE(boot.m_StopProcess[1].m_bSuccess.IsSet());
    EXPECT_FALSE(boot.m_DeleteFile[0].m_bSuccess.IsSet() || boot.m_DeleteFile[0].m_nError.IsSet());
    EXPECT_TRUE(boot.m_SetRegStringValue.at(0).m_bExpand);
    EXPECT_EQ(boot.m_RunCommand.at(0).m_strParameters, "--quiet");
    EXPECT_EQ(boot.m_RemoveNetworkComponent.at(0).m_strDisplayName, "Other AV filter");
    EXPECT_TRUE(boot.m_StopService.at(0).m_bSuccess);
    EXPECT_EQ(product.m_PostBootActions.m_DeleteFolder.size(), 1u);
    const CProduct& minimal = read.m_Products.m_Product[1];
    EXPECT_FALSE(minimal.m_bVersionsPresent || minimal.m_bBootActionsPresent ||
                 minimal.m_bPostBootActionsPresent);

    CWinnow reread;
    const std::string text = WriteAndReread(read, reread);
    EXPECT_TRUE(read == reread);
    EXPECT_EQ(AttributeOrder(text, "Winnow"),
              (std::vector<std::string>{"WINNOWDefinitionVersion", "SchemaVersion"}));
    EXPECT_EQ(AttributeOrder(text, "SetRegStringValue"),
              (std::vector<std::string>{"Hive", "Key", "Value", "Data", "Expand"}));
    EXPECT_EQ(AttributeOrder(text, "StopProcess"),
              (std::vector<std::string>{"ProcessName", "Success", "Error"}));
    EXPECT_EQ(AttributeOrder(text, "RemoveNetworkComponent"),
              (std::vector<std::string>{"ComponentId", "Manufacturer", "Product", "DisplayName"}));
    // Attributes that were not given are not written.
    EXPECT_EQ(AttributeOrder(text, "Uninstall").size(), 3u);
    EXPECT_NE(text.find("<Uninstall Key=\"OtherAVHelper\"/>"), std::string::npos) << text;
}

// Wraps the content in a single Product named P inside Products and Winnow, so each case only
// states the product's children.
std::string Product(const std::string& content) {
    return "<Winnow><Products><Product Name=\"P\">" + content + "</Product></Products></Winnow>";
}

// A Product needs a Name and an InstallCheck. Versions needs at least one Version with a Name and
// must come before InstallCheck. BootActions placed before InstallCheck reports it missing.
// Uninstall must come before UpgradeCode, which needs Code. BootActions must come before
// PostBootActions. SetRegStringValue needs Data and an Expand of true or false. Error accepts
// spaces up to 4294967295, and unknown action elements are refused.
TEST(Winnow, DocumentRules) {
    const struct {
        std::string text;
        long code;
    } cases[] = {
        {"<Winnow/>", KvXml::KVXML_OK},
        {"<Winnow><Products/></Winnow>", KvXml::KVXML_OK},
        {Product("<InstallCheck/>"), KvXml::KVXML_OK},
        {Product(""), KvXml::KVXML_ERR_MISSING},
        {Product("<Versions/><InstallCheck/>"), KvXml::KVXML_ERR_MISSING},
        {Product("<Versions><Version/></Versions><InstallCheck/>"), KvXml::KVXML_ERR_MISSING},
        {Product("<InstallCheck/><Versions><Version Name=\"1\"/></Versions>"),
         KvXml::KVXML_ERR_UNEXPECTED},
        {Product("<BootActions/><InstallCheck/>"), KvXml::KVXML_ERR_MISSING},
        {Product("<InstallCheck><Uninstall/><UpgradeCode Code=\"c\"/></InstallCheck>"),
         KvXml::KVXML_OK},
        {Product("<InstallCheck><UpgradeCode Code=\"c\"/><Uninstall/></InstallCheck>"),
         KvXml::KVXML_ERR_UNEXPECTED},
        {Product("<InstallCheck><UpgradeCode/></InstallCheck>"), KvXml::KVXML_ERR_MISSING},
        {Product("<InstallCheck/><BootActions><SetRegStringValue Hive=\"h\" Key=\"k\" "
                 "Value=\"v\" Data=\"d\" Expand=\"yes\"/></BootActions>"),
         KvXml::KVXML_ERR_VALUE},
        {Product("<InstallCheck/><BootActions><SetRegStringValue Hive=\"h\" Key=\"k\" "
                 "Value=\"v\" Data=\"d\" Expand=\"true\"/></BootActions>"),
         KvXml::KVXML_OK},
        {Product("<InstallCheck/><BootActions><SetRegStringValue Hive=\"h\" Key=\"k\" "
                 "Value=\"v\" Expand=\"true\"/></BootActions>"),
         KvXml::KVXML_ERR_MISSING},
        {Product("<InstallCheck/><BootActions><DeleteFile Path=\"p\" Error=\"4294967296\"/>"
                 "</BootActions>"),
         KvXml::KVXML_ERR_VALUE},
        {Product("<InstallCheck/><BootActions><DeleteFile Path=\"p\" Error=\" 4294967295 \"/>"
                 "</BootActions>"),
         KvXml::KVXML_OK},
        {Product("<InstallCheck/><BootActions><Reboot/></BootActions>"),
         KvXml::KVXML_ERR_UNEXPECTED},
        {Product("<InstallCheck/><PostBootActions/><BootActions/>"), KvXml::KVXML_ERR_UNEXPECTED},
        {"<Winnow><Products><Product><InstallCheck/></Product></Products></Winnow>",
         KvXml::KVXML_ERR_MISSING},
    };
    for (const auto& c : cases) {
        CWinnow winnow;
        std::string error;
        EXPECT_EQ(Read(winnow, c.text, &error), c.code) << c.text << ": " << error;
    }
}

// Action kinds may be mixed, but each kind is gathered into its own vector. The StopProcess
// entries therefore stay in order a then b, even with a DeleteFile between them.
TEST(Winnow, ActionsOfEachKindKeepTheirOwnOrder) {
    CWinnow winnow;
    ASSERT_EQ(Read(winnow, Product("<InstallCheck/><BootActions>"
                                   "<StopProcess ProcessName=\"a\"/><DeleteFile Path=\"f\"/>"
                                   "<StopProcess ProcessName=\"b\"/></BootActions>")),
              KvXml::KVXML_OK);
    const CActions& boot = winnow.m_Products.m_Product.at(0).m_BootActions;
    ASSERT_EQ(boot.m_StopProcess.size(), 2u);
    EXPECT_EQ(boot.m_StopProcess[0].m_strProcessName, "a");
    EXPECT_EQ(boot.m_StopProcess[1].m_strProcessName, "b");
    EXPECT_EQ(boot.m_DeleteFile.size(), 1u);
}

} // namespace
