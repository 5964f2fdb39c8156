#pragma once

#include "net/InternetProxySettings.h"
#include "pylon/PylonArchive.h"
#include "pylon/PylonRequest.h"
#include "pylon/include/kvte.h"
#include "pylon/include/pylon.h"

#include <cstdint>
#include <string>
#include <string_view>

// The definition and firewall updates: passes of manifest, download and
// apply through the threat engine, and the firewall archive.
namespace pylon {

// One threat update's state, handed to the engine as its progress context.
struct ThreatUpdateContext {
    PylonProgressCallback callback = nullptr;
    void* userData = nullptr;
    bool stopRequested = false;
    int errorKind = 0;
    std::string errorMessage;
};

// One pass's download: the packages of the manifest that continue from the
// requester's definitions version (request.requestorPackageVersion), joined
// by '|' into list. 1 or 0. As '|' separates the list, a download folder or a
// package file name holding one is refused.
int HttpManifestDownload(const PylonRequest& request, std::string_view downloadFolder,
                         std::string& list, uint32_t& status, PylonProgressCallback callback,
                         void* userData, const InternetProxySettings* proxy);

// The engine's progress function.
extern "C" int WrapUpdateProgressCB(DefinitionUpdateProgress* progress);

// Deletes every file of a '|'-separated list that lies directly inside the
// download folder; any other path in the list is left alone.
void RemoveDownloadedUpdates(std::string_view list, std::string_view downloadFolder);

// The threat update; the request's requestor version is not used (the
// engine's version is).
int ThreatUpdate(const PylonRequest& request, const char* downloadFolder,
                 const char* threatDefsFolder, uint32_t& status, bool forceFull,
                 PylonProgressCallback callback, void* userData,
                 const InternetProxySettings* proxy);

int FirewallUpdate(const PylonRequest& request, const char* downloadFolder,
                   const char* firewallFolder, uint32_t& status, PylonProgressCallback callback,
                   void* userData, const InternetProxySettings* proxy);

// The file name of the threat engine, looked up in the library search path.
// Tests name another one.
void SetThreatEngineLibrary(std::string name);

} // namespace pylon
