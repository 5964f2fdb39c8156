// A library that shows whether anybody loaded it: as it is loaded it makes
// the file "<its own path>.loaded". The tests plant it where the removal SDK
// would be, to see that root never loads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

__attribute__((constructor)) void MarkLoaded() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&MarkLoaded), &info) != 0 && info.dli_fname != nullptr) {
        const std::string marker = std::string(info.dli_fname) + ".loaded";
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

} // namespace
