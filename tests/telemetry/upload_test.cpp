// The upload of telemetry documents to the sample-network endpoint, against
// the loopback server.

#include "documents/SentryNetTransfer/SentryNetTransfer.h"
#include "telemetry/KVSNFT.h"
#include "telemetry/TelemetryUpload.h"
#include "tests/support/HttpTestServer.h"
#include "tests/telemetry/TelemetryFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace ombra::test {
namespace {

// The path the loopback server answers on. The fixtures append "?" to the URL built from it, which
// is the same form the settings test expects FromStore to build from a host.
constexpr const char* kPath = "/SentryNetRestService/SendFileService.svc/SentryNetTransferFile";

// Builds a telemetry document with fixed process and component fields and one item per name/value
// pair. Every item gets the same timestamp, so a document parsed back from a request compares
// equal to the one that was sent.
KvXmlTelemetry::CTelemetry MakeDocument(std::vector<std::pair<std::string, std::string>> points) {
    KvXmlTelemetry::CTelemetry document;
    document.m_strProcessName = "InstallOmbra";
    document.m_strSiteID = ""; // empty, but written
    document.m_strComponent = "InstallOmbra";
    for (auto& [name, value] : points) {
        KvXmlTelemetry::CItem item;
        item.m_strName = name;
        item.m_strValue = value;
        item.m_strTimeStamp = "2026-12-12T10:00:00";
        document.m_Items.m_Item.push_back(item);
    }
    // The flag follows whether any pair was given, so MakeDocument({}) gives a document with no
    // items flagged. The empty-items test still expects the telemetry element itself to arrive.
    document.m_bItemsPresent = !points.empty();
    return document;
}

// Sets only the status and body of the reply. Tests that cut or stall a reply set closeAfter or
// stallAfter on the result.
ScriptedResponse Reply(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// The transfer document a recorded request carried.
KvXmlSentryNetTransfer::CSentryNetTransfer Received(const RecordedRequest& request) {
    KvXmlSentryNetTransfer::CSentryNetTransfer transfer;
    long code = 0;
    std::string errorText;
    // EXPECT_TRUE is used instead of ASSERT_TRUE because an ASSERT cannot return from a function
    // that returns a value. On a parse failure the test records the code and error text and goes
    // on with whatever transfer holds.
    EXPECT_TRUE(KvXml::UnmarshalFromBytes(transfer, request.body.data(), request.body.size(), &code,
                                          &errorText))
        << code << " " << errorText;
    return transfer;
}

// Each test gets its own loopback server and transfer object. Tests that need another address
// (HTTPS, unusable URLs) must call SetUploadAddress again, because the constructor points the
// transfer at the plain server.
class TransferTest : public TelemetryTest {
protected:
    // m_server is declared before m_transfer, so it is already constructed when its Url is read
    // here.
    TransferTest() { m_transfer.SetUploadAddress(m_server.Url(kPath) + "?"); }

    HttpTestServer m_server;
    CKVSNFT m_transfer;
};

// The second point has a non-ASCII name and a value made of XML's special characters, so the
// checks below cover both escaping and the UTF-8 encoding of the body.
TEST_F(TransferTest, PostsTheTelemetryAsATransferDocumentInUtf8) {
    m_server.On(kPath, Reply(200, "<ok/>"));
    const auto document = MakeDocument({{"Command Line", "/SKIPCHECK"}, {"Caf\u00e9", "<&>"}});
    // kTelemetry selects the telemetry form of the transfer. The checks below show it as
    // Identifier 3, with no file data and the telemetry element present.
    ASSERT_TRUE(m_transfer.TransferFile("", document, CKVSNFT::kTelemetry));

    ASSERT_EQ(m_server.RequestCount(), 1u);
    const RecordedRequest request = m_server.Requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, kPath);
    // The whole body arrived: its length counts bytes, not characters.
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_THAT(request.body, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    // The body must not mention UTF-16 anywhere, not only in the prolog.
    EXPECT_THAT(request.body, Not(HasSubstr("UTF-16")));
    EXPECT_THAT(request.body, HasSubstr("<Identifier>3</Identifier>"));
    EXPECT_THAT(request.body, HasSubstr("Caf\u00e9"));
    // Parsing the body back and comparing it with the document shows that the special characters
    // survived escaping and unescaping without loss.
    const auto transfer = Received(request);
    EXPECT_EQ(transfer.m_nIdentifier, 3);
    EXPECT_FALSE(transfer.m_strFileData.IsSet());
    ASSERT_TRUE(transfer.m_bTelemetryPresent);
    EXPECT_EQ(transfer.m_Telemetry, document);
}

TEST_F(TransferTest, ATelemetryElementWithoutItemsIsStillSent) {
    m_server.On(kPath, Reply(200, ""));
    // MakeDocument({}) clears m_bItemsPresent. The upload must still succeed and carry the process
    // name.
    ASSERT_TRUE(m_transfer.TransferFile("", MakeDocument({}), CKVSNFT::kTelemetry));
    ASSERT_EQ(m_server.RequestCount(), 1u);
    const auto transfer = Received(m_server.Requests().front());
    ASSERT_TRUE(transfer.m_bTelemetryPresent);
    EXPECT_EQ(transfer.m_Telemetry.m_strProcessName, "InstallOmbra");
    EXPECT_TRUE(transfer.m_Telemetry.m_Items.m_Item.empty());
}

TEST_F(TransferTest, OnlyA200ReplyReadCompletelyCountsAsSent) {
    struct Case {
        const char* what;
        ScriptedResponse reply;
        bool sent;
    };
    // A 200 reply whose 4096-byte body is cut off by closeAfter at 100. The status alone is good,
    // but the body never arrives whole, so the upload must count as not sent.
    ScriptedResponse cut = Reply(200, std::string(4096, 'x'));
    cut.closeAfter = 100;
    const Case cases[] = {
        {"200 with a body", Reply(200, "accepted"), true},
        {"200 with an empty body", Reply(200, ""), true},
        {"404", Reply(404, "not here"), false},
        {"500", Reply(500, "broken"), false},
        {"200 whose body is cut short", cut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case scripts the path anew before its upload.
        m_server.On(kPath, c.reply);
        const size_t before = m_server.RequestCount();
        EXPECT_EQ(m_transfer.TransferFile("", MakeDocument({{"n", "v"}}), CKVSNFT::kTelemetry),
                  c.sent);
        // Exactly one request per case, sent or not. This shows that a failure is neither a
        // request that never went out nor a retry.
        EXPECT_EQ(m_server.RequestCount(), before + 1);
    }
}

TEST_F(TransferTest, AnEndpointThatNeverAnswersIsGivenUpAtTheDeadline) {
    ScriptedResponse stall = Reply(200, "never");
    // With stallAfter at 0 the reply never comes, so only the deadline set below can end the call.
    stall.stallAfter = 0;
    m_server.On(kPath, stall);
    // The deadline is 300 ms from now. The call must return false and log that it was stopped,
    // while the one request is still recorded.
    m_transfer.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    EXPECT_FALSE(m_transfer.TransferFile("", MakeDocument({{"n", "v"}}), CKVSNFT::kTelemetry));
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_THAT(LogText(), HasSubstr("did not end in time and was stopped."));
}

TEST_F(TransferTest, AnHttpsEndpointIsVerifiedAgainstTheGivenAuthorities) {
    HttpTestServer secure(HttpTestServer::Scheme::Https);
    secure.On(kPath, Reply(200, ""));
    m_transfer.SetUploadAddress(secure.Url(kPath) + "?");
    // With no CA file given, the server's certificate cannot be verified and the upload fails.
    // Only the second attempt, made after SetCaFile, shows up as a request, which gives the count
    // of one.
    EXPECT_FALSE(m_transfer.TransferFile("", MakeDocument({}), CKVSNFT::kTelemetry));
    m_transfer.SetCaFile(secure.CaFile().string());
    EXPECT_TRUE(m_transfer.TransferFile("", MakeDocument({}), CKVSNFT::kTelemetry));
    EXPECT_EQ(secure.RequestCount(), 1u);
}

TEST_F(TransferTest, AnAddressThatCannotBeUsedFailsWithoutWaiting) {
    m_server.On("/x", Reply(200, ""));
    // An empty string, text with no scheme, and an ftp URL to the live server. All three must
    // fail, and the count of zero after the loop shows that none reached the server.
    for (const std::string& url :
         {std::string(""), std::string("not a url"), "ftp://" + m_server.HostPort() + "/x"}) {
        SCOPED_TRACE(url);
        m_transfer.SetUploadAddress(url);
        EXPECT_FALSE(m_transfer.TransferFile("", MakeDocument({}), CKVSNFT::kTelemetry));
    }
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

// With an empty sandboxed store, the URL is empty and the budget defaults to 30000 ms. After the
// three values are set, FromStore builds the full URL and reads the timeout and the CA bundle.
TEST(UploadSettingsTest, HostAndBoundComeFromTheMachineHive) {
    Sandbox sandbox;
    platform::CSettingsStore store;
    auto settings = TelemetryUpload::FromStore(store);
    EXPECT_EQ(settings.url, "") << "no host is built in";
    EXPECT_EQ(settings.budget, std::chrono::milliseconds(30000));

    ASSERT_TRUE(store.SetString(platform::Hive::Machine, TelemetryUpload::kSettingsKey,
                                "SentryNetHost", "127.0.0.1:8123"));
    ASSERT_TRUE(store.SetDword(platform::Hive::Machine, TelemetryUpload::kSettingsKey,
                               "UploadTimeoutMs", 2500));
    // The CA bundle is read from a separate Network key, not from kSettingsKey.
    ASSERT_TRUE(store.SetString(platform::Hive::Machine, "SOFTWARE\\Ombra\\InstallOmbra\\Network",
                                "CABundle", "/etc/ombra/ca.pem"));
    settings = TelemetryUpload::FromStore(store);
    EXPECT_EQ(settings.url, "http://127.0.0.1:8123/SentryNetRestService/SendFileService.svc/"
                            "SentryNetTransferFile?");
    EXPECT_EQ(settings.budget, std::chrono::milliseconds(2500));
    EXPECT_EQ(settings.caFile, "/etc/ombra/ca.pem");
}

TEST(UploadGuidTest, NewGuidsAreUpperCaseAndDistinct) {
    const std::string a = TelemetryUpload::NewGuid();
    const std::string b = TelemetryUpload::NewGuid();
    // The version 4 UUID form: the third group starts with 4 and the fourth with 8, 9, A or B.
    // Only upper-case hex digits match.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
}

// The end of a run: this run's document and those earlier runs left.
class SendFolderTest : public TelemetryTest {
protected:
    // Every test starts with this run's document already recording, with one point named "this
    // run". The callback does nothing.
    SendFolderTest() {
        m_settings.url = m_server.Url(kPath) + "?";
        m_metric.SetDocumentAttributes("InstallOmbra", "", "InstallOmbra");
        m_metric.StartRecording([](const std::string&) {}, CKVMetric::kSizeLimit, "Brightwell",
                                "Ombra");
        m_metric.RecordDataPoint("this run", "1");
    }

    // A document left by an earlier run under the name it was given then.
    void LeaveOlderDocument(const std::string& name, const std::string& point) {
        // Writes straight into the telemetry folder under the given name, so StopAndSend finds the
        // file the way it finds one left by an earlier run.
        ASSERT_TRUE(KvXml::Succeeded(
            KvXml::SaveToFile(MakeDocument({{point, "old"}}), (TelemetryFolder() / name).c_str())));
    }

    // The first data point of every document the server received.
    std::vector<std::string> ReceivedFirstPoints() {
        // The names are sorted because the test does not fix the order in which the folder's
        // documents are sent. Documents without items add nothing.
        std::vector<std::string> names;
        for (const auto& request : m_server.Requests()) {
            const auto transfer = Received(request);
            if (!transfer.m_Telemetry.m_Items.m_Item.empty()) {
                names.push_back(transfer.m_Telemetry.m_Items.m_Item.front().m_strName);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    HttpTestServer m_server;
    platform::CFolders m_folders;
    // m_metric is built from m_folders, so m_folders must stay declared before it.
    CKVMetric m_metric{m_folders};
    TelemetryUpload::Settings m_settings;
};

TEST_F(SendFolderTest, SendsAndDeletesThisRunsAndEarlierDocuments) {
    m_server.On(kPath, Reply(200, ""));
    // The two leftovers have names of different forms, a TEL-{GUID} name and a plain numbered
    // name, and both must be sent.
    LeaveOlderDocument("TEL-{6F1C0A52-1B7E-4C43-9D7B-2A0E5F4C1D11}.xml", "older run");
    LeaveOlderDocument("2026121210305512.xml", "oldest run");

    // Stops the recording and sends this run's document and both leftovers: 3 sent, none kept, and
    // the folder ends empty.
    const auto result = TelemetryUpload::StopAndSend(m_metric, m_settings, "Ctx::OnDestroy");
    EXPECT_EQ(result.sent, 3);
    EXPECT_EQ(result.kept, 0);
    EXPECT_FALSE(m_metric.IsRecording());
    EXPECT_EQ(m_server.RequestCount(), 3u);
    EXPECT_EQ(ReceivedFirstPoints(),
              (std::vector<std::string>{"older run", "oldest run", "this run"}));
    EXPECT_TRUE(FilesIn(TelemetryFolder()).empty());
    const std::string log = LogText();
    // The log line uses the context passed as the third argument. The sent path ends in TEL-{, so
    // this run's document was renamed before it was sent.
    EXPECT_THAT(log, HasSubstr("KVWinHttp\tCtx::OnDestroy:\tTelemetry file sent: " +
                               TelemetryFolder().string() + "/TEL-{"));
    EXPECT_THAT(log, Not(HasSubstr("Telemetry not sent")));
}

TEST_F(SendFolderTest, APointXmlCannotCarryIsRefusedAloneAndTheOthersAreSent) {
    m_server.On(kPath, Reply(200, ""));
    struct Case {
        const char* what;
        std::string name;
        std::string value;
        const char* logged;
    };
    const Case cases[] = {
        {"a control character in the value", "control", "a\x01z",
         "The value of data point <control> holds a character that XML cannot carry"},
        {"bytes that are not UTF-8 in the value", "latin-1", "caf\xE9",
         "The value of data point <latin-1> holds a character that XML cannot carry"},
        {"a control character in the name", "bell\x07", "v",
         "The name of a data point holds a character that XML cannot carry"},
    };
    std::vector<std::pair<std::string, std::string>> expected = {{"this run", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refused point returns false. Recording a point right after it must still succeed,
        // so a refusal does not stop the recording.
        EXPECT_FALSE(m_metric.RecordDataPoint(c.name, c.value));
        const std::string after = std::string("after ") + c.what;
        EXPECT_TRUE(m_metric.RecordDataPoint(after, "fine"));
        expected.emplace_back(after, "fine");
    }
    // Every good point reached the file, the refused ones did not.
    m_metric.Flush();
    // Flush writes the document so that the file can be read before it is sent. It holds this
    // run's point and the three "after" points, in that order.
    EXPECT_EQ(Points(ReadDocument(m_metric.FilePath())), expected);

    const auto result = TelemetryUpload::StopAndSend(m_metric, m_settings, "Ctx::OnDestroy");
    // One document is sent, carrying the same points in the same order as the file.
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(result.kept, 0);
    ASSERT_EQ(m_server.RequestCount(), 1u);
    EXPECT_EQ(Points(Received(m_server.Requests().front()).m_Telemetry), expected);
    const std::string log = LogText();
    for (const Case& c : cases) {
        EXPECT_THAT(log,
                    HasSubstr(std::string("KVMetric\tCKVMetric::RecordDataPoint:\t") + c.logged));
    }
    // The points are refused before anything is saved, so saving the document never fails.
    EXPECT_THAT(log, Not(HasSubstr("SaveToFileSimply returned false")));
}

TEST_F(SendFolderTest, EveryDocumentOfAFullFolderIsTakenOnce) {
    // Enough documents that the folder cannot be read in one go: a file
    // renamed while the folder is still being listed can come up again.
    constexpr int kOlder = 3000;
    // The 3000 leftover files have numbered names and a minimal Telemetry body.
    for (int i = 0; i < kOlder; ++i) {
        std::ofstream(TelemetryFolder() / ("20261212103055" + std::to_string(1000 + i) + ".xml"))
            << "<Telemetry/>";
    }
    // With the URL cleared nothing is sent, so every file is kept: 3000 leftovers plus this run's
    // document makes 3001.
    m_settings.url.clear();

    const auto result = TelemetryUpload::StopAndSend(m_metric, m_settings, "Ctx::OnDestroy");
    EXPECT_EQ(result.kept, kOlder + 1);
    const auto files = FilesIn(TelemetryFolder());
    EXPECT_EQ(files.size(), static_cast<size_t>(kOlder + 1));
    // Every kept file ends up under a TEL-{GUID} name. A file taken twice would show as a wrong
    // count, a file left under its old name, or a rename failure in the log.
    const std::regex renamed(R"(TEL-\{[0-9A-F-]{36}\}\.xml)");
    EXPECT_TRUE(std::all_of(files.begin(), files.end(), [&](const fs::path& file) {
        return std::regex_match(file.filename().string(), renamed);
    }));
    EXPECT_THAT(LogText(), Not(HasSubstr("Could not rename")));
}

TEST_F(SendFolderTest, KeepsWhatTheServiceRefusedUnderANewNameForTheNextRun) {
    // Two runs answered 404 and then 500. Each run keeps its own document along with those kept
    // before it, so kept is 1 and then 2.
    const int statuses[] = {404, 500};
    for (size_t run = 0; run < std::size(statuses); ++run) {
        SCOPED_TRACE(statuses[run]);
        // The fixture started the first run's recording; later runs start their own and record the
        // same point.
        if (run > 0) {
            m_metric.StartRecording([](const std::string&) {}, CKVMetric::kSizeLimit, "Brightwell",
                                    "Ombra");
            m_metric.RecordDataPoint("this run", "1");
        }
        m_server.On(kPath, Reply(statuses[run], "no"));
        const auto result = TelemetryUpload::StopAndSend(m_metric, m_settings, "Ctx::OnDestroy");
        EXPECT_EQ(result.sent, 0);
        EXPECT_EQ(result.kept, static_cast<int>(run + 1));
        const auto files = FilesIn(TelemetryFolder());
        ASSERT_EQ(files.size(), run + 1);
        for (const fs::path& file : files) {
            EXPECT_TRUE(std::regex_match(file.filename().string(),
                                         std::regex(R"(TEL-\{[0-9A-F-]{36}\}\.xml)")))
                << file;
            // Every kept file is a run's own document, so its first point is "this run".
            EXPECT_EQ(Points(ReadDocument(file)).front().first, "this run");
        }
    }
    EXPECT_THAT(LogText(), HasSubstr("KVWinHttp\tCtx::OnDestroy:\tTelemetry not sent"));

    // The next run sends them along with its own.
    m_server.On(kPath, Reply(200, ""));
    m_metric.StartRecording([](const std::string&) {}, CKVMetric::kSizeLimit, "Brightwell",
                            "Ombra");
    const auto result = TelemetryUpload::StopAndSend(m_metric, m_settings, "Ctx::OnDestroy");
    EXPECT_EQ(result.sent, 3);
    EXPECT_TRUE(FilesIn(TelemetryFolder()).empty());
}

TEST_F(SendFolderTest, WithoutAnEndpointNothingIsSentAndEverythingIsKept) {
    m_server.On(kPath, Reply(200, ""));
    LeaveOlderDocument("2026121210305512.xml", "older run");
    // With no URL the server is never contacted, and this run's document and the leftover are both
    // kept: 2 files.
    m_settings.url.clear();

    const auto result = TelemetryUpload::StopAndSend(m_metric, m_settings, "Ctx::OnDestroy");
    EXPECT_EQ(result.sent, 0);
    EXPECT_EQ(result.kept, 2);
    EXPECT_EQ(m_server.RequestCount(), 0u);
    EXPECT_EQ(FilesIn(TelemetryFolder()).size(), 2u);
}

TEST_F(SendFolderTest, AnEndpointThatNeverAnswersEndsWithinTheBoundAndKeepsTheFiles) {
    ScriptedResponse stall = Reply(200, "never");
    stall.stallAfter = 0;
    m_server.On(kPath, stall);
    LeaveOlderDocument("2026121210305512.xml", "older run");
    // The 400 ms budget covers the whole StopAndSend. The stalled first upload uses all of it, so
    // the other document is kept without a request and both files remain.
    m_settings.budget = std::chrono::milliseconds(400);

    const auto result = TelemetryUpload::StopAndSend(m_metric, m_settings, "Ctx::OnDestroy");
    EXPECT_EQ(result.sent, 0);
    EXPECT_EQ(result.kept, 2);
    // The first upload used up the time; the second was not tried.
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_EQ(FilesIn(TelemetryFolder()).size(), 2u);
}

} // namespace
} // namespace ombra::test
