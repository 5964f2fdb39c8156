/*
 * Keeps the record of a partial download as a text file of name=value lines beside the part.
 * ReadPartialRecord accepts a record only when all five fields are present and the size is plain
 * digits; WritePartialRecord writes a temporary file and renames it over the old record. The
 * remaining functions find, measure and delete parts by their path suffixes.
 */
#include "pylon/PartialDownload.h"

#include "pylon/PylonText.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace pylon {

namespace {

// A record is a few short lines; anything longer is not one.
constexpr std::size_t kRecordLimit = 8192;

// Returns the value of the first line reading name=value, so "md5=abc" gives "abc" for md5 while
// "md5x=abc" does not match; found tells a missing field from an empty one.
std::string Field(std::string_view text, std::string_view name, bool& found) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(pos, end - pos);
        // The length test keeps line[name.size()] in range.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
            found = true;
            return std::string(line.substr(name.size() + 1));
        }
        pos = end + 1;
    }
    found = false;
    return {};
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

bool PartialRecord::SameFile(const PartialRecord& other) const {
    return EqualsNoCase(package, other.package) && url == other.url &&
           EqualsNoCase(md5, other.md5) && size == other.size;
}

std::string PartPath(std::string_view target) {
    return std::string(target) + kPartSuffix;
}

std::string PartRecordPath(std::string_view target) {
    return std::string(target) + kPartRecordSuffix;
}

std::optional<PartialRecord> ReadPartialRecord(std::string_view target) {
    const std::string path = PartRecordPath(target);
    // Never through a link, and never waiting on a pipe planted there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // One byte more than the limit is read, so a file longer than a record is told apart from one
    // that fills it exactly.
    std::string text(kRecordLimit + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Reading stops at end of file or on an error; more than 8192 bytes is no record.
    if (filled > kRecordLimit) {
        return std::nullopt;
    }
    text.resize(filled);
    PartialRecord record;
    bool found[5] = {};
    record.package = Field(text, "package", found[0]);
    record.url = Field(text, "url", found[1]);
    record.md5 = Field(text, "md5", found[2]);
    const std::string size = Field(text, "size", found[3]);
    record.validator = Field(text, "validator", found[4]);
    for (const bool present : found) {
        if (!present) {
            return std::nullopt;
        }
    }
    // At most 18 digits keeps stoll below the int64 maximum, which has 19, so it cannot throw; a
    // sign or spaces are refused.
    if (size.empty() || size.size() > 18 || size.find_first_not_of("0123456789") != size.npos) {
        return std::nullopt;
    }
    record.size = std::stoll(size);
    return record;
}

bool WritePartialRecord(std::string_view target, const PartialRecord& record) {
    // A line break in a value would end its line early and make the rest read as another field, so
    // such a record is not written.
    if (HasLineBreak(record.package) || HasLineBreak(record.url) || HasLineBreak(record.md5) ||
        HasLineBreak(record.validator)) {
        return false;
    }
    const std::string text = "package=" + record.package + "\nurl=" + record.url +
                             "\nmd5=" + record.md5 + "\nsize=" + std::to_string(record.size) +
                             "\nvalidator=" + record.validator + "\n";
    const std::string path = PartRecordPath(target);
    // Any temporary a failed write left is removed first, so O_EXCL below does not refuse.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // A short write counts as failure, as does a close that reports an error.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    // rename replaces the record in one step, so a reader sees the old record or the new one,
    // never half of one.
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

uint64_t PartSize(std::string_view target) {
    struct stat info {};
    const std::string path = PartPath(target);
    // lstat does not follow a link, so a link named like the part counts as no part.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

void DropPartial(std::string_view target) {
    ::unlink(PartPath(target).c_str());
    ::unlink(PartRecordPath(target).c_str());
    ::unlink((PartRecordPath(target) + ".new").c_str());
}

void DropOtherPartials(std::string_view folder, std::string_view package, std::string_view target) {
    const std::string base(folder);
    // An empty folder means the current one.
    std::unique_ptr<DIR, DirClose> dir(::opendir(base.empty() ? "." : base.c_str()));
    if (!dir) {
        return;
    }
    const std::string_view suffix = kPartRecordSuffix;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
            continue;
        }
        std::string other = base;
        if (other.empty() || other.back() != '/') {
            other += '/';
        }
        other += name.substr(0, name.size() - suffix.size());
        // Paths are compared as text, so target must be spelled the way they are built here.
        if (other == target) {
            continue;
        }
        const auto record = ReadPartialRecord(other);
        // Only records that read whole and name the same package, without regard to case, are
        // deleted.
        if (record && EqualsNoCase(record->package, package)) {
            DropPartial(other);
        }
    }
}

} // namespace pylon
