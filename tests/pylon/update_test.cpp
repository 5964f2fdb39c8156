// Threat-definition updates through the testbed engine, and firewall
// archives, against the testbed update service.

#include "pylon/PylonUpdate.h"

#include "tests/pylon/PylonFixture.h"

#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

// Runs ThreatUpdate against the testbed engine, whose state lives in files of one folder: version
// holds the installed definitions version, control sets its faults and applied.log lists what it
// applied. The service offers definition packages 100, 101, 102, 103 and 500; each test supplies
// its own manifest.
class ThreatUpdateTest : public PylonTest {
protected:
    void SetUp() override {
        PylonTest::SetUp();
        m_engine = m_sandbox.Root() / "engine";
        fs::create_directories(m_engine);
        // The testbed engine finds its folder through OMBRA_KVTE_DIR; EngineAndFolderProblems
        // points it at a missing folder to make the version unreadable.
        m_sandbox.SetEnv("OMBRA_KVTE_DIR", m_engine.string());
        // Every test starts at version 100, the MinVersion of Inc(100, 101).
        SetVersion(100);
        for (int v : {100, 101, 102, 103, 500}) {
            // Each package's content names its own version, e.g. "KVTE-DEFS 101\n".
            m_service.AddPackage(Name(v), "KVTE-DEFS " + std::to_string(v) + "\n");
        }
    }

    // 101 gives "defs-101.dat", the package's name on the service and its file name in the
    // download folder.
    static std::string Name(int version) { return "defs-" + std::to_string(version) + ".dat"; }
    void SetVersion(int version) {
        WriteFile(m_engine / "version", std::to_string(version) + "\n");
    }
    // std::stoi stops at the trailing newline that SetVersion writes.
    int Version() const { return std::stoi(ReadFile(m_engine / "version")); }
    // The tests below pair fail=1 with the corrupt-definition log lines and fail=2 with the
    // copy-failure ones; failcount and message are further keys they use.
    void Control(const std::string& text) { WriteFile(m_engine / "control", text); }
    // The engine's list of applied packages: "101 defs-101.dat" lines.
    std::string Applied() const { return ReadFile(m_engine / "applied.log"); }
    // The manifest is served for product 405 and type ThreatDef to requestors of the given
    // version; every test passes "*", and requests at several versions all receive it.
    void Manifest(const std::string& version, std::vector<testbed::ManifestEntry> entries) {
        m_service.SetManifest(405, "ThreatDef", version, testbed::BuildManifest(entries));
    }
    // Inc(100, 101) is file defs-101.dat taking MinVersion 100 to version 101.
    static testbed::ManifestEntry Inc(int min, int version) {
        return testbed::Entry(Name(version), std::to_string(min), std::to_string(version), true);
    }
    // A full package carries MinVersion 0.
    static testbed::ManifestEntry Full(int version) {
        return testbed::Entry(Name(version), "0", std::to_string(version), false);
    }
    int Update(bool force, ProgressRecorder* recorder) {
        // Preset to a value no HTTP status takes, so a status the update leaves alone stays
        // visible; force goes out as 1 or 0.
        m_status = 12345;
        return ThreatUpdate(m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V",
                            "ThreatDef", "EN", "", m_downloads.c_str(), m_engine.c_str(), &m_status,
                            force ? 1 : 0,
                            recorder != nullptr ? &ProgressRecorder::Callback : nullptr, recorder);
    }
    // One entry per manifest request (getmanifest=1), holding the requestor version it was sent
    // with; the count is the number of passes and the values show the version each pass started
    // from.
    std::vector<std::string> RequestedVersions() const {
        std::vector<std::string> versions;
        for (const auto& request : m_service.PageRequests()) {
            if (request.Param("getmanifest") == "1") {
                versions.push_back(request.Param("requestorpackageversion"));
            }
        }
        return versions;
    }

    fs::path m_engine;
    unsigned m_status = 0;
};

