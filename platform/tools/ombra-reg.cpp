// ombra-reg: reads and writes the settings store from the command line.
//
//   ombra-reg query  <HIVE\key> [/v name | /ve] [/s]
//   ombra-reg add    <HIVE\key> [/v name | /ve] [/t type] [/s separator] [/d data] [/f]
//   ombra-reg delete <HIVE\key> [/v name | /ve | /va] [/f]
//
// Exit code 0 on success, 1 on failure with one line on stderr.
#include "platform/SettingsStore.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using platform::CSettingsStore;
using platform::Hive;
using platform::SettingsValue;
using platform::ValueType;

namespace {

// Printed by --help; the rest of the tool's output goes to stdout and errors go to stderr.
constexpr const char* kUsage =
    R"(Usage:
  ombra-reg query  <KEY> [/v name | /ve] [/s]
  ombra-reg add    <KEY> [/v name | /ve] [/t type] [/s separator] [/d data] [/f]
  ombra-reg delete <KEY> [/v name | /ve | /va] [/f]

  KEY   HKCU\path or HKLM\path (also HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE)
  /v    the named value           /ve  the default (unnamed) value
  /va   every value of the key    /f   overwrite or delete without asking
  /s    query: also every key below; add: the REG_MULTI_SZ separator
        (one character; the two characters \0 when not given)
  /t    REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,
        REG_BINARY
  /d    the data: numbers in decimal or 0x hex, binary as hex digits
)";

// Any failure ends the tool with its message; main prints it.
struct Failure {
    // main prints this after "ERROR: " and exits with 1.
    std::string message;
};

// Used both ways: TypeName prints from it and MakeValue parses with it; a type not listed prints
// as REG_NONE.
const std::pair<ValueType, const char*> kTypeNames[] = {
    {ValueType::String, "REG_SZ"},
    {ValueType::ExpandString, "REG_EXPAND_SZ"},
    {ValueType::MultiString, "REG_MULTI_SZ"},
    {ValueType::Dword, "REG_DWORD"},
    {ValueType::Qword, "REG_QWORD"},
    {ValueType::Binary, "REG_BINARY"},
};

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

struct Request {
    std::string command;
    Hive hive = Hive::User;
    std::string key;                  // without the hive, backslashes tidied
    std::string display;              // with the full hive name, as query prints it
    std::optional<std::string> value; // /v name, or "" for /ve
    bool allValues = false;           // /va
    bool recursive = false;           // query /s
    std::optional<std::string> separator;
    std::optional<std::string> type;
    std::optional<std::string> data;
    bool force = false;
};

void ParseKey(const std::string& text, Request& request) {
    const size_t slash = text.find('\\');
    const std::string root = Upper(text.substr(0, slash));
    if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
        request.hive = Hive::User;
        request.display = "HKEY_CURRENT_USER";
    } else if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
        request.hive = Hive::Machine;
        request.display = "HKEY_LOCAL_MACHINE";
    } else {
        throw Failure{"unknown hive in '" + text + "' (use HKCU or HKLM)"};
    }
    if (slash == std::string::npos) {
        return;
    }
    size_t start = slash + 1;
    // Running to start == size processes the last segment; find's npos is clamped to the text
    // size.
    while (start <= text.size()) {
        size_t end = std::min(text.find('\\', start), text.size());
        if (end > start) {
            request.key += (request.key.empty() ? "" : "\\") + text.substr(start, end - start);
        }
        start = end + 1;
    }
    if (!request.key.empty()) {
        request.display += "\\" + request.key;
    }
}

Request ParseArguments(const std::vector<std::string>& args) {
    Request request;
    // Run has already made sure args is not empty.
    request.command = args[0];
    std::transform(request.command.begin(), request.command.end(), request.command.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (request.command != "query" && request.command != "add" && request.command != "delete") {
        throw Failure{"unknown command '" + args[0] + "'; see ombra-reg --help"};
    }
    if (args.size() < 2) {
        throw Failure{"no key given; see ombra-reg --help"};
    }
    ParseKey(args[1], request);
    const bool query = request.command == "query";
    const bool add = request.command == "add";
    const bool remove = request.command == "delete";
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const std::string option = Upper(arg);
        // Takes the following argument as this option's value and advances i so the loop does not
        // see it again.
        auto next = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                throw Failure{"option " + arg + " needs a value"};
            }
            return args[++i];
        };
        // Rejects a repeated option, and any mix of /v, /ve and /va.
        auto once = [&](bool already) {
            if (already) {
                throw Failure{"option " + arg + " conflicts with an earlier option"};
            }
        };
        // Options may start with / or -, and any case is accepted: -ve is the same as /VE.
        if (option.size() < 2 || (option[0] != '/' && option[0] != '-')) {
            throw Failure{"unexpected argument '" + arg + "'"};
        }
        const std::string name = option.substr(1);
        if (name == "V") {
            once(request.value.has_value() || request.allValues);
            request.value = next();
        } else if (name == "VE") {
            once(request.value.has_value() || request.allValues);
            request.value = "";
        } else if (name == "VA" && remove) {
            once(request.value.has_value() || request.allValues);
            request.allValues = true;
        } else if (name == "S" && query) {
            request.recursive = true;
        } else if (name == "S" && add) {
            once(request.separator.has_value());
            request.separator = next();
        } else if (name == "T" && add) {
            once(request.type.has_value());
            request.type = next();
        } else if (name == "D" && add) {
            once(request.data.has_value());
            request.data = next();
        } else if (name == "F" && !query) {
            request.force = true;
        } else {
            throw Failure{"unknown option " + arg + " for " + request.command};
        }
    }
    return request;
}

