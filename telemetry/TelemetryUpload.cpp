#include "telemetry/TelemetryUpload.h"

#include "log/Log.h"
#include "net/KVAMInternetAccess.h"
#include "platform/StartingUser.h"
#include "telemetry/KVSNFT.h"

#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace TelemetryUpload {

namespace {

constexpr const char* kSystem = "KVWinHttp";

} // namespace

Settings FromStore(platform::ISettingsStore& store) {
    Settings settings;
    if (auto host = store.GetString(platform::Hive::Machine, kSettingsKey, "SentryNetHost");
        host && !host->empty()) {
        settings.url = CKVSNFT::UploadUrlForHost(*host);
    }
    if (auto budget = store.GetDword(platform::Hive::Machine, kSettingsKey, "UploadTimeoutMs");
        budget && *budget != 0) {
        settings.budget = std::chrono::milliseconds(*budget);
    }
    settings.caFile = KVInternetSettings::FromStore(store).caFile;
    return settings;
}

std::string NewGuid() {
    unsigned char bytes[16] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The name only has to be new in our own folder; the clock serves.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(now >> ((i % 8) * 8));
        }
    }
    // A random (version 4) GUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

Result StopAndSend(CKVMetric& metric, const Settings& settings, const char* context) {
    Result result;
    // 4. This run's document is complete in the folder from now on.
    metric.StopRecording();

    // 5. Every document of the folder gets a name of its own, so that a new
    // recording can never write into a file while it is being sent. The
    // folder is listed in full before the first rename: a renamed file could
    // otherwise come up again in the same listing and be taken twice.
    const fs::path folder = metric.Folder();
    // The folder is the user's, also when an elevated run sends it.
    platform::CUserFileAccess access;
    std::vector<fs::path> found;
    std::error_code ec;
    if (!folder.empty()) {
        // Stepped with an error code: this runs at teardown, where a
        // listing that fails must not throw.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_regular_file(typeError) && !it->is_symlink(typeError)) {
                found.push_back(it->path());
            }
        }
        if (ec) {
            LogMessageWithError(static_cast<uint32_t>(ec.value()), LOG_LEVEL_ERROR, kSystem,
                                context, "Could not list the telemetry folder %s.", folder.c_str());
        }
    }
    std::vector<fs::path> files;
    for (const fs::path& file : found) {
        const fs::path renamed = folder / ("TEL-{" + NewGuid() + "}.xml");
        fs::rename(file, renamed, ec);
        if (ec) {
            LogMessageWithError(static_cast<uint32_t>(ec.value()), LOG_LEVEL_ERROR, kSystem,
                                context, "Could not rename the telemetry file %s.", file.c_str());
            continue;
        }
        files.push_back(renamed);
    }

    if (settings.url.empty()) {
        LogMessage(LOG_LEVEL_TRACE, kSystem, context,
                   "No telemetry upload address is configured; %zu file(s) kept.", files.size());
        result.kept = static_cast<int>(files.size());
        return result;
    }

    // 6.
    CKVSNFT transfer;
    transfer.SetUploadAddress(settings.url);
    transfer.SetCaFile(settings.caFile);
    // The window is gone but the process still waits for us: all uploads
    // together get a bounded time, and what is left is sent by the next run.
    const auto deadline = std::chrono::steady_clock::now() + settings.budget;
    transfer.SetDeadline(deadline);

    // 7.
    for (const fs::path& file : files) {
        bool sent = false;
        if (std::chrono::steady_clock::now() < deadline) {
            KvXmlTelemetry::CTelemetry document;
            if (KvXml::Succeeded(KvXml::ReadFromFile(document, file.c_str()))) {
                sent = transfer.TransferFile("", document, CKVSNFT::kTelemetry);
            }
        }
        if (sent) {
            LogMessage(LOG_LEVEL_TRACE, kSystem, context, "Telemetry file sent: %s", file.c_str());
            fs::remove(file, ec);
            ++result.sent;
        } else {
            LogMessage(LOG_LEVEL_ERROR, kSystem, context, "Telemetry not sent");
            ++result.kept;
        }
    }
    return result;
}

} // namespace TelemetryUpload