TEST_F(ThreatUpdateTest, ChainInOnePassThenNothingNewer) {
    // The list is in chain order, so one pass applies 101 and then 102; the second request, at
    // 102, finds nothing newer and ends the update.
    Manifest("*", {Inc(100, 101), Inc(101, 102)});
    ProgressRecorder recorder;
    EXPECT_EQ(Update(false, &recorder), 1);
    EXPECT_EQ(Version(), 102);
    EXPECT_EQ(Applied(), "101 defs-101.dat\n102 defs-102.dat\n");
    EXPECT_EQ(RequestedVersions(), (std::vector<std::string>{"100", "102"}));
    EXPECT_TRUE(Logged(2, "Threat definition file(s) downloaded successfully. (" +
                              (m_downloads / Name(101)).string() + "|" +
                              (m_downloads / Name(102)).string() + ")"));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});
    EXPECT_TRUE(fs::is_empty(m_downloads)); // files never outlive their pass
    // The engine's apply reports reach the caller as state 1 with its reload flag.
    EXPECT_TRUE(std::any_of(recorder.calls.begin(), recorder.calls.end(), [](const auto& c) {
        return c.state == 1 && c.total == 2 && c.received == 2 && c.flag == 1;
    }));
}

TEST_F(ThreatUpdateTest, ReverseOrderTakesTwoPasses) {
    // The chain is listed backwards, so a pass starting at 100 can take only 101; a second pass at
    // 101 takes 102 and a third at 102 finds nothing, hence three requests.
    Manifest("*", {Inc(101, 102), Inc(100, 101)});
    ProgressRecorder recorder;
    EXPECT_EQ(Update(false, &recorder), 1);
    EXPECT_EQ(Applied(), "101 defs-101.dat\n102 defs-102.dat\n");
    EXPECT_EQ(RequestedVersions(), (std::vector<std::string>{"100", "101", "102"}));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});
}

TEST_F(ThreatUpdateTest, IncrementalPreferredAndFullWhenTooOld) {
    Manifest("*", {Full(500), Inc(100, 101)});
    EXPECT_EQ(Update(false, nullptr), 1);
    // 17 is the length of "101 defs-101.dat\n": only the incremental applied first is checked, not
    // what the request at 101 brings.
    EXPECT_EQ(Applied().substr(0, 17), "101 defs-101.dat\n");

    // With the full package alone, 100 is too far out of date.
    fs::remove(m_engine / "applied.log");
    SetVersion(100);
    Manifest("*", {Full(500)});
    EXPECT_EQ(Update(false, nullptr), 1);
    EXPECT_EQ(Applied(), "500 defs-500.dat\n");
    EXPECT_TRUE(
        Logged(3, "My version of defs [100] is too far out of date. Forcing a full update."));
    // At 500 the full package is not fetched again: the update ends.
    EXPECT_EQ(RequestedVersions(), (std::vector<std::string>{"100", "101", "100", "500"}));
}

TEST_F(ThreatUpdateTest, ForceFlagAsksWithMinusOneThenReadsTheEngine) {
    // The first pass, asked with -1, applies 500 and then 501 in list order; the second request
    // already carries 501, read back from the engine.
    Manifest("*", {Full(500), Inc(500, 501)});
    // SetUp offers no 501 package, so it is added here.
    m_service.AddPackage(Name(501), "KVTE-DEFS 501\n");
    ProgressRecorder recorder;
    EXPECT_EQ(Update(true, &recorder), 1);
    EXPECT_EQ(RequestedVersions(), (std::vector<std::string>{"-1", "501"}));
    EXPECT_EQ(Applied(), "500 defs-500.dat\n501 defs-501.dat\n");
    EXPECT_TRUE(Logged(2, "Forcing full update so using version -1."));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});
}

TEST_F(ThreatUpdateTest, NothingNewerIsStateFour) {
    // Inc(99, 100) leads to the version the engine already has, so nothing is applied.
    Manifest("*", {Inc(99, 100)});
    ProgressRecorder recorder;
    EXPECT_EQ(Update(false, &recorder), 1);
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{4});
    EXPECT_TRUE(Logged(2, "Have the latest version of threat defs. No updates needed."));
    // A service that does not answer counts the same way.
    m_service.SetRequestStatus(503);
    ProgressRecorder unavailable;
    EXPECT_EQ(Update(false, &unavailable), 1);
    EXPECT_EQ(unavailable.FinalStates(), std::vector<int>{4});
}

