/*
 * Checks CSettingsStore, which keeps typed values under backslash-separated keys in two hive
 * files: a user hive below the config home and a machine hive below the system root. A
 * default-built store finds both through the sandbox, and the two-path constructor points them
 * elsewhere. Each test drives the public calls and then checks results, files on disk, or a
 * freshly built store. Covered are type round trips, case folding, enumeration order, subtree
 * deletion, file modes, broken hive files, writers in several processes, and a root process
 * refusing a machine hive that another account owns.
 */
#include "platform/SettingsStore.h"

#include "tests/support/Sandbox.h"
#include "tests/support/ThrowawayUser.h"

#include <cstdio>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

using platform::CSettingsStore;
using platform::Hive;
using platform::SettingsValue;
using platform::ValueType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class SettingsStoreTest : public ombra::test::SandboxTest {
protected:
    // Where a default-built store puts the user hive; TheTwoHivesAreSeparateFiles pins this
    // through HivePath.
    fs::path UserHive() const { return m_sandbox.ConfigHome() / "Ombra/registry.sqlite"; }
    fs::path MachineHive() const {
        return m_sandbox.SystemRoot() / "var/lib/ombra/registry.sqlite";
    }

    CSettingsStore m_store;
};

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The cases cover edge values: an empty string and a string holding a NUL, an empty list next to a
// list of one empty string, 32- and 64-bit extremes, and empty binary data.
TEST_F(SettingsStoreTest, EveryTypeRoundTripsAndSurvivesReopening) {
    const std::vector<std::pair<std::string, SettingsValue>> cases = {
        {"Version", {ValueType::String, std::string("7.0.0.0")}},
        {"Empty", {ValueType::String, std::string()}},
        {"WithNul", {ValueType::String, std::string("a\0b", 3)}},
        {"Unicode", {ValueType::String, std::string("Grüße, 世界")}},
        {"Expand", {ValueType::ExpandString, std::string("%HOME%\\setup")}},
        {"NoStrings", {ValueType::MultiString, std::vector<std::string>{}}},
        {"OneEmptyString", {ValueType::MultiString, std::vector<std::string>{""}}},
        {"Strings", {ValueType::MultiString, std::vector<std::string>{"a", "", "b c"}}},
        {"DwordZero", {ValueType::Dword, uint32_t{0}}},
        {"DwordMax", {ValueType::Dword, uint32_t{0xFFFFFFFF}}},
        {"QwordBig", {ValueType::Qword, uint64_t{0x0102030405060708}}},
        {"QwordMax", {ValueType::Qword, ~uint64_t{0}}},
        {"NoBytes", {ValueType::Binary, std::vector<uint8_t>{}}},
        {"Bytes", {ValueType::Binary, std::vector<uint8_t>{0, 1, 0xFF, 0}}},
    };
    for (const auto& [name, value] : cases) {
        ASSERT_TRUE(m_store.SetValue(Hive::User, "Software\\Ombra", name, value)) << name;
    }
    // A separately built store must read back the same types and data after the writes.
    CSettingsStore reopened;
    for (CSettingsStore* store : {&m_store, &reopened}) {
        for (const auto& [name, value] : cases) {
            SCOPED_TRACE(name);
            auto read = store->QueryValue(Hive::User, "Software\\Ombra", name);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->type, value.type);
            EXPECT_EQ(read->data, value.data);
        }
    }
}

