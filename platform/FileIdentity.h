#pragma once

#include <cstdint>
#include <optional>

struct stat;

namespace platform {

// What tells one state of a file from another: the file itself (device and
// inode), its size and its modification and change times. Only the kernel
// sets the change time, so a file written, replaced or touched since has
// another identity.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0; // nanoseconds
    int64_t changed = 0;  // nanoseconds
    bool operator==(const FileIdentity&) const = default;

    // The identity of an open file; nullopt when it cannot be read.
    static std::optional<FileIdentity> Of(int fd);
    static FileIdentity From(const struct stat& status);
};

} // namespace platform
