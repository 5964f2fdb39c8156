#pragma once

// What the removal tests share: the testbed update service serving the
// removal SDK stand-in and a definitions package written by the test, the
// machine's traces of conflicting products, and the program's log.

#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "testbed/pylon-service/PylonService.h"
#include "tests/install/SignedPackage.h"
#include "tests/support/InstalledPrograms.h"
#include "tests/ui/UiFixture.h"
#include "trust/EmbeddedSignature.h"
#include "worker/WinnowSdk.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ombra::test {

// The stand-in's folder (WinnowSdk.so) and its build without WINNOW_Uninstall.
inline std::filesystem::path StandInSdk() {
    return std::filesystem::path(OMBRA_WINNOW_SDK_DIR) / "WinnowSdk.so";
}
inline std::filesystem::path StandInSdkWithoutUninstall() {
    return std::filesystem::path(OMBRA_WINNOW_SDK_DIR) / "without-uninstall/WinnowSdk.so";
}

// A zip of the entries (name, bytes) exactly as named: the writer keeps ".."
// in a name, which lets a test build a hostile package.
inline std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string bytes;
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_open(
        zip, &bytes, nullptr,
        [](archive*, void* out, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& [name, data] : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
        EXPECT_EQ(archive_write_header(zip, entry), ARCHIVE_OK) << name;
        EXPECT_EQ(archive_write_data(zip, data.data(), data.size()),
                  static_cast<la_ssize_t>(data.size()));
        archive_entry_free(entry);
    }
    EXPECT_EQ(archive_write_close(zip), ARCHIVE_OK);
    archive_write_free(zip);
    return bytes;
}

// A copy of a library signed by the tests' publisher (SignedPackage), as
// the publisher ships the SDK; made once per library.
inline std::filesystem::path SignedSdk(const std::filesystem::path& library = StandInSdk()) {
    const std::filesystem::path signedCopy =
        SignedPackage::Get().certificate.parent_path() /
        (library.parent_path().filename().string() + "-" + library.filename().string());
    if (!std::filesystem::exists(signedCopy)) {
        const std::filesystem::path publisher = SignedPackage::Get().certificate.parent_path();
        std::filesystem::copy_file(library, signedCopy);
        EXPECT_TRUE(Run({SIGN_FILE_EXE, "--key", (publisher / "key.pem").string(), "--cert",
                         SignedPackage::Get().certificate.string(), signedCopy.string()}));
    }
    return signedCopy;
}

inline std::string SdkPackage(const std::filesystem::path& library = StandInSdk()) {
    return ZipOf({{WinnowSdk::kLibraryName, ReadFile(SignedSdk(library))}});
}

inline std::string DefinitionsPackage(const std::string& definitions) {
    return ZipOf({{"WinnowDefinitions.txt", definitions}});
}

// The traces the tests' conflicting products leave: an uninstall entry and
// an installed package, both known to the definitions below, and a third
// incompatible program that the definitions do not know.
inline constexpr const char* kEntrySubkey = "ShieldwallAV";
inline constexpr const char* kEntryName = "Shieldwall Antivirus";
inline constexpr const char* kPackage = "grimguard";
inline constexpr const char* kPackageName = "GrimGuard Internet Security";
inline constexpr const char* kUnknownName = "Cobalt Anti-Spyware";

inline std::string DefinitionsFor(bool reboot, const std::string& extra = "") {
    return std::string("version 2026.12.1\nreboot ") + (reboot ? "yes" : "no") +
           "\nproduct uninstall " + kEntrySubkey + " " + kEntryName + "\nproduct package " +
           kPackage + " " + kPackageName + "\n" + extra;
}

// Whether the known conflicting products are still there.
inline bool KnownEntryPresent(platform::ISettingsStore& store) {
    return store.KeyExists(platform::Hive::Machine,
                           std::string(CVInstallHelper::kUninstallKey) + "\\" + kEntrySubkey);
}
inline bool KnownPackagePresent(const std::filesystem::path& systemRoot) {
    return ReadFile(systemRoot / CVInstallHelper::kDpkgStatusFile)
               .find(std::string("Package: ") + kPackage + "\n") != std::string::npos;
}

// The update service offers the removal SDK and its definitions.
inline void OfferRemovalSdk(testbed::PylonService& service, const std::string& sdkZip,
                            const std::string& defsZip) {
    service.AddPackage("WinnowSdk.zip", sdkZip);
    service.AddPackage("WinnowDefs.zip", defsZip);
    service.SetManifest(
        -1, "WINNOWSDK", "*",
        testbed::BuildManifest({testbed::Entry("WinnowSdk.zip", "0", "1.0", false)}));
    service.SetManifest(
        -1, "WINNOWDefXML", "*",
        testbed::BuildManifest({testbed::Entry("WinnowDefs.zip", "0", "1.0", false)}));
}

class RemovalTest : public UiTest {
public:
    RemovalTest() {
        m_store.SetString(platform::Hive::Machine, m_app->ProgramKey(), "PylonUrl",
                          m_service.BaseUrl());
        // The SDK is signed by the tests' publisher, whom the machine trusts.
        m_store.SetString(platform::Hive::Machine, CVInstallHelper::kSignatureSettingsKey,
                          CVInstallHelper::kPublisherCertificatesValue,
                          SignedPackage::Get().certificate.string());
    }

    // The update service offers the two packages.
    void Serve(const std::string& sdkZip, const std::string& defsZip) {
        OfferRemovalSdk(m_service, sdkZip, defsZip);
    }

    void AddKnownProducts() {
        WriteUninstallEntry(m_store, kEntrySubkey, kEntryName);
        WriteDpkgStatus(m_sandbox.SystemRoot(), std::string("Package: ") + kPackage +
                                                    "\nStatus: install ok installed\n"
                                                    "Description: " +
                                                    kPackageName +
                                                    "\n\nPackage: coreutils\n"
                                                    "Status: install ok installed\n"
                                                    "Description: GNU core utilities\n");
    }
    void AddUnknownIncompatible() { WriteUninstallEntry(m_store, "CobaltAS", kUnknownName); }

    bool EntryPresent() { return KnownEntryPresent(m_store); }
    bool PackagePresent() { return KnownPackagePresent(m_sandbox.SystemRoot()); }

    std::filesystem::path SetupFolder() const {
        std::filesystem::path folder;
        EXPECT_TRUE(m_app->GetSetupFolder(folder));
        return folder;
    }
    std::filesystem::path SdkFolder() const { return WinnowSdk::SdkFolder(SetupFolder()); }
    // WINNOW_Install leaves this marker and WINNOW_Uninstall takes it away.
    bool SdkInstalled() const {
        return std::filesystem::exists(SdkFolder() / "WinnowSdk.installed");
    }

    std::string Log() const {
        return ReadUtf16File(m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv");
    }
    // Whether the log holds the text; a failure shows the end of the log
    // rather than all of it.
    ::testing::AssertionResult Logged(const std::string& text) const {
        const std::string log = Log();
        if (log.find(text) != std::string::npos) {
            return ::testing::AssertionSuccess() << "logged: " << text;
        }
        const size_t tail = log.size() > 4000 ? log.size() - 4000 : 0;
        return ::testing::AssertionFailure() << "not logged: " << text << "\nthe log ends with:\n"
                                             << log.substr(tail);
    }

    platform::CSettingsStore m_store;
    testbed::PylonService m_service;
};

} // namespace ombra::test
