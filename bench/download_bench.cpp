// The download as a person meets it: its size, and the time from starting a
// program to its first page, the welcome page, as the log shows it ("Page 113
// activated."). Three programs, each in a sandbox of its own, run with
// /SKIPCHECK on the offscreen platform:
//   - the build-tree program, the reference;
//   - the download started cold: its unpacked folder removed before each start;
//   - the download started warm: the folder of an earlier start reused.
// The cases alternate within each round so that the machine's load falls on
// them alike; the median and the fastest of the rounds are printed, with the
// targets: at most 30 MB, warm within 1.2x of the build-tree program, cold
// under 1 s. The loader alone (--help, which the program answers without the
// toolkit) is timed the same three ways, to tell the unpack from the start.
// A missed target is reported, not failed; the exit code is not zero only
// when a start could not be measured.
//
//   ninja -C build download_bench dist && build/bench/download_bench

#include "tests/support/Sandbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 11;
constexpr auto kPageBound = std::chrono::seconds(30);
constexpr auto kStopBound = std::chrono::seconds(10);
constexpr const char* kPageLine = "Page 113 activated.";
constexpr std::uintmax_t kSizeTarget = 30'000'000;
constexpr double kWarmRatioTarget = 1.2;
constexpr double kColdTarget = 1.0;
// The first page's peak resident memory before its start-up was trimmed.
constexpr double kMemoryTarget = 41.0;

double Seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// One program started the same way in every round, in a sandbox of its own.
struct Case {
    std::string name;
    fs::path program;
    std::vector<std::string> args;
    bool dropUnpacked = false; // removes the download's unpacked folder before each start
    bool toPage = true;        // timed to the welcome page; otherwise to its exit
    fs::path root;
    std::vector<double> seconds;
    // Peak resident memory, in MB, at the first page or at the exit.
    std::vector<double> megabytes;

    fs::path Home() const { return root / "home"; }
    fs::path StateHome() const { return Home() / ".local/state"; }
    fs::path CacheHome() const { return Home() / ".cache"; }
    fs::path UnpackFolder() const { return CacheHome() / "ombra-setup"; }
    fs::path Log() const { return StateHome() / "Ombra/Logs/InstallOmbra.csv"; }
    fs::path Output() const { return root / "output.txt"; }
};

// The folders a run of the program uses, inside the case's sandbox, as
// scripts/run sets them.
void MakeSandbox(Case& one, const fs::path& parent, const std::string& slug) {
    one.root = parent / slug;
    for (const fs::path& folder :
         {one.StateHome() / "Ombra/Logs", one.Home() / ".local/share", one.Home() / ".config",
          one.CacheHome(), one.root / "tmp", one.root / "run", one.root / "sysroot"}) {
        fs::create_directories(folder);
    }
    ::chmod((one.root / "run").c_str(), 0700);
}

std::vector<std::string> EnvironmentOf(const Case& one) {
    const std::map<std::string, std::string> own = {
        {"HOME", one.Home().string()},
        {"XDG_STATE_HOME", one.StateHome().string()},
        {"XDG_DATA_HOME", (one.Home() / ".local/share").string()},
        {"XDG_CONFIG_HOME", (one.Home() / ".config").string()},
        {"XDG_CACHE_HOME", one.CacheHome().string()},
        {"XDG_RUNTIME_DIR", (one.root / "run").string()},
        {"TMPDIR", (one.root / "tmp").string()},
        {"OMBRA_ROOT", (one.root / "sysroot").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (own.find(text.substr(0, text.find('='))) == own.end()) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : own) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// Starts the case's program as the leader of a process group of its own,
// with its output appended to the case's output file; -1 when it cannot.
pid_t Start(const Case& one) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, one.Output().c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    const std::string program = one.program.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : one.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = EnvironmentOf(one);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits at most bound for pid to end; its wait status once it has.
std::optional<int> WaitEnd(pid_t pid, Clock::duration bound, rusage* usage = nullptr) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t done = ::wait4(pid, &status, WNOHANG, usage);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        ::usleep(500);
    }
}

