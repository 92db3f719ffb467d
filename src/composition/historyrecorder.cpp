/*
 * Chooses the run's history store from the HISTORICO setting and records each send attempt in it,
 * without letting a storage failure stop a reminder. historyBackEnd maps the setting to Off, File
 * or Erp. openHistory serves readers. HistoryRecorder::open serves a run and fills store_, which
 * record, recordPending and amend then use. After opening, failures go through fail(), which keeps
 * only the first message for takeWarning(), and each lost row raises notRecorded_. completePending
 * settles rows an earlier run left with a pending marking by comparing each row's send day with
 * the ERP's reminder dates.
 */
#include "composition/historyrecorder.h"

#include <sys/stat.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSysInfo>
#include <QUuid>
#include <atomic>
#include <cerrno>
#include <exception>
#include <utility>

#include "erp/erpstore.h"
#include "erp/markingworker.h"
#include "history/erptablestore.h"
#include "history/sqlitestore.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::composition {

using config::Settings;
using erp::ConnectionSettings;
using run::Receivable;
using run::Reminder;

namespace {

// A MySQL connection of the history's own, closed and removed when it goes.
class NamedConnection {
  public:
    NamedConnection() {
        // The counter is a function-local atomic, so each instance on any thread gets a distinct
        // name: the first is lembrix-history-0 and the next lembrix-history-1. Two histories
        // therefore never share one registered connection.
        static std::atomic<int> counter{0};
        name_ = QStringLiteral("lembrix-history-%1").arg(counter.fetch_add(1));
        erp::addMysqlConnection(name_);
    }
    ~NamedConnection() {
        // database(name_, false) fetches the handle without opening it, so a connection that never
        // opened is not opened here just to be closed before removal.
        QSqlDatabase::database(name_, false).close();
        erp::removeMysqlConnection(name_);
    }
    NamedConnection(const NamedConnection&) = delete;
    NamedConnection& operator=(const NamedConnection&) = delete;

    [[nodiscard]] QSqlDatabase database() const { return QSqlDatabase::database(name_, false); }

  private:
    QString name_;
};

// The ERP's table over a connection of its own.
class ErpHistory : public history::Store {
  public:
    // Throws Error when the connection will not open or UTF-8 cannot be set, and passes on
    // whatever check() throws. On any throw the already-built connection_ member is destroyed,
    // which removes the named connection.
    ErpHistory(const ConnectionSettings& settings, history::ErpTableStore::Access access) {
        QSqlDatabase database = connection_.database();
        erp::configureConnection(database, settings);
        if (!database.open()) {
            throw Error("Histórico: não foi possível conectar ao banco " + settings.database +
                        ": " + database.lastError().text().toStdString());
        }
        if (const std::optional<QSqlError> error = erp::useUtf8(database)) {
            throw Error("Histórico: " + error->text().toStdString());
        }
        table_ = std::make_unique<history::ErpTableStore>(database, settings.database);
        // check() runs inside the constructor, so anything it throws for this access comes up
        // while opening rather than at the first write.
        table_->check(access);
    }

    void record(const history::Entry& entry) override { table_->record(entry); }
    int removeBefore(const QDateTime& cutoff) override { return table_->removeBefore(cutoff); }
    std::vector<history::Entry> entries(const history::Filter& filter, int offset,
                                        int limit) override {
        return table_->entries(filter, offset, limit);
    }
    int count(const history::Filter& filter) override { return table_->count(filter); }
    void visit(const history::Filter& filter,
               const std::function<void(const history::Entry&)>& each) override {
        table_->visit(filter, each);
    }
    std::string where() const override { return table_->where(); }

  private:
    NamedConnection connection_;
    // Gone before its connection is removed.
    std::unique_ptr<history::ErpTableStore> table_;
};

// The embedded history before any run wrote it: no rows, and no file made to read them.
class NoFileYet : public history::Store {
  public:
    explicit NoFileYet(std::filesystem::path file) : file_(std::move(file)) {}

    // A NoFileYet is only made by openHistory for readers, so writing through it throws. Reads
    // answer as an empty history and pruning removes 0 rows, all without touching the disk.
    void record(const history::Entry& /*entry*/) override {
        throw Error("Histórico (arquivo " + file_.string() + "): aberto somente para leitura");
    }
    int removeBefore(const QDateTime& /*cutoff*/) override { return 0; }
    std::vector<history::Entry> entries(const history::Filter& /*filter*/, int /*offset*/,
                                        int /*limit*/) override {
        return {};
    }
    int count(const history::Filter& /*filter*/) override { return 0; }
    void visit(const history::Filter& /*filter*/,
               const std::function<void(const history::Entry&)>& /*each*/) override {}
    std::string where() const override { return "arquivo " + file_.string(); }

  private:
    std::filesystem::path file_;
};

}  // namespace

