// The removal SDK driver: worker steps 2 to 5 on their own thread with the
// SDK stand-in, reporting to a page that records what it is told.
#include "tests/removal/RemovalFixture.h"
#include "tests/ui/StepPage.h"
#include "ui/StepOwner.h"
#include "worker/InstallSteps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

class SdkDriverTest : public RemovalTest {
protected:
    // Runs the step and waits for its thread to end and its one message.
    Message RunStep(int step) {
        m_page.m_messages.clear();
        std::weak_ptr<CInstallSteps> running;
        {
            auto owner = std::make_shared<ui::CPageStepOwner>(m_page.Handle(), nullptr, m_removal);
            auto worker = CInstallSteps::Create(*m_app, owner, step);
            running = worker;
            worker->Resume();
        }
        EXPECT_TRUE(WaitFor([&] { return running.expired() && !m_page.m_messages.empty(); }))
            << "step " << step << " did not report";
        return m_page.m_messages.empty() ? Message{} : m_page.m_messages.back();
    }

    // Puts the SDK folder in place as step 2 leaves it.
    void Unpacked(const fs::path& library, const std::string& definitions) {
        fs::create_directories(SdkFolder());
        fs::copy_file(SignedSdk(library), SdkFolder() / WinnowSdk::kLibraryName,
                      fs::copy_options::overwrite_existing);
        WriteFile(SdkFolder() / "WinnowDefinitions.txt", definitions);
    }

    StepPage m_page;
    std::shared_ptr<CRemovalFields> m_removal = std::make_shared<CRemovalFields>();
};

TEST_F(SdkDriverTest, Step2UnpacksBothPackagesIntoTheSdkFolder) {
    Serve(SdkPackage(), DefinitionsPackage(DefinitionsFor(false)));
    EXPECT_EQ(RunStep(2), (Message{32869, 1, 0}));
    EXPECT_EQ(ReadFile(SdkFolder() / "WinnowSdk.so"), ReadFile(SignedSdk()));
    EXPECT_EQ(ReadFile(SdkFolder() / "WinnowDefinitions.txt"), DefinitionsFor(false));
    EXPECT_EQ(m_removal->m_strWinnowExtractFolder, SdkFolder().string());
    EXPECT_TRUE(Logged("Successfully extracted zip file=<" + m_removal->m_strWinnowDefsPackage +
                       "> to folder=<" + SdkFolder().string() + ">."));
}

