/*
 * Hands document writes to one background thread. Write queues a job under m_mutex and starts
 * Run's thread on first use. Run pops jobs, merges adjacent ones for the same file, writes outside
 * the lock with m_bWriting set, and signals m_written when the queue is empty. Flush waits for
 * that signal. The destructor sets m_bStopping and joins, and Run exits only with an empty queue,
 * so queued jobs are still written.
 */
#include "telemetry/TelemetryWriter.h"

#include "documents/KvXml.h"
#include "platform/StartingUser.h"

CTelemetryWriter::CTelemetryWriter(FailureHandler failed) : m_failed(std::move(failed)) {}

CTelemetryWriter::~CTelemetryWriter() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_queued.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CTelemetryWriter::Write(std::filesystem::path file, std::string text, const char* context) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The job keeps only the context pointer, so the caller's string must outlive the write.
        m_jobs.push_back(Job{std::move(file), std::move(text), context});
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { Run(); });
        }
    }
    m_queued.notify_one();
}

void CTelemetryWriter::Flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_written.wait(lock, [this] { return m_jobs.empty() && !m_bWriting; });
}

void CTelemetryWriter::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return !m_jobs.empty() || m_bStopping; });
        // Stopping ends the loop only once nothing is queued.
        if (m_jobs.empty()) {
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // A newer document for the same file replaces this one whole: of the
        // documents that waited for it, only the newest is written.
        while (!m_jobs.empty() && m_jobs.front().file == job.file) {
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        m_bWriting = true;
        // Unlocking lets Write queue during the disk write; m_bWriting keeps Flush waiting
        // meanwhile.
        lock.unlock();
        {
            // The folder is the user's, also when an elevated run records.
            platform::CUserFileAccess access;
            std::string errorText;
            if (!KvXml::Succeeded(KvXml::WriteWholeFile(job.file.c_str(), job.text, &errorText)) &&
                m_failed) {
                m_failed(job.context);
            }
        }
        lock.lock();
        m_bWriting = false;
        // Flush's predicate needs an empty queue, so there is nothing to wake it for before that.
        if (m_jobs.empty()) {
            m_written.notify_all();
        }
    }
}