// Kills what is left of the process group pid led, once pid has been
// reaped (the group's id is not given to a new process while a member is
// left), and reaps it: this process is the subreaper of all it starts.
void Sweep(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    if (::kill(-pid, SIGKILL) == 0) {
        ::usleep(10000);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Ends the process group pid leads: SIGTERM, and SIGKILL when it has not
// ended within the bound.
void Stop(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(-pid, SIGTERM);
    if (!WaitEnd(pid, kStopBound)) {
        std::fprintf(stderr, "download_bench: pid %d ignored SIGTERM; killing it\n", pid);
        ::kill(-pid, SIGKILL);
        WaitEnd(pid, kStopBound);
    }
}

// Finds a line in the program's UTF-16 log among the bytes written after a
// given offset, reading only what it has not read yet.
class LogScan {
public:
    LogScan(fs::path log, const std::string& text) : m_log(std::move(log)) {
        for (const char c : text) {
            m_needle += c;
            m_needle += '\0';
        }
        std::error_code error;
        const auto size = fs::file_size(m_log, error);
        m_from = error ? 0 : size;
    }

    bool Found() {
        const int fd = ::open(m_log.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat info {};
        std::string bytes;
        if (::fstat(fd, &info) == 0) {
            const auto size = static_cast<std::uintmax_t>(info.st_size);
            if (size < m_from) {
                m_from = 0; // a new log replaced the old one
            }
            bytes.resize(size - m_from);
            const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(m_from));
            bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        }
        ::close(fd);
        // The log's characters begin at even offsets, after the byte-order mark.
        for (size_t at = bytes.find(m_needle); at != std::string::npos;
             at = bytes.find(m_needle, at + 1)) {
            if ((m_from + at) % 2 == 0) {
                return true;
            }
        }
        // A line written in part is read again, whole, on the next look.
        if (bytes.size() >= m_needle.size()) {
            m_from = (m_from + bytes.size() - m_needle.size() + 1) & ~std::uintmax_t{1};
        }
        return false;
    }

private:
    fs::path m_log;
    std::string m_needle;
    std::uintmax_t m_from = 0;
};

void PrintOutputTail(const Case& one) {
    const std::string output = ombra::test::ReadFile(one.Output());
    const size_t keep = 2000;
    std::fprintf(stderr, "--- the end of %s ---\n%s\n", one.Output().c_str(),
                 output.size() > keep ? output.substr(output.size() - keep).c_str()
                                      : output.c_str());
}

// The process's peak resident memory so far, in MB.
std::optional<double> PeakMegabytes(pid_t pid) {
    const std::string status = ombra::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

// One start of the case's program; the seconds to its welcome page (the
// program is stopped then) or to its exit, nothing when it never got there.
std::optional<double> Measure(Case& one) {
    if (one.dropUnpacked) {
        fs::remove_all(one.UnpackFolder());
    }
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, one.Log().parent_path().c_str(),
                                         IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
        std::fprintf(stderr, "download_bench: cannot watch %s\n", one.Log().parent_path().c_str());
        if (watch >= 0) {
            ::close(watch);
        }
        return std::nullopt;
    }
    LogScan scan(one.Log(), kPageLine);

    const auto start = Clock::now();
    const pid_t pid = Start(one);
    if (pid <= 0) {
        std::fprintf(stderr, "download_bench: cannot start %s\n", one.program.c_str());
        ::close(watch);
        return std::nullopt;
    }

    std::optional<double> seconds;
    if (!one.toPage) {
        rusage usage{};
        const auto status = WaitEnd(pid, kPageBound, &usage);
        if (!status) {
            Stop(pid);
            std::fprintf(stderr, "download_bench: %s did not end within %lld s\n", one.name.c_str(),
                         static_cast<long long>(kPageBound.count()));
        } else if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
            seconds = Seconds(Clock::now() - start);
            one.megabytes.push_back(static_cast<double>(usage.ru_maxrss) / 1024.0);
        } else {
            std::fprintf(stderr, "download_bench: %s ended with status %#x\n", one.name.c_str(),
                         *status);
        }
    } else {
        const auto deadline = start + kPageBound;
        bool ended = false;
        while (!seconds && !ended && Clock::now() < deadline) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0) {
                char events[4096];
                while (::read(watch, events, sizeof events) > 0) {
                }
            }
            if (scan.Found()) {
                seconds = Seconds(Clock::now() - start);
                if (const auto peak = PeakMegabytes(pid)) {
                    one.megabytes.push_back(*peak);
                }
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                std::fprintf(stderr,
                             "download_bench: %s ended with status %#x before its first page\n",
                             one.name.c_str(), status);
            }
        }
        if (!ended) {
            if (!seconds) {
                std::fprintf(stderr, "download_bench: %s showed no page within %lld s\n",
                             one.name.c_str(), static_cast<long long>(kPageBound.count()));
            }
            Stop(pid);
        }
    }
    Sweep(pid);
    ::close(watch);
    if (!seconds) {
        PrintOutputTail(one);
    } else {
        one.seconds.push_back(*seconds);
    }
    return seconds;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Min(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

std::uintmax_t FolderBytes(const fs::path& folder, std::uintmax_t& files) {
    std::uintmax_t bytes = 0;
    files = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
            bytes += entry.file_size(error);
            ++files;
        }
    }
    return bytes;
}

