/*
 * Drives the KVAMInternetAccess helpers against a local scripted HTTP(S) server and a real proxy
 * fixture. The tests check the request each URL form produces, how status codes and bodies come
 * back through the response string or a file, progress and cancellation through
 * IKVAMInternetAccessCB, time-outs, certificate checks, redirect rules and proxy authentication.
 * CRecordingCB records every progress count and log line so exact log texts can be asserted, and
 * InternetAccessTest clears proxy variables so requests go only where a test sends them. The last
 * part covers CHelperCB, which passes progress to a plain function and log lines to the
 * process-wide CClientLogger.
 */
#include "net/KVAMInternetAccess.h"

#include "log/Log.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyproxyFixture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ombra::test {
namespace {

// One recorded Log call; system and context are copied into strings so they outlive the caller's
// pointers.
struct LoggedLine {
    int level;
    std::string system;
    std::string context;
    std::string text; // after the first formatting only
};

// Records progress calls and log lines; cancels at a chosen progress call.
class CRecordingCB : public IKVAMInternetAccessCB {
public:
    // Records the running count first, so a throw or a cancel still leaves the call visible. With
    // cancelAtCall n, calls 1 to n-1 return true and call n returns false; for example, n = 1
    // cancels at the first chunk.
    bool Progress(uint32_t bytesReceived) override {
        progress.push_back(bytesReceived);
        if (throwInProgress) {
            throw std::runtime_error("progress failed");
        }
        return cancelAtCall == 0 || progress.size() < cancelAtCall;
    }

    // Formats into a fixed 8192-byte buffer; vsnprintf cuts anything longer and always ends the
    // text with a terminator.
    void Log(int level, const char* system, const char* context, const char* format, ...) override {
        char buffer[8192];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        lines.push_back({level, system, context, buffer});
    }

    // Matches both the level and the whole text exactly.
    bool Has(int level, const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& line) {
            return line.level == level && line.text == text;
        });
    }
    // Matches a substring at any level.
    bool HasContaining(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(), [&](const LoggedLine& line) {
            return line.text.find(part) != std::string::npos;
        });
    }
    // Joins every line with its level and context, for printing in failure messages.
    std::string All() const {
        std::string all;
        for (const auto& line : lines) {
            all += std::to_string(line.level) + " " + line.context + ": " + line.text + "\n";
        }
        return all;
    }

    std::size_t cancelAtCall = 0; // 0: never cancel
    bool throwInProgress = false;
    std::vector<uint32_t> progress;
    std::vector<LoggedLine> lines;
};

// A sandbox without the proxy variables of the environment, so that requests
// go where the test sends them.
class InternetAccessTest : public SandboxTest {
protected:
    // Unsets every proxy variable, in both letter cases, so no proxy from the environment
    // intercepts a request; tests that need one set it again through the sandbox.
    InternetAccessTest() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            m_sandbox.SetEnv(name, std::nullopt);
        }
    }

    // A reply with the given status and body; every other ScriptedResponse field keeps its
    // default.
    static ScriptedResponse Body(std::string body, int status = 200) {
        ScriptedResponse response;
        response.status = status;
        response.body = std::move(body);
        return response;
    }

    // Downloads go into the sandbox's temporary folder.
    std::string DownloadPath(const std::string& name = "download.bin") const {
        return (m_sandbox.Tmp() / name).string();
    }

    HttpTestServer m_server;
};

// --- URL forms and proxy names ---------------------------------------------

// The test server plays the proxy: what it receives shows which host, port and
// path the request went to, without any name resolution.
TEST_F(InternetAccessTest, UrlIsSplitIntoHostPortAndPath) {
    struct Case {
        std::string url;
        std::string method;
        std::string target;
    };
    // Through a proxy, plain http sends the absolute URL in a GET, while https sends CONNECT with
    // host:port, using 443 when no port is given.
    const std::vector<Case> cases = {
        {"http://ombra.test/path?x=1", "GET", "http://ombra.test/path?x=1"},
        {"https://ombra.test/path?x=1", "CONNECT", "ombra.test:443"},
        // An explicit port is honoured.
        {"http://ombra.test:8080/x", "GET", "http://ombra.test:8080/x"},
        {"https://ombra.test:8443/x", "CONNECT", "ombra.test:8443"},
        // Without a scheme prefix the request is a plain one.
        {"ombra.test/plain", "GET", "http://ombra.test/plain"},
        // The path is sent as it stands.
        {"http://ombra.test/a/../b%20c?q=%41", "GET", "http://ombra.test/a/../b%20c?q=%41"},
    };
    // Every request gets 403, so each call fails after exactly one request, and the status shows
    // the request reached the server acting as proxy.
    m_server.OnAny([](const RecordedRequest&) { return Body("via proxy", 403); });
    InternetProxySettings proxy;
    proxy.bEnabled = true;
    proxy.strServer = "127.0.0.1";
    proxy.strPort = std::to_string(m_server.Port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Counting before each case isolates that case's single request from earlier ones.
        const std::size_t before = m_server.RequestCount();
        std::string response;
        uint32_t status = 1;
        EXPECT_FALSE(
            KVAMInternetAccess::KVPostURLReadResult(c.url, &proxy, nullptr, response, status));
        EXPECT_EQ(status, 403u);
        const auto requests = m_server.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, c.method);
        EXPECT_EQ(requests.back().target, c.target);
    }
}

