#include "platform/RunOnce.h"

#include "platform/Folders.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kCommandKey = "X-Ombra-Command";

// An entry name becomes a file name in the autostart folder, so it must not
// climb out of it or be cut short.
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A string value of a desktop entry: backslash, newline, tab and carriage
// return are escaped, and a blank at either end is written as \s since
// readers trim blanks around the value.
std::string EscapeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            out += (i == 0 || i + 1 == text.size()) ? "\\s" : " ";
            break;
        default:
            out += text[i];
        }
    }
    return out;
}

// The reverse of EscapeValue. An unknown escape is kept as written.
std::string UnescapeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += text[i];
        }
    }
    return out;
}

// One argument of the Exec key, before the value escaping above is applied
// to the whole line: quoted when it holds a reserved character (or always,
// when asked), with " ` $ \ escaped inside the quotes, and % doubled since a
// single one starts a field code.
std::string ExecArgument(std::string_view argument, bool alwaysQuote) {
    const bool quote = alwaysQuote || argument.empty() ||
                       argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string out = quote ? "\"" : "";
    for (char c : argument) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
        out += c;
    }
    if (quote) {
        out += '"';
    }
    return out;
}

std::string_view TrimBlanks(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return {};
    }
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Writes the file under a temporary name in the same folder and renames it
// into place, so a logon never sees half an entry. mkostemp creates the file
// 0600: the command may carry personal data.
bool WriteAtomically(const fs::path& path, const std::string& contents) {
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, contents) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder. Not every file
    // system can sync a folder, and the entry is complete either way.
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace

CRunOnce::CRunOnce(fs::path runner) : m_runner(std::move(runner)) {}

std::optional<fs::path> CRunOnce::AutostartFolder() {
    if (auto config = DefaultFolders().ConfigHome()) {
        return *config / "autostart";
    }
    return std::nullopt;
}

std::optional<fs::path> CRunOnce::EntryPath(const std::string& name) {
    auto folder = AutostartFolder();
    if (!folder || !ValidName(name)) {
        return std::nullopt;
    }
    return *folder / (name + ".desktop");
}

bool CRunOnce::Open() {
    try {
        auto folder = AutostartFolder();
        if (!folder) {
            return false;
        }
        std::error_code ec;
        fs::create_directories(*folder, ec);
        return fs::is_directory(*folder, ec);
    } catch (...) {
        return false;
    }
}

bool CRunOnce::Write(const std::string& name, const std::string& commandText) {
    try {
        auto path = EntryPath(name);
        // A NUL cannot be stored in the entry nor passed to the program.
        if (!path || commandText.find('\0') != std::string::npos || !Open()) {
            return false;
        }
        std::error_code ec;
        const fs::path runner = fs::absolute(m_runner, ec);
        if (ec) {
            return false;
        }
        const std::string exec =
            ExecArgument(runner.string(), false) + " " + ExecArgument(path->string(), true);
        std::string contents;
        contents += kGroup;
        contents += "\nType=Application\n";
        contents += "Name=" + EscapeValue(name) + "\n";
        contents += "Exec=" + EscapeValue(exec) + "\n";
        contents += "NoDisplay=true\n";
        contents += "X-GNOME-Autostart-enabled=true\n";
        contents += std::string(kCommandKey) + "=" + EscapeValue(commandText) + "\n";
        return WriteAtomically(*path, contents);
    } catch (...) {
        return false;
    }
}

std::optional<std::string> CRunOnce::Read(const std::string& name) {
    try {
        auto path = EntryPath(name);
        if (!path) {
            return std::nullopt;
        }
        std::ifstream in(*path, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return CommandFromEntry(text);
    } catch (...) {
        return std::nullopt;
    }
}

// True when no entry of that name is left, also when there was none.
bool CRunOnce::Remove(const std::string& name) {
    auto path = EntryPath(name);
    return path && (::unlink(path->c_str()) == 0 || errno == ENOENT);
}

std::optional<std::string> CRunOnce::CommandFromEntry(std::string_view entryText) {
    bool inGroup = false;
    size_t start = 0;
    while (start < entryText.size()) {
        size_t end = entryText.find('\n', start);
        if (end == std::string_view::npos) {
            end = entryText.size();
        }
        const std::string_view line = entryText.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            inGroup = TrimBlanks(line) == kGroup;
            continue;
        }
        const size_t equals = line.find('=');
        if (!inGroup || equals == std::string_view::npos ||
            TrimBlanks(line.substr(0, equals)) != kCommandKey) {
            continue;
        }
        return UnescapeValue(TrimBlanks(line.substr(equals + 1)));
    }
    return std::nullopt;
}

} // namespace platform
