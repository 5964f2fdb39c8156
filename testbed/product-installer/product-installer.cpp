// The product's installer package of the testbed:
//
//   <name> -s -v"INSTALLDIR=\"D\" BASTIONAGENT=\"D/Bastion 10 Agent\" /qn /norestart"
//
// Records its arguments, one per line, in D/.installer-args, installs the
// product into D (the folders, the product window stand-in kvamui, the
// installer records of edition 405 in the version its own file name carries
// ("OmbraSetup-7.2.0.0.bin" installs 7.2.0.0; 7.1.0.0 when the name carries
// none), the service's machine
// values and the configuration documents a fresh install has), starts the
// product service stand-in unless its name already has an owner on the
// system bus, and reports its result code as decimal text on descriptor 3
// (when open) and, as far as it fits, as its exit status.
//
// The environment steers it:
//   OMBRA_TESTBED_INSTALLER_RESULT  the result code (default 0); 3010 installs
//                                   and asks for a restart, any other code
//                                   but 0 installs nothing
//   OMBRA_TESTBED_INSTALLER_LOG     with result 1603: "marker" writes the
//                                   installer's log with the failing action's
//                                   "Return value 3." line, "nomarker" writes
//                                   it without; unset writes none
//   OMBRA_TESTBED_INSTALLER_HOLD    a path: the installer waits (at most a
//                                   minute) until it exists before it ends
//   OMBRA_PRODUCT_PAYLOAD           the folder holding product-service and
//                                   kvamui; else the installer's own folder
//                                   when they are there, else the build's
//
// It also records who ran it, in D/.installer-process: "uid=<effective
// uid>", "exe=<the file it ran from>", "home=<HOME>" and "xdg=<variable>"
// for each XDG_ variable of its environment, one per line.

#include "platform/Folders.h"
#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "product/ProductBus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kResultFd = 3;
constexpr int kFatalError = 1603;
constexpr int kInvalidCommandLine = 1639;
constexpr int kSuccessRestart = 3010;

constexpr const char* kServiceKey = "Software\\KVAMSvc";
constexpr const char* kProductGuid = "{6F1D2B84-3A5C-4E0B-9C7D-405071000000}";
constexpr int kProductCode = 405;

void Warn(const std::string& message) {
    std::fprintf(stderr, "product-installer: %s\n", message.c_str());
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Writes a document of a fresh install, leaving one that exists alone.
void WriteDocument(const fs::path& folder, const char* name, const std::string& text) {
    const fs::path path = folder / name;
    if (!fs::exists(path) && !WriteText(path, text)) {
        Warn("cannot write " + path.string());
    }
}

// The code goes out through the result channel when there is one; the exit
// status carries it as far as 8 bits allow.
[[noreturn]] void Finish(int code) {
    if (::fcntl(kResultFd, F_GETFD) != -1) {
        const std::string text = std::to_string(code) + "\n";
        if (::write(kResultFd, text.data(), text.size()) < 0) {
            Warn("cannot write the result code");
        }
        ::close(kResultFd);
    }
    std::exit(code >= 0 && code <= 255 ? code : 1);
}

// The properties of the -v text: NAME=value words, quotes grouping.
std::optional<std::map<std::string, std::string>> ParseArguments(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "-s" || std::string(argv[2]).rfind("-v", 0) != 0) {
        return std::nullopt;
    }
    std::map<std::string, std::string> properties;
    for (const std::string& word : platform::SplitCommandLine(std::string(argv[2]).substr(2))) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) {
            properties[word.substr(0, equals)] = word.substr(equals + 1);
        } else {
            properties[word] = "";
        }
    }
    if (properties["INSTALLDIR"].empty() || properties["BASTIONAGENT"].empty()) {
        return std::nullopt;
    }
    return properties;
}

