// The removal SDK stand-in, WinnowSdk.so. It removes nothing real: the
// definitions file beside it ("WinnowDefinitions.txt", shipped in the
// definitions package) names the conflicting products it knows and where
// each leaves its trace on the test machine, one instruction a line:
//
//   version <text>                          the definitions' version
//   reboot yes|no                           whether removal needs a restart:
//                                           with yes every product found
//                                           gets a boot action
//   product uninstall <subkey> <name>       found while the machine hive has
//                                           the uninstall entry <subkey>
//   product package <package> <name>        found while the package database
//                                           lists <package> as installed
//   fail scan|boot|postboot                 that call reports failure
//   results malformed                       the scan writes a results
//                                           document that is not well-formed
//   hold scan <path>                        the scan waits (at most a minute)
//                                           until <path> exists
//   # ...                                   a comment; blank lines are skipped
//
// The scan writes WinnowResults.xml: each product found with its install
// check, the boot action when a restart is needed, and one post-boot action
// that removes its trace (DeleteRegKey of the uninstall entry, or RunCommand
// "apt-get" "remove <package>", which the stand-in carries out by taking the
// package's record out of the package database below the system root; it
// never runs a program). The boot and post-boot calls read the document
// back; the post-boot call performs its actions.
//
// WINNOW_Install leaves the marker "WinnowSdk.installed" in the SDK's folder
// and WINNOW_Uninstall removes it, so that tests can see both. Every call
// logs through the callback the caller handed over.

#include "platform/Folders.h"
#include "platform/InstallHelper.h"
#include "platform/SettingsStore.h"
#include "worker/include/winnow_sdk.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The callback every exported call logs through. It stays null until WINNOW_SetLogCallback is
// called, and Log drops messages while it is null.
WinnowLogCallback g_log = nullptr;

constexpr const char* kSystem = "WinnowSdk";
constexpr const char* kDefinitionsName = "WinnowDefinitions.txt";
constexpr const char* kInstalledMarker = "WinnowSdk.installed";
// The only hive name BuildResults writes into a DeleteRegKey action, and the only one
// WINNOW_PerformPostBootActions accepts; an action naming any other hive falls through to the
// unknown-action branch.
constexpr const char* kMachineHive = "HKEY_LOCAL_MACHINE";

// In this file, level 1 marks a failure and level 2 marks progress.
void Log(int level, const char* context, const std::string& message) {
    if (g_log != nullptr) {
        g_log(level, kSystem, context, message.c_str());
    }
}

// The folder this library was loaded from: the SDK's folder, where its
// definitions are.
fs::path OwnFolder() {
    // dladdr on the address of one of this library's own functions yields the path of the shared
    // object that contains it.
    Dl_info info{};
    // When the lookup fails, an empty path is returned, so joining a name onto it gives a path
    // relative to the current directory.
    if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return fs::path(info.dli_fname).parent_path();
}

// A product is probed only when kind is "uninstall" or "package". IsPresent returns false for any
// other kind, so such an entry is never found.
struct KnownProduct {
    std::string kind; // "uninstall" or "package"
    std::string key;  // the uninstall entry's subkey or the package's name
    std::string name;
};

// Defaults stand for any instruction the file lacks. read stays false only when the file could not
// be opened; an empty file still counts as read.
struct Definitions {
    bool read = false;
    std::string version;
    bool reboot = false;
    bool malformedResults = false;
    std::vector<std::string> failing;
    std::vector<KnownProduct> products;
    std::string scanHold;

    bool Fails(const std::string& call) const {
        for (const auto& f : failing) {
            if (f == call) {
                return true;
            }
        }
        return false;
    }
};

