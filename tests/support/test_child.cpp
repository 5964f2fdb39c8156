// A child process for tests. It appends its arguments, one per line, to the
// file named by OMBRA_TEST_CHILD_OUT, waits while the file named by
// OMBRA_TEST_CHILD_HOLD exists (at most a minute), and exits with the code in
// OMBRA_TEST_CHILD_EXIT (0 when unset).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (const char* out = std::getenv("OMBRA_TEST_CHILD_OUT")) {
        std::ofstream file(out, std::ios::app);
        file << "argc=" << argc - 1 << '\n';
        for (int i = 1; i < argc; ++i) {
            file << argv[i] << '\n';
        }
    }
    if (const char* hold = std::getenv("OMBRA_TEST_CHILD_HOLD")) {
        for (int i = 0; i < 6000 && ::access(hold, F_OK) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const char* code = std::getenv("OMBRA_TEST_CHILD_EXIT");
    return code ? std::atoi(code) : 0;
}
