#pragma once

// The testbed's product installer as the update service offers it: signed
// by a publisher made for the test program, once for all of its tests.

#include "platform/Process.h"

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

} // namespace ombra::test