TEST_F(InternetAccessTest, MalformedUrlsFailBeforeAnyRequest) {
    struct Case {
        std::string url;
        std::string logged;
    };
    const std::string hostPort = m_server.HostPort();
    // A URL with nothing after the host, or with an empty host, is refused with the "unable to
    // retrieve server name" text. The other two get past parsing with an odd host and fail at the
    // connect step with the error number shown.
    const std::vector<Case> cases = {
        {"http://" + hostPort,
         "Invalid RequestURL (http://" + hostPort + ") unable to retrieve server name."},
        {"http:///x", "Invalid RequestURL (http:///x) unable to retrieve server name."},
        // A scheme in capitals is not recognised: the host becomes "HTTP:".
        {"HTTP://" + hostPort + "/x", "WinHttpConnect to <HTTP:> failed error [22]. Request not "
                                      "performed."},
        {"http://user@" + hostPort + "/x",
         "WinHttpConnect to <user@" + hostPort + "> failed error [22]. Request not performed."},
    };
    m_server.OnAny([](const RecordedRequest&) { return Body("ok"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CRecordingCB callback;
        std::string response = "before";
        uint32_t status = 1;
        EXPECT_FALSE(
            KVAMInternetAccess::KVPostURLReadResult(c.url, nullptr, &callback, response, status));
        // These early failures set status to 0 and leave the response as it was.
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(response, "before");
        EXPECT_TRUE(callback.Has(LOG_LEVEL_ERROR, c.logged)) << callback.All();
    }
    // None of the cases sent anything to the server.
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(InternetAccessTest, ProxyNameIsServerWithOptionalPort) {
    struct Case {
        bool enabled;
        std::string port;
        std::string logged; // empty: no proxy line
    };
    // The port is joined with a colon only when it is not empty; a disabled record logs no proxy
    // line at all.
    const std::vector<Case> cases = {
        {true, "8080", "Proxy is enabled, using server name (127.0.0.1:8080)."},
        {true, "", "Proxy is enabled, using server name (127.0.0.1)."},
        {false, "8080", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        InternetProxySettings proxy;
        proxy.bEnabled = c.enabled;
        proxy.strServer = "127.0.0.1";
        proxy.strPort = c.port;
        CRecordingCB callback;
        std::string response;
        uint32_t status = 0;
        // A URL without a host part stops the call right after the proxy
        // name is built.
        KVAMInternetAccess::KVPostURLReadResult("http://nohost", &proxy, &callback, response,
                                                status);
        if (c.logged.empty()) {
            EXPECT_FALSE(callback.HasContaining("Proxy")) << callback.All();
        } else {
            EXPECT_TRUE(callback.Has(LOG_LEVEL_TRACE, c.logged)) << callback.All();
        }
    }
    // A null record is logged at verbose level with its own text.
    CRecordingCB noRecord;
    std::string response;
    uint32_t status = 0;
    KVAMInternetAccess::KVPostURLReadResult("http://nohost", nullptr, &noRecord, response, status);
    EXPECT_TRUE(noRecord.Has(LOG_LEVEL_VERBOSE, "No ProxySettings Proxy is not enabled."));
}

// A disabled proxy record means a direct request.
TEST_F(InternetAccessTest, DisabledProxyRecordGoesDirect) {
    m_server.On("/direct", Body("direct"));
    InternetProxySettings proxy;
    proxy.bEnabled = false;
    proxy.strServer = "127.0.0.1";
    // Nothing in the test listens on port 1, so the response "direct" and a single request on the
    // server show that the disabled record was ignored.
    proxy.strPort = "1";
    std::string response;
    uint32_t status = 0;
    EXPECT_TRUE(KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/direct"), &proxy, nullptr,
                                                        response, status));
    EXPECT_EQ(response, "direct");
    ASSERT_EQ(m_server.RequestCount(), 1u);
    // Requests carry the fixed User-Agent value "Kelvane".
    EXPECT_EQ(m_server.Requests()[0].Header("User-Agent"), "Kelvane");
}

// --- Status codes and text replies -----------------------------------------

TEST_F(InternetAccessTest, TextRepliesByStatus) {
    const std::string big(40000, 'b');
    struct Case {
        std::string name;
        ScriptedResponse reply;
        bool result;
        uint32_t status;
        std::string response; // "before" when left untouched
    };
    // A 200 body is copied with every '%' removed and cut to 32767 bytes. An empty body still
    // returns true but leaves the response untouched. The error statuses listed return false,
    // leave the response alone and put the code in status.
    const std::vector<Case> cases = {
        {"ok", Body("hello"), true, 200, "hello"},
        {"percent removed", Body("50%"), true, 200, "50"},
        {"only percents", Body("%%"), true, 200, ""},
        {"cut to 32767", Body(big), true, 200, big.substr(0, 32767)},
        {"empty body", Body(""), true, 200, "before"},
        {"service unavailable", Body("busy", 503), false, 503, "before"},
        {"not found", Body("missing", 404), false, 404, "before"},
        {"server error", Body("oops", 500), false, 500, "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.On("/reply", c.reply);
        CRecordingCB callback;
        std::string response = "before";
        uint32_t status = 0;
        EXPECT_EQ(KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/reply"), nullptr,
                                                          &callback, response, status),
                  c.result)
            << callback.All();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(response, c.response);
        // Every outcome ends with the same leaving line, which names the result.
        EXPECT_TRUE(
            callback.Has(LOG_LEVEL_TRACE, std::string("Leaving KVInternetAccess returning [") +
                                              (c.result ? "true" : "false") + "]."));
    }
}

TEST_F(InternetAccessTest, StatusLinesAreLogged) {
    m_server.On("/ok", Body("fine"));
    m_server.On("/busy", Body("busy", 503));
    m_server.On("/gone", Body("gone", 410));
    std::string response;
    uint32_t status = 0;

    CRecordingCB ok;
    KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/ok"), nullptr, &ok, response, status);
    // 200 and 503 get named trace lines, as shown here and for /busy below.
    EXPECT_TRUE(
        ok.Has(LOG_LEVEL_TRACE, "Received HTTP_STATUS_OK response to WinHttpQueryHeaders."));
    EXPECT_TRUE(ok.Has(LOG_LEVEL_TRACE, "Returning buffer data (fine)."));
    EXPECT_TRUE(
        ok.Has(LOG_LEVEL_TRACE, "WinHttpConnect to <" + m_server.HostPort() + "> successful."));
    EXPECT_TRUE(ok.Has(LOG_LEVEL_TRACE, "WinHttpOpenRequest </ok> successful."));

    CRecordingCB busy;
    KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/busy"), nullptr, &busy, response,
                                            status);
    EXPECT_TRUE(busy.Has(LOG_LEVEL_TRACE,
                         "Received HTTP_STATUS_SERVICE_UNAVAIL response to WinHttpQueryHeaders."));

    CRecordingCB gone;
    KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/gone"), nullptr, &gone, response,
                                            status);
    // A status such as 410 is logged at error level with its number.
    EXPECT_TRUE(gone.Has(LOG_LEVEL_ERROR, "Status code [410] returned from WinHttpQueryHeaders "
                                          "while reading response from web service."));
    // Every line from all three calls carries the module as its system and one of two contexts.
    for (const auto* callback : {&ok, &busy, &gone}) {
        for (const auto& line : callback->lines) {
            EXPECT_EQ(line.system, "KVAMInternetAccess");
            EXPECT_THAT(line.context, ::testing::AnyOf("KVInternetAccess",
                                                       "KVAMInternetAccess::KVPostURLReadResult"));
        }
    }
}

TEST_F(InternetAccessTest, TextFormDecodesUtf8) {
    struct Case {
        std::string name;
        std::string body;
        std::string bytes;
        std::string text;
    };
    const std::string a(32766, 'a');
    // The byte form returns the body as received. The text form turns an invalid byte into the
    // three-byte UTF-8 replacement character. A character split by the 32767-byte limit is dropped
    // instead of replaced: 32766 'a' plus its first byte is all that fits.
    const std::vector<Case> cases = {
        {"valid", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
        {"invalid byte",
         "a\xFF"
         "b",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // The size limit cuts the two-byte character after 32,766 bytes.
        {"cut character", a + "\xC3\xA9tail", a + "\xC3", a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.On("/text", Body(c.body));
        std::string bytes;
        std::string text;
        uint32_t status = 0;
        // The two calls fetch the same body, one in each form, so the results can be compared case
        // by case.
        EXPECT_TRUE(KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/text"), nullptr, nullptr,
                                                            bytes, status));
        EXPECT_TRUE(KVAMInternetAccess::KVPostURLReadResultText(m_server.Url("/text"), nullptr,
                                                                nullptr, text, status));
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(InternetAccessTest, EmptyArgumentsAreRefused) {
    struct Case {
        std::string url;
        std::string path;
        bool save;
        std::string context;
        std::string logged;
    };
    // The save call has its own wording for an empty URL, distinct from the read call's, and its
    // own text for an empty download path; each is logged under its own function's context.
    const std::vector<Case> cases = {
        {"", "", false, "KVAMInternetAccess::KVPostURLReadResult",
         "Request URL is empty. Unable to request data from internet server."},
        {m_server.Url("/x"), "", true, "KVAMInternetAccess::KVPostURLSaveToFile",
         "Download path is empty. Unable to request data from internet server."},
        {"", DownloadPath(), true, "KVAMInternetAccess::KVPostURLSaveToFile",
         "Request URL is empty. Cannot request data from internet server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        CRecordingCB callback;
        std::string response = "before";
        // 77 is a marker: refused arguments leave status untouched, unlike the later failures that
        // reset it to 0.
        uint32_t status = 77;
        const bool result =
            c.save
                ? KVAMInternetAccess::KVPostURLSaveToFile(c.url, nullptr, c.path, &callback, status)
                : KVAMInternetAccess::KVPostURLReadResult(c.url, nullptr, &callback, response,
                                                          status);
        EXPECT_FALSE(result);
        EXPECT_EQ(status, 77u);
        EXPECT_EQ(response, "before");
        // Exactly one error line is logged and nothing else.
        ASSERT_EQ(callback.lines.size(), 1u);
        EXPECT_EQ(callback.lines[0].level, LOG_LEVEL_ERROR);
        EXPECT_EQ(callback.lines[0].context, c.context);
        EXPECT_EQ(callback.lines[0].text, c.logged);
    }
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

// --- Files, progress and cancellation --------------------------------------

std::string Pattern(std::size_t size) {
    // Letter i is 'A' + (i*7 + i/251) mod 26. For example, i = 0 gives 'A' and i = 1 gives 'H',
    // and the i/251 term shifts the cycle every 251 bytes, so a misplaced chunk changes the
    // content.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

TEST_F(InternetAccessTest, SavesBodyToFileWithProgressPerChunk) {
    const std::string body = Pattern(300000);
    m_server.On("/file", Body(body));
    const std::string path = DownloadPath();
    WriteFile(path, std::string(400000, 'x')); // an older, longer file is replaced
    CRecordingCB callback;
    uint32_t status = 0;
    EXPECT_TRUE(KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/file"), nullptr, path,
                                                        &callback, status));
    EXPECT_EQ(status, 200u);
    // EXPECT_TRUE around == avoids printing two 300000-byte strings when the check fails.
    EXPECT_TRUE(ReadFile(path) == body);
    ASSERT_FALSE(callback.progress.empty());
    EXPECT_EQ(callback.progress.back(), body.size());
    // Counts are cumulative: each one is larger than the one before by at most 32767 bytes, and
    // the last one equals the body size.
    uint32_t previous = 0;
    for (const uint32_t count : callback.progress) {
        EXPECT_GT(count, previous);
        EXPECT_LE(count - previous, 32767u);
        previous = count;
    }
    EXPECT_TRUE(callback.Has(LOG_LEVEL_TRACE, "Reading the data into file <" + path + ">."));
    EXPECT_TRUE(
        callback.Has(LOG_LEVEL_VERBOSE, "Closed download file, [300000] total bytes downloaded."));
}

TEST_F(InternetAccessTest, EmptyBodyCreatesEmptyFile) {
    m_server.On("/empty", Body(""));
    const std::string path = DownloadPath();
    WriteFile(path, "old");
    CRecordingCB callback;
    uint32_t status = 0;
    EXPECT_TRUE(KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/empty"), nullptr, path,
                                                        &callback, status));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    // No data means no progress call at all, yet the old content is still replaced by an empty
    // file.
    EXPECT_TRUE(callback.progress.empty());
}

TEST_F(InternetAccessTest, CancelOnFirstChunkDeletesFile) {
    m_server.On("/file", Body(Pattern(100000)));
    const std::string path = DownloadPath();
    CRecordingCB callback;
    callback.cancelAtCall = 1;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/file"), nullptr, path,
                                                         &callback, status));
    // A cancelled transfer reports status 10200 rather than the 200 it received.
    EXPECT_EQ(status, 10200u);
    // The partial file is deleted after a cancel.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(callback.progress.size(), 1u);
    EXPECT_TRUE(callback.Has(LOG_LEVEL_TRACE,
                             "Progress call back indicated cancel download. Stopping download."));
    EXPECT_TRUE(callback.Has(LOG_LEVEL_TRACE, "Progress call back indicated cancel download. "
                                              "Deleting partial download file <" +
                                                  path + ">."));
}

TEST_F(InternetAccessTest, CancelInTextModeKeepsWhatArrived) {
    m_server.On("/text", Body("short reply"));
    CRecordingCB callback;
    callback.cancelAtCall = 1;
    std::string response;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/text"), nullptr, &callback,
                                                         response, status));
    EXPECT_EQ(status, 10200u);
    // In text mode, what arrived before the cancel stays in the response, although the call
    // returns false.
    EXPECT_EQ(response, "short reply");
}

TEST_F(InternetAccessTest, UnwritableDownloadPathFails) {
    m_server.On("/file", Body("data"));
    const std::string path = (m_sandbox.Tmp() / "missing-folder" / "file.bin").string();
    CRecordingCB callback;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/file"), nullptr, path,
                                                         &callback, status));
    // Status holds the 200 already received, since the file is opened only after the headers
    // arrive.
    EXPECT_EQ(status, 200u);
    EXPECT_TRUE(callback.Has(LOG_LEVEL_ERROR, "Open of download file <" + path +
                                                  "> failed with error [2]. Download not "
                                                  "performed."))
        << callback.All();
}

