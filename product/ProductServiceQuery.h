#pragma once

#include "app/InstallOmbraApp.h"

namespace product {

// Start-up's questions to the product service, each over a connection of
// its own that ends with the question.
class CProductServiceQuery : public IProductServiceQuery {
public:
    bool
    ReadSoftwareUpdateSettings(KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig& settings) override;
};

} // namespace product
