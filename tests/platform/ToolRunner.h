#pragma once

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/Sandbox.h"

extern char** environ;

namespace ombra::test {

// What a finished tool process left behind.
struct ToolResult {
    int exitCode = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a program with the given argv (argv[0] is its path) and the current
// environment, stdin from /dev/null, and waits for it. Its output goes
// through files in scratch, which must exist.
inline ToolResult RunTool(const std::vector<std::string>& args,
                          const std::filesystem::path& scratch) {
    static int counter = 0;
    const std::string stem = "tool-" + std::to_string(++counter);
    const auto outPath = scratch / (stem + ".out");
    const auto errPath = scratch / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (auto& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    ToolResult result;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0];
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

} // namespace ombra::test
