/*
 * Shared gtest fixture for the product service tests. SetUp makes the Qt core application, a
 * private system bus that loads the product bus policy, a state folder in the sandbox and a fresh
 * client log at verbose level. StartService then runs the service executable on that state folder
 * and blocks until it prints READY. Control opens one named connection to the private bus, used
 * for the testbed's commands and for ownership checks. TearDown stops the service, drops that
 * connection only if it was opened, then destroys the logger and the bus. Log parses the logger's
 * tab-separated UTF-16 file into entries, which Messages and Count filter by context.
 */
#pragma once

// A private system bus with the service's bus policy, the stand-in product
// service as a process on it, the log of the test, and the commands that
// make the service stop, restart or fail.

#include "log/Log.h"
#include "product/ProductBus.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ProductTestbed.h"
#include "tests/support/Sandbox.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombra::test {

// Returns the application a test program already made; otherwise makes one once. Its argc and argv
// are static because Qt keeps references to them, and it is never deleted, so it outlives every
// test.
inline QCoreApplication& TestCoreApplication() {
    // Test programs that also show widgets have made their application
    // object already.
    if (QCoreApplication* existing = QCoreApplication::instance()) {
        return *existing;
    }
    static int argc = 1;
    static char name[] = "product_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop until done() holds, at most bound.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    // Uses the steady clock so changes to the wall clock cannot shorten or stretch the bound.
    // done() is checked before the deadline, so a condition that already holds returns true even
    // with a bound of zero.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // Handles events for up to 20 ms at a time, so D-Bus replies and signals are delivered
        // while the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct LogEntry {
    std::string level; // "ERR", "TRA", "VRB"
    std::string system;
    std::string context;
    std::string message;
};

class ProductServiceTest : public SandboxTest {
protected:
    void SetUp() override {
        TestCoreApplication();
        // The bus is made before the service starts, and the service registers on it.
        m_bus = std::make_unique<PrivateSystemBus>(
            std::vector<std::filesystem::path>{PRODUCT_BUS_POLICY});
        ASSERT_TRUE(m_bus->Valid()) << "no private bus";
        m_state = m_sandbox.Root() / "service-state";
        std::filesystem::create_directories(m_state);
        // Destroys any logger left by an earlier test before making this test's logger in this
        // sandbox.
        CClientLogger::Destroy();
        std::filesystem::create_directories(m_sandbox.Root() / "logs");
        ASSERT_TRUE(CClientLogger::CreateAndConfigure(m_sandbox.Root() / "logs", "InstallOmbra"));
        CClientLogger::SetThreshold(LOG_LEVEL_VERBOSE);
    }

    void TearDown() override {
        // The service is stopped before its bus is torn down below.
        m_service.Stop();
        // Disconnects only if Control was ever called.
        if (m_bControl) {
            QDBusConnection::disconnectFromBus(QStringLiteral("product-test-control"));
        }
        CClientLogger::Destroy();
        m_bus.reset();
    }

    void StartService() {
        ASSERT_TRUE(m_service.Start({PRODUCT_SERVICE_EXE, "--state", m_state.string()}));
        WaitReady();
    }
    void WaitReady() {
        // The first line the service prints must start with READY; rfind(..., 0) == 0 is a prefix
        // test. No line within 20 s, or any other first line, fails the test.
        const auto line = m_service.ReadLine(std::chrono::seconds(20));
        ASSERT_TRUE(line && line->rfind("READY", 0) == 0) << "the service did not start";
    }

    QDBusConnection Control() {
        m_bControl = true;
        // Qt returns the existing connection when one with this name is already open, so repeated
        // calls share a single connection.
        return QDBusConnection::connectToBus(QString::fromStdString(m_bus->Address()),
                                             QStringLiteral("product-test-control"));
    }

    // One of the stand-in's commands; fails the test when it is not answered.
    void Command(const char* member, const QVariantList& arguments = {}) {
        const QDBusMessage reply = TestbedCommand(Control(), member, arguments);
        // A timeout or an error reply fails here, naming the member and the error text.
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << member << ": " << reply.errorMessage().toStdString();
    }

    bool ServiceOwned() { return ProductServiceOwned(Control()); }

    void WriteState(const std::string& file, const std::string& text) {
        WriteFile(m_state / file, text);
    }
    std::string ReadState(const std::string& file) { return ReadFile(m_state / file); }

    static std::vector<LogEntry> Log() {
        std::vector<LogEntry> entries;
        std::istringstream text(ReadUtf16File(CClientLogger::FilePath()));
        std::string line;
        while (std::getline(text, line)) {
            // Lines may end in "\r\n"; getline leaves the '\r', so it is dropped here.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::vector<std::string> columns;
            std::istringstream split(line);
            std::string column;
            while (std::getline(split, column, '\t')) {
                columns.push_back(column);
            }
            // Skips the header row, whose first column is "Type", and any line with fewer than
            // eight columns. The columns used are 0 for the level, 5 for the system, 6 for the
            // context with a trailing colon, and 7 for the message.
            if (columns.size() < 8 || columns[0] == "Type") {
                continue;
            }
            std::string context = columns[6];
            if (!context.empty() && context.back() == ':') {
                context.pop_back();
            }
            std::string level = columns[0];
            // Trims the padding from the level: "ERR " becomes "ERR". For an all-space level, npos
            // + 1 wraps to 0 and the whole level is erased.
            level.erase(level.find_last_not_of(' ') + 1);
            entries.push_back({level, columns[5], context, columns[7]});
        }
        return entries;
    }

    // The messages logged under one context, in order.
    static std::vector<std::string> Messages(const std::string& context) {
        std::vector<std::string> messages;
        for (const auto& entry : Log()) {
            if (entry.context == context) {
                messages.push_back(entry.message);
            }
        }
        return messages;
    }

    // Each call parses the whole file again; the bool comparison adds 0 or 1 to the count.
    static int Count(const std::string& context, const std::string& message) {
        int count = 0;
        for (const auto& entry : Log()) {
            count += entry.context == context && entry.message == message;
        }
        return count;
    }

    std::unique_ptr<PrivateSystemBus> m_bus;
    ChildProcess m_service;
    std::filesystem::path m_state;
    bool m_bControl = false;
};

} // namespace ombra::test
