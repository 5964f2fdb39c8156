/*
 * Computes MD5 over 64-byte blocks: Update buffers input in m_pending until a block is whole and
 * passes whole blocks straight to Blocks, which runs the 64 steps on the four state words. Final
 * pads the message through Update and reads out the state. The constructor calls Restart, which
 * must come before the first Update.
 */
#include "pylon/Md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pylon {

namespace {

// Reads a 32-bit word in little-endian order on any machine, through memcpy so the pointer need
// not be aligned.
inline std::uint32_t Load(const std::uint8_t* p) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap32(word);
    }
    return word;
}

// One step: a = b + ((a + f(b, c, d) + word + constant) <<< shift). In every
// step b is the newest value; the parts of f that do without it are added to
// a first, beside the step before.
//
// F = (b & c) | (~b & d), as d ^ (b & (c ^ d)).
#define MD5_F(a, b, c, d, word, constant, shift)                                                   \
    a += (word) + (constant);                                                                      \
    a += d ^ (b & (c ^ d));                                                                        \
    a = std::rotl(a, shift) + b
// G = (b & d) | (c & ~d): the two halves share no bit, so they may be added,
// and c & ~d is ready before b is.
#define MD5_G(a, b, c, d, word, constant, shift)                                                   \
    a += (word) + (constant) + (c & ~d);                                                           \
    a += b & d;                                                                                    \
    a = std::rotl(a, shift) + b
#define MD5_H(a, b, c, d, word, constant, shift)                                                   \
    a += (word) + (constant);                                                                      \
    a += b ^ c ^ d;                                                                                \
    a = std::rotl(a, shift) + b
#define MD5_I(a, b, c, d, word, constant, shift)                                                   \
    a += (word) + (constant);                                                                      \
    a += c ^ (b | ~d);                                                                             \
    a = std::rotl(a, shift) + b

} // namespace

// The four starting words MD5 defines; the count and buffered bytes are cleared too, so an earlier
// stream leaves nothing behind.
void CMd5Digest::Restart() {
    m_state = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    m_length = 0;
    m_pendingSize = 0;
}

void CMd5Digest::Update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_length += size;
    // Bytes left from an earlier call are completed to a block first: with 10 pending and 100
    // given, 54 go to m_pending, that block is hashed, and 46 remain for below.
    if (m_pendingSize > 0) {
        const std::size_t take = std::min(size, m_pending.size() - m_pendingSize);
        std::memcpy(m_pending.data() + m_pendingSize, bytes, take);
        m_pendingSize += take;
        bytes += take;
        size -= take;
        // Still short of 64 bytes, so everything given stays buffered.
        if (m_pendingSize < m_pending.size()) {
            return;
        }
        Blocks(m_pending.data(), 1);
        m_pendingSize = 0;
    }
    // Whole blocks are hashed in place without copying; the 46 left in the example make no block
    // and all become the new pending bytes.
    Blocks(bytes, size / 64);
    bytes += size / 64 * 64;
    m_pendingSize = size % 64;
    std::memcpy(m_pending.data(), bytes, m_pendingSize);
}

// Pads so the message ends on a block boundary with its length in bits in the last eight bytes;
// the state must be restarted before any further use.
CMd5Digest::Digest CMd5Digest::Final() {
    // A one bit, zeros to 56 bytes of a block, and the length in bits.
    const std::uint64_t bits = m_length * 8;
    // The 0x80 byte is the one bit and the rest starts at zero; 128 bytes hold the longest tail.
    std::uint8_t tail[128] = {0x80};
    // With 10 bytes pending, padding is 46 and the tail 54 bytes, completing one block; with 60
    // pending, padding is 60 and the tail 68, ending a second block, since the length no longer
    // fits in the first.
    const std::size_t padding = (m_pendingSize < 56 ? 56 : 120) - m_pendingSize;
    // The length goes in least significant byte first; bits was taken before this Update, so the
    // tail does not count itself.
    for (int i = 0; i < 8; ++i) {
        tail[padding + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    Update(tail, padding + 8);
    Digest digest;
    // Each state word is written out least significant byte first.
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(m_state[i] >> (8 * j));
        }
    }
    return digest;
}

