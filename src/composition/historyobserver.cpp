/*
 * Sits between the run and the observer it wraps. Each event first writes or amends a history row
 * through the recorder, then goes to the inner observer, and then any warning the recorder holds
 * is passed on through historyUnwritable. An accepted message takes two steps: accepted() writes a
 * pending row and keeps it in pending_, keyed by the reminder's codigos. Later, sent() or
 * markingFailed() takes it out to confirm or fail it. finished() writes no row; it replaces the
 * summary's notRecorded count with the recorder's.
 */
#include "composition/historyobserver.h"

#include <utility>

namespace lembrix::composition {

using run::Reminder;

// Times are stored in UTC. Recipients are joined with "; ", so {a@x, b@y} gives "a@x; b@y", and an
// empty list leaves whatever historyEntry put there.
history::Entry acceptedEntry(const Reminder& reminder, const mail::Accepted& accepted,
                             const QDateTime& at, history::Result result) {
    history::Entry entry = historyEntry(reminder);
    entry.at = at.toUTC();
    entry.result = result;
    if (!accepted.recipients.empty()) {
        std::string recipients;
        for (const std::string& address : accepted.recipients) {
            recipients += (recipients.empty() ? "" : "; ") + address;
        }
        entry.recipients = recipients;
    }
    entry.messageId = accepted.messageId;
    entry.reply = accepted.reply;
    // Something that went wrong after the server took it (a QUIT refused, a closed line).
    entry.reason = accepted.warning;
    return entry;
}

// Also used for throttles, with Result Adiado; the scope is stored as text.
history::Entry failedEntry(const Reminder& reminder, const mail::Failure& failure,
                           const QDateTime& at, history::Result result) {
    history::Entry entry = historyEntry(reminder);
    entry.at = at.toUTC();
    entry.result = result;
    entry.scope = scopeText(failure.scope);
    entry.reason = failure.message;
    entry.reply = failure.reply;
    return entry;
}

HistoryObserver::HistoryObserver(run::RunObserver& inner, HistoryRecorder& recorder,
                                 std::function<QDateTime()> now)
    : ForwardingObserver(inner), recorder_(recorder), now_(std::move(now)) {}

std::optional<mail::Failure> HistoryObserver::prepare(const erp::ConnectionSettings& erp,
                                                      const RemindedOn& remindedOn) {
    // Text returned by open is the reason the run cannot start. When there is none, any warning
    // the open left is passed on now.
    if (std::optional<std::string> error = recorder_.open(erp, remindedOn)) {
        mail::Failure failure;
        failure.scope = mail::FailureScope::Local;
        failure.kind = mail::FailureKind::Permanent;
        failure.message = std::move(*error);
        return failure;
    }
    warnOnce();
    return std::nullopt;
}

void HistoryObserver::record(history::Entry entry) {
    recorder_.record(std::move(entry));
}

// historyUnwritable is called only when takeWarning yields a warning.
void HistoryObserver::warnOnce() {
    if (std::optional<std::string> warning = recorder_.takeWarning()) {
        historyUnwritable(*warning);
    }
}

void HistoryObserver::throttled(const Reminder& reminder, const mail::Failure& failure,
                                std::chrono::milliseconds wait) {
    // Recorded first: the screen may hold a box open for long.
    record(failedEntry(reminder, failure, now_(), history::Result::Adiado));
    inner().throttled(reminder, failure, wait);
    warnOnce();
}

std::optional<HistoryObserver::Pending> HistoryObserver::takePending(const Reminder& reminder) {
    // Matches on the whole codigos vector, so a pending row of another reminder stays in place.
    // std::exchange empties pending_ and returns what it held.
    if (!pending_ || pending_->codigos != reminder.codigos()) {
        return std::nullopt;
    }
    return std::exchange(pending_, std::nullopt);
}

void HistoryObserver::accepted(const Reminder& reminder, const mail::Accepted& acceptance,
                               const QDateTime& at) {
    // There is a single pending slot: an earlier pending row not yet taken is replaced. The row is
    // recorded before the inner observer hears of the acceptance.
    pending_ = Pending{reminder.codigos(),
                       recorder_.recordPending(acceptedEntry(reminder, acceptance, at,
                                                             recorder_.acceptedResult(reminder)))};
    inner().accepted(reminder, acceptance, at);
    warnOnce();
}

void HistoryObserver::sent(const Reminder& reminder, const mail::Accepted& accepted,
                           const QDateTime& at) {
    if (const std::optional<Pending> pending = takePending(reminder)) {
        // Its row was written when the server took it: now its marking is confirmed.
        if (pending->id) {
            // The row is amended with an empty scope and the acceptance's warning. A pending row
            // without an id stays as written, and nothing more is recorded.
            recorder_.amend(*pending->id, {}, accepted.warning);
        }
    } else {
        // No pending row matched this reminder, so the full accepted row is written now.
        record(acceptedEntry(reminder, accepted, at, recorder_.acceptedResult(reminder)));
    }
    inner().sent(reminder, accepted, at);
    warnOnce();
}

void HistoryObserver::failed(const Reminder& reminder, const mail::Failure& failure,
                             const QDateTime& at, bool runGoesOn) {
    record(failedEntry(reminder, failure, at, history::Result::Falhou));
    inner().failed(reminder, failure, at, runGoesOn);
    warnOnce();
}

void HistoryObserver::markingFailed(const Reminder& reminder, const mail::Accepted& accepted,
                                    const QDateTime& at, const run::StoreFailure& failure) {
    // The customer got the message; the row says so, and why the ERP does not know it.
    const std::optional<Pending> pending = takePending(reminder);
    // There are three cases. An amendable row gets the marking scope and the detail. A pending row
    // without an id gets a second, Falhou row. With no pending row, one accepted-result row
    // carries the marking failure.
    if (pending && pending->id) {
        recorder_.amend(*pending->id, std::string(history::kMarkingScope), failure.detail);
    } else if (pending) {
        // Its row stands as written (a store whose rows cannot change): a row of its own says
        // that the marking failed.
        history::Entry entry = failedEntry(reminder, {}, at, history::Result::Falhou);
        entry.scope = history::kMarkingScope;
        entry.reason = failure.detail;
        entry.reply = accepted.reply;
        entry.messageId = accepted.messageId;
        record(std::move(entry));
    } else {
        history::Entry entry =
            acceptedEntry(reminder, accepted, at, recorder_.acceptedResult(reminder));
        entry.scope = history::kMarkingScope;
        entry.reason = failure.detail;
        record(std::move(entry));
    }
    inner().markingFailed(reminder, accepted, at, failure);
    warnOnce();
}

void HistoryObserver::finished(const run::RunSummary& summary) {
    // Works on a copy of the summary. No warnOnce follows, so a warning still held at the end is
    // not passed on here.
    run::RunSummary counted = summary;
    counted.notRecorded = recorder_.notRecorded();
    inner().finished(counted);
}

}  // namespace lembrix::composition
