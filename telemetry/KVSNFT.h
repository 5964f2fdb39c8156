#pragma once

#include "documents/Telemetry/Telemetry.h"

#include <chrono>
#include <optional>
#include <string>

// The sample-network file transfer: posts one telemetry document, wrapped in
// a transfer document, to the upload endpoint and waits for the answer.
class CKVSNFT {
public:
    // The transfer kind of telemetry.
    static constexpr int kTelemetry = 3;
    // The endpoint's path on the service's host.
    static constexpr const char* kUploadPath =
        "/SentryNetRestService/SendFileService.svc/SentryNetTransferFile?";

    // The upload address for a host ("name" or "name:port").
    static std::string UploadUrlForHost(const std::string& host);

    // The address every transfer posts to (http or https).
    void SetUploadAddress(std::string url) { m_strUrl = std::move(url); }
    const std::string& UploadAddress() const { return m_strUrl; }
    // The certificate authorities an https endpoint is verified against;
    // empty uses the system's store.
    void SetCaFile(std::string caFile) { m_strCaFile = std::move(caFile); }
    // The moment a transfer that is still running is given up; none (the
    // default) waits until the exchange ends.
    void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        m_deadline = deadline;
    }

    // Sends the document as transfer kind 3; true exactly when the service
    // answered 200 and the reply was read completely. Attachments are not
    // sent: filePath must be empty. Never throws.
    bool TransferFile(const std::string& filePath, const KvXmlTelemetry::CTelemetry& document,
                      int kind);

    // The body TransferFile posts for a document: the transfer document as
    // UTF-8 text whose declaration names UTF-8. Empty when it cannot be
    // written.
    static std::string BuildBody(const KvXmlTelemetry::CTelemetry& document, int kind);

private:
    std::string m_strUrl;
    std::string m_strZipPassword;
    std::string m_strCaFile;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};
