/*
 * Serves the program's texts from two compiled-in tables keyed by numeric id: one for language
 * 1033 and one for folder names that do not depend on the language. Both lookups go through one
 * binary search over an array sorted by id, which returns a copy of the text or nullopt. String
 * turns a miss into an empty string, and StringIds lists the language table's ids in ascending
 * order. The two tables are separate id spaces, so an id can name different texts in each. Nothing
 * here is written after compilation, so callers share no state beyond the read-only arrays.
 */
#include "resources/StringTable.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace resources {

namespace {

// The sample-network explanation of the finish page's popup.
constexpr const char* kSentryNetText =
    "SentryNet\u2122 is a worldwide network of thousands of Ombra Antivirus, and Ombra Internet "
    "Security users sharing and identifying potentially dangerous program files, so that every "
    "member is protected as soon as a new risk appears anywhere in the network.\r\n\r\n"
    "When the real-time protection of Ombra finds an unknown potential risk on your computer, it "
    "reports the risk to SentryNet automatically. Our analysts and automated systems study every "
    "report, and what they learn goes into the threat definition updates that Ombra downloads for "
    "all of its users.\r\n\r\n"
    "Reports are transmitted securely and anonymously. A report contains only the signatures of "
    "the risks that were found and the program files that Ombra flagged as potentially "
    "dangerous.\r\n\r\n"
    "Personal information such as your name, your e-mail address or the contents of your "
    "documents is never included in a report, and SentryNet never tries to find out who sent "
    "it.\r\n\r\n"
    "To learn more about how we handle the information shared through SentryNet, please read the "
    "privacy policy on our web site: https://www.ombra.example/privacy";

// One table row. Its text points to a string literal or constant with static storage, so the row
// can sit in a constexpr array and Find can copy from it at any time.
struct Entry {
    // This is the search key. Within each table the ids must rise strictly from row to row,
    // because Find's binary search relies on that order.
    unsigned id;
    // Texts may hold \r\n pairs and printf-style %s or %d fields. They come back unchanged, and
    // filling the fields is up to the caller.
    const char* text;
};

// Language 1033, sorted by id.
constexpr Entry kStrings[] = {
    {202, "Brightwell"},
    {206, "Ombra"},
    {208, "6.0.0.0"},
    {209, "000"},
    {210, "Software"},
    {213, " "},
    {214, "Ombra"},
    {215, "1440"},
    {216, "https://www.ombra.example/update-notes"},
    {217, "Ombra"},
    {218, "https://pylon.ombra.example/request"},
    {219, "ThreatDef"},
    {222, "Kelvane"},
    {225, "KelvaneBeta"},
    {226, "EN"},
    {236, "The request to restart Windows was not successful.  Ombra will not be protecting your "
          "system until you manually restart your computer.\r\n"
          "\r\n"
          "The following error message might aid in troubleshooting the problem:\r\n"
          "\r\n"},
    {237, "Done"},
    {238, "This program supports the following command-line parameters:\r\n"
          "\r\n"
          "/proxyserver <address>\r\n"
          "The address of a proxy server to use to connect to the internet.\r\n"
          "\r\n"
          "/proxyport <number>\r\n"
          "The port number to use on the proxy server."},
    {239, "Select a folder where Ombra will be installed."},
    {243, "In progress"},
    {245, "Ombra is installed and your computer is protected...YOU ROCK!"},
    {246, "Applying threat definitions..."},
    {247, "Downloading the latest version of Ombra..."},
    {248, "Downloading current threat definitions..."},
    {249, "Installing Ombra..."},
    {250, "Scanning running programs..."},
    {253, "Downloading update..."},
    {254, "Installing update..."},
    {255, "Before we can finish installing Ombra, the computer must be restarted."},
    {256, "Before we can finish updating Ombra, the computer must be restarted."},
    {257, kSentryNetText},
    {258, "Ombra is updated and your computer is protected...YOU ROCK!"},
    {259, "Ombra Setup was not able to initalize the Windows OLE library and cannot continue.\r\n"
          "\r\n"
          "Please contact technical support for guidence."},
    {263, "You are trying to install a product in the Ombra family that has fewer features than "
          "your currently installed version. To perform this migration, you will need to uninstall "
          "your current Ombra product."},
    {265, "https://support.ombra.example/"},
    {266, "Return value 3."},
    {267, "Are you sure you wish to cancel installing Ombra?"},
    {268, "Are you sure you wish to cancel updating Ombra?"},
    {269, "Close"},
    {270, "Threat Definitions were not loaded.\r\n"
          "Ombra will automatically retry on its own or you can open Ombra and select Update"},
    {271, "Please ensure that you want to reduce your protection."},
    {272, "Before continuing..."},
    {274, "These programs may interfere with the correct operation of Ombra:"},
    {276, "Your installation failed trying to run: %s. Please retry."},
    {277, "Your installation failed trying to create: %s. Please contact Ombra Technical Support"},
    {278, "The installation of Ombra encountered an unknown problem and cannot continue.  Please "
          "contact Ombra Technical Support for more guidance.  Please provide the following error "
          "code:  %d"},
    {279, "Your MS Installer returned a failure while running: %s"},
    {280, "Threat Definitions were not loaded.\r\n"
          "Ombra will automatically retry on its own or you can\r\n"
          "open Ombra and select Update"},
    {281, "Good News!"},
    {282, "We checked and you are already up to date."},
    {283,
     "Periodically checking for updates is one more way you can protect yourself from malware."},
    {284, "There is a problem."},
    {285, "An Internet connection cannot be found."},
    {286, "Make sure you can establish an internet connection and try again."},
    {287, "Ombra installation cannot continue."},
    {288, "Your installation failed during installer download.\r\n"
          "Please try again later."},
    {290, "Before continuing..."},
    {291, "The software could not be downloaded."},
    {292, "The requested software could not be downloaded.  This can occur due to temporary "
          "problems. \r\n"
          "\r\n"
          "Please try again later and if the problem continues, contact Ombra Technical Support."},
    {293, "Ombra encountered an unknown problem and cannot continue.  Please contact Ombra "
          "Technical Support for more guidance.  The following information may be useful in "
          "resolving the problem:\r\n"
          "Error code: %d \r\n"
          "Error text: \t%s"},
    {294, "Ombra Setup will remove the conflicting programs."},
    {295, "However, your computer must be restarted before Ombra Setup can continue."},
    {296, "We recommend you save your work and close any open programs before restarting."},
    {297, "Note: Your computer will not be fully protected until you restart."},
    {298, "You're Almost Done!"},
    {299, "Before continuing..."},
    {300, "Remove and Continue"},
    {301, "Continue"},
    {302, "Press Continue to scan again."},
    {303, "Downloading conflicting programs information..."},
    {304, "Scanning for conflicting programs..."},
    {305, "Ombra will remove these programs and restart."},
    {306, "Removing conflicting programs..."},
    {310, "Downloading .NET Framework"},
    {312, "Please wait while we check for a newer version of Ombra Setup..."},
    {313, "Downloading newer Ombra Setup."},
    {314, "Downloading newer Ombra Setup.."},
    {315, "Downloading newer Ombra Setup..."},
    {316, "We're ready to contine the Ombra install."},
    {317, "You'll pick up where you left off."},
    {318, "Installing .NET Framework"},
    {319, "Downloading and Installing .NET Framework"},
    {320, "Ombra setup cannot proceed.  Ombra requires at least Windows XP Service Pack 3.\r\n"
          "\r\n"
          "For more information, open the following link in your web browser and follow the "
          "instructions there. After you finish, open Ombra Setup again.\r\n"
          "\r\n"
          "https://support.ombra.example/kb/system-requirements"},
    {321, "The Ombra update cannot proceed.  Ombra requires at least Windows XP Service Pack 3.\r\n"
          "\r\n"
          "For more information, open the following link in your web browser and follow the "
          "instructions there. Ombra update will remind you again later.\r\n"
          "\r\n"
          "https://support.ombra.example/kb/system-requirements"},
    {1137, "Ombra Setup cannot proceed because another software installation is in progress.  "
           "Please complete that process before restarting Ombra Setup.  In some cases, a software "
           "update is occuring with no visable indication.  You may need to wait a few minutes "
           "before restarting the Ombra Setup.  For more information, contact Technical Support "
           "and provide the following information:\r\n"
           "\r\n"
           "Error code: 1618"},
    {1139, "Are you sure you want to install Ombra alongside these other programs?"},
    {1141, "\\Ombra\\Setup"},
    {1165, "https://support.ombra.example/live-chat"},
    {1166, "Ombra is now being installed on your computer!"},
    {57344, "Ombra Setup"},
};

// Folder names that do not depend on the language: the product and the
// makers' earlier names, in the order the configuration folder is searched.
constexpr Entry kNeutralStrings[] = {
    {206, "Ombra"}, {220, "Kelvane Software"}, {221, "Kelvane"}, {316, "Orrin Software"},
    {317, "Orrin"},
};

// Binary search over [begin, end), which must be sorted by id. lower_bound stops at the first row
// whose id is not less than the key, and the equality test then tells a hit from a neighbour. For
// example, asking kStrings for 211 stops at row 213, which does not match, so the result is
// nullopt. Asking for 60000 runs past the last row 57344 to end, which is also nullopt. If a table
// ever held two rows with one id, the first of them would win.
std::optional<std::string> Find(const Entry* begin, const Entry* end, unsigned id) {
    // The comparator takes the row first and the bare id second, as lower_bound passes them, so no
    // Entry has to be built for the key.
    const Entry* it = std::lower_bound(
        begin, end, id, [](const Entry& entry, unsigned key) { return entry.id < key; });
    // The end check must come first, because end points past the last row and must not be
    // dereferenced.
    if (it == end || it->id != id) {
        return std::nullopt;
    }
    // The caller gets its own copy, so it may keep or change the text without touching the table.
    return std::string(it->text);
}

} // namespace

