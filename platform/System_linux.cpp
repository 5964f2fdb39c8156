/*
 * Linux answers to the system-facts interface, plus helpers for URL text, ELF version records and
 * the elevated command line. CSystemInfo reads os-release and machine-id under its etc root, the
 * kernel release through uname and the running file through /proc/self/exe. ExecutablePath prefers
 * a setup file that SetSetupFile stored in the file-wide g_setupFile. ElevationCommand takes the
 * elevator from the machine setting or falls back to the default, and ElevatedCommand wraps the
 * target in env(1) so that chosen variables survive the elevator's cleared environment.
 */
#include "platform/System.h"

#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "platform/StartingUser.h"

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

CSystemInfo::CSystemInfo(fs::path etcRoot) : m_etcRoot(std::move(etcRoot)) {}

bool CSystemInfo::IsProcessElevated() const {
    return ::geteuid() == 0;
}

// Returns the value of the first line that starts with NAME=, for example PRETTY_NAME="Example 12"
// gives Example 12; a missing file or field gives nullopt.
std::optional<std::string> CSystemInfo::OsReleaseField(const std::string& name) const {
    std::ifstream in(m_etcRoot / "os-release");
    std::string line;
    while (std::getline(in, line)) {
        // The prefix includes the "=", so asking for NAME does not match a PRETTY_NAME= line.
        if (line.compare(0, name.size() + 1, name + "=") != 0) {
            continue;
        }
        std::string value = line.substr(name.size() + 1);
        // Values may be quoted with single or double quotes; inside double
        // quotes a backslash escapes the next character.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            const char quote = value.front();
            std::string unquoted;
            for (size_t i = 1; i + 1 < value.size(); ++i) {
                // `"a\"b"` becomes a"b: the backslash at index 2 is skipped and the quote after it
                // kept. A backslash directly before the closing quote stays literal, so `"a\"`
                // gives a\.
                if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) {
                    ++i;
                }
                unquoted += value[i];
            }
            value = unquoted;
        }
        return value;
    }
    return std::nullopt;
}

std::string CSystemInfo::OsName() const {
    // Encoded so it can go into a URL; with no os-release or no PRETTY_NAME the name is "Linux".
    return PercentEncode(OsReleaseField("PRETTY_NAME").value_or("Linux"));
}

int CSystemInfo::ServicePack() const {
    // VERSION_ID "12.5" gives the point release 5; "12" or none gives 0.
    const std::string version = OsReleaseField("VERSION_ID").value_or("");
    const auto dot = version.find('.');
    if (dot == std::string::npos) {
        return 0;
    }
    int point = 0;
    // Reads only the digits right after the first dot: "12.5.1" gives 5, "12.x" gives 0.
    for (size_t i = dot + 1; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
        point = point * 10 + (version[i] - '0');
        // Stops accumulating just past 100000, so a long run of digits cannot overflow the int.
        if (point > 100000) {
            break;
        }
    }
    return point;
}

