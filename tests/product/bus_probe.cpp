// A client of the product service for the bus policy tests, which run it as
// an ordinary account on their private bus (DBUS_SYSTEM_BUS_ADDRESS).
//
//   bus-probe --call OBJECT INTERFACE MEMBER [ARG...] [--call ...]
//       Calls each method in turn and prints one line per call:
//         "<INTERFACE>.<MEMBER> REPLY <value>\t<value>..." or
//         "<INTERFACE>.<MEMBER> ERROR <error name>".
//       An ARG is i:<int32>, u:<uint32>, s:<text> or b:true|false. The
//       INTERFACE "-" sends the call without an interface.
//   bus-probe --listen OBJECT INTERFACE MEMBER [MEMBER...]
//       Subscribes to those signals of the service, prints "LISTENING" once
//       the bus has the subscription, then "SIGNAL <INTERFACE>.<MEMBER>" for
//       each signal that arrives, until it is ended.
//
// Line breaks inside a printed value appear as "\n".

#include "product/ProductBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

#include <cstdio>

namespace {

QString OneLine(QString text) {
    return text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
}

void Print(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

bool ToArgument(const QString& text, QVariant& value) {
    const QString data = text.mid(2);
    if (text.startsWith(QLatin1String("i:"))) {
        value = QVariant::fromValue<int>(data.toInt());
    } else if (text.startsWith(QLatin1String("u:"))) {
        value = QVariant::fromValue<uint>(data.toUInt());
    } else if (text.startsWith(QLatin1String("s:"))) {
        value = data;
    } else if (text.startsWith(QLatin1String("b:"))) {
        value = data == QLatin1String("true");
    } else {
        return false;
    }
    return true;
}

int Call(QDBusConnection& bus, const QStringList& words) {
    const QString iface = words[1] == QLatin1String("-") ? QString() : words[1];
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(product::kServiceName),
                                       product::ObjectPath(qPrintable(words[0])), iface, words[2]);
    QVariantList arguments;
    for (qsizetype i = 3; i < words.size(); ++i) {
        QVariant value;
        if (!ToArgument(words[i], value)) {
            std::fprintf(stderr, "bus-probe: bad argument %s\n", qPrintable(words[i]));
            return 2;
        }
        arguments << value;
    }
    call.setArguments(arguments);
    const QDBusMessage reply = bus.call(call, QDBus::Block, 20000);
    const QString name = words[1] + QLatin1Char('.') + words[2];
    if (reply.type() != QDBusMessage::ReplyMessage) {
        Print(name + QStringLiteral(" ERROR ") + reply.errorName());
        return 0;
    }
    QStringList values;
    for (const QVariant& value : reply.arguments()) {
        values << OneLine(value.toString());
    }
    Print(name + QStringLiteral(" REPLY ") + values.join(QLatin1Char('\t')));
    return 0;
}

class CListener : public QObject {
    Q_OBJECT
public slots:
    void OnSignal(const QDBusMessage& message) {
        Print(QStringLiteral("SIGNAL ") + message.interface() + QLatin1Char('.') +
              message.member());
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    QDBusConnection bus = product::ConnectToSystemBus(QStringLiteral("bus-probe"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "bus-probe: no system bus\n");
        return 1;
    }

    if (args.size() >= 4 && args[0] == QLatin1String("--listen")) {
        CListener listener;
        const QString path = product::ObjectPath(qPrintable(args[1]));
        for (qsizetype i = 3; i < args.size(); ++i) {
            if (!bus.connect(QString::fromLatin1(product::kServiceName), path, args[2], args[i],
                             &listener, SLOT(OnSignal(QDBusMessage)))) {
                std::fprintf(stderr, "bus-probe: cannot subscribe to %s\n", qPrintable(args[i]));
                return 1;
            }
        }
        // The bus handles a connection's messages in order: once this is
        // answered, the subscriptions sent before it are in place.
        bus.interface()->serviceOwner(QString::fromLatin1(product::kServiceName));
        Print(QStringLiteral("LISTENING"));
        return app.exec();
    }

    if (args.isEmpty() || args[0] != QLatin1String("--call")) {
        std::fprintf(stderr, "usage: bus-probe --call OBJECT INTERFACE MEMBER [ARG...] ... | "
                             "--listen OBJECT INTERFACE MEMBER...\n");
        return 2;
    }
    QStringList words;
    for (qsizetype i = 1; i <= args.size(); ++i) {
        if (i == args.size() || args[i] == QLatin1String("--call")) {
            if (words.size() < 3) {
                std::fprintf(stderr, "bus-probe: a call needs OBJECT INTERFACE MEMBER\n");
                return 2;
            }
            if (const int rc = Call(bus, words); rc != 0) {
                return rc;
            }
            words.clear();
        } else {
            words << args[i];
        }
    }
    return 0;
}

#include "bus_probe.moc"
