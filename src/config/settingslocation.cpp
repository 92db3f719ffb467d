/*
 * Chooses the ERP.INI path. A regular file beside the executable wins for both users; otherwise
 * the dispatcher gets the system path and the window gets its per-user config file. One overload
 * takes every input as a value, and the other fills those inputs from Qt and the process
 * environment.
 */
#include "config/settingslocation.h"

#include <QCoreApplication>
#include <cstdlib>
#include <system_error>

namespace lembrix::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "ERP.INI";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

fs::path settingsPath(SettingsUser user, const SettingsEnvironment& env) {
    const fs::path beside = env.executableDir / kFileName;
    std::error_code ec;
    // With the error_code overload, a failure such as an unreadable folder reports false instead
    // of throwing, so it counts as no file there.
    if (fs::is_regular_file(beside, ec)) {
        return beside;
    }
    if (user == SettingsUser::Dispatch) {
        return kSystemSettingsPath;
    }
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
    fs::path config = env.xdgConfigHome;
    if (config.empty() || config.is_relative()) {
        if (env.home.empty() || fs::path(env.home).is_relative()) {
            return beside;
        }
        config = fs::path(env.home) / ".config";
    }
    return config / "lembrix" / kFileName;
}

fs::path settingsPath(SettingsUser user) {
    return settingsPath(user, {QCoreApplication::applicationDirPath().toStdString(),
                               environment("XDG_CONFIG_HOME"), environment("HOME")});
}

}  // namespace lembrix::config
