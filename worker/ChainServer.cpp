#include "worker/ChainServer.h"

#include "log/Log.h"
#include "platform/Utf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Chainer {

namespace {

constexpr const char* kSystem = "InstallOmbra";
constexpr const char* kCtxCreate = "MmioChainer::MmioChainer";

// glibc keeps named semaphores as files of this form in the shared-memory
// folder; their owner is only visible there.
std::string SemaphoreFile(const std::string& name) {
    return "/dev/shm/sem." + name;
}

// The setup writes the section from its own process while we read it.
template <typename T>
T Load(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

template <typename T>
void Store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

} // namespace

MmioChainerBase::~MmioChainerBase() {
    if (m_pData) {
        ::munmap(m_pData, sizeof(MmioDataStructure));
    }
}

bool MmioChainerBase::IsDone() const {
    if (!m_pData) {
        return true;
    }
    return Load(m_pData->m_downloadFinished) != 0 && Load(m_pData->m_installFinished) != 0;
}

unsigned char MmioChainerBase::GetProgress() const {
    if (!m_pData) {
        return 255;
    }
    return static_cast<unsigned char>((GetDownloadSoFar() + GetInstallSoFar()) / 2);
}

unsigned char MmioChainerBase::GetDownloadSoFar() const {
    return m_pData ? Load(m_pData->m_downloadSoFar) : 255;
}

unsigned char MmioChainerBase::GetInstallSoFar() const {
    return m_pData ? Load(m_pData->m_installSoFar) : 255;
}

HRESULT MmioChainerBase::GetResult() const {
    if (!m_pData) {
        return 1;
    }
    const HRESULT install = Load(m_pData->m_hrInstallFinished);
    return install != 0 ? install : Load(m_pData->m_hrDownloadFinished);
}

HRESULT MmioChainerBase::GetInstallResult() const {
    return m_pData ? Load(m_pData->m_hrInstallFinished) : 0;
}

MmioChainer::MmioChainer(const char* sectionName, const char* eventName,
                         std::shared_ptr<platform::IProcessLauncher> launcher)
    : m_strSectionName(sectionName), m_strEventName(eventName), m_pLauncher(std::move(launcher)) {
    if (!m_pLauncher) {
        m_pLauncher = std::make_shared<platform::CProcessLauncher>();
    }
    // Both or neither: a section whose setup could never signal us is no use,
    // and the setup must not be pointed at an event that is not ours.
    if (!CreateSection() || !CreateEvent()) {
        RemoveNames();
        if (m_hEvent) {
            ::sem_close(m_hEvent);
            m_hEvent = nullptr;
        }
        if (m_pData) {
            ::munmap(m_pData, sizeof(MmioDataStructure));
            m_pData = nullptr;
        }
        if (m_hSection >= 0) {
            ::close(m_hSection);
            m_hSection = -1;
        }
        return;
    }

    // The section starts as the protocol says: nothing finished, both results
    // pending, no progress, and the name of the event to signal.
    MmioDataStructure& data = *m_pData;
    Store<HRESULT>(data.m_hrDownloadFinished, kE_PENDING);
    Store<HRESULT>(data.m_hrInstallFinished, kE_PENDING);
    Store<HRESULT>(data.m_hrInternalError, kS_OK);
    const std::u16string event = platform::Utf8ToUtf16(m_strEventName);
    const std::size_t length = std::min(event.size(), kMaxPath - 1);
    std::memcpy(data.m_szEventName, event.data(), length * sizeof(char16_t));
    data.m_szEventName[length] = u'\0';
    Store<uint8_t>(data.m_downloadSoFar, 0);
    Store<uint8_t>(data.m_installSoFar, 0);
    Store<uint8_t>(data.m_downloadAbort, 0);
    Store<uint8_t>(data.m_installAbort, 0);
    Store<uint8_t>(data.m_downloadFinished, 0);
    Store<uint8_t>(data.m_installFinished, 0);
}

MmioChainer::~MmioChainer() {
    RemoveNames();
    if (m_hEvent) {
        ::sem_close(m_hEvent);
    }
    if (m_hSection >= 0) {
        ::close(m_hSection);
    }
}

// The section is created exclusively, so that we never attach to one that
// somebody else prepared. While it exists we hold a lock on it: a section of
// ours that nobody holds is the leftover of a run that died and may be
// replaced, while one that is held, or belongs to another user, is not ours
// to touch.
bool MmioChainer::CreateSection() {
    const std::string name = "/" + m_strSectionName;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            m_hSection = fd;
            m_bSectionNamed = true;
            // The umask may have taken bits away that the setup needs.
            if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
                ::ftruncate(fd, sizeof(MmioDataStructure)) != 0) {
                LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem,
                                    kCtxCreate, "Unable to set up the shared section %s.",
                                    m_strSectionName.c_str());
                return false;
            }
            void* view = ::mmap(nullptr, sizeof(MmioDataStructure), PROT_READ | PROT_WRITE,
                                MAP_SHARED, fd, 0);
            if (view == MAP_FAILED) {
                LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem,
                                    kCtxCreate, "Unable to map the shared section %s.",
                                    m_strSectionName.c_str());
                return false;
            }
            m_pData = static_cast<MmioDataStructure*>(view);
            return true;
        }
        if (errno != EEXIST) {
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxCreate,
                                "Unable to create the shared section %s.",
                                m_strSectionName.c_str());
            return false;
        }

        const int existing = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (existing < 0) {
            if (errno == ENOENT) {
                continue; // Gone in the meantime: try again.
            }
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxCreate,
                                "The shared section %s exists and is not ours.",
                                m_strSectionName.c_str());
            return false;
        }
        struct stat info {};
        const bool ours = ::fstat(existing, &info) == 0 && info.st_uid == ::geteuid();
        if (!ours) {
            ::close(existing);
            LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxCreate,
                       "The shared section %s belongs to another user.", m_strSectionName.c_str());
            return false;
        }
        if (::flock(existing, LOCK_EX | LOCK_NB) != 0) {
            ::close(existing);
            LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxCreate,
                       "The shared section %s is in use by another setup.",
                       m_strSectionName.c_str());
            return false;
        }
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxCreate,
                   "Removing the shared section %s left behind by an earlier run.",
                   m_strSectionName.c_str());
        ::shm_unlink(name.c_str());
        ::close(existing);
    }
    return false;
}

