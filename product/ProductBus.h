#pragma once

// The names under which the product service is found on the system bus, and
// how a process reaches that bus. Shared by the client and the stand-in
// service of the tests.

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <string>

namespace product {

inline constexpr const char* kServiceName = "com.ombra.KVAMService";
inline constexpr const char* kObjectRoot = "/com/ombra/KVAMService";
inline constexpr const char* kInterfacePrefix = "com.ombra.KVAMService.";

// The object names below kObjectRoot, one per service class.
inline constexpr const char* kObjService = "KVService";
inline constexpr const char* kObjActiveProtection = "KVActiveProtection";
inline constexpr const char* kObjScanControl = "KVScanControl";
inline constexpr const char* kObjSoftwareUpdates = "KVSoftwareUpdates";
inline constexpr const char* kObjThreatDefinitions = "KVThreatDefinitions";
inline constexpr const char* kObjEmailAV = "KVEmailAV";
inline constexpr const char* kObjFirewall = "KVFirewall";
inline constexpr const char* kObjWebFilter = "KVWebFilter";
inline constexpr const char* kObjHIPS = "KVHIPS";

// The stand-in service's command object and interface.
inline constexpr const char* kObjTestbed = "Testbed";
inline constexpr const char* kTestbedInterface = "com.ombra.KVAMService.Testbed";

// Result codes of the service's methods, in the product's own numbering.
inline constexpr int32_t kS_OK = 0;
inline constexpr int32_t kS_FALSE = 1;
inline constexpr int32_t kE_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t kE_INVALIDARG = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kE_POINTER = static_cast<int32_t>(0x80004003u);
inline constexpr int32_t kE_NOINTERFACE = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t kREGDB_E_CLASSNOTREG = static_cast<int32_t>(0x80040154u);
inline constexpr int32_t kRPC_E_DISCONNECTED = static_cast<int32_t>(0x80010108u);

inline QString ObjectPath(const char* object) {
    return QString::fromLatin1(kObjectRoot) + QLatin1Char('/') + QString::fromLatin1(object);
}
inline QString InterfaceName(const char* shortName) {
    return QString::fromLatin1(kInterfacePrefix) + QString::fromLatin1(shortName);
}

// The introspection data of one object (its <interface> elements), taken
// from the service's interface definition; empty for an unknown object.
QString IntrospectionOf(const char* object);

// A private connection to the system bus under the given connection name:
// the bus that DBUS_SYSTEM_BUS_ADDRESS names when it is set (read now, not
// at the first use in the process), else the machine's system bus. The
// caller ends it with QDBusConnection::disconnectFromBus(name).
QDBusConnection ConnectToSystemBus(const QString& connectionName);

} // namespace product