// Typed getters convert nothing. GetString takes String and ExpandString, returning %A%
// unexpanded, but not MultiString. GetDword takes only Dword and GetQword only Qword, so the
// string "12" and a Dword 12 read through the other getters give nullopt.
TEST_F(SettingsStoreTest, TypedReadsNeedTheStoredType) {
    const std::string key = "Types";
    ASSERT_TRUE(m_store.SetString(Hive::User, key, "Sz", "12"));
    ASSERT_TRUE(
        m_store.SetValue(Hive::User, key, "Expand", {ValueType::ExpandString, std::string("%A%")}));
    ASSERT_TRUE(m_store.SetDword(Hive::User, key, "Dword", 12));
    ASSERT_TRUE(m_store.SetQword(Hive::User, key, "Qword", 12));
    ASSERT_TRUE(m_store.SetValue(Hive::User, key, "Multi",
                                 {ValueType::MultiString, std::vector<std::string>{"12"}}));

    EXPECT_EQ(m_store.GetString(Hive::User, key, "Sz"), "12");
    EXPECT_EQ(m_store.GetDword(Hive::User, key, "Sz"), std::nullopt);
    EXPECT_EQ(m_store.GetQword(Hive::User, key, "Sz"), std::nullopt);
    EXPECT_EQ(m_store.GetString(Hive::User, key, "Expand"), "%A%");
    EXPECT_EQ(m_store.GetDword(Hive::User, key, "Dword"), 12u);
    EXPECT_EQ(m_store.GetString(Hive::User, key, "Dword"), std::nullopt);
    EXPECT_EQ(m_store.GetQword(Hive::User, key, "Dword"), std::nullopt);
    EXPECT_EQ(m_store.GetQword(Hive::User, key, "Qword"), 12u);
    EXPECT_EQ(m_store.GetDword(Hive::User, key, "Qword"), std::nullopt);
    EXPECT_EQ(m_store.GetString(Hive::User, key, "Multi"), std::nullopt);
    // A missing value also gives nullopt, which here looks the same as a wrong type.
    EXPECT_EQ(m_store.GetString(Hive::User, key, "Missing"), std::nullopt);
}

// The data's alternative must match the declared type exactly: a uint64 is not a Dword, a uint32
// is not a Qword, and a string is not Binary. A NUL inside a multi-string element is refused,
// although a plain String may hold one.
TEST_F(SettingsStoreTest, SetValueRefusesDataThatDoesNotFitTheType) {
    const std::vector<std::pair<std::string, SettingsValue>> cases = {
        {"number as string", {ValueType::String, uint32_t{5}}},
        {"list as expandable string", {ValueType::ExpandString, std::vector<std::string>{"a"}}},
        {"string as multi-string", {ValueType::MultiString, std::string("a")}},
        {"NUL inside a multi-string element",
         {ValueType::MultiString, std::vector<std::string>{std::string("a\0b", 3)}}},
        {"64 bits as dword", {ValueType::Dword, uint64_t{5}}},
        {"32 bits as qword", {ValueType::Qword, uint32_t{5}}},
        {"string as binary", {ValueType::Binary, std::string("00")}},
        {"unknown type", {static_cast<ValueType>(5), uint32_t{5}}},
    };
    // A value stored first lets the loop show that refused writes neither change an existing value
    // nor create a new one.
    ASSERT_TRUE(m_store.SetString(Hive::User, "K", "v", "before"));
    for (const auto& [label, value] : cases) {
        EXPECT_FALSE(m_store.SetValue(Hive::User, "K", "v", value)) << label;
        EXPECT_FALSE(m_store.SetValue(Hive::User, "K", "new", value)) << label;
    }
    EXPECT_EQ(m_store.GetString(Hive::User, "K", "v"), "before");
    EXPECT_THAT(m_store.EnumValues(Hive::User, "K"), ElementsAre("v"));
}

// Lookups fold case, and each key and value name keeps the spelling it was first stored with.
TEST_F(SettingsStoreTest, KeysAndNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    ASSERT_TRUE(m_store.SetString(Hive::User, "Software\\Ombra\\InstallOmbra", "Version", "1"));
    EXPECT_EQ(m_store.GetString(Hive::User, "SOFTWARE\\ombra\\installOMBRA", "VERSION"), "1");

    // A write under another spelling updates the same value. Enumeration still shows Ombra and
    // Version, while the data becomes 2.
    ASSERT_TRUE(m_store.SetString(Hive::User, "software\\OMBRA\\installombra", "version", "2"));
    EXPECT_THAT(m_store.EnumKeys(Hive::User, "software"), ElementsAre("Ombra"));
    EXPECT_THAT(m_store.EnumValues(Hive::User, "Software\\Ombra\\InstallOmbra"),
                ElementsAre("Version"));
    EXPECT_EQ(m_store.GetString(Hive::User, "Software\\Ombra\\InstallOmbra", "Version"), "2");

    // Stray backslashes do not make another key; the empty path is the root.
    EXPECT_TRUE(m_store.KeyExists(Hive::User, "\\\\Software\\\\Ombra\\"));
    EXPECT_EQ(m_store.GetString(Hive::User, "\\Software\\\\Ombra\\InstallOmbra\\", "Version"), "2");
    EXPECT_THAT(m_store.EnumKeys(Hive::User, "\\"), ElementsAre("Software"));
    // Ombra2 begins with an existing key's name but is a separate key, and it is absent.
    EXPECT_FALSE(m_store.KeyExists(Hive::User, "Software\\Ombra2"));

    // Letters beyond ASCII fold too.
    ASSERT_TRUE(m_store.SetString(Hive::User, "Ärger\\Ωmega\\Дом\\Łódź", "Ñame", "x"));
    EXPECT_EQ(m_store.GetString(Hive::User, "ärger\\ωMEGA\\дом\\łÓDŹ", "ñAME"), "x");
}

