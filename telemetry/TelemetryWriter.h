#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Writes the recorder's documents to their files on a thread of its own, so
// that the thread that records a data point does not wait for the disk. The
// documents are written in the order given, each whole and replacing its file
// in one step: a reader of the file always finds a complete document. Of the
// documents for one file that wait while another is written, only the newest
// is written: it holds all that the others held.
class CTelemetryWriter {
public:
    // Called on the writer's thread with the context of a write that failed.
    using FailureHandler = std::function<void(const char* context)>;

    explicit CTelemetryWriter(FailureHandler failed);
    // Writes what is still waiting, then ends the thread.
    ~CTelemetryWriter();
    CTelemetryWriter(const CTelemetryWriter&) = delete;
    CTelemetryWriter& operator=(const CTelemetryWriter&) = delete;

    // Queues the text of a document for its file; the thread starts with
    // the first one.
    void Write(std::filesystem::path file, std::string text, const char* context);
    // Returns once every document queued so far has been written or its
    // failure logged.
    void Flush();

private:
    struct Job {
        std::filesystem::path file;
        std::string text;
        const char* context;
    };

    void Run();

    const FailureHandler m_failed;
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::condition_variable m_written;
    std::deque<Job> m_jobs;
    bool m_bWriting = false;
    bool m_bStopping = false;
    std::thread m_thread;
};
