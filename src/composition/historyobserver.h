#pragma once

// The run's observer that keeps the history: every attempt (sent, failed, throttled, a sent
// reminder whose marking failed) is recorded, and every event goes on to the observer it wraps
// (the screen's). The first attempt the history cannot take gives one warning line, and the
// summary counts those not recorded.

#include <QDateTime>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "composition/historyrecorder.h"
#include "erp/erpdatabase.h"
#include "run/runobserver.h"

namespace lembrix::composition {

class HistoryObserver : public run::ForwardingObserver {
  public:
    // `now` stamps the rows of events that carry no moment of their own (a throttle).
    HistoryObserver(run::RunObserver& inner, HistoryRecorder& recorder,
                    std::function<QDateTime()> now);

    // The run's preparation with the ERP reached: opens the history. What keeps the run from
    // starting is returned as a local failure; a file that cannot be opened only warns.
    // With `remindedOn`, the rows an earlier run left pending are completed.
    [[nodiscard]] std::optional<mail::Failure> prepare(const erp::ConnectionSettings& erp,
                                                       const RemindedOn& remindedOn = {});

    void throttled(const run::Reminder& reminder, const mail::Failure& failure,
                   std::chrono::milliseconds wait) override;
    // The row is written here, before the marking starts, as pending; sent() confirms it and
    // markingFailed() fails it. A stop in between leaves it pending for the next run.
    void accepted(const run::Reminder& reminder, const mail::Accepted& acceptance,
                  const QDateTime& at) override;
    void sent(const run::Reminder& reminder, const mail::Accepted& accepted,
              const QDateTime& at) override;
    void failed(const run::Reminder& reminder, const mail::Failure& failure, const QDateTime& at,
                bool runGoesOn) override;
    void markingFailed(const run::Reminder& reminder, const mail::Accepted& accepted,
                       const QDateTime& at, const run::StoreFailure& failure) override;
    void finished(const run::RunSummary& summary) override;

  private:
    // The row of a reminder whose marking is on its way: its receivables, and the row's id when
    // the store can change it (otherwise the row was written as it stands).
    struct Pending {
        std::vector<std::uint32_t> codigos;
        std::optional<std::int64_t> id;
    };

    void record(history::Entry entry);
    void warnOnce();
    // The pending row of this reminder, taken out; none when it has none.
    [[nodiscard]] std::optional<Pending> takePending(const run::Reminder& reminder);

    std::optional<Pending> pending_;

    HistoryRecorder& recorder_;
    std::function<QDateTime()> now_;
};

// A reminder the server took, as a row holds it.
[[nodiscard]] history::Entry acceptedEntry(const run::Reminder& reminder,
                                           const mail::Accepted& accepted, const QDateTime& at,
                                           history::Result result);
// A reminder that failed (or was throttled), as a row holds it.
[[nodiscard]] history::Entry failedEntry(const run::Reminder& reminder,
                                         const mail::Failure& failure, const QDateTime& at,
                                         history::Result result);

}  // namespace lembrix::composition
