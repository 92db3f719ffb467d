#pragma once

// The history of a run as the settings choose it (HISTORICO, HISTORICODIAS): opened once the
// ERP is reached, every attempt recorded, and a history that cannot be written counted instead
// of stopping a reminder. Also the history for its readers (the page, --history).

#include <QDateTime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    [[nodiscard]] std::optional<std::string> open(const erp::ConnectionSettings& erp);

    // Records one attempt, with this run's station, program and run id. An attempt the history
    // cannot take is counted (and the first failure kept for takeWarning()); nothing is counted
    // while the history is off.
    void record(history::Entry entry);

    // The result of a message the server took: teste, simulado, redirecionado or enviado.
    [[nodiscard]] history::Result acceptedResult(const run::Reminder& reminder) const;

    [[nodiscard]] int notRecorded() const { return notRecorded_; }
    // The first failure's text, handed out once, for the run's one warning line.
    [[nodiscard]] std::optional<std::string> takeWarning();

  private:
    void fail(const std::string& error);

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