// A symbolic link planted at the download path is not written through.
TEST_F(InternetAccessTest, DownloadPathThatIsASymlinkIsNotFollowed) {
    m_server.On("/file", Body("payload"));
    const fs::path victim = m_sandbox.Tmp() / "victim.txt";
    WriteFile(victim, "keep");
    const std::string path = DownloadPath("planted.bin");
    // The download path is a link to a file holding other data.
    fs::create_symlink(victim, path);
    CRecordingCB callback;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/file"), nullptr, path,
                                                         &callback, status));
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(path));
    // The open fails with ELOOP, the error an open that refuses to follow a final symbolic link
    // reports, and the link and its target stay as they were.
    EXPECT_TRUE(callback.Has(LOG_LEVEL_ERROR, "Open of download file <" + path +
                                                  "> failed with error [" + std::to_string(ELOOP) +
                                                  "]. Download not performed."))
        << callback.All();
}

// An exception from the callback must not unwind through the transfer
// library; the call ends like any other failure.
TEST_F(InternetAccessTest, CallbackExceptionEndsTheCall) {
    m_server.On("/file", Body(Pattern(100000)));
    const std::string path = DownloadPath();
    CRecordingCB callback;
    callback.throwInProgress = true;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/file"), nullptr, path,
                                                         &callback, status));
    // Only one progress call happens: the exception ends the transfer at its first chunk.
    EXPECT_EQ(callback.progress.size(), 1u);
    // The exception is caught and logged, and the call returns false through its normal exit.
    EXPECT_TRUE(callback.HasContaining("Caught an exception error ["));
    EXPECT_TRUE(callback.Has(LOG_LEVEL_TRACE, "Leaving KVInternetAccess returning [false]."));
}

