#pragma once

#include "app/RunningWorkers.h"
#include "documents/SoftwareUpdateConfig/SoftwareUpdateConfig.h"
#include "log/Log.h"
#include "platform/Drives.h"
#include "platform/Folders.h"
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/RunOnce.h"
#include "platform/SettingsStore.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CAppCommandLine;
class CKVMetric;

// What the application needs from the user-interface toolkit before the
// wizard exists: starting it, and a message box.
class IAppShell {
public:
    enum class Icon { Exclamation, Question };
    virtual ~IAppShell() = default;
    // Starts the toolkit for the GUI thread; false when it cannot run.
    virtual bool Initialise() = 0;
    // Why Initialise failed, for the person who started the program, when
    // the toolkit knows better than the general message; empty otherwise.
    virtual std::string InitialiseFailure() const { return {}; }
    // A modal message with one OK button, brought to the foreground.
    virtual void ShowMessage(const std::string& text, Icon icon) = 0;
    // Registers the program's two fonts for this process; false when they
    // cannot be loaded.
    virtual bool LoadFonts() { return true; }
    // Runs the main dialog modally on the run state's start page.
    virtual void RunMainDialog() = 0;
    // Ends the main dialog's modal loop with result, when the dialog runs.
    virtual void EndMainDialog(int /*result*/) {}
    // Lets the recorder watch the windows of this thread (pages and dialogs
    // shown and hidden, clicks on controls, tooltips), replacing any hooks
    // installed before.
    virtual void InstallTelemetryHooks(CKVMetric&) {}
    // The screen's logical pixels per inch, horizontal and vertical; 96 when
    // there is no screen.
    virtual std::pair<int, int> ScreenDpi() { return {96, 96}; }
    // Handles the messages waiting for the GUI thread (a worker may be
    // blocked on one) and returns.
    virtual void ProcessEvents() {}
};

// What start-up asks of the installed product's own service. The program
// wires in the implementation that talks to the service; without one, the
// service counts as not answering.
class IProductServiceQuery {
public:
    virtual ~IProductServiceQuery() = default;
    // Connects to the service for this one question and reads its
    // software-update settings; false when the service did not answer them.
    virtual bool
    ReadSoftwareUpdateSettings(KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig& settings) = 0;
};

// The operating-system services the application object uses. Real Linux
// implementations by default; tests replace single members.
struct CAppServices {
    std::shared_ptr<platform::IFolders> folders;
    std::shared_ptr<platform::IDrives> drives;
    std::shared_ptr<platform::IProcessLauncher> launcher;
    std::shared_ptr<platform::ISettingsStore> settings;
    std::shared_ptr<platform::IRunOnce> runOnce;
    std::shared_ptr<platform::ISystemInfo> system;
    std::shared_ptr<IAppShell> shell;
    // The clock for the update reminder, seconds since 1970.
    std::function<int64_t()> now;
    // The telemetry recorder; null uses the process-wide one.
    std::shared_ptr<CKVMetric> metric;
    // The installed product's service; null when the program has none.
    std::shared_ptr<IProductServiceQuery> productService;
    // Obtains administrator rights for a run that is not root: starts the
    // privileged helper (once; a refusal is final for the run). False with
    // the reason when the rights cannot be had; unset means they never can.
    std::function<bool(std::string* why)> obtainRights;

    static CAppServices Linux(std::shared_ptr<IAppShell> shell);
};

// The application object: the run state shared by every page and the worker,
// start-up and exit.
class CInstallOmbraApp {
public:
    // Page numbers of the start-page table that start-up itself selects.
    static constexpr int kPageWelcome = 0;
    static constexpr int kPageFinish = 5;
    static constexpr int kPageSetupUpdateCheck = 9;
    static constexpr int kPageRemoval = 10;

    // The main dialog's result after the program relaunched itself.
    static constexpr int kRelaunchedResult = 1019;

    static constexpr const char* kSingleInstanceName =
        "Local\\{20C239AB-7A8B-4F98-B403-DFAB8F891E2A}";