// Trims and upper-cases ASCII before comparing, so " erp " picks Erp and "Arquivo" picks File, and
// an empty value also picks File. For example "  0 " gives Off. Any other value throws, quoting
// the raw setting as written.
HistoryBackEnd historyBackEnd(const Settings& settings) {
    const std::string value = textutil::asciiUpper(textutil::trim(settings.historico));
    if (value.empty() || value == "1" || value == "ARQUIVO") {
        return HistoryBackEnd::File;
    }
    if (value == "ERP") {
        return HistoryBackEnd::Erp;
    }
    if (value == "0") {
        return HistoryBackEnd::Off;
    }
    throw Error("HISTORICO=" + settings.historico +
                " não é um valor conhecido: deixe vazio (o arquivo local), ERP ou 0 (desligado)");
}

std::unique_ptr<history::Store> openHistory(const Settings& settings,
                                            const std::filesystem::path& file) {
    // An unknown HISTORICO throws from historyBackEnd and reaches the caller unchanged.
    switch (historyBackEnd(settings)) {
        case HistoryBackEnd::Off:
            return nullptr;
        case HistoryBackEnd::File:
            // Reading makes no file, nor its folders: a history never written reads as empty.
            if (struct stat status{}; ::stat(file.c_str(), &status) != 0 && errno == ENOENT) {
                return std::make_unique<NoFileYet>(file);
            }
            // Reached when stat succeeds or fails with an error other than ENOENT, such as a
            // permission error; SqliteStore then deals with that file itself.
            return std::make_unique<history::SqliteStore>(file);
        case HistoryBackEnd::Erp:
            // Readers ask only for Read access on the shared ERP table.
            return std::make_unique<ErpHistory>(erp::connectionSettings(settings),
                                                history::ErpTableStore::Access::Read);
    }
    // Reached only when the enum holds a value outside its three named cases; 166 does the same
    // for the failure scopes.
    return nullptr;
}

std::string stationName() {
    return QSysInfo::machineHostName().toStdString();
}

std::string newRunId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::string scopeText(mail::FailureScope scope) {
    switch (scope) {
        case mail::FailureScope::Reminder:
            return "lembrete";
        case mail::FailureScope::Session:
            return "sessão";
        case mail::FailureScope::Login:
            return "login";
        case mail::FailureScope::Transport:
            return "transporte";
        case mail::FailureScope::Local:
            return "local";
    }
    return "local";
}

history::Entry historyEntry(const Reminder& reminder) {
    // Only the customer, addresses, subject and documents are set here; record() adds the station,
    // program and run id.
    history::Entry entry;
    entry.razao = reminder.razao;
    entry.email = reminder.email;
    entry.recipients = reminder.recipients;
    entry.subject = reminder.subject;
    for (const Receivable& r : reminder.receivables) {
        history::Document d;
        d.numero = r.codigo;
        d.parcela = r.parcela;
        d.valor = r.valor;
        // The year_month_day month and day convert to int only by way of unsigned, so the fifth of
        // March becomes QDate(year, 3, 5).
        d.vencimento = QDate(static_cast<int>(r.vencimento.year()),
                             static_cast<int>(unsigned(r.vencimento.month())),
                             static_cast<int>(unsigned(r.vencimento.day())));
        entry.documents.push_back(d);
    }
    return entry;
}

HistoryRecorder::HistoryRecorder(Settings settings, std::filesystem::path file,
                                 HistoryContext context, std::function<QDateTime()> now)
    : settings_(std::move(settings)),
      file_(std::move(file)),
      context_(std::move(context)),
      now_(std::move(now)) {}

HistoryRecorder::~HistoryRecorder() = default;

