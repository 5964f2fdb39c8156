#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The kinds of storage a path can live on.
enum class DriveType {
    Unknown,   // the type cannot be determined
    NoRootDir, // the path does not exist
    Removable, // removable media (USB stick, card, optical disc)
    Fixed,     // a local, non-removable block device
    Remote,    // a network file system
    RamDisk,   // memory-backed (tmpfs, ramfs)
};

class IDrives {
public:
    virtual ~IDrives() = default;
    virtual DriveType GetDriveType(const std::filesystem::path& path) const = 0;
    // Bytes available to this user on the file system of path.
    virtual std::optional<uint64_t> FreeSpace(const std::filesystem::path& path) const = 0;
};

// statfs/statvfs and the block device's "removable" attribute in sysfs.
class CDrives : public IDrives {
public:
    // sysRoot: where sysfs is mounted ("/sys"); tests point it at a tree of their own.
    explicit CDrives(std::filesystem::path sysRoot = "/sys");
    DriveType GetDriveType(const std::filesystem::path& path) const override;
    std::optional<uint64_t> FreeSpace(const std::filesystem::path& path) const override;

private:
    std::filesystem::path m_sysRoot;
};

const char* DriveTypeName(DriveType type);

// The nearest folder of path that exists: the file system a folder that is
// still to be created will live on ("/" when nothing of it exists).
std::filesystem::path NearestExisting(std::filesystem::path path);

// A size as a person reads it where space is short: "7.4 MB" (MiB, one
// decimal).
std::string Megabytes(uint64_t bytes);

} // namespace platform
