#include "platform/Drives.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// File-system magic numbers (statfs f_type) that mean the data is elsewhere.
constexpr unsigned long kRemoteMagics[] = {
    0x6969,     // NFS
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x517B,     // SMB
    0x564C,     // NCP
    0x01021997, // 9P
    0x65735546, // FUSE (sshfs and friends)
    0x73757245, // Coda
    0x6B414653, // AFS
    0x5346414F, // OpenAFS
    0x47504653, // GPFS
    0x0BD00BD0, // Lustre
    0x00C36400, // Ceph
};

constexpr unsigned long kRamMagics[] = {
    0x01021994, // tmpfs
    0x858458F6, // ramfs
};

// Removable media: ISO 9660 and UDF discs are always removable.
constexpr unsigned long kRemovableMagics[] = {
    0x9660,     // ISO 9660
    0x15013346, // UDF
};

template <size_t N>
bool Contains(const unsigned long (&list)[N], unsigned long value) {
    for (unsigned long entry : list) {
        if (entry == value) {
            return true;
        }
    }
    return false;
}

std::optional<int> ReadFlag(const fs::path& file) {
    std::ifstream in(file);
    int value = 0;
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

} // namespace

CDrives::CDrives(fs::path sysRoot) : m_sysRoot(std::move(sysRoot)) {}

DriveType CDrives::GetDriveType(const fs::path& path) const {
    struct statfs fsInfo {};
    struct stat st {};
    if (::statfs(path.c_str(), &fsInfo) != 0 || ::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? DriveType::NoRootDir : DriveType::Unknown;
    }
    const auto magic = static_cast<unsigned long>(fsInfo.f_type) & 0xFFFFFFFFUL;
    if (Contains(kRemoteMagics, magic)) {
        return DriveType::Remote;
    }
    if (Contains(kRamMagics, magic)) {
        return DriveType::RamDisk;
    }
    if (Contains(kRemovableMagics, magic)) {
        return DriveType::Removable;
    }
    // A block device: its own "removable" flag, or for a partition the flag
    // of the disk it belongs to (the parent folder in sysfs).
    const fs::path device =
        m_sysRoot / "dev/block" /
        (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
    std::error_code ec;
    const fs::path resolved = fs::canonical(device, ec);
    if (ec) {
        // No block device behind it (overlay, btrfs subvolume, ...): a local
        // file system that is not removable.
        return DriveType::Fixed;
    }
    auto removable = ReadFlag(resolved / "removable");
    if (!removable && fs::exists(resolved / "partition")) {
        removable = ReadFlag(resolved.parent_path() / "removable");
    }
    return removable.value_or(0) != 0 ? DriveType::Removable : DriveType::Fixed;
}

std::optional<uint64_t> CDrives::FreeSpace(const fs::path& path) const {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

fs::path NearestExisting(fs::path path) {
    std::error_code ec;
    while (!path.empty() && !fs::exists(path, ec)) {
        const fs::path parent = path.parent_path();
        if (parent == path) {
            break;
        }
        path = parent;
    }
    return path.empty() ? fs::path("/") : path;
}

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

const char* DriveTypeName(DriveType type) {
    switch (type) {
    case DriveType::NoRootDir:
        return "no root dir";
    case DriveType::Removable:
        return "removable";
    case DriveType::Fixed:
        return "fixed";
    case DriveType::Remote:
        return "remote";
    case DriveType::RamDisk:
        return "ram disk";
    case DriveType::Unknown:
        break;
    }
    return "unknown";
}

} // namespace platform
