#include "log/Log.h"

#include "log/LogText.h"
#include "platform/StartingUser.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Formatting buffer of 2048 UTF-16 units: at most 2047 survive.
constexpr std::size_t kMessageUnits = 2048;
// One UTF-16 unit never takes more than three bytes of UTF-8 (a four-byte
// character gives two units), so this many bytes always hold enough text for
// the 2047 units that survive.
constexpr std::size_t kFormatBytes = 3 * kMessageUnits + 64;
constexpr std::size_t kFolderLimit = 260;
constexpr uint64_t kMiB = 1048576;

constexpr char kHeader[] =
    "Type\tPID\tTID\tDateTime(local)\tTickCount(local)\tSystem\tContext\tMessage\r\n";
constexpr char kBom[] = {'\xFF', '\xFE'};

const char* TypeText(int level) {
    switch (level) {
    case LOG_LEVEL_ERROR:
        return "ERR ";
    case LOG_LEVEL_TRACE:
        return "TRA ";
    default:
        return "VER ";
    }
}

// Writes all bytes unless the file refuses; returns how many were written.
std::size_t WriteAll(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t result = ::write(fd, data + written, size - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            break;
        }
        written += static_cast<std::size_t>(result);
    }
    return written;
}

class CLogWriter {
public:
    bool Configure(const fs::path& folder, const std::string& baseName);
    void Write(int level, const char* system, const char* context, const std::u16string& message);
    fs::path FilePath();

    std::atomic<int> m_maxSizeMiB{10};
    const int m_backupCount = 3;
    std::atomic<int> m_threshold{0};

private:
    std::string LogName() const { return m_folder + m_baseName + ".csv"; }
    std::string BackupName(int number) const {
        return m_folder + m_baseName + "_" + std::to_string(number) + ".csv";
    }
    void RollOver();
    std::string Prefix(int level) const;

    // Guarded by m_lock, since a re-configure may run while others log.
    std::string m_folder;
    std::string m_baseName;
    std::mutex m_lock;
    // The file size as known after the last write; 0 until this process
    // has written, so its first message starts with a header line.
    uint64_t m_currentSize = 0;
};