TEST_F(ThreatUpdateTest, CorruptDefinitionsGetExactlyOneForcedFullPass) {
    // Both the pass at 100 and the one forced full pass at -1 fail; the result is 0 with final
    // state 7, and the engine's message goes to the service once per failed apply.
    Manifest("*", {Full(500), Inc(100, 101)});
    Control("fail=1\nmessage=defs are 100% corrupt\n");
    ProgressRecorder recorder;
    EXPECT_EQ(Update(false, &recorder), 0);
    EXPECT_EQ(RequestedVersions(), (std::vector<std::string>{"100", "-1"}));
    EXPECT_EQ(CountLogged("Definitions are corrupt; attempt to refresh definitions."), 2u);
    EXPECT_TRUE(Logged(2, "Apply of Threat Definitions failed. Will retry and try to force a full "
                          "update."));
    EXPECT_TRUE(Logged(2, "Apply of Threat Definitions failed. We tried to force a full update "
                          "and it appears that it failed too.  Returning failure, the user may "
                          "need to clean out the definitions folder and update again."));
    EXPECT_TRUE(Logged(1, "ErrorMessage=<defs are 100% corrupt>"));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{7});
    // The engine's error report never reached the caller as a progress call.
    // Only the three "may we go on" calls: after each download and after the
    // first pass.
    EXPECT_EQ(recorder.Count(1), 3u);
    EXPECT_EQ(m_service.StatusReports(),
              (std::vector<std::string>{"defs are 100% corrupt", "defs are 100% corrupt"}));
    EXPECT_TRUE(fs::is_empty(m_downloads));
}

TEST_F(ThreatUpdateTest, ForcedFullPassThatWorksStillReturnsFailure) {
    Manifest("*", {Full(500), Inc(100, 101)});
    // With failcount=1 the forced full pass installs 500, yet the update returns 0 while its final
    // state is 3.
    Control("fail=1\nfailcount=1\n");
    ProgressRecorder recorder;
    EXPECT_EQ(Update(false, &recorder), 0);
    EXPECT_EQ(Version(), 500);
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});
}

TEST_F(ThreatUpdateTest, CopyFailureEndsAtOnce) {
    Manifest("*", {Inc(100, 101)});
    // A copy failure is not one a full update would cure, so no forced pass follows: only one
    // manifest request is made.
    Control("fail=2\n");
    ProgressRecorder recorder;
    EXPECT_EQ(Update(false, &recorder), 0);
    EXPECT_EQ(RequestedVersions().size(), 1u);
    EXPECT_TRUE(
        Logged(1, "Definitions copy failed.  User may need to restart service to recover."));
    EXPECT_TRUE(Logged(2, "Apply of Threat Definitions failed. But it isn't a failure that a full "
                          "update would correct."));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{7});
}

TEST_F(ThreatUpdateTest, CancelAfterDownloadDeletesTheFiles) {
    Manifest("*", {Inc(100, 101), Inc(101, 102)});
    ProgressRecorder recorder;
    // Cancels at the first state-1 call, which comes once a download is done; the recorder is
    // handed m_status, and its last call must already see 200.
    recorder.cancelState = 1;
    recorder.status = &m_status;
    EXPECT_EQ(Update(false, &recorder), 0);
    EXPECT_EQ(m_status, 200u);
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{2});
    // The final call already sees the status it reports.
    EXPECT_EQ(recorder.calls.back().status, 200u);
    EXPECT_TRUE(fs::is_empty(m_downloads));
    // Version still 100 and no applied.log: the engine applied nothing.
    EXPECT_EQ(Version(), 100);
    EXPECT_FALSE(fs::exists(m_engine / "applied.log"));
}

TEST_F(ThreatUpdateTest, CancelDuringDownloadAndBrokenPackages) {
    Manifest("*", {Inc(100, 101), Inc(101, 102)});
    ProgressRecorder cancelling;
    cancelling.cancelState = 0;
    cancelling.cancelAtCall = 2; // during the second package
    EXPECT_EQ(Update(false, &cancelling), 0);
    EXPECT_EQ(m_status, 200u);
    EXPECT_EQ(cancelling.FinalStates(), std::vector<int>{2});
    EXPECT_TRUE(fs::is_empty(m_downloads));

    // A wrong MD5 on the second package: the first is still applied.
    testbed::PackageFault fault;
    fault.wrongMd5 = true;
    m_service.SetPackageFault(Name(102), fault);
    // Returns 1 although the second package failed its MD5 check.
    EXPECT_EQ(Update(false, nullptr), 1);
    EXPECT_EQ(Applied(), "101 defs-101.dat\n");
    EXPECT_TRUE(Logged(1, "Download of <" + (m_downloads / Name(102)).string() +
                              "> failed, MD5 didn't validate."));
}

