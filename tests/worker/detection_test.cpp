/*
 * Tests the detection of conflicting security programs, installer records, the .NET 4 prerequisite
 * and the incompatible-programs library, all inside a sandbox so only the sandbox's settings store
 * and system root are read. DetectionTest builds a settings store from two sandbox databases, and
 * its Find helper passes that store and a folders object to the detection call, which merges
 * uninstall entries with a dpkg status file under the sandbox root. The installer-record tests
 * register products under numeric product codes and read them back through upgrade codes.
 * IncompatibleProgramsTest sets up a fresh verbose logger for each test and checks both what the
 * library reports and what the check writes to the UTF-16 log.
 */
#include "log/Log.h"
#include "platform/Folders.h"
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "platform/System.h"
#include "tests/support/InstalledPrograms.h"
#include "tests/support/Sandbox.h"
#include "trust/IncompatiblePrograms.h"

#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

using CVInstallHelper::IncompatibleProgramMap;
using platform::Hive;
using platform::SettingsValue;
using platform::ValueType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

namespace {

// Removal prefix expected when the store holds no elevation command; the package name follows the
// trailing space, so package "avg-free" gives "/usr/bin/pkexec apt-get remove avg-free".
constexpr const char* kDefaultRemoval = "/usr/bin/pkexec apt-get remove ";

class DetectionTest : public ombra::test::SandboxTest {
protected:
    // The first database lives under the sandbox's config home and the second under its system
    // root, so every store read and write in these tests stays inside the sandbox.
    DetectionTest()
        : m_store(m_sandbox.ConfigHome() / "Ombra/registry.sqlite",
                  m_sandbox.SystemRoot() / "var/lib/ombra/registry.sqlite") {}

    // Copies the fixture status file into the sandbox root; its installed packages supply the two
    // package-based entries expected in the listing test.
    void UseFixtureStatusFile() {
        ombra::test::WriteDpkgStatus(
            m_sandbox.SystemRoot(),
            ombra::test::ReadFile(fs::path(DETECTION_FIXTURES) / "dpkg-status"));
    }

    // programs is read and written: the result is true only when the call adds a name not already
    // in the map, as the repeated calls in the listing test show.
    bool Find(IncompatibleProgramMap& programs) {
        return CVInstallHelper::FindIncompatiblePrograms(programs, m_store, m_folders);
    }

