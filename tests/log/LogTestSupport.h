#pragma once

// Shared fixture and readers for the log tests.

#include "log/Log.h"
#include "tests/support/Sandbox.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace ombra::test {

inline constexpr char kHeaderLine[] =
    "Type\tPID\tTID\tDateTime(local)\tTickCount(local)\tSystem\tContext\tMessage";

// Little-endian UTF-16 bytes of a text of single units.
inline std::string Utf16Le(std::u16string_view text) {
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

inline std::string Utf16Le(std::string_view ascii) {
    return Utf16Le(std::u16string(ascii.begin(), ascii.end()));
}

inline std::u16string Widen(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// ASCII units stay, every other unit becomes '?'.
inline std::string Narrow(std::u16string_view text) {
    std::string narrow;
    for (const char16_t unit : text) {
        narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return narrow;
}

// The units of little-endian bytes (an odd last byte is dropped).
inline std::u16string Units(std::string_view bytes) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       static_cast<unsigned char>(bytes[i + 1]) << 8);
    }
    return units;
}

// The lines of UTF-16 text, each without its CR LF; text after the last
// CR LF comes back as a last line of its own.
inline std::vector<std::u16string> SplitLines(std::u16string_view text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(u"\r\n", start);
        if (end == std::u16string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The lines of a log file, after checking that it starts with the BOM.
inline std::vector<std::u16string> LogLines(const std::filesystem::path& file) {
    const std::string bytes = ReadFile(file);
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) {
        ADD_FAILURE() << file << " does not start with the byte-order mark";
        return {};
    }
    if (bytes.size() % 2 != 0) {
        ADD_FAILURE() << file << " has an odd size";
    }
    return SplitLines(Units(bytes).substr(1));
}

// The columns of one message line; the message keeps any tabs of its own.
struct LineFields {
    std::string type, pid, tid, dateTime, tick, system, context;
    std::u16string message;
};

inline std::optional<LineFields> ParseLine(std::u16string_view line) {
    std::string* columns[7];
    LineFields fields;
    columns[0] = &fields.type;
    columns[1] = &fields.pid;
    columns[2] = &fields.tid;
    columns[3] = &fields.dateTime;
    columns[4] = &fields.tick;
    columns[5] = &fields.system;
    columns[6] = &fields.context;
    std::size_t start = 0;
    for (std::string* column : columns) {
        const std::size_t tab = line.find(u'\t', start);
        if (tab == std::u16string_view::npos) {
            return std::nullopt;
        }
        *column = Narrow(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.message = line.substr(start);
    return fields;
}

// An id as the PID and TID columns show it.
inline std::string Padded(unsigned id) {
    char text[32];
    std::snprintf(text, sizeof text, "%4u", id);
    return text;
}

inline uint64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A sandbox with an empty log folder, and no writer before or after the test,
// since the writer belongs to the whole process.
class LogTest : public SandboxTest {
protected:
    void SetUp() override {
        CClientLogger::Destroy();
        m_folder = m_sandbox.Root() / "logs";
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { CClientLogger::Destroy(); }

    // A fresh writer on the log folder, as at the start of a run.
    void Open(int threshold) {
        CClientLogger::Destroy();
        ASSERT_TRUE(CClientLogger::CreateAndConfigure(m_folder, "InstallOmbra"));
        CClientLogger::SetThreshold(threshold);
    }

    std::filesystem::path LogPath() const { return m_folder / "InstallOmbra.csv"; }

    // The message column of the only message line of the log.
    std::u16string OnlyMessage() const {
        const auto lines = LogLines(LogPath());
        if (lines.size() != 2) {
            ADD_FAILURE() << "expected a header and one line, found " << lines.size() << " lines";
            return {};
        }
        EXPECT_EQ(Narrow(lines[0]), kHeaderLine);
        const auto fields = ParseLine(lines[1]);
        if (!fields) {
            ADD_FAILURE() << "the line has too few columns: " << Narrow(lines[1]);
            return {};
        }
        return fields->message;
    }

    std::filesystem::path m_folder;
};

} // namespace ombra::test
