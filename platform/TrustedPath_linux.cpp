/*
 * Decides whether only root can have placed a file: realpath resolves it, TrustedElement checks
 * the file and then every folder up to "/", and the first failure's text goes back through why.
 * The small helpers turn modes, kinds and errno values into the wording of those messages.
 */
#include "platform/TrustedPath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::string Octal(mode_t mode) {
    char text[16];
    // Keeps the permission, setuid, setgid and sticky bits: /tmp's mode 041777 prints as "1777".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* Kind(mode_t mode) {
    if (S_ISREG(mode)) {
        return "a regular file";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    return "a special file";
}

std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Checks one element of the resolved path: owned by root, and not writable by
// group or others unless it is a sticky folder.
bool TrustedElement(const fs::path& path, bool folder, std::string& why) {
    struct stat st {};
    // lstat examines the element itself; a symbolic link found here is reported as such, never
    // followed.
    if (::lstat(path.c_str(), &st) != 0) {
        why = path.string() + " cannot be examined: " + ErrorText(errno);
        return false;
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        why = path.string() + " is " + Kind(st.st_mode) + ", not " +
              (folder ? "a folder" : "a regular file");
        return false;
    }
    if (st.st_uid != 0) {
        why = path.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to root";
        return false;
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A root folder with mode 1777 passes through its sticky bit; the same bits on a regular file
    // fail.
    if (othersWrite && !(folder && (st.st_mode & S_ISVTX) != 0)) {
        why = path.string() + " can be written by group or others (mode " + Octal(st.st_mode) + ")";
        return false;
    }
    return true;
}

} // namespace

bool IsRootTrustedPath(const fs::path& file, std::string* why) {
    return IsRootTrustedPath(file, why, nullptr);
}

bool IsRootTrustedPath(const fs::path& file, std::string* why, fs::path* resolved) {
    std::string reason;
    const auto refuse = [&] {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return false;
    };
    // realpath with a null buffer allocates the result, which the unique_ptr frees with std::free.
    const std::unique_ptr<char, decltype(&std::free)> target(::realpath(file.c_str(), nullptr),
                                                             &std::free);
    if (!target) {
        reason = file.string() + " cannot be resolved: " + ErrorText(errno);
        return refuse();
    }
    const fs::path real(target.get());
    if (!TrustedElement(real, false, reason)) {
        return refuse();
    }
    // For /etc/x/conf the folders checked are /etc/x, /etc and /; the loop ends only after the
    // root itself has passed.
    for (fs::path folder = real.parent_path();; folder = folder.parent_path()) {
        if (!TrustedElement(folder, true, reason)) {
            return refuse();
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    // Cleared on success so a caller's earlier text is not mistaken for a reason.
    if (why != nullptr) {
        why->clear();
    }
    if (resolved != nullptr) {
        *resolved = real;
    }
    return true;
}

} // namespace platform
