// Dotted versions, the choice of the package and the out-of-date test.

#include "pylon/PylonSelect.h"

#include "tests/pylon/PylonFixture.h"

#include <gtest/gtest.h>

namespace ombra::test {
namespace {

using KvXmlPylonManifest::CPylon;
using KvXmlPylonManifest::CPylonPackage;

// One package row for Manifest(): min and version become MinVersion and PackageVersion,
// incremental the 0/1 flag, and typeData the semicolon-separated key=value text that the cases
// fill with minOS, minID and maxID bounds.
struct Pkg {
    std::string min;
    std::string version;
    bool incremental;
    std::string typeData;
    std::string url;
};

CPylon Manifest(const std::vector<Pkg>& packages) {
    CPylon manifest;
    for (const Pkg& p : packages) {
        CPylonPackage package;
        package.m_strMinVersion = p.min;
        package.m_strPackageVersion = p.version;
        package.m_nIsIncrementalPackage = p.incremental ? 1 : 0;
        package.m_PylonPackageType.m_strPackageTypeData = p.typeData;
        package.m_strURL = p.url.empty() ? "http://h/" + p.version : p.url;
        manifest.m_PylonPackage.push_back(package);
    }
    return manifest;
}

TEST(CompareVersionsTest, Table) {
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"6.0", "6.0.0.0", 0}, {"6.10", "6.9", 1},   {"", "0", 0},     {"1..2", "1.2", 0},
        {"5.x", "5.0", 0},     {"5.1", "5.1.1", -1}, {"-1", "0", -1},  {"10", "9", 1},
        {"7a.2", "7.2", 0},    {"2.0", "10.0", -1},  {"0.0.1", "", 1},
    };
    for (const auto& c : cases) {
        const int result = pylon::CompareVersions(c.a, c.b);
        // Only the sign is compared: (r > 0) - (r < 0) maps any result to -1, 0 or 1, so a result
        // of 7 checks as 1.
        EXPECT_EQ((result > 0) - (result < 0), c.expected) << c.a << " vs " << c.b;
    }
}

using SelectTest = PylonTest;

TEST_F(SelectTest, ChoosesThePackageForTheRequester) {
    const struct {
        const char* name;
        std::vector<Pkg> packages;
        std::string requestor;
        std::string site;
        std::string kernel;
        std::string expectedUrl; // empty: none
    } cases[] = {
        {"incremental wins over a newer full",
         {{"5.0", "5.1", true, "", "inc"}, {"0", "6.0", false, "", "full"}},
         "5.0",
         "000",
         "5.1",
         "inc"},
        {"requestor at the incremental's version takes the full",
         {{"5.0", "5.1", true, "", "inc"}, {"0", "6.0", false, "", "full"}},
         "5.1",
         "000",
         "5.1",
         "full"},
        {"first of two equal versions",
         {{"0", "6.0", false, "", "first"}, {"0", "6.0", false, "", "second"}},
         "1.0",
         "000",
         "5.1",
         "first"},
        {"highest fitting version",
         {{"0", "6.0", false, "", "a"}, {"0", "6.2", false, "", "b"}, {"0", "6.1", false, "", "c"}},
         "1.0",
         "000",
         "5.1",
         "b"},
        {"minOS above the system",
         {{"0", "6.0", false, "minOS=6.1", "x"}},
         "1.0",
         "000",
         "5.1",
         ""},
        {"minOS equal to the system",
         {{"0", "6.0", false, "MINOS=5.1", "x"}},
         "1.0",
         "000",
         "5.1",
         "x"},
        {"site id compared over the bound's length",
         {{"0", "6.0", false, "minID=100;maxID=199", "x"}},
         "1.0",
         "1500",
         "5.1",
         "x"},
        {"site id out of range",
         {{"0", "6.0", false, "minID=100;maxID=199", "x"}},
         "1.0",
         "200",
         "5.1",
         ""},
        {"site id ignores case",
         {{"0", "6.0", false, "minID=ab;maxID=AC", "x"}},
         "1.0",
         "AB7",
         "5.1",
         "x"},
        {"only minID: no site test",
         {{"0", "6.0", false, "minID=900", "x"}},
         "1.0",
         "100",
         "5.1",
         "x"},
        {"later pair overwrites, pairs without '=' ignored",
         {{"0", "6.0", false, "minOS=9.0;junk;minOS=5.0", "x"}},
         "1.0",
         "000",
         "5.1",
         "x"},
        {"requestor below MinVersion", {{"2.0", "6.0", false, "", "x"}}, "1.0", "000", "5.1", ""},
        {"requestor already at the version",
         {{"0", "6.0", false, "", "x"}},
         "6.0.0",
         "000",
         "5.1",
         ""},
        {"an older fitting package after a newer unfit one",
         {{"0", "7.0", false, "minOS=9.9", "new"}, {"0", "6.5", false, "", "old"}},
         "1.0",
         "000",
         "5.1",
         "old"},
        {"empty manifest", {}, "1.0", "000", "5.1", ""},
    };
    // The kernel is the system version that minOS is checked against: with 5.1, "minOS=6.1"
    // refuses and "MINOS=5.1" accepts, so the key's case does not matter. Site bounds compare over
    // the bound's length and ignore case: "1500" is cut to "150", inside 100..199, and "AB7" to
    // "AB", inside ab..AC.
    for (const auto& c : cases) {
        m_system.kernel = c.kernel;
        const CPylon manifest = Manifest(c.packages);
        // A null result, no package fitting, maps to the empty expectedUrl.
        const CPylonPackage* chosen = pylon::GetNextPackage(manifest, c.requestor, c.site);
        EXPECT_EQ(chosen != nullptr ? chosen->m_strURL : std::string(), c.expectedUrl) << c.name;
    }
}

