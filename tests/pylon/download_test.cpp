// Package downloads and the version query through the testbed update
// service, directly and through a real proxy with Basic authentication.

#include "pylon/PylonDownload.h"

#include "tests/pylon/PylonFixture.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TinyproxyFixture.h"

#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace ombra::test {
namespace {

// Applies the lambda to a default PackageFault, so a table row can set a single field inline.
template <class Change>
testbed::PackageFault Fault(Change change) {
    testbed::PackageFault fault;
    change(fault);
    return fault;
}

class DownloadTest : public PylonTest {
protected:
    // Every test starts with a 100000-byte package listed for product 405, package "Software", any
    // requestor version.
    void SetUp() override {
        PylonTest::SetUp();
        m_package = m_service.AddPackage("setup-7.1.bin", std::string(100000, 'p'));
        m_service.SetManifest(
            405, "Software", "*",
            testbed::BuildManifest({testbed::Entry("setup-7.1.bin", "6.0", "7.1", false)}));
    }

    // PylonDownload through its exported form.
    int Download(const std::string& package, const std::string& version, const std::string& folder,
                 ProgressRecorder* recorder = nullptr, int pathSize = 1024) {
        // Filling the buffer with 'X' makes an untouched buffer read back as all X's, so the tests
        // can tell that the export wrote an empty string rather than leaving the buffer alone.
        m_path.assign(static_cast<std::size_t>(pathSize), 'X');
        return PylonDownload(m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V",
                             package.c_str(), "EN", "", version.c_str(), folder.c_str(),
                             m_path.data(), pathSize, &m_status,
                             recorder != nullptr ? &ProgressRecorder::Callback : nullptr, recorder);
    }
    std::string Path() const { return m_path.c_str(); }

    testbed::PackageInfo m_package;
    std::string m_path;
    // A starting value the service never returns, so a status the export did not write stays
    // visible.
    unsigned m_status = 12345;
};

TEST_F(DownloadTest, ManifestPackagesAreDownloadedWhateverTheirCase) {
    // Package names differing only in case, or in the suffixes shown, all take the manifest route,
    // as each request's getmanifest=1 shows.
    for (const std::string package :
         {"Software", "software", "SOFTWAREINSTALLER", "WinnowSdk", "winnowdefxml"}) {
        m_service.SetManifest(
            405, package, "*",
            testbed::BuildManifest({testbed::Entry("setup-7.1.bin", "6.0", "7.1", false)}));
        ProgressRecorder recorder;
        ASSERT_EQ(Download(package, "6.0.0.0", m_downloads.string(), &recorder), 1) << package;
        EXPECT_EQ(Path(), (m_downloads / "setup-7.1.bin").string());
        EXPECT_EQ(ReadFile(Path()), std::string(100000, 'p'));
        EXPECT_EQ(m_status, 200u);
        EXPECT_EQ(m_service.PageRequests().back().Param("getmanifest"), "1") << package;
        // Progress with the package version and size, then one final 3.
        ASSERT_GE(recorder.calls.size(), 2u);
        // Every call but the last is progress: state 0, with the package version "7.1" as name,
        // total 100000 and flag 1. The next-to-last reports all 100000 bytes, and the final call
        // has an empty name and zero received.
        for (std::size_t i = 0; i + 1 < recorder.calls.size(); ++i) {
            EXPECT_EQ(recorder.calls[i].state, 0);
            EXPECT_EQ(recorder.calls[i].name, "7.1");
            EXPECT_EQ(recorder.calls[i].total, 100000);
            EXPECT_EQ(recorder.calls[i].flag, 1);
        }
        EXPECT_EQ(recorder.calls.back().received, 0u);
        EXPECT_EQ(recorder.calls[recorder.calls.size() - 2].received, 100000u);
        EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});
        EXPECT_EQ(recorder.calls.back().name, "");
        // Removed so the next package name downloads afresh into the same folder.
        fs::remove(Path());
    }
}

