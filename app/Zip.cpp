#include "app/Zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// How entries are written to disk.
//
// SECURE_NODOTDOT and SECURE_SYMLINKS make libarchive itself refuse a path
// with ".." and a path that runs through a symlink already on disk, in the
// folder or planted there before we started. TIME keeps the archive's
// modification times, which the package checks compare.
//
// Not SECURE_NOABSOLUTEPATHS: the path we hand to libarchive is always the
// folder's absolute path followed by the entry's, because changing the
// working directory would move it under every other thread of the program;
// libarchive would refuse every entry with that flag. The flag's purpose,
// refusing an entry whose own name is absolute, is served by CheckEntry
// before the folder is put in front.
//
// Not PERM: the mode bits of the archive go through our umask and libarchive
// drops set-user-id, set-group-id and sticky bits, which is what an
// installer run with privileges must never restore from a download. Not
// OWNER, ACL, XATTR or FFLAGS either: a package carries file contents only.
constexpr int kDiskOptions =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

struct ReadArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

// The components of a slash-separated path, without empty and "." ones.
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// Whether a symlink stored at entryParts (the link's own path in the folder)
// with this target resolves inside the folder. Only a leading run of ".." is
// accepted, and no deeper than the link's own directory: a ".." after a name
// steps up from wherever that name leads, possibly another symlink, so where
// it ends cannot be told from the text. "../lib/libx.so", the form packages
// use, passes.
bool TargetStaysInside(const std::vector<std::string_view>& entryParts, std::string_view target) {
    if (target.empty() || target.front() == '/') {
        return false;
    }
    size_t depth = entryParts.size() - 1;
    bool afterName = false;
    for (std::string_view part : SplitPath(target)) {
        if (part == "..") {
            if (afterName || depth == 0) {
                return false;
            }
            --depth;
        } else {
            afterName = true;
        }
    }
    return true;
}

const char* EntryName(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name ? name : archive_entry_pathname_utf8(entry);
}

const char* EntryLinkTarget(archive_entry* entry) {
    const char* target = archive_entry_symlink(entry);
    return target ? target : archive_entry_symlink_utf8(entry);
}

// Checks one entry before anything of it is written. On success *parts holds
// the entry's path components inside the folder.
int CheckEntry(archive_entry* entry, std::string_view name, std::vector<std::string_view>* parts,
               std::string* reason) {
    if (name.front() == '/') {
        *reason = "absolute path";
        return UNZIP_UNSAFE_ENTRY;
    }
    *parts = SplitPath(name);
    for (std::string_view part : *parts) {
        if (part == "..") {
            *reason = "path with \"..\"";
            return UNZIP_UNSAFE_ENTRY;
        }
    }
    // The zip reader never produces hard links; one could only come from a
    // damaged header, and its target would be taken relative to our working
    // directory.
    if (archive_entry_hardlink(entry) != nullptr) {
        *reason = "hard link";
        return UNZIP_UNSAFE_ENTRY;
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        // Zip keeps Unix mode bits, so an entry can claim to be a device or a
        // pipe. The zip reader turns such an entry into a plain file today;
        // should it ever pass one on, we must not create it, least of all
        // when run with privileges.
        *reason = "special file";
        return UNZIP_UNSAFE_ENTRY;
    }
    if (parts->empty()) {
        // "./" names the folder itself: fine for a directory, and nothing to
        // do; anything else would replace the folder.
        if (type == AE_IFDIR) {
            return UNZIP_OK;
        }
        *reason = "entry replaces the folder";
        return UNZIP_UNSAFE_ENTRY;
    }
    if (type == AE_IFLNK) {
        const char* target = EntryLinkTarget(entry);
        if (target == nullptr || !TargetStaysInside(*parts, target)) {
            *reason = std::string("symlink leading outside the folder: ") +
                      (target ? target : "(unreadable target)");
            return UNZIP_UNSAFE_ENTRY;
        }
    }
    return UNZIP_OK;
}

} // namespace

