#include "tests/log/LogTestSupport.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace ombra::test {
namespace {

TEST_F(LogTest, ThreadsNeitherInterleaveNorLoseLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    Open(LOG_LEVEL_TRACE);
    CClientLogger::SetMaxSizeMiB(0);

    std::vector<pid_t> threadIds(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &threadIds] {
            threadIds[t] = ::gettid();
            for (int i = 0; i < kLines; ++i) {
                LogMessage(LOG_LEVEL_TRACE, "Worker", "CWorker::Run", "thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The size bookkeeping survived the contention: no second header.
    LogLine(LOG_LEVEL_TRACE, "Worker", "CWorker::Run", "done");

    const std::string bytes = ReadFile(LogPath());
    const auto lines = LogLines(LogPath());
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines + 1u);
    EXPECT_EQ(Narrow(lines[0]), kHeaderLine);

    // Every byte of the file belongs to a whole line.
    std::size_t lineBytes = 2;
    for (const auto& line : lines) {
        lineBytes += 2 * (line.size() + 2);
    }
    EXPECT_EQ(lineBytes, bytes.size());

    const std::string pid = Padded(::getpid());
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
    uint64_t previousTick = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto fields = ParseLine(lines[i]);
        ASSERT_TRUE(fields) << Narrow(lines[i]);
        int thread = -1;
        int number = -1;
        char rest = 0;
        const std::string message = Narrow(fields->message);
        ASSERT_EQ(std::sscanf(message.c_str(), "thread %d line %d%c", &thread, &number, &rest), 2)
            << message;
        ASSERT_TRUE(thread >= 0 && thread < kThreads && number >= 0 && number < kLines) << message;
        ASSERT_FALSE(seen[thread][number]) << "twice: " << message;
        seen[thread][number] = true;

        ASSERT_EQ(fields->type, "TRA ");
        ASSERT_EQ(fields->pid, pid);
        ASSERT_EQ(fields->tid, Padded(threadIds[thread])) << message;
        ASSERT_EQ(fields->dateTime.size(), 19u);
        ASSERT_EQ(fields->system, "Worker");
        ASSERT_EQ(fields->context, "CWorker::Run:");
        // The counter is read under the lock, so the file is in tick order.
        const uint64_t tick = std::strtoull(fields->tick.c_str(), nullptr, 10);
        ASSERT_GE(tick, previousTick) << message;
        previousTick = tick;
    }
    const auto last = ParseLine(lines.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->message, u"done");
    // Each line was seen at most once and the count matched, so all were seen.
}

} // namespace
} // namespace ombra::test
