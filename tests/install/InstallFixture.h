#pragma once

// What the installation tests share: the wizard on a sandbox, a private
// system bus with the product service's policy, the product service
// stand-in (started by the test or, as on a real machine, by the product
// installer), and the program's log.

#include "log/Log.h"
#include "product/ProductBus.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ProductTestbed.h"
#include "tests/ui/UiFixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombra::test {

class InstallTest : public UiTest {
protected:
    void SetUp() override {
        m_bus = std::make_unique<PrivateSystemBus>(
            std::vector<std::filesystem::path>{PRODUCT_BUS_POLICY});
        ASSERT_TRUE(m_bus->Valid()) << "no private bus";
        m_state = m_sandbox.SystemRoot() / "var/opt/Ombra";
        std::filesystem::create_directories(m_state);
    }

    void TearDown() override {
        // A service the product installer started is not the test's child:
        // it is told to stop through the bus.
        if (ServiceOwned()) {
            Command("Stop");
        }
        m_service.Stop();
        QDBusConnection::disconnectFromBus(QStringLiteral("install-test-control"));
        m_bus.reset();
    }

    void StartService() {
        ASSERT_TRUE(m_service.Start({PRODUCT_SERVICE_EXE, "--state", m_state.string()}));
        const auto line = m_service.ReadLine(std::chrono::seconds(20));
        ASSERT_TRUE(line && line->rfind("READY", 0) == 0) << "the service did not start";
    }

    QDBusConnection Control() {
        return QDBusConnection::connectToBus(QString::fromStdString(m_bus->Address()),
                                             QStringLiteral("install-test-control"));
    }

    bool ServiceOwned() { return ProductServiceOwned(Control()); }

    // One of the stand-in's commands; fails the test when it is not answered.
    void Command(const char* member, const QVariantList& arguments = {}) {
        const QDBusMessage reply = TestbedCommand(Control(), member, arguments);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << member << ": " << reply.errorMessage().toStdString();
    }

    std::string ReadState(const std::string& file) const { return ReadFile(m_state / file); }

    std::filesystem::path LogPath() const {
        return m_sandbox.StateHome() / "Ombra/Logs/InstallOmbra.csv";
    }
    std::string Log() const { return ReadUtf16File(LogPath()); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    std::unique_ptr<PrivateSystemBus> m_bus;
    ChildProcess m_service;
    // The product service's documents: the common application data folder.
    std::filesystem::path m_state;
};

} // namespace ombra::test