// Looks only in the language table. Ids that exist only among the neutral names, such as 220 or
// 221, give nullopt here, and 316 gives the language table's text rather than the neutral one.
std::optional<std::string> LoadString(unsigned id) {
    return Find(std::begin(kStrings), std::end(kStrings), id);
}

// A missing id and an empty text both come back as an empty string. No row shown has an empty text
// (213 is a single space), so an empty result means the id is absent.
std::string String(unsigned id) {
    return LoadString(id).value_or(std::string());
}

// Looks only among the neutral folder names. LoadNeutralString(316) gives that table's folder
// name, while LoadString(316) gives a sentence from the language table. The neutral rows are kept
// in the search order the table's comment gives, which also rises by id as the binary search
// needs.
std::optional<std::string> LoadNeutralString(unsigned id) {
    return Find(std::begin(kNeutralStrings), std::end(kNeutralStrings), id);
}

// Lists every id of the language table once, in table order and therefore ascending. The count
// equals the number of rows in kStrings, and the neutral names are not included.
std::vector<unsigned> StringIds() {
    std::vector<unsigned> ids;
    for (const Entry& entry : kStrings) {
        ids.push_back(entry.id);
    }
    // The ids come back by value, so later changes to the vector do not affect the table or other
    // callers.
    return ids;
}

} // namespace resources