bool CLogWriter::Configure(const fs::path& folder, const std::string& baseName) {
    const std::string& given = folder.native();
    if (given.empty() || given.size() >= kFolderLimit || baseName.empty()) {
        return false;
    }
    std::string stored = given;
    while (stored.size() > 1 && stored.back() == '/') {
        stored.pop_back();
    }
    struct stat status {};
    if (::stat(stored.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    if (stored.back() != '/') {
        stored += '/';
    }
    std::lock_guard lock(m_lock);
    m_folder = std::move(stored);
    m_baseName = baseName;
    return true;
}

fs::path CLogWriter::FilePath() {
    std::lock_guard lock(m_lock);
    if (m_folder.empty() || m_baseName.empty()) {
        return {};
    }
    return LogName();
}

std::string CLogWriter::Prefix(int level) const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    timespec tick{};
    ::clock_gettime(CLOCK_MONOTONIC, &tick);
    const uint64_t ticks =
        static_cast<uint64_t>(tick.tv_sec) * 1000000000u + static_cast<uint64_t>(tick.tv_nsec);
    char prefix[128];
    const int length = std::snprintf(
        prefix, sizeof prefix, "%s\t%4u\t%4u\t%04d-%02d-%02d %02d:%02d:%02d\t%" PRIu64 "\t",
        TypeText(level), static_cast<unsigned>(::getpid()), static_cast<unsigned>(::gettid()),
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec, ticks);
    if (length <= 0) {
        return {};
    }
    return std::string(prefix, std::min<std::size_t>(length, sizeof prefix - 1));
}

// Moves the log to a back-up name: the first free number, else the back-up
// with the oldest modification time (the lowest number among equals). A
// back-up dated in the future never counts as older than now, so when all
// are, number 1 is replaced.
void CLogWriter::RollOver() {
    m_currentSize = 0;
    const std::string current = LogName();
    int candidate = 1;
    std::time_t candidateTime = std::time(nullptr);
    for (int number = 1; number <= m_backupCount; ++number) {
        const std::string backup = BackupName(number);
        struct stat status {};
        if (::lstat(backup.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                ::rename(current.c_str(), backup.c_str());
                return;
            }
            continue;
        }
        if (status.st_mtim.tv_sec < candidateTime) {
            candidate = number;
            candidateTime = status.st_mtim.tv_sec;
        }
    }
    // The rename replaces the old back-up in one step; if it fails, the log
    // simply goes on growing and the next message tries again.
    ::rename(current.c_str(), BackupName(candidate).c_str());
}

void CLogWriter::Write(int level, const char* system, const char* context,
                       const std::u16string& message) {
    // Everything but the prefix is prepared before taking the lock.
    std::u16string tail;
    tail.reserve(message.size() + 128);
    logtext::AppendUtf16(tail, system ? system : "", std::u16string::npos, false);
    tail += u'\t';
    logtext::AppendUtf16(tail, context ? context : "", std::u16string::npos, true);
    tail += u":\t";
    tail += message;
    tail += u"\r\n";

    std::lock_guard lock(m_lock);
    if (m_folder.empty() || m_baseName.empty()) {
        return;
    }
    // The log is the user's, also when an elevated run writes it.
    platform::CUserFileAccess access;
    const int maxSizeMiB = m_maxSizeMiB.load(std::memory_order_relaxed);
    bool header = false;
    if (maxSizeMiB > 0 && m_currentSize >= static_cast<uint64_t>(maxSizeMiB) * kMiB) {
        RollOver();
        header = true;
    } else {
        header = m_currentSize <= 2;
    }

    // The prefix is taken under the lock, so the tick counts in the file
    // never go backwards. The header and the line go out in one write, which
    // keeps the line whole even when another process appends at the same time.
    std::string bytes;
    bytes.reserve(2 * (sizeof kHeader + 64 + tail.size()));
    if (header) {
        for (const char* c = kHeader; *c != '\0'; ++c) {
            bytes += *c;
            bytes += '\0';
        }
    }
    for (const char c : Prefix(level)) {
        bytes += c;
        bytes += '\0';
    }
    logtext::AppendUtf16Le(bytes, tail);

    // Opened per message, so the file is complete on disk after every line.
    // Other users may read it but only we write it; a symlink planted in its
    // place is refused, and O_NONBLOCK keeps a planted FIFO from hanging us.
    const std::string path = LogName();
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return;
    }
    if (status.st_size == 0) {
        const std::size_t written = WriteAll(fd, kBom, sizeof kBom);
        m_currentSize = written;
        if (written != sizeof kBom) {
            ::close(fd);
            return;
        }
    } else {
        m_currentSize = static_cast<uint64_t>(status.st_size);
    }
    m_currentSize += WriteAll(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// The one writer of the process. Logging threads only read the pointer; it
// is set and cleared by the management calls, which the application object
// makes while no other thread logs.
std::atomic<CLogWriter*> g_writer{nullptr};
std::mutex g_management;

// The writer that takes a message of this level, or null. Runs before any
// formatting, so a filtered message costs next to nothing.
CLogWriter* WriterFor(int level) {
    if (level < LOG_LEVEL_ERROR || level > LOG_LEVEL_VERBOSE) {
        return nullptr;
    }
    CLogWriter* writer = g_writer.load(std::memory_order_acquire);
    if (writer == nullptr || level > writer->m_threshold.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return writer;
}

// Formats into a fixed buffer: a message is cut, never allocated for.
void AppendFormatted(std::u16string& out, std::size_t maxUnits, const char* format, va_list args) {
    char buffer[kFormatBytes];
    if (format == nullptr || std::vsnprintf(buffer, sizeof buffer, format, args) < 0) {
        buffer[0] = '\0';
    }
    logtext::AppendUtf16(out, buffer, maxUnits, true);
}

} // namespace

void LogMessage(int level, const char* system, const char* context, const char* format, ...) {
    try {
        CLogWriter* writer = WriterFor(level);
        if (writer == nullptr) {
            return;
        }
        std::u16string message;
        message.reserve(256);
        va_list args;
        va_start(args, format);
        AppendFormatted(message, kMessageUnits - 1, format, args);
        va_end(args);
        writer->Write(level, system, context, message);
    } catch (...) {
        // A message that cannot be written is lost; the caller never learns.
    }
}

void LogMessageWithError(uint32_t code, int level, const char* system, const char* context,
                         const char* format, ...) {
    try {
        CLogWriter* writer = WriterFor(level);
        if (writer == nullptr) {
            return;
        }
        // Codes of facility 8 carry the system error in their low half.
        if (((code >> 16) & 0x1FFF) == 8) {
            code &= 0xFFFF;
        }
        const std::string_view text = logtext::SystemErrorText(code);
        const std::size_t textUnits = logtext::Utf16Length(text);
        // The message gives up as much room as the system text takes, so
        // that the whole line stays close to the usual limit.
        const std::size_t messageUnits =
            textUnits < kMessageUnits - 1 ? kMessageUnits - 1 - textUnits : 0;
        std::u16string message;
        message.reserve(256);
        va_list args;
        va_start(args, format);
        AppendFormatted(message, messageUnits, format, args);
        va_end(args);
        if (!text.empty()) {
            const std::string suffix =
                " [Error " + std::to_string(code) + ", " + std::string(text) + "].";
            logtext::AppendUtf16(message, suffix, kMessageUnits - 1, true);
        }
        writer->Write(level, system, context, message);
    } catch (...) {
        // A message that cannot be written is lost; the caller never learns.
    }
}

void LogLine(int level, const char* system, const char* context, const char* message) {
    try {
        CLogWriter* writer = WriterFor(level);
        if (writer == nullptr) {
            return;
        }
        std::u16string text;
        logtext::AppendUtf16(text, message ? message : "", std::u16string::npos, true);
        writer->Write(level, system, context, text);
    } catch (...) {
        // A message that cannot be written is lost; the caller never learns.
    }
}

bool CClientLogger::CreateAndConfigure(const fs::path& folder, const std::string& baseName) {
    try {
        std::lock_guard lock(g_management);
        CLogWriter* writer = g_writer.load(std::memory_order_acquire);
        if (writer == nullptr) {
            writer = new CLogWriter;
            g_writer.store(writer, std::memory_order_release);
        }
        return writer->Configure(folder, baseName);
    } catch (...) {
        return false;
    }
}

void CClientLogger::SetThreshold(int level) {
    std::lock_guard lock(g_management);
    if (CLogWriter* writer = g_writer.load(std::memory_order_acquire)) {
        writer->m_threshold.store(level, std::memory_order_relaxed);
    }
}

void CClientLogger::Destroy() {
    std::lock_guard lock(g_management);
    delete g_writer.exchange(nullptr, std::memory_order_acq_rel);
}

void CClientLogger::SetMaxSizeMiB(int mib) {
    std::lock_guard lock(g_management);
    if (CLogWriter* writer = g_writer.load(std::memory_order_acquire)) {
        writer->m_maxSizeMiB.store(mib, std::memory_order_relaxed);
    }
}

fs::path CClientLogger::FilePath() {
    try {
        std::lock_guard lock(g_management);
        if (CLogWriter* writer = g_writer.load(std::memory_order_acquire)) {
            return writer->FilePath();
        }
    } catch (...) {
    }
    return {};
}