const char* Verdict(bool met) {
    return met ? "PASS" : "MISS";
}

} // namespace

int main() {
    const fs::path runFile = OMBRA_RUN_FILE;
    const fs::path buildTree = INSTALL_OMBRA_EXE;
    for (const fs::path& needed : {runFile, buildTree}) {
        if (::access(needed.c_str(), X_OK) != 0) {
            std::fprintf(stderr,
                         "download_bench: %s is missing or cannot be run; build it "
                         "(ninja -C build download_bench dist)\n",
                         needed.c_str());
            return 1;
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Only for its temporary tree; every case's folders are set for the
    // programs it starts, not for this process.
    ombra::test::Sandbox sandbox;

    std::vector<Case> cases;
    const std::vector<std::string> page = {"/SKIPCHECK"};
    const std::vector<std::string> help = {"--help"};
    cases.push_back({"build-tree program", buildTree, page, false, true, {}, {}, {}});
    cases.push_back({".run, cold (unpacks)", runFile, page, true, true, {}, {}, {}});
    cases.push_back({".run, warm (unpack reused)", runFile, page, false, true, {}, {}, {}});
    cases.push_back({"build-tree program --help", buildTree, help, false, false, {}, {}, {}});
    cases.push_back({".run --help, cold", runFile, help, true, false, {}, {}, {}});
    cases.push_back({".run --help, warm", runFile, help, false, false, {}, {}, {}});
    cases.push_back({"bare Qt label (to its exit)", BARE_LABEL_EXE, {}, false, false, {}, {}, {}});
    for (size_t i = 0; i < cases.size(); ++i) {
        MakeSandbox(cases[i], sandbox.Root(), "case" + std::to_string(i));
    }
    Case& build = cases[0];
    Case& cold = cases[1];
    Case& warm = cases[2];

    // A first round, not counted, reads every file into the page cache and
    // leaves the warm cases their unpacked folder.
    std::printf("Warming up...\n");
    std::fflush(stdout);
    for (Case& one : cases) {
        if (!Measure(one)) {
            return 1;
        }
        one.seconds.clear();
        one.megabytes.clear();
    }
    if (!fs::is_directory(warm.UnpackFolder()) || fs::is_empty(warm.UnpackFolder())) {
        std::fprintf(stderr, "download_bench: the download did not unpack into %s\n",
                     warm.UnpackFolder().c_str());
        return 1;
    }

    for (int round = 0; round < kRounds; ++round) {
        std::printf("Round %d of %d\n", round + 1, kRounds);
        std::fflush(stdout);
        // Each round starts with another case, so that none always follows
        // the same one (a cold start leaves the disk busy writing).
        for (size_t i = 0; i < cases.size(); ++i) {
            if (!Measure(cases[(i + static_cast<size_t>(round)) % cases.size()])) {
                return 1;
            }
        }
    }

    const std::uintmax_t size = fs::file_size(runFile);
    std::uintmax_t files = 0;
    const std::uintmax_t unpacked = FolderBytes(warm.UnpackFolder(), files);
    std::printf("\nDownload %s\n", runFile.c_str());
    std::printf("  size %ju bytes = %.2f MB (%.2f MiB); target at most 30 MB: %s", size,
                static_cast<double>(size) / 1e6, static_cast<double>(size) / (1 << 20),
                Verdict(size <= kSizeTarget));
    if (size > kSizeTarget) {
        std::printf(" by %.2f MB", static_cast<double>(size - kSizeTarget) / 1e6);
    }
    std::printf("\n  unpacked: %ju bytes = %.2f MB in %ju files (%.2fx the download)\n", unpacked,
                static_cast<double>(unpacked) / 1e6, files,
                static_cast<double>(unpacked) / static_cast<double>(size));

    std::printf("\nFrom start to the welcome page (\"%s\" in the log), /SKIPCHECK, offscreen;\n"
                "%d rounds after one uncounted round, the cases alternating within each.\n"
                "The page cache is warm for every start: the cold starts remove only the\n"
                "unpacked folder, $XDG_CACHE_HOME/ombra-setup.\n",
                kPageLine, kRounds);
    std::printf("  %-30s %9s %9s %10s\n", "", "median", "min", "peak RSS");
    for (const Case& one : cases) {
        if (&one == &cases[3]) {
            std::printf("The loader alone: --help, answered without the toolkit, to its exit.\n");
        }
        if (&one == &cases.back()) {
            std::printf("The toolkit's floor: one label shown, to its exit.\n");
        }
        std::printf("  %-30s %7.3f s %7.3f s", one.name.c_str(), Median(one.seconds),
                    Min(one.seconds));
        if (!one.megabytes.empty()) {
            std::printf(" %7.1f MB", Median(one.megabytes));
        }
        std::printf("\n");
    }

    const double reference = Median(build.seconds);
    const double warmRatio = Median(warm.seconds) / reference;
    const double coldMedian = Median(cold.seconds);
    std::printf("\nWarm / build-tree program (medians): %.2fx; target within %.1fx: %s", warmRatio,
                kWarmRatioTarget, Verdict(warmRatio <= kWarmRatioTarget));
    if (warmRatio > kWarmRatioTarget) {
        std::printf(" by %.2fx (%.0f ms)", warmRatio - kWarmRatioTarget,
                    (Median(warm.seconds) - kWarmRatioTarget * reference) * 1e3);
    }
    std::printf("\nCold / build-tree program (medians): %.2fx\n", coldMedian / reference);
    std::printf("Cold start (median): %.3f s; target under %.1f s: %s", coldMedian, kColdTarget,
                Verdict(coldMedian < kColdTarget));
    if (coldMedian >= kColdTarget) {
        std::printf(" by %.0f ms", (coldMedian - kColdTarget) * 1e3);
    }
    std::printf("\n");
    // The toolkit's floor: a bare program shown with one label.
    const double floor = Median(cases.back().seconds);
    std::printf("First page / bare Qt label (medians): %.2fx (%.3f s / %.3f s); target within "
                "1.5x: %s\n",
                reference / floor, reference, floor, Verdict(reference <= 1.5 * floor));
    if (!build.megabytes.empty()) {
        const double memory = Median(build.megabytes);
        std::printf("First page memory (peak resident, median): %.1f MB; target at most %.0f MB: "
                    "%s\n",
                    memory, kMemoryTarget, Verdict(memory <= kMemoryTarget));
    }
    return 0;
}
