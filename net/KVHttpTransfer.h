#pragma once

// The transfer behind a request of the asynchronous HTTP wrapper.

#include "net/KVResponseHead.h"
#include "net/KVWinHttp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <curl/curl.h>

namespace KVWinHttp {

// Where a request goes and how.
struct TransferTarget {
    std::string url;
    std::string verb;
    std::string proxyUrl; // empty: the system's proxy configuration
    std::string caFile;   // empty: the system's certificate store
};

// One HTTP exchange on a libcurl handle, driven by a thread of its own. The
// thread runs the multi interface and turns what libcurl reports (connection
// ready, body bytes taken, header lines, body bytes received, end of the
// transfer) into the status notifications, one at a time and in their fixed
// order. The request answers a notification by calling one of the operations
// below (write a chunk, ask for the response, read a chunk); they only record
// what is wanted, and the thread carries it out before it sends the next
// notification. So notifications never nest, and libcurl is never called from
// inside its own callbacks.
//
// Everything except Open, the first Send and Close belongs to the transfer
// thread once it runs; the operations are for the status callback only.
class CKVHttpTransfer {
public:
    CKVHttpTransfer() = default;
    ~CKVHttpTransfer() { Close(); }
    CKVHttpTransfer(const CKVHttpTransfer&) = delete;
    CKVHttpTransfer& operator=(const CKVHttpTransfer&) = delete;

    uint32_t Open(const TransferTarget& target, PFN_STATUS_CALLBACK pfnStatus);
    // The first call (from the caller) starts the transfer thread. A call from
    // the status callback, once the reply's headers have been handled, sends
    // the request again on a new transfer.
    uint32_t Send(uint32_t totalLength, void* context);
    uint32_t WriteData(const char* data, uint32_t length);
    uint32_t ReceiveResponse();
    uint32_t QueryDataAvailable();
    uint32_t ReadData(char* buffer, uint32_t length);
    uint32_t QueryStatusCode(uint32_t& status) const;
    uint32_t QueryContentLength(uint32_t& length) const;
    uint32_t QueryAuthSchemes(uint32_t& supported) const;
    uint32_t SetProxyCredentials(const std::string& user, const std::string& password);

    bool OnTransferThread() const { return t_current == this; }
    // Stops the transfer: no notification is sent any more.
    void Cancel();
    // Stops the transfer, waits for its thread and releases the handles.
    void Close();

private:
    enum class Op { None, Send, Write, Receive, QueryData, Read };

    void Run();
    void Pump();
    bool Step();
    void Dispatch(uint32_t status, void* info = nullptr, uint32_t length = 0);
    void Fail(uintptr_t api);
    // True once libcurl's callbacks should stop the transfer: it was
    // cancelled, is about to be replaced, or the exchange has ended.
    bool Stale() const { return m_cancel.load() || m_resend || m_op == Op::None; }
    bool ConfigureBody(uint32_t totalLength);
    void CollectResult();
    void Restart();
    void OnHeaderLine(std::string_view line);

    static size_t ReadCallback(char* buffer, size_t size, size_t count, void* self);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static int PrereqCallback(void* self, char*, char*, int, int);
    static int CloseSocketCallback(void* self, curl_socket_t socket);

    static thread_local CKVHttpTransfer* t_current;

    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    curl_slist* m_headerList = nullptr;
    bool m_added = false;
    TransferTarget m_target;
    PFN_STATUS_CALLBACK m_pfnStatus = nullptr;
    void* m_context = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_cancel{false};
    bool m_started = false;

    // The step the request asked for last and the transfer still owes it.
    Op m_op = Op::None;
    bool m_resend = false;
    uint32_t m_total = 0;  // body bytes announced for this send
    uint64_t m_staged = 0; // body bytes the request has written so far
    std::string m_upload;  // the chunk being written
    size_t m_uploadPos = 0;
    std::string m_download; // reply bytes not yet read by the request
    size_t m_downloadPos = 0;
    char* m_readTarget = nullptr;
    uint32_t m_readMax = 0;

    // The current attempt.
    bool m_prereq = false; // the connection is ready and the request goes out
    bool m_receivingDispatched = false;
    ResponseHead m_block;       // the header block being received
    ResponseHead m_tunnelReply; // the proxy's answer to a tunnel request
    ResponseHead m_response;    // the final reply's header block
    bool m_responseReady = false;
    bool m_transferDone = false;
    CURLcode m_curlCode = CURLE_OK;
    long m_osErrno = 0;

    bool m_reachedServer = false;
    bool m_socketClosed = false;
    std::string m_proxyUser;
    std::string m_proxyPassword;
    bool m_proxyCredentials = false;
};

} // namespace KVWinHttp
