#pragma once

// Where a program finds ERP.INI when no --config names it. A copied install keeps the file
// beside the executable, as it always has; a packaged install (nothing there) uses the per-user
// file for the window and the system-wide file for the scheduled dispatcher.

#include <filesystem>
#include <string>

namespace lembrix::config {

enum class SettingsUser {
    Window,    // $XDG_CONFIG_HOME/lembrix/ERP.INI, $HOME/.config when that is unset or relative
    Dispatch,  // /etc/lembrix/ERP.INI
};

inline constexpr const char* kSystemSettingsPath = "/etc/lembrix/ERP.INI";

// What the choice depends on, passed in so that it can be tried without touching the process.
struct SettingsEnvironment {
    std::filesystem::path executableDir;
    std::string xdgConfigHome;  // empty when unset
    std::string home;           // empty when unset
};

// ERP.INI beside the executable when a file is there; otherwise the user's file (see above).
// With neither an absolute XDG_CONFIG_HOME nor HOME the window falls back to the executable's
// folder.
[[nodiscard]] std::filesystem::path settingsPath(SettingsUser user, const SettingsEnvironment& env);

// The same for this process: the running executable's folder and its environment (needs the
// Qt application object).
[[nodiscard]] std::filesystem::path settingsPath(SettingsUser user);

}  // namespace lembrix::config
