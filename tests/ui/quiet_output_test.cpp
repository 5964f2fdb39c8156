// The unattended run's output on a terminal: what a person sees once the
// carriage returns have done their work.
#include "ui/QuietDriver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ombra::test {
namespace {

// The lines a terminal shows for text: a carriage return goes back to the
// start of the line, and what follows overwrites what was there.
std::vector<std::string> Screen(const std::string& text) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char c : text) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
    }
    for (std::string& line : lines) {
        line.erase(line.find_last_not_of(' ') + 1);
    }
    return lines;
}

// A progress bar that stopped short is cleared by the next line, not left
// standing at its last percentage.
TEST(QuietOutputMendsTest, ABarIsClearedByTheLineAfterIt) {
    for (const int last : {3, 65, 100}) {
        SCOPED_TRACE(last);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        {
            ui::CQuietOutput out(file, /*terminal=*/true);
            out.Line("Downloading the latest version of Ombra...");
            for (int value = 0; value <= last; value += 1) {
                out.Bar(value, 0, 100);
            }
            out.Line("Installing Ombra...");
        }
        std::fflush(file);
        std::rewind(file);
        std::string text;
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
            text += static_cast<char>(c);
        }
        std::fclose(file);
        EXPECT_EQ(Screen(text),
                  (std::vector<std::string>{"Downloading the latest version of Ombra...",
                                            "Installing Ombra...", ""}));
    }
}

} // namespace
} // namespace ombra::test
