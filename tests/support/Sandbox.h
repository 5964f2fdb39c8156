#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ombra::test {

// Gives a test a fresh temporary tree and points every folder the program
// uses into it: the XDG folders, HOME, TMPDIR, XDG_RUNTIME_DIR and the root
// prefix of the system folders. The previous environment comes back when the
// sandbox is destroyed, and the tree is removed.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& Root() const { return m_root; }
    std::filesystem::path Home() const { return m_root / "home"; }
    std::filesystem::path StateHome() const { return m_root / "home/.local/state"; }
    std::filesystem::path DataHome() const { return m_root / "home/.local/share"; }
    std::filesystem::path ConfigHome() const { return m_root / "home/.config"; }
    std::filesystem::path Tmp() const { return m_root / "tmp"; }
    std::filesystem::path RuntimeDir() const { return m_root / "run"; }
    std::filesystem::path SystemRoot() const { return m_root / "sysroot"; }

    // Sets (or with nullopt unsets) a variable until the sandbox ends.
    void SetEnv(const std::string& name, const std::optional<std::string>& value);

private:
    std::filesystem::path m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Base fixture for tests that need a sandbox.
class SandboxTest : public ::testing::Test {
protected:
    Sandbox m_sandbox;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes a whole file, replacing it.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace ombra::test

namespace ombra::test {
// Reads a UTF-16LE file (with or without its byte-order mark) as UTF-8 text.
std::string ReadUtf16File(const std::filesystem::path& path);
} // namespace ombra::test