// Later lines overwrite earlier ones for version, reboot, results and hold, while fail and product
// lines accumulate. Unknown first words are ignored.
Definitions ReadDefinitions(const fs::path& folder) {
    Definitions defs;
    std::ifstream in(folder / kDefinitionsName);
    if (!in) {
        return defs;
    }
    defs.read = true;
    std::string line;
    while (std::getline(in, line)) {
        // Strips a trailing carriage return so definitions saved with CRLF line ends parse the
        // same way.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::istringstream words(line);
        std::string word;
        // A successful extraction guarantees a non-empty word, so front() is valid here. Any word
        // starting with '#' (such as "#x") makes the whole line a comment.
        if (!(words >> word) || word.front() == '#') {
            continue;
        }
        if (word == "version") {
            words >> defs.version;
        } else if (word == "reboot") {
            std::string answer;
            words >> answer;
            // Anything but exactly "yes" turns the reboot flag off; "reboot maybe" gives false.
            defs.reboot = answer == "yes";
        } else if (word == "fail") {
            std::string call;
            words >> call;
            defs.failing.push_back(call);
        } else if (word == "results") {
            std::string how;
            words >> how;
            defs.malformedResults = how == "malformed";
        } else if (word == "hold") {
            std::string call;
            words >> call;
            if (call == "scan") {
                // The path is the rest of the line, so it may contain spaces. A hold for any call
                // other than scan is ignored.
                std::getline(words >> std::ws, defs.scanHold);
            }
        } else if (word == "product") {
            KnownProduct product;
            // Kind and key are single words, and the name is the remainder. For example, "product
            // package foo Foo Tool" gives kind "package", key "foo", name "Foo Tool".
            words >> product.kind >> product.key;
            std::getline(words >> std::ws, product.name);
            // A line missing its key or name is dropped: "product uninstall App" has an empty name
            // and is skipped.
            if (!product.key.empty() && !product.name.empty()) {
                defs.products.push_back(product);
            }
        }
    }
    return defs;
}

fs::path DpkgStatusFile() {
    return platform::CFolders().SystemRoot() / CVInstallHelper::kDpkgStatusFile;
}

// The package database's records, each the lines of one package.
std::vector<std::string> ReadDpkgRecords(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> records;
    std::string record;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (!record.empty()) {
                records.push_back(record);
                record.clear();
            }
            continue;
        }
        record += line + "\n";
    }
    if (!record.empty()) {
        records.push_back(record);
    }
    return records;
}

// Matches a Package field on the record's first line or on any later line. The trailing newline
// stops "foo" from matching a record for "foobar".
bool RecordIsPackage(const std::string& record, const std::string& package) {
    return record.rfind("Package: " + package + "\n", 0) == 0 ||
           record.find("\nPackage: " + package + "\n") != std::string::npos;
}

