#pragma once

// The MD5 of a download, computed on a thread of its own while the download
// is received and written, so that hashing and receiving overlap and the
// file need not be read again to check it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct evp_md_ctx_st;

namespace pylon {

// An MD5 being computed.
class CMd5 {
public:
    CMd5();
    ~CMd5();
    CMd5(const CMd5&) = delete;
    CMd5& operator=(const CMd5&) = delete;

    // Starts over.
    void Restart();
    void Update(const void* data, std::size_t size);
    // The digest as 32 upper-case hexadecimal digits; empty when hashing
    // failed at any point since the last start.
    std::string Hex();

private:
    evp_md_ctx_st* m_ctx;
    bool m_ok = false;
};

class CMd5Pipeline {
public:
    CMd5Pipeline();
    // Stops the thread, whatever it had still to hash.
    ~CMd5Pipeline();
    CMd5Pipeline(const CMd5Pipeline&) = delete;
    CMd5Pipeline& operator=(const CMd5Pipeline&) = delete;

    // Starts over: the bytes fed so far count no more.
    void Reset();
    // Adds bytes (copied); waits while much is still to be hashed, so that
    // a download faster than the hash holds at most a few megabytes.
    void Feed(const char* data, std::size_t size);
    // The digest of everything fed since the last Reset, as 32 upper-case
    // hexadecimal digits; empty when hashing failed.
    std::string Finish();

private:
    void Run();

    // A piece to hash; nullopt starts over.
    struct Piece {
        std::optional<std::string> bytes;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Piece> m_pieces;
    std::size_t m_queued = 0;
    bool m_finishing = false;
    bool m_stopping = false;
    bool m_finished = false;
    std::string m_digest;
    std::thread m_thread;
};

} // namespace pylon
