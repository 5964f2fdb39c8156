/*
 * Checks how the Pylon manifest is read from raw bytes and written back. The tests cover a
 * fixture's values and is-set markers, a write-then-read that keeps equality and attribute order,
 * bytes in a declared encoding, and a table of malformed documents with the error code each must
 * give. ReadBytes gives each test the parsed object and leaves the outcome in the code it fills
 * in. Package and Without build documents from one complete package, so each case changes exactly
 * one thing.
 */
#include "documents/PylonManifest/PylonManifest.h"

#include "tests/documents/DocumentTest.h"
#include "tests/support/Sandbox.h"

using namespace doctest;
using namespace KvXmlPylonManifest;

namespace {

// The bool that UnmarshalFromBytes returns is dropped; callers judge the read only by the code,
// which every path of the read is expected to fill in.
CPylon ReadBytes(const std::string& bytes, long& code, std::string* error = nullptr) {
    CPylon manifest;
    KvXml::UnmarshalFromBytes(manifest, bytes.data(), bytes.size(), &code, error);
    return manifest;
}

TEST(PylonManifest, FixtureReadWrittenAndReadAgainIsEqual) {
    long code = -1;
    // The manifest fixture holds two packages: an incremental one with every field given, then a
    // full one that tests edge values and absent fields.
    const CPylon read = ReadBytes(ombra::test::ReadFile(Fixture("manifest.xml")), code);
    ASSERT_EQ(code, KvXml::KVXML_OK);
    ASSERT_EQ(read.m_PylonPackage.size(), 2u);
    const CPylonPackage& incremental = read.m_PylonPackage[0];
    EXPECT_TRUE(incremental.IsComplete());
    EXPECT_EQ(incremental.m_nIsIncrementalPackage, 1);
    EXPECT_EQ(incremental.m_nFileSize, 1048576);
    EXPECT_EQ(incremental.m_PylonPackageType.m_strPackageTypeData, "minOS=5.1;minID=100;maxID=199");
    const CPylonPackage& full = read.m_PylonPackage[1];
    // The second package's FileSize reads as INT32_MIN, so the lowest 32-bit value is accepted;
    // one past the top, 2147483648, is refused in InvalidManifests below.
    EXPECT_EQ(full.m_nFileSize, INT32_MIN);
    EXPECT_EQ(full.m_strReleaseDate, "");
    // An empty ReleaseDate still counts as given: the value is empty but its marker is set, unlike
    // PackageTypeData, which the document leaves out and so stays unset.
    EXPECT_TRUE(full.m_strReleaseDate.IsSet());
    EXPECT_FALSE(full.m_PylonPackageType.m_strPackageTypeData.IsSet());

    CPylon reread;
    const std::string text = WriteAndReread(read, reread);
    EXPECT_TRUE(read == reread);
    // A manifest carries no seal, so the written text has no SSD element.
    EXPECT_EQ(text.find("SSD"), std::string::npos);
    // The writer puts attributes in declaration order, not in the order the fixture happened to
    // use.
    EXPECT_EQ(AttributeOrder(text, "PylonPackage"),
              (std::vector<std::string>{"MinVersion", "PackageVersion", "URL", "MD5", "FileSize",
                                        "ReleaseDate", "IsIncrementalPackage"}));
    EXPECT_EQ(AttributeOrder(text, "PylonPackageType"),
              (std::vector<std::string>{"PackageType", "Language", "PackageTypeData"}));
}

TEST(PylonManifest, BytesInTheDeclaredEncoding) {
    long code = -1;
    std::string error;
    const CPylon read =
        ReadBytes(ombra::test::ReadFile(Fixture("manifest_latin1.xml")), code, &error);
    ASSERT_EQ(code, KvXml::KVXML_OK) << error;
    ASSERT_EQ(read.m_PylonPackage.size(), 1u);
    // The Latin-1 fixture's non-ASCII bytes must come out as the same characters in the UTF-8
    // strings.
    EXPECT_EQ(read.m_PylonPackage[0].m_strURL, "https://cdn.example.test/café.zip");
    EXPECT_EQ(read.m_PylonPackage[0].m_strReleaseDate, "déc");
}

TEST(PylonManifest, EmptyManifestHasNoPackages) {
    long code = -1;
    // An empty root is valid and yields no packages.
    EXPECT_TRUE(ReadBytes("<Pylon/>", code).m_PylonPackage.empty());
    EXPECT_EQ(code, KvXml::KVXML_OK);
}

std::string Package(const std::string& attributes, const std::string& content) {
    return "<Pylon><PylonPackage " + attributes + ">" + content + "</PylonPackage></Pylon>";
}

const std::string kAll = "MinVersion=\"0\" PackageVersion=\"1\" URL=\"u\" MD5=\"m\" "
                         "FileSize=\"1\" ReleaseDate=\"r\" IsIncrementalPackage=\"0\"";
const std::string kType = "<PylonPackageType PackageType=\"Software\" Language=\"1033\"/>";

// Removes name="value" from kAll by erasing from the name through the second quote after it. For
// example, Without("MD5") cuts MD5="m" and leaves two spaces between URL="u" and FileSize, which
// the reader accepts. The attribute must occur in kAll, because an npos start would make erase
// throw.
std::string Without(const std::string& attribute) {
    std::string text = kAll;
    const auto at = text.find(attribute + "=");
    text.erase(at, text.find('"', text.find('"', at) + 1) + 1 - at);
    return text;
}

TEST(PylonManifest, InvalidManifests) {
    const struct {
        std::string text;
        long code;
    } cases[] = {
        {Package(kAll, kType), KvXml::KVXML_OK},
        {Package(Without("MD5"), kType), KvXml::KVXML_ERR_MISSING},
        {Package(Without("MinVersion"), kType), KvXml::KVXML_ERR_MISSING},
        {Package(Without("IsIncrementalPackage"), kType), KvXml::KVXML_ERR_MISSING},
        {Package(kAll, ""), KvXml::KVXML_ERR_MISSING},
        {Package(kAll, kType + kType), KvXml::KVXML_ERR_DUPLICATE},
        {Package(kAll, kType + "<Extra/>"), KvXml::KVXML_ERR_UNEXPECTED},
        {Package(kAll, "<PylonPackageType Language=\"1033\"/>"), KvXml::KVXML_ERR_MISSING},
        {"<Pylon><Other/></Pylon>", KvXml::KVXML_ERR_UNEXPECTED},
        {"<pylon/>", KvXml::KVXML_ERR_ROOT},
        {"", KvXml::KVXML_LOAD_BUFFER_FAILED},
        {"<Pylon>", KvXml::KVXML_LOAD_BUFFER_FAILED},
        {Package(Without("FileSize") + " FileSize=\"2147483648\"", kType), KvXml::KVXML_ERR_VALUE},
        {Package(Without("FileSize") + " FileSize=\"1.5\"", kType), KvXml::KVXML_ERR_VALUE},
        {Package(Without("IsIncrementalPackage") + " IsIncrementalPackage=\"\t-1\n\"", kType),
         KvXml::KVXML_OK},
        {Package(kAll + " Unknown=\"x\"", kType), KvXml::KVXML_OK},
    };
    // Each case changes one thing in a package that is otherwise complete. A missing required
    // attribute or child gives ERR_MISSING. A second PylonPackageType gives ERR_DUPLICATE, and an
    // unknown child gives ERR_UNEXPECTED. A lowercase root gives ERR_ROOT, and 2147483648 or 1.5
    // in FileSize gives ERR_VALUE. Empty or unclosed text fails to load. Blanks around -1 and an
    // unknown attribute are accepted.
    for (const auto& c : cases) {
        long code = -1;
        std::string error;
        const CPylon manifest = ReadBytes(c.text, code, &error);
        EXPECT_EQ(code, c.code) << c.text << ": " << error;
        // Every failure must also leave an explanation in error.
        if (c.code != KvXml::KVXML_OK) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(PylonManifest, ConstructedPackageIsCompleteOnlyWithAllSeven) {
    CPylonPackage package;
    // A default-constructed package has none of the seven attributes marked set, so it is
    // incomplete.
    EXPECT_FALSE(package.IsComplete());
    long code = -1;
    const CPylon read = ReadBytes(Package(kAll, kType), code);
    ASSERT_EQ(read.m_PylonPackage.size(), 1u);
    EXPECT_TRUE(read.m_PylonPackage[0].IsComplete());
    package = read.m_PylonPackage[0];
    package.m_strMD5.Clear();
    // Clearing one marker on a complete copy is enough to make it incomplete again.
    EXPECT_FALSE(package.IsComplete());
}

} // namespace
