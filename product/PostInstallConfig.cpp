#include "product/PostInstallConfig.h"

#include "app/InstallOmbraApp.h"
#include "log/Log.h"
#include "product/ClientUtils.h"
#include "product/ServerConnection.h"

namespace product {

namespace {

constexpr const char* kSys = "KVMetric";

// Every step first brings the connection up to date.
void Synchronize() {
    if (CServerConnectionInstance* instance = CServerConnectionInstance::Current()) {
        instance->SynchronizeConnectionState(true);
    } else {
        LogMessage(LOG_LEVEL_ERROR, "InstallOmbra", "CServerConnection::SynchronizeConnectionState",
                   "Failed to get the ServerConnection instance.");
    }
}

} // namespace

CPostInstallConfig::CPostInstallConfig(CInstallOmbraApp& app) : m_app(app) {}

bool CPostInstallConfig::EnableSentryNet(bool enable) {
    constexpr const char* ctx = "CPageProgress::EnableSentryNet";
    Synchronize();
    const char* what = enable ? "enabled" : "disabled";
    KvXmlServiceConfig::CServiceConfig config;
    if (!ClientUtils::GetServiceProperties(config)) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
                   "Failed to get service config; sentrynet will not be %s", what);
        return false;
    }
    config.m_bOptInToSentryNet = enable;
    config.m_bOptInToSentryNetUploadFiles = enable;
    if (!ClientUtils::SetServiceProperties(config)) {
        LogMessage(LOG_LEVEL_TRACE, kSys, ctx,
                   "Failed to set service config; sentrynet will not be %s", what);
        return false;
    }
    LogMessage(LOG_LEVEL_TRACE, kSys, ctx, "Sentrynet successfully %s", what);
    return true;
}

} // namespace product
