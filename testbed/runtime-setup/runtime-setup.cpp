// A stand-in for the runtime prerequisite's setup. Started with
// "-pipe <section>" it follows the chainer protocol: it maps the named shared
// section, opens the event the section names, advances its download and then
// its install progress, signalling the event after each change, sets each
// phase's result and finished flag, and on success records the runtime as
// installed in the machine hive.
//
// OMBRA_RUNTIME_SETUP_MODE says how the run goes:
//   normal             both phases succeed; exit code 0
//   reboot             as normal, but the install result is 3010: a restart
//                      is required
//   fail               the install fails (0x80070643, exit code 1); both
//                      phases still report finished; nothing is installed
//   exit-early         ends during the download without finished flags or
//                      results (exit code 1)
//   exit-early-failed  ends during the download without finished flags, but
//                      with the install result 0x80070643 (exit code 1)
// Exit codes are only 8 bits here, so the results travel in the section alone.
//   crash              killed by a signal after its first progress report
// OMBRA_RUNTIME_SETUP_RECORD names a file to which it appends its arguments
// (the program first), one per line, before anything else.
#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "platform/Utf.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The section as the chainer lays it out (1060 bytes).
struct Section {
    uint8_t downloadFinished;
    uint8_t installFinished;
    uint8_t downloadAbort;
    uint8_t installAbort;
    int32_t downloadResult;
    int32_t installResult;
    int32_t internalError;
    char16_t currentItemStep[260];
    uint8_t downloadSoFar;
    uint8_t installSoFar;
    char16_t eventName[260];
};
static_assert(sizeof(Section) == 1060);
static_assert(offsetof(Section, downloadSoFar) == 536);
static_assert(offsetof(Section, eventName) == 538);

constexpr int32_t kInstallFailed = static_cast<int32_t>(0x80070643);

template <typename T>
void Store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

void SetStep(Section& section, const char* text) {
    const std::u16string wide = platform::Utf8ToUtf16(text);
    std::memcpy(section.currentItemStep, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
}

// The chainer takes every signal it is sent before the setup reports that it
// has finished, so that the last progress is seen; a real setup spends far
// longer than this on its work. Bounded, so that a chainer that stopped
// listening does not keep the setup for ever.
void AwaitSignalsTaken(sem_t* event) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int value = 0;
    while (::sem_getvalue(event, &value) == 0 && value > 0 &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void RecordInstalled() {
    platform::CSettingsStore settings;
    settings.SetDword(platform::Hive::Machine, CVInstallHelper::kDotNet4ClientKey,
                      CVInstallHelper::kDotNet4InstallValue, 1);
}

} // namespace

int main(int argc, char** argv) {
    if (const char* record = std::getenv("OMBRA_RUNTIME_SETUP_RECORD")) {
        std::ofstream out(record, std::ios::app);
        for (int i = 0; i < argc; ++i) {
            out << argv[i] << '\n';
        }
    }
    const char* modeText = std::getenv("OMBRA_RUNTIME_SETUP_MODE");
    const std::string mode = modeText ? modeText : "normal";

    std::string sectionName;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-pipe") == 0) {
            sectionName = argv[i + 1];
        }
    }
    if (sectionName.empty()) {
        std::fprintf(stderr, "runtime-setup: no -pipe given\n");
        return 2;
    }

    const int fd = ::shm_open(("/" + sectionName).c_str(), O_RDWR | O_CLOEXEC, 0);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(Section))) {
        std::fprintf(stderr, "runtime-setup: no section %s\n", sectionName.c_str());
        return 2;
    }
    void* view = ::mmap(nullptr, sizeof(Section), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) {
        return 2;
    }
    Section& section = *static_cast<Section*>(view);

    std::u16string eventName(section.eventName,
                             std::char_traits<char16_t>::length(section.eventName));
    sem_t* event = ::sem_open(("/" + platform::Utf16ToUtf8(eventName)).c_str(), 0);
    if (event == SEM_FAILED) {
        std::fprintf(stderr, "runtime-setup: no event\n");
        return 2;
    }

    SetStep(section, "Downloading");
    for (int so_far = 51; so_far <= 255; so_far += 51) {
        Store<uint8_t>(section.downloadSoFar, static_cast<uint8_t>(so_far));
        ::sem_post(event);
        if (mode == "crash") {
            std::raise(SIGKILL);
        }
        if (so_far >= 102 && mode == "exit-early") {
            return 1;
        }
        if (so_far >= 102 && mode == "exit-early-failed") {
            Store(section.installResult, kInstallFailed);
            return 1;
        }
    }
    Store(section.downloadResult, int32_t{0});
    Store<uint8_t>(section.downloadFinished, 1);
    ::sem_post(event);

    SetStep(section, "Installing");
    const int installEnd = mode == "fail" ? 153 : 255;
    for (int so_far = 51; so_far <= installEnd; so_far += 51) {
        Store<uint8_t>(section.installSoFar, static_cast<uint8_t>(so_far));
        ::sem_post(event);
    }

    int32_t result = 0;
    int exitCode = 0;
    if (mode == "fail") {
        result = kInstallFailed;
        exitCode = 1;
    } else {
        RecordInstalled();
        if (mode == "reboot") {
            result = 3010;
        }
    }
    AwaitSignalsTaken(event);
    Store(section.installResult, result);
    Store<uint8_t>(section.installFinished, 1);
    ::sem_post(event);
    ::sem_close(event);
    ::munmap(view, sizeof(Section));
    return exitCode;
}