// Called with the section created and locked: no running chainer of ours can
// be using an event of ours under this name, so one that exists is a leftover.
bool MmioChainer::CreateEvent() {
    const std::string name = "/" + m_strEventName;
    for (int attempt = 0; attempt < 3; ++attempt) {
        sem_t* event = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (event != SEM_FAILED) {
            m_hEvent = event;
            m_bEventNamed = true;
            // The umask may have taken bits away that the setup needs.
            ::chmod(SemaphoreFile(m_strEventName).c_str(), 0600);
            return true;
        }
        if (errno != EEXIST) {
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxCreate,
                                "Unable to create the event %s.", m_strEventName.c_str());
            return false;
        }
        struct stat info {};
        if (::lstat(SemaphoreFile(m_strEventName).c_str(), &info) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            LogMessageWithError(static_cast<uint32_t>(errno), LOG_LEVEL_ERROR, kSystem, kCtxCreate,
                                "The event %s exists and is not ours.", m_strEventName.c_str());
            return false;
        }
        if (info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) {
            LogMessage(LOG_LEVEL_ERROR, kSystem, kCtxCreate,
                       "The event %s belongs to another user.", m_strEventName.c_str());
            return false;
        }
        LogMessage(LOG_LEVEL_TRACE, kSystem, kCtxCreate,
                   "Removing the event %s left behind by an earlier run.", m_strEventName.c_str());
        ::sem_unlink(name.c_str());
    }
    return false;
}

void MmioChainer::RemoveNames() {
    if (m_bSectionNamed) {
        ::shm_unlink(("/" + m_strSectionName).c_str());
        m_bSectionNamed = false;
    }
    if (m_bEventNamed) {
        ::sem_unlink(("/" + m_strEventName).c_str());
        m_bEventNamed = false;
    }
}

std::string MmioChainer::CommandLine(const std::string& setupPath,
                                     const std::string& arguments) const {
    return setupPath + " -pipe " + m_strSectionName + " " + arguments;
}

bool MmioChainer::Launch(const std::string& setupPath, const std::string& arguments,
                         IProgressObserver& observer) {
    // Without a section of our own there is nothing to follow the setup by,
    // and the name we would hand it may be somebody else's: it is not started.
    if (!m_pData) {
        LogMessage(LOG_LEVEL_ERROR, kSystem, "MmioChainer::Launch",
                   "The runtime setup %s is not started: the shared section %s is not available.",
                   setupPath.c_str(), m_strSectionName.c_str());
        return false;
    }

    // The setup path is the program itself, never guessed from blanks in an
    // unquoted text; what follows it is split into arguments.
    const std::string commandLine = CommandLine(setupPath, arguments);
    const std::vector<std::string> args =
        platform::SplitCommandLine(std::string_view(commandLine).substr(setupPath.size()));
    int error = 0;
    const std::optional<pid_t> process = m_pLauncher->Start(setupPath, args, &error);
    if (!process) {
        std::printf("Last error: %s\n", std::strerror(error));
        std::fflush(stdout);
        return false;
    }

    WaitForSetup(*process, observer);
    // The setup holds the section and the event itself as long as it needs
    // them; the names can go now, so that nothing is left behind whatever
    // becomes of this process.
    RemoveNames();

    const platform::ProcessStatus status = m_pLauncher->Poll(*process);
    if (status.running) {
        // A setup that has reported both phases finished may still be tidying
        // up. Nothing waits for it, but it is reaped when it ends.
        m_nExitCode = -1;
        std::thread([launcher = m_pLauncher, pid = *process] {
            launcher->Wait(pid, std::chrono::hours(24 * 366));
        }).detach();
    } else {
        m_nExitCode = status.exitCode;
    }
    return true;
}

bool MmioChainer::WaitForEvent() {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 100'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        deadline.tv_sec += 1;
    }
    int rc;
    do {
        rc = ::sem_clockwait(m_hEvent, CLOCK_MONOTONIC, &deadline);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return false;
    }
    // The setup's event resets when it is taken: any signals that came in
    // meanwhile are one and the same news.
    while (::sem_trywait(m_hEvent) == 0) {
    }
    return true;
}

void MmioChainer::WaitForSetup(pid_t process, IProgressObserver& observer) {
    while (!IsDone()) {
        const platform::ProcessStatus status = m_pLauncher->Poll(process);
        if (!status.running) {
            // The setup is gone without saying that it has finished: what it
            // did report is all there is, and a result still pending failed.
            HRESULT result = 1;
            if (m_pData) {
                result = GetResult();
                if (result == kE_PENDING) {
                    result = kE_FAIL;
                }
            }
            observer.Finished(result);
            return;
        }
        if (m_hEvent) {
            if (WaitForEvent()) {
                observer.OnProgress(GetProgress());
            }
        } else {
            m_pLauncher->Wait(process, std::chrono::milliseconds(100));
        }
    }
    observer.Finished(GetResult());
}

} // namespace Chainer

ChainServer::ChainServer(std::shared_ptr<platform::IProcessLauncher> launcher)
    : Chainer::MmioChainer(Chainer::kSectionName, Chainer::kEventName, std::move(launcher)) {}
