#pragma once

// The digests of a download, each computed on a thread of its own while the
// download is received and written, so that hashing and receiving overlap
// and the file need not be read again to check it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pylon/Md5.h"

namespace pylon {

// A digest taken piece by piece.
class IStreamDigest {
public:
    virtual ~IStreamDigest() = default;
    // Starts over.
    virtual void Restart() = 0;
    virtual void Update(const void* data, std::size_t size) = 0;
};

// An MD5 being computed.
class CMd5 final : public IStreamDigest {
public:
    void Restart() override { m_digest.Restart(); }
    void Update(const void* data, std::size_t size) override { m_digest.Update(data, size); }
    // The digest as 32 upper-case hexadecimal digits.
    std::string Hex();

private:
    CMd5Digest m_digest;
};

// Feeds a digest the caller owns on a thread of its own. The bytes are
// copied into blocks that are reused, and handed over a block at a time.
class CDigestPipeline {
public:
    explicit CDigestPipeline(IStreamDigest& digest);
    // Stops the thread, whatever it had still to hash.
    ~CDigestPipeline();
    CDigestPipeline(const CDigestPipeline&) = delete;
    CDigestPipeline& operator=(const CDigestPipeline&) = delete;

    // Starts over: the bytes fed so far count no more.
    void Reset();
    // Adds bytes (copied); waits while much is still to be hashed, so that
    // a download faster than the hash holds at most a few megabytes.
    void Feed(const char* data, std::size_t size);
    // Waits until everything fed has gone into the digest and ends the
    // thread; the digest may then be read. Nothing may be fed after it.
    void Finish();

private:
    // A block of bytes to hash; a block without bytes starts over.
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        bool restart = false;
    };
    void Submit(Block block);
    void Run();

    IStreamDigest& m_digest;
    // The block being filled, on the feeding side.
    Block m_filling;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block> m_queue;
    // Emptied blocks, for the feeding side to fill again.
    std::vector<std::unique_ptr<char[]>> m_free;
    bool m_finishing = false;
    bool m_stopping = false;
    bool m_finished = false;
    std::thread m_thread;
};

// The MD5 of what is fed, computed alongside.
class CMd5Pipeline {
public:
    CMd5Pipeline() : m_pipeline(m_md5) {}
    void Reset() { m_pipeline.Reset(); }
    void Feed(const char* data, std::size_t size) { m_pipeline.Feed(data, size); }
    // The digest of everything fed since the last Reset, as 32 upper-case
    // hexadecimal digits; empty when hashing failed.
    std::string Finish() {
        m_pipeline.Finish();
        return m_md5.Hex();
    }

private:
    CMd5 m_md5;
    CDigestPipeline m_pipeline;
};

} // namespace pylon
