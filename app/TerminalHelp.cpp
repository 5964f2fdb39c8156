/*
 * Recognizes the help switches a terminal user types and supplies the fixed usage text; main
 * passes every argument after the program name to AsksForTerminalHelp and, when it returns true,
 * writes TerminalHelpText to standard output and exits with 0 before any window or helper starts.
 */
#include "app/TerminalHelp.h"

#include <strings.h>

// Every argument is checked, not only the first, so a help switch given as another switch's value,
// as in "/I" followed by "/?", still counts; an empty list gives false.
bool AsksForTerminalHelp(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // Only --help ignores case; -h, -? and /? must match exactly, so "-H" or "/h" is not taken
        // as a request for terminal help.
        if (arg == "-h" || arg == "-?" || arg == "/?" || ::strcasecmp(arg.c_str(), "--help") == 0) {
            return true;
        }
    }
    return false;
}

// Returns a string literal, which has static storage, so the pointer stays valid for the whole run
// and must not be freed.
const char* TerminalHelpText() {
    // Each number in parentheses is the exit code's low eight bits, as the shell reports it: 3010
    // is 11 × 256 + 194, so $? shows 194, and 1602 − 6 × 256 gives 66.
    return "Usage: InstallOmbra [switches]\n"
           "\n"
           "Installs Ombra, or with /U updates it. Without switches the wizard opens; the\n"
           "setup asks for administrator rights once, when it needs them. Switches begin\n"
           "with / or -, in any case; a value follows its switch as the next argument.\n"
           "\n"
           "  /QUIET               run unattended, without a window, accepting the defaults\n"
           "  /SENTRYNET 1         unattended: join the SentryNet sample network (file\n"
           "                       uploads included); without it the machine does not join\n"
           "                       (the licence agreement included) and printing a line\n"
           "                       per phase\n"
           "  /I <folder>          install into this folder (absolute)\n"
           "  /U                   update mode: install a newer Ombra when one is offered\n"
           "  /NS                  update mode: forget an earlier \"Ask Me Later\"\n"
           "  /NL                  do not start Ombra at the end\n"
           "  /SKIPCHECK           do not look for a newer Ombra Setup\n"
           "  /MSI <package>       install this product package instead of downloading one\n"
           "  /PROXYSERVER <host>  reach the internet through this proxy\n"
           "  /PROXYPORT <port>    the proxy's port (8080)\n"
           "  /PROXYUSER <name>    the proxy's user name\n"
           "  /PROXYPASSWORD <pw>  the proxy's password\n"
           "  /PROXYAUTHTYPE <t>   the proxy's authentication type (BASIC)\n"
           "  /SVEN <vendor>       the vendor to ask the update service for\n"
           "  /SVER <version>      the installed version to tell the update service\n"
           "  /B                   ask for beta versions\n"
           "  /PAGE <n>            start on page n (the setup writes this for its own\n"
           "                       restart)\n"
           "  /R                   the run after a restart (written by the setup)\n"
           "  /Finish              show the finish page only (written by the setup)\n"
           "  /demo <n>            demonstration mode (wizard only)\n"
           "  /H                   the short usage message, in a window\n"
           "  --help, -h, -?, /?   this text\n"
           "\n"
           "Exit codes (the shell's $? shows the low eight bits):\n"
           "  0     done; also \"already up to date\" and an update that was not due\n"
           "  3010  done, but a restart is needed to finish (194)\n"
           "  1602  the wizard was closed before the setup was done (66)\n"
           "  1603  the setup failed, or was stopped by a signal (67)\n"
           "  1618  another installation is running (82)\n"
           "  1638  a newer Ombra is installed: a downgrade is refused (102)\n"
           "  1639  an unattended run's command line is not valid; nothing was started (103)\n"
           "  1650  incompatible programs must be removed by a person (114)\n"
           "\n"
           "The log is $XDG_STATE_HOME/Ombra/Logs/InstallOmbra.csv, by default\n"
           "~/.local/state/Ombra/Logs/InstallOmbra.csv (UTF-16).\n";
}
