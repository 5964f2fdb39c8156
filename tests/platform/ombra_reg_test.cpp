#include "platform/SettingsStore.h"

#include "tests/platform/ToolRunner.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

using ombra::test::RunTool;
using ombra::test::ToolResult;
using platform::CSettingsStore;
using platform::Hive;
using platform::SettingsValue;
using platform::ValueType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

class OmbraRegTest : public ombra::test::SandboxTest {
protected:
    ToolResult Reg(std::vector<std::string> args) {
        args.insert(args.begin(), OMBRA_REG_EXE);
        return RunTool(args, m_sandbox.Tmp());
    }

    // Runs ombra-reg and expects it to succeed.
    void Ok(const std::vector<std::string>& args) {
        const ToolResult result = Reg(args);
        EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(args) << ": " << result.err;
    }

    CSettingsStore m_store;
};

TEST_F(OmbraRegTest, AddedValuesAreQueriedInTheirTypesAndDeleted) {
    const std::string key = "HKCU\\Software\\Ombra";
    Ok({"add", key, "/v", "Version", "/d", "7.0 beta"});
    Ok({"add", key, "/ve", "/d", "main"});
    Ok({"add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "0x10"});
    Ok({"add", key, "/v", "Big", "/t", "reg_qword", "/d", "18446744073709551615"});
    Ok({"add", key, "/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10"});
    Ok({"add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%HOME%\\x"});
    Ok({"add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b c"});
    Ok({"add", key + "\\Sub"});

    const ToolResult query = Reg({"query", "hkey_current_user\\Software\\Ombra\\"});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    EXPECT_EQ(query.out, "HKEY_CURRENT_USER\\Software\\Ombra\n"
                         "    (Default)    REG_SZ    main\n"
                         "    Big    REG_QWORD    0xffffffffffffffff\n"
                         "    Bin    REG_BINARY    00FF10\n"
                         "    Count    REG_DWORD    0x10\n"
                         "    List    REG_MULTI_SZ    a\\0b c\n"
                         "    Path    REG_EXPAND_SZ    %HOME%\\x\n"
                         "    Version    REG_SZ    7.0 beta\n"
                         "\n"
                         "HKEY_CURRENT_USER\\Software\\Ombra\\Sub\n");

    // What the tool wrote is what the program reads.
    EXPECT_EQ(m_store.GetDword(Hive::User, "Software\\Ombra", "Count"), 16u);
    EXPECT_EQ(m_store.GetQword(Hive::User, "Software\\Ombra", "Big"), ~uint64_t{0});
    EXPECT_EQ(m_store.GetString(Hive::User, "Software\\Ombra", ""), "main");

    const ToolResult one = Reg({"query", key, "/v", "Count"});
    EXPECT_EQ(one.out, "HKEY_CURRENT_USER\\Software\\Ombra\n    Count    REG_DWORD    0x10\n");

    Ok({"delete", key, "/v", "count", "/f"});
    EXPECT_EQ(m_store.QueryValue(Hive::User, "Software\\Ombra", "Count"), std::nullopt);
    EXPECT_EQ(Reg({"query", key, "/v", "Count"}).exitCode, 1);

    Ok({"delete", key, "/ve", "/f"});
    EXPECT_EQ(m_store.QueryValue(Hive::User, "Software\\Ombra", ""), std::nullopt);

    Ok({"delete", key, "/va", "/f"});
    EXPECT_THAT(m_store.EnumValues(Hive::User, "Software\\Ombra"), IsEmpty());
    EXPECT_TRUE(m_store.KeyExists(Hive::User, "Software\\Ombra\\Sub"));

    Ok({"delete", key, "/f"});
    EXPECT_FALSE(m_store.KeyExists(Hive::User, "Software\\Ombra"));
    EXPECT_EQ(Reg({"query", key}).exitCode, 1);
}

TEST_F(OmbraRegTest, DataIsParsedForEachType) {
    struct Case {
        std::vector<std::string> options;
        SettingsValue expected;
    };
    const std::vector<Case> cases = {
        {{"/d", "plain text"}, {ValueType::String, std::string("plain text")}},
        {{}, {ValueType::String, std::string()}},
        {{"/t", "REG_DWORD"}, {ValueType::Dword, uint32_t{0}}},
        {{"/t", "REG_DWORD", "/d", "4294967295"}, {ValueType::Dword, uint32_t{0xFFFFFFFF}}},
        {{"/t", "REG_DWORD", "/d", "0XfF"}, {ValueType::Dword, uint32_t{255}}},
        {{"/t", "REG_QWORD", "/d", "4294967296"}, {ValueType::Qword, uint64_t{0x100000000}}},
        {{"/t", "REG_MULTI_SZ", "/d", ""}, {ValueType::MultiString, std::vector<std::string>{}}},
        {{"/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b,,c"},
         {ValueType::MultiString, std::vector<std::string>{"a", "b", "", "c"}}},
        {{"/t", "REG_BINARY", "/d", ""}, {ValueType::Binary, std::vector<uint8_t>{}}},
        {{"/t", "REG_BINARY", "/d", "DEADbeef00"},
         {ValueType::Binary, std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(cases[i].options));
        const std::string name = "v" + std::to_string(i);
        std::vector<std::string> args = {"add", "HKCU\\Parse", "/v", name};
        args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
        Ok(args);
        auto value = m_store.QueryValue(Hive::User, "Parse", name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, cases[i].expected.type);
        EXPECT_EQ(value->data, cases[i].expected.data);
    }
}

TEST_F(OmbraRegTest, FailuresExitWithOneAndOneLineOfError) {
    ASSERT_TRUE(m_store.SetString(Hive::User, "Software", "Kept", "yes"));
    // The machine hive cannot be made: a file sits where its folders go.
    ombra::test::WriteFile(m_sandbox.SystemRoot() / "var", "in the way");

    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob", "HKCU\\Software"},
        {"query"},
        {"query", "HKXX\\Software"},
        {"query", "HKCU\\Missing"},
        {"query", "HKCU\\Software", "/v", "Nope"},
        {"query", "HKCU\\Software", "/f"},
        {"query", "HKCU\\Software", "stray"},
        {"add", "HKCU\\Software", "/v"},
        {"add", "HKCU\\Software", "/v", "a", "/ve"},
        {"add", "HKCU\\Software", "/v", "n", "/t", "REG_NOPE"},
        {"add", "HKCU\\Software", "/v", "n", "/t", "REG_DWORD", "/d", "12x"},
        {"add", "HKCU\\Software", "/v", "n", "/t", "REG_DWORD", "/d", "-1"},
        {"add", "HKCU\\Software", "/v", "n", "/t", "REG_DWORD", "/d", "0x100000000"},
        {"add", "HKCU\\Software", "/v", "n", "/t", "REG_QWORD", "/d", "0x"},
        {"add", "HKCU\\Software", "/v", "n", "/t", "REG_BINARY", "/d", "ABC"},
        {"add", "HKCU\\Software", "/v", "n", "/t", "REG_BINARY", "/d", "GG"},
        {"add", "HKCU\\Software", "/v", "n", "/t", "REG_SZ", "/s", ","},
        {"add", "HKLM\\Software", "/v", "n", "/d", "1", "/f"},
        {"delete", "HKCU", "/f"},
        {"delete", "HKCU\\Missing", "/f"},
        {"delete", "HKCU\\Software", "/v", "Nope", "/f"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ToolResult result = Reg(args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.err, StartsWith("ERROR: "));
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
        EXPECT_EQ(result.out, "");
    }
    // Nothing was written by the failed calls.
    EXPECT_THAT(m_store.EnumValues(Hive::User, "Software"), ElementsAre("Kept"));
    EXPECT_THAT(m_store.EnumKeys(Hive::User, ""), ElementsAre("Software"));
}

TEST_F(OmbraRegTest, WithoutForceNothingIsOverwrittenOrDeleted) {
    // Input is not a terminal here, so nobody can answer yes.
    Ok({"add", "HKCU\\Software\\Ombra", "/v", "Version", "/d", "1"});
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add", "HKCU\\Software\\Ombra", "/v", "Version", "/d", "2"},
             {"delete", "HKCU\\Software\\Ombra", "/v", "Version"},
             {"delete", "HKCU\\Software\\Ombra", "/va"},
             {"delete", "HKCU\\Software"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ToolResult result = Reg(args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.err, HasSubstr("/f"));
    }
    EXPECT_EQ(m_store.GetString(Hive::User, "Software\\Ombra", "Version"), "1");
}

TEST_F(OmbraRegTest, RecursiveQueryShowsEveryKeyBelow) {
    Ok({"add", "HKCU\\Top", "/v", "a", "/d", "1"});
    Ok({"add", "HKCU\\Top\\Mid\\Leaf", "/v", "b", "/t", "REG_DWORD", "/d", "2"});
    Ok({"add", "HKCU\\Top\\Empty"});

    const ToolResult result = Reg({"query", "HKCU\\Top", "/s"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "HKEY_CURRENT_USER\\Top\n"
                          "    a    REG_SZ    1\n"
                          "\n"
                          "HKEY_CURRENT_USER\\Top\\Empty\n"
                          "\n"
                          "HKEY_CURRENT_USER\\Top\\Mid\n"
                          "\n"
                          "HKEY_CURRENT_USER\\Top\\Mid\\Leaf\n"
                          "    b    REG_DWORD    0x2\n");
}

TEST_F(OmbraRegTest, MachineKeysGoToTheMachineHive) {
    Ok({"add", "HKLM\\Software\\Ombra", "/v", "InstallDir", "/d", "/opt/ombra"});
    EXPECT_EQ(m_store.GetString(Hive::Machine, "Software\\Ombra", "InstallDir"), "/opt/ombra");
    EXPECT_FALSE(m_store.KeyExists(Hive::User, "Software"));
    EXPECT_TRUE(fs::exists(m_sandbox.SystemRoot() / "var/lib/ombra/registry.sqlite"));
    EXPECT_THAT(Reg({"query", "HKEY_LOCAL_MACHINE\\Software\\Ombra", "/v", "installdir"}).out,
                HasSubstr("REG_SZ    /opt/ombra"));
}

TEST_F(OmbraRegTest, HelpPrintsUsage) {
    const ToolResult result = Reg({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.out, HasSubstr("ombra-reg query"));
    EXPECT_EQ(result.err, "");
}

} // namespace
