#pragma once

// What a reminder run reports while it goes: the window's log and boxes, the dispatcher's lines,
// and anyone else who wants to know what was sent to whom. Every event has an empty default, so
// an observer takes only the ones it needs. Texts are UTF-8.

#include <QDateTime>
#include <chrono>
#include <string>
#include <vector>

#include "mail/sendoutcome.h"
#include "run/reminderplan.h"
#include "run/storefailure.h"

namespace lembrix::run {

// The counts of a run, for the summary that ends every run that got past the settings, and for
// the run's caller.
struct RunSummary {
    // Messages.
    int sent = 0;
    int failed = 0;
    int notProcessed = 0;
    // Whether a message holds all of a customer's receivables of the run (AGRUPAR), and the
    // receivables in each count (as many as the messages otherwise).
    bool grouped = false;
    int sentReceivables = 0;
    int failedReceivables = 0;
    int notProcessedReceivables = 0;
    double seconds = 0;
    // The customers whose reminders failed while the run went on ("razão [e-mail]", and the
    // documents of a grouped message).
    std::vector<std::string> failedCustomers;
    // The attempts the history could not record (counted by the observer that keeps it).
    int notRecorded = 0;
};

class RunObserver {
  public:
    virtual ~RunObserver() = default;

    // The required value `field` is empty: nothing is done.
    virtual void settingMissing(const std::string& field) { (void)field; }
    // The run is on its way (the settings are complete).
    virtual void started() {}
    // The reference date is a Sunday: nothing is sent.
    virtual void sunday() {}
    // The receivable store could not be reached (or the port is not one); `failure` says why.
    virtual void storeUnreachable(const StoreFailure& failure) { (void)failure; }
    // A query of the store failed: the run ends, and the error reaches the run's caller.
    virtual void storeFailed(const StoreFailure& failure) { (void)failure; }
    // Another station holds the run's lock: nothing is sent.
    virtual void busy() {}
    // `count` reminders are to go.
    virtual void selected(int count) { (void)count; }
    // Reminders are spaced `interval` apart to stay within `perMinute` a minute.
    virtual void paced(int perMinute, std::chrono::milliseconds interval) {
        (void)perMinute;
        (void)interval;
    }
    // What every send needs could not be had (an access token): nothing is sent.
    virtual void notStarted(const mail::Failure& failure) { (void)failure; }
    // The reminder at `position` (from 1) goes now.
    virtual void starting(int position, const Reminder& reminder) {
        (void)position;
        (void)reminder;
    }
    // The server asked to slow down before it took the reminder; it goes again after `wait`.
    virtual void throttled(const Reminder& reminder, const mail::Failure& failure,
                           std::chrono::milliseconds wait) {
        (void)reminder;
        (void)failure;
        (void)wait;
    }
    // The server took the reminder at `at`, and the marking of its receivables starts now:
    // reported before the marking, so that whoever keeps a record of the sends has it before
    // anything is marked. sent() or markingFailed() follows once the marking's answer is known.
    // Only for a reminder that marks.
    virtual void accepted(const Reminder& reminder, const mail::Accepted& acceptance,
                          const QDateTime& at) {
        (void)reminder;
        (void)acceptance;
        (void)at;
    }
    // The server took the reminder at `at` (and its marking, if any, succeeded): every one of
    // its receivables.
    virtual void sent(const Reminder& reminder, const mail::Accepted& accepted,
                      const QDateTime& at) {
        (void)reminder;
        (void)accepted;
        (void)at;
    }
    // The reminder failed at `at`; whether the run goes on past it.
    virtual void failed(const Reminder& reminder, const mail::Failure& failure, const QDateTime& at,
                        bool runGoesOn) {
        (void)reminder;
        (void)failure;
        (void)at;
        (void)runGoesOn;
    }
    // The server took the reminder at `at` but its marking failed, and none of its receivables
    // is marked: the run ends.
    virtual void markingFailed(const Reminder& reminder, const mail::Accepted& accepted,
                               const QDateTime& at, const StoreFailure& failure) {
        (void)reminder;
        (void)accepted;
        (void)at;
        (void)failure;
    }
    // The history could not record an attempt, for the first time in this run; the sends go
    // on.
    virtual void historyUnwritable(const std::string& error) { (void)error; }
    // The run was asked to stop; `notProcessed` reminders stay for the next run.
    virtual void stopping(int notProcessed) { (void)notProcessed; }
    // The run is over.
    virtual void finished(const RunSummary& summary) { (void)summary; }
};

// An observer that passes every event on to another one: the base of an observer that adds
// to some events (or changes what they carry) and leaves the others as they are.
class ForwardingObserver : public RunObserver {
  public:
    explicit ForwardingObserver(RunObserver& inner) : inner_(inner) {}

    void settingMissing(const std::string& field) override;
    void started() override;
    void sunday() override;
    void storeUnreachable(const StoreFailure& failure) override;
    void storeFailed(const StoreFailure& failure) override;
    void busy() override;
    void selected(int count) override;
    void paced(int perMinute, std::chrono::milliseconds interval) override;
    void notStarted(const mail::Failure& failure) override;
    void starting(int position, const Reminder& reminder) override;
    void throttled(const Reminder& reminder, const mail::Failure& failure,
                   std::chrono::milliseconds wait) override;
    void accepted(const Reminder& reminder, const mail::Accepted& acceptance,
                  const QDateTime& at) override;
    void sent(const Reminder& reminder, const mail::Accepted& accepted,
              const QDateTime& at) override;
    void failed(const Reminder& reminder, const mail::Failure& failure, const QDateTime& at,
                bool runGoesOn) override;
    void markingFailed(const Reminder& reminder, const mail::Accepted& accepted,
                       const QDateTime& at, const StoreFailure& failure) override;
    void historyUnwritable(const std::string& error) override;
    void stopping(int notProcessed) override;
    void finished(const RunSummary& summary) override;

  protected:
    [[nodiscard]] RunObserver& inner() const { return inner_; }

  private:
    RunObserver& inner_;
};

}  // namespace lembrix::run
