// Lines per second of the log writer, which opens, appends to and closes the
// file for every line, from one thread and from eight threads at once.

#include "log/Log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

void BM_LogMessage(benchmark::State& state) {
    int line = 0;
    for (auto _ : state) {
        LogMessage(LOG_LEVEL_TRACE, "KVMetric", "CInstallSteps::ExtractZipFile",
                   "Extracting zip file=<%s> to folder=<%s>, line %d.", "/tmp/setup/package.zip",
                   "/tmp/setup/package", ++line);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessage)->UseRealTime();
BENCHMARK(BM_LogMessage)->Threads(8)->UseRealTime();

// A message above the threshold: the cost every filtered call pays.
void BM_LogMessageFiltered(benchmark::State& state) {
    int line = 0;
    for (auto _ : state) {
        LogMessage(LOG_LEVEL_VERBOSE, "KVMetric", "CInstallSteps::ExtractZipFile", "line %d.",
                   ++line);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessageFiltered);

} // namespace

int main(int argc, char** argv) {
    std::string folder = (fs::temp_directory_path() / "ombra-log-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // The default limit of 10 MiB stays, so roll-over is part of the cost.
    if (!CClientLogger::CreateAndConfigure(folder, "InstallOmbra")) {
        std::fprintf(stderr, "cannot configure the log in %s\n", folder.c_str());
        return 1;
    }
    CClientLogger::SetThreshold(LOG_LEVEL_TRACE);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    CClientLogger::Destroy();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
