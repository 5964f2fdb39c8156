#include "ui/SystemRestart.h"

#include "product/ProductBus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>

#include <atomic>

namespace ui {

namespace {

constexpr const char* kLoginService = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

// The policy agent may wait for the user to type a password; the request
// must not time out while the user does.
constexpr int kReplyTimeoutMs = 10 * 60 * 1000;

std::atomic<unsigned> g_nextConnection{0};

} // namespace

SystemRestartResult RequestSystemRestart() {
    SystemRestartResult result;
    // A connection of its own, dropped afterwards: the bus may be another one
    // the next time (a test's private bus), and nothing else is sent on it.
    const QString name = QStringLiteral("ombra-system-restart-%1").arg(g_nextConnection++);
    {
        QDBusConnection bus = product::ConnectToSystemBus(name);
        if (!bus.isConnected()) {
            result.error = bus.lastError().message().toStdString();
            result.code = static_cast<unsigned long>(bus.lastError().type());
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QString::fromLatin1(kLoginService), QString::fromLatin1(kLoginPath),
                QString::fromLatin1(kLoginManager), QStringLiteral("Reboot"));
            call << true;
            call.setInteractiveAuthorizationAllowed(true);
            const QDBusMessage reply = bus.call(call, QDBus::Block, kReplyTimeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage) {
                result.accepted = true;
            } else {
                result.error = reply.errorMessage().toStdString();
                if (result.error.empty()) {
                    result.error = reply.errorName().toStdString();
                }
                result.code = static_cast<unsigned long>(QDBusError(reply).type());
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return result;
}

} // namespace ui
