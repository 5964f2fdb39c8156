// A whole unattended install on loopback with a 256 MiB product package,
// against the sum of the parts no installer can avoid, each measured in the
// same run: fetching the package with curl -o, md5sum of it, and the
// product installer stand-in run alone with the command line the install
// gives it. Each figure is the median of five runs, each whole install in a
// fresh tree of its own; prints each median and the ratio whole / sum
// (target: at most 1.3).
//
// Runs as root (as the tests do): an unprivileged install would relaunch
// itself through the elevation command.

#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "product/ProductBus.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/support/LogLines.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Sandbox.h"
#include "trust/EmbeddedSignature.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace ombra::test;

namespace {

constexpr std::uintmax_t kPackageBytes = std::uintmax_t{256} << 20;
constexpr const char* kPackageName = "OmbraSetup-7.1.0.0.bin";
constexpr const char* kProgramKey = "SOFTWARE\\Ombra\\InstallOmbra";
constexpr auto kBound = std::chrono::minutes(10);

struct Timed {
    int status = -1;
    double seconds = 0;
};

// Runs argv to its end with its output in a file; the exit status and the
// wall time.
Timed Run(const std::vector<std::string>& argv, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    Timed timed;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        return timed;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timed.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return timed;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "install_bench: %s\n", what);
    }
    return ok;
}

// The product installer with padding appended up to the package size, then
// signed. The loader maps an executable by its program headers, so the
// trailing bytes change nothing in how it runs.
bool MakePackage(const fs::path& folder, fs::path& package, fs::path& certificate) {
    const fs::path publisher = folder / "publisher";
    package = folder / kPackageName;
    certificate = publisher / "cert.pem";
    fs::copy_file(PRODUCT_INSTALLER_EXE, package, fs::copy_options::overwrite_existing);
    {
        std::ofstream out(package, std::ios::binary | std::ios::app);
        const std::string block(1 << 20, '\0');
        std::uintmax_t size = fs::file_size(PRODUCT_INSTALLER_EXE);
        while (size + block.size() <= kPackageBytes) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            size += block.size();
        }
        out.write(block.data(), static_cast<std::streamsize>(kPackageBytes - size));
        if (!Check(static_cast<bool>(out), "cannot pad the package")) {
            return false;
        }
    }
    const fs::path scratch = folder / "sign.out";
    if (!Check(Run({SIGN_FILE_EXE, "--make-publisher", publisher.string()}, scratch).status == 0,
               "cannot make a publisher") ||
        !Check(Run({SIGN_FILE_EXE, "--key", (publisher / "key.pem").string(), "--cert",
                    certificate.string(), package.string()},
                   scratch)
                       .status == 0,
               "cannot sign the package")) {
        return false;
    }
    fs::permissions(package, fs::perms::owner_exec, fs::perm_options::add);
    return Check(CVInstallHelper::VerifyEmbeddedSignatureWith(package, ReadFile(certificate)),
                 "the padded package's signature does not verify");
}

QDBusConnection Bus(const PrivateSystemBus& bus) {
    return QDBusConnection::connectToBus(QString::fromStdString(bus.Address()),
                                         QStringLiteral("install-bench"));
}

bool ServiceOwned(const PrivateSystemBus& bus) {
    return Bus(bus).interface()->isServiceRegistered(QString::fromLatin1(product::kServiceName));
}

// The product service the installer started is no child of ours: it is told
// to stop through the bus, and gone once its name has no owner.
bool StopService(const PrivateSystemBus& bus) {
    if (!ServiceOwned(bus)) {
        return true;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(product::kServiceName), product::ObjectPath(product::kObjTestbed),
        QString::fromLatin1(product::kTestbedInterface), QStringLiteral("Stop"));
    Bus(bus).call(call, QDBus::Block, 20000);
    return PollUntil([&] { return !ServiceOwned(bus); }, std::chrono::seconds(20));
}

