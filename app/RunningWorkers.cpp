/*
 * Keeps each registered worker's cancel callback in a map. Enter adds an entry and returns a token
 * whose deleter calls Leave, so releasing the token's last copy erases the entry and wakes
 * StopAll. StopAll first sets the ending flag, which makes every later Enter return null, then
 * calls the cancels and waits for the map to empty.
 */
#include "app/RunningWorkers.h"

#include <algorithm>
#include <utility>
#include <vector>

CRunningWorkers::Token CRunningWorkers::Enter(std::function<void()> cancel) {
    std::lock_guard lock(m_mutex);
    if (m_bEnding) {
        return nullptr;
    }
    const uint64_t id = ++m_nNext;
    m_running.emplace(id, std::move(cancel));
    // The token's only job is its deleter; the address is never used.
    return Token(this, [id](CRunningWorkers* workers) { workers->Leave(id); });
}

void CRunningWorkers::Leave(uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_running.erase(id);
    m_ended.notify_all();
}

bool CRunningWorkers::StopAll(std::chrono::milliseconds bound, const std::function<void()>& pump) {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lock(m_mutex);
        m_bEnding = true;
        for (auto& [id, cancel] : m_running) {
            if (cancel) {
                // exchange leaves null behind, so a second StopAll skips a cancel already called.
                cancels.push_back(std::exchange(cancel, nullptr));
            }
        }
    }
    // Outside the lock: a cancel may end its worker at once.
    for (const auto& cancel : cancels) {
        cancel();
    }

    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(m_mutex);
    while (!m_running.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Waits are 20 ms with a pump and 1000 ms without, never past the deadline: with 50 ms
        // left and a pump, it waits 20 ms.
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(pump ? 20 : 1000));
        m_ended.wait_for(lock, slice);
        if (pump && !m_running.empty()) {
            lock.unlock();
            pump();
            lock.lock();
        }
    }
    return true;
}

size_t CRunningWorkers::Running() const {
    std::lock_guard lock(m_mutex);
    return m_running.size();
}
