#pragma once

// Talking to the product service stand-in from a test: its testbed
// commands and whether it owns its name on the bus.

#include "product/ProductBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantList>

namespace ombra::test {

// Sends one of the stand-in's commands and returns the bus's answer.
inline QDBusMessage TestbedCommand(QDBusConnection bus, const char* member,
                                   const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(product::kServiceName), product::ObjectPath(product::kObjTestbed),
        QString::fromLatin1(product::kTestbedInterface), QString::fromLatin1(member));
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, 20000);
}

inline bool ProductServiceOwned(QDBusConnection bus) {
    return bus.interface()->isServiceRegistered(QString::fromLatin1(product::kServiceName));
}

} // namespace ombra::test
