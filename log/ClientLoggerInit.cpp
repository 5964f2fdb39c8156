#include "log/Log.h"

#include "platform/Folders.h"
#include "platform/StartingUser.h"

#include <string>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr char kSystem[] = "InstallOmbra";

// Creates every missing level of path. The levels up to the state folder
// are private to the user, as the base-directory convention asks; our own two
// levels may be listed by others, like the log file itself may be read.
void CreateFolderLevels(const fs::path& stateFolder, const fs::path& logFolder) {
    fs::path level;
    for (const auto& part : logFolder) {
        level /= part;
        const bool ours = level.native().size() > stateFolder.native().size();
        ::mkdir(level.c_str(), ours ? 0755 : 0700);
    }
}

} // namespace

CClientLoggerInit::CClientLoggerInit() {
    try {
        if (const auto stateFolder = platform::DefaultFolders().RoamingAppData()) {
            const fs::path folder = *stateFolder / "Ombra" / "Logs";
            platform::CUserFileAccess access;
            CreateFolderLevels(*stateFolder, folder);
            CClientLogger::CreateAndConfigure(folder, kSystem);
            CClientLogger::SetThreshold(LOG_LEVEL_TRACE);
        }
        LogMessage(LOG_LEVEL_TRACE, kSystem, "CClientLoggerInit::CClientLoggerInit",
                   "Logging dir <%s>", CClientLogger::FilePath().c_str());
    } catch (...) {
        // Without a log the program runs on.
    }
}

CClientLoggerInit::~CClientLoggerInit() {
    try {
        const std::string line = "Last log line" + std::string(62, '=');
        LogMessage(LOG_LEVEL_TRACE, kSystem, "CClientLoggerInit::~CClientLoggerInit", "%s",
                   line.c_str());
    } catch (...) {
    }
    CClientLogger::Destroy();
}
