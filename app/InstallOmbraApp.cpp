#include "app/InstallOmbraApp.h"

#include "app/AppCommandLine.h"
#include "app/AppInternal.h"
#include "helper/HelperClient.h"
#include "platform/StartingUser.h"
#include "resources/StringTable.h"
#include "telemetry/KVMetric.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;
using app_detail::kSysApp;
using resources::String;

namespace {

CInstallOmbraApp* g_pApp = nullptr;

constexpr const char* kCtxInit = "CInstallOmbraApp::InitInstance";
constexpr const char* kCtxExit = "CInstallOmbraApp::ExitInstance";
constexpr const char* kCtxResources = "CInstallOmbraApp::_LoadResources";
constexpr const char* kCtxGraphics = "CInstallOmbraApp::_LoadGraphics";
constexpr const char* kCtxTelemetry = "CInstallOmbraApp::_InitTelemetry";

constexpr const char* kRemindTime = "RemindTime";

} // namespace

namespace app_detail {

std::string ExecutableBaseName(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        const std::string extension = ToLower(name.substr(dot + 1));
        for (const char* known : {"exe", "bin", "run", "appimage"}) {
            if (extension == known) {
                name.erase(dot);
                break;
            }
        }
    }
    return name;
}

std::string ToLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace app_detail

using app_detail::ExecutableBaseName;
using app_detail::ToLower;

CAppServices CAppServices::Linux(std::shared_ptr<IAppShell> shell) {
    CAppServices services;
    services.folders = std::make_shared<platform::CFolders>();
    services.drives = std::make_shared<platform::CDrives>();
    services.launcher = std::make_shared<platform::CProcessLauncher>();
    services.settings = std::make_shared<platform::CSettingsStore>();
    services.system = std::make_shared<platform::CSystemInfo>();
    // The entry starts this very program, which removes the entry before it
    // runs the command: the one downloaded file is all it needs.
    services.runOnce = std::make_shared<platform::CRunOnce>(
        services.system->ExecutablePath(),
        std::vector<std::string>{platform::CRunOnce::kRunnerSwitch});
    services.shell = std::move(shell);
    services.obtainRights = [](std::string* why) { return helper::Acquire(why) != nullptr; };
    services.now = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    };
    return services;
}

CInstallOmbraApp::CInstallOmbraApp(CAppServices services, std::vector<std::string> args)
    : m_services(std::move(services)), m_args(std::move(args)) {
    // The log is open (first member); from here on the whole run logs
    // errors, trace and verbose messages.
    CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    m_strDefaultInstallPath = (m_services.folders->ProgramFiles() / "Ombra").string();
    m_strInstallPath = m_strDefaultInstallPath;
    m_strInstallAppPath = m_services.system->ExecutablePath().string();
    m_strPylonVendor = String(resources::IDS_PYLON_VENDOR);
    m_strPylonLangId = String(resources::IDS_PYLON_LANGUAGE);
    m_strInstalledVersion = String(resources::IDS_DEFAULT_INSTALLED_VERSION);
    g_pApp = this;
}

CInstallOmbraApp::~CInstallOmbraApp() {
    // A run state that ends without ExitInstance (a test's) still outlives
    // its workers when they end in time.
    StopWorkers();
    if (g_pApp == this) {
        g_pApp = nullptr;
    }
}

CInstallOmbraApp* CInstallOmbraApp::Instance() {
    return g_pApp;
}