// The installer's log of a failed install, in the temporary folder the
// setup program uses, under the name the edition's package gives it: the
// character after the first '.' of the package's name picks it.
void WriteFailureLog(const std::string& packageName, bool withMarker) {
    const size_t dot = packageName.find('.');
    const char edition = dot == std::string::npos
                             ? (packageName.empty() ? '\0' : packageName[0])
                             : (dot + 1 < packageName.size() ? packageName[dot + 1] : '\0');
    const char* name = edition == '7'   ? "OmbraPremiumInstaller.log"
                       : edition == '4' ? "KelvaneOmbraInstaller.log"
                                        : "OrrinOmbraPremiumInstaller.log";
    std::string text = "=== Verbose logging started ===\r\n"
                       "Action start: InstallServices.\r\n"
                       "Error 1920. Service 'Ombra Service' failed to start.\r\n"
                       "Info: rolling back the service installation.\r\n"
                       "MSI (s): Product: Ombra -- Installation failed.\r\n";
    if (withMarker) {
        text += "Action ended: InstallServices. Return value 3.\r\n";
    }
    text += "=== Verbose logging stopped ===\r\n";
    // The installer writes its log as UTF-16LE with a byte-order mark.
    std::string bytes = "\xFF\xFE";
    for (char c : text) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    const fs::path folder = platform::CFolders().Temp();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!WriteText(folder / name, bytes)) {
        Warn("cannot write the installer log in " + folder.string());
    }
}