TEST_F(DownloadTest, ThreatDefAsksForAManifestOnlyWithMinusTwo) {
    m_service.AddPackage("defs-full.dat", "KVTE-DEFS 500\n");
    m_service.SetManifest(
        405, "ThreatDef", "0",
        testbed::BuildManifest({testbed::Entry("defs-full.dat", "0", "500", false)}));
    // "-2" is sent to the service as requestorpackageversion 0, which selects the full definitions
    // manifest.
    ASSERT_EQ(Download("ThreatDef", "-2", m_downloads.string()), 1);
    EXPECT_EQ(m_service.PageRequests().back().Param("requestorpackageversion"), "0");
    EXPECT_EQ(Path(), (m_downloads / "defs-full.dat").string());

    ProgressRecorder recorder;
    CapturedLines().clear();
    // A plain version sends no getmanifest, so the empty answer counts as success with nothing to
    // do: an empty path, final state 3, and still only the one package request from before.
    ASSERT_EQ(Download("ThreatDef", "12345", m_downloads.string(), &recorder), 1);
    EXPECT_FALSE(m_service.PageRequests().back().HasParam("getmanifest"));
    EXPECT_EQ(Path(), "");
    EXPECT_TRUE(Logged(2, "Empty manifest response to request url. Nothing to do."));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});
    EXPECT_EQ(m_service.PackageRequests().size(), 1u);
}

TEST_F(DownloadTest, LowerCaseMd5AndTrailingSlash) {
    m_service.SetManifest(405, "Software", "*",
                          testbed::BuildManifest({testbed::Entry("setup-7.1.bin", "6.0", "7.1",
                                                                 false, "", /*lower*/ true)}));
    // With a trailing slash on the folder, the returned path still has a single separator, and a
    // lower-case digest in the manifest still validates.
    ASSERT_EQ(Download("Software", "6.0", m_downloads.string() + "/"), 1);
    EXPECT_EQ(Path(), (m_downloads / "setup-7.1.bin").string());
    EXPECT_TRUE(fs::exists(Path()));
    EXPECT_TRUE(Logged(2, "Md5 of file validated."));
}

TEST_F(DownloadTest, Md5MismatchDeletesTheFileAndKeepsThePath) {
    testbed::PackageFault fault;
    fault.wrongMd5 = true;
    m_service.SetPackageFault("setup-7.1.bin", fault);
    ProgressRecorder recorder;
    EXPECT_EQ(Download("Software", "6.0", m_downloads.string(), &recorder), 0);
    // The path is still reported although the file has been deleted after the MD5 check failed.
    EXPECT_EQ(Path(), (m_downloads / "setup-7.1.bin").string());
    EXPECT_FALSE(fs::exists(Path()));
    EXPECT_TRUE(Logged(1, "Download of url <" + m_package.url + "> failed, MD5 didn't validate."));
    EXPECT_TRUE(Logged(1, "Md5(" + m_package.md5 +
                              ") of file failed validation. Download will not be processed."));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{2});
}

// Only the whole digest validates a download: a manifest whose MD5 is
// empty, cut short or one character longer is never taken as matching.
class DownloadMendsTest : public DownloadTest {};

