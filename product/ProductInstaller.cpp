#include "product/ProductInstaller.h"

#include "app/InstallOmbraApp.h"

namespace product {

CProductInstaller::CProductInstaller(CInstallOmbraApp& app) : m_app(app) {}

CProductInstaller::~CProductInstaller() = default;

} // namespace product
