// The threat engine stand-in. It keeps its definitions in one folder:
//
//   version          the current definitions version (decimal; 0 when absent)
//   applied.log      one line per applied package: "<version> <file name>"
//   control          optional instructions for tests, one "key=value" a line:
//                      fail=<kind>       the next applies fail with this error kind
//                      failcount=<n>     ... only this many of them (default: all)
//                      message=<text>    the error text of a failure
//   defs-<v>.dat     a copy of each applied package
//
// The folder is $OMBRA_KVTE_DIR, else <common application data>/Ombra/Definitions.
// A package is a text file whose first line is "KVTE-DEFS <version>".

#include "pylon/include/kvte.h"

#include "platform/Folders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A set, non-empty environment variable takes precedence over the common application data folder.
fs::path Folder() {
    if (const char* dir = std::getenv("OMBRA_KVTE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return platform::DefaultFolders().CommonAppData() / "Ombra" / "Definitions";
}

// Lines without '=' are skipped; for a repeated key the last line wins. A missing file gives an
// empty map.
std::map<std::string, std::string> ReadControl(const fs::path& folder) {
    std::map<std::string, std::string> control;
    std::ifstream in(folder / "control");
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            control[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return control;
}

// The whole file is rewritten in the map's key order, so comments or malformed lines read earlier
// are lost.
void WriteControl(const fs::path& folder, const std::map<std::string, std::string>& control) {
    std::ofstream out(folder / "control", std::ios::trunc);
    for (const auto& [key, value] : control) {
        out << key << '=' << value << '\n';
    }
}

long ReadVersion(const fs::path& folder) {
    std::ifstream in(folder / "version");
    long version = 0;
    in >> version;
    // A missing or non-numeric file reads as version 0.
    return in ? version : 0;
}

bool WriteVersion(const fs::path& folder, long version) {
    std::ofstream out(folder / "version", std::ios::trunc);
    out << version << '\n';
    return static_cast<bool>(out);
}

// The error a test asked for, consumed once per apply; 0 when none.
int TakeFailure(const fs::path& folder, std::string& message) {
    // Without a "fail" key no failure is injected. Without "failcount" the failure stays, and
    // every apply fails.
    auto control = ReadControl(folder);
    const auto fail = control.find("fail");
    if (fail == control.end()) {
        return 0;
    }
    const int kind = std::atoi(fail->second.c_str());
    message = control.count("message") != 0 ? control["message"]
                                            : "Engine failure of kind " + fail->second;
    if (const auto count = control.find("failcount"); count != control.end()) {
        // With failcount=2 the first apply writes failcount=1; the second computes 0 and removes
        // both keys, so the third apply proceeds.
        const int left = std::atoi(count->second.c_str()) - 1;
        if (left <= 0) {
            control.erase("fail");
            control.erase("failcount");
        } else {
            count->second = std::to_string(left);
        }
        WriteControl(folder, control);
    }
    return kind;
}

// Entries are separated by '|' and empty entries are dropped: "a||b|" gives {a, b}, and a null
// list gives none.
std::vector<std::string> SplitList(const char* list) {
    std::vector<std::string> files;
    std::string current;
    for (const char* p = list; p != nullptr && *p != '\0'; ++p) {
        if (*p == '|') {
            if (!current.empty()) {
                files.push_back(current);
            }
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) {
        files.push_back(current);
    }
    return files;
}

// Always returns 0 so callers can return its result as the apply's failure; the report carries no
// reload request.
int ReportError(DefinitionUpdateProgressFn progress, void* context, int total, int done, int kind,
                const std::string& message) {
    if (progress != nullptr) {
        DefinitionUpdateProgress report{done, total, 0, context, kind, message.c_str()};
        progress(&report);
    }
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int KVCSGetDefVersionW(char* buffer, int size) {
    try {
        if (buffer == nullptr || size < 1) {
            return 0;
        }
        const fs::path folder = Folder();
        std::error_code ec;
        // A missing definitions folder yields 0, not a "0" version string.
        if (!fs::is_directory(folder, ec)) {
            return 0;
        }
        // snprintf cuts the text to fit size, so a small buffer gets a truncated number but still
        // counts as success.
        std::snprintf(buffer, static_cast<std::size_t>(size), "%ld", ReadVersion(folder));
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" __attribute__((visibility("default"))) int
KVCSApplyDefinitionUpdateW(const char* fileList, DefinitionUpdateProgressFn progress,
                           void* context) {
    try {
        const fs::path folder = Folder();
        std::error_code ec;
        // Failure to create the folder is not checked here; it shows up later as a failed copy.
        fs::create_directories(folder, ec);
        const std::vector<std::string> files = SplitList(fileList);
        const int total = static_cast<int>(files.size());

        std::string message;
        // An injected failure is reported with zero files done before any package is read.
        if (const int kind = TakeFailure(folder, message); kind != 0) {
            return ReportError(progress, context, total, 0, kind, message);
        }
        int reload = 0;
        for (int i = 0; i < total; ++i) {
            std::ifstream in(files[i], std::ios::binary);
            std::string magic;
            long version = -1;
            in >> magic >> version;
            // The first two words must be the magic and a non-negative number, for example
            // "KVTE-DEFS 42"; a short or unreadable file fails with kind 1 and i files done.
            if (!in || magic != "KVTE-DEFS" || version < 0) {
                return ReportError(progress, context, total, i, 1,
                                   "Definitions file " + files[i] + " is corrupt");
            }
            const fs::path copy = folder / ("defs-" + std::to_string(version) + ".dat");
            // The version file takes each package's version in list order, so after packages 12
            // then 10 it reads 10.
            if (!fs::copy_file(files[i], copy, fs::copy_options::overwrite_existing, ec) ||
                !WriteVersion(folder, version)) {
                return ReportError(progress, context, total, i, 2,
                                   "Copying definitions file " + files[i] + " failed");
            }
            {
                // The log is opened in append mode and closed at the end of this block, so each
                // package's line is written before progress is reported.
                std::ofstream log(folder / "applied.log", std::ios::app);
                log << version << ' ' << fs::path(files[i]).filename().string() << '\n';
            }
            reload = 1;
            if (progress != nullptr) {
                DefinitionUpdateProgress report{i + 1, total, reload, context, 0, nullptr};
                // Packages already applied keep their copies, log lines and version.
                if (progress(&report) == 0) {
                    // The caller stops the apply; what is applied stays.
                    return 1;
                }
                reload = report.reload;
            }
        }
        return 1;
    } catch (...) {
        return 0;
    }
}
