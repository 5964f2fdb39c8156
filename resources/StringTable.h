#pragma once

#include <optional>
#include <string>

// Numbered user-visible and deployment texts, in language 1033.
namespace resources {

// The text of string id, nullopt when the table has no such string.
std::optional<std::string> LoadString(unsigned id);

// The text of string id, empty when missing.
std::string String(unsigned id);

enum StringId : unsigned {
    IDS_APP_TITLE = 57344, // "Ombra Setup"
    IDS_DEFAULT_INSTALLED_VERSION = 208,
    IDS_REGISTRY_KEY = 214,
    IDS_INSTALL_FOLDER_NAME = 217,
    IDS_PYLON_VENDOR = 222,
    IDS_PYLON_VENDOR_BETA = 225,
    IDS_PYLON_LANGUAGE = 226,
    IDS_USAGE = 238,
    IDS_OLE_INIT_FAILED = 259,
    IDS_SETUP_FOLDER = 1141,
};

} // namespace resources
