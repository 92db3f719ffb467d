#pragma once

// The run's observer that keeps the history: every attempt (sent, failed, throttled, a sent
// reminder whose marking failed) is recorded, and every event goes on to the observer it wraps
// (the screen's). The first attempt the history cannot take gives one warning line, and the
// summary counts those not recorded.

#include <QDateTime>
#include <functional>
#include <optional>
#include <string>

#include "app/historyrecorder.h"
#include "app/runobserver.h"

namespace lembrix::app {

class HistoryObserver : public RunObserver {
  public:
    // `now` stamps the rows of events that carry no moment of their own (a throttle).
    HistoryObserver(RunObserver& inner, HistoryRecorder& recorder, std::function<QDateTime()> now);

    // The run's preparation with the ERP reached: opens the history. What keeps the run from
    // starting is returned as a local failure; a file that cannot be opened only warns.
    [[nodiscard]] std::optional<mail::Failure> prepare(const ConnectionSettings& erp);

    void settingMissing(const std::string& field) override;
    void started() override;
    void sunday() override;
    void storeUnreachable(const DatabaseFailure& failure) override;
    void storeFailed(const DatabaseFailure& failure) override;
    void busy() override;
    void selected(int count) override;
    void paced(int perMinute, std::chrono::milliseconds interval) override;
    void notStarted(const mail::Failure& failure) override;
    void starting(int position, const Reminder& reminder) override;
    void throttled(const Reminder& reminder, const mail::Failure& failure,
                   std::chrono::milliseconds wait) override;
    void sent(const Reminder& reminder, const mail::Accepted& accepted,
              const QDateTime& at) override;
    void failed(const Reminder& reminder, const mail::Failure& failure, const QDateTime& at,
                bool runGoesOn) override;
    void markingFailed(const Reminder& reminder, const mail::Accepted& accepted,
                       const QDateTime& at, const DatabaseFailure& failure) override;
    void historyUnwritable(const std::string& error) override;
    void stopping(int notProcessed) override;
    void finished(const RunSummary& summary) override;

  private:
    void record(history::Entry entry);
    void warnOnce();

    RunObserver& inner_;
    HistoryRecorder& recorder_;
    std::function<QDateTime()> now_;
};

// A reminder the server took, as a row holds it.
[[nodiscard]] history::Entry acceptedEntry(const Reminder& reminder, const mail::Accepted& accepted,
                                           const QDateTime& at, history::Result result);
// A reminder that failed (or was throttled), as a row holds it.
[[nodiscard]] history::Entry failedEntry(const Reminder& reminder, const mail::Failure& failure,
                                         const QDateTime& at, history::Result result);

}  // namespace lembrix::app
