#include "platform/ondemand/OnDemand.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace {

// What the dynamic loader ends a program with that misses a library.
constexpr int kLoaderExitCode = 127;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "InstallOmbra: %s\n", what);
    std::fflush(stderr);
    std::_Exit(kLoaderExitCode);
}

} // namespace

extern "C" void* OmbraOnDemandResolve(OmbraOnDemandLibrary* library, unsigned index) {
    // Two threads may reach the same slot at once: each finds the same
    // address.
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    if (library->handle == nullptr) {
        library->handle = ::dlopen(library->soname, RTLD_NOW | RTLD_LOCAL);
        if (library->handle == nullptr) {
            Fail(::dlerror());
        }
    }
    ::dlerror();
    void* address = ::dlsym(library->handle, library->names[index]);
    if (address == nullptr) {
        const char* error = ::dlerror();
        Fail(error != nullptr ? error : library->names[index]);
    }
    __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
    return address;
}