void WaitForHold() {
    const std::string hold = Env("OMBRA_TESTBED_INSTALLER_HOLD");
    if (hold.empty()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(hold) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ServiceHasOwner(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString name = QStringLiteral("product-installer");
    bool owned = false;
    {
        QDBusConnection bus = product::ConnectToSystemBus(name);
        if (bus.isConnected() && bus.interface()) {
            owned =
                bus.interface()->isServiceRegistered(QString::fromLatin1(product::kServiceName));
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return owned;
}

// Starts the service stand-in in a session of its own, so that it outlives
// the installer, and waits until it serves.
void StartService(const fs::path& payload, const fs::path& state) {
    const fs::path program = payload / "product-service";
    const fs::path output = state / "product-service.out";
    const pid_t pid = ::fork();
    if (pid < 0) {
        Warn("cannot start the product service");
        return;
    }
    if (pid == 0) {
        ::setsid();
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
            ::_exit(127);
        }
        // The result channel and everything else stays with the installer.
        ::close_range(3, ~0U, 0);
        const std::string stateArg = state.string();
        ::execl(program.c_str(), program.c_str(), "--state", stateArg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(output);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (text.find("READY") != std::string::npos) {
            return;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            Warn("the product service ended at once: " + text);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Warn("the product service did not get ready");
}

// The version an installer package of this name installs: a newer package
// differs by its name only, so that a test can offer one and see it installed.
struct ProductVersion {
    std::string text = "7.1.0.0";
    std::string major = "7";
    std::string minor = "1";
};

ProductVersion VersionOfPackage(const std::string& name) {
    static const std::regex pattern(R"(-(\d+)\.(\d+)\.(\d+)\.(\d+)(\.|$))");
    ProductVersion version;
    std::smatch match;
    if (std::regex_search(name, match, pattern)) {
        version.major = match[1];
        version.minor = match[2];
        version.text =
            match[1].str() + "." + match[2].str() + "." + match[3].str() + "." + match[4].str();
    }
    return version;
}

void Install(const fs::path& folder, const fs::path& agentFolder, const fs::path& payload, int argc,
             char** argv) {
    fs::create_directories(agentFolder);
    if (fs::exists(payload / "kvamui")) {
        fs::copy_file(payload / "kvamui", folder / "kvamui", fs::copy_options::overwrite_existing);
    }

    platform::CSettingsStore settings;
    const ProductVersion version = VersionOfPackage(fs::path(argv[0]).filename().string());
    const std::map<std::string, std::string> properties = {
        {"ProductName", "Ombra"},        {"Publisher", "Ombra"},
        {"VersionString", version.text}, {"State", "5"},
        {"VersionMajor", version.major}, {"VersionMinor", version.minor},
        {"InstalledLanguage", "1033"},   {"InstallLocation", folder.string()},
    };
    if (!CVInstallHelper::RegisterInstalledProduct(
            settings, CVInstallHelper::UpgradeCodeOf(kProductCode), kProductGuid, properties)) {
        Warn("cannot write the installer records");
    }
    if (!settings.SetString(platform::Hive::Machine, kServiceKey, "INSTALLDIR", folder.string())) {
        Warn("cannot write INSTALLDIR");
    }
    // The setup program replaces this with its own name once we are done; an
    // earlier install's name stays.
    if (!settings.GetString(platform::Hive::Machine, kServiceKey, "InstallEXEName")) {
        settings.SetString(platform::Hive::Machine, kServiceKey, "InstallEXEName",
                           "InstallOmbra.exe");
    }

    // The documents a fresh install has; the service creates the others,
    // and the definitions come later.
    const fs::path state = platform::CFolders().CommonAppData() / "Ombra";
    fs::create_directories(state);
    WriteDocument(state, "ServiceConfig.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<ServiceConfig SchemaVersion=\"4.0.0\" DefaultConfig=\"true\" "
                  "SiteID=\"1500\" OptInToSentryNet=\"false\" EmailAV=\"0\"/>\n");
    WriteDocument(state, "DefinitionUpdateConfig.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<DefinitionUpdateConfig SchemaVersion=\"4.0.0\" DefaultConfig=\"true\" "
                  "Enabled=\"true\" UpdateInterval=\"1\"/>\n");
    WriteDocument(state, "SoftwareUpdateConfig.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<SoftwareUpdateConfig SchemaVersion=\"4.0.0\" DefaultConfig=\"true\" "
                  "UpdateInterval=\"48\" Enabled=\"true\"/>\n");
    if (!WriteText(state / "InstallFolder", folder.string())) {
        Warn("cannot write InstallFolder");
    }

    if (!ServiceHasOwner(argc, argv)) {
        StartService(payload, state);
    }
}

} // namespace

int main(int argc, char** argv) {
    const auto properties = ParseArguments(argc, argv);
    if (!properties) {
        Warn("usage: <package> -s -v\"INSTALLDIR=\\\"D\\\" BASTIONAGENT=\\\"D/...\\\" ...\"");
        Finish(kInvalidCommandLine);
    }
    const fs::path folder = properties->at("INSTALLDIR");
    const fs::path agentFolder = properties->at("BASTIONAGENT");

    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string record;
    for (int i = 0; i < argc; ++i) {
        record += std::string(argv[i]) + "\n";
    }
    if (!WriteText(folder / ".installer-args", record)) {
        Warn("cannot record the arguments in " + folder.string());
    }

    const std::string result = Env("OMBRA_TESTBED_INSTALLER_RESULT");
    const int code = result.empty() ? 0 : std::atoi(result.c_str());

    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::string process = "uid=" + std::to_string(::geteuid()) + "\nexe=" + self.string() +
                          "\nhome=" + Env("HOME") + "\n";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "XDG_", 4) == 0) {
            process += std::string("xdg=") + *entry + "\n";
        }
    }
    if (!WriteText(folder / ".installer-process", process)) {
        Warn("cannot record the process in " + folder.string());
    }
    fs::path payload = Env("OMBRA_PRODUCT_PAYLOAD");
    if (payload.empty()) {
        payload = self.parent_path();
        if (!fs::exists(payload / "product-service", ec)) {
            payload = OMBRA_TESTBED_PAYLOAD_DIR;
        }
    }

    if (code == 0 || code == kSuccessRestart) {
        try {
            Install(folder, agentFolder, payload, argc, argv);
        } catch (const std::exception& e) {
            Warn(std::string("installation failed: ") + e.what());
            Finish(kFatalError);
        }
    } else if (code == kFatalError) {
        const std::string log = Env("OMBRA_TESTBED_INSTALLER_LOG");
        if (log == "marker" || log == "nomarker") {
            WriteFailureLog(fs::path(argv[0]).filename().string(), log == "marker");
        }
    }
    WaitForHold();
    Finish(code);
}
