#pragma once

#include "tests/support/Sandbox.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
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

// Whether pid has written a line holding text.
inline bool HasLogLine(const std::filesystem::path& log, const std::string& pid,
                       const std::string& text) {
    for (const auto& message : MessagesOf(LogLines(log), pid)) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Polls until condition holds, at most for bound; the result of condition.
// For what another process does, which this one cannot wait on directly.
inline bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Waits, at most for bound, until pid has written a line holding text.
inline bool WaitForLogLine(const std::filesystem::path& log, const std::string& pid,
                           const std::string& text, std::chrono::milliseconds bound) {
    return PollUntil([&] { return HasLogLine(log, pid, text); }, bound);
}

} // namespace ombra::test