// --- Faults ------------------------------------------------------------------

TEST_F(InternetAccessTest, ConnectionClosedMidBodyLeavesPartialFile) {
    ScriptedResponse reply = Body(Pattern(200000));
    // The server closes the connection after 70000 body bytes.
    reply.closeAfter = 70000;
    m_server.On("/cut", reply);
    const std::string path = DownloadPath();
    CRecordingCB callback;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/cut"), nullptr, path,
                                                         &callback, status));
    // A broken body is reported as 503, and the bytes received so far stay on disk.
    EXPECT_EQ(status, 503u);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 70000u);
    EXPECT_TRUE(callback.HasContaining("WinHttpReadData() error <"));
}

// Runs a call on another thread and waits for it with a bound far above the
// time-out under test, so that a hang fails the test instead of blocking it.
template <typename Call>
bool FinishesWithin(std::chrono::seconds bound, Call call, bool& result) {
    // std::launch::async runs the call on a new thread, so wait_for measures the call itself.
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(bound) != std::future_status::ready) {
        return false;
    }
    // get hands back the call's result, or rethrows an exception the call threw.
    result = done.get();
    return true;
}

TEST_F(InternetAccessTest, StalledServerEndsAtReceiveTimeout) {
    struct Case {
        std::string name;
        ScriptedResponse reply;
        uint32_t status;
    };
    // stallAfter 0 stops sending right after the headers, and 20000 after that many body bytes;
    // the ten-minute header delay means no headers arrive within the time-out.
    ScriptedResponse afterHeaders = Body(Pattern(50000));
    afterHeaders.stallAfter = 0;
    ScriptedResponse midBody = Body(Pattern(50000));
    midBody.stallAfter = 20000;
    ScriptedResponse noHeaders = Body("late");
    noHeaders.headerDelay = 10min;
    // A stall after the headers is reported as 503, like a cut body. With no headers, no status
    // was ever received, so status stays 0.
    const std::vector<Case> cases = {
        {"after headers", afterHeaders, 503},
        {"mid body", midBody, 503},
        {"before headers", noHeaders, 0},
    };
    KVInternetSettings settings;
    // A one-second receive time-out; the 60-second bound below only turns a hang into a failure.
    settings.timeouts.receive = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.On("/stall", c.reply);
        const std::string path = DownloadPath();
        uint32_t status = 0;
        bool result = true;
        ASSERT_TRUE(FinishesWithin(
            60s,
            [&] {
                return KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/stall"), nullptr,
                                                               path, nullptr, status, settings);
            },
            result));
        EXPECT_FALSE(result);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(InternetAccessTest, SlowButSteadyBodyCompletes) {
    ScriptedResponse reply = Body(Pattern(5000));
    // 5000 bytes in five pieces 50 ms apart; each pause is far shorter than the 10-second receive
    // time-out.
    reply.pieceSize = 1000;
    reply.piecePause = 50ms;
    m_server.On("/slow", reply);
    KVInternetSettings settings;
    settings.timeouts.receive = 10s;
    CRecordingCB callback;
    std::string response;
    uint32_t status = 0;
    EXPECT_TRUE(KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/slow"), nullptr, &callback,
                                                        response, status, settings));
    EXPECT_EQ(response, Pattern(5000));
    // At least two progress calls, so the body arrived over more than one read and was still
    // joined correctly.
    EXPECT_GE(callback.progress.size(), 2u);
}

