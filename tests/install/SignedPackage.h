#pragma once

// The testbed's product installer as the update service offers it: signed
// by a publisher made for the test program, once for all of its tests; and
// the machine of a sandboxed test made ready for a whole installation on the
// testbed.

#include "platform/InstallHelper.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "resources/StringTable.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/support/Sandbox.h"
#include "trust/EmbeddedSignature.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace ombra::test {

inline constexpr const char* kProductPackageName = "OmbraSetup-7.1.0.0.bin";

// Runs a program to its end; true when it exits with 0.
inline bool Run(const std::vector<std::string>& argv) {
    platform::CProcessLauncher launcher;
    const auto pid =
        launcher.Start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), nullptr);
    return pid && launcher.Wait(*pid, std::chrono::seconds(60)) == 0;
}

class SignedPackage {
public:
    static SignedPackage& Get() {
        static SignedPackage package;
        return package;
    }
    std::filesystem::path signedPackage;
    std::filesystem::path certificate;

private:
    SignedPackage() {
        char pattern[] = "/tmp/ombra-installer-test-XXXXXX";
        const char* folder = ::mkdtemp(pattern);
        if (folder == nullptr) {
            return;
        }
        m_folder = folder;
        const std::filesystem::path publisher = m_folder / "publisher";
        signedPackage = m_folder / kProductPackageName;
        certificate = publisher / "cert.pem";
        std::filesystem::copy_file(PRODUCT_INSTALLER_EXE, signedPackage);
        if (!Run({SIGN_FILE_EXE, "--make-publisher", publisher.string()}) ||
            !Run({SIGN_FILE_EXE, "--key", (publisher / "key.pem").string(), "--cert",
                  certificate.string(), signedPackage.string()})) {
            signedPackage.clear();
        }
    }
    ~SignedPackage() {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    std::filesystem::path m_folder;
};

inline constexpr const char* kDefinitionsName = "defs-500.dat";

// Points the sandbox's machine at the update service, makes it trust the
// test publisher and finds the runtime present (its own tests cover the
// chaining); the product installer finds the product's programs beside
// itself in the build and runs without any of its fault switches. False
// when the package could not be signed or a setting not written.
inline bool PrepareInstallMachine(Sandbox& sandbox, const std::string& pylonUrl) {
    const SignedPackage& package = SignedPackage::Get();
    platform::CSettingsStore store;
    const bool ready =
        !package.signedPackage.empty() &&
        store.SetString(platform::Hive::Machine, CVInstallHelper::kProgramKey, "PylonUrl",
                        pylonUrl) &&
        store.SetString(platform::Hive::Machine, CVInstallHelper::kSignatureSettingsKey,
                        CVInstallHelper::kPublisherCertificatesValue,
                        package.certificate.string()) &&
        store.SetDword(platform::Hive::Machine, CVInstallHelper::kDotNet4FullKey,
                       CVInstallHelper::kDotNet4InstallValue, 1);
    sandbox.SetEnv("OMBRA_PRODUCT_PAYLOAD",
                   std::filesystem::path(PRODUCT_INSTALLER_EXE).parent_path().string());
    for (const char* name :
         {"OMBRA_TESTBED_INSTALLER_RESULT", "OMBRA_TESTBED_INSTALLER_LOG",
          "OMBRA_TESTBED_INSTALLER_HOLD", "OMBRA_TESTBED_DEFS_RESULT", "OMBRA_TESTBED_DEFS_HOLD",
          "OMBRA_TESTBED_SCAN_HOLD", "OMBRA_PYLON_URL"}) {
        sandbox.SetEnv(name, std::nullopt);
    }
    return ready;
}

// The update service offers the signed product package under this name,
// which carries the version it installs.
inline void OfferProduct(testbed::PylonService& pylon,
                         const std::string& name = kProductPackageName,
                         const std::string& version = "7.1.0.0") {
    pylon.AddPackageFile(name, SignedPackage::Get().signedPackage);
    pylon.SetManifest(-1, resources::String(resources::IDS_PYLON_SOFTWARE), "*",
                      testbed::BuildManifest({testbed::Entry(name, "0", version, false)}));
}

// The update service offers current threat definitions.
inline void OfferDefinitions(testbed::PylonService& pylon) {
    pylon.AddPackage(kDefinitionsName, std::string(4096, 'd'));
    pylon.SetManifest(
        -1, resources::String(resources::IDS_PYLON_THREATDEF), "*",
        testbed::BuildManifest({testbed::Entry(kDefinitionsName, "0", "500", false)}));
}

} // namespace ombra::test
