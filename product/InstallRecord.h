#pragma once

// How far the last installation of the product got, kept in the user's
// settings under "<program key>\\LastInstall", so that a run that was cut
// short (killed, logged out, the power gone) is completed by the next one:
// the next run that finds the product installed and nothing newer to fetch
// does the steps this record lacks instead of saying all is well. A run
// that completes the installation deletes the record.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class ISettingsStore;
}

namespace product {

// The steps, as bits of the record's "Steps" value.
enum InstallStep : uint32_t {
    kInstallerStarted = 1u << 0,
    kProductInstalled = 1u << 1,
    // The product lacked its definitions after the install: they are to be
    // fetched and applied, then the first scan runs.
    kDefinitionsNeeded = 1u << 2,
    kProductConfigured = 1u << 3,
    kDefinitionsApplied = 1u << 4,
    kFirstScanStarted = 1u << 5,
    // The first scan hid the results of manual scans from the user; they
    // are to be shown again once it has ended.
    kScanResultsHidden = 1u << 6,
    // The installation was an update (/UPDATE), which configures nothing.
    kUpdate = 1u << 7,
    // The installer asked for a restart.
    kRestartNeeded = 1u << 8,
};

class CInstallRecord {
public:
    // The record of the settings store's user hive; empty when there is none.
    static CInstallRecord Read(platform::ISettingsStore& store, const std::string& programKey);

    bool Has(uint32_t steps) const { return (m_steps & steps) == steps; }
    bool Empty() const { return m_steps == 0; }
    uint32_t Steps() const { return m_steps; }

    // Adds steps and stores the record at once.
    void Add(platform::ISettingsStore& store, const std::string& programKey, uint32_t steps);
    // Starts a new record with these steps.
    void Begin(platform::ISettingsStore& store, const std::string& programKey, uint32_t steps);
    // Deletes the record: the installation is complete.
    static void Clear(platform::ISettingsStore& store, const std::string& programKey);

    static std::string Key(const std::string& programKey) { return programKey + "\\LastInstall"; }

private:
    uint32_t m_steps = 0;
};

} // namespace product
