/*
 * Computes the SHA-256 of a signed file's content as the file streams in through Update. The
 * newest bytes, at most one maximal signature plus its trailer, wait in a ring, and only bytes
 * pushed out of it are hashed. Finish reads the trailer from the ring, hashes the held bytes that
 * come before the signature block and finalizes. After Finish the object must go through Restart
 * before it can digest another file.
 */
#include "pylon/SignedContentDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace pylon {

CSignedContentDigest::CSignedContentDigest() : m_ctx(EVP_MD_CTX_new()), m_ring(kHeldBack) {
    Restart();
}

CSignedContentDigest::~CSignedContentDigest() {
    EVP_MD_CTX_free(m_ctx);
}

void CSignedContentDigest::Restart() {
    // A null context from the constructor leaves m_ok false, so every later step is skipped and
    // Finish gives nullopt.
    m_ok = m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1;
    m_start = 0;
    m_held = 0;
    m_total = 0;
}

void CSignedContentDigest::Hash(const unsigned char* data, std::size_t size) {
    m_ok = m_ok && EVP_DigestUpdate(m_ctx, data, size) == 1;
}

void CSignedContentDigest::HashHeld(std::size_t count) {
    const std::size_t first = std::min(count, kHeldBack - m_start);
    Hash(m_ring.data() + m_start, first);
    Hash(m_ring.data(), count - first);
    // This wraps like CopyHeld. With a 10-byte ring, m_start 8 and count 5, bytes 8-9 and then 0-2
    // are hashed, and m_start becomes 3. count must not exceed m_held.
    m_start = (m_start + count) % kHeldBack;
    m_held -= count;
}

void CSignedContentDigest::CopyHeld(std::size_t at, std::size_t count, unsigned char* out) const {
    const std::size_t from = (m_start + at) % kHeldBack;
    const std::size_t first = std::min(count, kHeldBack - from);
    std::memcpy(out, m_ring.data() + from, first);
    std::memcpy(out + first, m_ring.data(), count - first);
}

void CSignedContentDigest::Update(const void* data, std::size_t size) {
    auto bytes = static_cast<const unsigned char*>(data);
    m_total += size;
    // What no longer fits behind the newest bytes is content for sure.
    if (m_held + size > kHeldBack) {
        // Held bytes are older than the new ones, so they are hashed first. With a 10-byte ring, 2
        // held and 15 arriving, excess is 7: both held bytes and then the first 5 new bytes are
        // hashed, and the last 10 fill the ring.
        std::size_t excess = m_held + size - kHeldBack;
        const std::size_t fromRing = std::min(excess, m_held);
        HashHeld(fromRing);
        excess -= fromRing;
        Hash(bytes, excess);
        bytes += excess;
        size -= excess;
    }
    // The rest joins the ring, which now has room for it.
    std::size_t end = (m_start + m_held) % kHeldBack;
    while (size > 0) {
        const std::size_t piece = std::min(size, kHeldBack - end);
        std::memcpy(m_ring.data() + end, bytes, piece);
        bytes += piece;
        size -= piece;
        m_held += piece;
        end = (end + piece) % kHeldBack;
    }
}

std::optional<CSignedContentDigest::Result> CSignedContentDigest::Finish() {
    using namespace CVInstallHelper;
    if (!m_ok || m_held < kSignatureTrailerSize) {
        return std::nullopt;
    }
    unsigned char trailer[kSignatureTrailerSize];
    CopyHeld(m_held - kSignatureTrailerSize, kSignatureTrailerSize, trailer);
    uint64_t blockSize = 0;
    // The block and trailer must lie wholly among the held bytes, since a block reaching further
    // back would cover bytes already hashed as content.
    if (ReadSignatureTrailer(trailer, m_total, blockSize) != TrailerState::Signed ||
        blockSize + kSignatureTrailerSize > m_held) {
        return std::nullopt;
    }
    Result result;
    result.contentSize = m_total - kSignatureTrailerSize - blockSize;
    HashHeld(m_held - kSignatureTrailerSize - static_cast<std::size_t>(blockSize));
    unsigned int length = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_ctx, result.sha256.data(), &length) != 1 ||
        length != result.sha256.size()) {
        m_ok = false;
        return std::nullopt;
    }
    // The context is spent, so a second Finish or further hashing needs Restart first.
    m_ok = false;
    return result;
}

} // namespace pylon
