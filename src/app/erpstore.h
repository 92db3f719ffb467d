/*
 * Adapts an ErpDatabase to the ReceivableStore interface that a run's executor works through. The
 * store only holds a reference to the database and owns none of it, so the database must outlive
 * every ErpStore built on it.
 */
#pragma once

// The ERP database as the run's receivable store.

#include "app/erpdatabase.h"
#include "app/receivablestore.h"

namespace lembrix::app {

class ErpStore : public ReceivableStore {
  public:
    explicit ErpStore(ErpDatabase& database) : database_(database) {}

    void connect(const ConnectionSettings& settings) override;
    [[nodiscard]] Parametros parametros() override;
    void openUsuario(std::int32_t usuario) override;
    [[nodiscard]] bool lock(const std::string& name) override;
    void unlock(const std::string& name) noexcept override;
    [[nodiscard]] std::vector<Receivable> select(std::int32_t forma,
                                                 std::chrono::year_month_day data) override;
    void startMarking(std::vector<std::uint32_t> codigos) override;
    void finishMarking() override;

  private:
    ErpDatabase& database_;
};

}  // namespace lembrix::app