const char* TypeName(ValueType type) {
    for (const auto& [known, name] : kTypeNames) {
        if (known == type) {
            return name;
        }
    }
    return "REG_NONE";
}

std::string Hex(uint64_t number) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(number));
    return buffer;
}

// Each alternative of the value's data gets its own text; any other alternative is converted to a
// 64-bit number and printed in 0x hex, 255 as 0xff.
std::string FormatData(const SettingsValue& value) {
    return std::visit(
        [](const auto& data) -> std::string {
            using T = std::decay_t<decltype(data)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return data;
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                std::string joined;
                for (size_t i = 0; i < data.size(); ++i) {
                    // Items are joined with the two characters \0, the same text add splits on by
                    // default, so printed data can be given back to /d.
                    joined += (i > 0 ? "\\0" : "") + data[i];
                }
                return joined;
            } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
                std::string hex;
                for (uint8_t byte : data) {
                    hex += "0123456789ABCDEF"[byte >> 4];
                    hex += "0123456789ABCDEF"[byte & 0xF];
                }
                return hex;
            } else {
                return Hex(data);
            }
        },
        value.data);
}

void PrintValue(const std::string& name, const SettingsValue& value) {
    std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(value.type)
              << "    " << FormatData(value) << '\n';
}

// Prints a key, its values, and then either the paths of its sub-keys or,
// with /s, each sub-key in full.
void PrintKey(CSettingsStore& store, const Request& request, const std::string& key,
              const std::string& display) {
    std::cout << display << '\n';
    for (const auto& name : store.EnumValues(request.hive, key)) {
        if (auto value = store.QueryValue(request.hive, key, name)) {
            PrintValue(name, *value);
        }
    }
    const auto subKeys = store.EnumKeys(request.hive, key);
    if (request.recursive) {
        for (const auto& sub : subKeys) {
            std::cout << '\n';
            // At the hive root the sub-key path has no leading backslash.
            PrintKey(store, request, key.empty() ? sub : key + "\\" + sub, display + "\\" + sub);
        }
    } else if (!subKeys.empty()) {
        std::cout << '\n';
        for (const auto& sub : subKeys) {
            std::cout << display << "\\" << sub << '\n';
        }
    }
}

// A number in decimal or 0x hex that fits max.
uint64_t ParseNumber(const std::string& text, uint64_t max) {
    // "0x" alone is not taken as hex; it is parsed as decimal and fails at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number, hex ? 16 : 10);
    // from_chars takes no sign, and a number too big for 64 bits comes back as an error; above
    // max, for example 4294967296 for REG_DWORD, is refused too.
    if (text.empty() || error != std::errc() || end != last || number > max) {
        throw Failure{"'" + text + "' is not a number of this type"};
    }
    return number;
}

SettingsValue MakeValue(const Request& request) {
    const std::string typeName = Upper(request.type.value_or("REG_SZ"));
    const auto known = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                    [&](const auto& entry) { return typeName == entry.second; });
    // The default REG_SZ is always known, so reaching here means /t was given and *request.type is
    // present.
    if (known == std::end(kTypeNames)) {
        throw Failure{"unknown type " + *request.type};
    }
    if (request.separator &&
        (known->first != ValueType::MultiString || request.separator->size() != 1)) {
        throw Failure{"/s takes one character and only with REG_MULTI_SZ"};
    }
    const std::string data = request.data.value_or("");
    SettingsValue value;
    value.type = known->first;
    switch (value.type) {
    case ValueType::String:
    case ValueType::ExpandString:
        value.data = data;
        break;
    case ValueType::MultiString: {
        const std::string separator = request.separator.value_or("\\0");
        std::vector<std::string> list;
        size_t start = 0;
        // Empty data gives an empty list, not one empty string. With the default separator "a\0b"
        // gives {a, b} and "a\0" gives {a, ""}.
        while (!data.empty()) {
            const size_t end = data.find(separator, start);
            list.push_back(data.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + separator.size();
        }
        value.data = std::move(list);
        break;
    }
    case ValueType::Dword:
        // Empty data stands for 0.
        value.data = static_cast<uint32_t>(ParseNumber(data.empty() ? "0" : data, UINT32_MAX));
        break;
    case ValueType::Qword:
        value.data = ParseNumber(data.empty() ? "0" : data, UINT64_MAX);
        break;
    case ValueType::Binary: {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            uint8_t byte = 0;
            // Parses each pair separately: "0g" stops after the 0, end falls short of the pair,
            // and the data is refused.
            const auto [end, error] = std::from_chars(&data[i], &data[i] + 2, byte, 16);
            if (error != std::errc() || end != &data[i] + 2) {
                throw Failure{"'" + data + "' is not hex digits"};
            }
            bytes.push_back(byte);
        }
        // An odd length leaves one digit that the loop never reads; it is refused here.
        if (data.size() % 2 != 0) {
            throw Failure{"'" + data + "' is not whole bytes of hex digits"};
        }
        value.data = std::move(bytes);
        break;
    }
    }
    return value;
}

