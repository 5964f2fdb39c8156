#include "platform/RunOnce.h"

#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/StartingUser.h"

#include <cerrno>
#include <cstring>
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

// An entry is a few lines; anything much larger is not one of ours.
constexpr size_t kMaxEntrySize = 1 << 20;

// The entry must sit in the user's autostart folder itself (symlinked
// folders on the way are resolved before comparing).
bool InAutostartFolder(const fs::path& entry) {
    auto folder = CRunOnce::AutostartFolder();
    if (!folder) {
        return false;
    }
    std::error_code entryError;
    std::error_code folderError;
    const fs::path entryFolder = fs::canonical(fs::absolute(entry).parent_path(), entryError);
    const fs::path autostart = fs::canonical(*folder, folderError);
    return !entryError && !folderError && entryFolder == autostart;
}

// Reads the entry if it is a regular file of ours that nobody else may
// change; an entry that someone else could have written is never run.
std::optional<std::string> ReadTrustedEntry(const fs::path& entry, std::string& why) {
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = errno == ELOOP ? "the entry is a symbolic link" : std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the entry is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "the entry belongs to another user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "the entry is writable by others";
    } else if (static_cast<size_t>(st.st_size) > kMaxEntrySize) {
        why = "the entry is too large";
    } else {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        if (n < 0) {
            why = std::strerror(errno);
        }
    }
    ::close(fd);
    if (!why.empty()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

CRunOnce::CRunOnce(fs::path runner, std::vector<std::string> runnerArgs)
    : m_runner(std::move(runner)), m_runnerArgs(std::move(runnerArgs)) {}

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
    // The entries are the user's files, also when an elevated run writes them.
    CUserFileAccess access;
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
    CUserFileAccess access;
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
        std::string exec = ExecArgument(runner.string(), false);
        for (const auto& arg : m_runnerArgs) {
            exec += " " + ExecArgument(arg, false);
        }
        exec += " " + ExecArgument(path->string(), true);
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
    CUserFileAccess access;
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
    CUserFileAccess access;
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

int CRunOnce::RunEntry(const fs::path& entry, std::string& why) {
    // Exit code when the command cannot be run, as a shell would report it.
    constexpr int kCannotRun = 127;
    if (!InAutostartFolder(entry)) {
        why = entry.string() + ": not an entry of the autostart folder; not run";
        return kCannotRun;
    }
    std::string reason;
    const auto text = ReadTrustedEntry(entry, reason);
    if (!text) {
        why = entry.string() + ": " + reason + "; not run";
        return kCannotRun;
    }
    // First the entry goes: if it cannot, the command could run again at
    // the next logon, so it does not run now either.
    if (::unlink(entry.c_str()) != 0) {
        why = entry.string() + ": cannot remove the entry (" + std::strerror(errno) + "); not run";
        return kCannotRun;
    }
    const auto command = CommandFromEntry(*text);
    if (!command) {
        why = entry.string() + ": the entry holds no command";
        return kCannotRun;
    }
    std::vector<std::string> args = SplitCommandLine(*command);
    if (args.empty()) {
        why = entry.string() + ": the command is empty";
        return kCannotRun;
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // No shell. Only a bare program name is looked up in PATH.
    if (args[0].find('/') != std::string::npos) {
        ::execv(argv[0], argv.data());
    } else {
        ::execvp(argv[0], argv.data());
    }
    why = "cannot run " + args[0] + ": " + std::strerror(errno);
    return kCannotRun;
}

} // namespace platform
