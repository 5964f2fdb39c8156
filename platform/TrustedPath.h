#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Whether only root can have put this file's content in place: true when the
// file resolves (all links followed) to a regular file, and that file and
// every folder above it up to "/" belong to root and cannot be written by
// group or others. A folder of root's that others may write to is accepted
// when it has the sticky bit (as /tmp has): there nobody but root can
// remove or rename root's entries. Each element of the resolved path is
// examined itself, never what it might point to.
//
// A root process uses this before it trusts a file that a setting names or
// that it reads its own settings from. When the answer is false and why is
// given, why says which element failed and how (its owner's uid, its mode in
// octal, its kind).
bool IsRootTrustedPath(const std::filesystem::path& file, std::string* why);

// As above; when true, resolved is the path that was examined. No element of
// it is a link and only root can change any of them, so opening resolved
// afterwards reaches the file that was examined, whatever becomes of the
// links along file meanwhile. Open resolved, not file.
bool IsRootTrustedPath(const std::filesystem::path& file, std::string* why,
                       std::filesystem::path* resolved);

} // namespace platform
