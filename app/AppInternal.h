#pragma once

// What the application object's source files share among themselves.

#include <string>

namespace app_detail {

// The log system of the application object's lines.
inline constexpr const char* kSysApp = "KVWinHttp";

std::string ToLower(std::string text);

// The executable's base name: its file name without an executable's
// extension. A name like "InstallOmbra-7.0-OMU" has no extension: what
// follows its last dot is part of the name and keeps its markers.
std::string ExecutableBaseName(const std::string& path);

} // namespace app_detail
