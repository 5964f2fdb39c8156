#pragma once

// A page that records what a worker step tells it, for the tests that run
// worker steps against a real (offscreen) page.

#include "ui/StackedDialog.h"
#include "ui/StepOwner.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdint>
#include <ostream>
#include <vector>

namespace ombra::test {

// One posted message: its number and two arguments.
struct Message {
    unsigned message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    bool operator==(const Message&) const = default;
};

inline void PrintTo(const Message& m, std::ostream* out) {
    *out << "{" << m.message << ", " << m.wParam << ", " << m.lParam << "}";
}

class StepPage : public ui::TStackedPage {
public:
    bool OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) override {
        if (message == ui::PBM_SETPOS) {
            m_positions.push_back(static_cast<int>(wParam));
        } else {
            m_messages.push_back({message, wParam, lParam});
        }
        m_bOnGuiThread = m_bOnGuiThread && QThread::currentThread() == qApp->thread();
        return true;
    }

    // The messages, and the progress-bar positions, in the order they came.
    std::vector<Message> m_messages;
    std::vector<int> m_positions;
    // Every message arrived on the GUI thread.
    bool m_bOnGuiThread = true;

protected:
    bool BuildTemplate() override { return true; }
};

} // namespace ombra::test
