// Reading and writing a large scan configuration (10,000 known applications)
// against libxml2 parsing the same text alone: in-process (xmlReadMemory)
// and as the xmllint tool (xmllint --noout), reported as ratios at the end.

#include "documents/ScanConfig/ScanConfig.h"
#include "platform/Utf.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Declared for posix_spawnp, which hands xmllint this process's environment unchanged.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kKnownApps = 10000;

// Builds the document as a fixed header (one schedule, one scan setting), then one KnownApp line
// per index. The index is appended to each entry's signature and path, so no two entries are alike
// and the text grows with kKnownApps.
std::string MakeScanConfig() {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ScanConfig "
                       "DefaultConfig=\"false\" DaysToKeepHistoryAndEventItems=\"30\">\n"
                       "  <ScanSchedules>\n    <ScanSchedule ScheduleID=\"1\" "
                       "ScanScheduleName=\"Nightly\" StartTime=\"02:00\" Enabled=\"true\">\n"
                       "      <ScanSetting ScanType=\"0\"/>\n    </ScanSchedule>\n"
                       "  </ScanSchedules>\n  <ScanSettings>\n    <ScanSetting ScanType=\"2\">\n"
                       "      <PathsToScan><Paths Path=\"/home\"/></PathsToScan>\n"
                       "    </ScanSetting>\n  </ScanSettings>\n  <KnownApps IsDirty=\"false\">\n";
    for (int i = 0; i < kKnownApps; ++i) {
        const std::string n = std::to_string(i);
        text += "    <KnownApp KnownTypeEnum=\"1\" Signature=\"5D41402ABC4B2A76B9719D911017C5" + n +
                "\" FilePath=\"/opt/vendor" + n + "/bin/application-" + n +
                "\" FilePathType=\"0\" Dirty=\"false\" Source=\"2\" "
                "DateTimeAdded=\"2024-01-02T03:04:05\"/>\n";
    }
    text += "  </KnownApps>\n</ScanConfig>\n";
    return text;
}

// Built once, on the first call, and shared by every benchmark, by the report and by the file main
// writes.
const std::string& Text() {
    static const std::string text = MakeScanConfig();
    return text;
}

// Converted once, so the read benchmark times only Unmarshal and not the UTF-8 to UTF-16
// conversion.
const std::u16string& Utf16Text() {
    static const std::u16string text = platform::Utf8ToUtf16(Text());
    return text;
}

// Set in main before any benchmark runs; the file reads and xmllint all use this one copy of
// Text().
fs::path g_file;

void BM_ReadScanConfigUtf16(benchmark::State& state) {
    for (auto _ : state) {
        KvXmlScanConfig::CScanConfig config;
        if (!KvXml::Unmarshal(config, Utf16Text())) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(config);
    }
    // Throughput counts the UTF-8 text's size for each iteration, not the byte size of the UTF-16
    // input.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text().size()));
}
BENCHMARK(BM_ReadScanConfigUtf16)->Unit(benchmark::kMillisecond);

