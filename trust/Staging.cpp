/*
 * Keeps a per-user private staging area under a base folder and places files in it only under
 * plain names. Open must come first: it makes base and base/<uid>, each 0700 and checked to be a
 * directory owned by the effective uid with no group or other bits. SubFolder, Within, CopyIn and
 * WriteIn then work inside that path, and Within returns a nested CStagingFolder. Each file is
 * created afresh without following links, and a failed copy or write removes the partial target.
 * Failures return nullopt or false and put a reason in the optional why. ReadRegularFile reads a
 * regular file up to a cap.
 */
#include "trust/Staging.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace trust {

namespace {

// why may be null when the caller wants no reason.
void Say(std::string* why, std::string text) {
    if (why != nullptr) {
        *why = std::move(text);
    }
}

std::string Describe(const fs::path& path, const char* what, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Copies from one descriptor to the other until the end; false on a read or
// write failure, or when more than maxBytes come.
bool CopyAll(int from, int to, uint64_t maxBytes, int& error) {
    std::array<char, 1 << 16> buffer{};
    uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        // The limit is checked on the bytes read before they are written. Example: with maxBytes
        // 100000, the second 65536-byte read brings the total to 131072, which fails with EFBIG;
        // the caller then unlinks the partial file.
        total += static_cast<uint64_t>(got);
        if (total > maxBytes) {
            error = EFBIG;
            return false;
        }
        // Handles short writes; a write that returns 0 becomes EIO so the loop cannot spin.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                error = put < 0 ? errno : EIO;
                return false;
            }
            done += put;
        }
    }
}

// Creates target afresh, 0700: whatever had its name goes first, and a link
// someone put in its place is never followed.
int CreateFresh(const fs::path& target, std::string* why) {
    ::unlink(target.c_str());
    // After the unlink, O_EXCL makes the open fail if anything, a symlink included, has taken the
    // name again, rather than writing through it.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        Say(why, Describe(target, "cannot create", errno));
    }
    return fd;
}

} // namespace

// Rejects empty, ".", ".." and any name with '/' or NUL, so the name always stays a direct child
// of the folder.
bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool MakePrivateFolder(const fs::path& folder, std::string* why) {
    // EEXIST is accepted because the existing entry is then checked like a new one.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Say(why, Describe(folder, "cannot make", errno));
        return false;
    }
    struct stat info {};
    // lstat examines a symlink itself, so a link in the folder's place fails the directory test.
    if (::lstat(folder.c_str(), &info) != 0) {
        Say(why, Describe(folder, "cannot examine", errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        Say(why, folder.string() + " is not a private folder of uid " +
                     std::to_string(::geteuid()) + " (owner " + std::to_string(info.st_uid) +
                     ", mode " + std::to_string(info.st_mode & 07777) + ")");
        return false;
    }
    return true;
}

std::optional<CStagingFolder> CStagingFolder::Open(const fs::path& base, uid_t user,
                                                   std::string* why) {
    // The folders above the staging folder are ordinary system folders; the
    // staging folder itself and the one per user are private.
    std::error_code ec;
    // The error is ignored; if the parents are missing, MakePrivateFolder on base reports it.
    fs::create_directories(base.parent_path(), ec);
    if (!MakePrivateFolder(base, why)) {
        return std::nullopt;
    }
    // Each user's folder is named by the decimal uid.
    const fs::path folder = base / std::to_string(user);
    if (!MakePrivateFolder(folder, why)) {
        return std::nullopt;
    }
    return CStagingFolder(folder);
}

std::optional<fs::path> CStagingFolder::SubFolder(std::string_view name, std::string* why) const {
    if (!IsPlainFileName(name)) {
        Say(why, "not a plain folder name: " + std::string(name));
        return std::nullopt;
    }
    const fs::path folder = m_path / name;
    if (!MakePrivateFolder(folder, why)) {
        return std::nullopt;
    }
    return folder;
}

std::optional<CStagingFolder> CStagingFolder::Within(std::string_view name,
                                                     std::string* why) const {
    if (auto folder = SubFolder(name, why)) {
        return CStagingFolder(*folder);
    }
    return std::nullopt;
}

std::optional<fs::path> CStagingFolder::CopyIn(int fd, std::string_view name, std::string* why,
                                               uint64_t maxBytes) const {
    if (!IsPlainFileName(name)) {
        Say(why, "not a plain file name: " + std::string(name));
        return std::nullopt;
    }
    struct stat info {};
    // The handed descriptor must be a regular file; anything else is refused before the target is
    // created.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Say(why, "what was handed over is not a regular file");
        return std::nullopt;
    }
    // An early refusal by size; CopyAll still enforces maxBytes, since the file can grow during
    // the copy.
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        Say(why, "what was handed over is larger than " + std::to_string(maxBytes) + " bytes");
        return std::nullopt;
    }
    const fs::path target = m_path / name;
    const int out = CreateFresh(target, why);
    if (out < 0) {
        return std::nullopt;
    }
    // Read from the start whatever the sender's position: a shared file
    // position is the sender's to move, never ours to trust.
    int error = 0;
    bool ok = ::lseek(fd, 0, SEEK_SET) == 0 || errno == ESPIPE;
    ok = ok && CopyAll(fd, out, maxBytes, error);
    // A failing close also counts, but its errno is kept only when nothing failed before, so the
    // first error is the one reported.
    if (::close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(target.c_str());
        Say(why, Describe(target, "cannot copy into", error));
        return std::nullopt;
    }
    return target;
}

std::optional<fs::path> CStagingFolder::WriteIn(std::string_view bytes, std::string_view name,
                                                std::string* why) const {
    if (!IsPlainFileName(name)) {
        Say(why, "not a plain file name: " + std::string(name));
        return std::nullopt;
    }
    const fs::path target = m_path / name;
    const int out = CreateFresh(target, why);
    if (out < 0) {
        return std::nullopt;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t put = ::write(out, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write returning 0 counts as failure and ends the loop.
        ok = put > 0;
        done += ok ? static_cast<size_t>(put) : 0;
    }
    const int error = errno;
    ok = ::close(out) == 0 && ok;
    if (!ok) {
        ::unlink(target.c_str());
        Say(why, Describe(target, "cannot write", error));
        return std::nullopt;
    }
    return target;
}

std::optional<std::string> ReadRegularFile(const fs::path& file, size_t maxBytes) {
    // O_NONBLOCK keeps the open of a FIFO from blocking before fstat refuses it; O_NOFOLLOW makes
    // a symlink at the final component fail the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> content;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        content.emplace();
        std::array<char, 1 << 16> buffer{};
        // Stops after maxBytes, so a longer file yields only its first maxBytes bytes.
        while (content->size() < maxBytes) {
            const size_t want = std::min(buffer.size(), maxBytes - content->size());
            const ssize_t got = ::read(fd, buffer.data(), want);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            content->append(buffer.data(), static_cast<size_t>(got));
        }
    }
    ::close(fd);
    // nullopt when the open fails or the file is not regular; an empty regular file yields an
    // empty string.
    return content;
}

} // namespace trust
