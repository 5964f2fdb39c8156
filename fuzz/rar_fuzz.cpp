// Unpacks fuzzer input as a firewall-definitions archive into a fresh folder
// a few levels deep inside a temporary parent folder. Besides crashes it
// catches any entry that lands in the parent outside the extraction folder,
// and any link in the extraction folder that points out of it.
#include "pylon/PylonArchive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

namespace fs = std::filesystem;

namespace {

// Archives that announce more than this much unpacked data are skipped, so
// that a small input cannot fill the temporary folder.
constexpr int64_t kMaxUnpacked = 16 << 20;

// False when the archive's headers announce more unpacked data than we let
// one input write. An archive that cannot be listed is left to the
// unpacking to refuse.
bool SmallEnough(const std::string& archive) {
    struct archive* reader = archive_read_new();
    archive_read_support_format_rar(reader);
    archive_read_support_format_rar5(reader);
    int64_t total = 0;
    if (archive_read_open_filename(reader, archive.c_str(), 64 * 1024) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (total <= kMaxUnpacked && archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
                total += archive_entry_size(entry);
            }
        }
    }
    archive_read_free(reader);
    return total <= kMaxUnpacked;
}

bool IsBelow(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

[[noreturn]] void Escaped(const char* what, const fs::path& path) {
    std::fprintf(stderr, "%s: %s\n", what, path.c_str());
    std::abort();
}

// Makes every folder below path (path included) listable and writable, so
// that whatever permissions the archive gave them, the tree can be removed.
void MakeRemovable(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(path, error))) {
        return;
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (const auto& entry : fs::directory_iterator(path, error)) {
        MakeRemovable(entry.path());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "ombra-rar-fuzz-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
        return 0;
    }
    const fs::path parent = pattern;
    const fs::path archive = parent / "input.rar";
    // Deep enough that a name with a few ".." still lands inside the parent.
    const fs::path out = parent / "a" / "b" / "c" / "out";
    fs::create_directories(out, error);
    bool written = false;
    if (FILE* file = std::fopen(archive.c_str(), "wb")) {
        written = std::fwrite(data, 1, size, file) == size;
        written = std::fclose(file) == 0 && written;
    }
    if (written && !error && SmallEnough(archive.string())) {
        pylon::UnpackArchive(archive.string(), out.string());
    }

    for (auto it = fs::recursive_directory_iterator(parent, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        if (path == out || IsBelow(path, out)) {
            std::error_code linkError;
            if (it->is_symlink(linkError)) {
                const fs::path target = fs::read_symlink(path, linkError);
                const fs::path resolved =
                    target.is_absolute() ? target : path.parent_path() / target;
                if (!linkError && resolved.lexically_normal() != out && !IsBelow(resolved, out)) {
                    Escaped("link points out of the folder", path);
                }
            }
            continue;
        }
        if (path != archive && !IsBelow(out, path)) {
            Escaped("entry escaped the folder", path);
        }
    }
    MakeRemovable(parent);
    fs::remove_all(parent, error);
    return 0;
}
