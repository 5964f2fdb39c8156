#pragma once

#include <optional>
#include <string>
#include <vector>

// Numbered user-visible and deployment texts, in language 1033.
namespace resources {

// The text of string id, nullopt when the table has no such string.
std::optional<std::string> LoadString(unsigned id);

// The text of string id, empty when missing.
std::string String(unsigned id);

// The language-neutral folder names (the product's and the makers' earlier
// names); nullopt when there is no such string.
std::optional<std::string> LoadNeutralString(unsigned id);

// Every id of the language-1033 table, ascending.
std::vector<unsigned> StringIds();

enum StringId : unsigned {
    IDS_APP_TITLE = 57344, // "Ombra Setup"
    IDS_TELEMETRY_CLIENT = 202,
    IDS_PRODUCT_NAME = 206,
    IDS_DEFAULT_INSTALLED_VERSION = 208,
    IDS_PYLON_SITE_ID = 209,
    IDS_PYLON_SOFTWARE = 210,
    IDS_WELCOME_SUBTITLE = 213,
    IDS_REGISTRY_KEY = 214,
    IDS_REMIND_MINUTES = 215,
    IDS_UPDATE_INFO_URL = 216,
    IDS_INSTALL_FOLDER_NAME = 217,
    IDS_PYLON_URL = 218,
    IDS_PYLON_THREATDEF = 219,
    IDS_PYLON_VENDOR = 222,
    IDS_PYLON_VENDOR_BETA = 225,
    IDS_PYLON_LANGUAGE = 226,
    IDS_RESTART_FAILED = 236,
    IDS_STEP_DONE = 237,
    IDS_USAGE = 238,
    IDS_CHOOSE_FOLDER_TITLE = 239,
    IDS_STEP_IN_PROGRESS = 243,
    IDS_FINISH_INSTALLED = 245,
    IDS_SENTRYNET_TEXT = 257,
    IDS_FINISH_UPDATED = 258,
    IDS_OLE_INIT_FAILED = 259,
    IDS_SUPPORT_URL = 265,
    IDS_CANCEL_INSTALL = 267,
    IDS_CANCEL_UPDATE = 268,
    IDS_CLOSE = 269,
    IDS_CONTINUE_READY = 316,
    IDS_CONTINUE_PICK_UP = 317,
    IDS_REQUIRES_XPSP3_INSTALL = 320,
    IDS_REQUIRES_XPSP3_UPDATE = 321,
    IDS_SETUP_FOLDER = 1141,
    IDS_LIVE_CHAT_URL = 1165,
};

} // namespace resources
