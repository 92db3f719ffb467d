/*
 * Forwards connection, parameter, lock, receivable and marking calls to one ErpDatabase.
 */
#include "app/erpstore.h"

#include <utility>

namespace lembrix::app {

void ErpStore::connect(const ConnectionSettings& settings) {
    // The explicit disconnect clears the previous session's pending marking and closes its
    // connection before new settings are applied.
    database_.disconnect();
    database_.connect(settings);
}

Parametros ErpStore::parametros() {
    return database_.openParametros();
}

void ErpStore::openUsuario(std::int32_t usuario) {
    database_.openUsuario(usuario);
}

bool ErpStore::lock(const std::string& name) {
    // Returns false without waiting when another session holds the lock.
    return database_.tryNamedLock(name);
}

void ErpStore::unlock(const std::string& name) noexcept {
    // Never throws, so it can run during cleanup.
    database_.releaseNamedLock(name);
}

std::vector<Receivable> ErpStore::select(std::int32_t forma, std::chrono::year_month_day data) {
    return database_.openReceber(forma, data);
}

void ErpStore::startMarking(std::vector<std::uint32_t> codigos) {
    database_.startMarking(std::move(codigos));
}

void ErpStore::finishMarking() {
    database_.finishMarking();
}

}  // namespace lembrix::app
