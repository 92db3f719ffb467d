#pragma once

// Where the embedded history lives: under the state folder systemd gives the packaged timer
// (StateDirectory=, $STATE_DIRECTORY), otherwise in the user's data folder.

#include <filesystem>
#include <string>

namespace lembrix::history {

inline constexpr const char* kFileName = "historico.sqlite";

struct LocationEnvironment {
    // $STATE_DIRECTORY: one or more absolute folders separated by ":"; empty when unset.
    std::string stateDirectory;
    // The user's data folder ($XDG_DATA_HOME, ~/.local/share by default).
    std::filesystem::path dataHome;
};

// $STATE_DIRECTORY/historico.sqlite (its first folder) when set, else
// <data folder>/lembrix/historico.sqlite.
[[nodiscard]] std::filesystem::path historyFile(const LocationEnvironment& env);
// The same for this process (QStandardPaths' generic data location).
[[nodiscard]] std::filesystem::path historyFile();

}  // namespace lembrix::history
