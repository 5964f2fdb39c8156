// The asynchronous request wrapper against a real loopback server, a real
// proxy (tinyproxy) and, for the proxy answers tinyproxy cannot give, the
// loopback server playing the proxy.

#include "net/KVWinHttp.h"

#include "log/Log.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyproxyFixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace KVWinHttp;
using ombra::test::CertIssuer;
using ombra::test::HttpTestServer;
using ombra::test::RecordedRequest;
using ombra::test::ScriptedResponse;
using ombra::test::TinyproxyFixture;
using ombra::test::TinyproxyOptions;

// Upper bound on every wait in these tests, so a callback or request that never comes fails the
// test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(30);
// Logged matches these contexts exactly, so they must be the full names the wrapper logs, template
// arguments included.
constexpr char kCallbackContext[] =
    "KVWinHttp::CKVWinHttpRequest<class KVWinHttp::CKVTransferBufferRequest>::OnCallback";
constexpr char kHeadersContext[] = "KVWinHttp::CKVWinHttpRequest<class "
                                   "KVWinHttp::CKVTransferBufferRequest>::OnHeadersAvailable";
constexpr char kSessionContext[] = "KVWinHttp::CKVWinHttpSession::Initialize";

// Text of the given size in bytes that mixes one-, two- and three-byte UTF-8
// characters, so that read chunks split characters; padded with ASCII.
std::string MixedText(size_t size) {
    // One cycle of the pieces is 12 bytes, and the loop stops once fewer than 4 bytes of room
    // remain, so it never overshoots. For example, size 10 takes "abc", the two-byte and the
    // three-byte character (8 bytes), then pads with 2 dots.
    static const std::string kPieces[] = {"abc", "\xC3\xA9", "\xE2\x82\xAC", "xyz\n"};
    std::string text;
    for (size_t i = 0; text.size() + 4 <= size; ++i) {
        text += kPieces[i % 4];
    }
    text.append(size - text.size(), '.');
    return text;
}

// Single-byte letters a to z repeated, so every chunk size counted in bytes is also a character
// count.
std::string AsciiText(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}

// The completion callbacks of one exchange: their states and threads.
class Completion {
public:
    // Static so it can be registered as a plain function; the context is the Completion passed to
    // request.Initialize. The lock is released before notify_all.
    static void Callback(int32_t state, void* context) {
        auto* self = static_cast<Completion*>(context);
        {
            std::lock_guard lock(self->m_mutex);
            self->m_states.push_back(state);
            self->m_threads.push_back(std::this_thread::get_id());
        }
        self->m_changed.notify_all();
    }

    // Waits until a callback reported state; false when none did in time.
    bool WaitFor(int32_t state) {
        std::unique_lock lock(m_mutex);
        // The predicate searches every recorded state, so a state reported before the wait began
        // still ends it.
        return m_changed.wait_for(lock, kBound, [&] {
            return std::find(m_states.begin(), m_states.end(), state) != m_states.end();
        });
    }
    // Waits for the first state 6 or 8.
    bool WaitForEnd() {
        std::unique_lock lock(m_mutex);
        // Any recorded state ends this wait; callers then look at States().front() to see which
        // end came first.
        return m_changed.wait_for(lock, kBound, [&] { return !m_states.empty(); });
    }

    // Returns a copy made under the lock, so a test can read it while callbacks may still be
    // arriving.
    std::vector<int32_t> States() const {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    // Mutable so that the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int32_t> m_states;
    std::vector<std::thread::id> m_threads;
};

// A request that records every write and read of its exchange.
class RecordingRequest : public CKVTransferBufferRequest {
public:
    // Close runs in this destructor body, before the recording vectors below are destroyed.
    ~RecordingRequest() override { Close(); }

    // Records the size and the current request state before delegating, so the base class's
    // handling of the write is unchanged.
    HRESULT OnWriteData(uint32_t dwBytesJustWritten) override {
        m_writes.push_back(dwBytesJustWritten);
        m_statesAtWrite.push_back(GetState());
        return CKVTransferBufferRequest::OnWriteData(dwBytesJustWritten);
    }
    // Same recording for reads; m_reads keeps the order in which reads completed.
    HRESULT OnReadComplete(uint32_t dwBytesRead) override {
        m_reads.push_back(dwBytesRead);
        m_statesAtRead.push_back(GetState());
        return CKVTransferBufferRequest::OnReadComplete(dwBytesRead);
    }

