// The download as a person gets it: one signed file that refuses to pass
// for signed once a byte of it changes, that an older setup's self-update
// downloads, checks and starts, and that copies itself to the setup folder
// when it is started from a removable drive. Whole runs on the testbed.

#include "tests/e2e/E2eFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

constexpr const char* kNewerRunName = "InstallOmbra-7.0.5.0-x86_64.run";

// Changes the byte at offset of file (its bits inverted).
void FlipByte(const fs::path& file, uint64_t offset) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(offset));
    char byte = 0;
    stream.read(&byte, 1);
    byte = static_cast<char>(~byte);
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.write(&byte, 1);
    ASSERT_TRUE(stream.good()) << "could not change " << file;
}

// Where the signed bytes of a signed file end: before the signature, its
// length field and the marker.
uint64_t SignedLength(const fs::path& file) {
    const std::string bytes = ReadFile(file);
    const size_t trailer = CVInstallHelper::kSignatureTrailerSize;
    if (bytes.size() < trailer ||
        bytes.compare(bytes.size() - CVInstallHelper::kSignatureMarkerSize,
                      CVInstallHelper::kSignatureMarkerSize,
                      CVInstallHelper::kSignatureMarker) != 0) {
        ADD_FAILURE() << file << " is not signed";
        return 0;
    }
    uint64_t length = 0;
    std::memcpy(&length, bytes.data() + bytes.size() - trailer, sizeof length);
    return bytes.size() - trailer - length;
}

class RunFilePackageTest : public E2eTest {
protected:
    // The newer setup's download, signed by the publisher the testbed
    // trusts; with tamper, one byte of its payload changed afterwards.
    void OfferNewerDownload(bool tamper) {
        const auto changeAByte = [](const fs::path& file) {
            FlipByte(file, SignedLength(file) / 2);
        };
        OfferNewerSetup(OMBRA_NEXT_RUN_FILE, kNewerRunName,
                        tamper ? std::function<void(const fs::path&)>(changeAByte) : nullptr);
    }

    QuietRun RunDownload(const std::vector<std::string>& args) {
        return RunProgram(OMBRA_RUN_FILE, args, /*terminal=*/false);
    }

    fs::path SetupFolder() const { return m_sandbox.DataHome() / "Ombra/Setup"; }
};

// sign-file checks the download as the program checks any download: the
// file as built verifies, and a byte changed anywhere in what the signature
// covers (the loader, the payload, its last byte) is refused.
TEST_F(RunFilePackageTest, SignFileVerifiesTheDownloadAndRefusesAnyChangedByte) {
    const auto verify = [&](const fs::path& file) {
        return RunTool({SIGN_FILE_EXE, "--verify", "--cert", DEMO_PUBLISHER_PEM, file.string()},
                       m_sandbox.Tmp());
    };
    const ToolResult good = verify(OMBRA_RUN_FILE);
    ASSERT_EQ(good.exitCode, 0) << good.err;

    const uint64_t signedLength = SignedLength(OMBRA_RUN_FILE);
    ASSERT_GT(signedLength, 4096u);
    for (const uint64_t offset : {uint64_t{1000}, signedLength / 2, signedLength - 1}) {
        SCOPED_TRACE(offset);
        const fs::path changed = m_sandbox.Tmp() / "changed.run";
        fs::copy_file(OMBRA_RUN_FILE, changed, fs::copy_options::overwrite_existing);
        FlipByte(changed, offset);
        const ToolResult result = verify(changed);
        EXPECT_EQ(result.exitCode, 1) << result.out;
        EXPECT_THAT(result.err, HasSubstr("changed since it was signed"));
        EXPECT_FALSE(
            CVInstallHelper::VerifyEmbeddedSignatureWith(changed, ReadFile(DEMO_PUBLISHER_PEM)));
    }
}

