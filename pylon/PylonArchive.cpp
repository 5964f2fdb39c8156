#include "pylon/PylonArchive.h"

#include "pylon/PylonLog.h"

#include "log/Log.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace pylon {

namespace {

constexpr char kUnpackContext[] = "UnpackArchive";
// A firewall archive unpacks to a few megabytes; one that would write more
// than this is not one.
constexpr int64_t kMaxUnpackedBytes = int64_t{256} << 20;

struct ReaderCloser {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};
struct WriterCloser {
    void operator()(struct archive* writer) const { archive_write_free(writer); }
};

// Logs why libarchive gave up on the archive, and fails.
int Refused(struct archive* where, const std::string& archive) {
    const char* why = archive_error_string(where);
    Log(LOG_LEVEL_ERROR, kSystemUpdate, kUnpackContext, "Archive <%s> could not be unpacked: %s.",
        archive.c_str(), why != nullptr ? why : "unknown error");
    return -1;
}

// True when a path taken from an archive stays below the folder it is
// unpacked into: relative, and without a ".." component.
bool StaysInside(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

int UnpackArchive(const std::string& archive, const std::string& folder) {
    if (archive.empty() || folder.empty()) {
        return -1;
    }
    std::unique_ptr<struct archive, ReaderCloser> reader(archive_read_new());
    std::unique_ptr<struct archive, WriterCloser> writer(archive_write_disk_new());
    if (!reader || !writer) {
        return -1;
    }
    // RAR 4 and RAR 5 only; no password is ever supplied, so an encrypted
    // archive fails, and a further volume is never opened.
    archive_read_support_format_rar(reader.get());
    archive_read_support_format_rar5(reader.get());
    // The names are checked below before anything is written; the disk
    // writer refuses ".." and writing through links as well. Absolute names
    // are refused by our check: the writer is given absolute paths below
    // the folder.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(reader.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return Refused(reader.get(), archive);
    }

    int64_t unpacked = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) {
            return 0;
        }
        if (next != ARCHIVE_OK) {
            return Refused(reader.get(), archive);
        }
        // Entries come from the download: a name or a link that would lead
        // out of the folder is refused, and with it the archive.
        const char* nameText = archive_entry_pathname_utf8(entry);
        const std::string name = nameText != nullptr ? nameText : "";
        const char* symlink = archive_entry_symlink_utf8(entry);
        const char* hardlink = archive_entry_hardlink_utf8(entry);
        const bool link = symlink != nullptr || hardlink != nullptr;
        const std::string target = symlink != nullptr    ? symlink
                                   : hardlink != nullptr ? hardlink
                                                         : "";
        if (!StaysInside(name) || (link && !StaysInside(target))) {
            Log(LOG_LEVEL_ERROR, kSystemUpdate, kUnpackContext,
                "Archive entry <%s> (link target <%s>) leads outside the folder <%s>; the archive "
                "is refused.",
                name.c_str(), target.c_str(), folder.c_str());
            return -1;
        }
        if (archive_entry_is_encrypted(entry)) {
            Log(LOG_LEVEL_ERROR, kSystemUpdate, kUnpackContext,
                "Archive <%s> is encrypted; the archive is refused.", archive.c_str());
            return -1;
        }
        if (archive_entry_size_is_set(entry) &&
            archive_entry_size(entry) > kMaxUnpackedBytes - unpacked) {
            Log(LOG_LEVEL_ERROR, kSystemUpdate, kUnpackContext,
                "Archive <%s> unpacks to more than %lld bytes; the archive is refused.",
                archive.c_str(), static_cast<long long>(kMaxUnpackedBytes));
            return -1;
        }
        archive_entry_set_pathname_utf8(entry, (folder + "/" + name).c_str());
        if (hardlink != nullptr) {
            archive_entry_set_hardlink_utf8(entry, (folder + "/" + target).c_str());
        }
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return Refused(writer.get(), archive);
        }
        if (archive_entry_filetype(entry) != AE_IFREG) {
            // Folders and links carry no data.
            if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
                return Refused(writer.get(), archive);
            }
            continue;
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int read = ARCHIVE_OK;
        int64_t entryBytes = 0;
        while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) ==
               ARCHIVE_OK) {
            unpacked += static_cast<int64_t>(size);
            entryBytes += static_cast<int64_t>(size);
            if (unpacked > kMaxUnpackedBytes) {
                return -1;
            }
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                return Refused(writer.get(), archive);
            }
        }
        if (read != ARCHIVE_EOF) {
            return Refused(reader.get(), archive);
        }
        // An entry that ends early continues in a further volume, or the
        // file is cut short: either way it is not the whole archive.
        if (archive_entry_size_is_set(entry) && entryBytes != archive_entry_size(entry)) {
            Log(LOG_LEVEL_ERROR, kSystemUpdate, kUnpackContext,
                "Archive entry <%s> of <%s> ends after %lld of its %lld bytes; the archive is "
                "refused.",
                name.c_str(), archive.c_str(), static_cast<long long>(entryBytes),
                static_cast<long long>(archive_entry_size(entry)));
            return -1;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return Refused(writer.get(), archive);
        }
    }
}

} // namespace pylon