bool CInstallOmbraApp::InitInstance() {
    // Unattended mode is known before anything can end the run, so that
    // every way out gives its exit code.
    {
        CAppCommandLine early(m_strInstallPath);
        early.Parse(m_args);
        m_bQuiet = early.m_bQuiet;
        // Nobody is there to see a switch ignored: an unattended run does
        // only what its command line says, or nothing.
        if (m_bQuiet && !_AcceptUnattendedCommandLine(early)) {
            m_nExitCode = kQuietInvalidCommandLine;
            return false;
        }
    }

    // 1. The GUI toolkit.
    if (!m_services.shell->Initialise()) {
        const std::string why = m_services.shell->InitialiseFailure();
        m_services.shell->ShowMessage(why.empty() ? String(resources::IDS_OLE_INIT_FAILED) : why,
                                      IAppShell::Icon::Exclamation);
        m_nExitCode = 1;
        return false;
    }

    // 2.
    std::string commandLine = platform::QuoteArgument(m_strInstallAppPath);
    if (!m_args.empty()) {
        commandLine += " " + DescribeCommandLine(m_args);
    }
    LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxInit, "Running InstallOmbra with cmdline: %s",
               commandLine.c_str());

    // 3. The setup folder, where downloads and a local copy of the program go.
    if (!_PrepareSetupFolder()) {
        m_nExitCode = 1;
        return false;
    }

    // 4.
    if (!_InitTelemetry()) {
        m_nExitCode = 1;
        return false;
    }

    // 5.
    _ReadVersionResource();

    // 6. Dialogs and strings are always in language 1033.
    LogMessage(LOG_LEVEL_VERBOSE, kSysApp, kCtxInit, "Thread Locale was: %u", 1033u);
    LogMessage(LOG_LEVEL_VERBOSE, kSysApp, kCtxInit, "Thread UI language is now: %u", 1033u);
    m_wLanguageId = 1033;

    // 7. One instance per logon session; a second one ends silently.
    m_singleInstance = std::make_unique<platform::CSingleInstance>(m_services.folders->RuntimeDir(),
                                                                   kSingleInstanceName);
    if (!m_singleInstance->Acquire()) {
        m_singleInstance.reset();
        LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxInit,
                   "Another instance is running; this one ends.");
        if (m_bQuiet) {
            std::printf("Another Ombra Setup is running; this one ends.\n");
            std::fflush(stdout);
        }
        m_nExitCode = kQuietAnotherInstall;
        return false;
    }

    // 9.
    Metric().RecordDataPoint("InstallOmbra Version", m_strNewestInstallerVersion);
    m_strRegistryKey = String(resources::IDS_REGISTRY_KEY);

    // 11.
    if (_LoadResources() != 0) {
        m_services.shell->ShowMessage(
            "Ombra Setup was not able to load the proper resources and cannot continue.\n\n"
            "Please contact technical support for guidence.",
            IAppShell::Icon::Exclamation);
        m_nExitCode = 1;
        return false;
    }

    // 12.
    if (!_ProcessCommandLine()) {
        return false;
    }

    // 13.
    if (_RunFromLocalCopy()) {
        return false;
    }

    // How this run starts its privileged helper when it needs one: this
    // very program file, through the elevation command (from a download,
    // the unpacked program, not the download). A person may be asked for a
    // password meanwhile, so the wait for it is long but bounded.
    helper::SetStarter(
        [elevator = ElevationCommand(),
         program = m_services.system->RunningProgramPath().string()](std::string* why) {
            return helper::CHelperClient::Launch(elevator, program, why, std::chrono::minutes(5));
        });

    // 14.
    _LoadGraphics();

    // 15.
    Metric().RecordDataPoint("m_nStartPage", m_nStartPage);

    // 16. What is installed already decides the install path of an update
    // and the pages' upgrade and downgrade notes, so it is known before the
    // dialog shows its first page.
    DetermineUpdate(true);

    // 17. The update reminder.
    if (!m_bUpdate) {
        ClearUpdateReminder();
    } else if (IsUpdateSnoozed()) {
        LogMessage(LOG_LEVEL_VERBOSE, kSysApp, kCtxInit,
                   "Invoked as update, but still snoozing.  Exiting.");
        return false;
    }

    // 18.
    if (m_bUpdate && !m_strInstalledPath.empty()) {
        m_strInstallPath = m_strInstalledPath;
        LogMessage(LOG_LEVEL_VERBOSE, kSysApp, kCtxInit, "Updating Ombra at path: %s",
                   m_strInstallPath.c_str());
    }

    // 19. A run that skips the self-update check but still lacks the rights
    // it needs asks for them now, through its privileged helper, and goes on
    // as the user; without them it ends.
    if (m_bSkipCheck && IsWindowsVistaOrLater() && m_bRequiresElevation && !IsProcessElevated() &&
        !ObtainRights()) {
        FailForLackOfRights();
    } else {
        m_services.shell->RunMainDialog();
    }

    // 20.
    return false;
}