// CreateKey on Root\Alpha\Deep also makes Alpha, yet enumeration lists only direct children, so
// Deep never shows under Root.
TEST_F(SettingsStoreTest, EnumeratesDirectChildrenSortedWithoutRegardToCase) {
    for (const char* key : {"Root\\beta", "Root\\Alpha\\Deep", "Root\\gamma"}) {
        ASSERT_TRUE(m_store.CreateKey(Hive::User, key));
    }
    for (const char* name : {"b", "A", "c", ""}) {
        ASSERT_TRUE(m_store.SetDword(Hive::User, "Root", name, 1));
    }
    EXPECT_THAT(m_store.EnumKeys(Hive::User, "root"), ElementsAre("Alpha", "beta", "gamma"));
    // The empty value name is a name like any other and sorts first.
    EXPECT_THAT(m_store.EnumValues(Hive::User, "root"), ElementsAre("", "A", "b", "c"));
    EXPECT_THAT(m_store.EnumKeys(Hive::User, ""), ElementsAre("Root"));
    EXPECT_THAT(m_store.EnumValues(Hive::User, "Root\\Alpha"), IsEmpty());
    // A missing key enumerates as empty instead of failing.
    EXPECT_THAT(m_store.EnumKeys(Hive::User, "Missing"), IsEmpty());
    EXPECT_THAT(m_store.EnumValues(Hive::User, "Missing"), IsEmpty());
}

TEST_F(SettingsStoreTest, DeleteKeyRemovesTheWholeSubtreeAndNothingElse) {
    ASSERT_TRUE(m_store.SetString(Hive::User, "A", "v", "a"));
    ASSERT_TRUE(m_store.SetString(Hive::User, "A\\B", "v", "ab"));
    ASSERT_TRUE(m_store.SetString(Hive::User, "A\\B\\C", "v", "abc"));
    ASSERT_TRUE(m_store.CreateKey(Hive::User, "A\\B\\D\\E"));
    // Neighbours whose names start like the deleted key.
    ASSERT_TRUE(m_store.SetString(Hive::User, "A\\Bc", "v", "abc2"));
    ASSERT_TRUE(m_store.SetString(Hive::User, "A\\B]", "v", "bracket"));
    ASSERT_TRUE(m_store.SetString(Hive::User, "A\\B!", "v", "bang"));

    // The key is named here in other casing; the subtree is found by its folded names.
    EXPECT_TRUE(m_store.DeleteKey(Hive::User, "a\\b"));

    for (const char* gone : {"A\\B", "A\\B\\C", "A\\B\\D", "A\\B\\D\\E"}) {
        EXPECT_FALSE(m_store.KeyExists(Hive::User, gone)) << gone;
    }
    // Bc after B] is the order of lower-cased text (']' is 0x5D, 'c' is 0x63). With upper-cased
    // text, 'C' at 0x43 would sort first.
    EXPECT_THAT(m_store.EnumKeys(Hive::User, "A"), ElementsAre("B!", "B]", "Bc"));
    EXPECT_EQ(m_store.GetString(Hive::User, "A", "v"), "a");
    EXPECT_EQ(m_store.GetString(Hive::User, "A\\Bc", "v"), "abc2");
    EXPECT_EQ(m_store.GetString(Hive::User, "A\\B]", "v"), "bracket");
    EXPECT_EQ(m_store.GetString(Hive::User, "A\\B!", "v"), "bang");

    // The values went with the keys: a key made again starts empty.
    ASSERT_TRUE(m_store.CreateKey(Hive::User, "A\\B\\C"));
    EXPECT_THAT(m_store.EnumValues(Hive::User, "A\\B\\C"), IsEmpty());
    // A\B came back only as the parent of C, and its old value v is gone too.
    EXPECT_THAT(m_store.EnumValues(Hive::User, "A\\B"), IsEmpty());

    EXPECT_FALSE(m_store.DeleteKey(Hive::User, "Missing"));
    // Deleting the root by its empty path fails, so A and everything below it stay.
    EXPECT_FALSE(m_store.DeleteKey(Hive::User, ""));
    EXPECT_TRUE(m_store.KeyExists(Hive::User, "A"));
}

