#include "pylon/Md5Pipeline.h"

#include <openssl/evp.h>

#include <memory>

namespace pylon {

namespace {

// The most bytes waiting to be hashed before Feed waits.
constexpr std::size_t kQueueLimit = 8 * 1024 * 1024;

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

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
    if (size == 0) {
        return;
    }
    std::string bytes(data, size);
    std::unique_lock<std::mutex> lock(m_mutex);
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
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return !m_pieces.empty() || m_finishing || m_stopping; });
        if (m_stopping) {
            break;
        }
        if (m_pieces.empty()) {
            // Finishing, with everything hashed.
            std::string hex;
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            if (ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1) {
                static const char kHex[] = "0123456789ABCDEF";
                for (unsigned int i = 0; i < length; ++i) {
                    hex += kHex[digest[i] >> 4];
                    hex += kHex[digest[i] & 15];
                }
            }
            m_digest = hex;
            m_finished = true;
            m_changed.notify_all();
            break;
        }
        Piece piece = std::move(m_pieces.front());
        m_pieces.pop_front();
        lock.unlock();
        if (!piece.bytes) {
            ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
        } else if (ok) {
            ok = EVP_DigestUpdate(ctx.get(), piece.bytes->data(), piece.bytes->size()) == 1;
        }
        lock.lock();
        if (piece.bytes) {
            m_queued -= piece.bytes->size();
        }
        m_changed.notify_all();
    }
}

} // namespace pylon
