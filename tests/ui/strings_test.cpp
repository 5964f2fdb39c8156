// The string table against the texts quoted for the program.
#include "resources/StringTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace ombra::test {
namespace {

// One fixture entry: when prefix is true the table text only has to begin with text and run on
// past it; otherwise the two must be equal.
struct Quoted {
    bool prefix;
    std::string text;
};

// Backslash notation: \\ \" \r \n \t.
std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that is the last character has nothing to escape and is copied as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

// Reads lines of id, kind and text split by tabs, skipping empty lines and lines starting with #.
// Only the first two tabs split a line, so a text may hold further tabs. A later line with the
// same id replaces an earlier one, and a file that cannot be opened yields an empty map.
std::map<unsigned, Quoted> ReadFixture() {
    std::map<unsigned, Quoted> quoted;
    std::ifstream in(OMBRA_UI_FIXTURES "/strings.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t first = line.find('\t');
        const size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            ADD_FAILURE() << "bad fixture line: " << line;
            continue;
        }
        // std::stoul throws on an id that does not start with a number, so such a line ends the
        // test with an exception rather than a reported failure.
        quoted[static_cast<unsigned>(std::stoul(line.substr(0, first)))] =
            Quoted{line.substr(first + 1, second - first - 1) == "prefix",
                   Decode(line.substr(second + 1))};
    }
    return quoted;
}

TEST(StringTable, EveryQuotedTextIsInTheTableExactly) {
    const auto quoted = ReadFixture();
    // An unreadable or nearly empty fixture would let the loop below check nothing, so more than
    // 80 entries are required.
    ASSERT_GT(quoted.size(), 80u);
    for (const auto& [id, q] : quoted) {
        const auto text = resources::LoadString(id);
        ASSERT_TRUE(text) << "string " << id << " is missing";
        if (q.prefix) {
            // For a prefix entry the table text must start with the quoted text and be strictly
            // longer than it.
            EXPECT_EQ(text->substr(0, q.text.size()), q.text) << "string " << id;
            EXPECT_GT(text->size(), q.text.size()) << "string " << id;
        } else {
            EXPECT_EQ(*text, q.text) << "string " << id;
        }
    }
}

TEST(StringTable, OnlyDeploymentAddressesAreNotQuoted) {
    const auto quoted = ReadFixture();
    // These ids are the only ones allowed to be missing from the fixture, and each of them must
    // begin with an https scheme.
    const std::set<unsigned> addresses{216, 218, 265, 1165};
    for (unsigned id : resources::StringIds()) {
        if (addresses.count(id)) {
            EXPECT_EQ(resources::String(id).rfind("https://", 0), 0u) << "string " << id;
        } else {
            EXPECT_TRUE(quoted.count(id)) << "string " << id << " is not quoted anywhere";
        }
    }
}

TEST(StringTable, EveryStringThePagesUseExists) {
    // The title, the welcome page, the cancel question, the error page and
    // the popups.
    for (unsigned id : {57344u, 213u, 217u, 239u, 265u, 267u, 268u, 320u, 321u, 316u, 317u, 257u}) {
        const auto text = resources::LoadString(id);
        ASSERT_TRUE(text) << id;
        EXPECT_FALSE(text->empty()) << id;
    }
    // Id 1 is not in the table: LoadString reports it as absent, while String falls back to an
    // empty string.
    EXPECT_FALSE(resources::LoadString(1));
    EXPECT_EQ(resources::String(1), "");
}

TEST(StringTable, TheSentryNetExplanationHasFiveParagraphs) {
    const std::string text = resources::String(257);
    size_t breaks = 0;
    // The search resumes four characters past each match, so separators are counted without
    // overlap; four blank-line separators mean five paragraphs.
    for (size_t pos = text.find("\r\n\r\n"); pos != std::string::npos;
         pos = text.find("\r\n\r\n", pos + 4)) {
        ++breaks;
    }
    EXPECT_EQ(breaks, 4u);
    EXPECT_GT(text.size(), 1000u);
    EXPECT_LT(text.size(), 1600u);
}

TEST(StringTable, NeutralFolderNamesAreSeparateFromTheLanguageTable) {
    EXPECT_EQ(resources::LoadNeutralString(316), "Orrin Software");
    EXPECT_EQ(resources::LoadNeutralString(317), "Orrin");
    EXPECT_EQ(resources::LoadNeutralString(220), "Kelvane Software");
    EXPECT_EQ(resources::LoadNeutralString(221), "Kelvane");
    EXPECT_EQ(resources::LoadNeutralString(206), "Ombra");
    // 257 is in the language table but not among the neutral strings, so the two lookups read
    // separate tables.
    EXPECT_FALSE(resources::LoadNeutralString(257));
}

} // namespace
} // namespace ombra::test
