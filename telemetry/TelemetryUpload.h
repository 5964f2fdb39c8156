#pragma once

#include "platform/SettingsStore.h"
#include "telemetry/KVMetric.h"

#include <chrono>
#include <string>

// The end of a run's telemetry: recording stops, and every document of the
// telemetry folder (this run's and those earlier runs could not send) is
// posted to the upload endpoint and deleted once it was sent.
namespace TelemetryUpload {

// Machine settings under this key: "SentryNetHost" (string, "name" or
// "name:port") names the endpoint's host — there is no built-in host: without
// it nothing is sent and the documents wait in the folder; "UploadTimeoutMs" (32-bit) bounds
// how long the uploads of one run may take in all; "CABundle" under the
// network key is shared with every other transfer.
inline constexpr const char* kSettingsKey = "SOFTWARE\\Ombra\\InstallOmbra\\Telemetry";
inline constexpr std::chrono::milliseconds kDefaultBudget{30000};

struct Settings {
    std::string url; // empty: no endpoint is configured
    std::chrono::milliseconds budget = kDefaultBudget;
    std::string caFile;
};

// The settings of the machine hive, with defaults for what is missing.
Settings FromStore(platform::ISettingsStore& store);

// A new GUID in upper case, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
std::string NewGuid();

struct Result {
    int sent = 0;
    int kept = 0;
};

// Stops recording, renames every file of the telemetry folder to
// "TEL-{GUID}.xml", sends each and deletes those that were sent. Waits at
// most settings.budget in all; what was not sent by then stays for the next
// run. Logs with system "KVWinHttp" and the caller's context.
Result StopAndSend(CKVMetric& metric, const Settings& settings, const char* context);

} // namespace TelemetryUpload
