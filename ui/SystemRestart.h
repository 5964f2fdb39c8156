#pragma once

#include <string>

namespace ui {

// The answer to a restart request.
struct SystemRestartResult {
    bool accepted = false;
    // Why it was refused, as the bus gave it; empty when it gave no text.
    std::string error;
    // The bus library's kind of error, for when there is no text.
    unsigned long code = 0;
};

// Asks the login manager on the system bus to restart the machine. The
// request is interactive, so that the desktop's policy agent may ask the
// user for the right to restart.
SystemRestartResult RequestSystemRestart();

} // namespace ui