int UnzipToFolder(const fs::path& zipFile, const fs::path& folder, std::string* errorText) {
    auto fail = [errorText](int code, const std::string& text) {
        if (errorText) {
            *errorText = text;
        }
        return code;
    };
    auto archiveError = [](archive* a) {
        const char* text = archive_error_string(a);
        return std::string(text ? text : "unknown error");
    };

    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error)) {
        return fail(UNZIP_CANNOT_CREATE_FOLDER, "cannot create folder " + folder.string() + ": " +
                                                    (error ? error.message() : "not a folder"));
    }
    // SECURE_SYMLINKS checks every component of the path it is given, the
    // folder's own included. Resolving the folder first limits the check to
    // the part the archive controls, so a folder under a symlinked home works.
    const fs::path root = fs::canonical(folder, error);
    if (error) {
        return fail(UNZIP_CANNOT_CREATE_FOLDER,
                    "cannot resolve folder " + folder.string() + ": " + error.message());
    }

    ReadArchive reader(archive_read_new());
    // archive_write_disk_new learns the umask by setting it to 0 and back; a
    // file another thread creates in that instant misses the umask. The
    // window is two system calls wide and libarchive has no other way.
    WriteArchive writer(archive_write_disk_new());
    if (!reader || !writer) {
        return fail(UNZIP_CANNOT_OPEN, "out of memory");
    }
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), zipFile.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return fail(UNZIP_CANNOT_OPEN,
                    "cannot open " + zipFile.string() + ": " + archiveError(reader.get()));
    }
    archive_write_disk_set_options(writer.get(), kDiskOptions);

    // Stops at the first failing entry. What was extracted before it stays;
    // the caller removes the folder when it does not want a partial result.
    while (true) {
        archive_entry* entry = nullptr;
        int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF) {
            break;
        }
        // ARCHIVE_WARN means, for instance, a name that does not convert to
        // the current locale; the raw bytes still make a usable name.
        if (result < ARCHIVE_WARN) {
            return fail(UNZIP_BAD_ARCHIVE, "damaged entry header: " + archiveError(reader.get()));
        }
        // A copy: the entry's own text is freed when its path is replaced below.
        const char* entryName = EntryName(entry);
        const std::string name = entryName ? entryName : "";
        if (name.empty()) {
            return fail(UNZIP_BAD_ARCHIVE, "entry without a name");
        }

        std::vector<std::string_view> parts;
        std::string reason;
        if (int code = CheckEntry(entry, name, &parts, &reason); code != UNZIP_OK) {
            return fail(code, "refused entry " + name + ": " + reason);
        }
        if (parts.empty()) {
            continue;
        }
        fs::path target = root;
        for (std::string_view part : parts) {
            target /= part;
        }
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            // We must be able to fill, read and later delete what we unpack.
            archive_entry_set_perm(entry, archive_entry_perm(entry) | 0700);
        } else if (archive_entry_filetype(entry) == AE_IFREG) {
            archive_entry_set_perm(entry, archive_entry_perm(entry) | 0600);
        }
        archive_entry_set_pathname(entry, target.c_str());

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            return fail(UNZIP_WRITE_FAILED,
                        "cannot write " + name + ": " + archiveError(writer.get()));
        }
        while (true) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            result = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (result == ARCHIVE_EOF) {
                break;
            }
            // A checksum mismatch comes as ARCHIVE_WARN at the end of the
            // data: the bytes are written already, but they are wrong.
            if (result != ARCHIVE_OK) {
                return fail(UNZIP_BAD_ARCHIVE,
                            "damaged data of " + name + ": " + archiveError(reader.get()));
            }
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                return fail(UNZIP_WRITE_FAILED,
                            "cannot write " + name + ": " + archiveError(writer.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            return fail(UNZIP_WRITE_FAILED,
                        "cannot finish " + name + ": " + archiveError(writer.get()));
        }
    }
    // Closing applies what libarchive defers to the end, such as the times
    // of directories that later entries were written into.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        return fail(UNZIP_WRITE_FAILED, "cannot finish the folder: " + archiveError(writer.get()));
    }
    return UNZIP_OK;
}
