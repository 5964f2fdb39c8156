#pragma once

// The product settings the setup program changes right after a fresh
// install, through the product's service, and the first scan of running
// programs. Each step reads a document, changes named fields and stores it
// back; none of them stops the installation, each only reports whether it
// did its part.

#include "documents/ScanConfig/ScanConfig.h"
#include "product/SinkCoupler.h"

#include <functional>

class CInstallOmbraApp;

namespace product {

class CPostInstallConfig {
public:
    explicit CPostInstallConfig(CInstallOmbraApp& app);

    bool EnableSentryNet(bool enable);
    bool EnableActiveProtection();
    bool EnableAutoDisposition();
    bool EnableScheduledScans();
    bool EnableEmailAV();
    bool EnableFirewallSimpleMode();
    bool CheckThreatDefUpdateinterval();
    // Narrows the custom scan to running programs, hides its results from
    // the user, attaches the sink to the scan events through the coupler
    // and starts the scan; true when the scan started and its events reach
    // the sink.
    bool ScanRunningProcesses(CScanControlSinkCoupler& coupler, IKVScanControlEventsSinkImpl* sink);
    // After the first scan: shows the user's scan results again when the
    // scan hid them.
    void RestoreScanConfig();
    // Shows the results of manual scans again, as the scan configuration
    // stands now: for a first scan that hid them in a run that ended before
    // the scan did.
    bool ShowManualScanResults();

    // Called right before the first scan stores the configuration that
    // hides the results of manual scans.
    std::function<void()> m_onHideScanResults;

    // The scan configuration kept across the first scan.
    KvXmlScanConfig::CScanConfig m_ScanConfig;
    bool m_bScanConfigChanged = false;

private:
    CInstallOmbraApp& m_app;
};

} // namespace product
