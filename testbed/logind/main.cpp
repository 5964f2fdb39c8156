// The login manager stand-in:
//   logind-standin [--record FILE] [--refuse]
// Owns the login manager's name on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set) and answers Manager.Reboot(b interactive). Every request is
// recorded as a line "Reboot interactive=<true|false>" appended to FILE;
// the machine is never restarted. With --refuse the request is answered
// with an access-denied error instead of a reply (and still recorded).
// Prints "READY <pid>" once it owns the name.

#include "product/ProductBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// The error the real login manager gives when the policy refuses the caller.
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kRefusalText = "Access denied: the restart was refused by the policy.";

class CLoginManager : public QDBusVirtualObject {
public:
    CLoginManager(QString record, bool refuse) : m_record(std::move(record)), m_refuse(refuse) {}

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"org.freedesktop.login1.Manager\">"
                              "<method name=\"Reboot\"><arg name=\"interactive\" type=\"b\" "
                              "direction=\"in\"/></method></interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage ||
            message.interface() != QLatin1String(kManager) ||
            message.member() != QLatin1String("Reboot")) {
            return false;
        }
        if (message.signature() != QLatin1String("b")) {
            connection.send(message.createErrorReply(QDBusError::InvalidArgs,
                                                     QStringLiteral("Reboot takes one boolean")));
            return true;
        }
        const bool interactive = message.arguments().value(0).toBool();
        Record(QStringLiteral("Reboot interactive=%1\n")
                   .arg(interactive ? QStringLiteral("true") : QStringLiteral("false")));
        if (m_refuse) {
            connection.send(message.createErrorReply(QString::fromLatin1(kAccessDenied),
                                                     QString::fromLatin1(kRefusalText)));
        } else {
            connection.send(message.createReply());
        }
        return true;
    }

private:
    void Record(const QString& line) const {
        if (m_record.isEmpty()) {
            return;
        }
        QFile out(m_record);
        if (out.open(QIODevice::WriteOnly | QIODevice::Append)) {
            out.write(line.toUtf8());
        }
    }

    QString m_record;
    bool m_refuse;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QString record;
    bool refuse = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--record") && i + 1 < arguments.size()) {
            record = arguments[++i];
        } else if (arguments[i] == QLatin1String("--refuse")) {
            refuse = true;
        } else {
            std::fprintf(stderr, "usage: %s [--record FILE] [--refuse]\n", argv[0]);
            return 2;
        }
    }
    QDBusConnection connection = product::ConnectToSystemBus(QStringLiteral("logind-standin"));
    if (!connection.isConnected()) {
        std::fprintf(stderr, "logind-standin: no system bus: %s\n",
                     qPrintable(connection.lastError().message()));
        return 1;
    }
    CLoginManager manager(record, refuse);
    if (!connection.registerVirtualObject(QString::fromLatin1(kPath), &manager) ||
        !connection.registerService(QString::fromLatin1(kService))) {
        std::fprintf(stderr, "logind-standin: cannot own the name: %s\n",
                     qPrintable(connection.lastError().message()));
        return 1;
    }
    std::printf("READY %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    return app.exec();
}