bool CInstallOmbraApp::StopWorkers() {
    const size_t running = m_workers.Running();
    const std::shared_ptr<IAppShell> shell = m_services.shell;
    if (m_workers.StopAll(kWorkerStopBound, [shell] {
            if (shell) {
                shell->ProcessEvents();
            }
        })) {
        if (running > 0) {
            LogMessage(LOG_LEVEL_TRACE, kSysApp, "CInstallOmbraApp::StopWorkers",
                       "%d running step(s) stopped.", static_cast<int>(running));
        }
        return true;
    }
    LogMessage(LOG_LEVEL_ERROR, kSysApp, "CInstallOmbraApp::StopWorkers",
               "%d step(s) still running after %d seconds.", static_cast<int>(m_workers.Running()),
               static_cast<int>(kWorkerStopBound.count()));
    return false;
}

int CInstallOmbraApp::ExitInstance() {
    // Nothing a worker uses goes away before it has ended.
    m_bWorkersOutlived = !StopWorkers();
    if (m_bRelaunchAtExit) {
        if (!m_bRestarting) {
            m_nStartPage = 0;
        }
        // The new instance runs as the user, as this one does, and obtains
        // its rights through a helper of its own.
        RelaunchWithElevation(false, "");
    }
    if (m_singleInstance) {
        m_singleInstance->Release();
        m_singleInstance.reset();
    }
    if (m_bQuiet && m_relaunched) {
        _FinishQuietRun();
    } else if ((m_bRelaunchAtExit && !m_relaunched) || m_nExitCode == 1) {
        // The relaunch could not start, or start-up failed.
        m_nExitCode = kQuietFailed;
    }
    // The helper ends once its channel closes.
    helper::Shutdown();
    LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxExit, "Exiting");
    return m_nExitCode;
}

void CInstallOmbraApp::_FinishQuietRun() {
    // The new instance carries on with the same unattended run; its result
    // is this run's result, for whoever started this one.
    LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxExit, "Waiting for the relaunched instance %d to end.",
               static_cast<int>(*m_relaunched));
    const std::optional<int> code =
        m_services.launcher->Wait(*m_relaunched, std::chrono::milliseconds::max());
    m_nExitCode = code.value_or(kQuietFailed);
    LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxExit, "The relaunched instance ended with %d.",
               m_nExitCode);
}

CKVMetric& CInstallOmbraApp::Metric() const {
    return m_services.metric ? *m_services.metric : CKVMetric::Instance();
}

bool CInstallOmbraApp::_InitTelemetry() {
    // 1.
    LogMessage(LOG_LEVEL_VERBOSE, kSysApp, kCtxTelemetry, "Initializing Telemetry");

    // 2.
    CKVMetric& metric = Metric();
    m_services.shell->InstallTelemetryHooks(metric);

    // 3.
    metric.SetDocumentAttributes("InstallOmbra", "", "InstallOmbra");

    // 4. Finished files are sent at the end of the run; nothing to do now.
    const auto company = resources::LoadString(resources::IDS_TELEMETRY_CLIENT);
    const auto product = resources::LoadString(resources::IDS_PRODUCT_NAME);
    if (!company || !product) {
        return false;
    }
    metric.StartRecording([](const std::string&) {}, CKVMetric::kSizeLimit, *company, *product);

    // 5.
    LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxTelemetry, "Telemetry initialized");

    // 6. The operating system's version: the kernel's major and minor
    // number, the distribution's point release as the service pack.
    metric.RecordDataPoint("Laguage ID", m_wLanguageId);
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(m_services.system->KernelVersion().c_str(), "%u.%u", &major, &minor) == 2) {
        metric.RecordDataPoint("dwMajorVersion", major);
        metric.RecordDataPoint("dwMinorVersion", minor);
        metric.RecordDataPoint("wServicePackMajor", m_services.system->ServicePack());
        metric.RecordDataPoint("wServicePackMinor", 0);
        metric.RecordDataPoint("wSuiteMask", 0);
        // A workstation.
        metric.RecordDataPoint("wProductType", 1);
    }
    const auto [dpiX, dpiY] = m_services.shell->ScreenDpi();
    metric.RecordDataPoint("DPI X", dpiX);
    metric.RecordDataPoint("DPI Y", dpiY);
    std::string machineGuid = m_services.system->MachineGuid();
    if (machineGuid.empty()) {
        LogMessage(LOG_LEVEL_ERROR, kSysApp, kCtxTelemetry, "Error recording machine guid");
    } else {
        if (machineGuid.size() > 260) {
            machineGuid.resize(260);
        }
        metric.RecordDataPoint("Machine GUID", machineGuid);
    }
    // The proxy password is masked, as in the log.
    metric.RecordDataPoint("Command Line", DescribeCommandLine(m_args));

    // 7.
    return true;
}