// A definitions package that cannot be unpacked fails the step although the
// library was unpacked, and nothing lands outside the SDK folder.
TEST_F(SdkDriverTest, CorruptDefinitionsPackageFailsStep2AndWritesNothingOutside) {
    struct Case {
        const char* what;
        std::string package;
    };
    const std::string whole = DefinitionsPackage(DefinitionsFor(false));
    const Case cases[] = {
        {"truncated", whole.substr(0, 40)},
        {"escaping entry", ZipOf({{"WinnowDefinitions.txt", DefinitionsFor(false)},
                                  {"../../escaped.txt", "outside"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(SdkFolder());
        Serve(SdkPackage(), c.package);
        EXPECT_EQ(RunStep(2), (Message{32869, 0, 0}));
        EXPECT_TRUE(fs::exists(SdkFolder() / "WinnowSdk.so"));
        EXPECT_TRUE(m_removal->m_strWinnowExtractFolder.empty());
        EXPECT_TRUE(Logged("Failed to extract zip file.  Can not extract zip file=<" +
                           m_removal->m_strWinnowDefsPackage + ">"));
        for (const auto& entry : fs::recursive_directory_iterator(m_sandbox.Root())) {
            EXPECT_NE(entry.path().filename(), "escaped.txt") << entry.path();
        }
    }
}

// A library without all six exports is unloaded at once, whatever the step.
TEST_F(SdkDriverTest, LibraryLackingAnExportIsUnloadedAndReportsZero) {
    Unpacked(StandInSdkWithoutUninstall(), DefinitionsFor(false));
    AddKnownProducts();
    struct Case {
        int step;
        Message expected;
        const char* line;
    };
    const Case cases[] = {
        {3, {32870, 0, 0}, "Failed to load WINNOW DLL.  Cannot scan."},
        {4, {32871, 0, 0}, "Failed to load WINNOW DLL.  Cannot register boot actions."},
        {5, {32872, 0, 0}, "Failed to load WINNOW DLL.  Cannot perform post boot actions."},
    };
    const std::string library = (SdkFolder() / WinnowSdk::kLibraryName).string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(RunStep(c.step), c.expected);
        EXPECT_TRUE(Logged(c.line));
        EXPECT_FALSE(WinnowSdk::IsWinnowSdkLoaded());
        EXPECT_EQ(::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "the library is still mapped";
    }
    // Nothing was called: the traces are all still there.
    EXPECT_TRUE(EntryPresent());
    EXPECT_TRUE(PackagePresent());
    EXPECT_FALSE(SdkInstalled());
}

TEST_F(SdkDriverTest, MissingLibraryReportsZeroForTheScan) {
    EXPECT_EQ(RunStep(3), (Message{32870, 0, 0}));
    EXPECT_TRUE(Logged("Failed to load WINNOW DLL.  Cannot scan."));
    EXPECT_TRUE(Logged("WINNOW scan complete.  Success=<0>, ProductsFound=<0>."));
}

// The SDK stays installed after a scan with findings (for the boot
// actions) and is uninstalled after an empty or failed one.
TEST_F(SdkDriverTest, ScanReportsItsCountAndUninstallsUnlessItFoundProducts) {
    struct Case {
        const char* what;
        bool traces;
        std::string extra;
        Message expected;
        bool staysInstalled;
        const char* line;
    };
    const Case cases[] = {
        {"two found",
         true,
         "",
         {32870, 1, 2},
         true,
         "WINNOW scan succeeded and products were found."},
        {"none found",
         false,
         "",
         {32870, 1, 0},
         false,
         "WINNOW scan succeeded but no products were found.  Uninstalling WINNOW DLL."},
        {"scan fails",
         true,
         "fail scan\n",
         {32870, 0, 0},
         false,
         "WINNOW scan failed.  Uninstalling WINNOW DLL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_store.DeleteKey(platform::Hive::Machine, CVInstallHelper::kUninstallKey);
        WriteDpkgStatus(m_sandbox.SystemRoot(), "");
        if (c.traces) {
            AddKnownProducts();
        }
        Unpacked(StandInSdk(), DefinitionsFor(false, c.extra));
        EXPECT_EQ(RunStep(3), c.expected);
        EXPECT_EQ(SdkInstalled(), c.staysInstalled);
        EXPECT_TRUE(Logged(c.line));
        EXPECT_FALSE(WinnowSdk::IsWinnowSdkLoaded());
    }
    // The SDK's own lines reach the program's log through the adapter.
    EXPECT_TRUE(Logged(std::string("Found ") + kEntryName + "."));
}

TEST_F(SdkDriverTest, BootActionsCountWhatNeedsARestartAndPostBootActionsRemoveTheTraces) {
    AddKnownProducts();
    Unpacked(StandInSdk(), DefinitionsFor(true));
    ASSERT_EQ(RunStep(3), (Message{32870, 1, 2}));

    EXPECT_EQ(RunStep(4), (Message{32871, 1, 2}));
    EXPECT_TRUE(Logged("WINNOW boot actions succeeded and actions were taken."));
    EXPECT_FALSE(Logged("Failed to install WINNOW DLL"));
    EXPECT_TRUE(SdkInstalled());
    EXPECT_TRUE(EntryPresent());

    EXPECT_EQ(RunStep(5), (Message{32872, 1, 2}));
    EXPECT_TRUE(Logged("WINNOW post boot actions succeeded and actions were taken.  "
                       "Uninstalling WINNOW DLL."));
    EXPECT_FALSE(EntryPresent());
    EXPECT_FALSE(PackagePresent());
    // The other packages of the database are left alone.
    EXPECT_THAT(ReadFile(m_sandbox.SystemRoot() / CVInstallHelper::kDpkgStatusFile),
                HasSubstr("Package: coreutils\n"));
    EXPECT_FALSE(SdkInstalled());
}

TEST_F(SdkDriverTest, FailedBootOrPostBootActionsUninstallTheSdk) {
    struct Case {
        const char* fail;
        int step;
        Message expected;
        const char* line;
    };
    const Case cases[] = {
        {"fail boot\n", 4, {32871, 0, 0}, "WINNOW boot actions failed.  Uninstalling WINNOW DLL."},
        {"fail postboot\n",
         5,
         {32872, 0, 0},
         "WINNOW post boot actions failed.  Uninstalling WINNOW DLL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        AddKnownProducts();
        Unpacked(StandInSdk(), DefinitionsFor(true));
        ASSERT_EQ(RunStep(3), (Message{32870, 1, 2}));
        Unpacked(StandInSdk(), DefinitionsFor(true, c.fail));
        EXPECT_EQ(RunStep(c.step), c.expected);
        EXPECT_TRUE(Logged(c.line));
        EXPECT_FALSE(SdkInstalled());
        EXPECT_TRUE(EntryPresent());
    }
}

} // namespace
} // namespace ombra::test