TEST_F(SettingsStoreTest, DeleteValueSaysWhetherThereWasOne) {
    ASSERT_TRUE(m_store.SetDword(Hive::User, "K", "Name", 1));
    // Both key and value name match regardless of case. The second call then finds nothing and
    // returns false.
    EXPECT_TRUE(m_store.DeleteValue(Hive::User, "k", "NAME"));
    EXPECT_FALSE(m_store.DeleteValue(Hive::User, "K", "Name"));
    EXPECT_EQ(m_store.QueryValue(Hive::User, "K", "Name"), std::nullopt);
    // Removing the last value leaves its key.
    EXPECT_TRUE(m_store.KeyExists(Hive::User, "K"));
}

TEST_F(SettingsStoreTest, TheTwoHivesAreSeparateFiles) {
    EXPECT_EQ(m_store.HivePath(Hive::User), UserHive());
    EXPECT_EQ(m_store.HivePath(Hive::Machine), MachineHive());

    ASSERT_TRUE(m_store.SetString(Hive::User, "Software\\Ombra", "Where", "user"));
    ASSERT_TRUE(m_store.SetString(Hive::Machine, "Software\\Ombra", "Where", "machine"));
    EXPECT_EQ(m_store.GetString(Hive::User, "Software\\Ombra", "Where"), "user");
    EXPECT_EQ(m_store.GetString(Hive::Machine, "Software\\Ombra", "Where"), "machine");

    // Deleting the machine hive's only top key leaves the user hive's copy, and both files stay on
    // disk.
    ASSERT_TRUE(m_store.DeleteKey(Hive::Machine, "Software"));
    EXPECT_EQ(m_store.GetString(Hive::User, "Software\\Ombra", "Where"), "user");
    EXPECT_TRUE(fs::is_regular_file(UserHive()));
    EXPECT_TRUE(fs::is_regular_file(MachineHive()));
}

// These are read-only calls on hives with no file. The root key counts as existing, everything
// else is absent, and deletes report false.
TEST_F(SettingsStoreTest, ReadingAHiveThatWasNeverWrittenFindsNothingAndCreatesNothing) {
    for (Hive hive : {Hive::User, Hive::Machine}) {
        EXPECT_EQ(m_store.QueryValue(hive, "Software\\Ombra", "Version"), std::nullopt);
        EXPECT_THAT(m_store.EnumKeys(hive, ""), IsEmpty());
        EXPECT_THAT(m_store.EnumValues(hive, ""), IsEmpty());
        EXPECT_TRUE(m_store.KeyExists(hive, ""));
        EXPECT_FALSE(m_store.KeyExists(hive, "Software"));
        EXPECT_FALSE(m_store.DeleteValue(hive, "Software", "Version"));
        EXPECT_FALSE(m_store.DeleteKey(hive, "Software"));
    }
    // No read created folders on the way to either hive.
    EXPECT_FALSE(fs::exists(UserHive().parent_path()));
    EXPECT_FALSE(fs::exists(m_sandbox.SystemRoot() / "var"));

    // A hive written by someone else after our first look is found.
    CSettingsStore other;
    ASSERT_TRUE(other.SetDword(Hive::Machine, "Later", "v", 3));
    // So the absence of a hive is checked again later, not remembered from the first look.
    EXPECT_EQ(m_store.GetDword(Hive::Machine, "Later", "v"), 3u);
}