TEST_F(InternetAccessTest, ServerNotListening) {
    // A port from PickFreePort, on which the test expects no listener.
    const int port = PickFreePort();
    CRecordingCB callback;
    std::string response = "before";
    uint32_t status = 1;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLReadResult(
        "http://127.0.0.1:" + std::to_string(port) + "/x", nullptr, &callback, response, status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(response, "before");
    // The failed send is logged with the same error number in three lines: the send result, the
    // general error line and the status query.
    EXPECT_TRUE(callback.Has(LOG_LEVEL_TRACE,
                             "WinHttpSendRequest returned [false] GetLastError returned [111]."))
        << callback.All();
    EXPECT_TRUE(callback.Has(LOG_LEVEL_ERROR,
                             "A WinHttp* call returned an error, GetLastError returned [111]."));
    EXPECT_TRUE(callback.Has(LOG_LEVEL_ERROR,
                             "WinHttpQueryHeaders returned status [0], GetLastError = [111] "));
}

TEST_F(InternetAccessTest, CertificatesAreVerified) {
    HttpTestServer trusted(HttpTestServer::Scheme::Https);
    HttpTestServer unknown(HttpTestServer::Scheme::Https, CertIssuer::UnknownCa);
    trusted.On("/secure", Body("secret"));
    unknown.On("/secure", Body("secret"));
    KVInternetSettings settings;
    settings.caFile = trusted.CaFile().string();

    struct Case {
        std::string name;
        std::string url;
        std::string caFile;
        bool result;
    };
    // Verification uses caFile when one is given and the system store otherwise. The certificate
    // is accepted under the name localhost as well as under the address Url gives. Each failure
    // gives status 0 and leaves the response empty.
    const std::vector<Case> cases = {
        {"trusted CA", trusted.Url("/secure"), trusted.CaFile().string(), true},
        {"name in the certificate",
         "https://localhost:" + std::to_string(trusted.Port()) + "/secure",
         trusted.CaFile().string(), true},
        {"unknown CA", unknown.Url("/secure"), unknown.CaFile().string(), false},
        // The system store does not know the test CA either.
        {"system store", trusted.Url("/secure"), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVInternetSettings caSettings;
        caSettings.caFile = c.caFile;
        std::string response;
        uint32_t status = 1;
        EXPECT_EQ(KVAMInternetAccess::KVPostURLReadResult(c.url, nullptr, nullptr, response, status,
                                                          caSettings),
                  c.result);
        EXPECT_EQ(status, c.result ? 200u : 0u);
        EXPECT_EQ(response, c.result ? "secret" : "");
    }
    // The server with an unknown CA never saw a request, because the handshake fails before any
    // HTTP is sent.
    EXPECT_EQ(unknown.RequestCount(), 0u);
}

TEST_F(InternetAccessTest, RedirectsAreFollowedButNeverToPlainHttp) {
    HttpTestServer secure(HttpTestServer::Scheme::Https);
    KVInternetSettings settings;
    settings.caFile = secure.CaFile().string();
    m_server.On("/target", Body("plain target"));
    m_server.On("/to-plain", [&](const RecordedRequest&) {
        ScriptedResponse reply = Body("moved", 302);
        reply.headers = {{"Location", m_server.Url("/target")}};
        return reply;
    });
    m_server.On("/to-secure", [&](const RecordedRequest&) {
        ScriptedResponse reply = Body("moved", 301);
        reply.headers = {{"Location", secure.Url("/secure-target")}};
        return reply;
    });
    secure.On("/secure-target", Body("secure target"));
    secure.On("/to-plain", [&](const RecordedRequest&) {
        ScriptedResponse reply = Body("moved", 302);
        reply.headers = {{"Location", m_server.Url("/target")}};
        return reply;
    });
    secure.On("/relative", [&](const RecordedRequest&) {
        ScriptedResponse reply = Body("moved", 307);
        reply.headers = {{"Location", "/secure-target"}};
        return reply;
    });
    // A chain that reaches https and then tries to leave it.
    secure.On("/back-to-plain", [&](const RecordedRequest&) {
        ScriptedResponse reply = Body("moved", 302);
        reply.headers = {{"Location", m_server.Url("/target")}};
        return reply;
    });
    m_server.On("/up-then-down", [&](const RecordedRequest&) {
        ScriptedResponse reply = Body("moved", 302);
        reply.headers = {{"Location", secure.Url("/back-to-plain")}};
        return reply;
    });

    struct Case {
        std::string url;
        bool result;
        uint32_t status;
        std::string response;
    };
    // Plain-to-plain and plain-to-https redirects are followed, as is a relative Location on
    // https. A redirect from https to http is refused, even after an earlier upgrade, and returns
    // 302 with the response untouched.
    const std::vector<Case> cases = {
        {m_server.Url("/to-plain"), true, 200, "plain target"},
        {m_server.Url("/to-secure"), true, 200, "secure target"},
        {secure.Url("/relative"), true, 200, "secure target"},
        {secure.Url("/to-plain"), false, 302, "before"},
        {m_server.Url("/up-then-down"), false, 302, "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Counting hits on /target before the call lets a refused case prove that no request
        // reached the plain target.
        const std::size_t plainTargets = std::ranges::count_if(
            m_server.Requests(), [](const RecordedRequest& r) { return r.path == "/target"; });
        std::string response = "before";
        uint32_t status = 0;
        EXPECT_EQ(KVAMInternetAccess::KVPostURLReadResult(c.url, nullptr, nullptr, response, status,
                                                          settings),
                  c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(response, c.response);
        if (!c.result) {
            EXPECT_EQ(
                std::ranges::count_if(m_server.Requests(),
                                      [](const RecordedRequest& r) { return r.path == "/target"; }),
                static_cast<std::ptrdiff_t>(plainTargets));
        }
    }
}

TEST_F(InternetAccessTest, RedirectLoopEndsAtBound) {
    m_server.On("/loop", [&](const RecordedRequest&) {
        ScriptedResponse reply = Body("again", 302);
        reply.headers = {{"Location", "/loop"}};
        return reply;
    });
    std::string response;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/loop"), nullptr, nullptr,
                                                         response, status));
    // The loop ends with the last 302 as the status.
    EXPECT_EQ(status, 302u);
    EXPECT_EQ(m_server.RequestCount(), 11u); // the first request and ten redirects
}

// --- Proxy authentication through a real proxy -----------------------------

TEST_F(InternetAccessTest, ProxyBasicAuthentication) {
    HttpTestServer secure(HttpTestServer::Scheme::Https);
    TinyproxyOptions options;
    options.user = "ombra";
    options.password = "s3cret";
    // The proxy allows CONNECT only to the secure server's port.
    options.connectPorts = {secure.Port()};
    TinyproxyFixture proxy(options);
    m_server.On("/file", Body("through the proxy"));
    secure.On("/file", Body("through the tunnel"));
    KVInternetSettings settings;
    settings.caFile = secure.CaFile().string();

    struct Case {
        std::string name;
        std::string url;
        std::string password;
        bool result;
        std::string response;
    };
    const std::vector<Case> cases = {
        {"http", m_server.Url("/file"), "s3cret", true, "through the proxy"},
        {"https", secure.Url("/file"), "s3cret", true, "through the tunnel"},
        {"http, wrong password", m_server.Url("/file"), "wrong", false, "before"},
        {"https, wrong password", secure.Url("/file"), "wrong", false, "before"},
    };
    // Logged on the first 407 of every case, right or wrong password, before the credentials are
    // sent.
    const std::string authRequired =
        "Received HTTP_STATUS_PROXY_AUTH_REQ response to WinHttpQueryHeaders. The proxy "
        "requires authentication. Sending credentials.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InternetProxySettings record;
        record.bEnabled = true;
        record.strServer = proxy.Host();
        record.strPort = std::to_string(proxy.Port());
        record.strUserName = options.user;
        record.strPassword = c.password;
        CRecordingCB callback;
        std::string response = "before";
        uint32_t status = 0;
        EXPECT_EQ(KVAMInternetAccess::KVPostURLReadResult(c.url, &record, &callback, response,
                                                          status, settings),
                  c.result)
            << callback.All() << proxy.Log();
        EXPECT_EQ(response, c.response);
        // The first request goes without credentials and is refused.
        EXPECT_TRUE(callback.Has(LOG_LEVEL_TRACE, authRequired));
        if (c.result) {
            EXPECT_EQ(status, 200u);
        } else {
            // This proxy refuses wrong credentials with 401 in the versions
            // that Debian ships and with 407 in later ones; either ends the
            // request.
            EXPECT_THAT(status, ::testing::AnyOf(401u, 407u));
        }
    }
    // Only the two successful cases reached the servers, one request each; a wrong password stops
    // at the proxy.
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_EQ(secure.RequestCount(), 1u);
}

// A named proxy has no bypass list: a no_proxy variable naming the target
// host must not send the request around the proxy.
TEST_F(InternetAccessTest, NamedProxyIgnoresNoProxyVariables) {
    TinyproxyFixture proxy;
    struct Case {
        const char* variable;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"no_proxy", "127.0.0.1"},
        {"NO_PROXY", "127.0.0.1"},
        {"no_proxy", "*"},
    };
    // Each case gets its own path, so the proxy-log check cannot match a line left by an earlier
    // case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        const std::string path = "/bypass-" + std::to_string(++n);
        m_server.On(path, Body("proxied"));
        m_sandbox.SetEnv(c.variable, c.value);
        InternetProxySettings record;
        record.bEnabled = true;
        record.strServer = proxy.Host();
        record.strPort = std::to_string(proxy.Port());
        std::string response;
        uint32_t status = 0;
        EXPECT_TRUE(KVAMInternetAccess::KVPostURLReadResult(m_server.Url(path), &record, nullptr,
                                                            response, status));
        EXPECT_EQ(response, "proxied");
        // The proxy saw the request, and the server got it from the proxy.
        EXPECT_NE(proxy.Log().find(path), std::string::npos) << proxy.Log();
        ASSERT_FALSE(m_server.Requests().empty());
        // A Via header on the request that arrived shows it passed through the proxy.
        EXPECT_FALSE(m_server.Requests().back().Header("Via").empty());
        // Unset again, so the next case has only its own variable.
        m_sandbox.SetEnv(c.variable, std::nullopt);
    }
}

