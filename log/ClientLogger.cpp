// Placeholder until the writer lands; every call discards its message.
#include "log/Log.h"
void LogMessage(int, const char*, const char*, const char*, ...) {}
void LogMessageWithError(uint32_t, int, const char*, const char*, const char*, ...) {}
void LogLine(int, const char*, const char*, const char*) {}
bool CClientLogger::CreateAndConfigure(const std::filesystem::path&, const std::string&) { return false; }
void CClientLogger::SetThreshold(int) {}
void CClientLogger::Destroy() {}
void CClientLogger::SetMaxSizeMiB(int) {}
std::filesystem::path CClientLogger::FilePath() { return {}; }
CClientLoggerInit::CClientLoggerInit() {}
CClientLoggerInit::~CClientLoggerInit() {}