// Each manifest digest differs from the real one only in length. Every one must make the download
// fail and leave no file behind.
TEST_F(DownloadMendsTest, OnlyTheWholeDigestValidatesADownload) {
    const std::string md5 = m_package.md5;
    const struct {
        const char* name;
        std::string manifestMd5;
    } cases[] = {
        {"empty", ""},
        {"its first half", md5.substr(0, md5.size() / 2)},
        {"all but its last character", md5.substr(0, md5.size() - 1)},
        {"one character more", md5 + "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testbed::PackageFault fault;
        fault.manifestMd5 = c.manifestMd5;
        m_service.SetPackageFault("setup-7.1.bin", fault);
        EXPECT_NE(Download("Software", "6.0", m_downloads.string()), 1);
        EXPECT_FALSE(fs::exists(m_downloads / "setup-7.1.bin"));
    }
}

// Rows where no file is written. expected 1 means success with nothing to do (logged at level 2,
// final state 3); expected 0 means failure (logged at level 1, final state 2). Rows with a null
// logLine check no log line.
TEST_F(DownloadTest, OutcomesWithoutAFile) {
    const struct {
        const char* name;
        std::string manifest;
        int requestStatus;
        int expected;
        unsigned status;
        const char* logLine;
    } cases[] = {
        {"no fitting package",
         testbed::BuildManifest({testbed::Entry("setup-7.1.bin", "6.0", "6.0", false)}), 0, 1, 200,
         "No updates are available"},
        {"no manifest", "", 0, 1, 200, "Empty manifest response to request url. Nothing to do."},
        {"invalid manifest", "<Pylon><Other/></Pylon>", 0, 0, 200, nullptr},
        {"service fails", "", 503, 0, 503, "Request for download url <> failed."},
        {"package without MD5",
         "<Pylon><PylonPackage MinVersion=\"0\" PackageVersion=\"7\" "
         "URL=\"http://h/x\" FileSize=\"1\" ReleaseDate=\"\" "
         "IsIncrementalPackage=\"0\"><PylonPackageType PackageType=\"a\" "
         "Language=\"b\"/></PylonPackage></Pylon>",
         0, 0, 200, nullptr},
        {"URL not absolute",
         "<Pylon><PylonPackage MinVersion=\"0\" PackageVersion=\"7\" "
         "URL=\"ftp://h/x\" MD5=\"00\" FileSize=\"1\" ReleaseDate=\"\" "
         "IsIncrementalPackage=\"0\"><PylonPackageType PackageType=\"a\" "
         "Language=\"b\"/></PylonPackage></Pylon>",
         0, 0, 200,
         "Validation of download url <ftp://h/x> failed, hr = 0x80070057, GetLastError = [22]."},
        {"URL names no file",
         "<Pylon><PylonPackage MinVersion=\"0\" PackageVersion=\"7\" "
         "URL=\"http://h/a/..\" MD5=\"00\" FileSize=\"1\" ReleaseDate=\"\" "
         "IsIncrementalPackage=\"0\"><PylonPackageType PackageType=\"a\" "
         "Language=\"b\"/></PylonPackage></Pylon>",
         0, 0, 200, nullptr},
    };
    for (const auto& c : cases) {
        CapturedLines().clear();
        m_service.SetManifest(405, "Software", "*", c.manifest);
        // Set on every row so the 503 of "service fails" does not carry over to the rows after it.
        m_service.SetRequestStatus(c.requestStatus);
        ProgressRecorder recorder;
        EXPECT_EQ(Download("Software", "6.0", m_downloads.string(), &recorder), c.expected)
            << c.name;
        EXPECT_EQ(Path(), "") << c.name;
        EXPECT_EQ(m_status, c.status) << c.name;
        EXPECT_EQ(recorder.FinalStates(), std::vector<int>{c.expected != 0 ? 3 : 2}) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(Logged(c.expected != 0 ? 2 : 1, c.logLine)) << c.name << "\n" << AllLines();
        }
    }
    // No row may leave anything in the folder, and the folder itself must survive.
    EXPECT_TRUE(fs::is_empty(m_downloads));
    EXPECT_TRUE(fs::exists(m_downloads));
}

