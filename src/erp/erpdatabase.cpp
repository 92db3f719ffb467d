/*
 * Runs the reminder run's queries on a Qt SQL connection with a name of its own, and hands marking
 * to a MarkingWorker that uses the same settings. Impl owns the connection name, the settings of
 * the last successful connect and the worker. Its prepare and run give every statement the same
 * error path, throwing DatabaseError with the native error number and the grants the statement
 * needs. connect must succeed before the queries, the marking and the lock are used; both connect
 * and disconnect drop the worker first. Rows are copied out into plain structs, and dates are
 * converted between QDate and std::chrono.
 */
#include "erp/erpdatabase.h"

#include <QDate>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <atomic>
#include <optional>
#include <utility>

#include "erp/databaseproblem.h"
#include "erp/markingworker.h"
#include "textutil/error.h"

namespace lembrix::erp {

namespace {

const QString kParametros = QStringLiteral(
    "select razao, fantasia, boleto\n"
    "from parametros");

const QString kUsuario = QStringLiteral(
    "select usuario.login, cliente.email\n"
    "from usuario\n"
    "join cliente on cliente.usuario = usuario.codigo\n"
    "where usuario.codigo = :usuario\n"
    "and cliente.opcao = 'FUNCIONARIO'\n"
    "and cliente.ativo = 'S'");

// The window of due dates comes from the server's current_date, not from the caller; a receivable
// last reminded on :data or later is excluded, so passing today's date skips those already
// reminded today.
const QString kReceber = QStringLiteral(
    "select cliente.razao, c.codigo, c.parcela,\n"
    "c.valor, c.vencimento, cliente.email\n"
    "from ct_receber c\n"
    "left outer join cliente on cliente.codigo = c.cliente\n"
    "where c.vencimento >= current_date\n"
    "and c.vencimento <= DATE_ADD(CURrent_date, INTERVAL 3 DAY)\n"
    "and c.status = 'A'\n"
    "and cliente.ativo = 'S'\n"
    "and c.forma_pagto = :forma\n"
    "and cliente.email <> ''\n"
    "and ((c.cobradoporemail is null) or (c.cobradoporemail < :data))\n"
    "order by cliente.razao\n"
    "\n");

// What each statement needs from the database account, for a refusal to name.
const std::vector<TableGrant> kParametrosGrants = {{"select", "parametros"}};
const std::vector<TableGrant> kUsuarioGrants = {{"select", "usuario"}, {"select", "cliente"}};
// cliente is in both lists because both statements join it.
const std::vector<TableGrant> kReceberGrants = {{"select", "ct_receber"}, {"select", "cliente"}};

std::string text(const QVariant& value) {
    return value.toString().toStdString();
}

// Converts field by field; out-of-range fields give an invalid QDate, which Qt builds instead of a
// real day.
QDate toQDate(std::chrono::year_month_day date) {
    return QDate(static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                 static_cast<int>(unsigned(date.day())));
}

// An invalid or null QDate, as a NULL column gives, becomes the default year_month_day, which is
// not ok(), so callers can tell it apart from a real day.
std::chrono::year_month_day fromQDate(const QDate& date) {
    if (!date.isValid()) {
        return {};
    }
    return std::chrono::year_month_day{std::chrono::year{date.year()},
                                       std::chrono::month{static_cast<unsigned>(date.month())},
                                       std::chrono::day{static_cast<unsigned>(date.day())}};
}

}  // namespace

struct ErpDatabase::Impl {
    QString connectionName;
    // The settings of the open connection, for the marking's own.
    ConnectionSettings settings;
    // Made for the first marking after a connect; ended by disconnect and the next connect.
    std::unique_ptr<MarkingWorker> marking;

    Impl() {
        // The static counter gives each ErpDatabase a distinct name in Qt's process-wide
        // connection registry; fetch_add keeps the names distinct across threads.
        static std::atomic<int> counter{0};
        connectionName = QStringLiteral("lembrix-erp-%1").arg(counter.fetch_add(1));
        addMysqlConnection(connectionName);
    }

    // Order matters: the worker ends first, then the handle is closed in its own scope so that no
    // QSqlDatabase copy is alive when the name is removed.
    ~Impl() {
        marking.reset();
        {
            QSqlDatabase db = QSqlDatabase::database(connectionName, false);
            db.close();
        }
        removeMysqlConnection(connectionName);
    }

