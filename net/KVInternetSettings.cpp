// The transport settings an administrator keeps in the settings store.

#include "net/KVAMInternetAccess.h"

#include <algorithm>

KVInternetSettings KVInternetSettings::FromStore(platform::ISettingsStore& store) {
    static const char* const kKey = "SOFTWARE\\Ombra\\InstallOmbra\\Network";
    KVInternetSettings settings;
    // Applies one stored millisecond count to a field. A missing value or a zero leaves the
    // default the field was built with, so a stored zero cannot switch a wait off.
    auto timeout = [&store](const char* name, std::chrono::milliseconds& value) {
        const auto stored = store.GetDword(platform::Hive::Machine, kKey, name);
        if (stored && *stored != 0) {
            value = std::chrono::milliseconds(*stored);
        }
    };
    timeout("ConnectTimeoutMs", settings.timeouts.connect);
    timeout("SendTimeoutMs", settings.timeouts.send);
    timeout("ReceiveTimeoutMs", settings.timeouts.receive);
    timeout("RetryPauseMs", settings.retry.firstPause);
    timeout("RetryBudgetMs", settings.retry.pauseBudget);
    if (const auto retries = store.GetDword(platform::Hive::Machine, kKey, "DownloadRetries")) {
        // Unlike the waits, a zero is taken as stored, while larger counts are capped: a stored 50
        // gives 20 retries.
        settings.retry.retries = std::min<uint32_t>(*retries, 20);
    }
    // Only a value that is present replaces the default bundle path.
    if (auto bundle = store.GetString(platform::Hive::Machine, kKey, "CABundle")) {
        settings.caFile = *bundle;
    }
    return settings;
}
