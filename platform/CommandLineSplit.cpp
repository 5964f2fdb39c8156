/*
 * Splits a command-line string into arguments and quotes a single argument so that splitting gives
 * it back. Spaces and tabs separate arguments outside quotes. A quote opens or closes a quoted
 * part without ending the argument. Backslashes are literal unless a quote follows them; there,
 * each pair becomes one backslash, and an odd one left over makes the quote literal. QuoteArgument
 * produces text that follows these same rules.
 */
#include "platform/Process.h"

namespace platform {

// `a "b c" d\"e` gives a, "b c" and d"e. An argument that was started always counts, so "" gives
// one empty argument.
std::vector<std::string> SplitCommandLine(std::string_view text) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = text.size();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (true) {
        while (i < n && isBlank(text[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string arg;
        bool quoted = false;
        // Inside quotes blanks do not end the argument, so a"b c"d is the single argument ab cd.
        while (i < n && (quoted || !isBlank(text[i]))) {
            if (text[i] == '\\') {
                size_t backslashes = 0;
                while (i < n && text[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    // 2n backslashes: n of them and a grouping quote;
                    // 2n+1: n of them and a literal quote.
                    arg.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(backslashes, '\\');
                }
            } else if (text[i] == '"') {
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    // "" inside a quoted part is one literal quote.
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += text[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// Returned as it is only when non-empty and free of blanks and quotes. Otherwise it is wrapped in
// quotes, and a backslash before a quote becomes three: a\"b becomes "a\\\"b", which splits back
// to a\"b.
std::string QuoteArgument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Backslashes before the closing quote are doubled so it still closes.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

} // namespace platform