// A record counts only when its Status line reads exactly "install ok installed". A record listed
// with any other status is not installed.
bool PackageInstalled(const std::string& package) {
    for (const auto& record : ReadDpkgRecords(DpkgStatusFile())) {
        if (RecordIsPackage(record, package) &&
            record.find("Status: install ok installed\n") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Drops every record naming the package, whatever its status. Returns false without touching the
// file when none matched.
bool RemovePackageRecord(const std::string& package) {
    const fs::path file = DpkgStatusFile();
    std::string kept;
    bool removed = false;
    for (const auto& record : ReadDpkgRecords(file)) {
        if (RecordIsPackage(record, package)) {
            removed = true;
            continue;
        }
        // Rejoins the kept records with a single blank line between them, so extra blank lines in
        // the original are not preserved. If every record is removed, the file becomes empty.
        kept += (kept.empty() ? "" : "\n") + record;
    }
    if (!removed) {
        return false;
    }
    // Written beside the database under its own suffix and renamed over it, just as WriteWhole
    // does, so a reader never sees a half-written database.
    const fs::path temporary = file.string() + ".winnow";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << kept;
        if (!out) {
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
    return !ec;
}

std::string UninstallKey(const std::string& subkey) {
    return std::string(CVInstallHelper::kUninstallKey) + "\\" + subkey;
}

// Uninstall entries are looked up under the machine hive's uninstall key. Packages are checked
// against the package database under the system root.
bool IsPresent(platform::ISettingsStore& store, const KnownProduct& product) {
    if (product.kind == "uninstall") {
        return store.KeyExists(platform::Hive::Machine, UninstallKey(product.key));
    }
    if (product.kind == "package") {
        return PackageInstalled(product.key);
    }
    return false;
}

// Replaces the file with text: written beside it and renamed over it, so a
// reader sees the old document or the new one, never half of one.
bool WriteWhole(const fs::path& file, const std::string& text) {
    // The inner scope closes the stream before the rename, so every byte is in the temporary file
    // when it replaces the target.
    const fs::path temporary = file.string() + ".writing";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, file, ec);
    return !ec;
}

// Each found product gets an InstallCheck, an optional BootActions list and exactly one post-boot
// action. With nothing found, the Products element is empty. The End calls must mirror the Start
// calls, because each closes the innermost open element.
std::string BuildResults(const Definitions& defs, const std::vector<KnownProduct>& found) {
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    const auto x = [](const char* text) { return reinterpret_cast<const xmlChar*>(text); };
    xmlTextWriterSetIndent(writer, 1);
    xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr);
    xmlTextWriterStartElement(writer, x("Winnow"));
    xmlTextWriterWriteAttribute(writer, x("WINNOWDefinitionVersion"), x(defs.version.c_str()));
    xmlTextWriterWriteAttribute(writer, x("SchemaVersion"), x("1"));
    xmlTextWriterStartElement(writer, x("Products"));
    for (const auto& product : found) {
        xmlTextWriterStartElement(writer, x("Product"));
        xmlTextWriterWriteAttribute(writer, x("Name"), x(product.name.c_str()));
        xmlTextWriterStartElement(writer, x("InstallCheck"));
        xmlTextWriterStartElement(writer, x("Uninstall"));
        const std::string key =
            product.kind == "uninstall" ? UninstallKey(product.key) : "dpkg:" + product.key;
        xmlTextWriterWriteAttribute(writer, x("Key"), x(key.c_str()));
        xmlTextWriterWriteAttribute(writer, x("DisplayName"), x(product.name.c_str()));
        xmlTextWriterEndElement(writer);
        xmlTextWriterEndElement(writer); // InstallCheck
        if (defs.reboot) {
            xmlTextWriterStartElement(writer, x("BootActions"));
            xmlTextWriterStartElement(writer, x("StopProcess"));
            // The boot action's process name is the product's key: the uninstall subkey or the
            // package name.
            xmlTextWriterWriteAttribute(writer, x("ProcessName"), x(product.key.c_str()));
            xmlTextWriterEndElement(writer);
            xmlTextWriterEndElement(writer);
        }
        xmlTextWriterStartElement(writer, x("PostBootActions"));
        if (product.kind == "uninstall") {
            xmlTextWriterStartElement(writer, x("DeleteRegKey"));
            xmlTextWriterWriteAttribute(writer, x("Hive"), x(kMachineHive));
            xmlTextWriterWriteAttribute(writer, x("Key"), x(key.c_str()));
        } else {
            xmlTextWriterStartElement(writer, x("RunCommand"));
            xmlTextWriterWriteAttribute(writer, x("Path"), x("apt-get"));
            xmlTextWriterWriteAttribute(writer, x("Parameters"),
                                        x(("remove " + product.key).c_str()));
        }
        xmlTextWriterEndElement(writer);
        xmlTextWriterEndElement(writer); // PostBootActions
        xmlTextWriterEndElement(writer); // Product
    }
    // The writer is freed before the buffer is read, so its output is complete in the buffer.
    xmlTextWriterEndDocument(writer);
    xmlFreeTextWriter(writer);
    std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                     static_cast<size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return text;
}

// A missing attribute yields an empty string, so callers compare against empty rather than
// checking for null.
std::string Attribute(xmlNodePtr node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// Checking the node type skips the whitespace text nodes that the indented results document
// contains between elements.
bool Named(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The actions of every product under the element listName
// ("BootActions" or "PostBootActions"); false when the document cannot be
// read.
bool ReadActions(const char* resultsPath, const char* listName, std::vector<xmlNodePtr>& actions,
                 xmlDocPtr& doc) {
    // NONET keeps the parser off the network; the two NO flags silence libxml's own error output,
    // leaving the false return as the only signal.
    doc = xmlReadFile(resultsPath, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        return false;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr || !Named(root, "Winnow")) {
        return false;
    }
    for (xmlNodePtr products = root->children; products; products = products->next) {
        if (!Named(products, "Products")) {
            continue;
        }
        for (xmlNodePtr product = products->children; product; product = product->next) {
            if (!Named(product, "Product")) {
                continue;
            }
            for (xmlNodePtr list = product->children; list; list = list->next) {
                if (!Named(list, listName)) {
                    continue;
                }
                for (xmlNodePtr action = list->children; action; action = action->next) {
                    if (action->type == XML_ELEMENT_NODE) {
                        actions.push_back(action);
                    }
                }
            }
        }
    }
    return true;
}

} // namespace

// C linkage and default visibility keep the exported names unmangled and visible, so a loader can
// find them by name.
#define WINNOW_EXPORT extern "C" __attribute__((visibility("default")))

// Always succeeds. Passing null silences all later logging.
WINNOW_EXPORT WinnowBool WINNOW_SetLogCallback(WinnowLogCallback callback) {
    g_log = callback;
    return 1;
}

// Any exception, for example from building the path, is turned into a failure return, so none
// crosses the C boundary.
WINNOW_EXPORT WinnowBool WINNOW_Install() {
    try {
        const fs::path marker = OwnFolder() / kInstalledMarker;
        if (!WriteWhole(marker, "installed\n")) {
            Log(1, "WINNOW_Install", "Cannot write " + marker.string() + ".");
            return 0;
        }
        Log(2, "WINNOW_Install", "Installed.");
        return 1;
    } catch (...) {
        return 0;
    }
}

// The count is zeroed first, so every failure return leaves it at 0. The installed marker is
// looked for in the library's own folder, but the definitions are read from sdkFolder. The order
// is: marker, definitions, the fail instruction, the hold, probing, then writing. The count is set
// only after the results document is written.
WINNOW_EXPORT WinnowBool WINNOW_ScanProducts(const char* sdkFolder, const char* resultsPath,
                                             uint32_t /*reserved*/, uint32_t* count) {
    constexpr const char* kContext = "WINNOW_ScanProducts";
    try {
        if (count != nullptr) {
            *count = 0;
        }
        if (sdkFolder == nullptr || resultsPath == nullptr || count == nullptr) {
            return 0;
        }
        if (!fs::exists(OwnFolder() / kInstalledMarker)) {
            Log(1, kContext, "The SDK is not installed.");
            return 0;
        }
        const Definitions defs = ReadDefinitions(sdkFolder);
        if (!defs.read) {
            Log(1, kContext, std::string("No definitions in ") + sdkFolder + ".");
            return 0;
        }
        if (defs.Fails("scan")) {
            Log(1, kContext, "Told to fail by the definitions.");
            return 0;
        }
        if (!defs.scanHold.empty()) {
            Log(2, kContext, "Holding the scan until " + defs.scanHold + " exists.");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            // Polls every 20 milliseconds. When the minute runs out, the scan goes on as if the
            // path had appeared rather than failing.
            while (!fs::exists(defs.scanHold) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        platform::CSettingsStore store;
        std::vector<KnownProduct> found;
        for (const auto& product : defs.products) {
            if (IsPresent(store, product)) {
                Log(2, kContext, "Found " + product.name + ".");
                found.push_back(product);
            }
        }
        // The malformed text stops inside an attribute value, so later calls cannot parse it and
        // ReadActions fails. The count still reports the products found.
        const std::string text = defs.malformedResults
                                     ? std::string("<?xml version=\"1.0\"?>\n<Winnow><Products>"
                                                   "<Product Name=\"")
                                     : BuildResults(defs, found);
        if (!WriteWhole(resultsPath, text)) {
            Log(1, kContext, std::string("Cannot write ") + resultsPath + ".");
            return 0;
        }
        *count = static_cast<uint32_t>(found.size());
        return 1;
    } catch (...) {
        return 0;
    }
}

// The fail instruction is taken from the definitions in the library's own folder, not from a
// caller-supplied folder. With "reboot no", the results have no BootActions, so the call succeeds
// with a count of 0.
WINNOW_EXPORT WinnowBool WINNOW_RegisterBootActions(const char* resultsPath, uint32_t* count) {
    constexpr const char* kContext = "WINNOW_RegisterBootActions";
    try {
        if (count != nullptr) {
            *count = 0;
        }
        if (resultsPath == nullptr || count == nullptr) {
            return 0;
        }
        if (ReadDefinitions(OwnFolder()).Fails("boot")) {
            Log(1, kContext, "Told to fail by the definitions.");
            return 0;
        }
        std::vector<xmlNodePtr> actions;
        xmlDocPtr doc = nullptr;
        const bool read = ReadActions(resultsPath, "BootActions", actions, doc);
        // Freed before read is checked, because doc may be set even on failure. After this, only
        // the size of actions is used, never its nodes.
        xmlFreeDoc(doc);
        if (!read) {
            Log(1, kContext, std::string("Cannot read ") + resultsPath + ".");
            return 0;
        }
        *count = static_cast<uint32_t>(actions.size());
        Log(2, kContext, "Registered " + std::to_string(actions.size()) + " boot actions.");
        return 1;
    } catch (...) {
        return 0;
    }
}

// Each action is attempted even after an earlier one fails. The count is the number that
// succeeded, and 1 is returned only when all did, including when there are none. An unknown action
// counts as a failure.
WINNOW_EXPORT WinnowBool WINNOW_PerformPostBootActions(const char* resultsPath, uint32_t* count) {
    constexpr const char* kContext = "WINNOW_PerformPostBootActions";
    try {
        if (count != nullptr) {
            *count = 0;
        }
        if (resultsPath == nullptr || count == nullptr) {
            return 0;
        }
        if (ReadDefinitions(OwnFolder()).Fails("postboot")) {
            Log(1, kContext, "Told to fail by the definitions.");
            return 0;
        }
        std::vector<xmlNodePtr> actions;
        xmlDocPtr doc = nullptr;
        if (!ReadActions(resultsPath, "PostBootActions", actions, doc)) {
            xmlFreeDoc(doc);
            Log(1, kContext, std::string("Cannot read ") + resultsPath + ".");
            return 0;
        }
        platform::CSettingsStore store;
        bool allDone = true;
        uint32_t taken = 0;
        for (xmlNodePtr action : actions) {
            bool done = false;
            if (Named(action, "DeleteRegKey") && Attribute(action, "Hive") == kMachineHive) {
                const std::string key = Attribute(action, "Key");
                done = store.DeleteKey(platform::Hive::Machine, key);
                Log(done ? 2 : 1, kContext, "DeleteRegKey " + key);
            } else if (Named(action, "RunCommand") && Attribute(action, "Path") == "apt-get") {
                const std::string parameters = Attribute(action, "Parameters");
                const std::string prefix = "remove ";
                // The package name is everything after "remove ". "remove foo" removes "foo",
                // while parameters that do not start with that prefix fail without touching the
                // database.
                done = parameters.rfind(prefix, 0) == 0 &&
                       RemovePackageRecord(parameters.substr(prefix.size()));
                Log(done ? 2 : 1, kContext, "apt-get " + parameters);
            } else {
                Log(1, kContext,
                    std::string("Unknown action ") + reinterpret_cast<const char*>(action->name));
            }
            taken += done ? 1 : 0;
            allDone = allDone && done;
        }
        // Freed only after the loop, because the action nodes live inside the document.
        xmlFreeDoc(doc);
        *count = taken;
        return allDone ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

#ifndef WINNOW_TESTBED_WITHOUT_UNINSTALL
// Returns 1 even when the marker was already gone, because the removal error is ignored. Defining
// WINNOW_TESTBED_WITHOUT_UNINSTALL builds the library without this export.
WINNOW_EXPORT WinnowBool WINNOW_Uninstall() {
    try {
        std::error_code ec;
        fs::remove(OwnFolder() / kInstalledMarker, ec);
        Log(2, "WINNOW_Uninstall", "Uninstalled.");
        return 1;
    } catch (...) {
        return 0;
    }
}
#endif
