// Feeds fuzzer input to the command line as a command text: split into
// arguments by the quoting rules, parsed, described for the log and scrubbed.
// Besides crashes it checks what the rest of the program relies on: every
// argument quotes back to itself, text values carry no blanks at their ends,
// and no argument the password came from survives scrubbing.
#include "app/AppCommandLine.h"
#include "platform/Process.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    return text.empty() || (std::string_view(blanks).find(text.front()) == std::string::npos &&
                            std::string_view(blanks).find(text.back()) == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) {
        return 0; // a process's arguments cannot hold one
    }
    const std::vector<std::string> args = platform::SplitCommandLine(text);
    for (const auto& arg : args) {
        const auto again = platform::SplitCommandLine(platform::QuoteArgument(arg));
        Require(again.size() == 1 && again.front() == arg, "an argument quotes back to itself");
    }

    CAppCommandLine cmd("/opt/Ombra");
    cmd.Parse(args);
    for (const std::string* value :
         {&cmd.m_strInstallFolder, &cmd.m_strProxyServer, &cmd.m_strProxyPort, &cmd.m_strProxyUser,
          &cmd.m_strProxyPassword, &cmd.m_strProxyAuthType, &cmd.m_strVendor, &cmd.m_strVersion,
          &cmd.m_strMsi}) {
        Require(Trimmed(*value), "text values are trimmed");
    }
    Require(cmd.m_nPending >= CAppCommandLine::kNone && cmd.m_nPending <= CAppCommandLine::kFinish,
            "the pending option is one of the table");

    // Every argument the password may have come from is masked: parsing the
    // scrubbed arguments again, each in the role it had, gives a password
    // of asterisks only.
    (void)DescribeCommandLine(args);
    std::vector<std::string> words{"InstallOmbra"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    ScrubSecretArguments(static_cast<int>(argv.size()), argv.data());
    const std::vector<bool> switches = CAppCommandLine::ClassifySwitches(args);
    CAppCommandLine scrubbed("/opt/Ombra");
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string word = argv[i + 1];
        scrubbed.ParseParam(switches[i] ? word.substr(1) : word, switches[i]);
    }
    Require(scrubbed.m_strProxyPassword.find_first_not_of('*') == std::string::npos,
            "the password survives scrubbing");
    return 0;
}