// A proxy that asks again after the credentials were sent ends the request.
// The test server plays that proxy, so that both requests can be inspected.
TEST_F(InternetAccessTest, ProxyAskingTwiceEndsWith407) {
    m_server.OnAny([](const RecordedRequest&) {
        ScriptedResponse reply = Body("auth", 407);
        reply.headers = {{"Proxy-Authenticate", "Basic realm=\"test\""}};
        return reply;
    });
    InternetProxySettings record;
    record.bEnabled = true;
    record.strServer = "127.0.0.1";
    record.strPort = std::to_string(m_server.Port());
    record.strUserName = "u";
    record.strPassword = "p";
    struct Case {
        std::string url;
        std::string method;
    };
    const std::vector<Case> cases = {
        {"http://ombra.test/x", "GET"},
        {"https://ombra.test/x", "CONNECT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = m_server.RequestCount();
        CRecordingCB callback;
        std::string response = "before";
        uint32_t status = 0;
        EXPECT_FALSE(
            KVAMInternetAccess::KVPostURLReadResult(c.url, &record, &callback, response, status));
        EXPECT_EQ(status, 407u);
        EXPECT_EQ(response, "before");
        EXPECT_TRUE(
            callback.Has(LOG_LEVEL_ERROR, "Authentication to proxy server failed, exiting."));
        const auto requests = m_server.Requests();
        // Two requests: the first without credentials, the second with them; the second 407 then
        // ends the call.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].method, c.method);
        EXPECT_FALSE(requests[before].HasHeader("Proxy-Authorization"));
        EXPECT_EQ(requests[before + 1].Header("Proxy-Authorization"), "Basic dTpw"); // u:p
    }
}

// A proxy that demands authentication from a request without a proxy record:
// the request is repeated once without credentials and then given up.
TEST_F(InternetAccessTest, ProxyAuthenticationWithoutCredentials) {
    m_server.OnAny([](const RecordedRequest&) {
        ScriptedResponse reply = Body("auth", 407);
        reply.headers = {{"Proxy-Authenticate", "Basic realm=\"test\""}};
        return reply;
    });
    // The environment proxy points at the test server, which then demands authentication.
    m_sandbox.SetEnv("http_proxy", "http://" + m_server.HostPort());
    CRecordingCB callback;
    std::string response;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLReadResult("http://ombra.test/x", nullptr, &callback,
                                                         response, status));
    EXPECT_EQ(status, 407u);
    EXPECT_EQ(m_server.RequestCount(), 2u);
    for (const auto& request : m_server.Requests()) {
        EXPECT_FALSE(request.HasHeader("Proxy-Authorization"));
    }
    EXPECT_TRUE(callback.Has(LOG_LEVEL_ERROR, "Authentication to proxy server failed, exiting."));

    // With a disabled record the program says why it cannot answer.
    InternetProxySettings disabled;
    CRecordingCB told;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLReadResult("http://ombra.test/x", &disabled, &told,
                                                         response, status));
    EXPECT_TRUE(told.Has(LOG_LEVEL_ERROR, "Proxy server requested authentication and the Proxy is "
                                          "not enabled in the configuration settings."));
    EXPECT_TRUE(
        told.Has(LOG_LEVEL_ERROR, "Unable to send the user credentials to the Web service."));
}

