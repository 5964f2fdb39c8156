#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Facts about the operating system and this process.
class ISystemInfo {
public:
    virtual ~ISystemInfo() = default;
    // The platform's minimum version is always met here; the checks stay
    // answerable so that every branch of the callers can be reached.
    virtual bool IsXPSP3OrLater() const = 0;
    virtual bool IsVistaOrLater() const = 0;
    // Elevated: the effective user is root.
    virtual bool IsProcessElevated() const = 0;
    // The distribution's pretty name, the numeric point release (0 when
    // none) and the kernel's "major.minor".
    virtual std::string OsName() const = 0;
    virtual int ServicePack() const = 0;
    virtual std::string KernelVersion() const = 0;
    // /etc/machine-id.
    virtual std::string MachineGuid() const = 0;
    // The setup file the person started: the download (a .run) when the
    // program was unpacked from one, else the running executable. The local
    // copy, relaunches and the restart entry start this file again.
    virtual std::filesystem::path ExecutablePath() const = 0;
    // The program file that is running: the privileged helper is this
    // program, already unpacked.
    virtual std::filesystem::path RunningProgramPath() const { return ExecutablePath(); }
};

class CSystemInfo : public ISystemInfo {
public:
    // etcRoot: where os-release and machine-id are read ("/etc").
    explicit CSystemInfo(std::filesystem::path etcRoot = "/etc");
    bool IsXPSP3OrLater() const override { return true; }
    bool IsVistaOrLater() const override { return true; }
    bool IsProcessElevated() const override;
    std::string OsName() const override;
    int ServicePack() const override;
    std::string KernelVersion() const override;
    std::string MachineGuid() const override;
    std::filesystem::path ExecutablePath() const override;
    std::filesystem::path RunningProgramPath() const override;

    // The download's loader names itself in this variable when it starts
    // the unpacked program.
    static constexpr const char* kSetupFileVariable = "OMBRA_SETUP_FILE";
    // Takes the variable out of the environment, so that nothing this
    // program starts inherits it, and returns its value.
    static std::string TakeSetupFileVariable();
    // From here on ExecutablePath() is file, when it is an absolute path to
    // a regular file; otherwise the running executable stays.
    static void SetSetupFile(const std::string& file);

private:
    std::optional<std::string> OsReleaseField(const std::string& name) const;
    std::filesystem::path m_etcRoot;
};

// Percent-encodes a text for a URL: blanks become %20, unreserved characters
// (letters, digits, "-._~") stay, everything else is %XX.
std::string PercentEncode(const std::string& text);

// The version record of an executable: our ELF files carry it in the section
// ".ombra_version" as "FileVersion=...\0ProductVersion=...\0".
struct VersionInfo {
    std::string fileVersion;
    std::string productVersion;
};
std::optional<VersionInfo> ReadVersionInfo(const std::filesystem::path& executable);

// How the program asks for an elevated start: the program and arguments to
// spawn so that `program args` runs as administrator.
struct CommandLine {
    std::filesystem::path program;
    std::vector<std::string> args;
};
// The elevation command when no setting names another.
constexpr const char* kDefaultElevationCommand = "/usr/bin/pkexec";
class ISettingsStore;
// The machine setting that names the elevation command (a command text):
// "ElevationCommand" under the program's key.
constexpr const char* kElevationCommandValue = "ElevationCommand";
// The elevation command, split into its program and leading arguments: the
// machine setting under programKey, else the default.
std::vector<std::string> ElevationCommand(ISettingsStore& settings, const std::string& programKey);

// elevator: the elevation command, split into its program and leading
// arguments. The elevated program gets the display, the root prefix and the
// user's per-user locations (HandedOverVariables) through env(1), since the
// elevation command clears the environment.
CommandLine ElevatedCommand(const std::vector<std::string>& elevator,
                            const std::filesystem::path& program,
                            const std::vector<std::string>& args);

} // namespace platform
