// The incompatible-programs library stand-in. It decides nothing by itself:
// the data file it is handed says what to report, one line each:
//
//   <name>          a program to report; the names are joined with ';'
//   !raw <text>     report <text> exactly as written instead of the names
//   !fail           report nothing (result 0), as on a failure
//   # ...           a comment; blank lines are skipped too
//
// A file without names reports nothing. A file that cannot be read reports
// nothing and says so in its log line. Every call logs one line through the
// callback the caller handed over, naming the data file it was given.

#include "trust/include/incompat.h"

#include <cstring>
#include <fstream>
#include <string>

namespace {

IncompatLoggingCallback g_log = nullptr;

constexpr const char* kSystem = "IncompatiblePrograms";
constexpr const char* kContext = "CheckForIncompatibles";

void Log(int level, const std::string& message) {
    if (g_log != nullptr) {
        g_log(level, kSystem, kContext, message.c_str());
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
SetIncompatLoggingCallback(IncompatLoggingCallback callback) {
    g_log = callback;
}

extern "C" __attribute__((visibility("default"))) int
CheckForIncompatibles(const char* dataFile, char* buffer, int capacity) {
    try {
        if (buffer == nullptr || capacity < 1) {
            return 0;
        }
        buffer[0] = '\0';
        const std::string path = dataFile != nullptr ? dataFile : "";
        std::ifstream in(path);
        if (path.empty() || !in) {
            Log(1, "Cannot read the data file [" + path + "].");
            return 0;
        }
        std::string list;
        std::string raw;
        bool haveRaw = false;
        int count = 0;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty() || line.front() == '#') {
                continue;
            }
            if (line == "!fail") {
                Log(1, "Told to fail by the data file [" + path + "].");
                return 0;
            }
            if (line.rfind("!raw ", 0) == 0) {
                raw = line.substr(5);
                haveRaw = true;
                continue;
            }
            list += (count++ == 0 ? "" : ";") + line;
        }
        const std::string& answer = haveRaw ? raw : list;
        if (!haveRaw && count == 0) {
            Log(2, "No incompatible programs listed in [" + path + "].");
            return 0;
        }
        if (answer.size() >= static_cast<std::size_t>(capacity)) {
            Log(1, "The list from [" + path + "] does not fit the buffer.");
            return 0;
        }
        std::memcpy(buffer, answer.c_str(), answer.size() + 1);
        Log(2, "Reporting [" + answer + "] from [" + path + "].");
        return 1;
    } catch (...) {
        return 0;
    }
}