// Each fault must make the download return 0 with the HTTP status that is logged: a cut connection
// reports 503, while the endless and oversized bodies report 200 and are refused for exceeding the
// manifest's size.
TEST_F(DownloadTest, FailedOrCutDownloads) {
    const struct {
        const char* name;
        testbed::PackageFault fault;
        unsigned status;
    } cases[] = {
        {"404", Fault([](auto& f) { f.status = 404; }), 404},
        {"connection cut", Fault([](auto& f) { f.cutAfter = 40000; }), 503},
        // An endless body is cut once it passes the manifest's size.
        {"endless body", Fault([](auto& f) { f.endless = true; }), 200},
        {"body larger than the manifest says", Fault([](auto& f) { f.manifestSize = 5000; }), 200},
    };
    // A cut connection is tried again (without waiting long here) before
    // the download fails.
    KVInternetSettings settings;
    // A 1 ms first pause keeps the retry of a cut connection short; TearDown resets these
    // settings.
    settings.retry.firstPause = std::chrono::milliseconds(1);
    pylon::SetInternetSettings(settings);
    for (const auto& c : cases) {
        CapturedLines().clear();
        m_service.SetPackageFault("setup-7.1.bin", c.fault);
        ProgressRecorder recorder;
        EXPECT_EQ(Download("Software", "6.0", m_downloads.string(), &recorder), 0) << c.name;
        EXPECT_EQ(m_status, c.status) << c.name;
        // A partial file may remain, but never one larger than the real 100000-byte package.
        EXPECT_FALSE(fs::exists(m_downloads / "setup-7.1.bin") &&
                     fs::file_size(m_downloads / "setup-7.1.bin") > 100000)
            << c.name;
        EXPECT_TRUE(Logged(1, "Download of url <" + m_package.url + "> failed HTTP StatusCode = [" +
                                  std::to_string(c.status) + "]."))
            << c.name << "\n"
            << AllLines();
        EXPECT_EQ(recorder.FinalStates(), std::vector<int>{2}) << c.name;
        // The folder is recreated empty so each row starts without the previous row's file.
        fs::remove_all(m_downloads);
        fs::create_directories(m_downloads);
    }
}

TEST_F(DownloadTest, CallerCancelDeletesThePartialFile) {
    testbed::PackageFault slow;
    // 10000-byte pieces give several progress calls, so the second state-0 call can cancel in
    // mid-download.
    slow.pieceSize = 10000;
    m_service.SetPackageFault("setup-7.1.bin", slow);
    ProgressRecorder recorder;
    recorder.cancelState = 0;
    recorder.cancelAtCall = 2;
    EXPECT_EQ(Download("Software", "6.0", m_downloads.string(), &recorder), 0);
    EXPECT_EQ(m_status, 10200u);
    EXPECT_FALSE(fs::exists(m_downloads / "setup-7.1.bin"));
    // Two state-0 calls show that no progress was reported after the callback answered 0.
    EXPECT_EQ(recorder.Count(0), 2u);
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{2});
}

TEST_F(DownloadTest, PathThatDoesNotFitIsRefused) {
    const std::string full = (m_downloads / "setup-7.1.bin").string();
    // A buffer exactly the length of the path has no room for the terminating NUL, so the call is
    // refused before any package request. One byte more succeeds.
    EXPECT_EQ(
        Download("Software", "6.0", m_downloads.string(), nullptr, static_cast<int>(full.size())),
        0);
    EXPECT_EQ(Path(), "");
    EXPECT_TRUE(m_service.PackageRequests().empty());
    EXPECT_EQ(Download("Software", "6.0", m_downloads.string(), nullptr,
                       static_cast<int>(full.size()) + 1),
              1);
    EXPECT_EQ(Path(), full);
}

