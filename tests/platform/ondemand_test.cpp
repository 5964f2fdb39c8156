// Functions of a library loaded when first called: the stubs hand every
// kind of argument on, on the first call and later ones, and a library or a
// function that cannot be found ends the process as the loader would have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

extern "C" {
double probe_mix(int a, double b, const char* c, double d, long long e, float f);
long probe_sum(int count, ...);
double probe_sum_doubles(int count, ...);
double probe_many(long a, long b, long c, long d, long e, long f, long g, double h, double i,
                  double j, double k, double l, double m, double n, double o, double p);
void probe_missing();
void absent_function();
}

namespace ombra::test {
namespace {

constexpr char kProbe[] = "libombra-ondemand-probe.so";

bool Loaded(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        ::dlclose(handle);
    }
    return handle != nullptr;
}

TEST(OnDemandSpeedTest, CallsHandTheirArgumentsOnTheFirstTimeAndLater) {
    ASSERT_FALSE(Loaded(kProbe)) << "loaded before its first call";
    // Each function's first call goes through the loading, the second
    // straight to the function.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_DOUBLE_EQ(probe_mix(1, 2.5, "3", -4.25, 1LL << 40, 0.5f),
                         1 + 25 + 300 - 4250 + 1099511627776.0 + 0.5);
        EXPECT_EQ(probe_sum(5, 1L, 20L, 300L, 4000L, -50000L), -45679);
        EXPECT_DOUBLE_EQ(probe_sum_doubles(3, 0.5, 1.25, -8.0), -6.25);
        EXPECT_DOUBLE_EQ(probe_many(1, 2, 3, 4, 5, 6, 7, 0.5, 1, 2, 3, 4, 5, 6, 7, 8),
                         (1 + 4 + 9 + 16 + 25 + 36 + 49) +
                             (0.5 + 2 + 6 + 12 + 20 + 30 + 42 + 56 + 72));
        EXPECT_TRUE(Loaded(kProbe));
    }
}

TEST(OnDemandSpeedTest, AMissingLibraryOrFunctionEndsTheProcessAsTheLoaderWould) {
    EXPECT_EXIT(absent_function(), ::testing::ExitedWithCode(127),
                "libombra-no-such-library.so.1: cannot open shared object file");
    EXPECT_EXIT(probe_missing(), ::testing::ExitedWithCode(127), "undefined symbol: probe_missing");
}

} // namespace
} // namespace ombra::test