void BM_ReadScanConfigFile(benchmark::State& state) {
    for (auto _ : state) {
        KvXmlScanConfig::CScanConfig config;
        if (KvXml::ReadFromFile(config, g_file.c_str()) != KvXml::KVXML_OK) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ReadScanConfigFile)->Unit(benchmark::kMillisecond);

void BM_WriteScanConfigUtf16(benchmark::State& state) {
    KvXmlScanConfig::CScanConfig config;
    // Parsed once, before the timed loop, so each iteration times only Marshal.
    KvXml::Unmarshal(config, Utf16Text());
    for (auto _ : state) {
        std::u16string xml;
        if (!KvXml::Marshal(config, xml)) {
            state.SkipWithError("write failed");
            break;
        }
        benchmark::DoNotOptimize(xml);
    }
}
BENCHMARK(BM_WriteScanConfigUtf16)->Unit(benchmark::kMillisecond);

void BM_LibXml2ParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        // XML_PARSE_NONET keeps libxml2 from fetching anything over the network. Freeing the tree
        // inside the loop makes each iteration include its teardown.
        xmlDocPtr doc = xmlReadMemory(Text().data(), static_cast<int>(Text().size()), nullptr,
                                      nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
}
BENCHMARK(BM_LibXml2ParseOnly)->Unit(benchmark::kMillisecond);

// Median wall time of runs of work, in milliseconds.
template <class Work>
double MedianMs(int runs, Work work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    // Takes the upper middle when the count is even; with 15 runs, index 7 is the eighth fastest.
    // The caller must pass runs above zero, since an empty vector has no element to return.
    return times[times.size() / 2];
}

bool RunXmllint() {
    const char* argv[] = {"xmllint", "--noout", g_file.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH. A non-zero result means xmllint could not be started, which the
    // report shows as not available.
    if (posix_spawnp(&pid, "xmllint", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return false;
    }
    int status = 0;
    // Success needs a normal exit with status 0; a signal or any other exit code counts as
    // failure.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ReportRatios() {
    constexpr int runs = 15;
    // One untimed trial run first: if xmllint cannot run, its timing is skipped and its figure
    // stays 0.
    bool xmllintOk = RunXmllint();
    // The &= folds every timed run into xmllintOk, so one failed run hides the xmllint lines and
    // ratios.
    const double xmllint = xmllintOk ? MedianMs(runs, [&] { xmllintOk &= RunXmllint(); }) : 0;
    const double parse = MedianMs(runs, [] {
        xmlFreeDoc(xmlReadMemory(Text().data(), static_cast<int>(Text().size()), nullptr, nullptr,
                                 XML_PARSE_NONET));
    });
    const double read = MedianMs(runs, [] {
        KvXmlScanConfig::CScanConfig config;
        KvXml::ReadFromFile(config, g_file.c_str());
    });
    // Read once, outside the timing, so the write figure measures Marshal alone.
    KvXmlScanConfig::CScanConfig config;
    KvXml::ReadFromFile(config, g_file.c_str());
    const double write = MedianMs(runs, [&] {
        std::u16string xml;
        KvXml::Marshal(config, xml);
    });
    std::printf("\nScan configuration with %d known applications, %zu bytes (median of %d):\n",
                kKnownApps, Text().size(), runs);
    std::printf("  read from file (ReadFromFile)      %8.2f ms\n", read);
    std::printf("  write as UTF-16 (Marshal)          %8.2f ms\n", write);
    std::printf("  libxml2 parse only, in process     %8.2f ms\n", parse);
    if (xmllintOk) {
        std::printf("  xmllint --noout (whole process)    %8.2f ms\n", xmllint);
        // Above 1 means the ScanConfig read takes longer than a whole xmllint process on the same
        // file.
        std::printf("  ratio read / xmllint --noout       %8.2f\n", read / xmllint);
        std::printf("  ratio write / xmllint --noout      %8.2f\n", write / xmllint);
    } else {
        std::printf("  xmllint --noout: not available (package libxml2-utils)\n");
    }
    std::printf("  ratio read / libxml2 parse only    %8.2f\n", read / parse);
    std::printf("  ratio write / libxml2 parse only   %8.2f\n", write / parse);
}

} // namespace

int main(int argc, char** argv) {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer, which
    // data() gives since C++17.
    std::string folder = (fs::temp_directory_path() / "ombra-documents-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_file = fs::path(folder) / "ScanConfig.xml";
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // benchmark reads it.
    std::ofstream(g_file, std::ios::binary) << Text();

    benchmark::Initialize(&argc, argv);
    // Stops with exit code 1 when arguments remain that the benchmark library did not recognize.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the library's benchmarks, reusing the same file and text.
    ReportRatios();

    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing, so the program still returns
    // 0.
    fs::remove_all(folder, ignored);
    return 0;
}
