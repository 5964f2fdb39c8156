#pragma once

// The product's own installer, as the progress page drives it: the setup
// program's name the product service remembers, the installation folder,
// the silent command line and the child process, what its exit code means
// (including the installer's log after a generic failure), and which of
// the product's documents and definitions exist afterwards.

#include <sys/types.h>

#include <optional>
#include <string>

class CInstallOmbraApp;

namespace product {

// The machine-hive key the product service keeps its values under, and the
// two values the setup program reads and writes there.
inline constexpr const char* kServiceKey = "Software\\KVAMSvc";
inline constexpr const char* kInstallExeNameValue = "InstallEXEName";
inline constexpr const char* kInstallDirValue = "INSTALLDIR";

// What one look at the running installer found.
struct CInstallerExit {
    enum Kind { StillRunning, Success, Failure };
    Kind kind = StillRunning;
    int exitCode = 0;
    // Success: the installer asked for a restart (3010).
    bool restartNeeded = false;
    // Failure: the text for the error page.
    std::string failureText;
};

// Which of the product's documents and definitions did not exist after the
// installation; all false when that could not be determined.
struct CProductState {
    bool scanConfigMissing = false;
    bool emailConfigMissing = false;
    bool apConfigMissing = false;
    bool firewallConfigMissing = false;
    bool definitionsMissing = false;
};

class CProductInstaller {
public:
    explicit CProductInstaller(CInstallOmbraApp& app);
    ~CProductInstaller();
    CProductInstaller(const CProductInstaller&) = delete;
    CProductInstaller& operator=(const CProductInstaller&) = delete;

    // Decides the setup program's name the product service remembers
    // (m_strInstallExeName).
    void DetermineInstallExeName();
    // Creates a folder with every missing parent; false (errno EEXIST) when
    // an element that exists is not a folder.
    static bool CreateDirectoryTree(const std::string& path);
    // Starts the installer; nullopt on success, else the failure text.
    std::optional<std::string> LaunchProductInstaller(const std::string& packagePath);
    // Looks at the started installer once (a timer tick). On success the
    // run state is updated (the name the service remembers, product
    // installed, restart reason) and the package is deleted unless it was
    // given on the command line.
    CInstallerExit EvaluateInstallerExit();
    // The line of the installer's log that explains a fatal error.
    std::optional<std::string> ReadInstallerLogError(const std::string& packagePath);
    CProductState DiscoverProductState();

    // The running installer's process id, or -1.
    pid_t ProcessId() const { return m_pid; }

private:
    CInstallOmbraApp& m_app;
    pid_t m_pid = -1;
    std::string m_strPackagePath;
};

} // namespace product
