#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Log levels. Any other value is treated as 0 and the message is discarded.
enum : int {
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_TRACE = 2,
    LOG_LEVEL_VERBOSE = 3,
};

// The three logging calls of every module; usable from any thread, never
// throw, never report failure. Texts are UTF-8; the file is UTF-16LE.
//
// system: the component name ("InstallOmbra", "KVMetric", "KVWinHttp", ...).
// context: the qualified function name ("CInstallSteps::ExtractZipFile").
void LogMessage(int level, const char* system, const char* context, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// As LogMessage, with a system error code whose text is appended as
// " [Error %u, <text>]." (errno values, and HRESULTs of the Win32 facility
// through their low 16 bits).
void LogMessageWithError(uint32_t code, int level, const char* system, const char* context,
                         const char* format, ...) __attribute__((format(printf, 5, 6)));

// Writes an already formatted message unchanged. Also the callback handed to
// outside libraries, so that their messages land in the same file.
void LogLine(int level, const char* system, const char* context, const char* message);

// The process-wide writer. Management calls are used only by CClientLoggerInit
// and the application object.
class CClientLogger {
public:
    // Creates the writer if absent and configures it; true when the folder
    // was accepted (shorter than 260 characters, existing, base name not empty).
    static bool CreateAndConfigure(const std::filesystem::path& folder,
                                   const std::string& baseName);
    // Ignored while no writer exists.
    static void SetThreshold(int level);
    // Frees the writer; later messages are discarded.
    static void Destroy();
    // The maximum file size in MiB (0 or less: no limit); for tests and tools.
    static void SetMaxSizeMiB(int mib);
    // The full path of the current log file, empty while unconfigured.
    static std::filesystem::path FilePath();
};

// Opens the log in its constructor (folder <roaming data>/Ombra/Logs, base
// name "InstallOmbra", threshold 2) and closes it in its destructor. The
// application object holds one as its first member.
class CClientLoggerInit {
public:
    CClientLoggerInit();
    virtual ~CClientLoggerInit();
    CClientLoggerInit(const CClientLoggerInit&) = delete;
    CClientLoggerInit& operator=(const CClientLoggerInit&) = delete;
};