// Started from the download, the setup is the download: its log names the
// .run, and the self-update of this older setup downloads the newer
// download, checks it and starts it, which completes the install.
TEST_F(RunFilePackageTest, TheSelfUpdateStartsTheNewerDownload) {
    OfferNewerDownload(/*tamper=*/false);
    const QuietRun run = RunDownload({"/QUIET"});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_TRUE(InOrder(run.Lines(), {"Ombra Setup continues in a new instance.",
                                      "Ombra is installed.", "Result: 0 (done)"}))
        << run.out;
    EXPECT_EQ(InstalledVersion(), "7.1.0.0");

    EXPECT_THAT(
        MessagesOfProcess(run.pid),
        Contains(HasSubstr(std::string("Running InstallOmbra with cmdline: ") + OMBRA_RUN_FILE)));
    const pid_t newer = ProcessWithCommandLine(kNewerRunName);
    ASSERT_GT(newer, 0) << "the newer download did not start";
    EXPECT_NE(newer, run.pid);
    const auto messages = MessagesOfProcess(newer);
    EXPECT_THAT(messages, Contains(HasSubstr(" Installer file version is 7.0.5.0.")));
    EXPECT_THAT(messages, Contains(HasSubstr("Page 106 activated.")));
}

// A download changed after it was signed is deleted and never started; this
// setup carries on and installs.
TEST_F(RunFilePackageTest, TheSelfUpdateRefusesAChangedDownload) {
    OfferNewerDownload(/*tamper=*/true);
    const QuietRun run = RunDownload({"/QUIET"});
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_THAT(MessagesOfProcess(run.pid),
                Contains(HasSubstr("Could not verify signature of download file.")));
    EXPECT_EQ(ProcessWithCommandLine(kNewerRunName), -1) << "the changed download ran";
    EXPECT_FALSE(fs::exists(SetupFolder() / kNewerRunName));
    EXPECT_EQ(InstalledVersion(), "7.1.0.0");
}

// Started from a removable drive (a RAM disk here, mounted in a mount
// namespace of the run's own), the download copies itself to the setup
// folder and the copy carries on and installs; so does the program unpacked
// from it, with the folder it needs.
class RemovableDrivePackageTest : public RunFilePackageTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(RemovableDrivePackageTest, TheCopyInTheSetupFolderInstalls) {
    const bool unpacked = GetParam();
    const fs::path drive = m_sandbox.Root() / "media";
    fs::create_directories(drive);
    // What lands on the drive, and the file started there.
    const fs::path source = unpacked ? fs::path(OMBRA_RUN_STAGE) : fs::path(OMBRA_RUN_FILE);
    const fs::path onDrive = drive / source.filename();
    const fs::path started = unpacked ? onDrive / "InstallOmbra" : onDrive;
    const std::string script = "mount -t tmpfs -o size=256m removable \"$1\" && "
                               "cp -R \"$2\" \"$3\" && exec \"$4\" /QUIET";
    const QuietRun run =
        RunProgram("/usr/bin/unshare",
                   {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", drive.string(),
                    source.string(), onDrive.string(), started.string()},
                   /*terminal=*/false);
    ASSERT_EQ(run.status, Status(CInstallOmbraApp::kQuietDone)) << run.out;
    EXPECT_EQ(InstalledVersion(), "7.1.0.0");

    const fs::path copy = unpacked ? SetupFolder() / onDrive.filename() / "InstallOmbra"
                                   : SetupFolder() / onDrive.filename();
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(ReadFile(copy), ReadFile(unpacked ? source / "InstallOmbra" : source));
    const pid_t fromCopy = ProcessWithCommandLine(copy.string());
    ASSERT_GT(fromCopy, 0) << "the copy did not start";
    EXPECT_THAT(MessagesOfProcess(fromCopy), Contains(HasSubstr("Page 106 activated.")));
    const pid_t fromDrive = ProcessWithCommandLine(started.string());
    ASSERT_GT(fromDrive, 0);
    // The file on the drive showed no page: it only made the copy.
    EXPECT_THAT(MessagesOfProcess(fromDrive), Not(Contains(HasSubstr(" activated."))));
}

INSTANTIATE_TEST_SUITE_P(DownloadAndUnpackedProgram, RemovableDrivePackageTest, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "UnpackedProgram" : "Download");
                         });

} // namespace
} // namespace ombra::test
