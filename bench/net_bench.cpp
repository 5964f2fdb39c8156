// Download throughput of KVPostURLSaveToFile against the curl tool, both
// fetching the same URL from a streaming loopback server into a file under
// $TMPDIR, alternating over a few runs; then the peak memory of one download
// of each size. Every download runs in a child process of its own, so that
// its peak resident size is its own.
//
//   net_bench [--runs N] [--size-mib N] [--memory-mib N,N,...]

#include "net/KVAMInternetAccess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Both posix_spawn calls pass the benchmark's own environment, so the children see the same PATH
// (needed to find curl) and TMPDIR.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Sizes on the command line are in MiB and are multiplied by this to get bytes; the default 1024
// MiB expects 1073741824 bytes on disk.
constexpr uint64_t kMiB = 1024 * 1024;

// The result of one child download; a default-constructed value, with ok false, stands for a fork,
// spawn or wait that failed.
struct Outcome {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0; // user and system time of the downloading process
    // Taken from ru_maxrss of the reaped child; on Linux that figure is in KiB.
    long maxRssKiB = 0;
};

// Waits for a child and measures it from the given start.
Outcome Reap(pid_t pid, std::chrono::steady_clock::time_point start) {
    int status = 0;
    rusage usage{};
    Outcome outcome;
    // wait4 blocks until this child exits and fills usage with that child's figures alone; any
    // other return leaves the outcome failed with zero times.
    if (::wait4(pid, &status, 0, &usage) != pid) {
        return outcome;
    }
    // Wall time runs from before the fork or spawn, so process start-up is part of every figure.
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only a normal exit with status 0 counts; a child killed by a signal fails.
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.maxRssKiB = usage.ru_maxrss;
    // For example, 1 s and 250000 µs gives 1.25 seconds.
    const auto cpu = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    outcome.cpuSeconds = cpu(usage.ru_utime) + cpu(usage.ru_stime);
    return outcome;
}

// The child exits through _exit, so the parent's atexit handlers and stdio buffers copied by fork
// are not run or flushed a second time.
Outcome RunOurs(const std::string& url, const fs::path& file) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The program's own callback object, as every download uses it.
        CHelperCB helper;
        // Receives the HTTP status; the child exits with 0 only when the call returns true and the
        // status is 200.
        uint32_t status = 0;
        const bool ok =
            KVAMInternetAccess::KVPostURLSaveToFile(url, nullptr, file.string(), &helper, status);
        ::_exit(ok && status == 200 ? 0 : 1);
    }
    // A failed fork (-1) yields a failed Outcome without waiting.
    return pid > 0 ? Reap(pid, start) : Outcome{};
}

