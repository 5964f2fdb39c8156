#pragma once

#include "platform/Process.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore.h>
#include <string>
#include <string_view>
#include <sys/types.h>

// The chainer protocol of the runtime prerequisite's setup: the program
// creates a named shared section and a named event, starts the setup with
// "-pipe <section name>", and the setup writes its progress and results into
// the section and signals the event whenever something changed. Here the
// section is POSIX shared memory and the event a named POSIX semaphore, under
// the protocol's names.
namespace Chainer {

using HRESULT = int32_t;
inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kE_PENDING = static_cast<HRESULT>(0x8000000A);
inline constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005);
// The install result of a setup that needs a restart to finish.
inline constexpr HRESULT kRestartRequired = 3010;

inline constexpr const char* kSectionName = "DotNet40";
inline constexpr const char* kEventName = "DotNet40Event";
inline constexpr std::size_t kMaxPath = 260;

// The shared section as both sides lay it out: 1060 bytes, little-endian,
// with the natural alignment of its fields. The texts are UTF-16.
struct MmioDataStructure {
    uint8_t m_downloadFinished;
    uint8_t m_installFinished;
    uint8_t m_downloadAbort;
    uint8_t m_installAbort;
    HRESULT m_hrDownloadFinished;
    HRESULT m_hrInstallFinished;
    HRESULT m_hrInternalError;
    char16_t m_szCurrentItemStep[kMaxPath];
    uint8_t m_downloadSoFar;
    uint8_t m_installSoFar;
    char16_t m_szEventName[kMaxPath];
};
static_assert(offsetof(MmioDataStructure, m_hrDownloadFinished) == 4);
static_assert(offsetof(MmioDataStructure, m_hrInstallFinished) == 8);
static_assert(offsetof(MmioDataStructure, m_hrInternalError) == 12);
static_assert(offsetof(MmioDataStructure, m_szCurrentItemStep) == 16);
static_assert(offsetof(MmioDataStructure, m_downloadSoFar) == 536);
static_assert(offsetof(MmioDataStructure, m_installSoFar) == 537);
static_assert(offsetof(MmioDataStructure, m_szEventName) == 538);
static_assert(sizeof(MmioDataStructure) == 1060);

// Told of the setup's progress while the chainer waits for it.
class IProgressObserver {
public:
    virtual ~IProgressObserver() = default;
    // The combined progress, 0 to 255, each time the setup signals.
    virtual void OnProgress(unsigned char progress) = 0;
    // Once, when the wait ends: the setup's result.
    virtual void Finished(HRESULT result) = 0;
};

// Reads the section through its mapped view. The setup process writes the
// section while we read it, and another thread of ours (the progress page)
// reads it too; every field is read on its own with an atomic load.
class MmioChainerBase {
public:
    explicit MmioChainerBase(MmioDataStructure* view = nullptr) : m_pData(view) {}
    // Unmaps the view.
    virtual ~MmioChainerBase();
    MmioChainerBase(const MmioChainerBase&) = delete;
    MmioChainerBase& operator=(const MmioChainerBase&) = delete;

    // True when there is no view, else when the setup has finished both its
    // download and its install.
    bool IsDone() const;
    // (download so far + install so far) / 2, or 255 without a view.
    unsigned char GetProgress() const;
    // The two progress bytes the progress page shows; 255 without a view.
    unsigned char GetDownloadSoFar() const;
    unsigned char GetInstallSoFar() const;
    // The setup's result: the install result when it is not 0, else the
    // download result; 1 without a view.
    HRESULT GetResult() const;
    // The install result alone (3010 asks for a restart); 0 without a view.
    HRESULT GetInstallResult() const;

    const MmioDataStructure* GetData() const { return m_pData; }

protected:
    MmioDataStructure* m_pData = nullptr;
};

// Owns the section and the event: creates both, private to this user, and
// starts and follows the setup.
class MmioChainer : public MmioChainerBase {
public:
    // Creates the section and the event under these names, exclusively and
    // with mode 0600, and initialises the section. A name that is taken by a
    // running chainer or by another user is left alone; the view is then
    // null. Our own leftover of a run that died is replaced.
    MmioChainer(const char* sectionName, const char* eventName,
                std::shared_ptr<platform::IProcessLauncher> launcher = nullptr);
    // Removes the names (when still ours), closes both and unmaps.
    ~MmioChainer() override;

    // Runs the setup with path + " -pipe <section> " + arguments and follows
    // it until it ends. False when the process could not be started (the
    // reason is printed as "Last error: %s").
    bool Launch(const std::string& setupPath, const std::string& arguments,
                IProgressObserver& observer);
    // Waits until the setup has finished or its process has ended, in 100 ms
    // steps, telling observer of each signal and of the result.
    void WaitForSetup(pid_t process, IProgressObserver& observer);

    // The command line Launch runs, as one text.
    std::string CommandLine(const std::string& setupPath, const std::string& arguments) const;
    // The exit code of the last setup Launch followed to its end.
    int ExitCode() const { return m_nExitCode; }

private:
    bool CreateSection();
    bool CreateEvent();
    // Waits at most 100 ms for the event; true when it was signalled.
    bool WaitForEvent();
    // Removes the two names, so that nothing is left in the shared-memory
    // folder; the mapping stays readable. Only once.
    void RemoveNames();

    std::string m_strSectionName;
    std::string m_strEventName;
    std::shared_ptr<platform::IProcessLauncher> m_pLauncher;
    int m_hSection = -1;
    sem_t* m_hEvent = nullptr;
    bool m_bSectionNamed = false;
    bool m_bEventNamed = false;
    int m_nExitCode = -1;
};

} // namespace Chainer

// The program's chainer for the runtime prerequisite: the section "DotNet40"
// and the event "DotNet40Event", and an observer that needs nothing of the
// progress (the progress page reads the section itself).
class ChainServer : public Chainer::MmioChainer, public Chainer::IProgressObserver {
public:
    explicit ChainServer(std::shared_ptr<platform::IProcessLauncher> launcher = nullptr);

    void OnProgress(unsigned char) override {}
    void Finished(Chainer::HRESULT) override {}

    // Runs the setup and follows it, telling this object of its progress.
    bool Launch(const std::string& setupPath, const std::string& arguments) {
        return MmioChainer::Launch(setupPath, arguments, *this);
    }
};

// The runtime setup this program carries, written into the setup folder when
// none is there; empty when this build carries none.
std::string_view EmbeddedRuntimeSetup();
