#pragma once

// Help for a person at a terminal. The program's own /H switch shows the
// short usage message in a window; the switches people type at a terminal
// out of habit (--help, -h, -? and /?) print this text instead, to standard
// output, and the program does nothing else, with or without a display.

#include <string>
#include <vector>

// True when one of the arguments asks for the terminal's help.
bool AsksForTerminalHelp(const std::vector<std::string>& args);

// The text: every switch, the exit codes, and where the log is.
const char* TerminalHelpText();
