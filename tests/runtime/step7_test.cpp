// Worker step 7 with the real settings store, setup folder and runtime setup
// stand-in, reporting to the progress page's fields.
#include "worker/InstallSteps.h"

#include "app/InstallOmbraApp.h"
#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "tests/runtime/RuntimeFixture.h"
#include "worker/ChainServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace ombra::test {
namespace {

// An app shell that does nothing: Initialise succeeds and messages and the main dialog are
// dropped, so the app can be built without any window.
class NoShell : public IAppShell {
public:
    bool Initialise() override { return true; }
    void ShowMessage(const std::string&, Icon) override {}
    void RunMainDialog() override {}
};

// The progress page as the step sees it: only its fields.
class ProgressOwner : public IStepOwner {
public:
    // Counts each page message the step posts and reports it as delivered; when the runtime is
    // already present, the test expects the count to stay at zero.
    bool PostPageMessage(unsigned, uintptr_t, intptr_t) override {
        ++m_nPosted;
        return true;
    }
    void SetProgressBarPos(int) override {}
    std::shared_ptr<CProgressFields> ProgressFields() override { return m_fields; }

    // The worker reaches these fields through ProgressFields, so the test can read the phase the
    // step leaves behind.
    std::shared_ptr<CProgressFields> m_fields = std::make_shared<CProgressFields>();
    int m_nPosted = 0;
};

class Step7Test : public SandboxTest {
protected:
    // The order matters: the app must exist before GetSetupFolder, and the folder must exist
    // before PlaceSetup copies into it or FolderNames iterates it. The record path only comes into
    // being when a setup runs, so its existence is the test's proof of a run.
    Step7Test() {
        m_app = std::make_unique<CInstallOmbraApp>(CAppServices::Linux(std::make_shared<NoShell>()),
                                                   std::vector<std::string>{});
        EXPECT_TRUE(m_app->GetSetupFolder(m_folder));
        fs::create_directories(m_folder);
        m_sandbox.SetEnv("OMBRA_RUNTIME_SETUP_RECORD", m_record.string());
        // The page is showing the runtime step when the worker runs.
        m_owner->m_fields->SetPhase(2);
    }

    // Runs step 7 on this thread, as the worker's thread would.
    std::shared_ptr<CInstallSteps> RunStep() {
        // The 7 selects the step, and the worker is returned so tests can inspect m_pChainer after
        // Run.
        auto worker = CInstallSteps::Create(*m_app, m_owner, 7);
        worker->Run();
        return worker;
    }

    // A fresh store on each call sees whatever the step's setup run wrote.
    bool RuntimeInstalled() {
        platform::CSettingsStore settings;
        return CVInstallHelper::IsDotNet4Installed(settings);
    }

    // The names are sorted because directory_iterator order is unspecified, and ElementsAre
    // compares in order.
    std::vector<std::string> FolderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // With the default options, copy_file throws if the target exists, so each name can be placed
    // only once per test.
    void PlaceSetup(const std::string& name) { fs::copy_file(RUNTIME_SETUP_EXE, m_folder / name); }

