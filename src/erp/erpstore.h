#pragma once

// The ERP database as the run's receivable store, connected with the settings it was built with.

#include <string>

#include "config/settings.h"
#include "erp/erpdatabase.h"
#include "run/receivablestore.h"

namespace lembrix::erp {

// The port text as a decimal integer from 1 to 65535, blanks around it aside; throws
// lembrix::Error with the reason otherwise.
[[nodiscard]] int parsePort(const std::string& text);

// The connection the settings name (host, porta, banco, the database user and password), with
// the usual bounds on every wait. Throws DatabaseError (InvalidPort) when the port is not one.
[[nodiscard]] ConnectionSettings connectionSettings(const config::Settings& settings);

// The server's named lock held by a run on the database `banco` (at most 64 characters).
[[nodiscard]] std::string dispatchLockName(const std::string& banco);

class ErpStore : public run::ReceivableStore {
  public:
    // The settings are read when the store connects: a port that is not one fails there.
    ErpStore(ErpDatabase& database, config::Settings settings);

    void connect() override;
    [[nodiscard]] Parametros parametros() override;
    void openUsuario(std::int32_t usuario) override;
    [[nodiscard]] bool lock() override;
    void unlock() noexcept override;
    [[nodiscard]] std::vector<Receivable> select(std::int32_t forma,
                                                 std::chrono::year_month_day data) override;
    void startMarking(std::vector<std::uint32_t> codigos) override;
    void finishMarking() override;

  private:
    ErpDatabase& database_;
    config::Settings settings_;
    std::string lockName_;
};

}  // namespace lembrix::erp
