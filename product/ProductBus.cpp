#include "product/ProductBus.h"

#include "ProductServiceXml.h"

#include <cstdlib>

namespace product {

QString IntrospectionOf(const char* object) {
    // The definition holds one <node name="..."> per object with its
    // interfaces and no deeper nesting, so the object's part runs from its
    // opening tag to the next closing node tag.
    const QString xml = QString::fromUtf8(kProductServiceXml);
    const QString open = QStringLiteral("<node name=\"%1\">").arg(QString::fromLatin1(object));
    const qsizetype start = xml.indexOf(open);
    if (start < 0) {
        return {};
    }
    const qsizetype body = start + open.size();
    const qsizetype end = xml.indexOf(QStringLiteral("</node>"), body);
    if (end < 0) {
        return {};
    }
    return xml.mid(body, end - body).trimmed();
}

QDBusConnection ConnectToSystemBus(const QString& connectionName) {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return QDBusConnection::connectToBus(QString::fromUtf8(address), connectionName);
    }
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName);
}

} // namespace product
