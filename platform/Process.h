#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

// The state of a started process as polling sees it.
struct ProcessStatus {
    bool running = false;
    int exitCode = 0; // exit status, or 128 + signal number when killed
};

// Starts programs with an argument vector, never through a shell.
class IProcessLauncher {
public:
    virtual ~IProcessLauncher() = default;
    // Starts program with args (argv[0] is the program path itself). Returns
    // the process id, or nullopt with errno-style code in *error.
    virtual std::optional<pid_t> Start(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       int* error = nullptr) = 0;
    // Non-blocking: running, or ended with its code (the child is reaped).
    virtual ProcessStatus Poll(pid_t pid) = 0;
    // Waits at most the bound; nullopt when still running then.
    virtual std::optional<int> Wait(pid_t pid, std::chrono::milliseconds bound) = 0;
};

class CProcessLauncher : public IProcessLauncher {
public:
    std::optional<pid_t> Start(const std::filesystem::path& program,
                               const std::vector<std::string>& args, int* error) override;
    ProcessStatus Poll(pid_t pid) override;
    std::optional<int> Wait(pid_t pid, std::chrono::milliseconds bound) override;
};

// Splits a command text into arguments by the Windows rules: blanks and tabs
// separate, double quotes group, 2n backslashes before a quote give n
// backslashes and a quote that groups, 2n+1 give n backslashes and a literal
// quote, "" inside a quoted part gives a literal quote, other backslashes are
// literal. The first argument follows the same rules as the rest.
std::vector<std::string> SplitCommandLine(std::string_view text);

// The reverse: one argument quoted so that SplitCommandLine gives it back.
std::string QuoteArgument(std::string_view argument);

} // namespace platform
