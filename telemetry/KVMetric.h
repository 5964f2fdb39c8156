#pragma once

#include "documents/Telemetry/Telemetry.h"
#include "platform/Folders.h"
#include "telemetry/TelemetryWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// The text of a data point's name or value: text unchanged, integers in
// decimal, floating point with 17 decimals, booleans as TRUE or FALSE.
// nullopt when there is no text (a null pointer).
namespace TelemetryText {

std::optional<std::string> ToText(const char* text);
std::optional<std::string> ToText(const std::string& text);
std::optional<std::string> ToText(std::string_view text);
std::optional<std::string> ToText(const char16_t* text);
std::optional<std::string> ToText(const std::u16string& text);
std::optional<std::string> ToText(bool value);
std::optional<std::string> ToText(double value);
std::optional<std::string> ToText(long long value);
std::optional<std::string> ToText(unsigned long long value);

// Every other arithmetic or enumeration type goes through the widest type of
// its kind, so that no value is cut.
template <class T>
requires(std::is_arithmetic_v<T> || std::is_enum_v<T>) &&
    (!std::is_same_v<T, bool>)&&(!std::is_same_v<T, double>)&&(!std::is_same_v<T, long long>)&&(
        !std::is_same_v<T, unsigned long long>)std::optional<std::string> ToText(T value) {
    if constexpr (std::is_enum_v<T>) {
        return ToText(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return ToText(static_cast<double>(value));
    } else if constexpr (std::is_signed_v<T>) {
        return ToText(static_cast<long long>(value));
    } else {
        return ToText(static_cast<unsigned long long>(value));
    }
}

} // namespace TelemetryText

// The telemetry recorder: named data points with the time each was recorded,
// kept as one telemetry document that is written to its file whole after
// every point, so that the file on disk is always a complete document. A file
// that grows past the size limit is finished and recording goes on in a new
// one.
//
// Data points are recorded on the GUI thread only. The documents are written
// by a thread of the recorder's own, in order, so that recording a point does
// not wait for the disk; a finished file (rolled over or stopped) is complete
// on disk before it is handed on.
class CKVMetric {
public:
    // Called with the path of every file that is finished.
    using RollOverCallback = std::function<void(const std::string& path)>;

    // The size limit of this program's files, in bytes.
    static constexpr std::uintmax_t kSizeLimit = 50000;

    CKVMetric();
    // The recorder finds the temporary folder through folders, which must
    // outlive it.
    explicit CKVMetric(const platform::IFolders& folders);
    ~CKVMetric();
    CKVMetric(const CKVMetric&) = delete;
    CKVMetric& operator=(const CKVMetric&) = delete;

    // The process-wide recorder.
    static CKVMetric& Instance();

    // The root attributes every new document gets; set before recording
    // starts. The session id is never set.
    void SetDocumentAttributes(const std::string& processName, const std::string& siteId,
                               const std::string& component);

    // Starts a new document in a new file of the telemetry folder
    // <temp>/<productName>/Telemetry (created 0700; refused when it is not
    // ours or is a symlink, and then every save fails and is logged).
    void StartRecording(RollOverCallback callback, std::uintmax_t sizeLimit,
                        const std::string& companyName, const std::string& productName);
    // Ends recording: the document is written a last time and its file is
    // handed to the roll-over callback.
    void StopRecording();

    // Appends a data point and has the document written; false (logged) when
    // not recording, when the name or value has no text or holds a character
    // XML cannot carry (the document is left as it was), or when the document
    // has no file or cannot be made into text. A write that fails is logged
    // by the writing thread.
    template <class N, class V>
    bool RecordDataPoint(const N& name, const V& value) {
        if (!m_bRecording) {
            LogNotRecording();
            return false;
        }
        const std::optional<std::string> nameText = TelemetryText::ToText(name);
        if (!nameText) {
            LogConversionFailure(true);
            return false;
        }
        const std::optional<std::string> valueText = TelemetryText::ToText(value);
        if (!valueText) {
            LogConversionFailure(false);
            return false;
        }
        return RecordText(*nameText, *valueText);
    }

    // Returns once the documents recorded so far are in their files.
    void Flush() { m_writer.Flush(); }

    bool IsRecording() const { return m_bRecording; }
    // The current file; empty before the first start or when the folder was
    // refused.
    const std::filesystem::path& FilePath() const { return m_file; }
    // The telemetry folder; empty before the first start or when refused.
    const std::filesystem::path& Folder() const { return m_folder; }
    const KvXmlTelemetry::CTelemetry& Document() const { return m_document; }

    // The telemetry folder for a product name inside the temporary folder,
    // created when missing; nullopt when it cannot be made or is not ours.
    static std::optional<std::filesystem::path> PrepareFolder(const platform::IFolders& folders,
                                                              const std::string& productName);
    // A new file name inside folder from the current UTC time.
    static std::filesystem::path NewFileName(const std::filesystem::path& folder);

private:
    bool RecordText(const std::string& name, const std::string& value);
    // Hands the document's text to the writer; its size in bytes, or nullopt
    // (logged) when there is no file or no text.
    std::optional<std::uintmax_t> Save(const char* context);
    void LogNotRecording();
    void LogConversionFailure(bool name);

    const platform::IFolders* m_pFolders;
    bool m_bRecording = false;
    std::filesystem::path m_file;
    std::filesystem::path m_folder;
    std::string m_strCompanyName;
    std::string m_strProductName;
    std::uintmax_t m_nSizeLimit = kSizeLimit;
    RollOverCallback m_callback;
    KvXmlTelemetry::CTelemetry m_document;

    // Set by SetDocumentAttributes; a new document takes them, marker and all.
    KvXml::TOptional<std::string> m_strProcessName;
    KvXml::TOptional<std::string> m_strSiteId;
    KvXml::TOptional<std::string> m_strComponent;

    // Last, so that it writes what is left while the rest is still there.
    CTelemetryWriter m_writer;
};
