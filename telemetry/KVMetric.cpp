/*
 * Records named data points into an in-memory telemetry document and, after each point, hands the
 * whole document's text to a background writer, so the file is rewritten rather than appended to.
 * The TelemetryText helpers turn names and values into text first, and RecordText refuses anything
 * XML cannot carry. SetDocumentAttributes should come before StartRecording, which makes the
 * folder and file name, continues or resets the document, and saves it once. When a saved text
 * passes the size limit, the file is flushed and passed to the callback, and StartRecording begins
 * a new file. StopRecording saves, flushes and hands over the last file.
 */
#include "telemetry/KVMetric.h"

#include "log/Log.h"
#include "platform/Utf.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace fs = std::filesystem;

namespace TelemetryText {

// A null pointer gives nullopt, which RecordDataPoint turns into a logged refusal rather than an
// empty value.
std::optional<std::string> ToText(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::string> ToText(const std::string& text) {
    return text;
}

std::optional<std::string> ToText(std::string_view text) {
    return std::string(text);
}

// The UTF-16 text is converted to UTF-8, so every value ends up in the one encoding the document
// is marshalled in.
std::optional<std::string> ToText(const char16_t* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return platform::Utf16ToUtf8(text);
}

std::optional<std::string> ToText(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

std::optional<std::string> ToText(bool value) {
    return std::string(value ? "TRUE" : "FALSE");
}

// Fixed notation with 17 decimals: 0.1 becomes "0.10000000000000001" and 1.5 becomes
// "1.50000000000000000".
std::optional<std::string> ToText(double value) {
    // The longest output, of -DBL_MAX, is 329 characters.
    char text[400];
    const int length = std::snprintf(text, sizeof text, "%.17f", value);
    // A negative length is an encoding error, and a length at or past the buffer size means the
    // text was cut; both give nullopt instead of a partial number.
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
        return std::nullopt;
    }
    return std::string(text, static_cast<size_t>(length));
}

std::optional<std::string> ToText(long long value) {
    return std::to_string(value);
}

std::optional<std::string> ToText(unsigned long long value) {
    return std::to_string(value);
}

} // namespace TelemetryText

namespace {

constexpr const char* kSystem = "KVMetric";
constexpr const char* kCtxStart = "CKVMetric::StartRecording";
constexpr const char* kCtxStop = "CKVMetric::StopRecording";
constexpr const char* kCtxRecord = "CKVMetric::RecordDataPoint";
// This is shared by Save and the writer's failure callback, so a failed save logs the same message
// whether it fails here or on the writing thread.
constexpr const char* kSaveFailed = "KvXml::SaveToFileSimply returned false";

// The milliseconds come from the same clock reading as the seconds, so the two parts agree.
// gmtime_r fills the caller's struct rather than shared static storage.
std::tm UtcNow(int& millisecond) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    millisecond = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return utc;
}

// The 32-byte buffer holds the 19 characters of this format and its terminator; each item gets
// second resolution.
std::string TimeStamp() {
    int millisecond = 0;
    const std::tm utc = UtcNow(millisecond);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

} // namespace

CKVMetric::CKVMetric() : CKVMetric(platform::DefaultFolders()) {}

// The writer reports failed writes through this callback, with the context of the save that queued
// them.
CKVMetric::CKVMetric(const platform::IFolders& folders)
    : m_pFolders(&folders), m_writer([](const char* context) {
          LogMessage(LOG_LEVEL_ERROR, kSystem, context, "%s", kSaveFailed);
      }) {}

CKVMetric::~CKVMetric() = default;

CKVMetric& CKVMetric::Instance() {
    // The function-local static is built on the first call, and C++ makes that construction happen
    // once even if several threads call at the same time.
    static CKVMetric metric;
    return metric;
}

void CKVMetric::SetDocumentAttributes(const std::string& processName, const std::string& siteId,
                                      const std::string& component) {
    m_strProcessName = processName;
    m_strSiteId = siteId;
    m_strComponent = component;
}

std::optional<fs::path> CKVMetric::PrepareFolder(const platform::IFolders& folders,
                                                 const std::string& productName) {
    // Another user of the machine shares the temporary folder; both levels
    // must be ours, or the documents could be read or redirected.
    const auto product = platform::CreatePrivateTempFolder(folders, productName);
    if (!product) {
        return std::nullopt;
    }
    return platform::CreatePrivateFolder(*product, "Telemetry");
}

// Because the fields are not padded, an hour of 9 and a minute of 5 appear as "95". The
// millisecond at the end keeps two names made in the same second apart.
fs::path CKVMetric::NewFileName(const fs::path& folder) {
    int millisecond = 0;
    const std::tm utc = UtcNow(millisecond);
    // The parts are not padded: the name only has to be new.
    char name[96];
    std::snprintf(name, sizeof name, "%d%d%d%d%d%d%d.xml", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millisecond);
    return folder / name;
}

// RecordText also calls this to roll over to a new file, so every field it sets is replaced here,
// not merged.
void CKVMetric::StartRecording(RollOverCallback callback, std::uintmax_t sizeLimit,
                               const std::string& companyName, const std::string& productName) {
    // 1.
    m_bRecording = true;
    m_callback = std::move(callback);
    m_nSizeLimit = sizeLimit;
    m_strCompanyName = companyName;
    m_strProductName = productName;

    // 2.
    m_document = KvXmlTelemetry::CTelemetry();
    // Clearing first means a refused folder leaves the file empty, so every later Save fails and
    // is logged instead of writing to the previous file.
    m_folder.clear();
    m_file.clear();
    if (auto folder = PrepareFolder(*m_pFolders, m_strProductName)) {
        m_folder = *folder;
        m_file = NewFileName(m_folder);
    } else {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxStart,
                   "The telemetry folder %s/%s/Telemetry cannot be used.",
                   m_pFolders->Temp().c_str(), m_strProductName.c_str());
    }

