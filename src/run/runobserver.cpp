/*
 * Passes each of ForwardingObserver's events, with the same arguments, to the observer given at
 * construction, keeping no state and dropping nothing. A subclass overrides only the events it
 * adds to and calls these to pass them on. The executor's notices do this with throttled,
 * reporting the previous reminder's marking first.
 */
#include "run/runobserver.h"

namespace lembrix::run {

void ForwardingObserver::settingMissing(const std::string& field) {
    inner_.settingMissing(field);
}
void ForwardingObserver::started() {
    inner_.started();
}
void ForwardingObserver::sunday() {
    inner_.sunday();
}
void ForwardingObserver::storeUnreachable(const StoreFailure& failure) {
    inner_.storeUnreachable(failure);
}
void ForwardingObserver::storeFailed(const StoreFailure& failure) {
    inner_.storeFailed(failure);
}
void ForwardingObserver::busy() {
    inner_.busy();
}
void ForwardingObserver::selected(int count) {
    inner_.selected(count);
}
void ForwardingObserver::paced(int perMinute, std::chrono::milliseconds interval) {
    inner_.paced(perMinute, interval);
}
void ForwardingObserver::notStarted(const mail::Failure& failure) {
    inner_.notStarted(failure);
}
void ForwardingObserver::starting(int position, const Reminder& reminder) {
    inner_.starting(position, reminder);
}
// The executor's notices run before this and read the pending marking, so the inner observer sees
// the previous reminder's sent or markingFailed before the throttle.
void ForwardingObserver::throttled(const Reminder& reminder, const mail::Failure& failure,
                                   std::chrono::milliseconds wait) {
    inner_.throttled(reminder, failure, wait);
}
// The executor calls this before startMarking, so a record kept by the inner observer exists
// before any receivable is marked.
void ForwardingObserver::accepted(const Reminder& reminder, const mail::Accepted& acceptance,
                                  const QDateTime& at) {
    inner_.accepted(reminder, acceptance, at);
}
void ForwardingObserver::sent(const Reminder& reminder, const mail::Accepted& accepted,
                              const QDateTime& at) {
    inner_.sent(reminder, accepted, at);
}
void ForwardingObserver::failed(const Reminder& reminder, const mail::Failure& failure,
                                const QDateTime& at, bool runGoesOn) {
    inner_.failed(reminder, failure, at, runGoesOn);
}
void ForwardingObserver::markingFailed(const Reminder& reminder, const mail::Accepted& accepted,
                                       const QDateTime& at, const StoreFailure& failure) {
    inner_.markingFailed(reminder, accepted, at, failure);
}
void ForwardingObserver::historyUnwritable(const std::string& error) {
    inner_.historyUnwritable(error);
}
void ForwardingObserver::stopping(int notProcessed) {
    inner_.stopping(notProcessed);
}
// Called after the counts of sent, failed and not processed messages are settled.
void ForwardingObserver::finished(const RunSummary& summary) {
    inner_.finished(summary);
}

}  // namespace lembrix::run
