// The update-service client against the standard tools, side by side in one
// run on the same 1 GiB file: ValidateMD5 against md5sum, and a whole
// PylonDownload (manifest, download, MD5 check) on loopback against
// curl -o followed by md5sum. Compare the medians of the pairs.

#include "pylon/PylonDownload.h"
#include "testbed/pylon-service/PylonService.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 2^30 bytes, 1 GiB.
constexpr std::size_t kFileSize = std::size_t{1} << 30;

// The shared fixture: a folder named by the process id, the generated package, its MD5 and the
// loopback service that serves it.
struct BenchData {
    fs::path folder;
    fs::path file;
    std::string md5;
    testbed::PylonService service;

    BenchData() {
        folder = fs::temp_directory_path() / ("pylon-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder / "downloads");
        file = folder / "package.bin";
        std::ofstream out(file, std::ios::binary);
        // A fixed seed writes the same bytes on every run; 131072 words of 8 bytes make 1 MiB per
        // write, so 1024 writes fill kFileSize.
        std::mt19937_64 random(42);
        std::vector<uint64_t> block(1 << 17);
        for (std::size_t written = 0; written < kFileSize; written += block.size() * 8) {
            for (auto& word : block) {
                word = random();
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
        out.close();
        // The digest that the service gives back for the file becomes the expected MD5 for both
        // checks.
        md5 = service.AddPackageFile("package.bin", file).md5;
        service.SetManifest(
            -1, "Software", "*",
            testbed::BuildManifest({testbed::Entry("package.bin", "0", "7.1", false)}));
    }
    ~BenchData() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// A function-local static is built on the first call, which every benchmark makes before its timed
// loop, so generating the file is never timed; its destructor removes the folder at exit.
BenchData& Data() {
    static BenchData data;
    return data;
}

// std::system runs the command through the shell; any non-zero status marks the benchmark as
// errored.
void Run(const std::string& command, benchmark::State& state) {
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError(("failed: " + command).c_str());
    }
}

void BM_ValidateMD5(benchmark::State& state) {
    BenchData& data = Data();
    for (auto _ : state) {
        if (!pylon::ValidateMD5(data.file.string(), data.md5)) {
            state.SkipWithError("MD5 did not validate");
        }
    }
    // Bytes processed of iterations × 1 GiB let the report show throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Md5sum(benchmark::State& state) {
    BenchData& data = Data();
    for (auto _ : state) {
        Run("md5sum '" + data.file.string() + "' >/dev/null", state);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_PylonDownload(benchmark::State& state) {
    BenchData& data = Data();
    pylon::PylonRequest request;
    request.baseUrl = data.service.BaseUrl();
    request.product = 405;
    request.package = "Software";
    request.requestorPackageVersion = "6.0";
    for (auto _ : state) {
        std::string path;
        uint32_t status = 0;
        // Success needs a return of 1 and a non-empty path, which receives the location of the
        // saved file.
        if (pylon::PylonDownload(request, (data.folder / "downloads").string(), path, 1024, status,
                                 nullptr, nullptr, nullptr) != 1 ||
            path.empty()) {
            state.SkipWithError("download failed");
        }
        // Deleting the file is kept out of the timing, and each repetition downloads into a folder
        // without it.
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CurlAndMd5sum(benchmark::State& state) {
    BenchData& data = Data();
    const fs::path target = data.folder / "downloads" / "curl.bin";
    // With -f curl exits non-zero on an HTTP error, and && runs md5sum only after a good download.
    const std::string command = "curl -s -f -o '" + target.string() + "' '" +
                                data.service.Package("package.bin").url + "' && md5sum '" +
                                target.string() + "' >/dev/null";
    for (auto _ : state) {
        Run(command, state);
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// One iteration and seven repetitions each, so every repetition is a single 1 GiB pass and the
// medians compare seven of them.
BENCHMARK(BM_ValidateMD5)->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5sum)->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PylonDownload)->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlAndMd5sum)->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);

} // namespace

// The runs of all four are shuffled together, so that the two sides of each
// comparison meet the machine's other load alike; a run that sets the flag
// itself keeps its choice.
int main(int argc, char** argv) {
    // A copy of argv lets the flag go in just after the program name, ahead of any flag given on
    // the command line.
    std::vector<char*> args(argv, argv + argc);
    // A static char array gives a writable char* that stays valid for as long as Initialize may
    // keep it.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
