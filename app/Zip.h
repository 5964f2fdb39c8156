#pragma once

#include <filesystem>
#include <string>

// Results of UnzipToFolder.
enum : int {
    UNZIP_OK = 0,
    UNZIP_CANNOT_CREATE_FOLDER = 1, // the folder is missing and cannot be made
    UNZIP_CANNOT_OPEN = 2,          // the file is missing, unreadable or not a zip file
    UNZIP_BAD_ARCHIVE = 3,          // an entry's header or data is damaged or unsupported
    UNZIP_UNSAFE_ENTRY = 4,         // an entry would reach outside the folder
    UNZIP_WRITE_FAILED = 5,         // an entry could not be written into the folder
};

// Unzips a standard zip file into a folder (created when missing). Returns 0
// on success and a non-zero code otherwise, which the caller logs. Nothing is
// ever written outside the folder: entries with "..", absolute paths and
// symlinks that lead outside are refused. Extraction stops at the first
// failing entry; the entries before it stay in the folder, which the caller
// deletes when it does not want a partial result. errorText, when given,
// receives a description of the failure.
int UnzipToFolder(const std::filesystem::path& zipFile, const std::filesystem::path& folder,
                  std::string* errorText = nullptr);