Outcome RunCurl(const std::string& url, const fs::path& file) {
    // A named local keeps the path's c_str pointer valid until the spawn has used it.
    const std::string path = file.string();
    // -sS keeps curl quiet but still shows errors, and -o writes the body to the file; the
    // const_casts only fit the char* array the spawn call takes.
    char* argv[] = {const_cast<char*>("curl"),      const_cast<char*>("-sS"),
                    const_cast<char*>("-o"),        const_cast<char*>(path.c_str()),
                    const_cast<char*>(url.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawnp looks up curl along PATH; a non-zero result returns a failed Outcome without
    // waiting.
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
        return {};
    }
    return Reap(pid, start);
}

// Checks the size of a finished download and removes it.
bool Complete(const fs::path& file, uint64_t size) {
    // The error_code overloads keep a missing file from throwing; on error file_size returns
    // (uintmax_t)-1, which the !error test rejects.
    std::error_code error;
    const bool complete = fs::file_size(file, error) == size && !error;
    // The file is removed either way, so the next download starts with no file in place.
    fs::remove(file, error);
    return complete;
}

// Takes a copy so sorting leaves the caller's order alone, e.g. {3,1,2} gives 2 and {4,1,3,2}
// gives (2+3)/2 = 2.5; it needs at least one value.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Starts the program at NET_BENCH_SERVER with its stdout on a pipe, learns its port from the first
// line it prints, and stops it when destroyed.
class CServer {
public:
    CServer() {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        char* argv[] = {const_cast<char*>(NET_BENCH_SERVER), nullptr};
        const int error = ::posix_spawn(&m_pid, NET_BENCH_SERVER, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (error != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start the benchmark server");
        }
        // Reads one byte at a time until a newline, end of file, an error or 31 bytes; the buffer
        // starts zeroed, so it always stays NUL-terminated.
        char line[32] = {};
        std::size_t used = 0;
        while (used + 1 < sizeof line) {
            const ssize_t got = ::read(fds[0], line + used, 1);
            if (got <= 0 || line[used] == '\n') {
                break;
            }
            ++used;
        }
        ::close(fds[0]);
        // atoi stops at the first non-digit, so "40123\n" gives 40123; an empty or non-numeric
        // line gives 0 and throws.
        m_port = std::atoi(line);
        if (m_port <= 0) {
            throw std::runtime_error("the benchmark server gave no port");
        }
    }
    // SIGTERM stops the server, and waitpid reaps it so that no zombie is left.
    ~CServer() {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    std::string Url(uint64_t size) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/bytes/" + std::to_string(size);
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

// Splits on commas, so "64,1024" gives {64, 1024}.
std::vector<uint64_t> ParseList(const char* text) {
    std::vector<uint64_t> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        values.push_back(std::stoull(item));
    }
    return values;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    uint64_t sizeMiB = 1024;
    std::vector<uint64_t> memoryMiB = {64, 1024};
    // Options come as name and value pairs; an unknown name is skipped along with its value, and a
    // lone last argument is ignored; --runs is held at 1 or more.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--size-mib") == 0) {
            sizeMiB = std::stoull(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--memory-mib") == 0) {
            memoryMiB = ParseList(argv[i + 1]);
        }
    }

    // mkdtemp replaces the XXXXXX in place, hence the writable buffer from data().
    std::string pattern = (fs::temp_directory_path() / "ombra-net-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    const fs::path file = folder / "download.bin";
    int failures = 0;
    // An exception, such as the server failing to start, counts as one failure, and the folder is
    // still removed below.
    try {
        CServer server;
        const uint64_t size = sizeMiB * kMiB;
        const std::string url = server.Url(size);

        std::vector<double> ours;
        std::vector<double> curl;
        std::vector<double> oursCpu;
        std::vector<double> curlCpu;
        std::printf("Download of %llu MiB from a loopback server into %s, %d runs\n",
                    static_cast<unsigned long long>(sizeMiB), folder.c_str(), runs);
        std::printf("%-6s %14s %14s %12s %12s\n", "run", "ours (MiB/s)", "curl (MiB/s)",
                    "ours CPU s", "curl CPU s");
        for (int run = 0; run < runs; ++run) {
            // Alternate who goes first, so that neither always meets a warm
            // or a cold page cache.
            Outcome a;
            Outcome b;
            // Even runs start with our client and odd runs with curl.
            if (run % 2 == 0) {
                a = RunOurs(url, file);
                // A download counts only if its process succeeded and the file holds exactly size
                // bytes.
                a.ok = a.ok && Complete(file, size);
                b = RunCurl(url, file);
                b.ok = b.ok && Complete(file, size);
            } else {
                b = RunCurl(url, file);
                b.ok = b.ok && Complete(file, size);
                a = RunOurs(url, file);
                a.ok = a.ok && Complete(file, size);
            }
            // A failed pair keeps neither timing, so the four vectors stay the same length and
            // their medians come from the same runs.
            if (!a.ok || !b.ok) {
                std::printf("run %d failed (ours %s, curl %s)\n", run + 1, a.ok ? "ok" : "failed",
                            b.ok ? "ok" : "failed");
                ++failures;
                continue;
            }
            ours.push_back(a.seconds);
            curl.push_back(b.seconds);
            oursCpu.push_back(a.cpuSeconds);
            curlCpu.push_back(b.cpuSeconds);
            // MiB/s is sizeMiB / seconds; 1024 MiB in 2.0 s prints 512.0.
            std::printf("%-6d %14.1f %14.1f %12.3f %12.3f\n", run + 1, sizeMiB / a.seconds,
                        sizeMiB / b.seconds, a.cpuSeconds, b.cpuSeconds);
        }
        if (!ours.empty()) {
            const double oursMedian = Median(ours);
            const double curlMedian = Median(curl);
            std::printf("%-6s %14.1f %14.1f %12.3f %12.3f\n", "median", sizeMiB / oursMedian,
                        sizeMiB / curlMedian, Median(oursCpu), Median(curlCpu));
            // With equal sizes, curl time over our time equals our throughput over curl's, so
            // above 1 means ours is faster; ours 1.6 s against curl 2.0 s gives 1.250.
            std::printf("throughput ratio (ours / curl, medians): %.3f\n", curlMedian / oursMedian);
        }

        std::printf("\nPeak resident memory of one download\n");
        std::printf("%-10s %14s %14s\n", "size", "ours (KiB)", "curl (KiB)");
        // One download of each size with our client always first; a failure is counted and its row
        // is still printed, marked "(failed)".
        for (const uint64_t mib : memoryMiB) {
            Outcome a = RunOurs(server.Url(mib * kMiB), file);
            a.ok = a.ok && Complete(file, mib * kMiB);
            Outcome b = RunCurl(server.Url(mib * kMiB), file);
            b.ok = b.ok && Complete(file, mib * kMiB);
            if (!a.ok || !b.ok) {
                ++failures;
            }
            std::printf("%-6llu MiB %14ld %14ld%s\n", static_cast<unsigned long long>(mib),
                        a.maxRssKiB, b.maxRssKiB, a.ok && b.ok ? "" : "  (failed)");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "net_bench: %s\n", error.what());
        ++failures;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    // Any failed run, failed memory row or exception gives exit status 1.
    return failures == 0 ? 0 : 1;
}