bool CInstallOmbraApp::_PrepareSetupFolder() {
    fs::path folder;
    if (!GetSetupFolder(folder)) {
        return false;
    }
    platform::CUserFileAccess access;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(folder, ec);
    }
    if (!fs::is_directory(folder, ec)) {
        LogMessageWithError(static_cast<uint32_t>(ec.value()), LOG_LEVEL_ERROR, kSysApp, kCtxInit,
                            "Unable to create the setup folder %s.", folder.c_str());
        return false;
    }
    return true;
}

void CInstallOmbraApp::_ReadVersionResource() {
    // The version of the program that runs: started from a download, the
    // unpacked program's.
    if (auto info = platform::ReadVersionInfo(m_services.system->RunningProgramPath())) {
        m_strNewestInstallerVersion = info->fileVersion;
        m_strInstallerRequestVersion = info->productVersion;
    }
    if (m_strNewestInstallerVersion.empty()) {
        LogMessage(LOG_LEVEL_ERROR, kSysApp, kCtxInit,
                   "Couldn't get product version from resources.");
    } else {
        LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxInit,
                   " Installer file version is %s. Installer product version is %s",
                   m_strNewestInstallerVersion.c_str(), m_strInstallerRequestVersion.c_str());
    }
}

int CInstallOmbraApp::_LoadResources() {
    // 1.
    m_strInstallAppPath = m_services.system->ExecutablePath().string();
    if (m_strInstallAppPath.empty()) {
        return 1;
    }
    Metric().RecordDataPoint("m_strInstallAppPath", m_strInstallAppPath);

    // 2. The program's own fonts.
    if (!m_services.shell->LoadFonts()) {
        return 1;
    }

    // 3.
    const auto folderName = resources::LoadString(resources::IDS_INSTALL_FOLDER_NAME);
    if (!folderName) {
        return 1;
    }
    m_strDefaultInstallPath = (m_services.folders->ProgramFiles() / *folderName).string();
    m_strInstallPath = m_strDefaultInstallPath;

    // 4.
    m_strInstalledVersion = String(resources::IDS_DEFAULT_INSTALLED_VERSION);
    Metric().RecordDataPoint("m_strInstalledVersion", m_strInstalledVersion);

    // 5. The executable's name selects the edition.
    m_nNewProductCode = 405;
    const std::string name = ToLower(ExecutableBaseName(m_strInstallAppPath));
    bool marked = true;
    if (name.find("omt") != std::string::npos) {
        m_nNewProductCode = 405;
    } else if (name.find("omu") != std::string::npos) {
        m_nNewProductCode = 411;
    } else {
        marked = false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxResources,
               marked ? "Setting product code from filename: %s"
                      : "No product code detected in filename: %s",
               m_strInstallExeName.c_str());
    Metric().RecordDataPoint("m_nNewProductCode", m_nNewProductCode);

    // 6.
    const auto vendor = resources::LoadString(resources::IDS_PYLON_VENDOR);
    const auto language = resources::LoadString(resources::IDS_PYLON_LANGUAGE);
    if (!vendor || !language) {
        return 1;
    }
    m_strPylonVendor = *vendor;
    m_strPylonLangId = *language;
    Metric().RecordDataPoint("m_strPylonLangId", m_strPylonLangId);
    return 0;
}

