#pragma once

// One function per thing the setup program asks of the product service. Each
// brings the connection up to date, makes one call, converts the document
// between its object form and its XML text, and turns every failure into
// false and a log line. None of them throws.

#include "documents/EmailAVConfig/EmailAVConfig.h"
#include "documents/ScanConfig/ScanConfig.h"
#include "documents/ServiceConfig/ServiceConfig.h"
#include "documents/SoftwareUpdateConfig/SoftwareUpdateConfig.h"
#include "documents/ThreatDefinitionsConfig/ThreatDefinitionsConfig.h"

#include <string>

namespace ClientUtils {

// The scan type StartScan always runs: the custom scan.
inline constexpr int kCustomScanType = 2;

// The product's folder; empty on failure.
std::string GetServiceInstallFolder();
bool GetServiceProperties(KvXmlServiceConfig::CServiceConfig& config);
bool SetServiceProperties(const KvXmlServiceConfig::CServiceConfig& config);
bool StartScan();
bool GetScanProperties(KvXmlScanConfig::CScanConfig& config);
bool SetScanProperties(const KvXmlScanConfig::CScanConfig& config);
bool ApEnableAp();
bool GetDefsProperties(KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig& config);
bool SetDefsProperties(const KvXmlThreatDefinitionsConfig::CDefinitionUpdateConfig& config);
// The version is written as decimal text ("0" when it could not be read)
// and the date as the service gave it, whatever the outcome.
bool GetLocalDefVersion(std::string& version, std::string& date);
// True when the call succeeded; fresh is set only then.
bool AreDefsFresh(bool& fresh);
// A null path fails at once.
bool ApplyThreatUpdate(const char* packagePath);
bool GetSoftwareUpdateProperties(KvXmlSoftwareUpdateConfig::CSoftwareUpdateConfig& config);
bool GetEmailAvProperties(KvXmlEmailAVConfig::CEmailConfig& config);
bool SetEmailAvProperties(const KvXmlEmailAVConfig::CEmailConfig& config);
bool ResetFirewallConfigDefaults();

} // namespace ClientUtils
