#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The worker threads of a run. The run state and the log they use must
// outlive them, so the run's end asks each to stop and waits for them, for a
// bounded time, before anything they use goes away.
class CRunningWorkers {
public:
    // Held by a worker thread while it runs; letting go of it says the
    // thread is done with the run state.
    using Token = std::shared_ptr<void>;

    // Registers a worker about to start; cancel is how the run's end asks it
    // to stop (called on the ending thread, at most once). Null once the
    // run is ending: the worker must not start.
    Token Enter(std::function<void()> cancel);

    // Asks every running worker to stop and waits until none runs, at most
    // for bound, calling pump between short waits (a worker may wait for a
    // message that only the caller's thread handles). True when none runs;
    // from the first call on no worker starts.
    bool StopAll(std::chrono::milliseconds bound, const std::function<void()>& pump);

    // How many workers run now.
    size_t Running() const;

private:
    void Leave(uint64_t id);

    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    std::map<uint64_t, std::function<void()>> m_running;
    uint64_t m_nNext = 0;
    bool m_bEnding = false;
};
