/*
 * Builds a FileIdentity from fstat on an open descriptor or from a given stat result, turning the
 * modification and change timestamps into nanoseconds since the epoch so the defaulted == compares
 * whole states.
 */
#include "platform/FileIdentity.h"

#include <sys/stat.h>

namespace platform {

namespace {

// For example, 2 seconds and 5 nanoseconds give 2000000005.
int64_t Nanoseconds(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

std::optional<FileIdentity> FileIdentity::Of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return From(status);
}

FileIdentity FileIdentity::From(const struct stat& status) {
    FileIdentity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = Nanoseconds(status.st_mtim);
    identity.changed = Nanoseconds(status.st_ctim);
    return identity;
}

} // namespace platform