TEST_F(SelectTest, LogsTheSearch) {
    // Requestor 5.1 already has the incremental's version 5.1, so that package is out of range and
    // the search falls back to the full 6.0, producing the four lines checked below.
    const CPylon manifest = Manifest({{"5.0", "5.1", true, "", ""}, {"0", "6.0", false, "", ""}});
    ASSERT_NE(pylon::GetNextPackage(manifest, "5.1", "000"), nullptr);
    EXPECT_TRUE(Logged(2, "There are 2 packages in this manifest; find the next available "
                          "incremental package"));
    EXPECT_TRUE(Logged(3, "PackageVersion is out of range; this package is not applicable for "
                          "the RequestorVersion"));
    EXPECT_TRUE(Logged(2, "No incremental packages found; find the next available full package"));
    EXPECT_TRUE(Logged(2, "Found full package version=<6.0>"));
}

TEST_F(SelectTest, IsOutOfDate) {
    // The incrementals span MinVersion 8 to PackageVersion 10: version 10 is inside and not out of
    // date, 11 is above the top and is, and 9 matches the second package's MinVersion.
    const CPylon chain = Manifest({{"8", "9", true, "", ""}, {"9", "10", true, "", ""}});
    EXPECT_FALSE(pylon::isOutOfDate(10, chain));
    EXPECT_TRUE(pylon::isOutOfDate(11, chain));
    EXPECT_TRUE(Logged(2, "Checking the manifest min [8] and max [10] versions to see if there is "
                          "an incremental update for my version [11] of defs. It appears that I "
                          "am too far out of date to use only incrementals."));
    EXPECT_FALSE(pylon::isOutOfDate(9, chain));
    EXPECT_TRUE(Logged(2, "MinVersion matches the version I have."));

    // Clears the captured log so the messages checked next can only come from the gap manifest.
    CapturedLines().clear();
    // Version 9 lies inside 8..10 here, but no package starts at 9, so a full update is forced.
    const CPylon gap = Manifest({{"8", "10", true, "", ""}});
    EXPECT_TRUE(pylon::isOutOfDate(9, gap));
    EXPECT_TRUE(Logged(2, "It doesn't look like we are so far out of date that we need a full, "
                          "but, there weren't any packages with a MinVersion that matches the "
                          "version I have."));
    EXPECT_TRUE(Logged(2, "That sounds like a problem with this manifest. We will return "
                          "OutOfDate to force a Full update to occur."));

    // Without incremental packages the range is [-1, 0].
    const CPylon fullOnly = Manifest({{"0", "500", false, "", ""}});
    // 100 lies outside that range and is out of date; 0 lies inside and is not.
    EXPECT_TRUE(pylon::isOutOfDate(100, fullOnly));
    EXPECT_FALSE(pylon::isOutOfDate(0, fullOnly));
}

} // namespace
} // namespace ombra::test
