/*
 * Gives each test a throwaway folder tree and points the program's environment at it. The
 * constructor makes a mkdtemp folder, creates the fixed subfolders and sets each variable through
 * SetEnv, which first records the variable's value before the sandbox. The destructor replays
 * those records and then deletes the tree. The file also holds small helpers for reading and
 * writing whole files and for reading UTF-16LE files as UTF-8.
 */
#include "tests/support/Sandbox.h"

#include "platform/Utf.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ombra::test {

namespace {

// nullopt stands for an unset variable, so it stays distinct from one set to the empty string.
std::optional<std::string> GetEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void PutEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "ombra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create the sandbox folder");
    }
    // canonical resolves any links in the temporary path, so every folder derived from m_root is
    // absolute and free of links.
    m_root = fs::canonical(pattern);
    for (const auto& folder :
         {Home(), StateHome(), DataHome(), ConfigHome(), Tmp(), RuntimeDir(), SystemRoot()}) {
        fs::create_directories(folder);
    }
    ::chmod(RuntimeDir().c_str(), 0700);
    SetEnv("HOME", Home().string());
    SetEnv("XDG_STATE_HOME", StateHome().string());
    SetEnv("XDG_DATA_HOME", DataHome().string());
    SetEnv("XDG_CONFIG_HOME", ConfigHome().string());
    SetEnv("XDG_CACHE_HOME", (Home() / ".cache").string());
    SetEnv("TMPDIR", Tmp().string());
    SetEnv("XDG_RUNTIME_DIR", RuntimeDir().string());
    SetEnv("OMBRA_ROOT", SystemRoot().string());
}

Sandbox::~Sandbox() {
    for (const auto& [name, value] : m_saved) {
        PutEnv(name, value);
    }
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

void Sandbox::SetEnv(const std::string& name, const std::optional<std::string>& value) {
    // try_emplace keeps only the first saved value, so setting a variable twice still restores the
    // value from before the sandbox.
    m_saved.try_emplace(name, GetEnv(name));
    PutEnv(name, value);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace ombra::test

namespace ombra::test {

std::string ReadUtf16File(const fs::path& path) {
    const std::string bytes = ReadFile(path);
    // The bytes FF FE at the start are the UTF-16LE byte-order mark and are skipped; without them
    // decoding starts at byte 0.
    const size_t start = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
    std::u16string units;
    // Units are built low byte first: for example 41 00 gives U+0041, "A". An odd trailing byte is
    // dropped.
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return platform::Utf16ToUtf8(units);
}

} // namespace ombra::test
