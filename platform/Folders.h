#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The folders the program keeps its files in. Per-user folders follow the XDG
// base-directory variables; the system folders live under a root prefix
// (OMBRA_ROOT, "/" when unset) so that tests and the demo run unprivileged.
class IFolders {
public:
    virtual ~IFolders() = default;

    // Roaming application data: the log lives here. $XDG_STATE_HOME, else
    // ~/.local/state; nullopt when neither it nor HOME is known.
    virtual std::optional<std::filesystem::path> RoamingAppData() const = 0;
    // Local application data: the setup folder lives here. $XDG_DATA_HOME,
    // else ~/.local/share.
    virtual std::optional<std::filesystem::path> LocalAppData() const = 0;
    // Per-user configuration: the user hive and autostart entries.
    // $XDG_CONFIG_HOME, else ~/.config.
    virtual std::optional<std::filesystem::path> ConfigHome() const = 0;
    // $TMPDIR, else the user's cache folder ($XDG_CACHE_HOME, else
    // ~/.cache), else /tmp.
    virtual std::filesystem::path Temp() const = 0;
    // $XDG_RUNTIME_DIR (one logon session); else a private folder in Temp().
    virtual std::filesystem::path RuntimeDir() const = 0;
    // The root prefix of the system folders.
    virtual std::filesystem::path SystemRoot() const = 0;
    // Program Files: <root>/opt.
    virtual std::filesystem::path ProgramFiles() const = 0;
    // Common application data: <root>/var/opt.
    virtual std::filesystem::path CommonAppData() const = 0;
    // The system's own folder: <root>/usr.
    virtual std::filesystem::path SystemFolder() const = 0;
};

// Reads the environment on every call, so a changed variable takes effect.
class CFolders : public IFolders {
public:
    std::optional<std::filesystem::path> RoamingAppData() const override;
    std::optional<std::filesystem::path> LocalAppData() const override;
    std::optional<std::filesystem::path> ConfigHome() const override;
    std::filesystem::path Temp() const override;
    std::filesystem::path RuntimeDir() const override;
    std::filesystem::path SystemRoot() const override;
    std::filesystem::path ProgramFiles() const override;
    std::filesystem::path CommonAppData() const override;
    std::filesystem::path SystemFolder() const override;
};

// The process-wide instance for code that has no application object at hand
// (the log set-up runs before anything else exists).
IFolders& DefaultFolders();

// Creates a folder of ours inside Temp(), mode 0700, with any missing parent.
// An existing entry of that name is accepted only when it is a real folder
// (not a symlink) owned by us (the user an elevated run acts for); otherwise
// nullopt, since another user could have planted it.
std::optional<std::filesystem::path> CreatePrivateTempFolder(const IFolders& folders,
                                                             const std::string& name);

// The same rule for a folder of ours inside any parent folder.
std::optional<std::filesystem::path> CreatePrivateFolder(const std::filesystem::path& parent,
                                                         const std::string& name);

} // namespace platform