    CInstallOmbraApp(CAppServices services, std::vector<std::string> args);
    ~CInstallOmbraApp();
    CInstallOmbraApp(const CInstallOmbraApp&) = delete;
    CInstallOmbraApp& operator=(const CInstallOmbraApp&) = delete;

    // The process-wide instance, set while one exists.
    static CInstallOmbraApp* Instance();

    // Start-up; always false, so that nothing runs after the dialog.
    bool InitInstance();
    // Exit processing; returns the process exit code.
    int ExitInstance();

    // Starts the telemetry recorder and records the start-up data points.
    bool _InitTelemetry();
    int _LoadResources();
    bool _ProcessCommandLine();
    bool _ProcessCommandLine(const CAppCommandLine& cmdInfo);
    void _LoadGraphics();
    // Finds out which product is installed and whether installing ours is
    // an upgrade or a downgrade; with adoptInstalledEdition the edition to
    // install follows the installed one. True when the installed product was
    // identified from its service or the settings store.
    bool DetermineUpdate(bool adoptInstalledEdition);

    // Starts a new instance of the installer with arguments rebuilt from the
    // run state. The proxy password never goes on the command line: it is
    // handed over through a file only the user can read.
    bool RelaunchWithElevation(bool elevate, const std::string& extraArguments);
    // The argument text RelaunchWithElevation passes.
    std::string BuildRelaunchArguments(const std::string& extraArguments) const;

    // The restart command left for the next logon, as the requirements page
    // (fromRequirementsPage) or the restart page builds it, and its writing.
    std::string BuildRestartCommand(bool fromRequirementsPage, const char* system,
                                    const char* context);
    bool SetupRunOnce(bool fromRequirementsPage, const char* system, const char* context);

    bool IsWindowsXPSP3OrLater() const;
    bool IsWindowsVistaOrLater() const;
    // Elevated: root, or a run whose privileged helper is up.
    bool IsProcessElevated() const;
    // Makes sure the run has administrator rights, starting its helper when
    // it is not root; false (logged) when the user refused them.
    bool ObtainRights();
    // Ends the run for want of administrator rights: says so, and the run
    // ends with 1603.
    void FailForLackOfRights();
    // An unattended run's command line: false, after a line for each, when
    // it has switches that match nothing, lack their value, or need a person.
    bool _AcceptUnattendedCommandLine(const CAppCommandLine& commandLine) const;
    bool GetSetupFolder(std::filesystem::path& folder) const;
    bool IsUpdateSnoozed();
    bool ClearUpdateReminder();

    // The settings key of the program: "SOFTWARE\\<string 214>\\InstallOmbra".
    std::string ProgramKey() const;
    // Where the proxy password waits for the next instance.
    std::optional<std::filesystem::path> HandoverFile() const;
    // The elevation command and its leading arguments: the machine setting
    // "ElevationCommand" under ProgramKey(), else pkexec.
    std::vector<std::string> ElevationCommand() const;

    // Sets the process exit code that ExitInstance returns.
    void SetExitCode(int code) { m_nExitCode = code; }
    int ExitCode() const { return m_nExitCode; }

    const CAppServices& Services() const { return m_services; }

    // The run's worker threads; every one registers before it starts.
    CRunningWorkers& Workers() { return m_workers; }
    // Asks the running workers to stop and waits for them, at most
    // kWorkerStopBound; from then on no worker starts. True when none runs:
    // otherwise nothing they use may be destroyed, and the process must end
    // without its teardown.
    bool StopWorkers();
    static constexpr std::chrono::seconds kWorkerStopBound{10};
    // A worker was still running when ExitInstance gave up waiting.
    bool WorkersOutlived() const { return m_bWorkersOutlived; }
    // The recorder every data point of this run goes to.
    CKVMetric& Metric() const;

