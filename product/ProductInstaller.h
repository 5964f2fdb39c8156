#pragma once

// The product's own installer, as the progress page drives it: the setup
// program's name the product service remembers, the installation folder,
// the silent command line and the child process, what its exit code means
// (including the installer's log after a generic failure), and which of
// the product's documents and definitions exist afterwards.
//
// The installer's result code. Installer results such as 3010 (installed,
// restart needed), 1603 (fatal error) or 1618 (another installation is
// running) do not fit into the 8 bits of an exit status, so the installer
// gets a channel for its full code: descriptor 3 of the child is the write
// end of a pipe, and the installer writes its code there as decimal text
// (blanks and a line break around it are allowed). When the installer wrote
// no valid code, its exit status counts; an installer killed by a signal
// counts as a fatal error (1603). The pipe is read once the child has been
// reaped, and closed then.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CInstallOmbraApp;

namespace platform {
class ISettingsStore;
class IFolders;
} // namespace platform

namespace product {

// The machine-hive key the product service keeps its values under, and the
// two values the setup program reads and writes there.
inline constexpr const char* kServiceKey = "Software\\KVAMSvc";
inline constexpr const char* kInstallExeNameValue = "InstallEXEName";
inline constexpr const char* kInstallDirValue = "INSTALLDIR";

// The child's descriptor that carries the installer's result code.
inline constexpr int kInstallerResultFd = 3;
// The code counted for an installer that was killed by a signal.
inline constexpr int kInstallerFatalError = 1603;

// Which of the product's documents and definitions did not exist after the
// installation; all false when that could not be determined.
struct CProductState {
    bool scanConfigMissing = false;
    bool emailConfigMissing = false;
    bool apConfigMissing = false;
    bool firewallConfigMissing = false;
    bool definitionsMissing = false;
};

// What one look at the running installer found.
struct CInstallerExit {
    enum Kind { StillRunning, Success, Failure };
    Kind kind = StillRunning;
    int exitCode = 0;
    // Success: the installer asked for a restart (3010).
    bool restartNeeded = false;
    // Failure: the text for the error page.
    std::string failureText;
    // Success: what DiscoverProductState found right after the install.
    CProductState productState;
};

// Starts the installer program with the arguments (argv[0] first) in the
// folder, with the environment, default signal handling and the result
// channel as its descriptor 3; 0 with the process and the channel's read end
// (non-blocking), else the error.
int SpawnInstaller(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::string& folder, char* const* environment, pid_t& pid, int& resultFd);
// The installer's full result code once it has ended with waitStatus: what
// it wrote to its channel (which is closed here), else its exit status.
int InstallerResultCode(int& resultFd, int waitStatus);
// The line of an installer's log (its bytes) that explains a fatal error:
// the nearest of the three lines before the marker line that says "Error",
// else the fourth before it; nullopt without a marker line.
std::optional<std::string> InstallerLogErrorLine(const std::string& bytes,
                                                 const std::string& marker);
// The name of the log an installer package writes into its temporary
// folder; null when the package's name picks none.
const char* InstallerLogName(const std::string& packagePath, bool premium);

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
    // nullopt when the install folder's file system has the room the
    // product needs (the welcome page's floor), else the text that says
    // how much is needed and free.
    std::optional<std::string> CheckInstallRoom() const;
    // Starts the installer once there is room for the product; nullopt on
    // success, else the failure text. A
    // downloaded package runs only when its embedded signature verifies; one
    // that does not is deleted. A package given on the command line runs as
    // given, as long as it is a regular file.
    std::optional<std::string> LaunchProductInstaller(const std::string& packagePath);
    // Looks at the started installer once (a timer tick). On success the
    // run state is updated (the name the service remembers, product
    // installed, restart reason), the package is deleted unless it was
    // given on the command line, and the product's state is discovered.
    // Once the installer has ended, its process is reaped and every
    // descriptor of it closed.
    CInstallerExit EvaluateInstallerExit();
    // The line of the installer's log that explains a fatal error.
    std::optional<std::string> ReadInstallerLogError(const std::string& packagePath);
    CProductState DiscoverProductState();

    // The running installer's process id, or -1.
    pid_t ProcessId() const { return m_pid; }

private:
    platform::ISettingsStore& Settings();
    const platform::IFolders& Folders() const;
    // Whether the package may be run; deletes a downloaded one that may not.
    bool CheckPackage(const std::string& packagePath);
    // The installer's full result code, once its process has been reaped
    // with the given wait status.
    int ResultCode(int waitStatus);
    // The launch and the looks at the installer when the privileged helper
    // runs it.
    std::optional<std::string> LaunchThroughHelper(const std::string& packagePath,
                                                   const std::vector<std::string>& args);
    CInstallerExit EvaluateHelperExit();
    // What an ended installer's result code means; the helper's line of
    // the installer's log when the helper ran it.
    CInstallerExit Interpret(int code, pid_t pid, std::optional<std::string> helperLogLine);
    void CloseResultPipe();

    CInstallOmbraApp& m_app;
    pid_t m_pid = -1;
    // The helper's number for the installer it runs for this run.
    std::optional<uint32_t> m_nHelperProcess;
    // Read end of the result channel while the installer runs.
    int m_nResultFd = -1;
    std::string m_strPackagePath;
    // Used only when the application has no settings store of its own.
    std::unique_ptr<platform::ISettingsStore> m_pOwnSettings;
};

} // namespace product
