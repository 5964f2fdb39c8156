#pragma once

#include "documents/KvXml.h"
#include "documents/Telemetry/Telemetry.h"
#include "log/Log.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ombra::test {

// A sandbox with the log open in it, at the level of the whole run.
class TelemetryTest : public SandboxTest {
protected:
    TelemetryTest() {
        std::filesystem::create_directories(LogFolder());
        CClientLogger::CreateAndConfigure(LogFolder(), "InstallOmbra");
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    }
    ~TelemetryTest() override { CClientLogger::Destroy(); }

    std::filesystem::path LogFolder() const { return m_sandbox.Root() / "logs"; }
    std::string LogText() const { return ReadUtf16File(CClientLogger::FilePath()); }
    std::filesystem::path TelemetryFolder() const { return m_sandbox.Tmp() / "Ombra/Telemetry"; }
};

// The data points of a document as (name, value) pairs.
inline std::vector<std::pair<std::string, std::string>>
Points(const KvXmlTelemetry::CTelemetry& document) {
    std::vector<std::pair<std::string, std::string>> points;
    for (const auto& item : document.m_Items.m_Item) {
        points.emplace_back(item.m_strName, item.m_strValue);
    }
    return points;
}

// The document in a file; fails the test when it does not read.
inline KvXmlTelemetry::CTelemetry ReadDocument(const std::filesystem::path& file) {
    KvXmlTelemetry::CTelemetry document;
    std::string errorText;
    const long code = KvXml::ReadFromFile(document, file.c_str(), &errorText);
    EXPECT_TRUE(KvXml::Succeeded(code)) << file << ": " << errorText;
    return document;
}

// The files of a folder, by name.
inline std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace ombra::test
