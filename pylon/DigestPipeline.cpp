/*
 * Feed copies bytes into 512 KiB blocks, Submit queues each full one, and Run, on the worker
 * thread, hands queued blocks to the digest in order and returns their buffers through m_free for
 * Feed to refill. A block without bytes, queued by Reset, makes Run restart the digest after
 * everything queued before it. Finish drains the queue and waits for it; the destructor makes Run
 * quit, dropping what is still queued.
 */
#include "pylon/DigestPipeline.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pylon {

namespace {

// The bytes handed to the hashing thread at a time, and the most blocks
// waiting for it before Feed waits.
constexpr std::size_t kBlockSize = 512 * 1024;
// With 8 full blocks waiting, about 4 MiB is queued at most, plus the block being filled and the
// one being hashed.
constexpr std::size_t kQueueLimit = 8;

} // namespace

std::string CMd5::Hex() {
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    // Final spends the digest's state; each byte becomes two digits, high nibble first, so 0x3C
    // gives "3C".
    for (const std::uint8_t byte : m_digest.Final()) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

// The thread starts in the initializer list and may enter Run at once; m_thread is declared last
// so every member Run touches is built before it.
CDigestPipeline::CDigestPipeline(IStreamDigest& digest)
    : m_digest(digest), m_thread(&CDigestPipeline::Run, this) {}

CDigestPipeline::~CDigestPipeline() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CDigestPipeline::Reset() {
    // Drops the partly filled bytes but keeps their buffer for the next Feed.
    m_filling.size = 0;
    Block restart;
    restart.restart = true;
    Submit(std::move(restart));
}

void CDigestPipeline::Feed(const char* data, std::size_t size) {
    while (size > 0) {
        if (!m_filling.bytes) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_free.empty()) {
                m_filling.bytes = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (!m_filling.bytes) {
            m_filling.bytes.reset(new char[kBlockSize]);
        }
        // Feeding 700 KiB into an empty block fills and submits 512 KiB, and the other 188 KiB
        // stay in m_filling for the next call.
        const std::size_t taken = std::min(size, kBlockSize - m_filling.size);
        std::memcpy(m_filling.bytes.get() + m_filling.size, data, taken);
        m_filling.size += taken;
        data += taken;
        size -= taken;
        if (m_filling.size == kBlockSize) {
            Submit(std::exchange(m_filling, Block{}));
        }
    }
}

void CDigestPipeline::Finish() {
    if (m_filling.size > 0) {
        Submit(std::exchange(m_filling, Block{}));
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finishing = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_finished; });
}

void CDigestPipeline::Submit(Block block) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waits for room in the queue; once stopping or finished, the block is dropped instead of
    // queued.
    m_changed.wait(lock, [&] { return m_queue.size() < kQueueLimit || m_stopping || m_finished; });
    if (m_stopping || m_finished) {
        return;
    }
    m_queue.push_back(std::move(block));
    lock.unlock();
    m_changed.notify_all();
}

void CDigestPipeline::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return !m_queue.empty() || m_finishing || m_stopping; });
        if (m_stopping) {
            break;
        }
        if (m_queue.empty()) {
            // Finishing, with everything hashed.
            m_finished = true;
            m_changed.notify_all();
            break;
        }
        Block block = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        // The queue has room again.
        m_changed.notify_all();
        if (block.restart) {
            m_digest.Restart();
        } else {
            m_digest.Update(block.bytes.get(), block.size);
        }
        lock.lock();
        if (block.bytes) {
            m_free.push_back(std::move(block.bytes));
        }
    }
}

} // namespace pylon
