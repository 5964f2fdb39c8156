#pragma once

#include <filesystem>
#include <string>

namespace platform {

// One running instance per logon session: an exclusive flock on a lock file
// in the session's runtime folder, named after the mutex name's last part.
// The file belongs to the user the run acts for.
class CSingleInstance {
public:
    // name: e.g. "Local\\{20C239AB-...}"; the lock file is <folder>/<last part>.lock.
    CSingleInstance(std::filesystem::path folder, const std::string& name);
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // Takes the lock. False when another process holds it (or the file cannot
    // be made); then this object holds nothing.
    bool Acquire();
    bool IsHeld() const { return m_fd >= 0; }
    // Deletes the lock file and lets the lock go, so that a new instance can
    // take it at once. Does nothing unless the lock is ours.
    void Release();

    const std::filesystem::path& LockPath() const { return m_path; }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

} // namespace platform
