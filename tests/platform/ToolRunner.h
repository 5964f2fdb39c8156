#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

extern char** environ;

namespace ombra::test {

// What a finished tool process left behind.
struct ToolResult {
    int exitCode = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// A program started with the given argv (argv[0] is its path) and the
// current environment, stdin from /dev/null; its output goes through files
// in scratch, which must exist. Wait() collects it; a process never waited
// for is waited for when this ends.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
        static int counter = 0;
        const std::string stem = "tool-" + std::to_string(++counter);
        m_out = scratch / (stem + ".out");
        m_err = scratch / (stem + ".err");
        m_name = args.empty() ? std::string() : args[0];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> copies(args);
        std::vector<char*> argv;
        for (auto& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (!args.empty() &&
            posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            m_pid = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    ToolResult Wait() {
        ToolResult result;
        if (m_pid <= 0) {
            ADD_FAILURE() << "cannot start " << m_name;
            return result;
        }
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadFile(m_out);
        result.err = ReadFile(m_err);
        return result;
    }

    ~ToolProcess() {
        if (m_pid > 0) {
            Wait();
        }
    }

private:
    pid_t m_pid = -1;
    std::string m_name;
    std::filesystem::path m_out, m_err;
};

// Runs a program as ToolProcess starts it and waits for it.
inline ToolResult RunTool(const std::vector<std::string>& args,
                          const std::filesystem::path& scratch) {
    return ToolProcess(args, scratch).Wait();
}

// The program of that name in one of the folders of PATH.
inline std::optional<std::filesystem::path> FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace ombra::test