    platform::CSettingsStore m_store;
    platform::CFolders m_folders;
};

// ---------------------------------------------------------------------------
// Conflicting programs
// ---------------------------------------------------------------------------

TEST(ConflictingProductName, MatchesEveryFragmentButNeverOurOwnProduct) {
    struct Case {
        const char* name;
        bool conflicting;
    };
    // Matching ignores case ("avg free edition" counts). Any name that contains our own product's
    // name is excluded even when it also holds a conflicting fragment, as in "AVG add-on for
    // OMBRA". An empty name is never conflicting.
    const Case cases[] = {
        {"Ad-Aware Free", true},
        {"Some Antivirus 2012", true},
        {"Foo Anit-Virus Pro", true},
        {"Foo Anti-Virus Pro", false}, // the hyphenated spelling is not a fragment
        {"Acme Anti-Spyware", true},
        {"avg free edition", true},
        {"Avira Free", true},
        {"BitDefender Total", true},
        {"COMODO Firewall", true},
        {"ESET NOD32", true},
        {"ESET Smart Security 5", true},
        {"Acme Internet Security", true},
        {"iolo technologies' System Shield", true},
        {"Malwarebytes Anti-Malware", true},
        {"Spyware Terminator Malware Fighter", true},
        {"McAfee SecurityCenter", true},
        {"McAfee Total Protection", true},
        {"Microsoft Security Essentials", true},
        {"Norman Security Suite", true},
        {"Norton 360", true},
        {"Norton Confidential", true},
        {"Panda Cloud", true},
        {"Spy Sweeper", true},
        {"Spybot - Search & Destroy", true},
        {"Spyware Doctor", true},
        {"Trend Micro Titanium", true},
        {"Webroot SecureAnywhere", true},
        {"ZoneAlarm Free", true},
        {"Ombra Internet Security", false},
        {"ombra antivirus", false},
        {"AVG add-on for OMBRA", false},
        {"Notepad Editor", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The name is streamed into the failure message so a failing row can be identified.
        EXPECT_EQ(CVInstallHelper::IsConflictingProductName(c.name), c.conflicting) << c.name;
    }
}

// Uninstall entries and package records are merged into one map keyed by display name. Our own
// product and unrelated programs are dropped. An entry without a command maps to an empty string,
// and a package-only program gets the removal prefix followed by its package name.
TEST_F(DetectionTest, ListsEachConflictingProgramOnceFromBothPlaces) {
    using ombra::test::WriteUninstallEntry;
    WriteUninstallEntry(m_store, "{BD}", "Bitdefender Antivirus Plus", "/opt/bd/uninstall --all");
    WriteUninstallEntry(m_store, "OmbraIS", "Ombra Internet Security", "/opt/Ombra/uninstall");
    WriteUninstallEntry(m_store, "Editor", "Notepad Editor", "/opt/editor/uninstall");
    // No command argument is given, so this program is expected with "" as its command.
    WriteUninstallEntry(m_store, "ZoneAlarm", "ZoneAlarm Free Firewall");
    UseFixtureStatusFile();

    IncompatibleProgramMap programs;
    EXPECT_TRUE(Find(programs));
    // The program in both places keeps the uninstall entry's command.
    EXPECT_THAT(programs, UnorderedElementsAre(
                              Pair("Bitdefender Antivirus Plus", "/opt/bd/uninstall --all"),
                              Pair("ZoneAlarm Free Firewall", ""),
                              Pair("AVG Free Edition", std::string(kDefaultRemoval) + "avg-free"),
                              Pair("Webroot SecureAnywhere",
                                   std::string(kDefaultRemoval) + "webroot-secureanywhere")));

    const IncompatibleProgramMap before = programs;
    // A second pass over the same map finds only names already present, so it returns false and
    // changes nothing.
    EXPECT_FALSE(Find(programs));
    EXPECT_EQ(programs, before);

    // A program that turns up later is new, the others still are not.
    WriteUninstallEntry(m_store, "Avira", "Avira Free Antivirus", "/opt/avira/remove");
    // One new uninstall entry makes the result true again and adds exactly one name.
    EXPECT_TRUE(Find(programs));
    EXPECT_EQ(programs.size(), before.size() + 1);
}

TEST_F(DetectionTest, OnlyShortStringDisplayNamesCount) {
    // 255 UTF-16 units fit the name buffer, 256 do not; a two-byte UTF-8
    // character is one unit, a four-byte one two.
    const std::string pad255 = "Panda " + std::string(249, 'x');
    // 6 characters of "Panda " plus 250 gives 256 units, one more than fits.
    const std::string pad256 = "Panda " + std::string(250, 'x');
    // 6 plus 249 two-byte characters is 255 units but 504 bytes, so the limit counts UTF-16 units
    // and not bytes.
    std::string wide255 = "Panda ";
    for (int i = 0; i < 249; ++i) {
        wide255 += "\xC3\xA9"; // U+00E9
    }
    // 6 + 248 + one four-byte character that counts as two units = 256 units, which is rejected.
    const std::string surrogates256 = "Panda " + std::string(248, 'x') + "\xF0\x9F\x98\x80";
    struct Case {
        const char* subkey;
        SettingsValue displayName;
        bool listed;
    };
    // Only String and ExpandString values count. The listed rows are string, expand, len255 and
    // wide255: four in all.
    const std::vector<Case> cases = {
        {"string", {ValueType::String, std::string("Avira Free")}, true},
        {"expand", {ValueType::ExpandString, std::string("Norton 360")}, true},
        {"multi", {ValueType::MultiString, std::vector<std::string>{"Spybot S&D"}}, false},
        {"binary", {ValueType::Binary, std::vector<uint8_t>{'A', 'V', 'G', 0}}, false},
        {"len255", {ValueType::String, pad255}, true},
        {"len256", {ValueType::String, pad256}, false},
        {"wide255", {ValueType::String, wide255}, true},
        {"surrogates256", {ValueType::String, surrogates256}, false},
    };
    for (const Case& c : cases) {
        // Every entry gets the same command, so only the display name decides whether a row is
        // listed.
        ombra::test::WriteUninstallEntry(m_store, c.subkey, c.displayName, "remove");
    }
    IncompatibleProgramMap programs;
    EXPECT_TRUE(Find(programs));
    for (const Case& c : cases) {
        // MultiString and Binary rows hold no std::string and are skipped here; the total-size
        // check below covers them.
        if (const auto* text = std::get_if<std::string>(&c.displayName.data)) {
            EXPECT_EQ(programs.count(*text), c.listed ? 1u : 0u) << c.subkey;
        }
    }
    EXPECT_EQ(programs.size(), 4u);
}

// Commands of up to 1023 characters are kept. A 1024-character command is dropped to "", but the
// program is still listed.
TEST_F(DetectionTest, OverlongUninstallCommandIsEmpty) {
    const std::string fits(1023, 'u');
    ombra::test::WriteUninstallEntry(m_store, "a", "Avira Free", fits);
    ombra::test::WriteUninstallEntry(m_store, "b", "Norton 360", fits + "u");
    IncompatibleProgramMap programs;
    EXPECT_TRUE(Find(programs));
    EXPECT_THAT(programs, UnorderedElementsAre(Pair("Avira Free", fits), Pair("Norton 360", "")));
}

// An elevation command stored under the program key replaces the default prefix word for word,
// quotes included.
TEST_F(DetectionTest, PackageRemovalUsesTheConfiguredElevationCommand) {
    ASSERT_TRUE(m_store.SetString(Hive::Machine, CVInstallHelper::kProgramKey,
                                  platform::kElevationCommandValue,
                                  "\"/opt/my tools/elevate\" --keep-env"));
    ombra::test::WriteDpkgStatus(m_sandbox.SystemRoot(), "Package: avg-free\n"
                                                         "Status: install ok installed\n"
                                                         "Description: AVG Free Edition\n");
    IncompatibleProgramMap programs;
    EXPECT_TRUE(Find(programs));
    // The command is built as the configured text, then " apt-get remove ", then the package name.
    EXPECT_THAT(programs,
                ElementsAre(Pair("AVG Free Edition",
                                 "\"/opt/my tools/elevate\" --keep-env apt-get remove avg-free")));
    // The command splits back into the words it was made of.
    EXPECT_THAT(
        platform::SplitCommandLine(programs.begin()->second),
        ElementsAre("/opt/my tools/elevate", "--keep-env", "apt-get", "remove", "avg-free"));
}

TEST_F(DetectionTest, PackageDatabaseIsReadTolerantly) {
    struct Case {
        const char* what;
        std::string status;
        std::vector<std::string> listed;
    };
    // A record is listed only if it has a Package name, a Status of exactly the three words
    // "install ok installed" (spacing and case are free) and a description on the Description line
    // itself. A continuation line does not count, and a fourth status word rejects the record.
    const std::vector<Case> cases = {
        {"CR LF line ends and no final line end",
         "Package: avg-free\r\nStatus: install ok installed\r\nDescription: AVG Free\r\n\r\n"
         "Package: panda\r\nStatus: install ok installed\r\nDescription: Panda Dome",
         {"AVG Free", "Panda Dome"}},
        {"field names in any case, extra blanks, blank-only separator lines",
         "package:   avg-free\nSTATUS:  install  ok  installed \ndescription:   AVG Free  \n"
         " \t\nPackage: panda\nStatus: install ok installed\nDescription: Panda Dome\n",
         {"AVG Free", "Panda Dome"}},
        {"a package without a name, status or description",
         "Status: install ok installed\nDescription: AVG Free\n\n"
         "Package: panda\nDescription: Panda Dome\n\n"
         "Package: norton\nStatus: install ok installed\nDescription:\n Norton 360\n",
         {}},
        {"a status with more words",
         "Package: a\nStatus: install ok installed now\nDescription: AVG\n",
         {}},
        {"not a database at all", std::string("\0\x01\xFF garbage\n:\n::\n", 17), {}},
    };
    for (const Case& c : cases) {
        // Each case overwrites the status file. The store has no uninstall entries, so every
        // listed name comes from the file.
        ombra::test::WriteDpkgStatus(m_sandbox.SystemRoot(), c.status);
        IncompatibleProgramMap programs;
        // Find is true exactly when at least one name is expected.
        EXPECT_EQ(Find(programs), !c.listed.empty()) << c.what;
        std::vector<std::string> names;
        for (const auto& entry : programs) {
            names.push_back(entry.first);
        }
        EXPECT_EQ(names, c.listed) << c.what;
    }
}

// With neither source present, the result is simply false.
TEST_F(DetectionTest, NothingToReadFindsNothing) {
    IncompatibleProgramMap programs;
    EXPECT_FALSE(Find(programs)); // no uninstall key, no package database
    // A directory at the database path is also read as "nothing found".
    fs::create_directories(m_sandbox.SystemRoot() / CVInstallHelper::kDpkgStatusFile);
    EXPECT_FALSE(Find(programs)); // the database is a folder
    EXPECT_THAT(programs, IsEmpty());
}

// The overload without arguments reads the environment's store and root, which here are the
// sandbox's, so both sources are found.
TEST_F(DetectionTest, ConvenienceOverloadUsesTheEnvironmentsStoreAndRoot) {
    ombra::test::WriteUninstallEntry(m_store, "a", "Avira Free", "remove");
    UseFixtureStatusFile();
    IncompatibleProgramMap programs;
    EXPECT_TRUE(CVInstallHelper::FindIncompatiblePrograms(programs));
    EXPECT_EQ(programs.count("Avira Free"), 1u);
    EXPECT_EQ(programs.count("AVG Free Edition"), 1u);
}

// ---------------------------------------------------------------------------
// Installer records
// ---------------------------------------------------------------------------

constexpr const char* kGuidA = "{AAAAAAAA-1111-2222-3333-444444444444}";
constexpr const char* kGuidB = "{BBBBBBBB-1111-2222-3333-444444444444}";

// Every property GetInstalledProgramInfo fills; numbers are stored as text and converted on
// reading.
const std::map<std::string, std::string> kFullProperties = {
    {"ProductName", "Ombra Antivirus"},
    {"Publisher", "Ombra Labs"},
    {"VersionString", "4.2.1033"},
    {"State", "5"},
    {"VersionMajor", "4"},
    {"VersionMinor", "2"},
    {"InstalledLanguage", "1033"},
    {"InstallLocation", "/opt/Ombra"},
};

// When one upgrade code lists several products, the product registered last is described.
// Registration order decides, not the GUID's sort order.
TEST_F(DetectionTest, UpgradeCodeWithTwoProductsDescribesTheLastRegistered) {
    // B is registered first, A second: A sorts first by name but is
    // enumerated last.
    ombra::test::WriteInstalledProduct(m_store, 405, kGuidB,
                                       {{"ProductName", "Older"}, {"VersionMajor", "3"}});
    ombra::test::WriteInstalledProduct(m_store, 405, kGuidA, kFullProperties);

    CVInstalledProgram program;
    // Only the product code is set. The GUID must start empty, because a preset GUID makes the
    // lookup fail.
    program.m_nProductCode = 405;
    ASSERT_TRUE(CVInstallHelper::GetInstalledProgramInfo(program, m_store));
    EXPECT_EQ(program.m_nProductCode, 405);
    EXPECT_EQ(program.m_strProductGuid, kGuidA);
    EXPECT_EQ(program.m_strProductName, "Ombra Antivirus");
    EXPECT_EQ(program.m_strPublisher, "Ombra Labs");
    EXPECT_EQ(program.m_strVersion, "4.2.1033");
    EXPECT_EQ(program.m_nState, 5);
    EXPECT_EQ(program.m_nVersionMajor, 4);
    EXPECT_EQ(program.m_nVersionMinor, 2);
    EXPECT_EQ(program.m_nLanguage, 1033);
    EXPECT_EQ(program.m_strInstallLocation, "/opt/Ombra");

    // Registering B again (a repair) keeps its place in the list.
    ombra::test::WriteInstalledProduct(m_store, 405, kGuidB, {{"ProductName", "Older"}});
    CVInstalledProgram again;
    again.m_nProductCode = 405;
    ASSERT_TRUE(CVInstallHelper::GetInstalledProgramInfo(again, m_store));
    EXPECT_EQ(again.m_strProductGuid, kGuidA);

    // Without A, B is the one described.
    ASSERT_TRUE(CVInstallHelper::UnregisterInstalledProduct(m_store, kGuidA));
    CVInstalledProgram remaining;
    remaining.m_nProductCode = 405;
    ASSERT_TRUE(CVInstallHelper::GetInstalledProgramInfo(remaining, m_store));
    EXPECT_EQ(remaining.m_strProductGuid, kGuidB);
    EXPECT_EQ(remaining.m_nVersionMajor, 3);
}

// Writes the upgrade-code key by hand. Each DWORD value named by a GUID gives that product's
// position, and the highest position is described.
TEST_F(DetectionTest, ExplicitPositionsDecideTheOrderOverNames) {
    // A testbed may write the list itself: positions, not names, order it,
    // and values that are not product entries are passed over.
    const std::string key = std::string(CVInstallHelper::kInstallerUpgradeCodesKey) + "\\" +
                            CVInstallHelper::UpgradeCodeOf(411);
    // A at position 7 beats B at 2, even though B was written later.
    ASSERT_TRUE(m_store.SetDword(Hive::Machine, key, kGuidA, 7));
    ASSERT_TRUE(m_store.SetDword(Hive::Machine, key, kGuidB, 2));
    // A name that is not a GUID, and a GUID whose value is text, are skipped even though both say
    // 9.
    ASSERT_TRUE(m_store.SetDword(Hive::Machine, key, "not-a-guid", 9));
    ASSERT_TRUE(
        m_store.SetString(Hive::Machine, key, "{CCCCCCCC-1111-2222-3333-444444444444}", "9"));
    CVInstalledProgram program;
    program.m_nProductCode = 411;
    ASSERT_TRUE(CVInstallHelper::GetInstalledProgramInfo(program, m_store));
    EXPECT_EQ(program.m_strProductGuid, kGuidA);
    // No properties were written: every text is empty, every number 0.
    EXPECT_EQ(program.m_strProductName, "");
    EXPECT_EQ(program.m_nVersionMajor, 0);
    EXPECT_EQ(program.m_strInstallLocation, "");
}

// Texts under 1000 characters are kept and longer ones come back empty; InstallLocation is kept
// only up to 99 characters. Numbers accept at most four digits, skip leading blanks, stop at the
// first non-digit and read as 0 when no digit leads.
TEST_F(DetectionTest, UnreadablePropertiesComeBackEmpty) {
    const std::string location99 = "/" + std::string(98, 'l');
    ombra::test::WriteInstalledProduct(m_store, 410, kGuidA,
                                       {
                                           {"ProductName", std::string(999, 'n')},
                                           {"Publisher", std::string(1000, 'p')},
                                           {"State", "12345"},       // one digit too many
                                           {"VersionMajor", " 12x"}, // converts as far as it goes
                                           {"VersionMinor", "minor"},
                                           {"InstalledLanguage", "-7"},
                                           {"InstallLocation", location99},
                                       });
    const std::string key = std::string(CVInstallHelper::kInstallerProductsKey) + "\\" + kGuidA;
    // VersionString is rewritten as a DWORD; a value of the wrong type reads as an empty text.
    ASSERT_TRUE(m_store.SetDword(Hive::Machine, key, "VersionString", 4));

    CVInstalledProgram program;
    program.m_nProductCode = 410;
    ASSERT_TRUE(CVInstallHelper::GetInstalledProgramInfo(program, m_store));
    EXPECT_EQ(program.m_strProductName, std::string(999, 'n'));
    EXPECT_EQ(program.m_strPublisher, "");
    EXPECT_EQ(program.m_strVersion, "");
    EXPECT_EQ(program.m_nState, 0);
    EXPECT_EQ(program.m_nVersionMajor, 12);
    EXPECT_EQ(program.m_nVersionMinor, 0);
    EXPECT_EQ(program.m_nLanguage, -7);
    EXPECT_EQ(program.m_strInstallLocation, location99);

    // 100 characters exceeds the InstallLocation limit, so the field comes back empty.
    ASSERT_TRUE(m_store.SetString(Hive::Machine, key, "InstallLocation", location99 + "l"));
    CVInstalledProgram longer;
    longer.m_nProductCode = 410;
    ASSERT_TRUE(CVInstallHelper::GetInstalledProgramInfo(longer, m_store));
    EXPECT_EQ(longer.m_strInstallLocation, "");
}

// Every failed lookup leaves the record's GUID and texts exactly as they were given.
TEST_F(DetectionTest, ProductLookUpsThatFindNothing) {
    ombra::test::WriteInstalledProduct(m_store, 405, kGuidA, kFullProperties);
    struct Case {
        int32_t code;
        const char* presetGuid;
    };
    const Case cases[] = {
        {300, ""},     // out of range
        {999, ""},     // out of range
        {-405, ""},    // out of range
        {403, ""},     // in range, no upgrade code
        {411, ""},     // not installed
        {405, kGuidB}, // the record names a product already
    };
    for (const Case& c : cases) {
        CVInstalledProgram program;
        program.m_nProductCode = c.code;
        // For the last case, a GUID already set makes the call refuse even though 405 is
        // installed.
        program.m_strProductGuid = c.presetGuid;
        EXPECT_FALSE(CVInstallHelper::GetInstalledProgramInfo(program, m_store)) << c.code;
        EXPECT_EQ(program.m_strProductGuid, c.presetGuid) << c.code;
        EXPECT_EQ(program.m_strProductName, "") << c.code;
    }
}

TEST_F(DetectionTest, ProductCodeInstalled) {
    EXPECT_FALSE(CVInstallHelper::IsProductCodeInstalled(405, m_store));
    ombra::test::WriteInstalledProduct(m_store, 405, kGuidA, kFullProperties);
    // 401 and 402 share one upgrade code, so either finds the other.
    ombra::test::WriteInstalledProduct(m_store, 401, kGuidB, {});
    struct Case {
        int32_t code;
        bool installed;
    };
    for (const Case& c : {Case{405, true}, Case{401, true}, Case{402, true}, Case{411, false},
                          Case{410, false}, Case{495, false}, Case{1000, false}}) {
        EXPECT_EQ(CVInstallHelper::IsProductCodeInstalled(c.code, m_store), c.installed) << c.code;
    }
    // The environment's own store is the sandbox's.
    EXPECT_TRUE(CVInstallHelper::IsProductCodeInstalled(405));

    ASSERT_TRUE(CVInstallHelper::UnregisterInstalledProduct(m_store, kGuidA));
    EXPECT_FALSE(CVInstallHelper::IsProductCodeInstalled(405, m_store));
    // A second unregistration finds nothing to remove and returns false.
    EXPECT_FALSE(CVInstallHelper::UnregisterInstalledProduct(m_store, kGuidA));
}

// GUIDs must have the braced 8-4-4-4-12 hex form. The rows cover an empty text, missing braces, a
// short last group, a wrong separator, a non-hex digit and path text. The same rule is applied to
// the upgrade-code argument.
TEST_F(DetectionTest, RegistrationRefusesMalformedGuids) {
    const std::string upgrade = CVInstallHelper::UpgradeCodeOf(405);
    for (const char* guid :
         {"", "AAAAAAAA-1111-2222-3333-444444444444", "{AAAAAAAA-1111-2222-3333-44444444444}",
          "{AAAAAAAA_1111-2222-3333-444444444444}", "{GAAAAAAA-1111-2222-3333-444444444444}",
          "{..\\..\\x}"}) {
        EXPECT_FALSE(CVInstallHelper::RegisterInstalledProduct(m_store, upgrade, guid, {})) << guid;
        EXPECT_FALSE(CVInstallHelper::RegisterInstalledProduct(m_store, guid, kGuidA, {})) << guid;
    }
    // None of the refused calls left a registration behind.
    EXPECT_FALSE(CVInstallHelper::IsProductCodeInstalled(405, m_store));
}

// ---------------------------------------------------------------------------
// Runtime prerequisite
// ---------------------------------------------------------------------------

TEST_F(DetectionTest, DotNet4Installed) {
    struct Case {
        const char* what;
        std::optional<SettingsValue> client; // nullopt: no key; a String "" value: key only
        std::optional<SettingsValue> full;
        bool installed;
    };
    const SettingsValue one{ValueType::Dword, uint32_t{1}};
    const SettingsValue zero{ValueType::Dword, uint32_t{0}};
    const SettingsValue text{ValueType::String, std::string("1")};
    // When the client key exists, it alone decides: its install value must be a nonzero DWORD. A
    // missing value, a 0 or a text value means "not installed" even when the full key says 1.
    // Without the client key, the full key's DWORD decides.
    const std::vector<Case> cases = {
        {"neither key", std::nullopt, std::nullopt, false},
        {"client profile", one, std::nullopt, true},
        {"client profile, other number", SettingsValue{ValueType::Dword, uint32_t{7}}, std::nullopt,
         true},
        {"full framework only", std::nullopt, one, true},
        {"full framework with 0", std::nullopt, zero, false},
        {"client 0 hides the full framework", zero, one, false},
        {"client key without the value hides the full framework", SettingsValue{}, one, false},
        {"a text is not the number", text, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Each case starts by deleting this subtree, then writes only its own keys.
        m_store.DeleteKey(Hive::Machine, "SOFTWARE\\Microsoft");
        const std::pair<const char*, const std::optional<SettingsValue>*> keys[] = {
            {CVInstallHelper::kDotNet4ClientKey, &c.client},
            {CVInstallHelper::kDotNet4FullKey, &c.full}};
        for (const auto& [key, value] : keys) {
            if (!*value) {
                continue;
            }
            ASSERT_TRUE(m_store.CreateKey(Hive::Machine, key));
            // An empty String marks "key only": the key is created, but no install value is
            // written.
            const bool keyOnly = (*value)->type == ValueType::String &&
                                 std::get<std::string>((*value)->data).empty();
            if (!keyOnly) {
                ASSERT_TRUE(m_store.SetValue(Hive::Machine, key,
                                             CVInstallHelper::kDotNet4InstallValue, **value));
            }
        }
        EXPECT_EQ(CVInstallHelper::IsDotNet4Installed(m_store), c.installed) << c.what;
        // The overload without a store must give the same answer from the sandbox's store.
        EXPECT_EQ(CVInstallHelper::IsDotNet4Installed(), c.installed) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Incompatible-programs library
// ---------------------------------------------------------------------------

TEST(IncompatibleList, SplitsTrimsAndStopsAtABlankField) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    // Fields are split at ';' and trimmed of blanks, tabs, CR and LF. Empty fields are skipped
    // ("A; B ;; C", ";;A;"), but a field made only of blanks ends the list, so "A; ;B" gives just
    // "A".
    const Case cases[] = {
        {"A; B ;; C", {"A", "B", "C"}},
        {"A; ;B", {"A"}},
        {";;A;", {"A"}},
        {"\tNorton 360 \r\n;Panda Dome", {"Norton 360", "Panda Dome"}},
        {"", {}},
        {" ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientUtils::SplitIncompatibleList(c.text), c.names) << c.text;
    }
}

// Adds a logger and an install folder, with an empty Definitions subfolder, under the sandbox's
// system root.
class IncompatibleProgramsTest : public DetectionTest {
protected:
    void SetUp() override {
        // The logger is destroyed before it is created, so each test logs with its own
        // configuration into the sandbox's state home.
        CClientLogger::Destroy();
        ASSERT_TRUE(CClientLogger::CreateAndConfigure(m_sandbox.StateHome(), "InstallOmbra"));
        // The verbose threshold lets the trace ("TRA") lines appear in the log.
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
        m_install = m_sandbox.SystemRoot() / "opt/Ombra";
        fs::create_directories(m_install / "Definitions");
    }
    void TearDown() override { CClientLogger::Destroy(); }

    // Path of the library built for these tests, which Plant copies into a folder.
    static fs::path StandIn() { return fs::path(INCOMPAT_DIR) / "IncompatiblePrograms.so"; }

    static void Plant(const fs::path& folder) {
        fs::create_directories(folder);
        // overwrite_existing lets a folder be planted again without failing.
        fs::copy_file(StandIn(), folder / "IncompatiblePrograms.so",
                      fs::copy_options::overwrite_existing);
    }

    // The log file is UTF-16 and is converted so substring matchers can search it.
    static std::string LogText() { return ombra::test::ReadUtf16File(CClientLogger::FilePath()); }

    static std::string Ours(const std::string& message) {
        // Lines written by the check itself carry the logger name and the function name, separated
        // by tabs.
        return "InstallOmbra\tClientUtils::CheckForIncompatibles:\t" + message;
    }

    fs::path m_install;
};

// First failure: the Definitions copy could not be loaded, and the install folder is tried next.
std::string DefinitionsFailed(const fs::path& path) {
    return "Load of dll [" + path.string() +
           "] failed. We will now check for the dll in the install dir. [Error ";
}
// Final failure, naming the library by its bare file name.
constexpr const char* kCannotCheck =
    "Load of dll [IncompatiblePrograms.so] failed. Cannot check for incompatible programs. [Error ";

TEST_F(IncompatibleProgramsTest, LibraryInDefinitionsReadsTheDefinitionsDataFile) {
    Plant(m_install / "Definitions");
    // In these data files, '#' lines are comments and "!raw" passes the rest of the line through
    // as reported text.
    ombra::test::WriteFile(m_install / "Definitions/incompats.dat", "# test\n!raw A; B ;; C\n");
    // The same name in the install folder itself must not be the one read.
    ombra::test::WriteFile(m_install / "incompats.dat", "!fail\n");

    // Found names are appended; entries already in the vector stay.
    std::vector<std::string> programs{"kept"};
    EXPECT_TRUE(ClientUtils::CheckForIncompatibles(programs, m_install));
    EXPECT_THAT(programs, ElementsAre("kept", "A", "B", "C"));
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("TRA \t"));
    EXPECT_THAT(log,
                HasSubstr("IncompatiblePrograms\tCheckForIncompatibles:\tReporting [A; B ;; C] "
                          "from [" +
                          (m_install / "Definitions/incompats.dat").string() + "]."));
    // Loading from Definitions succeeded at the first attempt, so no failure was logged.
    EXPECT_THAT(log, Not(HasSubstr("Load of dll")));
}

TEST_F(IncompatibleProgramsTest, LibraryAnswersThatEndTheCheck) {
    Plant(m_install / "Definitions");
    struct Case {
        const char* data;
        bool found;
        std::vector<std::string> names;
    };
    // Plain lines are reported as names. "!raw A; ;B" goes through the split rule and gives only
    // "A". A data file with no names gives false, and "!fail" gives false with no names even after
    // a listed one.
    const Case cases[] = {
        {"Norton 360\nPanda Dome\n", true, {"Norton 360", "Panda Dome"}},
        {"!raw A; ;B\n", true, {"A"}},
        {"# nothing installed\n", false, {}},
        {"Norton 360\n!fail\n", false, {}},
    };
    for (const Case& c : cases) {
        ombra::test::WriteFile(m_install / "Definitions/incompats.dat", c.data);
        std::vector<std::string> programs;
        EXPECT_EQ(ClientUtils::CheckForIncompatibles(programs, m_install), c.found) << c.data;
        EXPECT_EQ(programs, c.names) << c.data;
    }
}

// With no library anywhere, both load failures are logged in order: first the Definitions path,
// then the bare name.
TEST_F(IncompatibleProgramsTest, MissingLibraryIsLoggedAndReportsNothing) {
    std::vector<std::string> programs;
    EXPECT_FALSE(ClientUtils::CheckForIncompatibles(programs, m_install));
    EXPECT_THAT(programs, IsEmpty());
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("ERR \t"));
    EXPECT_THAT(
        log, HasSubstr(Ours(DefinitionsFailed(m_install / "Definitions/IncompatiblePrograms.so"))));
    EXPECT_THAT(log, HasSubstr(Ours(kCannotCheck)));
}

// Runs the test body in another current directory and comes back.
class CurrentDirectory {
public:
    // The previous directory is saved before the change so the destructor can return to it.
    explicit CurrentDirectory(const fs::path& folder) : m_previous(fs::current_path()) {
        fs::current_path(folder);
    }
    // The destructor restores the directory even when an ASSERT ends the test early.
    ~CurrentDirectory() { fs::current_path(m_previous); }

private:
    fs::path m_previous;
};

// The library and data files are planted in the current directory and its Definitions folder. The
// empty path, "." and "Definitions/.." are still refused, and nothing is loaded from there.
TEST_F(IncompatibleProgramsTest, LibraryInTheCurrentDirectoryIsNeverLoaded) {
    const fs::path planted = m_sandbox.Root() / "downloads";
    Plant(planted);
    Plant(planted / "Definitions");
    ombra::test::WriteFile(planted / "incompats.dat", "Planted\n");
    ombra::test::WriteFile(planted / "Definitions/incompats.dat", "Planted\n");
    const CurrentDirectory inPlanted(planted);

    for (const char* folder : {"", ".", "Definitions/.."}) {
        std::vector<std::string> programs;
        EXPECT_FALSE(ClientUtils::CheckForIncompatibles(programs, folder)) << folder;
        EXPECT_THAT(programs, IsEmpty()) << folder;
    }
    // No product installed: the records give no folder either.
    std::vector<std::string> programs;
    // The store overload finds no installed product, so it has no folder to try.
    EXPECT_FALSE(ClientUtils::CheckForIncompatibles(programs, m_store));
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr(Ours(kCannotCheck)));
    // No "Planted" text and no line from the library appear in the log, so the planted copies were
    // never loaded.
    EXPECT_THAT(log, Not(HasSubstr("Planted")));
    EXPECT_THAT(log, Not(HasSubstr("IncompatiblePrograms\tCheckForIncompatibles:")));
}

// The store overload takes the install folder from a product's InstallLocation record.
TEST_F(IncompatibleProgramsTest, InstallFolderComesFromTheInstallerRecords) {
    Plant(m_install / "Definitions");
    ombra::test::WriteFile(m_install / "Definitions/incompats.dat", "Norton 360\n");
    // Edition 411 is used when 405 is not installed.
    ombra::test::WriteInstalledProduct(m_store, 411, kGuidA,
                                       {{"InstallLocation", m_install.string()}});
    std::vector<std::string> programs;
    EXPECT_TRUE(ClientUtils::CheckForIncompatibles(programs, m_store));
    EXPECT_THAT(programs, ElementsAre("Norton 360"));

    // 405 comes first: its folder has no library, and the bare name is not
    // on this process's search path.
    const fs::path other = m_sandbox.SystemRoot() / "opt/Other";
    fs::create_directories(other);
    // Once 405 is registered, its folder is used and the check fails there instead of falling back
    // to 411's folder.
    ombra::test::WriteInstalledProduct(m_store, 405, kGuidB, {{"InstallLocation", other.string()}});
    programs.clear();
    EXPECT_FALSE(ClientUtils::CheckForIncompatibles(programs, m_store));
    EXPECT_THAT(LogText(),
                HasSubstr(Ours(DefinitionsFailed(other / "Definitions/IncompatiblePrograms.so"))));
}

// The Definitions folder has no library, so the first load fails. The bare-name load then finds
// the library and reads the install folder's data file, not the "!fail" one in Definitions.
TEST_F(IncompatibleProgramsTest, LibraryFoundByNameReadsTheInstallFolderDataFile) {
    ombra::test::WriteFile(m_install / "incompats.dat", "Norton 360\nPanda Dome\n");
    ombra::test::WriteFile(m_install / "Definitions/incompats.dat", "!fail\n");
    const fs::path logs = m_sandbox.Root() / "probe-logs";
    fs::create_directories(logs);
    const fs::path result = m_sandbox.Root() / "probe-result";
    // This lets the library be found by its bare name in the probe process.
    m_sandbox.SetEnv("LD_LIBRARY_PATH", INCOMPAT_DIR);

    platform::CProcessLauncher launcher;
    // The probe gets the install folder, the log folder and the result file as its arguments.
    const auto pid = launcher.Start(INCOMPAT_PROBE_EXE,
                                    {m_install.string(), logs.string(), result.string()}, nullptr);
    ASSERT_TRUE(pid);
    // The probe is given up to 60 seconds and must exit with code 0.
    EXPECT_EQ(launcher.Wait(*pid, std::chrono::seconds(60)), 0);

    // The result file holds 1 for "found", then one reported name per line.
    EXPECT_EQ(ombra::test::ReadFile(result), "1\nNorton 360\nPanda Dome\n");
    const std::string log = ombra::test::ReadUtf16File(logs / "InstallOmbra.csv");
    EXPECT_THAT(
        log, HasSubstr(Ours(DefinitionsFailed(m_install / "Definitions/IncompatiblePrograms.so"))));
    EXPECT_THAT(log, HasSubstr("Reporting [Norton 360;Panda Dome] from [" +
                               (m_install / "incompats.dat").string() + "]."));
    EXPECT_THAT(log, Not(HasSubstr("Cannot check")));
}

} // namespace