// The status out-parameter is written as soon as a status is known, so the
// callback reads it during the download and in the final call, not only the
// caller after the return.
TEST_F(DownloadTest, CallbackSeesTheStatusWhenItIsKnown) {
    const struct {
        const char* name;
        testbed::PackageFault fault;
        // For the cancelling row, the recorder answers 0 at this state-0 call.
        long cancelAtCall; // 0: never
        unsigned finalStatus;
        int finalState;
    } cases[] = {
        {"downloaded", testbed::PackageFault(), 0, 200, 3},
        {"package missing", Fault([](auto& f) { f.status = 404; }), 0, 404, 2},
        {"cancelled", Fault([](auto& f) { f.pieceSize = 10000; }), 2, 10200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.SetPackageFault("setup-7.1.bin", c.fault);
        ProgressRecorder recorder;
        // The recorder reads m_status during each call, showing what the export had written by
        // then.
        recorder.status = &m_status;
        if (c.cancelAtCall != 0) {
            recorder.cancelState = 0;
            recorder.cancelAtCall = c.cancelAtCall;
        }
        Download("Software", "6.0", m_downloads.string(), &recorder);
        ASSERT_FALSE(recorder.calls.empty());
        for (const ProgressCall& call : recorder.calls) {
            // 200 is already in place during progress, even for the row that is later cancelled.
            if (call.state == 0) {
                EXPECT_EQ(call.status, 200u);
            }
        }
        EXPECT_EQ(recorder.calls.back().state, c.finalState);
        EXPECT_EQ(recorder.calls.back().status, c.finalStatus);
        fs::remove(m_downloads / "setup-7.1.bin");
    }
}

// An empty download folder would put the package at the root: it is refused
// before anything is requested.
TEST_F(DownloadTest, EmptyDownloadFolderIsRefused) {
    // An empty folder and a null folder must both be refused in the same way.
    for (const char* folder : {"", static_cast<const char*>(nullptr)}) {
        CapturedLines().clear();
        char path[1024] = "X";
        // Reset so that 0 after the call shows the export wrote the status itself.
        m_status = 12345;
        EXPECT_EQ(PylonDownload(m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V",
                                "Software", "EN", "", "6.0", folder, path, sizeof path, &m_status,
                                nullptr, nullptr),
                  0);
        EXPECT_STREQ(path, "");
        EXPECT_EQ(m_status, 0u);
        EXPECT_TRUE(Logged(1, "No download folder was passed. Nothing will be downloaded."))
            << AllLines();
    }
    // Neither call may reach the service, not even for the manifest.
    EXPECT_TRUE(m_service.Requests().empty());
    // Should the download have gone to the root after all, it is not left there.
    const bool atRoot = fs::exists("/setup-7.1.bin");
    if (atRoot) {
        fs::remove("/setup-7.1.bin");
    }
    EXPECT_FALSE(atRoot);
}

TEST_F(DownloadTest, NextVersionNumber) {
    m_service.AddPackage("defs-7.dat", "x");
    m_service.SetManifest(405, "ThreatDef", "*",
                          testbed::BuildManifest({testbed::Entry("defs-7.dat", "0", "7", false)}));
    // For Software the answer is the package's file name, for ThreatDef the package version. A
    // package with an empty manifest fails with an empty answer, and a requestor already at 7.1
    // succeeds with an empty one.
    const struct {
        const char* package;
        const char* version;
        const char* expected;
    } cases[] = {
        {"Software", "6.0", "setup-7.1.bin"},
        {"softwareinstaller", "6.0", ""}, // no manifest for it
        {"ThreatDef", "3", "7"},          // asks for a manifest whatever the package
        {"Software", "7.1", ""},
    };
    m_service.SetManifest(405, "SoftwareInstaller", "*", "");
    for (const auto& c : cases) {
        char version[64] = "junk";
        unsigned status = 0;
        EXPECT_EQ(GetNextVersionNumber(m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0,
                                       "V", c.package, "EN", "", c.version, version, sizeof version,
                                       &status),
                  std::string(c.package) == "softwareinstaller" ? 0 : 1)
            << c.package;
        EXPECT_STREQ(version, std::string(c.package) == "softwareinstaller" ? "" : c.expected)
            << c.package;
        // Every query asks for a manifest, whatever the package.
        EXPECT_EQ(m_service.PageRequests().back().Param("getmanifest"), "1");
    }
    // A 5-byte buffer receives the first four characters plus the NUL and still counts as success,
    // and no package is fetched.
    char small[5];
    unsigned status = 0;
    EXPECT_EQ(GetNextVersionNumber(m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V",
                                   "Software", "EN", "", "6.0", small, sizeof small, &status),
              1);
    EXPECT_STREQ(small, "setu");
    EXPECT_TRUE(m_service.PackageRequests().empty());
}

TEST_F(DownloadTest, ProxyFormsWithBasicAuthentication) {
    TinyproxyOptions options;
    options.user = "ombra";
    options.password = "s3cretpass";
    TinyproxyFixture proxy(options);
    ProgressRecorder recorder;
    m_path.assign(1024, '\0');
    // Proxy host, port, 1 and an empty string come before the user name and password; the rest
    // matches the direct form.
    EXPECT_EQ(PylonProxyDownload("127.0.0.1", proxy.Port(), 1, "", "ombra", "s3cretpass",
                                 m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V",
                                 "Software", "EN", "", "6.0", m_downloads.string().c_str(),
                                 m_path.data(), 1024, &m_status, &ProgressRecorder::Callback,
                                 &recorder),
              1);
    EXPECT_EQ(Path(), (m_downloads / "setup-7.1.bin").string());
    EXPECT_EQ(ReadFile(Path()), std::string(100000, 'p'));
    EXPECT_EQ(recorder.FinalStates(), std::vector<int>{3});

    char version[64] = "";
    EXPECT_EQ(ProxyGetNextVersionNumber("127.0.0.1", proxy.Port(), 1, "", "ombra", "s3cretpass",
                                        m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0,
                                        "V", "Software", "EN", "", "6.0", version, sizeof version,
                                        &m_status),
              1);
    EXPECT_STREQ(version, "setup-7.1.bin");

    // A wrong password: the proxy refuses and nothing reaches the service.
    const std::size_t before = m_service.Requests().size();
    EXPECT_EQ(ProxyGetNextVersionNumber("127.0.0.1", proxy.Port(), 1, "", "ombra", "wrong",
                                        m_service.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0,
                                        "V", "Software", "EN", "", "6.0", version, sizeof version,
                                        &m_status),
              0);
    EXPECT_EQ(m_status, 401u); // tinyproxy's answer to wrong credentials
    EXPECT_EQ(m_service.Requests().size(), before);
    // The password is in no log line.
    EXPECT_EQ(AllLines().find("s3cret"), std::string::npos);
}

// The server certificate is issued by a test CA. The download succeeds only if the client picks up
// the CA file named by "CABundle" in the machine hive.
TEST_F(DownloadTest, HttpsServiceWithTheTestCaFromTheSettingsStore) {
    fs::create_directories(m_sandbox.Root() / "certs");
    const TestCertificates certs =
        MakeTestCertificates(m_sandbox.Root() / "certs", CertIssuer::TestCa);
    testbed::ServiceOptions options;
    options.certFile = certs.certFile;
    options.keyFile = certs.keyFile;
    testbed::PylonService secure(options);
    secure.AddPackage("setup-7.1.bin", "secure bytes");
    secure.SetManifest(
        405, "Software", "*",
        testbed::BuildManifest({testbed::Entry("setup-7.1.bin", "6.0", "7.1", false)}));
    platform::CSettingsStore store;
    ASSERT_TRUE(store.SetString(platform::Hive::Machine, "SOFTWARE\\Ombra\\InstallOmbra\\Network",
                                "CABundle", certs.caFile.string()));
    char path[1024];
    unsigned status = 0;
    ASSERT_EQ(PylonDownload(secure.BaseUrl().c_str(), 405, "6.0.0.0", "000", "5", 0, "V",
                            "Software", "EN", "", "6.0", m_downloads.c_str(), path, sizeof path,
                            &status, nullptr, nullptr),
              1);
    EXPECT_EQ(ReadFile(path), "secure bytes");
}

// The scheme is matched regardless of case; a host is required and a space in it is refused.
// FileNameFromUrl gives "" for a trailing slash or a "." or ".." segment, and JoinFolder adds a
// separator only when one is missing.
TEST(UrlCheckTest, AbsoluteHttpOrHttpsWithHost) {
    const struct {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://h/x", true},
        {"https://h:8443/a/b?c=d", true},
        {"HTTP://h/x", true},
        {"ftp://h/x", false},
        {"file:///etc/passwd", false},
        {"h/x", false},
        {"http://:80/x", false},
        {"", false},
        {"http://", false},
        {"http://h x/y", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pylon::IsValidURL(c.url), c.valid) << c.url;
    }
    EXPECT_EQ(pylon::FileNameFromUrl("http://h/a/file.rar"), "file.rar");
    EXPECT_EQ(pylon::FileNameFromUrl("http://h/a/"), "");
    EXPECT_EQ(pylon::FileNameFromUrl("http://h/.."), "");
    EXPECT_EQ(pylon::FileNameFromUrl("http://h/."), "");
    EXPECT_EQ(pylon::JoinFolder("/d/", "f"), "/d/f");
    EXPECT_EQ(pylon::JoinFolder("/d", "f"), "/d/f");
}

} // namespace
} // namespace ombra::test