// Asks on a terminal; without one (scripts), the answer is no and /f is the
// way to say yes.
void Confirm(const Request& request, const std::string& question) {
    if (request.force) {
        return;
    }
    // Without a terminal the answer is no and the tool fails.
    if (::isatty(STDIN_FILENO)) {
        std::cout << question << " (Yes/No) " << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        answer = Upper(answer);
        if (answer == "Y" || answer == "YES") {
            return;
        }
    }
    throw Failure{"cancelled: " + question + " Use /f to go ahead without asking."};
}

std::string ValueLabel(const std::string& name) {
    return name.empty() ? "(Default)" : name;
}

void Query(CSettingsStore& store, const Request& request) {
    if (!store.KeyExists(request.hive, request.key)) {
        throw Failure{"the key " + request.display + " was not found"};
    }
    if (!request.value) {
        PrintKey(store, request, request.key, request.display);
        return;
    }
    auto value = store.QueryValue(request.hive, request.key, *request.value);
    if (!value) {
        throw Failure{"the value " + ValueLabel(*request.value) + " was not found in " +
                      request.display};
    }
    std::cout << request.display << '\n';
    PrintValue(*request.value, *value);
}

void Add(CSettingsStore& store, Request request) {
    // Data or a type without a value name is meant for the default value.
    if (!request.value && (request.data || request.type || request.separator)) {
        request.value = "";
    }
    // With neither a value name nor data, type or separator, add only makes sure the key exists.
    if (!request.value) {
        if (!store.CreateKey(request.hive, request.key)) {
            throw Failure{"cannot create the key " + request.display};
        }
        return;
    }
    // The value is built before asking, so bad data fails without a question.
    const SettingsValue value = MakeValue(request);
    // Asks only when the value already exists.
    if (store.QueryValue(request.hive, request.key, *request.value)) {
        Confirm(request, "Value " + ValueLabel(*request.value) + " exists; overwrite it?");
    }
    if (!store.SetValue(request.hive, request.key, *request.value, value)) {
        throw Failure{"cannot write the value " + ValueLabel(*request.value) + " to " +
                      request.display};
    }
}

void Delete(CSettingsStore& store, const Request& request) {
    if (!store.KeyExists(request.hive, request.key)) {
        throw Failure{"the key " + request.display + " was not found"};
    }
    if (request.value) {
        if (!store.QueryValue(request.hive, request.key, *request.value)) {
            throw Failure{"the value " + ValueLabel(*request.value) + " was not found in " +
                          request.display};
        }
        Confirm(request, "Delete the value " + ValueLabel(*request.value) + "?");
        if (!store.DeleteValue(request.hive, request.key, *request.value)) {
            throw Failure{"cannot delete the value " + ValueLabel(*request.value)};
        }
    } else if (request.allValues) {
        Confirm(request, "Delete all values of " + request.display + "?");
        // Stops at the first failure; values deleted before it stay deleted.
        for (const auto& name : store.EnumValues(request.hive, request.key)) {
            if (!store.DeleteValue(request.hive, request.key, name)) {
                throw Failure{"cannot delete the value " + ValueLabel(name)};
            }
        }
    } else {
        // An empty key is the hive's root.
        if (request.key.empty()) {
            throw Failure{"the root of a hive cannot be deleted"};
        }
        Confirm(request, "Permanently delete the key " + request.display + "?");
        if (!store.DeleteKey(request.hive, request.key)) {
            throw Failure{"cannot delete the key " + request.display};
        }
    }
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw Failure{"no command given; see ombra-reg --help"};
    }
    // Help is recognised only as the first argument.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "/?" || args[0] == "-?") {
        std::cout << kUsage;
        return 0;
    }
    const Request request = ParseArguments(args);
    // The store is opened only after the arguments have parsed.
    CSettingsStore store;
    if (request.command == "query") {
        Query(store, request);
    } else if (request.command == "add") {
        Add(store, request);
        std::cout << "The operation completed successfully.\n";
    } else {
        Delete(store, request);
        std::cout << "The operation completed successfully.\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // argv[0], the tool's own name, is left out.
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& failure) {
        std::cerr << "ERROR: " << failure.message << '\n';
    } catch (const std::exception& e) {
        // Any other standard exception also ends the tool with one line and exit code 1.
        std::cerr << "ERROR: " << e.what() << '\n';
    }
    return 1;
}