std::string CSystemInfo::KernelVersion() const {
    struct utsname name {};
    if (::uname(&name) != 0) {
        return "0.0";
    }
    unsigned major = 0;
    unsigned minor = 0;
    // Parts that sscanf cannot read stay 0; a release such as "6.1.0-generic" gives "6.1".
    std::sscanf(name.release, "%u.%u", &major, &minor);
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string CSystemInfo::MachineGuid() const {
    // Reads the first whitespace-separated token; a missing file gives an empty id.
    std::ifstream in(m_etcRoot / "machine-id");
    std::string id;
    in >> id;
    return id;
}

namespace {
// Written once in main, before any thread starts.
fs::path g_setupFile;
} // namespace

std::string CSystemInfo::TakeSetupFileVariable() {
    const char* value = std::getenv(kSetupFileVariable);
    // The value is copied before unsetenv, since the pointer getenv returned may not outlive the
    // variable.
    std::string file = value != nullptr ? value : "";
    ::unsetenv(kSetupFileVariable);
    return file;
}

void CSystemInfo::SetSetupFile(const std::string& file) {
    std::error_code ec;
    const fs::path path = file;
    // Anything else leaves g_setupFile as it was, by default empty, so ExecutablePath keeps
    // answering with the running program.
    if (path.is_absolute() && fs::is_regular_file(path, ec)) {
        g_setupFile = path;
    }
}

fs::path CSystemInfo::ExecutablePath() const {
    return g_setupFile.empty() ? RunningProgramPath() : g_setupFile;
}

fs::path CSystemInfo::RunningProgramPath() const {
    std::error_code ec;
    // Failure gives an empty path rather than an error.
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        // Anything outside the unreserved set is encoded, including a blank (%20) and each byte of
        // a multi-byte character: "é" as UTF-8 becomes %C3%A9.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // High nibble first, then low: byte 0x2F gives "%2F".
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return encoded;
}

std::optional<VersionInfo> ReadVersionInfo(const fs::path& executable) {
    std::ifstream in(executable, std::ios::binary);
    Elf64_Ehdr header{};
    // Only a 64-bit ELF is read, the section header size must match Elf64_Shdr so the table can be
    // read as an array of them, and the name table index must name an existing section.
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    in.seekg(static_cast<std::streamoff>(header.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sections.data()),
                 static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)))) {
        return std::nullopt;
    }
    auto readSection = [&in](const Elf64_Shdr& section) -> std::optional<std::string> {
        // Section names and our record are small; anything large is not ours.
        if (section.sh_size > (1u << 20)) {
            return std::nullopt;
        }
        std::string bytes(section.sh_size, '\0');
        in.seekg(static_cast<std::streamoff>(section.sh_offset));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            return std::nullopt;
        }
        return bytes;
    };
    const auto names = readSection(sections[header.e_shstrndx]);
    if (!names) {
        return std::nullopt;
    }
    for (const auto& section : sections) {
        // sh_name is an offset into the name table; it is bounds-checked before strcmp reads from
        // it.
        if (section.sh_name >= names->size() ||
            std::strcmp(names->c_str() + section.sh_name, ".ombra_version") != 0) {
            continue;
        }
        const auto record = readSection(section);
        if (!record) {
            return std::nullopt;
        }
        VersionInfo info;
        std::istringstream fields(*record);
        std::string field;
        // Fields are split at NUL bytes; unknown fields are ignored and missing ones stay empty.
        // Only the first section with this name is read.
        while (std::getline(fields, field, '\0')) {
            if (field.rfind("FileVersion=", 0) == 0) {
                // 12 and 15 are the lengths of "FileVersion=" and "ProductVersion=".
                info.fileVersion = field.substr(12);
            } else if (field.rfind("ProductVersion=", 0) == 0) {
                info.productVersion = field.substr(15);
            }
        }
        return info;
    }
    return std::nullopt;
}

std::vector<std::string> ElevationCommand(ISettingsStore& settings, const std::string& programKey) {
    // Only a value of string type counts; any other type, or a text that splits into nothing,
    // gives the default.
    const auto value = settings.QueryValue(Hive::Machine, programKey, kElevationCommandValue);
    if (value && value->type == ValueType::String) {
        if (const auto* text = std::get_if<std::string>(&value->data)) {
            auto argv = SplitCommandLine(*text);
            if (!argv.empty()) {
                return argv;
            }
        }
    }
    return {kDefaultElevationCommand};
}

CommandLine ElevatedCommand(const std::vector<std::string>& elevator, const fs::path& program,
                            const std::vector<std::string>& args) {
    CommandLine command;
    // An empty elevator falls back to the default program with no leading arguments.
    if (elevator.empty()) {
        command.program = kDefaultElevationCommand;
    } else {
        command.program = elevator.front();
        command.args.assign(elevator.begin() + 1, elevator.end());
    }
    // The elevation command starts the program with a clean environment.
    // What the program needs to reach the user's display, its own root
    // prefix and the user's own folders is handed on through env(1), still
    // without a shell; the elevated run checks the folders before it uses
    // them.
    command.args.push_back("/usr/bin/env");
    std::vector<const char*> names{"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                   "OMBRA_ROOT"};
    names.insert(names.end(), HandedOverVariables().begin(), HandedOverVariables().end());
    for (const char* name : names) {
        // Only variables that are set are handed on, each as one NAME=value argument.
        if (const char* value = std::getenv(name)) {
            command.args.push_back(std::string(name) + "=" + value);
        }
    }
    // With elevator {"/usr/bin/pkexec"}, program /opt/x/prog, args {"--a"} and only DISPLAY=:0
    // set, the result runs /usr/bin/pkexec with /usr/bin/env DISPLAY=:0 /opt/x/prog --a.
    command.args.push_back(program.string());
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

} // namespace platform
