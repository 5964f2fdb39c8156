/*
 * Feed copies each call's bytes into a string queued as a piece, and Run, on the worker thread,
 * hashes the pieces in order with an OpenSSL MD5 it owns; Reset queues a piece without bytes that
 * restarts it. m_queued counts bytes queued but not yet hashed, and Feed waits while it is at the
 * limit. Finish waits until Run has drained the queue and stored the hex digest in m_digest.
 */
#include "pylon/Md5Pipeline.h"

#include <openssl/evp.h>

namespace pylon {

namespace {

// The most bytes waiting to be hashed before Feed waits.
constexpr std::size_t kQueueLimit = 8 * 1024 * 1024;

} // namespace

CMd5::CMd5() : m_ctx(EVP_MD_CTX_new()) {
    Restart();
}

CMd5::~CMd5() {
    EVP_MD_CTX_free(m_ctx);
}

void CMd5::Restart() {
    // A context that could not be made or set up leaves m_ok false, so Hex then gives an empty
    // string.
    m_ok = m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) == 1;
}

void CMd5::Update(const void* data, std::size_t size) {
    // Once false, m_ok stays false and no more bytes reach the context until Restart.
    m_ok = m_ok && EVP_DigestUpdate(m_ctx, data, size) == 1;
}

std::string CMd5::Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_ctx, digest, &length) != 1) {
        return {};
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

CMd5Pipeline::CMd5Pipeline() : m_thread(&CMd5Pipeline::Run, this) {}

CMd5Pipeline::~CMd5Pipeline() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CMd5Pipeline::Reset() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_pieces.push_back(Piece{std::nullopt});
    }
    m_changed.notify_all();
}

void CMd5Pipeline::Feed(const char* data, std::size_t size) {
    // An empty call queues nothing, so only Reset queues a piece without bytes.
    if (size == 0) {
        return;
    }
    std::string bytes(data, size);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The check comes before adding, so one piece may pass the limit: with 7 MiB queued, a 4 MiB
    // piece makes 11 MiB.
    m_changed.wait(lock, [&] { return m_queued < kQueueLimit || m_stopping; });
    m_queued += bytes.size();
    m_pieces.push_back(Piece{std::move(bytes)});
    lock.unlock();
    m_changed.notify_all();
}

std::string CMd5Pipeline::Finish() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finishing = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_finished; });
    return m_digest;
}

void CMd5Pipeline::Run() {
    CMd5 md5;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return !m_pieces.empty() || m_finishing || m_stopping; });
        if (m_stopping) {
            break;
        }
        if (m_pieces.empty()) {
            // Finishing, with everything hashed.
            m_digest = md5.Hex();
            m_finished = true;
            m_changed.notify_all();
            break;
        }
        Piece piece = std::move(m_pieces.front());
        m_pieces.pop_front();
        lock.unlock();
        if (!piece.bytes) {
            md5.Restart();
        } else {
            md5.Update(piece.bytes->data(), piece.bytes->size());
        }
        lock.lock();
        if (piece.bytes) {
            // Subtracted only after hashing, so a piece counts against the limit while it is being
            // hashed.
            m_queued -= piece.bytes->size();
        }
        m_changed.notify_all();
    }
}

} // namespace pylon
