#pragma once

// The receivable store the run reads from and marks in: the ERP database in the program, a small
// fake in the executor's tests. A store is built with everything it needs to connect. Errors
// are thrown as StoreError (storefailure.h) with the store's text; any other error is taken as
// a failure of no known kind.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "run/receivable.h"

namespace lembrix::run {

class ReceivableStore {
  public:
    virtual ~ReceivableStore() = default;

    // Connects (anew when connected); throws when the store cannot be used.
    virtual void connect() = 0;
    // The company parameters, and the operator user (whose rows are not used).
    [[nodiscard]] virtual Parametros parametros() = 0;
    virtual void openUsuario(std::int32_t usuario) = 0;
    // The run's lock on the store, taken without waiting: false when another run holds it. It is
    // held until unlock() or the store's connection ends.
    [[nodiscard]] virtual bool lock() = 0;
    virtual void unlock() noexcept = 0;
    // The open receivables of payment form `forma` due within three days and not reminded on
    // `data` yet.
    [[nodiscard]] virtual std::vector<Receivable> select(std::int32_t forma,
                                                         std::chrono::year_month_day data) = 0;
    // Marks these receivables as reminded today, all of them or, on a failure, none; the answer
    // may still be on its way when this returns (a marking still pending is finished first, its
    // error thrown).
    virtual void startMarking(std::vector<std::uint32_t> codigos) = 0;
    // Waits for the pending marking's answer and throws its error; nothing when none is pending.
    virtual void finishMarking() = 0;
};

}  // namespace lembrix::run