TEST_F(SettingsStoreTest, UserHiveIsPrivateAndMachineHiveReadableByAll) {
    // Whatever the umask: one that opens everything, one that closes it.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const fs::path root = m_sandbox.Root() / ("umask" + std::to_string(mask));
        const fs::path userHive = root / "config/Ombra/registry.sqlite";
        const fs::path machineHive = root / "var/lib/ombra/registry.sqlite";
        fs::create_directories(userHive.parent_path());
        // A folder left too open by someone is tightened as well.
        fs::permissions(userHive.parent_path(), fs::perms(0755));
        // Paths go below a separate root per mask, so each pass creates its folders and hives
        // afresh.
        CSettingsStore store(userHive, machineHive);
        // The umask is restored before the asserts, because a failing ASSERT returns at once and
        // would leave the process mask changed.
        const mode_t saved = ::umask(mask);
        const bool user = store.SetString(Hive::User, "K", "v", "x");
        const bool machine = store.SetString(Hive::Machine, "K", "v", "x");
        ::umask(saved);
        ASSERT_TRUE(user);
        ASSERT_TRUE(machine);
        // The pre-made 0755 folder is narrowed to 0700 and the hive is 0600, under either mask.
        EXPECT_EQ(ModeOf(userHive.parent_path()), 0700u);
        EXPECT_EQ(ModeOf(userHive), 0600u);
        // Folders that only their owner changes: as root, the hive stays
        // one that root trusts and reads again.
        for (const char* folder : {"var", "var/lib", "var/lib/ombra"}) {
            EXPECT_EQ(ModeOf(root / folder), 0755u) << folder;
        }
        // Both masks give the same modes, so the modes do not follow the umask.
        EXPECT_EQ(ModeOf(machineHive), 0644u);
        CSettingsStore again(userHive, machineHive);
        EXPECT_EQ(again.GetString(Hive::Machine, "K", "v"), "x");
        // An empty refusal text means the reopened store accepted the machine hive.
        EXPECT_EQ(again.MachineHiveRefusal(), "");
    }
}

TEST_F(SettingsStoreTest, AnUnusableHiveFileGivesFailuresNotCrashes) {
    // Each case spoils a hive in its folder and gives the hive's path.
    const std::vector<std::pair<std::string, std::function<fs::path(const fs::path&)>>> cases = {
        {"not a database",
         [](const fs::path& folder) {
             ombra::test::WriteFile(folder / "registry.sqlite", std::string(4096, 'x'));
             return folder / "registry.sqlite";
         }},
        {"a folder",
         [](const fs::path& folder) {
             fs::create_directory(folder / "registry.sqlite");
             return folder / "registry.sqlite";
         }},
        {"below a file",
         [](const fs::path& folder) {
             ombra::test::WriteFile(folder / "file", "x");
             // Its parent is a regular file, so neither the hive nor its folder can be made.
             return folder / "file" / "registry.sqlite";
         }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const fs::path folder = m_sandbox.Root() / ("broken" + std::to_string(i));
        fs::create_directories(folder);
        const fs::path hive = cases[i].second(folder);
        // Only a regular file has content to compare; the folder and below-a-file cases compare
        // empty strings.
        auto contents = [&] {
            return fs::is_regular_file(hive) ? ombra::test::ReadFile(hive) : std::string();
        };
        const std::string before = contents();

        CSettingsStore store(hive, folder / "machine.sqlite");
        EXPECT_FALSE(store.SetString(Hive::User, "K", "v", "x"));
        EXPECT_FALSE(store.CreateKey(Hive::User, "K"));
        EXPECT_EQ(store.GetString(Hive::User, "K", "v"), std::nullopt);
        EXPECT_THAT(store.EnumKeys(Hive::User, ""), IsEmpty());
        EXPECT_THAT(store.EnumValues(Hive::User, ""), IsEmpty());
        // Unlike a hive with no file, a broken hive does not even report the root key.
        EXPECT_FALSE(store.KeyExists(Hive::User, ""));
        EXPECT_FALSE(store.DeleteKey(Hive::User, "K"));
        EXPECT_FALSE(store.DeleteValue(Hive::User, "K", "v"));
        // The unusable bytes were not replaced by a new hive.
        EXPECT_EQ(contents(), before);
        // The other hive is unaffected.
        EXPECT_TRUE(store.SetString(Hive::Machine, "K", "v", "x"));
    }
}

// Four forked children write 25 values and 25 keys each, all at once and each through its own
// store. No write may fail, and all 100 of each must be present afterwards.
TEST_F(SettingsStoreTest, ProcessesWritingAtTheSameTimeLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kWritesEach = 25;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    // Flushes stdio buffers so text still pending in the parent is not written again by each
    // child.
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // All children start writing when the parent closes the gate.
            ::close(gate[1]);
            char byte;
            // Blocks until read sees end of file, which happens only when every write end is
            // closed, the parent's included.
            while (::read(gate[0], &byte, 1) > 0) {
            }
            CSettingsStore store;
            int failures = 0;
            for (int i = 0; i < kWritesEach; ++i) {
                const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
                // Child 2's write 7 stores 2007 under p2-7, so each value names its writer.
                failures += !store.SetDword(Hive::User, "Shared", name, p * 1000 + i);
                failures += !store.CreateKey(Hive::User, "Shared\\Keys\\" + name);
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // The parent's closing of the gate released the children. Each must exit normally with 0,
    // meaning none of its 50 writes failed.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // All 100 values and 100 keys arrived, so no concurrent write was lost.
    EXPECT_EQ(m_store.EnumValues(Hive::User, "Shared").size(), size_t{kProcesses * kWritesEach});
    EXPECT_EQ(m_store.EnumKeys(Hive::User, "Shared\\Keys").size(),
              size_t{kProcesses * kWritesEach});
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kWritesEach; ++i) {
            const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
            EXPECT_EQ(m_store.GetDword(Hive::User, "Shared", name), uint32_t(p * 1000 + i));
        }
    }
}

} // namespace