bool CInstallOmbraApp::_RunFromLocalCopy() {
    const fs::path started = m_strInstallAppPath;
    if (m_services.drives->GetDriveType(started.parent_path()) == platform::DriveType::Fixed) {
        return false;
    }
    fs::path folder;
    if (!GetSetupFolder(folder)) {
        LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSysApp, kCtxInit,
                            "Unable to get the setup folder.");
        return false;
    }
    platform::CUserFileAccess access;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A program unpacked from the download needs the libraries and plugins
    // beside it: its whole folder is copied.
    const fs::path program = started.parent_path();
    const bool unpacked =
        fs::is_directory(program / "lib", ec) && fs::is_regular_file(program / "qt.conf", ec);
    const fs::path copy =
        unpacked ? folder / program.filename() / started.filename() : folder / started.filename();

    // A setup folder that is itself on such a drive (a home folder on a
    // network share) holds the copy we were started from: carry on here
    // instead of copying the file onto itself and relaunching for ever.
    if (fs::equivalent(started, copy, ec)) {
        return false;
    }
    ec.clear();
    if (unpacked) {
        fs::copy(program, copy.parent_path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    } else {
        fs::copy_file(started, copy, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
        LogMessage(LOG_LEVEL_ERROR, kSysApp, kCtxInit, "Unable to copy installer exe from %s to %s",
                   started.c_str(), copy.c_str());
        return false;
    }
    m_strInstallAppPath = copy.string();

    // A runtime setup carried beside the program goes along.
    const fs::path install = started.parent_path() / "Install";
    std::vector<fs::path> runtimeSetups;
    for (const auto& entry : fs::directory_iterator(install, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(ec) && name.rfind("dotNetFx", 0) == 0 && name.size() >= 12 &&
            name.compare(name.size() - 4, 4, ".exe") == 0) {
            runtimeSetups.push_back(entry.path());
        }
    }
    if (!runtimeSetups.empty()) {
        std::sort(runtimeSetups.begin(), runtimeSetups.end());
        fs::copy_file(runtimeSetups.front(), folder / runtimeSetups.front().filename(),
                      fs::copy_options::overwrite_existing, ec);
    }
    RelaunchWithElevation(false, "");
    return true;
}

void CInstallOmbraApp::_LoadGraphics() {
    // Each picture is loaded by the page that shows it, when that page is
    // made: the first page shows before the others are.
    LogMessage(LOG_LEVEL_TRACE, kSysApp, kCtxGraphics, "_LoadGraphics() using %u.",
               static_cast<unsigned>(m_wLanguageId));
}

bool CInstallOmbraApp::IsWindowsXPSP3OrLater() const {
    return m_services.system->IsXPSP3OrLater();
}

bool CInstallOmbraApp::IsWindowsVistaOrLater() const {
    return m_services.system->IsVistaOrLater();
}

bool CInstallOmbraApp::_AcceptUnattendedCommandLine(const CAppCommandLine& commandLine) const {
    std::vector<std::string> refusals;
    for (const std::string& unknown : commandLine.m_unknownSwitches) {
        refusals.push_back("Unknown switch: " + unknown);
    }
    for (const std::string& missing : commandLine.m_switchesWithoutValue) {
        refusals.push_back("The switch " + missing + " needs a value.");
    }
    // Consent is said plainly, or not at all.
    if (!commandLine.m_strSentryNet.empty() && commandLine.m_strSentryNet != "0" &&
        commandLine.m_strSentryNet != "1") {
        refusals.push_back("The switch /SENTRYNET takes 1 (join) or 0 (do not join).");
    }
    // Demonstration mode shows the pages for a person and never ends.
    if (commandLine.m_nDemo > 0) {
        refusals.push_back("The switch /demo runs only with the wizard, not unattended.");
    }
    for (const std::string& refusal : refusals) {
        LogMessage(LOG_LEVEL_ERROR, kSysApp, kCtxInit, "%s", refusal.c_str());
        std::printf("%s\n", refusal.c_str());
    }
    if (!refusals.empty()) {
        std::printf("Result: %d (invalid command line)\n", kQuietInvalidCommandLine);
        std::fflush(stdout);
    }
    return refusals.empty();
}

bool CInstallOmbraApp::ObtainRights() {
    if (IsProcessElevated()) {
        return true;
    }
    std::string why = "this run has no way to obtain administrator rights";
    m_bRightsObtained = m_services.obtainRights && m_services.obtainRights(&why);
    if (m_bRightsObtained) {
        LogMessage(LOG_LEVEL_TRACE, kSysApp, "CInstallOmbraApp::ObtainRights",
                   "The privileged helper is ready.");
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSysApp, "CInstallOmbraApp::ObtainRights",
                   "Administrator rights could not be obtained: %s", why.c_str());
    }
    return m_bRightsObtained;
}

