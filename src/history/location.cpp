/*
 * Chooses the embedded history file from $STATE_DIRECTORY or the user's data folder.
 */
#include "history/location.h"

#include <QStandardPaths>
#include <cstdlib>

namespace lembrix::history {

std::filesystem::path historyFile(const LocationEnvironment& env) {
    // Only the first folder counts: "/var/lib/a:/var/lib/b" gives /var/lib/a/historico.sqlite. An
    // empty or relative first entry falls back to dataHome/lembrix.
    const std::string state = env.stateDirectory.substr(0, env.stateDirectory.find(':'));
    if (!state.empty() && std::filesystem::path(state).is_absolute()) {
        return std::filesystem::path(state) / kFileName;
    }
    return env.dataHome / "lembrix" / kFileName;
}

std::filesystem::path historyFile() {
    const char* state = std::getenv("STATE_DIRECTORY");
    return historyFile(
        {state != nullptr ? state : "",
         QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString()});
}

}  // namespace lembrix::history
