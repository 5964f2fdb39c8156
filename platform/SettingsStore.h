#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// The two hives of the settings store: per user and per machine.
enum class Hive { User, Machine };

// Value types, numbered as the program's stored data and tools know them.
enum class ValueType : uint32_t {
    String = 1,       // REG_SZ
    ExpandString = 2, // REG_EXPAND_SZ
    Binary = 3,       // REG_BINARY
    Dword = 4,        // REG_DWORD
    MultiString = 7,  // REG_MULTI_SZ
    Qword = 11,       // REG_QWORD
};

// One typed value. Strings are UTF-8.
struct SettingsValue {
    ValueType type = ValueType::String;
    std::variant<std::string, std::vector<std::string>, uint32_t, uint64_t, std::vector<uint8_t>>
        data;
};

// A typed key/value store with backslash key paths ("SOFTWARE\\Ombra\\InstallOmbra"),
// compared without regard to case like value names. Every call is one atomic
// step, safe against other processes using the same hive.
class ISettingsStore {
public:
    virtual ~ISettingsStore() = default;

    // Creates the key and every missing parent; true when it exists afterwards.
    virtual bool CreateKey(Hive hive, const std::string& key) = 0;
    virtual bool KeyExists(Hive hive, const std::string& key) = 0;
    // Deletes the key, its values and all keys below it; true when it existed.
    virtual bool DeleteKey(Hive hive, const std::string& key) = 0;
    // Names of the direct sub-keys, in stored spelling, sorted without regard to case.
    virtual std::vector<std::string> EnumKeys(Hive hive, const std::string& key) = 0;
    // Names of the values of the key, sorted without regard to case.
    virtual std::vector<std::string> EnumValues(Hive hive, const std::string& key) = 0;

    // Writes a value, creating the key when missing; the variant alternative
    // must fit the type (string for String/ExpandString, vector<string> for
    // MultiString, uint32_t for Dword, uint64_t for Qword, bytes for Binary).
    virtual bool SetValue(Hive hive, const std::string& key, const std::string& name,
                          const SettingsValue& value) = 0;
    virtual std::optional<SettingsValue> QueryValue(Hive hive, const std::string& key,
                                                    const std::string& name) = 0;
    // True when the value existed and was deleted.
    virtual bool DeleteValue(Hive hive, const std::string& key, const std::string& name) = 0;

    // Why a root process leaves the machine hive alone: someone other than
    // root can change the hive or a folder above it. Nothing is then read
    // from that hive or written to it. Empty when it was not refused.
    virtual std::string MachineHiveRefusal() const { return {}; }

    // Typed reads: nullopt when the value is missing or of another type
    // (GetString accepts String and ExpandString).
    std::optional<std::string> GetString(Hive hive, const std::string& key,
                                         const std::string& name);
    std::optional<uint32_t> GetDword(Hive hive, const std::string& key, const std::string& name);
    std::optional<uint64_t> GetQword(Hive hive, const std::string& key, const std::string& name);

    // Typed writes.
    bool SetString(Hive hive, const std::string& key, const std::string& name,
                   const std::string& value);
    bool SetDword(Hive hive, const std::string& key, const std::string& name, uint32_t value);
    bool SetQword(Hive hive, const std::string& key, const std::string& name, uint64_t value);
};

// The SQLite store. The user hive is $XDG_CONFIG_HOME/Ombra/registry.sqlite
// (folder 0700, file 0600); the machine hive is <root>/var/lib/ombra/registry.sqlite
// (folders made 0755, file 0644). A root process uses the machine hive only
// while IsRootTrustedPath holds for it (checked when the hive is opened).
class CSettingsStore : public ISettingsStore {
public:
    // Hive files as the folders of the environment give them.
    CSettingsStore();
    // Explicit hive files (tests, tools).
    CSettingsStore(std::filesystem::path userHive, std::filesystem::path machineHive);
    ~CSettingsStore() override;

    bool CreateKey(Hive hive, const std::string& key) override;
    bool KeyExists(Hive hive, const std::string& key) override;
    bool DeleteKey(Hive hive, const std::string& key) override;
    std::vector<std::string> EnumKeys(Hive hive, const std::string& key) override;
    std::vector<std::string> EnumValues(Hive hive, const std::string& key) override;
    bool SetValue(Hive hive, const std::string& key, const std::string& name,
                  const SettingsValue& value) override;
    std::optional<SettingsValue> QueryValue(Hive hive, const std::string& key,
                                            const std::string& name) override;
    bool DeleteValue(Hive hive, const std::string& key, const std::string& name) override;

    const std::filesystem::path& HivePath(Hive hive) const;
    std::string MachineHiveRefusal() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