void CInstallOmbraApp::FailForLackOfRights() {
    m_services.shell->ShowMessage(
        "Ombra Setup needs administrator rights to install Ombra, and they were not given. "
        "Start Ombra Setup again and allow it to make changes to this computer.",
        IAppShell::Icon::Exclamation);
    m_nExitCode = kQuietFailed;
    m_bRelaunchAtExit = false;
}

bool CInstallOmbraApp::IsProcessElevated() const {
    return IsWindowsVistaOrLater() && (m_services.system->IsProcessElevated() || m_bRightsObtained);
}

bool CInstallOmbraApp::GetSetupFolder(fs::path& folder) const {
    const auto local = m_services.folders->LocalAppData();
    const auto below = resources::LoadString(resources::IDS_SETUP_FOLDER);
    if (!local || !below) {
        return false;
    }
    // The string names the folder below the data folder with backslashes.
    std::string relative = *below;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    while (!relative.empty() && relative.front() == '/') {
        relative.erase(relative.begin());
    }
    folder = *local / relative;
    return true;
}

std::string CInstallOmbraApp::ProgramKey() const {
    const std::string key =
        m_strRegistryKey.empty() ? String(resources::IDS_REGISTRY_KEY) : m_strRegistryKey;
    return "SOFTWARE\\" + key + "\\InstallOmbra";
}

bool CInstallOmbraApp::IsUpdateSnoozed() {
    const auto until =
        m_services.settings->QueryValue(platform::Hive::User, ProgramKey(), kRemindTime);
    if (!until || until->type != platform::ValueType::Qword) {
        return false;
    }
    const auto* seconds = std::get_if<uint64_t>(&until->data);
    return seconds != nullptr && static_cast<int64_t>(*seconds) >= m_services.now();
}

bool CInstallOmbraApp::ClearUpdateReminder() {
    return m_services.settings->DeleteValue(platform::Hive::User, ProgramKey(), kRemindTime);
}

namespace {

constexpr const char* kCtxDetermine = "CInstallOmbraApp::DetermineUpdate";
constexpr const char* kSysProduct = "InstallOmbra";
// Where the maker's other product leaves its name.
constexpr const char* kServiceKey = "Software\\KVAMSvc";
constexpr size_t kMaxProductValue = 260;

// The update-service section is usable when it names the product and a
// vendor to adopt.
bool IsValidPYLONConfig(const KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig& settings) {
    const auto& pylon = settings.m_PYLONConfig;
    return settings.m_bPYLONConfigPresent && pylon.m_nProductID.IsSet() &&
           pylon.m_strVendor.IsSet() && !pylon.m_strVendor.Get().empty();
}

bool EqualsNoCase(const std::string& left, const std::string& right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

bool CInstallOmbraApp::DetermineUpdate(bool adoptInstalledEdition) {
    LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine, "Entering");
    platform::ISettingsStore& settings = *m_services.settings;
    auto installed = [&](int32_t code) {
        return CVInstallHelper::IsProductCodeInstalled(code, settings);
    };

    // 1. The installer records; the first match wins.
    if (installed(410)) {
        m_nInstalledProductCode = 410;
        m_bUpgrade = true;
        m_bDowngrade = false;
    } else if (installed(411)) {
        m_nInstalledProductCode = 411;
        if (adoptInstalledEdition) {
            m_nNewProductCode = 411;
        }
        if (m_nNewProductCode == 405) {
            m_bDowngrade = false;
            m_bUpgrade = false;
        }
    } else if (installed(405)) {
        m_nInstalledProductCode = 405;
        if (adoptInstalledEdition) {
            m_nNewProductCode = 405;
        }
        if (m_nNewProductCode == 411) {
            m_bDowngrade = true;
            m_bUpgrade = false;
        }
    } else {
        for (const int32_t older : {402, 495, 401}) {
            if (installed(older)) {
                m_nInstalledProductCode = older;
                m_bDowngrade = true;
                m_bUpgrade = false;
                break;
            }
        }
    }

    // 2.
    if (m_nInstalledProductCode != 0) {
        CVInstalledProgram program;
        program.m_nProductCode = m_nInstalledProductCode;
        if (CVInstallHelper::GetInstalledProgramInfo(program, settings)) {
            m_strInstalledVersion = program.m_strVersion;
            m_strInstalledPath = program.m_strInstallLocation;
        } else {
            LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine,
                       "GetOmbraInstallInfo() failed after getting installed product code.");
        }
    }