TEST_F(InternetAccessTest, ProxyAuthenticationWithoutSchemeFails) {
    // A 407 without a Proxy-Authenticate header leaves no scheme to answer.
    m_server.OnAny([](const RecordedRequest&) { return Body("auth", 407); });
    InternetProxySettings record;
    record.bEnabled = true;
    record.strServer = "127.0.0.1";
    record.strPort = std::to_string(m_server.Port());
    record.strUserName = "u";
    record.strPassword = "p";
    CRecordingCB callback;
    std::string response;
    uint32_t status = 0;
    EXPECT_FALSE(KVAMInternetAccess::KVPostURLReadResult("http://ombra.test/x", &record, &callback,
                                                         response, status));
    EXPECT_EQ(status, 407u);
    // No second request is sent once the scheme query fails.
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_TRUE(callback.HasContaining("calling WinHttpQueryAuthSchemes during Proxy "
                                       "Authentication processing."));
}

// --- The program's callback object -------------------------------------------

struct ProgressCall {
    void* userData;
    std::string name;
    int state;
    int totalSize;
    unsigned received;
    int flag;
};

// Globals, because RecordProgress is passed as a plain function pointer and has no other place to
// store calls or read its answer.
std::vector<ProgressCall> g_progressCalls;
int g_progressAnswer = 1;

