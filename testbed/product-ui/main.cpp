// The product's user-interface program stand-in:
//   kvamui [ARGUMENT...]
// Appends one line with its arguments, separated by tabs ("<none>" when it
// got none), to the file named by OMBRA_TESTBED_KVAMUI_RECORD, or else to
// kvamui-starts.txt next to itself, and exits.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            line += '\t';
        }
        line += argv[i];
    }
    if (argc < 2) {
        line = "<none>";
    }
    line += '\n';

    std::filesystem::path record;
    if (const char* named = std::getenv("OMBRA_TESTBED_KVAMUI_RECORD"); named && *named) {
        record = named;
    } else {
        std::error_code error;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            self = argv[0];
        }
        record = self.parent_path() / "kvamui-starts.txt";
    }
    std::FILE* out = std::fopen(record.c_str(), "a");
    if (out == nullptr) {
        std::perror(record.c_str());
        return 1;
    }
    const bool written = std::fputs(line.c_str(), out) >= 0;
    return std::fclose(out) == 0 && written ? 0 : 1;
}