    // 3.
    LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine,
               "Based on MSI: m_nInstalledProductCode: %u.  m_nNewProductCode: %u.",
               static_cast<unsigned>(m_nInstalledProductCode),
               static_cast<unsigned>(m_nNewProductCode));
    LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine, "Based on MSI: m_bDowngrade = %u.",
               static_cast<unsigned>(m_bDowngrade));
    LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine, "Based on MSI: m_bUpgrade = %u.",
               static_cast<unsigned>(m_bUpgrade));

    // 4. and 5. The service's own settings; the connection lasts for this
    // one question.
    bool result = false;
    KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig serviceSettings;
    bool answered = false;
    if (m_services.productService) {
        answered = m_services.productService->ReadSoftwareUpdateSettings(serviceSettings);
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSysProduct, "CServerConnection::SynchronizeConnectionState",
                   "Failed to get the ServerConnection instance.");
    }
    if (answered) {
        if (!IsValidPYLONConfig(serviceSettings)) {
            LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine,
                       "WARNING: IsValidPYLONConfig() returned false.  ");
        } else {
            const auto& pylon = serviceSettings.m_PYLONConfig;
            LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine,
                       "Replacing PYLON Vendor \"%s\" with \"%s\"", m_strPylonVendor.c_str(),
                       pylon.m_strVendor.Get().c_str());
            if (!m_bVendorOverridden) {
                m_strPylonVendor = pylon.m_strVendor.Get();
            }
            m_nInstalledProductCode = static_cast<int>(pylon.m_nProductID.Get());
            if (m_nInstalledProductCode == 405) {
                if (m_nNewProductCode != 405) {
                    m_bDowngrade = true;
                    m_bUpgrade = false;
                }
                result = true;
            } else if (m_nInstalledProductCode == 411) {
                if (m_nNewProductCode != 411) {
                    m_bUpgrade = true;
                    m_bDowngrade = false;
                }
                result = true;
            } else {
                LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine,
                           "Unrecognized ProductID code from PYLONConfig: %d",
                           m_nInstalledProductCode);
            }
        }
    } else {
        // 6. The maker's other product leaves only its name behind.
        const std::optional<std::string> product =
            settings.GetString(platform::Hive::Machine, kServiceKey, "Product");
        if (product && product->size() <= kMaxProductValue && EqualsNoCase(*product, "watchpost")) {
            m_bUpgrade = true;
            m_nInstalledProductCode = 410;
            result = true;
        }
    }

    // 7.
    LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine,
               "Based on Service/Registry: m_nInstalledProductCode: %u.  m_nNewProductCode: %u.",
               static_cast<unsigned>(m_nInstalledProductCode),
               static_cast<unsigned>(m_nNewProductCode));
    LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine,
               "Based on Service/Registry: m_bDowngrade = %u.",
               static_cast<unsigned>(m_bDowngrade));
    LogMessage(LOG_LEVEL_VERBOSE, kSysProduct, kCtxDetermine,
               "Based on Service/Registry: m_bUpgrade = %u.", static_cast<unsigned>(m_bUpgrade));
    return result;
}
