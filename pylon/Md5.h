#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pylon {

// MD5 (RFC 1321), the digest the update service gives for every package.
// Its own code rather than the crypto library's: each step is written so that
// the work that does not depend on the step before is done beside it, which
// the long downloads, whose check waits on the hash, gain from. Integrity
// only: MD5 proves nothing against someone who chooses the bytes.
class CMd5Digest {
public:
    using Digest = std::array<std::uint8_t, 16>;

    CMd5Digest() { Restart(); }
    void Restart();
    void Update(const void* data, std::size_t size);
    // The digest of everything given since the start; the state is spent.
    Digest Final();

private:
    void Blocks(const std::uint8_t* data, std::size_t count);

    std::array<std::uint32_t, 4> m_state;
    std::uint64_t m_length = 0; // bytes given
    std::array<std::uint8_t, 64> m_pending;
    std::size_t m_pendingSize = 0;
};

} // namespace pylon