// Keeps the state in locals across all count blocks and stores it back once at the end; count may
// be zero.
void CMd5Digest::Blocks(const std::uint8_t* data, std::size_t count) {
    std::uint32_t a = m_state[0];
    std::uint32_t b = m_state[1];
    std::uint32_t c = m_state[2];
    std::uint32_t d = m_state[3];
    for (; count > 0; --count, data += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = Load(data + 4 * i);
        }
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Round one takes the words in order; each step rotates the roles so the value just
        // computed is always passed as b.
        MD5_F(a, b, c, d, w[0], 0xd76aa478u, 7);
        MD5_F(d, a, b, c, w[1], 0xe8c7b756u, 12);
        MD5_F(c, d, a, b, w[2], 0x242070dbu, 17);
        MD5_F(b, c, d, a, w[3], 0xc1bdceeeu, 22);
        MD5_F(a, b, c, d, w[4], 0xf57c0fafu, 7);
        MD5_F(d, a, b, c, w[5], 0x4787c62au, 12);
        MD5_F(c, d, a, b, w[6], 0xa8304613u, 17);
        MD5_F(b, c, d, a, w[7], 0xfd469501u, 22);
        MD5_F(a, b, c, d, w[8], 0x698098d8u, 7);
        MD5_F(d, a, b, c, w[9], 0x8b44f7afu, 12);
        MD5_F(c, d, a, b, w[10], 0xffff5bb1u, 17);
        MD5_F(b, c, d, a, w[11], 0x895cd7beu, 22);
        MD5_F(a, b, c, d, w[12], 0x6b901122u, 7);
        MD5_F(d, a, b, c, w[13], 0xfd987193u, 12);
        MD5_F(c, d, a, b, w[14], 0xa679438eu, 17);
        MD5_F(b, c, d, a, w[15], 0x49b40821u, 22);

        // Round two takes words 1, 6, 11, 0 and on, each index five past the last, modulo 16.
        MD5_G(a, b, c, d, w[1], 0xf61e2562u, 5);
        MD5_G(d, a, b, c, w[6], 0xc040b340u, 9);
        MD5_G(c, d, a, b, w[11], 0x265e5a51u, 14);
        MD5_G(b, c, d, a, w[0], 0xe9b6c7aau, 20);
        MD5_G(a, b, c, d, w[5], 0xd62f105du, 5);
        MD5_G(d, a, b, c, w[10], 0x02441453u, 9);
        MD5_G(c, d, a, b, w[15], 0xd8a1e681u, 14);
        MD5_G(b, c, d, a, w[4], 0xe7d3fbc8u, 20);
        MD5_G(a, b, c, d, w[9], 0x21e1cde6u, 5);
        MD5_G(d, a, b, c, w[14], 0xc33707d6u, 9);
        MD5_G(c, d, a, b, w[3], 0xf4d50d87u, 14);
        MD5_G(b, c, d, a, w[8], 0x455a14edu, 20);
        MD5_G(a, b, c, d, w[13], 0xa9e3e905u, 5);
        MD5_G(d, a, b, c, w[2], 0xfcefa3f8u, 9);
        MD5_G(c, d, a, b, w[7], 0x676f02d9u, 14);
        MD5_G(b, c, d, a, w[12], 0x8d2a4c8au, 20);

        // Round three steps the word index by three from 5: 5, 8, 11, 14, 1 and on.
        MD5_H(a, b, c, d, w[5], 0xfffa3942u, 4);
        MD5_H(d, a, b, c, w[8], 0x8771f681u, 11);
        MD5_H(c, d, a, b, w[11], 0x6d9d6122u, 16);
        MD5_H(b, c, d, a, w[14], 0xfde5380cu, 23);
        MD5_H(a, b, c, d, w[1], 0xa4beea44u, 4);
        MD5_H(d, a, b, c, w[4], 0x4bdecfa9u, 11);
        MD5_H(c, d, a, b, w[7], 0xf6bb4b60u, 16);
        MD5_H(b, c, d, a, w[10], 0xbebfbc70u, 23);
        MD5_H(a, b, c, d, w[13], 0x289b7ec6u, 4);
        MD5_H(d, a, b, c, w[0], 0xeaa127fau, 11);
        MD5_H(c, d, a, b, w[3], 0xd4ef3085u, 16);
        MD5_H(b, c, d, a, w[6], 0x04881d05u, 23);
        MD5_H(a, b, c, d, w[9], 0xd9d4d039u, 4);
        MD5_H(d, a, b, c, w[12], 0xe6db99e5u, 11);
        MD5_H(c, d, a, b, w[15], 0x1fa27cf8u, 16);
        MD5_H(b, c, d, a, w[2], 0xc4ac5665u, 23);

        // Round four steps it by seven from 0: 0, 7, 14, 5, 12 and on.
        MD5_I(a, b, c, d, w[0], 0xf4292244u, 6);
        MD5_I(d, a, b, c, w[7], 0x432aff97u, 10);
        MD5_I(c, d, a, b, w[14], 0xab9423a7u, 15);
        MD5_I(b, c, d, a, w[5], 0xfc93a039u, 21);
        MD5_I(a, b, c, d, w[12], 0x655b59c3u, 6);
        MD5_I(d, a, b, c, w[3], 0x8f0ccc92u, 10);
        MD5_I(c, d, a, b, w[10], 0xffeff47du, 15);
        MD5_I(b, c, d, a, w[1], 0x85845dd1u, 21);
        MD5_I(a, b, c, d, w[8], 0x6fa87e4fu, 6);
        MD5_I(d, a, b, c, w[15], 0xfe2ce6e0u, 10);
        MD5_I(c, d, a, b, w[6], 0xa3014314u, 15);
        MD5_I(b, c, d, a, w[13], 0x4e0811a1u, 21);
        MD5_I(a, b, c, d, w[4], 0xf7537e82u, 6);
        MD5_I(d, a, b, c, w[11], 0xbd3af235u, 10);
        MD5_I(c, d, a, b, w[2], 0x2ad7d2bbu, 15);
        MD5_I(b, c, d, a, w[9], 0xeb86d391u, 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    m_state = {a, b, c, d};
}

} // namespace pylon
