// Unpacks fuzzer input as a zip file into a fresh temporary folder. Besides
// crashes it catches an entry that lands next to the folder instead of in it.
#include "app/Zip.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "ombra-zip-fuzz-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
        return 0;
    }
    const fs::path work = pattern;
    const fs::path zip = work / "input.zip";
    if (FILE* file = std::fopen(zip.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
        UnzipToFolder(zip, work / "out");
    }
    for (const auto& entry : fs::directory_iterator(work, error)) {
        const fs::path name = entry.path().filename();
        if (name != "input.zip" && name != "out") {
            std::fprintf(stderr, "entry escaped the folder: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    fs::remove_all(work, error);
    return 0;
}
