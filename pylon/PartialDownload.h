#pragma once

// A package download in progress lives next to its final name as
// "<name>.part", with "<name>.part.info" telling what it is a part of: the
// package name asked for, the URL, size and MD5 the manifest gave, and the
// validator the server gave for the file (empty when the server takes no
// ranges). Only a checked download takes the final name. An interrupted run
// leaves the two behind, and the next run continues the part when the
// manifest still offers the same file; otherwise it deletes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pylon {

inline constexpr const char* kPartSuffix = ".part";
inline constexpr const char* kPartRecordSuffix = ".part.info";

struct PartialRecord {
    std::string package;
    std::string url;
    std::string md5;
    int64_t size = 0;
    std::string validator;

    // The same file of the same package (the validator aside).
    bool SameFile(const PartialRecord& other) const;
};

std::string PartPath(std::string_view target);
std::string PartRecordPath(std::string_view target);

// The record kept for a download to target; nullopt when there is none or
// it cannot be read as one.
std::optional<PartialRecord> ReadPartialRecord(std::string_view target);
// Replaces the record in one step (never through a link planted there).
bool WritePartialRecord(std::string_view target, const PartialRecord& record);
// The bytes of target's part; 0 when there is none or it is not a file.
uint64_t PartSize(std::string_view target);
// Deletes target's part and its record.
void DropPartial(std::string_view target);
// Deletes the parts in folder that another run left for package (compared
// without case) and that are not target's.
void DropOtherPartials(std::string_view folder, std::string_view package, std::string_view target);

} // namespace pylon