    // Read these only once the request is closed.
    std::vector<uint32_t> m_writes;
    std::vector<int32_t> m_statesAtWrite;
    std::vector<uint32_t> m_reads;
    std::vector<int32_t> m_statesAtRead;
};

// What one exchange is sent to and how.
struct Target {
    // The tests use designated initializers, which C++ requires in declaration order, so these
    // members must stay in this order.
    std::string server = "127.0.0.1";
    uint16_t port = 0;
    std::string path = "/upload";
    std::string body{};
    // Not owned; nullptr opens the session without a proxy.
    const InternetProxySettings* proxy = nullptr;
    bool secure = false;
    std::string caFile{};
};

// A scripted answer with a status and a body.
ScriptedResponse Reply(std::string body, int status = 200) {
    // Headers, chunking and close or stall behaviour keep their defaults; tests set them on the
    // returned value.
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// Session, connection and request of one exchange, as the upload uses them.
struct Exchange {
    CKVWinHttpSession session;
    CKVWinHttpConnection connection;
    RecordingRequest request;
    Completion completion;

    // Opens the three levels and starts the exchange.
    bool Start(const Target& target) {
        // The CA file is set before Initialize; most targets leave it empty.
        session.SetCaFile(target.caFile);
        // The asynchronous flag is needed: the session test with flags 0 expects the open to fail.
        if (FAILED(session.Initialize(target.proxy, WINHTTP_FLAG_ASYNC))) {
            ADD_FAILURE() << "the session did not open";
            return false;
        }
        if (FAILED(connection.Initialize(target.server, target.port, &session))) {
            ADD_FAILURE() << "the connection did not open";
            return false;
        }
        // The Completion is handed over as the callback context that Completion::Callback casts
        // back.
        if (FAILED(request.Initialize(target.path, target.body, &connection, "POST", &completion,
                                      target.secure ? WINHTTP_FLAG_SECURE : 0))) {
            ADD_FAILURE() << "the request did not open";
            return false;
        }
        // Registered after Initialize and before SendRequest, so every notification of the
        // exchange reaches the Completion.
        request.SetCompletionCallback(&Completion::Callback);
        if (FAILED(request.SendRequest())) {
            ADD_FAILURE() << "the request was not sent";
            return false;
        }
        return true;
    }

    // Starts the exchange and waits for its first completion callback.
    bool Run(const Target& target) {
        if (!Start(target)) {
            return false;
        }
        // Run waits only for the first callback; tests that also need the CLOSED state use Start
        // and then WaitFor.
        if (!completion.WaitForEnd()) {
            ADD_FAILURE() << "no completion callback";
            return false;
        }
        return true;
    }

    // Closes the three levels in the reverse of the order Start opened them.
    void Close() {
        request.Close();
        connection.Close();
        session.Close();
    }

    // Every completion callback came from a thread that is not the test's.
    void ExpectCallbacksOffThread() const {
        // Checks the thread recorded for each callback against the thread running the test.
        for (const std::thread::id id : completion.Threads()) {
            EXPECT_NE(id, std::this_thread::get_id());
        }
    }
};

class KVWinHttpTest : public ombra::test::SandboxTest {
protected:
    void SetUp() override {
        // Destroys any logger still open before creating one in this test's own log folder.
        CClientLogger::Destroy();
        m_logFolder = m_sandbox.Root() / "logs";
        std::filesystem::create_directories(m_logFolder);
        ASSERT_TRUE(CClientLogger::CreateAndConfigure(m_logFolder, "InstallOmbra"));
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    }
    void TearDown() override { CClientLogger::Destroy(); }

    std::string LogText() const {
        // The log file takes the application name given to CreateAndConfigure, with a .csv
        // extension.
        return ombra::test::ReadUtf16File(m_logFolder / "InstallOmbra.csv");
    }
    // Whether the log holds a line of the wrapper with this context and message.
    bool Logged(const std::string& context, const std::string& message) const {
        // The message must be the whole rest of the line, up to CRLF, so a message that is only
        // the start of a logged line does not match.
        return LogText().find("KVWinHttp\t" + context + ":\t" + message + "\r\n") !=
               std::string::npos;
    }

    std::filesystem::path m_logFolder;
};

// An enabled proxy record; the credentials default to user and pw unless the caller gives others.
InternetProxySettings Proxy(const std::string& server, const std::string& port,
                            const std::string& user = "user", const std::string& password = "pw") {
    InternetProxySettings proxy;
    proxy.bEnabled = true;
    proxy.strServer = server;
    proxy.strPort = port;
    proxy.strUserName = user;
    proxy.strPassword = password;
    return proxy;
}

// --- body and reply -------------------------------------------------------

struct WriteCase {
    const char* name;
    std::string body;
    std::vector<uint32_t> writes; // the sizes OnWriteData is called with, in order
};

// PrintTo makes gtest show the case name instead of the raw struct bytes.
void PrintTo(const WriteCase& param, std::ostream* out) {
    *out << param.name;
}

class KVWinHttpWriteTest : public KVWinHttpTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(KVWinHttpWriteTest, WritesTheBodyInChunksEachAfterThePreviousCompleted) {
    const WriteCase& param = GetParam();
    HttpTestServer server;
    server.On("/upload", Reply("ok"));

    Exchange exchange;
    // The body goes to the loopback server, which answers "ok" on /upload.
    ASSERT_TRUE(exchange.Run({.port = static_cast<uint16_t>(server.Port()), .body = param.body}));
    exchange.Close();

    // Example for the 20000-byte body: a first call with 0, then 8192, 8192 and 20000 − 16384 =
    // 3616.
    EXPECT_EQ(exchange.request.m_writes, param.writes);
    // Every write follows REQUEST_SENT, and precedes the response.
    for (const int32_t state : exchange.request.m_statesAtWrite) {
        // Each write is recorded while the request still reports the sent state, so no write
        // happens after the reply starts.
        EXPECT_EQ(state, KVWINHTTP_STATE_SENT);
    }
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/upload");
    // The server must have received the whole body in order as one POST.
    EXPECT_EQ(requests[0].body, param.body);
    // The wrapper sends its own fixed user agent on every request.
    EXPECT_EQ(requests[0].Header("User-Agent"), "Kelvane");

    ASSERT_FALSE(exchange.completion.States().empty());
    EXPECT_EQ(exchange.completion.States().front(), KVWINHTTP_STATE_COMPLETED);
    EXPECT_EQ(exchange.request.GetResult(), S_OK);
    EXPECT_EQ(exchange.request.GetReplyText(), "ok");
    exchange.ExpectCallbacksOffThread();
}

// In the split case the body is 8191 + 3 + 100 = 8294 bytes; a full 8192-byte chunk would end
// inside the three-byte character, so the first chunk stops at 8191 and the second carries the
// remaining 103. An empty body gives only the first call with 0.
INSTANTIATE_TEST_SUITE_P(
    Bodies, KVWinHttpWriteTest,
    testing::Values(WriteCase{"TwentyThousandCharacters", AsciiText(20000), {0, 8192, 8192, 3616}},
                    // The first chunk would end after the first byte of the euro sign.
                    WriteCase{"ChunkEndsBeforeASplitCharacter",
                              std::string(8191, 'a') + "\xE2\x82\xAC" + std::string(100, 'b'),
                              {0, 8191, 103}},
                    WriteCase{"EmptyBody", "", {0}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

struct ReadCase {
    const char* name;
    size_t size;
    bool chunked;
    size_t pieceSize; // 0: the whole reply at once
};

void PrintTo(const ReadCase& param, std::ostream* out) {
    *out << param.name;
}

class KVWinHttpReadTest : public KVWinHttpTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(KVWinHttpReadTest, ReadsTheReplyInChunksInOrder) {
    // MixedText makes read boundaries fall inside multi-byte characters; the reply text must still
    // equal the body byte for byte.
    ScriptedResponse response = Reply(MixedText(GetParam().size));
    response.chunked = GetParam().chunked;
    response.pieceSize = GetParam().pieceSize;
    HttpTestServer server;
    server.On("/upload", response);

    Exchange exchange;
    ASSERT_TRUE(exchange.Run({.port = static_cast<uint16_t>(server.Port()), .body = "question"}));
    exchange.Close();

    ASSERT_FALSE(exchange.completion.States().empty());
    EXPECT_EQ(exchange.completion.States().front(), KVWINHTTP_STATE_COMPLETED);
    EXPECT_EQ(exchange.request.GetResult(), S_OK);
    EXPECT_EQ(exchange.request.GetReplyText(), response.body);
    const std::vector<uint32_t>& reads = exchange.request.m_reads;
    // Each read is between 1 and 8192 bytes, and their sum is the body size; the empty reply has
    // no reads, so the sum is 0.
    for (const uint32_t read : reads) {
        EXPECT_GT(read, 0u);
        EXPECT_LE(read, 8192u);
    }
    EXPECT_EQ(std::accumulate(reads.begin(), reads.end(), size_t{0}), GetParam().size);
    // Every read is recorded while the request reports the response-received state.
    for (const int32_t state : exchange.request.m_statesAtRead) {
        EXPECT_EQ(state, KVWINHTTP_STATE_RESPONSE_RECEIVED);
    }
    EXPECT_TRUE(Logged(kCallbackContext, "Completed reading response"));
    exchange.ExpectCallbacksOffThread();
}

INSTANTIATE_TEST_SUITE_P(Replies, KVWinHttpReadTest,
                         testing::Values(ReadCase{"AtOnce", 10000, false, 0},
                                         ReadCase{"Chunked", 10000, true, 0},
                                         ReadCase{"InSmallPieces", 10000, false, 1000},
                                         // Completes at once, with nothing to read.
                                         ReadCase{"EmptyReply", 0, false, 0}),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                             return info.param.name;
                         });

// --- statuses ---------------------------------------------------------------

struct StatusCase {
    const char* name;
    int status;
    HRESULT result;
    const char* logLine;
};

void PrintTo(const StatusCase& param, std::ostream* out) {
    *out << param.name;
}

class KVWinHttpStatusTest : public KVWinHttpTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(KVWinHttpStatusTest, EndsTheExchangeWithTheStatusResult) {
    const StatusCase& param = GetParam();
    HttpTestServer server;
    ScriptedResponse answer = Reply("the server's own page", param.status);
    // Every status carries a Location header, and /elsewhere is registered, so following the
    // redirect would show up as a second request.
    answer.headers = {{"Location", "/elsewhere"}};
    server.On("/upload", answer);
    server.On("/elsewhere", Reply("moved here"));

    Exchange exchange;
    // Start and WaitFor on CLOSED, because the test needs both the COMPLETED and the CLOSED
    // callback, in that order.
    ASSERT_TRUE(exchange.Start({.port = static_cast<uint16_t>(server.Port()), .body = "data"}));
    ASSERT_TRUE(exchange.completion.WaitFor(KVWINHTTP_STATE_CLOSED));
    exchange.Close();

    const std::vector<int32_t> states = exchange.completion.States();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], KVWINHTTP_STATE_COMPLETED);
    EXPECT_EQ(states[1], KVWINHTTP_STATE_CLOSED);
    EXPECT_EQ(exchange.request.GetResult(), param.result);
    // On a status other than 200 the server's page is not kept as reply text.
    EXPECT_EQ(exchange.request.GetReplyText(), "");
    EXPECT_TRUE(Logged(kHeadersContext, param.logLine));
    // A redirect is not followed.
    EXPECT_EQ(server.RequestCount(), 1u);
    exchange.ExpectCallbacksOffThread();
}

// Each named status maps to its own result and log line; 500 and 302 share one result and log the
// bare number.
INSTANTIATE_TEST_SUITE_P(
    Statuses, KVWinHttpStatusTest,
    testing::Values(
        StatusCase{"BadRequest", 400, static_cast<HRESULT>(0x803D000Fu),
                   "Request returned HTTP_STATUS_BAD_REQUEST."},
        StatusCase{"NotFound", 404, static_cast<HRESULT>(0x803D000Du),
                   "Request returned HTTP_STATUS_NOT_FOUND."},
        StatusCase{"ServiceUnavailable", 503, HRESULT_FROM_WIN32(54),
                   "Request returned HTTP_STATUS_SERVICE_UNAVILABLE"},
        StatusCase{"ServerError", 500, static_cast<HRESULT>(0x803D0004u), "Request returned 500"},
        StatusCase{"Redirect", 302, static_cast<HRESULT>(0x803D0004u), "Request returned 302"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// --- proxy authentication -----------------------------------------------------

struct ProxyAuthCase {
    const char* name;
    // Attempts is the number of requests the loopback server receives before the exchange ends.
    bool throughProxy; // else the server itself answers 407
    bool secure;       // https: the proxy refuses the tunnel
    const char* challenge;
    size_t attempts;
    const char* logLine;
};

void PrintTo(const ProxyAuthCase& param, std::ostream* out) {
    *out << param.name;
}

class KVWinHttpProxyAuthTest : public KVWinHttpTest,
                               public testing::WithParamInterface<ProxyAuthCase> {};

// The loopback server plays a proxy that answers every request with 407.
TEST_P(KVWinHttpProxyAuthTest, AProxyChallengeThatCannotBeAnsweredFails) {
    const ProxyAuthCase& param = GetParam();
    HttpTestServer proxyServer;
    // Answers every path with 407 and the case's challenge, the same on every attempt.
    proxyServer.OnAny([&](const RecordedRequest&) {
        ScriptedResponse answer = Reply("authenticate first", 407);
        answer.headers = {{"Proxy-Authenticate", param.challenge}};
        return answer;
    });
    const InternetProxySettings proxy =
        Proxy("127.0.0.1", std::to_string(proxyServer.Port()), "user", "pw");
    const std::string body = AsciiText(300);

    Exchange exchange;
    Target target{.body = body, .secure = param.secure};
    // Through the proxy, the request names origin.test and reaches the loopback server only as the
    // proxy. Otherwise it goes straight to the loopback server with no proxy configured, and the
    // 407 comes back from what the wrapper treats as the origin.
    if (param.throughProxy) {
        target.server = "origin.test";
        target.proxy = &proxy;
    } else {
        target.port = static_cast<uint16_t>(proxyServer.Port());
    }
    ASSERT_TRUE(exchange.Run(target));
    exchange.Close();

    EXPECT_EQ(exchange.completion.States().front(), KVWINHTTP_STATE_COMPLETED);
    // Every case ends with the same result, whatever the logged reason.
    EXPECT_EQ(exchange.request.GetResult(), static_cast<HRESULT>(0x803D0015u));
    EXPECT_TRUE(Logged(kHeadersContext, "Request returned HTTP_STATUS_PROXY_AUTH_REQ."));
    EXPECT_TRUE(Logged(kHeadersContext, param.logLine));
    const std::vector<RecordedRequest> requests = proxyServer.Requests();
    ASSERT_EQ(requests.size(), param.attempts);
    // The first attempt never carries credentials; only the case that offers Basic as a scheme
    // gets a second attempt, which is refused again.
    EXPECT_FALSE(requests[0].HasHeader("Proxy-Authorization"));
    if (param.attempts == 2) {
        // The second attempt carries the record's credentials and the body again.
        EXPECT_EQ(requests[1].Header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
        EXPECT_EQ(requests[1].body, body);
    }
    exchange.ExpectCallbacksOffThread();
}

// NTLM alone, or Basic appearing only as a parameter value, leaves no acceptable scheme and one
// attempt. A tunnel for https behaves the same, and a 407 without a configured proxy is logged as
// a disabled proxy.
INSTANTIATE_TEST_SUITE_P(
    Challenges, KVWinHttpProxyAuthTest,
    testing::Values(
        ProxyAuthCase{"OnlyNtlm", true, false, "NTLM", 1,
                      "Proxy server requested authentication and we could not find an acceptable "
                      "authentication scheme."},
        ProxyAuthCase{"OnlyNtlmForATunnel", true, true, "NTLM", 1,
                      "Proxy server requested authentication and we could not find an acceptable "
                      "authentication scheme."},
        ProxyAuthCase{"BasicOnlyAsAParameter", true, false, "Negotiate, NTLM realm=\"Basic\"", 1,
                      "Proxy server requested authentication and we could not find an acceptable "
                      "authentication scheme."},
        ProxyAuthCase{"NoProxyConfigured", false, false, "Basic realm=\"proxy\"", 1,
                      "Proxy server requested authentication and the Proxy is not enabled in the "
                      "configuration settings."},
        ProxyAuthCase{"CredentialsRefused", true, false, "NTLM, Basic realm=\"proxy\"", 2,
                      "Authentication to proxy server failed, exiting."}),
    [](const testing::TestParamInfo<ProxyAuthCase>& info) { return info.param.name; });

class KVWinHttpTinyproxyTest : public KVWinHttpTest, public testing::WithParamInterface<bool> {};

TEST_P(KVWinHttpTinyproxyTest, AnswersABasicChallengeAndSendsTheBodyAgain) {
    const bool secure = GetParam();
    HttpTestServer origin(secure ? HttpTestServer::Scheme::Https : HttpTestServer::Scheme::Http);
    origin.On("/upload", Reply("accepted"));
    // Tinyproxy demands these credentials and allows tunnels only to the origin's port, so the
    // https case has to pass the challenge on the tunnel.
    TinyproxyFixture tinyproxy(
        TinyproxyOptions{.user = "user", .password = "secret", .connectPorts = {origin.Port()}});
    const InternetProxySettings proxy =
        Proxy(tinyproxy.Host(), std::to_string(tinyproxy.Port()), "user", "secret");
    const std::string body = AsciiText(20000);

    Exchange exchange;
    // The CA file is the origin's own, so in the https case the server certificate passes
    // verification.
    ASSERT_TRUE(exchange.Run({.port = static_cast<uint16_t>(origin.Port()),
                              .body = body,
                              .proxy = &proxy,
                              .secure = secure,
                              .caFile = origin.CaFile().string()}));
    exchange.Close();

    EXPECT_EQ(exchange.completion.States().front(), KVWINHTTP_STATE_COMPLETED);
    EXPECT_EQ(exchange.request.GetResult(), S_OK);
    EXPECT_EQ(exchange.request.GetReplyText(), "accepted");
    // The challenge was seen, and the request still succeeded after answering it.
    EXPECT_TRUE(Logged(kHeadersContext, "Request returned HTTP_STATUS_PROXY_AUTH_REQ."));
    const std::vector<RecordedRequest> requests = origin.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The origin gets exactly one request with the full body, so the body sent with the retry
    // arrived whole.
    EXPECT_EQ(requests[0].body, body);
    exchange.ExpectCallbacksOffThread();
}

INSTANTIATE_TEST_SUITE_P(Schemes, KVWinHttpTinyproxyTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Https" : "Http";
                         });

// --- ends of an exchange --------------------------------------------------------

TEST_F(KVWinHttpTest, ClosingNotificationAfterACompletedReplyKeepsTheResult) {
    HttpTestServer server;
    server.On("/upload", Reply("done"));

    Exchange exchange;
    ASSERT_TRUE(exchange.Start({.port = static_cast<uint16_t>(server.Port()), .body = "data"}));
    // Waits for CLOSED so the test can check that the close notification leaves the result and
    // reply of the completed exchange in place.
    ASSERT_TRUE(exchange.completion.WaitFor(KVWINHTTP_STATE_CLOSED));
    exchange.Close();

    const std::vector<int32_t> states = exchange.completion.States();
    EXPECT_EQ(states.front(), KVWINHTTP_STATE_COMPLETED);
    EXPECT_EQ(states.back(), KVWINHTTP_STATE_CLOSED);
    EXPECT_EQ(exchange.request.GetState(), KVWINHTTP_STATE_CLOSED);
    EXPECT_EQ(exchange.request.GetResult(), S_OK);
    EXPECT_EQ(exchange.request.GetReplyText(), "done");
    const std::string log = LogText();
    const size_t completed = log.find("Completed reading response");
    const size_t closed = log.find("Closing/Closed connection");
    ASSERT_NE(completed, std::string::npos);
    ASSERT_NE(closed, std::string::npos);
    // The log must show the reply finished before the connection was closed.
    EXPECT_LT(completed, closed);
    exchange.ExpectCallbacksOffThread();
}

TEST_F(KVWinHttpTest, ServerNotListeningEndsWithARequestError) {
    // A free port with nothing listening, so the connection is refused.
    const int port = ombra::test::PickFreePort();

    Exchange exchange;
    ASSERT_TRUE(exchange.Run({.port = static_cast<uint16_t>(port), .body = "data"}));
    exchange.Close();

    // The first and only end is CLOSED, with the refused connection as the result.
    EXPECT_EQ(exchange.completion.States().front(), KVWINHTTP_STATE_CLOSED);
    EXPECT_EQ(exchange.request.GetResult(), HRESULT_FROM_WIN32(ECONNREFUSED));
    EXPECT_TRUE(
        Logged(kCallbackContext, "Got WINHTTP_CALLBACK_STATUS_REQUEST_ERROR. dwResult=5 dwError=" +
                                     std::to_string(HRESULT_FROM_WIN32(ECONNREFUSED))));
    // The test expects no "Sending Request" line when the connection fails.
    EXPECT_FALSE(Logged(kCallbackContext, "Sending Request"));
    exchange.ExpectCallbacksOffThread();
}

TEST_F(KVWinHttpTest, ConnectionClosedMidReplyFailsAndKeepsThePartialReply) {
    const std::string body = MixedText(10000);
    HttpTestServer server;
    ScriptedResponse answer = Reply(body);
    // The server closes the connection after 4000 bytes of the 10000-byte reply.
    answer.closeAfter = 4000;
    server.On("/upload", answer);

    Exchange exchange;
    ASSERT_TRUE(exchange.Run({.port = static_cast<uint16_t>(server.Port()), .body = "data"}));
    exchange.Close();

    EXPECT_EQ(exchange.completion.States().front(), KVWINHTTP_STATE_CLOSED);
    EXPECT_TRUE(FAILED(exchange.request.GetResult()));
    const std::string& reply = exchange.request.GetReplyText();
    // Whatever arrived is kept and must be the start of the body, at most 4000 bytes.
    EXPECT_LE(reply.size(), 4000u);
    EXPECT_EQ(reply, body.substr(0, reply.size()));
    exchange.ExpectCallbacksOffThread();
}

struct TlsCase {
    const char* name;
    CertIssuer issuer;
    bool succeeds;
};

void PrintTo(const TlsCase& param, std::ostream* out) {
    *out << param.name;
}

class KVWinHttpTlsTest : public KVWinHttpTest, public testing::WithParamInterface<TlsCase> {};

TEST_P(KVWinHttpTlsTest, VerifiesTheServerCertificate) {
    // The certificate is issued by the test CA or by an unknown one; caFile is always the server's
    // CaFile, so only the test CA case verifies.
    HttpTestServer server(HttpTestServer::Scheme::Https, GetParam().issuer);
    server.On("/upload", Reply("secure"));

    Exchange exchange;
    ASSERT_TRUE(exchange.Run({.port = static_cast<uint16_t>(server.Port()),
                              .body = "data",
                              .secure = true,
                              .caFile = server.CaFile().string()}));
    exchange.Close();

    if (GetParam().succeeds) {
        EXPECT_EQ(exchange.completion.States().front(), KVWINHTTP_STATE_COMPLETED);
        EXPECT_EQ(exchange.request.GetResult(), S_OK);
        EXPECT_EQ(exchange.request.GetReplyText(), "secure");
    } else {
        EXPECT_EQ(exchange.completion.States().front(), KVWINHTTP_STATE_CLOSED);
        EXPECT_EQ(exchange.request.GetResult(), HRESULT_FROM_WIN32(EPROTO));
        // A failed verification ends the exchange before the server records any request.
        EXPECT_EQ(server.RequestCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Issuers, KVWinHttpTlsTest,
                         testing::Values(TlsCase{"TestCa", CertIssuer::TestCa, true},
                                         TlsCase{"UnknownCa", CertIssuer::UnknownCa, false}),
                         [](const testing::TestParamInfo<TlsCase>& info) {
                             return info.param.name;
                         });

TEST_F(KVWinHttpTest, CloseWhileTheReplyIsOutstandingStopsWithoutACallback) {
    HttpTestServer server;
    ScriptedResponse answer = Reply("never complete");
    // The reply stalls, so the exchange is still outstanding when Close runs.
    answer.stallAfter = 2;
    server.On("/upload", answer);

    Exchange exchange;
    ASSERT_TRUE(exchange.Start({.port = static_cast<uint16_t>(server.Port()), .body = "data"}));
    // Waiting until the server has the request makes Close happen while the exchange is in flight.
    ASSERT_TRUE(server.WaitForRequests(1, kBound));
    exchange.Close();

    // Closing an outstanding exchange produces no completion callback at all.
    EXPECT_TRUE(exchange.completion.States().empty());
}

// --- session and notifications ----------------------------------------------------

struct SessionCase {
    const char* name;
    // When false, Initialize gets nullptr and the record member is ignored.
    bool withRecord;
    InternetProxySettings record;
    uint32_t flags;
    bool opens;
    const char* proxyName;
    const char* logLine;
};

void PrintTo(const SessionCase& param, std::ostream* out) {
    *out << param.name;
}

class KVWinHttpSessionTest : public KVWinHttpTest,
                             public testing::WithParamInterface<SessionCase> {};

TEST_P(KVWinHttpSessionTest, NamesTheProxyAndLogsTheOpening) {
    const SessionCase& param = GetParam();
    CKVWinHttpSession session;
    // Only the session is opened here; no connection or request is involved.
    const HRESULT hr = session.Initialize(param.withRecord ? &param.record : nullptr, param.flags);

    EXPECT_EQ(SUCCEEDED(hr), param.opens);
    EXPECT_EQ(session.IsOpen(), param.opens);
    if (param.opens) {
        // The proxy name is server, colon, port; an empty port still leaves the colon, and no
        // proxy gives an empty name.
        EXPECT_EQ(session.GetProxyName(), param.proxyName);
    }
    EXPECT_TRUE(Logged(kSessionContext, param.logLine));
}

// Copies the record with the enabled flag cleared, so the record is complete but off.
InternetProxySettings Disabled(InternetProxySettings record) {
    record.bEnabled = false;
    return record;
}

// A disabled record behaves like no record. Flags 0 fail without a proxy, and an empty server
// fails even with a port.
INSTANTIATE_TEST_SUITE_P(
    Proxies, KVWinHttpSessionTest,
    testing::Values(
        SessionCase{
            "NoRecord", false, {}, WINHTTP_FLAG_ASYNC, true, "", "Opened session without proxy"},
        SessionCase{"DisabledRecord", true, Disabled(Proxy("proxy.test", "8080")),
                    WINHTTP_FLAG_ASYNC, true, "", "Opened session without proxy"},
        SessionCase{"ServerAndPort", true, Proxy("proxy.test", "8080"), WINHTTP_FLAG_ASYNC, true,
                    "proxy.test:8080", "Opened session with proxy: proxy server=proxy.test"},
        SessionCase{"EmptyPort", true, Proxy("proxy.test", ""), WINHTTP_FLAG_ASYNC, true,
                    "proxy.test:", "Opened session with proxy: proxy server=proxy.test"},
        SessionCase{
            "NotAsynchronous", false, {}, 0, false, "", "Failed opening session without proxy"},
        SessionCase{"EmptyServer", true, Proxy("", "8080"), WINHTTP_FLAG_ASYNC, false, "",
                    "Failed opening session with proxy: proxy server="}),
    [](const testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

TEST_F(KVWinHttpTest, UnexpectedNotificationEndsTheExchange) {
    HttpTestServer server;
    CKVWinHttpSession session;
    CKVWinHttpConnection connection;
    RecordingRequest request;
    Completion completion;
    // Opened step by step instead of with Exchange, and SendRequest is never called, so only the
    // directly driven notification can reach the Completion.
    ASSERT_EQ(session.Initialize(nullptr, WINHTTP_FLAG_ASYNC), S_OK);
    ASSERT_EQ(connection.Initialize("127.0.0.1", static_cast<uint16_t>(server.Port()), &session),
              S_OK);
    ASSERT_EQ(request.Initialize("/upload", "data", &connection, "POST", &completion), S_OK);
    request.SetCompletionCallback(&Completion::Callback);

    // Without a context nothing happens; with one, the unknown status ends it.
    CKVTransferBufferRequest::StatusCallback(nullptr, WINHTTP_CALLBACK_STATUS_DETECTING_PROXY,
                                             nullptr, 0);
    EXPECT_TRUE(completion.States().empty());
    // The cast gives the context as the base request type, the same type the wrapper's own
    // callbacks use.
    CKVTransferBufferRequest::StatusCallback(
        static_cast<CKVWinHttpRequest<CKVTransferBufferRequest>*>(&request),
        WINHTTP_CALLBACK_STATUS_DETECTING_PROXY, nullptr, 0);

    // An unknown status ends the exchange just as a real end does: COMPLETED and then CLOSED.
    EXPECT_EQ(completion.States(),
              (std::vector<int32_t>{KVWINHTTP_STATE_COMPLETED, KVWINHTTP_STATE_CLOSED}));
    EXPECT_EQ(request.GetResult(), HRESULT_FROM_WIN32(1));
    EXPECT_TRUE(
        Logged(kCallbackContext, "Got unexpected WINHTTP_CALLBACK_STATUS_xxx. Status code: 4096"));
    // No request was ever sent, so the server sees nothing.
    EXPECT_EQ(server.RequestCount(), 0u);
}

} // namespace