constexpr int kRuns = 5;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "install_bench runs as root: an unprivileged install relaunches "
                             "through the elevation command\n");
        return 1;
    }
    Sandbox sandbox;
    sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen");
    const fs::path work = sandbox.Root() / "bench";
    fs::create_directories(work);

    fs::path package;
    fs::path certificate;
    std::printf("Making the %ju MiB signed package...\n", kPackageBytes >> 20);
    std::fflush(stdout);
    if (!MakePackage(work, package, certificate)) {
        return 1;
    }

    PrivateSystemBus bus({PRODUCT_BUS_POLICY});
    if (!Check(bus.Valid(), "no private system bus")) {
        return 1;
    }
    testbed::PylonService pylon;
    const testbed::PackageInfo served = pylon.AddPackageFile(kPackageName, package);
    pylon.SetManifest(-1, "SoftwareInstaller", "*", testbed::BuildManifest({}));
    pylon.SetManifest(
        -1, resources::String(resources::IDS_PYLON_SOFTWARE), "*",
        testbed::BuildManifest({testbed::Entry(kPackageName, "0", "7.1.0.0", false)}));
    pylon.AddPackage("defs-500.dat", std::string(4096, 'd'));
    pylon.SetManifest(-1, resources::String(resources::IDS_PYLON_THREATDEF), "*",
                      testbed::BuildManifest({testbed::Entry("defs-500.dat", "0", "500", false)}));

    // The parts, each alone, in a tree of their own: the installer records
    // the product as installed in its settings store, which the whole
    // install must not find.
    std::vector<double> curl;
    std::vector<double> md5;
    std::vector<double> installer;
    for (int run = 0; run < kRuns; ++run) {
        Sandbox parts;
        const fs::path fetched = parts.Root() / "fetched.bin";
        const Timed fetch = Run({"/usr/bin/curl", "-s", "-o", fetched.string(), served.url},
                                parts.Root() / "curl.out");
        const Timed digest =
            Run({"/usr/bin/md5sum", fetched.string()}, parts.Root() / "md5sum.out");
        if (!Check(fetch.status == 0 && fs::file_size(fetched) == fs::file_size(package),
                   "curl did not fetch the package") ||
            !Check(digest.status == 0 &&
                       ReadFile(parts.Root() / "md5sum.out").find(Lower(served.md5)) == 0,
                   "md5sum failed")) {
            return 1;
        }
        const fs::path scratchFolder = parts.Root() / "installer-alone";
        const std::string command = "OmbraSetup-7.1.0.0.bin -s -v\"INSTALLDIR=\\\"" +
                                    scratchFolder.string() + "\\\" BASTIONAGENT=\\\"" +
                                    (scratchFolder / "Bastion 10 Agent").string() +
                                    "\\\" /qn /norestart\"";
        std::vector<std::string> installerArgv = platform::SplitCommandLine(command);
        installerArgv[0] = package.string();
        const Timed alone = Run(installerArgv, parts.Root() / "installer.out");
        if (!Check(alone.status == 0, "the product installer alone failed") ||
            !Check(StopService(bus), "the product service did not stop")) {
            return 1;
        }
        curl.push_back(fetch.seconds);
        md5.push_back(digest.seconds);
        installer.push_back(alone.seconds);
    }

    // The whole install, from the program's start to its end, each time on
    // a machine of its own where the product is not installed yet.
    std::vector<double> whole;
    for (int run = 0; run < kRuns; ++run) {
        Sandbox machine;
        machine.SetEnv("QT_QPA_PLATFORM", "offscreen");
        platform::CSettingsStore store;
        if (!Check(store.SetString(platform::Hive::Machine, kProgramKey, "PylonUrl",
                                   pylon.BaseUrl()) &&
                       store.SetString(
                           platform::Hive::Machine, CVInstallHelper::kSignatureSettingsKey,
                           CVInstallHelper::kPublisherCertificatesValue, certificate.string()) &&
                       store.SetDword(platform::Hive::Machine, CVInstallHelper::kDotNet4FullKey,
                                      CVInstallHelper::kDotNet4InstallValue, 1),
                   "cannot write the machine settings")) {
            return 1;
        }
        machine.SetEnv("OMBRA_PRODUCT_PAYLOAD",
                       fs::path(PRODUCT_SERVICE_EXE).parent_path().string());
        machine.SetEnv("OMBRA_TESTBED_KVAMUI_RECORD",
                       (machine.Root() / "kvamui-starts.txt").string());
        const fs::path output = machine.Root() / "install.out";
        const Timed install = Run({INSTALL_OMBRA_EXE, "/QUIET", "/SKIPCHECK"}, output);
        StopService(bus);
        if (!Check(install.status == 0, "the install did not succeed")) {
            std::fprintf(stderr, "%s", ReadFile(output).c_str());
            return 1;
        }
        whole.push_back(install.seconds);
        // INSTALL_BENCH_LOG keeps the last install's log, to see where its
        // time went.
        if (const char* keep = std::getenv("INSTALL_BENCH_LOG")) {
            std::error_code ignored;
            fs::copy_file(machine.StateHome() / "Ombra/Logs/InstallOmbra.csv", keep,
                          fs::copy_options::overwrite_existing, ignored);
        }
    }

    const double sum = Median(curl) + Median(md5) + Median(installer);
    std::printf("Package: %ju bytes, served on loopback; medians of %d runs\n",
                static_cast<std::uintmax_t>(served.size), kRuns);
    std::printf("  curl -o                  %8.3f s\n", Median(curl));
    std::printf("  md5sum                   %8.3f s\n", Median(md5));
    std::printf("  product installer alone  %8.3f s\n", Median(installer));
    std::printf("  sum of the parts         %8.3f s\n", sum);
    std::printf("Whole install (/QUIET)     %8.3f s\n", Median(whole));
    std::printf("Ratio whole / sum: %.2f (target at most 1.30)\n", Median(whole) / sum);
    return 0;
}
