/*
 * Reads the product service's software-update settings while a connection instance of its own
 * exists for the call.
 */
#include "product/ProductServiceQuery.h"

#include "product/ClientUtils.h"
#include "product/ServerConnection.h"

namespace product {

bool CProductServiceQuery::ReadSoftwareUpdateSettings(
    KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig& settings) {
    // Its constructor makes it the current instance and connects; its destructor releases the
    // handles.
    CServerConnectionInstance connection;
    return ClientUtils::GetSoftwareUpdateProperties(settings);
}

} // namespace product