    std::unique_ptr<CInstallOmbraApp> m_app;
    std::shared_ptr<ProgressOwner> m_owner = std::make_shared<ProgressOwner>();
    fs::path m_folder;
    fs::path m_record = m_sandbox.Tmp() / "runtime-setup-args";
};

// Marking the full runtime as installed makes the step skip its work: the phase goes from 2 to 0,
// no chainer is made, no record file appears, the placed setup is untouched and no page message is
// posted.
TEST_F(Step7Test, WithTheRuntimePresentNothingIsWrittenOrRun) {
    platform::CSettingsStore settings;
    ASSERT_TRUE(settings.SetDword(platform::Hive::Machine, CVInstallHelper::kDotNet4FullKey,
                                  CVInstallHelper::kDotNet4InstallValue, 1));
    PlaceSetup("dotNetFx40_Full_x86_x64.exe");

    auto worker = RunStep();
    EXPECT_EQ(m_owner->m_fields->Phase(), 0);
    EXPECT_EQ(worker->m_pChainer.load(), nullptr);
    EXPECT_FALSE(fs::exists(m_record)) << "a setup was run";
    EXPECT_THAT(FolderNames(), ElementsAre("dotNetFx40_Full_x86_x64.exe"));
    EXPECT_EQ(m_owner->m_nPosted, 0);
}

TEST_F(Step7Test, ASetupInTheFolderIsRunAndKept) {
    PlaceSetup("dotNetFx40_Full_x86_x64.exe");
    // Not a setup by its name.
    PlaceSetup("dotNetFx40_Full_x86_x64.bin");

    auto worker = RunStep();
    const std::string setup = (m_folder / "dotNetFx40_Full_x86_x64.exe").string();
    EXPECT_THAT(ReadLines(m_record), ElementsAre(setup, "-pipe", "DotNet40", "/q", "/norestart"));
    EXPECT_THAT(FolderNames(),
                ElementsAre("dotNetFx40_Full_x86_x64.bin", "dotNetFx40_Full_x86_x64.exe"));
    EXPECT_TRUE(RuntimeInstalled());
    EXPECT_EQ(m_owner->m_fields->Phase(), 0);
    EXPECT_EQ(m_app->m_nRestartReason, 0);
}

// With no setup in the folder, the step writes the carried one as dotNetFx40_Client_setup.exe,
// runs it with the same arguments, and then deletes it, leaving the folder empty.
TEST_F(Step7Test, TheCarriedSetupIsWrittenRunAndDeleted) {
    // This build carries the stand-in, as it is built now.
    EXPECT_EQ(std::string(EmbeddedRuntimeSetup()), ReadFile(RUNTIME_SETUP_EXE));

    auto worker = RunStep();
    const std::string written = (m_folder / "dotNetFx40_Client_setup.exe").string();
    EXPECT_THAT(ReadLines(m_record), ElementsAre(written, "-pipe", "DotNet40", "/q", "/norestart"));
    EXPECT_THAT(FolderNames(), IsEmpty());
    EXPECT_TRUE(RuntimeInstalled());
    EXPECT_EQ(m_owner->m_fields->Phase(), 0);
    // The page can still read the final progress after the step.
    auto chainer = worker->m_pChainer.load();
    ASSERT_NE(chainer, nullptr);
    // Both counters end at 255 once the setup has finished.
    EXPECT_EQ(chainer->GetDownloadSoFar(), 255);
    EXPECT_EQ(chainer->GetInstallSoFar(), 255);
    EXPECT_THAT(ChainerEntries(), IsEmpty());
}

// Each case resets the client key, the restart reason and the phase, so no case sees what the
// previous one left. Only "reboot" sets restart reason 2, and "fail" and "crash" leave the runtime
// uninstalled.
TEST_F(Step7Test, ARestartIsAskedForOnlyWhenTheSetupSaysSo) {
    struct Case {
        const char* mode;
        int restartReason;
        bool installed;
    } cases[] = {
        {"normal", 0, true},
        {"reboot", 2, true},
        {"fail", 0, false},
        {"crash", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        platform::CSettingsStore settings;
        settings.DeleteKey(platform::Hive::Machine, CVInstallHelper::kDotNet4ClientKey);
        m_app->m_nRestartReason = 0;
        m_owner->m_fields->SetPhase(2);
        m_sandbox.SetEnv("OMBRA_RUNTIME_SETUP_MODE", c.mode);

        RunStep();
        EXPECT_EQ(m_app->m_nRestartReason, c.restartReason);
        EXPECT_EQ(RuntimeInstalled(), c.installed);
        EXPECT_EQ(m_owner->m_fields->Phase(), 0);
        EXPECT_THAT(FolderNames(), IsEmpty());
        EXPECT_THAT(ChainerEntries(), IsEmpty());
    }
}

// owner_read alone gives no execute permission, so the launch fails. The step still prints "Last
// error: ", returns the phase to 0 and leaves no file behind.
TEST_F(Step7Test, ASetupThatCannotRunStillEndsTheStep) {
    // A file of the setup's name that nobody may run, not even root: it has
    // no execute bit at all.
    WriteFile(m_folder / "dotNetFx40_Client_setup.exe", "not a program");
    fs::permissions(m_folder / "dotNetFx40_Client_setup.exe", fs::perms::owner_read);
    testing::internal::CaptureStdout();
    RunStep();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, ::testing::StartsWith("Last error: "));
    EXPECT_EQ(m_owner->m_fields->Phase(), 0);
    EXPECT_FALSE(RuntimeInstalled());
    // Even so, a file of the written setup's name is not left behind.
    EXPECT_THAT(FolderNames(), IsEmpty());
    EXPECT_THAT(ChainerEntries(), IsEmpty());
}

} // namespace
} // namespace ombra::test