namespace {

// A root process and a machine hive that another account can change.
class MachineHivePrivilegeTest : public SettingsStoreTest {
protected:
    // Skips unless a throw-away account could be made, which needs root.
    void SetUp() override {
        if (!m_user.Valid()) {
            GTEST_SKIP() << "needs root to make a throw-away user";
        }
    }
    // Removes the temporary folder that holds the throw-away user's home.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    // Declared before m_user so it is set first; m_user's home lies inside it.
    fs::path m_base = ombra::test::MakeReachableTempFolder("ombra-hive");
    ombra::test::ThrowawayUser m_user{m_base / "home"};
};

// Root writes both hives, then hands the machine hive over to the throw-away account.
TEST_F(MachineHivePrivilegeTest, RootLeavesAHiveAloneThatSomeoneElseCanChange) {
    ASSERT_TRUE(m_store.SetString(Hive::Machine, "Software\\Ombra", "Setting", "root's"));
    ASSERT_TRUE(m_store.SetString(Hive::User, "Software\\Ombra", "Setting", "user's"));
    const std::string before = ombra::test::ReadFile(MachineHive());
    ASSERT_EQ(::chown(MachineHive().c_str(), m_user.User().uid, m_user.User().gid), 0);

    CSettingsStore store;
    // Every machine-hive call now fails or finds nothing, even for the root key, and the file's
    // bytes stay as they were.
    EXPECT_EQ(store.GetString(Hive::Machine, "Software\\Ombra", "Setting"), std::nullopt);
    EXPECT_THAT(store.EnumKeys(Hive::Machine, ""), IsEmpty());
    EXPECT_THAT(store.EnumValues(Hive::Machine, "Software\\Ombra"), IsEmpty());
    EXPECT_FALSE(store.KeyExists(Hive::Machine, ""));
    EXPECT_FALSE(store.KeyExists(Hive::Machine, "Software"));
    EXPECT_FALSE(store.SetString(Hive::Machine, "Software\\Ombra", "Setting", "changed"));
    EXPECT_FALSE(store.CreateKey(Hive::Machine, "Other"));
    EXPECT_FALSE(store.DeleteValue(Hive::Machine, "Software\\Ombra", "Setting"));
    EXPECT_FALSE(store.DeleteKey(Hive::Machine, "Software"));
    EXPECT_TRUE(ombra::test::ReadFile(MachineHive()) == before) << "the hive changed";
    // The refusal names the hive, its owner's uid and the requirement that root own it.
    EXPECT_EQ(store.MachineHiveRefusal(), MachineHive().string() + " belongs to uid " +
                                              std::to_string(m_user.User().uid) + ", not to root");
    // The user hive is not the machine's.
    EXPECT_EQ(store.GetString(Hive::User, "Software\\Ombra", "Setting"), "user's");

    // Given back to root, the same hive is read again.
    ASSERT_EQ(::chown(MachineHive().c_str(), 0, 0), 0);
    // Another fresh store, built once ownership is back with root, reads the old value. So the
    // refusal left the data intact.
    CSettingsStore restored;
    EXPECT_EQ(restored.GetString(Hive::Machine, "Software\\Ombra", "Setting"), "root's");
    EXPECT_EQ(restored.MachineHiveRefusal(), "");
}

} // namespace