// Copies *flag at the time of the call and returns g_progressAnswer, which CHelperCB turns into
// the result of Progress: 1 gives true and 0 gives false.
int RecordProgress(void* userData, const char* name, int state, int totalSize, unsigned received,
                   int* flag) {
    g_progressCalls.push_back({userData, name, state, totalSize, received, *flag});
    return g_progressAnswer;
}

TEST(CHelperCBTest, ProgressGoesToTheCallbackFunction) {
    int userData = 0;
    // Built with a name, a total size, the function and user data, all handed back to the function
    // on each call.
    CHelperCB helper("7.0.1", 4096, &RecordProgress, &userData);
    g_progressCalls.clear();
    g_progressAnswer = 1;
    EXPECT_TRUE(helper.Progress(100));
    g_progressAnswer = 0;
    EXPECT_FALSE(helper.Progress(200));
    ASSERT_EQ(g_progressCalls.size(), 2u);
    EXPECT_EQ(g_progressCalls[0].userData, &userData);
    EXPECT_EQ(g_progressCalls[0].name, "7.0.1");
    // On these calls the state is 0 and the flag is 1.
    EXPECT_EQ(g_progressCalls[0].state, 0);
    EXPECT_EQ(g_progressCalls[0].totalSize, 4096);
    EXPECT_EQ(g_progressCalls[0].received, 100u);
    EXPECT_EQ(g_progressCalls[0].flag, 1);
    EXPECT_EQ(g_progressCalls[1].received, 200u);

    // A default helper has no function, yet its Progress still returns true; its flag is 1 and its
    // total size 0.
    CHelperCB empty;
    EXPECT_TRUE(empty.Progress(1));
    EXPECT_EQ(empty.m_nFlag, 1);
    EXPECT_EQ(empty.m_nTotalSize, 0);
}

// The log file as the program writes it: configured into the sandbox.
class HelperLogTest : public InternetAccessTest {
protected:
    HelperLogTest() {
        // Configures the global logger into the sandbox's state home with a verbose threshold, so
        // the helper's log lines land in a real file; the destructor tears it down again.
        CClientLogger::CreateAndConfigure(m_sandbox.StateHome(), "InstallOmbra");
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    }
    ~HelperLogTest() override { CClientLogger::Destroy(); }

    // The log file decoded from UTF-16 for substring checks.
    std::string LogText() const { return ReadUtf16File(CClientLogger::FilePath()); }
};

TEST_F(HelperLogTest, UrlsKeepTheirPercentInTheLogFile) {
    // The '%' in the body is removed, while the percent signs in the URL and path must reach the
    // file unchanged, even though the helper passes them on to the printf-style logger.
    m_server.On("/a%20b", Body("50%"));
    const std::string url = m_server.Url("/a%20b?p=%41");
    CHelperCB helper;
    std::string response;
    uint32_t status = 0;
    EXPECT_TRUE(KVAMInternetAccess::KVPostURLReadResult(url, nullptr, &helper, response, status));
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("KVPostURLReadResult Request URL is (" + url + ")."));
    EXPECT_THAT(log, HasSubstr("WinHttpOpenRequest </a%20b?p=%41> successful."));
    EXPECT_THAT(log, HasSubstr("Returning buffer data (50)."));
}

// A '%' that reaches the second formatting without being doubled (a file path
// is logged as it stands) is written as it is, never taken as a conversion.
TEST_F(HelperLogTest, StrayConversionsInPathsAreWrittenAsTheyStand) {
    m_server.On("/file", Body("data"));
    // A path full of conversions that would read missing arguments if the text were formatted a
    // second time.
    const std::string path = (m_sandbox.Tmp() / "odd%s%n%d name.bin").string();
    CHelperCB helper;
    uint32_t status = 0;
    EXPECT_TRUE(KVAMInternetAccess::KVPostURLSaveToFile(m_server.Url("/file"), nullptr, path,
                                                        &helper, status));
    EXPECT_EQ(ReadFile(path), "data");
    // The download itself is unaffected, and the path appears in the log exactly as given.
    EXPECT_THAT(LogText(), HasSubstr("Reading the data into file <" + path + ">."));
}

TEST_F(HelperLogTest, LongLinesAreCutTo2047Units) {
    CHelperCB helper;
    const std::string wide = "\xF0\x9F\x98\x80"; // two UTF-16 units
    std::string text;
    for (int i = 0; i < 1100; ++i) {
        text += wide;
    }
    // The "x" is one unit, followed by 1100 two-unit characters, 2201 units in all, well above the
    // limit.
    helper.Log(LOG_LEVEL_ERROR, "KVAMInternetAccess", "KVInternetAccess", "x%s", text.c_str());
    const std::string log = LogText();
    // "x" and 1023 whole characters fill 2047 units; no half pair is written.
    std::string expected = "x";
    for (int i = 0; i < 1023; ++i) {
        expected += wide;
    }
    EXPECT_THAT(log, HasSubstr(expected + "\r\n"));
    // The 1024th character is absent: it would end at unit 2049.
    EXPECT_THAT(log, Not(HasSubstr(expected + wide)));
}

TEST_F(HelperLogTest, NoCallbackObjectMeansNoLogLine) {
    m_server.On("/quiet", Body("quiet"));
    std::string response;
    uint32_t status = 0;
    // With no callback object, the call logs nothing anywhere.
    EXPECT_TRUE(KVAMInternetAccess::KVPostURLReadResult(m_server.Url("/quiet"), nullptr, nullptr,
                                                        response, status));
    EXPECT_EQ(response, "quiet");
    LogMessage(LOG_LEVEL_ERROR, "InstallOmbra", "Test", "marker");
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("marker"));
    // The file holds the marker but no line from the module, so nothing reached the logger without
    // a callback.
    EXPECT_THAT(log, Not(HasSubstr("KVAMInternetAccess")));
}

} // namespace
} // namespace ombra::test