TEST_F(ThreatUpdateTest, EngineAndFolderProblems) {
    Manifest("*", {Inc(100, 101)});
    ProgressRecorder recorder;
    // No library by this name loads.
    pylon::SetThreatEngineLibrary("libkvte-missing.so");
    EXPECT_EQ(Update(false, &recorder), 0);
    EXPECT_TRUE(Logged(1, "Unable to load the library kvte.dll. Updates will not be applied."));
    // libc.so.6 loads but has no KVCSGetDefVersionW symbol.
    pylon::SetThreatEngineLibrary("libc.so.6");
    EXPECT_EQ(Update(false, nullptr), 0);
    EXPECT_TRUE(Logged(1, "Unable to get the library address for KVCSGetDefVersionW. Updates "
                          "will not be applied."));
    // Restores the testbed engine so the cases below fail only for their own reason.
    pylon::SetThreatEngineLibrary("libkvte.so");
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{7});

    // An empty engine folder is refused.
    EXPECT_EQ(ThreatUpdate(m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V",
                           "ThreatDef", "EN", "", m_downloads.c_str(), "", &m_status, 0, nullptr,
                           nullptr),
              0);
    EXPECT_TRUE(Logged(1, "No Folder passed for Threat Definitions. Updates will not be applied."));

    // The engine folder now does not exist, so the current version cannot be read.
    m_sandbox.SetEnv("OMBRA_KVTE_DIR", (m_sandbox.Root() / "no-such-engine").string());
    EXPECT_EQ(Update(false, nullptr), 0);
    EXPECT_TRUE(Logged(1, "Could not get the version of the current threat definitions. Updates "
                          "will not be applied."));
    // None of these failures got as far as asking the service.
    EXPECT_TRUE(m_service.PageRequests().empty());
}

// '|' separates the list of downloaded files, and an empty folder would put
// the downloads at the root: such a folder is refused before any request.
TEST_F(ThreatUpdateTest, UnusableDownloadFolderIsRefused) {
    Manifest("*", {Inc(100, 101)});
    // A real folder whose name holds the separator, so only the check on the name can refuse it.
    const fs::path piped = m_sandbox.Root() / "dl|x";
    fs::create_directories(piped);
    const struct {
        std::string folder;
        std::string logLine;
    } cases[] = {
        {"", "No download folder was passed. Nothing will be downloaded."},
        {piped.string(), "Download folder <" + piped.string() +
                             "> holds a '|', which separates the downloaded files. Nothing will "
                             "be downloaded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // Each case's log line must come from this call alone.
        CapturedLines().clear();
        ProgressRecorder recorder;
        EXPECT_EQ(ThreatUpdate(m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V",
                               "ThreatDef", "EN", "", c.folder.c_str(), m_engine.c_str(), &m_status,
                               0, &ProgressRecorder::Callback, &recorder),
                  0);
        EXPECT_TRUE(Logged(1, c.logLine)) << AllLines();
        EXPECT_EQ(recorder.FinalStates(), std::vector<int>{7});
    }
    // Neither folder reached the service, nothing was written into the piped folder and the engine
    // stays at 100.
    EXPECT_TRUE(m_service.PageRequests().empty());
    EXPECT_TRUE(m_service.PackageRequests().empty());
    EXPECT_TRUE(fs::is_empty(piped));
    EXPECT_EQ(Version(), 100);
}

// A package whose file name holds a '|' would split into two list entries,
// the second a path relative to the working folder that the clean-up would
// delete. Such a package is refused.
TEST_F(ThreatUpdateTest, PackageFileNameWithTheSeparatorIsRefused) {
    const fs::path work = m_sandbox.Root() / "work";
    fs::create_directories(work);
    WriteFile(work / "victim.dat", "keep");
    const fs::path previous = fs::current_path();
    // With work as the current folder, a relative path "victim.dat" names the file made above.
    fs::current_path(work);
    std::string manifest = testbed::BuildManifest({Inc(100, 101)});
    const std::string url = "${URL:" + Name(101) + "}";
    // Appends "?v=1|victim.dat" to the package's URL placeholder; the log expected below shows the
    // query ends up in the package's file name.
    manifest.replace(manifest.find(url), url.size(), url + "?v=1|victim.dat");
    m_service.SetManifest(405, "ThreatDef", "*", manifest);
    ProgressRecorder recorder;
    const int result = Update(false, &recorder);
    // The current folder is restored before the checks so later tests do not run inside work.
    fs::current_path(previous);

    // The refused package leaves nothing to apply: result 1 with final state 4, as for an update
    // that finds nothing newer, and the package is never requested.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ReadFile(work / "victim.dat"), "keep");
    EXPECT_TRUE(Logged(1, "File name <" + Name(101) +
                              "?v=1|victim.dat> of the package holds a '|', which separates the "
                              "downloaded files; the package is refused."))
        << AllLines();
    EXPECT_TRUE(m_service.PackageRequests().empty());
    EXPECT_EQ(Version(), 100);
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{4});
}

