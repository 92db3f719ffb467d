/*
 * Adapts an ErpDatabase to the run's ReceivableStore, each store method forwarding to the
 * database. The database name in the settings fixes the named lock that lock and unlock share.
 * Settings become a connection only in connect, so a bad port fails there as a DatabaseError.
 */
#include "erp/erpstore.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <charconv>
#include <string_view>
#include <utility>

#include "erp/databaseproblem.h"
#include "textutil/error.h"

namespace lembrix::erp {

int parsePort(const std::string& text) {
    // Spaces and tabs around the digits are dropped: " 3306\t" reads as 3306. An all-blank text
    // leaves an empty view, which is rejected below.
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    const std::string_view number = first == std::string::npos
                                        ? std::string_view{}
                                        : std::string_view(text).substr(first, last - first + 1);
    int port = 0;
    const auto* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, port);
    // Rejects empty text, a value too large for int and trailing characters: "33x" stops before x,
    // and "+80" fails because from_chars takes no plus sign.
    if (number.empty() || ec != std::errc() || ptr != end) {
        throw Error("Porta inválida: \"" + text + "\"");
    }
    if (port < 1 || port > 65535) {
        throw Error("Porta inválida: \"" + text + "\" (fora de 1 a 65535)");
    }
    return port;
}

ConnectionSettings connectionSettings(const config::Settings& settings) {
    int port = 0;
    try {
        port = parsePort(settings.porta);
    } catch (const Error& error) {
        throw DatabaseError(error.what(), StoreProblem::InvalidPort);
    }
    return {settings.host, port, settings.banco, settings.usuarioBanco, settings.senhaBanco};
}

std::string dispatchLockName(const std::string& banco) {
    // A lock name holds at most 64 characters; a longer database name goes in as its digest.
    static constexpr std::string_view kPrefix = "lembrix.dispatch.";
    std::string name = std::string(kPrefix) + banco;
    // The hex digest is 32 characters, so the hashed name is 17 + 32 = 49, within the limit. A
    // name of exactly 64 is kept as it is.
    if (name.size() > 64) {
        name = std::string(kPrefix) +
               QCryptographicHash::hash(QByteArray::fromStdString(banco), QCryptographicHash::Md5)
                   .toHex()
                   .toStdString();
    }
    return name;
}

ErpStore::ErpStore(ErpDatabase& database, config::Settings settings)
    : database_(database),
      settings_(std::move(settings)),
      lockName_(dispatchLockName(settings_.banco)) {}

void ErpStore::connect() {
    // Disconnecting first lets connect run again as a reconnect. The settings are converted after
    // that, so an invalid port throws with the database left disconnected.
    database_.disconnect();
    database_.connect(connectionSettings(settings_));
}

Parametros ErpStore::parametros() {
    return database_.openParametros();
}

void ErpStore::openUsuario(std::int32_t usuario) {
    database_.openUsuario(usuario);
}

bool ErpStore::lock() {
    return database_.tryNamedLock(lockName_);
}

void ErpStore::unlock() noexcept {
    database_.releaseNamedLock(lockName_);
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

}  // namespace lembrix::erp