    // ---- Run state ----
    int m_nRestartReason = 0;

private:
    CClientLoggerInit m_logInit;

public:
    int m_nDemo = 0;
    bool m_bUpdate = false;
    std::string m_strProxyServer;
    bool m_bUseProxy = false;
    std::string m_strProxyPort = "8080";
    std::string m_strProxyUser;
    bool m_bProxyUserGiven = false;
    std::string m_strProxyPassword;
    std::string m_strProxyAuthType = "BASIC";
    bool m_bClearTypeWasOn = false;
    int m_nStartPage = 0;
    bool m_bNoLaunch = false;
    std::string m_strInstallPath;
    std::string m_strDefaultInstallPath;
    std::string m_strInstallAppPath;
    std::string m_strPylonVendor;
    bool m_bVendorOverridden = false;
    uint16_t m_wLanguageId = 1033;
    std::string m_strPylonLangId;
    int m_nNewProductCode = 405;
    int m_nInstalledProductCode = 0;
    std::string m_strInstalledVersion;
    std::string m_strInstalledPath;
    bool m_bDowngrade = false;
    bool m_bUpgrade = false;
    bool m_bRequiresElevation = false;
    bool m_bRestarting = false;
    bool m_bRelaunchAtExit = false;
    std::string m_strInstallExeName;
    std::string m_strNewestInstallerVersion;
    std::string m_strInstallerRequestVersion;
    bool m_bMsiGiven = false;
    std::string m_strMsi;
    bool m_bSkipCheck = false;
    // The registry key name of the program's settings (string 214).
    std::string m_strRegistryKey;
    // The product was installed in this run.
    bool m_bProductInstalled = false;
    // The incompatible programs found so far (display name -> uninstall
    // command), and whether the requirements page is to show them.
    CVInstallHelper::IncompatibleProgramMap m_mapIncompatiblePrograms;
    bool m_bShowIncompatible = false;
    // The connectivity check of the requirements page found the download site.
    bool m_bInternetAvailable = true;
    // Unattended mode (/QUIET): no window, the defaults are taken, and the
    // exit code tells what happened (kQuiet* below).
    bool m_bQuiet = false;
    // The update prompt was put off, here ("Ask Me Later") or by the answer
    // of another session: the run ends with nothing due.
    bool m_bUpdatePutOff = false;
    // Unattended mode joins the sample network only when told to
    // ("/SENTRYNET 1"): nobody is there to agree to it.
    bool m_bSentryNetConsent = false;

    // The exit codes of a run, the wizard's and an unattended one's alike.
    // The process status keeps only the low eight bits of each: 0, 194, 66,
    // 67, 82, 102, 103 and 114.
    // The free space the product needs in its install folder.
    static constexpr uint64_t kRequiredSpace = 262'144'000; // 250 MiB

    static constexpr int kQuietDone = 0;
    static constexpr int kQuietRestartNeeded = 3010;
    static constexpr int kQuietFailed = 1603;
    // The person closed the wizard before the setup was done.
    static constexpr int kUserCancelled = 1602;
    static constexpr int kQuietAnotherInstall = 1618;
    static constexpr int kQuietDowngrade = 1638;
    static constexpr int kQuietInvalidCommandLine = 1639;
    static constexpr int kQuietIncompatible = 1650;

private:
    bool _PrepareSetupFolder();
    void _ReadVersionResource();
    // Copies the program from a drive that is not fixed to the setup folder;
    // true when the copy was relaunched and this run ends.
    bool _RunFromLocalCopy();
    void _StoreProxyPasswordHandover() const;
    void _TakeProxyPasswordHandover();
    // An unattended run that relaunched itself waits for the new instance
    // and ends with its exit code.
    void _FinishQuietRun();

    CAppServices m_services;
    std::vector<std::string> m_args;
    std::unique_ptr<platform::CSingleInstance> m_singleInstance;
    int m_nExitCode = 0;
    // The instance the last relaunch started; an unattended run waits for it
    // and passes its exit code on.
    std::optional<pid_t> m_relaunched;
    // The privileged helper of this run is up.
    bool m_bRightsObtained = false;
    CRunningWorkers m_workers;
    bool m_bWorkersOutlived = false;
};
