#pragma once

#include "pylon/DigestPipeline.h"
#include "trust/SignatureFormat.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct evp_md_ctx_st;

namespace pylon {

// The SHA-256 of a signed file's content, taken as the file arrives. Where
// the content ends is known only at the end of the file, so the last bytes
// that may yet prove to be the signature and its trailer are held back
// until then.
class CSignedContentDigest final : public IStreamDigest {
public:
    CSignedContentDigest();
    ~CSignedContentDigest() override;
    CSignedContentDigest(const CSignedContentDigest&) = delete;
    CSignedContentDigest& operator=(const CSignedContentDigest&) = delete;

    void Restart() override;
    void Update(const void* data, std::size_t size) override;

    struct Result {
        uint64_t contentSize = 0;
        std::array<unsigned char, 32> sha256{};
    };
    // Once every byte is in: the content's digest, or nullopt when the
    // bytes end in no signature that could be read, or hashing failed.
    std::optional<Result> Finish();

private:
    // The most bytes a signature and its trailer take.
    static constexpr std::size_t kHeldBack =
        CVInstallHelper::kMaxSignatureSize + CVInstallHelper::kSignatureTrailerSize;

    void Hash(const unsigned char* data, std::size_t size);
    // Hashes the oldest count held-back bytes and lets them go.
    void HashHeld(std::size_t count);
    // Copies the held-back bytes from offset at (from the oldest) to out.
    void CopyHeld(std::size_t at, std::size_t count, unsigned char* out) const;

    evp_md_ctx_st* m_ctx;
    bool m_ok = false;
    // The held-back bytes: a ring of kHeldBack bytes, m_held of them from
    // m_start on.
    std::vector<unsigned char> m_ring;
    std::size_t m_start = 0;
    std::size_t m_held = 0;
    uint64_t m_total = 0;
};

} // namespace pylon