    // Passing false looks the connection up without opening it, so isOpen reports the real state.
    [[nodiscard]] QSqlDatabase db() const { return QSqlDatabase::database(connectionName, false); }

    // The database's error with its number; `needed`: what the failed statement needs.
    [[noreturn]] static void fail(const QSqlError& error,
                                  const std::vector<TableGrant>& needed = {}) {
        // nativeErrorCode is the driver's number as text; toInt gives 0 when it is empty or not
        // numeric, and databaseProblem maps 0 to Other.
        throw DatabaseError(error.text().toStdString(), error.nativeErrorCode().toInt(), needed);
    }

    // Prepares a statement on the open connection, throwing the database's error.
    [[nodiscard]] QSqlQuery prepare(const QString& statement,
                                    const std::vector<TableGrant>& needed) const {
        QSqlDatabase database = db();
        if (!database.isOpen()) {
            throw Error("Não há conexão com o banco de dados.");
        }
        QSqlQuery query(database);
        // Forward-only lets the driver hand rows over without caching them for scrolling; every
        // reader here walks the rows once.
        query.setForwardOnly(true);
        if (!query.prepare(statement)) {
            // A failure at prepare takes the same path with the same grants, so a refusal reported
            // there names the same privileges as one reported at exec.
            fail(query.lastError(), needed);
        }
        return query;
    }

