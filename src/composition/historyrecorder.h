#pragma once

// The history of a run as the settings choose it (HISTORICO, HISTORICODIAS): opened once the
// ERP is reached, every attempt recorded, and a history that cannot be written counted instead
// of stopping a reminder. Also the history for its readers (the page, --history).

#include <QDate>
#include <QDateTime>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "erp/erpdatabase.h"
#include "history/entry.h"
#include "history/store.h"
#include "mail/sendoutcome.h"
#include "run/reminderplan.h"

namespace lembrix::composition {

enum class HistoryBackEnd {
    Off,   // HISTORICO=0
    File,  // empty (the default): the embedded SQLite file
    Erp,   // HISTORICO=ERP: the ERP's table lembrix_envios
};

// HISTORICO's choice, blanks and case aside ("1" and "ARQUIVO" also name the file). Throws
// lembrix::Error naming any other value.
[[nodiscard]] HistoryBackEnd historyBackEnd(const config::Settings& settings);

// The history of these settings for its readers: the file `file`, or the ERP's table over a
// connection of its own (checked for reading). nullptr when HISTORICO=0. Throws lembrix::Error
// when it cannot be used.
[[nodiscard]] std::unique_ptr<history::Store> openHistory(const config::Settings& settings,
                                                          const std::filesystem::path& file);

// What the rows of one run (or one test e-mail) share.
struct HistoryContext {
    std::string station;
    // "janela" or "lembrix-dispatch".
    std::string program;
    std::string runId;
    // A dry run's rows are "simulado", a test e-mail's "teste".
    bool dryRun = false;
    bool test = false;
};

// This station's host name, and a new run's id.
[[nodiscard]] std::string stationName();
[[nodiscard]] std::string newRunId();

// How far a failure reaches, as a row names it: "lembrete", "sessão", "login", "transporte",
// "local".
[[nodiscard]] std::string scopeText(mail::FailureScope scope);

// The customer, the addresses, the subject and the documents of a reminder, as a row holds
// them.
[[nodiscard]] history::Entry historyEntry(const run::Reminder& reminder);

// When each of these receivables was last reminded, as the ERP says (none: never, or no such
// receivable): how a run completes the rows an earlier run left with their marking pending.
using RemindedOn =
    std::function<std::map<std::uint32_t, QDate>(const std::vector<std::uint32_t>& codigos)>;

class HistoryRecorder {
  public:
    // `file` is where the embedded history lives.
    HistoryRecorder(config::Settings settings, std::filesystem::path file, HistoryContext context,
                    std::function<QDateTime()> now);
    ~HistoryRecorder();
    HistoryRecorder(const HistoryRecorder&) = delete;
    HistoryRecorder& operator=(const HistoryRecorder&) = delete;

    // Opens the history, with the ERP reachable with `erp`, and removes the rows older than
    // HISTORICODIAS. What keeps the run from starting is returned: an unknown HISTORICO, an ERP
    // table that is missing or that the account may not use. A file that cannot be opened is
    // not: the sends go on unrecorded, and takeWarning() says why.
    // With `remindedOn`, the rows that an earlier run left with their marking pending are
    // completed from what the ERP marked.
    [[nodiscard]] std::optional<std::string> open(const erp::ConnectionSettings& erp,
                                                  const RemindedOn& remindedOn = {});

    // Records one attempt, with this run's station, program and run id. An attempt the history
    // cannot take is counted (and the first failure kept for takeWarning()); nothing is counted
    // while the history is off.
    void record(history::Entry entry);

    // Records a message the server took whose marking is on its way. A store whose rows can
    // change gets it as pending (kMarkingPending before the reason) and the id of its row comes
    // back for amend(); any other gets it as it stands, and nothing comes back.
    [[nodiscard]] std::optional<std::int64_t> recordPending(history::Entry entry);
    // Sets the scope and reason of a row recordPending() wrote; a failure is counted like one
    // of record().
    void amend(std::int64_t id, const std::string& scope, const std::string& reason);

    // The result of a message the server took: teste, simulado, redirecionado or enviado.
    [[nodiscard]] history::Result acceptedResult(const run::Reminder& reminder) const;

    [[nodiscard]] int notRecorded() const { return notRecorded_; }
    // The first failure's text, handed out once, for the run's one warning line.
    [[nodiscard]] std::optional<std::string> takeWarning();

  private:
    void fail(const std::string& error);
    // The rows left pending by an earlier run, confirmed or failed by what the ERP marked.
    void completePending(const RemindedOn& remindedOn);

    config::Settings settings_;
    std::filesystem::path file_;
    HistoryContext context_;
    std::function<QDateTime()> now_;
    bool off_ = false;
    std::unique_ptr<history::Store> store_;
    // Why the store could not be opened; every attempt is then counted as not recorded.
    std::optional<std::string> openError_;
    int notRecorded_ = 0;
    bool warned_ = false;
    std::optional<std::string> warning_;
};

}  // namespace lembrix::composition
