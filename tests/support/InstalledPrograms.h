#pragma once

// Writes what installed programs leave behind into a sandbox: uninstall
// entries and installer records in the machine hive, and the package
// database below the system root.

#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "tests/support/Sandbox.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ombra::test {

// An uninstall entry: the DisplayName value as given (any type, so tests can
// write the kinds that must be ignored) and, when given, an UninstallString.
inline void WriteUninstallEntry(platform::ISettingsStore& store, const std::string& subkey,
                                const platform::SettingsValue& displayName,
                                const std::optional<std::string>& uninstallString = std::nullopt) {
    const std::string key = std::string(CVInstallHelper::kUninstallKey) + "\\" + subkey;
    ASSERT_TRUE(store.SetValue(platform::Hive::Machine, key, CVInstallHelper::kDisplayNameValue,
                               displayName));
    if (uninstallString) {
        ASSERT_TRUE(store.SetString(platform::Hive::Machine, key,
                                    CVInstallHelper::kUninstallStringValue, *uninstallString));
    }
}

inline void WriteUninstallEntry(platform::ISettingsStore& store, const std::string& subkey,
                                const std::string& displayName,
                                const std::optional<std::string>& uninstallString = std::nullopt) {
    WriteUninstallEntry(store, subkey,
                        platform::SettingsValue{platform::ValueType::String, displayName},
                        uninstallString);
}

// Installer records of one of our products, listed under the upgrade code
// of its numeric product code after any product listed there already.
inline void WriteInstalledProduct(platform::ISettingsStore& store, int32_t productCode,
                                  const std::string& productGuid,
                                  const std::map<std::string, std::string>& properties) {
    const std::string upgradeCode = CVInstallHelper::UpgradeCodeOf(productCode);
    ASSERT_FALSE(upgradeCode.empty()) << productCode;
    ASSERT_TRUE(
        CVInstallHelper::RegisterInstalledProduct(store, upgradeCode, productGuid, properties));
}

// The package database of the system root.
inline void WriteDpkgStatus(const std::filesystem::path& systemRoot, const std::string& text) {
    std::filesystem::create_directories(
        (systemRoot / CVInstallHelper::kDpkgStatusFile).parent_path());
    WriteFile(systemRoot / CVInstallHelper::kDpkgStatusFile, text);
}

} // namespace ombra::test
