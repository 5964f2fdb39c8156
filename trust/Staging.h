#pragma once

// The staging folder: where root keeps the copies of what it runs or loads.
//
// Root never runs a file in a place someone else can change: a file handed
// over (as an open descriptor) is copied into a folder that only root can
// reach, verified there, and run or loaded from that copy. The folder is
// <system root>/var/lib/ombra/staging/<uid> for the user the work is done
// for, 0700 and root's; a folder of that name that is not (a link, another
// owner, wider rights) is refused rather than used.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trust {

// The largest file that is copied in (a product package is a few hundred
// megabytes).
inline constexpr uint64_t kMaxStagedSize = 4ull * 1024 * 1024 * 1024;

class CStagingFolder {
public:
    // Opens (making what is missing) the staging folder below base for the
    // user; nullopt with the reason when it cannot be made safely.
    static std::optional<CStagingFolder> Open(const std::filesystem::path& base, uid_t user,
                                              std::string* why);

    const std::filesystem::path& Path() const { return m_path; }

    // Copies everything fd holds from its start into a new file of the
    // folder named name (a plain file name), 0700, replacing an earlier one.
    // The descriptor must be a regular file of at most maxBytes bytes.
    std::optional<std::filesystem::path> CopyIn(int fd, std::string_view name, std::string* why,
                                                uint64_t maxBytes = kMaxStagedSize) const;
    // Writes bytes into a new file of the folder, 0700.
    std::optional<std::filesystem::path> WriteIn(std::string_view bytes, std::string_view name,
                                                 std::string* why) const;
    // Makes (or checks) a private subfolder, 0700 and root's.
    std::optional<std::filesystem::path> SubFolder(std::string_view name, std::string* why) const;
    // The same subfolder as a staging folder of its own.
    std::optional<CStagingFolder> Within(std::string_view name, std::string* why) const;

private:
    explicit CStagingFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Makes folder (one level) 0700 and owned by the process's user when it is
// missing; true when it is then a real folder (not a link) of that user that
// nobody else can reach or write.
bool MakePrivateFolder(const std::filesystem::path& folder, std::string* why);

// A plain file name: not empty, no '/', not "." or "..".
bool IsPlainFileName(std::string_view name);

// Reads at most maxBytes of a regular file in a folder without following a
// link and without blocking (a FIFO or device is refused); nullopt when it
// is absent or not a regular file.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& file, size_t maxBytes);

} // namespace trust