    // Prepares and executes a statement, throwing the database's error.
    [[nodiscard]] QSqlQuery run(const QString& statement, const std::vector<TableGrant>& needed,
                                const std::vector<std::pair<QString, QVariant>>& named = {},
                                const std::vector<QVariant>& positional = {}) const {
        QSqlQuery query = prepare(statement, needed);
        // Named and positional bindings are both applied; each caller here uses only one kind per
        // statement.
        for (const auto& [name, value] : named) {
            query.bindValue(name, value);
        }
        for (const auto& value : positional) {
            query.addBindValue(value);
        }
        if (!query.exec()) {
            fail(query.lastError(), needed);
        }
        return query;
    }
};

ErpDatabase::ErpDatabase() : impl_(std::make_unique<Impl>()) {}

ErpDatabase::~ErpDatabase() = default;

void ErpDatabase::disconnect() {
    impl_->marking.reset();
    impl_->db().close();
}

void ErpDatabase::connect(const ConnectionSettings& settings) {
    impl_->marking.reset();
    QSqlDatabase database = impl_->db();
    database.close();
    // The port is checked after the close and before configuring, so an out-of-range port leaves
    // the connection closed and reports InvalidPort without any round trip to the server.
    if (settings.port < 1 || settings.port > 65535) {
        throw DatabaseError(
            "Porta inválida: " + std::to_string(settings.port) + " (fora de 1 a 65535)",
            StoreProblem::InvalidPort);
    }
    configureConnection(database, settings);
    if (!database.open()) {
        Impl::fail(database.lastError());
    }
    // A failed switch to UTF-8 closes the connection it just opened, so isConnected is false after
    // the throw.
    if (const std::optional<QSqlError> error = useUtf8(database)) {
        database.close();
        Impl::fail(*error);
    }
    // Stored only after success; the next MarkingWorker is built from these settings.
    impl_->settings = settings;
}

bool ErpDatabase::isConnected() const {
    return impl_->db().isOpen();
}

Parametros ErpDatabase::openParametros() {
    QSqlQuery query = impl_->run(kParametros, kParametrosGrants);
    Parametros p;
    // Only the first row is read; with no row, the defaults of Parametros are returned.
    if (query.next()) {
        const QSqlRecord r = query.record();
        p.razao = text(query.value(r.indexOf("razao")));
        p.fantasia = text(query.value(r.indexOf("fantasia")));
        // A missing column gives an invalid value, so toInt gives 0.
        p.boleto = query.value(r.indexOf("boleto")).toInt();
    }
    return p;
}

void ErpDatabase::openUsuario(std::int32_t usuario) {
    QSqlQuery query =
        impl_->run(kUsuario, kUsuarioGrants, {{QStringLiteral(":usuario"), QVariant(usuario)}});
    while (query.next()) {
        // The rows are fetched and left unused.
    }
}

std::vector<Receivable> ErpDatabase::openReceber(std::int32_t forma,
                                                 std::chrono::year_month_day data) {
    QSqlQuery query = impl_->run(kReceber, kReceberGrants,
                                 {{QStringLiteral(":forma"), QVariant(forma)},
                                  {QStringLiteral(":data"), QVariant(toQDate(data))}});
    std::vector<Receivable> rows;
    // Column positions are looked up once, from the record, before the loop.
    const QSqlRecord r = query.record();
    const int razao = r.indexOf("razao");
    const int codigo = r.indexOf("codigo");
    const int parcela = r.indexOf("parcela");
    const int valor = r.indexOf("valor");
    const int vencimento = r.indexOf("vencimento");
    const int email = r.indexOf("email");
    while (query.next()) {
        Receivable row;
        row.razao = text(query.value(razao));
        row.codigo = query.value(codigo).toUInt();
        row.parcela = query.value(parcela).toUInt();
        row.valor = query.value(valor).toDouble();
        row.vencimento = fromQDate(query.value(vencimento).toDate());
        row.email = text(query.value(email));
        rows.push_back(std::move(row));
    }
    return rows;
}

void ErpDatabase::markReminded(std::uint32_t codigo) {
    startMarking({codigo});
    finishMarking();
}

void ErpDatabase::startMarking(std::vector<std::uint32_t> codigos) {
    // Finishing first means that a previous marking's error is thrown here, before the connection
    // check, and that an empty list still waits for the previous marking.
    finishMarking();
    if (!isConnected()) {
        throw Error("Não há conexão com o banco de dados.");
    }
    if (codigos.empty()) {
        return;
    }
    // The worker is made on the first non-empty marking after a connect and is reused until
    // disconnect or connect resets it.
    if (!impl_->marking) {
        impl_->marking = std::make_unique<MarkingWorker>(impl_->settings);
    }
    impl_->marking->start(std::move(codigos));
}

void ErpDatabase::finishMarking() {
    if (impl_->marking) {
        impl_->marking->finish();
    }
}

bool ErpDatabase::markingPending() const {
    return impl_->marking && impl_->marking->pending();
}

std::map<std::uint32_t, QDate> ErpDatabase::remindedOn(const std::vector<std::uint32_t>& codigos) {
    std::map<std::uint32_t, QDate> days;
    if (codigos.empty()) {
        return days;
    }
    // One placeholder per code, bound by position; e.g. three codes give "in (?, ?, ?)". The empty
    // check above avoids "in ()", which is not valid SQL.
    QString marks;
    std::vector<QVariant> values;
    for (const std::uint32_t codigo : codigos) {
        marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        values.emplace_back(codigo);
    }
    QSqlQuery query = impl_->run(
        QStringLiteral("select codigo, cobradoporemail from ct_receber where codigo in (") + marks +
            QStringLiteral(")"),
        kReceberGrants, {}, values);
    while (query.next()) {
        // A NULL cobradoporemail gives an invalid date, so that code is left out; a code that is
        // not found returns no row, so the map can hold fewer entries than codigos.
        const QDate day = query.value(1).toDate();
        if (day.isValid()) {
            days[query.value(0).toUInt()] = day;
        }
    }
    return days;
}

bool ErpDatabase::tryNamedLock(const std::string& name) {
    // A timeout of 0 makes get_lock answer at once, with 1 when the lock is taken and 0 when
    // another connection holds it; no grants are passed because no table is involved.
    QSqlQuery query =
        impl_->run(QStringLiteral("select get_lock(?, 0)"), {}, {}, {QString::fromStdString(name)});
    // NULL is an error of the server (out of memory, the thread killed).
    if (!query.next() || query.value(0).isNull()) {
        throw Error("GET_LOCK(" + name + ") falhou");
    }
    return query.value(0).toInt() == 1;
}

void ErpDatabase::releaseNamedLock(const std::string& name) noexcept {
    // The statement is built by hand rather than through run, because run throws; the result of
    // release_lock is ignored.
    try {
        QSqlDatabase database = impl_->db();
        if (database.isOpen()) {
            QSqlQuery query(database);
            if (query.prepare(QStringLiteral("select release_lock(?)"))) {
                query.addBindValue(QString::fromStdString(name));
                query.exec();
            }
        }
    } catch (...) {
        // Closing the connection releases the lock as well.
    }
}

}  // namespace lembrix::erp
