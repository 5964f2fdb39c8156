#pragma once

#include <string>

// The firewall-definitions archive: a RAR file unpacked into a folder.
namespace pylon {

// Unpacks a RAR archive into folder with its relative paths: 0 on success,
// -1 on failure. An archive that needs a further volume, is encrypted, or
// holds an entry or link that leads outside the folder fails.
int UnpackArchive(const std::string& archive, const std::string& folder);

} // namespace pylon
