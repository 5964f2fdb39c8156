#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The per-user "run once at next logon" list: one XDG autostart entry per
// name, $XDG_CONFIG_HOME/autostart/<name>.desktop (mode 0600). The entry starts
// a runner (the program itself with "--run-once", or the ombra-runonce tool)
// on the entry, which deletes the entry first and then runs the stored
// command text, split into argv by the Windows quoting rules, so the command
// runs at most once even when it fails.
class IRunOnce {
public:
    virtual ~IRunOnce() = default;
    // Opens (creates) the autostart folder; false when that is impossible.
    virtual bool Open() = 0;
    // Writes or replaces the entry; true when it is complete on disk.
    virtual bool Write(const std::string& name, const std::string& commandText) = 0;
    // The command text of an entry, nullopt when there is none.
    virtual std::optional<std::string> Read(const std::string& name) = 0;
    virtual bool Remove(const std::string& name) = 0;
};

class CRunOnce : public IRunOnce {
public:
    // The switch that makes the program run an entry: "<program> --run-once
    // <entry file>".
    static constexpr const char* kRunnerSwitch = "--run-once";

    // runner: the executable the entry starts, with runnerArgs before the
    // entry's own path.
    explicit CRunOnce(std::filesystem::path runner, std::vector<std::string> runnerArgs = {});
    bool Open() override;
    bool Write(const std::string& name, const std::string& commandText) override;
    std::optional<std::string> Read(const std::string& name) override;
    bool Remove(const std::string& name) override;

    // The entry's file for a name.
    static std::optional<std::filesystem::path> EntryPath(const std::string& name);
    // The folder of the entries, $XDG_CONFIG_HOME/autostart; nullopt when
    // neither XDG_CONFIG_HOME nor HOME is known.
    static std::optional<std::filesystem::path> AutostartFolder();
    // The command text stored in an entry's contents (the runner reads it
    // with this); nullopt when the entry carries none.
    static std::optional<std::string> CommandFromEntry(std::string_view entryText);

    // What a runner does at logon: checks that the entry is a private file of
    // ours in the autostart folder, deletes it, and only then replaces this
    // process with its command (no shell; a bare program name is looked up in
    // PATH). Returns only when the command does not run: the exit code a
    // shell would give (127), with the reason in why.
    static int RunEntry(const std::filesystem::path& entry, std::string& why);

private:
    std::filesystem::path m_runner;
    std::vector<std::string> m_runnerArgs;
};

} // namespace platform
