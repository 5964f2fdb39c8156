#include "platform/SingleInstance.h"

#include "platform/StartingUser.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

CSingleInstance::CSingleInstance(std::filesystem::path folder, const std::string& name) {
    const auto slash = name.find_last_of("\\/");
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    if (file.empty() || file == "." || file == "..") {
        file = "instance";
    }
    m_path = std::move(folder) / (file + ".lock");
}

CSingleInstance::~CSingleInstance() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool CSingleInstance::Acquire() {
    if (m_fd >= 0) {
        return true;
    }
    // The lock lives in the user's session folder and is the user's file,
    // also when an elevated run takes it, so the user's other runs can
    // still open it and find it held.
    CUserFileAccess access;
    // The holder deletes the file when it lets go. A process that opened the
    // old file just before could then lock a file nobody else sees, so after
    // locking we check that the file we hold is still the one at the path.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        struct stat held {};
        struct stat current {};
        if (::fstat(fd, &held) == 0 && ::stat(m_path.c_str(), &current) == 0 &&
            held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
            m_fd = fd;
            return true;
        }
        ::close(fd);
    }
    return false;
}

void CSingleInstance::Release() {
    if (m_fd < 0) {
        return;
    }
    CUserFileAccess access;
    ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
}

} // namespace platform
