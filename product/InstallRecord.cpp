/*
 * Keeps the record's steps as one number named Steps under Key(programKey) in the user hive. Read
 * treats a missing value as no steps. Add ORs bits in and Begin replaces them, and each writes the
 * whole value back at once. Clear deletes the key.
 */
#include "product/InstallRecord.h"

#include "log/Log.h"
#include "platform/SettingsStore.h"

namespace product {

namespace {

constexpr const char* kStepsValue = "Steps";

// A failed write is only logged, and the caller's m_steps still holds the change.
void Store(platform::ISettingsStore& store, const std::string& programKey, uint32_t steps) {
    if (!store.SetDword(platform::Hive::User, CInstallRecord::Key(programKey), kStepsValue,
                        steps)) {
        LogMessage(LOG_LEVEL_ERROR, "KVMetric", "CInstallRecord::Store",
                   "The installation's progress [0x%X] could not be recorded.", steps);
    }
}

} // namespace

CInstallRecord CInstallRecord::Read(platform::ISettingsStore& store,
                                    const std::string& programKey) {
    CInstallRecord record;
    record.m_steps = store.GetDword(platform::Hive::User, Key(programKey), kStepsValue).value_or(0);
    return record;
}

void CInstallRecord::Add(platform::ISettingsStore& store, const std::string& programKey,
                         uint32_t steps) {
    // Bits only accumulate: steps 0x3, then Add(0x4), stores 0x7.
    m_steps |= steps;
    Store(store, programKey, m_steps);
}

void CInstallRecord::Begin(platform::ISettingsStore& store, const std::string& programKey,
                           uint32_t steps) {
    m_steps = steps;
    Store(store, programKey, m_steps);
}

void CInstallRecord::Clear(platform::ISettingsStore& store, const std::string& programKey) {
    store.DeleteKey(platform::Hive::User, Key(programKey));
}

} // namespace product
