#pragma once

#include <filesystem>
#include <string>

// Unzips a standard zip file into a folder (created when missing). Returns 0
// on success and a non-zero code otherwise, which the caller logs. Nothing is
// ever written outside the folder: entries with "..", absolute paths and
// symlinks that lead outside are refused.
int UnzipToFolder(const std::filesystem::path& zipFile, const std::filesystem::path& folder,
                  std::string* errorText = nullptr);