    // 3. A file of that name is continued; normally there is none, and a
    // name taken from this millisecond does not appear by waiting for it.
    std::string errorText;
    // When there is no file, this is treated as not found without touching the disk, so it takes
    // the quiet verbose path below.
    const long code = m_file.empty() ? long{KvXml::KVXML_FILE_NOT_FOUND}
                                     : KvXml::ReadFromFile(m_document, m_file.c_str(), &errorText,
                                                           KvXml::MissingFile::Final);
    if (!KvXml::Succeeded(code)) {
        // A missing file is the normal case and is logged only verbosely; any other read failure
        // is an error.
        const int level = code == KvXml::KVXML_FILE_NOT_FOUND ? LOG_LEVEL_VERBOSE : LOG_LEVEL_ERROR;
        if (errorText.empty()) {
            LogMessage(level, "", "", "Failed to read %s <%s>.", "Telemetry file", m_file.c_str());
        } else {
            LogMessage(level, "", "", "Error reading %s <%s>--%s", "Telemetry file", m_file.c_str(),
                       errorText.c_str());
        }
        // The document read may be partly filled, so it is replaced with a fresh one that carries
        // the attributes set by SetDocumentAttributes.
        m_document = KvXmlTelemetry::CTelemetry();
        m_document.m_strProcessName = m_strProcessName;
        m_document.m_strSiteID = m_strSiteId;
        m_document.m_strComponent = m_strComponent;
    }

    // 4.
    Save(kCtxStart);
}

void CKVMetric::StopRecording() {
    m_bRecording = false;
    Save(kCtxStop);
    // The flush comes before the callback, so whoever receives the path finds the last text
    // already in the file.
    m_writer.Flush();
    if (m_callback) {
        m_callback(m_file.string());
    }
}

// The writer works asynchronously, so the size returned is that of the queued text, not of the
// file as it stands when this returns.
std::optional<std::uintmax_t> CKVMetric::Save(const char* context) {
    std::string text;
    if (m_file.empty() || !KvXml::MarshalToUtf8(m_document, text)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, context, "%s", kSaveFailed);
        return std::nullopt;
    }
    const std::uintmax_t size = text.size();
    m_writer.Write(m_file, std::move(text), context);
    return size;
}

// This is reached only after both values have been converted to text by RecordDataPoint.
bool CKVMetric::RecordText(const std::string& name, const std::string& value) {
    // A name or value the document cannot carry (bytes that are not UTF-8, a
    // control character) is refused on its own. Once in the document it would
    // make every later save fail and lose the points recorded after it.
    if (!KvXml::IsXmlText(name)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRecord,
                   "The name of a data point holds a character that XML cannot carry; the "
                   "point is not recorded.");
        return false;
    }
    if (!KvXml::IsXmlText(value)) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRecord,
                   "The value of data point <%s> holds a character that XML cannot carry; the "
                   "point is not recorded.",
                   name.c_str());
        return false;
    }

    // 3.
    KvXmlTelemetry::CItem item;
    item.m_strName = name;
    item.m_strValue = value;
    item.m_strTimeStamp = TimeStamp();
    m_document.m_Items.m_Item.push_back(std::move(item));
    m_document.m_bItemsPresent = true;

    // 4. and 5. The file's size is that of the text written to it.
    const std::optional<std::uintmax_t> size = Save(kCtxRecord);
    if (!size) {
        return false;
    }

    // 6. The finished file keeps this point; the next one goes into a new
    // file. It is complete on disk before it is handed on.
    if (*size > m_nSizeLimit) {
        Save(kCtxRecord);
        m_writer.Flush();
        if (m_callback) {
            m_callback(m_file.string());
        }
        // These are copied into locals before the call, because StartRecording moves the callback
        // and reassigns the members the arguments would otherwise refer to.
        RollOverCallback callback = m_callback;
        const std::string company = m_strCompanyName;
        const std::string product = m_strProductName;
        StartRecording(std::move(callback), m_nSizeLimit, company, product);
    }
    return true;
}

void CKVMetric::LogNotRecording() {
    LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRecord,
               "Tried to record data point when not recording");
}

// The flag picks which of the two conversions failed, so the log names the name or the value
// parameter.
void CKVMetric::LogConversionFailure(bool name) {
    LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxRecord,
               name ? "Could not convert name parameter to CString"
                    : "Could not convert value parameter to CString");
}