// The clean-up deletes only files directly inside the download folder,
// whatever else the list names.
TEST_F(ThreatUpdateTest, CleanUpStaysInsideTheDownloadFolder) {
    const fs::path outside = m_sandbox.Root() / "outside.dat";
    const fs::path nested = m_downloads / "sub" / "nested.dat";
    const fs::path mine = m_downloads / "mine.dat";
    for (const fs::path& file : {outside, nested, mine}) {
        fs::create_directories(file.parent_path());
        WriteFile(file, "x");
    }
    // The list mixes an empty entry from "||", a file outside the folder, one reached through
    // "..", one in a subfolder and a bare relative name; only mine.dat lies directly inside.
    const std::string list = mine.string() + "||" + outside.string() + "|" +
                             (m_downloads / ".." / "outside.dat").string() + "|" + nested.string() +
                             "|outside.dat";
    pylon::RemoveDownloadedUpdates(list, m_downloads.string());
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_TRUE(Logged(1, "File <" + outside.string() + "> is not in the download folder <" +
                              m_downloads.string() + ">; it is not deleted."));
    // Nothing at all is deleted for a download folder that is empty.
    WriteFile(mine, "x");
    pylon::RemoveDownloadedUpdates(mine.string(), "");
    EXPECT_TRUE(fs::exists(mine));
}

TEST_F(ThreatUpdateTest, InvalidManifestFails) {
    // Well-formed XML whose elements are not a manifest; it ends with result 0 and final state 2.
    m_service.SetManifest(405, "ThreatDef", "*", "<Pylon><Nope/></Pylon>");
    ProgressRecorder recorder;
    EXPECT_EQ(Update(false, &recorder), 0);
    EXPECT_TRUE(Logged(1, "We were unable to serialize the Manifest from PYLON.  We are unable to "
                          "perform a definitions update.  We will try to update definitions on "
                          "the next check."));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{2});
}

// Runs FirewallUpdate on RAR archives from the fixtures; they unpack into fw/defs below the
// sandbox, and the checks for escaped files look under fw and at a few fixed paths.
class FirewallUpdateTest : public PylonTest {
protected:
    void SetUp() override {
        PylonTest::SetUp();
        m_target = m_sandbox.Root() / "fw" / "defs";
        fs::create_directories(m_target);
    }
    int Update(const std::string& archive, ProgressRecorder* recorder) {
        // Each call registers the archive file and a manifest offering it as full version 42, so a
        // test can name any fixture archive.
        m_service.AddPackageFile(archive, fs::path(PYLON_FIXTURES) / "rar" / archive);
        m_service.SetManifest(405, "ThreatDef", "*",
                              testbed::BuildManifest({testbed::Entry(archive, "0", "42", false)}));
        m_status = 0;
        return FirewallUpdate(
            nullptr, 0, 0, nullptr, nullptr, nullptr, m_service.BaseUrl().c_str(), 405, "6.0.0.0",
            "000", "5", 0, "V", "ThreatDef", "-2", "EN", "", m_downloads.c_str(), m_target.c_str(),
            &m_status, recorder != nullptr ? &ProgressRecorder::Callback : nullptr, recorder);
    }
    // Every file below the sandbox outside the target and download folders.
    std::vector<std::string> FilesOutside() const {
        std::vector<std::string> files;
        // Walks all of fw and keeps each path that does not start with the target path, so the
        // target tree and its files are left out.
        for (const auto& entry : fs::recursive_directory_iterator(m_sandbox.Root() / "fw")) {
            const std::string path = entry.path().string();
            if (path.rfind(m_target.string(), 0) != 0) {
                files.push_back(path);
            }
        }
        return files;
    }

    fs::path m_target;
    unsigned m_status = 0;
};

