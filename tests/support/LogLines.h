#pragma once

#include "tests/support/Sandbox.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace ombra::test {

// One line of the program's log: the process that wrote it and its message.
struct LogLine {
    std::string pid;
    std::string message;
};

// The lines of a log file, for tests that follow several processes in one log.
inline std::vector<LogLine> LogLines(const std::filesystem::path& log) {
    std::vector<LogLine> lines;
    std::istringstream text(ReadUtf16File(log));
    std::string line;
    while (std::getline(text, line)) {
        std::vector<std::string> columns;
        std::istringstream split(line);
        std::string column;
        while (std::getline(split, column, '\t')) {
            columns.push_back(column);
        }
        if (columns.size() >= 8) {
            std::string pid = columns[1];
            pid.erase(0, pid.find_first_not_of(' '));
            lines.push_back({pid, columns.back()});
        }
    }
    return lines;
}

// The messages one process wrote.
inline std::vector<std::string> MessagesOf(const std::vector<LogLine>& lines,
                                           const std::string& pid) {
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        if (line.pid == pid) {
            messages.push_back(line.message);
        }
    }
    return messages;
}

} // namespace ombra::test