std::optional<std::string> HistoryRecorder::open(const ConnectionSettings& erp,
                                                 const RemindedOn& remindedOn) {
    // Cleared first, so a second call never keeps a store or an error from an earlier one.
    store_.reset();
    openError_.reset();
    HistoryBackEnd backEnd = HistoryBackEnd::File;
    try {
        backEnd = historyBackEnd(settings_);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    // Set before any store exists: while it is true, record() returns at once and nothing is
    // counted.
    off_ = backEnd == HistoryBackEnd::Off;
    if (off_) {
        return std::nullopt;
    }
    if (backEnd == HistoryBackEnd::Erp) {
        // Every station shares this table: one it cannot use stops the run before any send.
        try {
            // With historicoDias above 0, pruning runs right after opening, so that case asks for
            // WriteAndRemove; otherwise Write is enough.
            store_ = std::make_unique<ErpHistory>(
                erp, settings_.historicoDias > 0 ? history::ErpTableStore::Access::WriteAndRemove
                                                 : history::ErpTableStore::Access::Write);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    } else {
        try {
            store_ =
                std::make_unique<history::SqliteStore>(file_, history::SqliteStore::Check::Pages);
        } catch (const std::exception& error) {
            // Kept so every later record() reports this reason. store_ stays null, and the early
            // return skips both pruning and the completion of pending rows.
            openError_ = error.what();
            fail(*openError_);
            return std::nullopt;
        }
    }
    // The cutoff is taken in UTC: with historicoDias 30, rows older than the same instant 30 days
    // back are removed. A failure here is only warned of, and the run goes on.
    if (settings_.historicoDias > 0) {
        try {
            (void)store_->removeBefore(now_().toUTC().addDays(-settings_.historicoDias));
        } catch (const std::exception& error) {
            fail(error.what());
        }
    }
    // An empty std::function means no ERP lookup was given, so pending rows stay as they are.
    if (remindedOn) {
        completePending(remindedOn);
    }
    return std::nullopt;
}

void HistoryRecorder::completePending(const RemindedOn& remindedOn) {
    try {
        for (const history::Entry& row : store_->pendingMarkings()) {
            std::vector<std::uint32_t> codigos;
            for (const history::Document& d : row.documents) {
                codigos.push_back(d.numero);
            }
            const std::map<std::uint32_t, QDate> reminded = remindedOn(codigos);
            // Marked by that run: each receivable reminded on the day the server took the
            // message, or later.
            const QDate day = row.at.toLocalTime().date();
            // A row with no documents counts as lost. Otherwise every document needs a valid ERP
            // date on or after the local day of row.at. For a row sent at 23:00 local on day D, an
            // ERP date of D marks it, while D-1 or a missing code makes it lost.
            bool marked = !codigos.empty();
            for (const std::uint32_t codigo : codigos) {
                const auto found = reminded.find(codigo);
                marked = marked && found != reminded.end() && found->second.isValid() &&
                         found->second >= day;
            }
            // What the send itself warned of follows the pending note.
            std::string warning = row.reason.substr(history::kMarkingPending.size());
            // recordPending wrote the reason as kMarkingPending, then a space and the send's own
            // reason if there was one. Cutting the prefix and that one space gives back the send's
            // reason, which is empty when the prefix stood alone.
            if (!warning.empty() && warning.front() == ' ') {
                warning.erase(0, 1);
            }
            if (marked) {
                // Confirmed: the scope is cleared and only the send's reason remains.
                store_->amend(row.id, {}, warning);
            } else {
                // Not marked: kMarkingScope, then kMarkingLost with the send's reason after a
                // space when there is one.
                store_->amend(
                    row.id, std::string(history::kMarkingScope),
                    std::string(history::kMarkingLost) + (warning.empty() ? "" : " " + warning));
            }
        }
    } catch (const std::exception& error) {
        // The first throw ends the loop. Rows after it are not amended in this call, and only the
        // first failure can reach the warning.
        fail(error.what());
    }
}

std::optional<std::int64_t> HistoryRecorder::recordPending(history::Entry entry) {
    // With the history off, no store, or a store whose rows cannot change, the entry is written as
    // it stands. No id comes back, so the caller has nothing to amend.
    if (off_ || !store_ || !store_->amendable()) {
        record(std::move(entry));
        return std::nullopt;
    }
    entry.scope = history::kMarkingScope;
    // Reason "x" becomes kMarkingPending followed by " x"; an empty reason leaves the prefix
    // alone.
    entry.reason =
        std::string(history::kMarkingPending) + (entry.reason.empty() ? "" : " " + entry.reason);
    // record() swallows its exception, so a rise in notRecorded_ is the only sign that this row
    // was not written. In that case lastRecorded() would not name it.
    const int before = notRecorded_;
    record(std::move(entry));
    if (notRecorded_ != before) {
        return std::nullopt;
    }
    return store_->lastRecorded();
}

void HistoryRecorder::amend(std::int64_t id, const std::string& scope, const std::string& reason) {
    // Without a store the amend is dropped and, unlike record(), not counted.
    if (!store_) {
        return;
    }
    try {
        store_->amend(id, scope, reason);
    } catch (const std::exception& error) {
        ++notRecorded_;
        fail(error.what());
    }
}

void HistoryRecorder::record(history::Entry entry) {
    if (off_) {
        return;
    }
    // Stamped before the store check, so every row carries this run's context.
    entry.station = context_.station;
    entry.program = context_.program;
    entry.runId = context_.runId;
    // No store means open failed or was never called, so each attempt is counted. The message is
    // openError_, or a fixed note when open was never reached.
    if (!store_) {
        ++notRecorded_;
        fail(openError_.value_or("o histórico não foi aberto"));
        return;
    }
    try {
        store_->record(entry);
    } catch (const std::exception& error) {
        ++notRecorded_;
        fail(error.what());
    }
}

history::Result HistoryRecorder::acceptedResult(const Reminder& reminder) const {
    // A test e-mail wins over a dry run; otherwise the reminder's redirected flag chooses between
    // redirecionado and enviado.
    if (context_.test) {
        return history::Result::Teste;
    }
    if (context_.dryRun) {
        return history::Result::Simulado;
    }
    return reminder.redirected ? history::Result::Redirecionado : history::Result::Enviado;
}

void HistoryRecorder::fail(const std::string& error) {
    // warned_ stays true after takeWarning(), so later failures never refill warning_ in this
    // recorder.
    if (!warned_) {
        warned_ = true;
        warning_ = error;
    }
}

std::optional<std::string> HistoryRecorder::takeWarning() {
    // exchange leaves warning_ empty, so a second call returns nullopt.
    return std::exchange(warning_, std::nullopt);
}

}  // namespace lembrix::composition
