/*
 * Typed reads and writes on top of QueryValue and SetValue. A read checks both the stored type tag
 * and the variant alternative it holds, and a write pairs each type with the alternative SetValue
 * expects for it.
 */
#include "platform/SettingsStore.h"

namespace platform {

// The typed helpers sit on top of the three virtual calls so that every
// implementation, the fakes of the tests included, checks types the same way.

std::optional<std::string> ISettingsStore::GetString(Hive hive, const std::string& key,
                                                     const std::string& name) {
    auto value = QueryValue(hive, key, name);
    // ExpandString is returned as stored, with nothing expanded.
    if (!value || (value->type != ValueType::String && value->type != ValueType::ExpandString)) {
        return std::nullopt;
    }
    // The tag alone is not trusted: a store whose variant holds another alternative gives nullopt
    // here, where std::get would throw.
    if (const auto* text = std::get_if<std::string>(&value->data)) {
        return *text;
    }
    return std::nullopt;
}

std::optional<uint32_t> ISettingsStore::GetDword(Hive hive, const std::string& key,
                                                 const std::string& name) {
    auto value = QueryValue(hive, key, name);
    // No widening either way: a Dword of 5 read with GetQword gives nullopt.
    if (!value || value->type != ValueType::Dword) {
        return std::nullopt;
    }
    if (const auto* number = std::get_if<uint32_t>(&value->data)) {
        return *number;
    }
    return std::nullopt;
}

std::optional<uint64_t> ISettingsStore::GetQword(Hive hive, const std::string& key,
                                                 const std::string& name) {
    auto value = QueryValue(hive, key, name);
    if (!value || value->type != ValueType::Qword) {
        return std::nullopt;
    }
    if (const auto* number = std::get_if<uint64_t>(&value->data)) {
        return *number;
    }
    return std::nullopt;
}

bool ISettingsStore::SetString(Hive hive, const std::string& key, const std::string& name,
                               const std::string& value) {
    // Always written as String, so an ExpandString value rewritten through this call becomes a
    // String.
    return SetValue(hive, key, name, SettingsValue{ValueType::String, value});
}

bool ISettingsStore::SetDword(Hive hive, const std::string& key, const std::string& name,
                              uint32_t value) {
    // The uint32_t parameter picks the uint32_t alternative, which is the one SetValue requires
    // for Dword.
    return SetValue(hive, key, name, SettingsValue{ValueType::Dword, value});
}

bool ISettingsStore::SetQword(Hive hive, const std::string& key, const std::string& name,
                              uint64_t value) {
    return SetValue(hive, key, name, SettingsValue{ValueType::Qword, value});
}

} // namespace platform