TEST_F(FirewallUpdateTest, UnpacksWithRelativePaths) {
    ProgressRecorder recorder;
    // The archive's folders rules and rules/zones come back under the target.
    ASSERT_EQ(Update("defs.rar", &recorder), 1) << AllLines();
    EXPECT_EQ(ReadFile(m_target / "rules/inbound.txt"), "allow tcp 443\n");
    EXPECT_EQ(ReadFile(m_target / "rules/zones/lan.txt"), "zone lan 192.168.0.0/16\n");
    EXPECT_EQ(ReadFile(m_target / "version.txt"), "firewall definitions 42\n");
    EXPECT_FALSE(fs::exists(m_downloads / "defs.rar"));
    // The firewall update asked for its manifest as version 0.
    EXPECT_EQ(m_service.PageRequests().back().Param("requestorpackageversion"), "0");
    EXPECT_EQ(recorder.Count(1), 2u);
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});
}

TEST_F(FirewallUpdateTest, ArchivesThatMustNotUnpack) {
    // Each fixture must be refused as a whole; the checks below look for stray files under fw and
    // at sandbox/evil.txt, fw/evil.txt and /tmp/ombra-outside/payload.txt.
    for (const std::string archive :
         {"first-of-three-volumes.rar", "encrypted.rar", "encrypted-hdr.rar", "traversal.rar",
          "symlink.rar", "abs-symlink.rar"}) {
        CapturedLines().clear();
        ProgressRecorder recorder;
        EXPECT_EQ(Update(archive, &recorder), 0) << archive;
        EXPECT_TRUE(Logged(1, "Threat engine apply of update file <" +
                                  (m_downloads / archive).string() +
                                  "> failed. Update was not applied."))
            << archive << "\n"
            << AllLines();
        // Update() resets m_status to 0, and it must stay 0.
        EXPECT_EQ(m_status, 0u);
        EXPECT_EQ(recorder.FinalStates(), std::vector<int>{7}) << archive;
        EXPECT_FALSE(fs::exists(m_downloads / archive));
        EXPECT_TRUE(FilesOutside().empty()) << archive;
        EXPECT_FALSE(fs::exists(m_sandbox.Root() / "evil.txt"));
        EXPECT_FALSE(fs::exists(m_sandbox.Root() / "fw" / "evil.txt"));
        EXPECT_FALSE(fs::exists("/tmp/ombra-outside/payload.txt"));
    }
}

TEST_F(FirewallUpdateTest, NoUpdateCancelAndMissingFolder) {
    // An empty manifest text means nothing to apply: result 1, final state 4.
    m_service.SetManifest(405, "ThreatDef", "*", "");
    ProgressRecorder none;
    m_status = 0;
    EXPECT_EQ(FirewallUpdate(nullptr, 0, 0, nullptr, nullptr, nullptr, m_service.BaseUrl().c_str(),
                             405, "6.0.0.0", "000", "5", 0, "V", "ThreatDef", "-2", "EN", "",
                             m_downloads.c_str(), m_target.c_str(), &m_status,
                             &ProgressRecorder::Callback, &none),
              1);
    EXPECT_EQ(none.FinalStates(), std::vector<int>{4});

    ProgressRecorder cancelling;
    // Cancels at the first state-1 call, so no version.txt appears in the target and the archive
    // is deleted.
    cancelling.cancelState = 1;
    cancelling.status = &m_status;
    EXPECT_EQ(Update("defs.rar", &cancelling), 0);
    EXPECT_EQ(m_status, 200u);
    EXPECT_EQ(cancelling.FinalStates(), std::vector<int>{2});
    EXPECT_EQ(cancelling.calls.back().status, 200u);
    EXPECT_FALSE(fs::exists(m_target / "version.txt"));
    EXPECT_FALSE(fs::exists(m_downloads / "defs.rar"));

    ProgressRecorder missing;
    // A null target folder is refused with result 0 and final state 7.
    EXPECT_EQ(FirewallUpdate(nullptr, 0, 0, nullptr, nullptr, nullptr, m_service.BaseUrl().c_str(),
                             405, "6.0.0.0", "000", "5", 0, "V", "ThreatDef", "-2", "EN", "",
                             m_downloads.c_str(), nullptr, &m_status, &ProgressRecorder::Callback,
                             &missing),
              0);
    EXPECT_TRUE(Logged(1, "No Folder passed for Firewall Definitions. Updates will not be "
                          "applied."));
    EXPECT_EQ(missing.FinalStates(), std::vector<int>{7});
}

} // namespace
} // namespace ombra::test
