/*
 * Reads and updates an ERP's MySQL database through Qt's QMYSQL driver. Each ErpDatabase owns one
 * uniquely named Qt connection, held by its Impl, which prepares, binds and executes statements
 * and turns every failure into an Error. Queries return company parameters and the receivables due
 * soon. A marking of a receivable as reminded can be sent now and its answer read later through
 * the client library's own handle; the markingPending flag records that an answer is still unread.
 * Named server locks are taken without waiting and released without throwing.
 */
#include "app/erpdatabase.h"

#include <QDate>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include <mysql.h>

#include "textutil/error.h"

namespace lembrix::app {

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

// Selects open receivables of one payment form due from today through three days on. For example,
// if today is the 10th, due dates 10 to 13 are included. A receivable is left out if it was
// already reminded on or after :data.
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

// The receivable's number goes in as a parameter, never spliced into the statement text.
constexpr std::string_view kMarkReminded =
    "update ct_receber set cobradoporemail = current_date where codigo = ";

std::string text(const QVariant& value) {
    return value.toString().toStdString();
}

// Month and day go through unsigned because chrono's month and day convert only to unsigned.
QDate toQDate(std::chrono::year_month_day date) {
    return QDate(static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                 static_cast<int>(unsigned(date.day())));
}

// An invalid QDate, such as one read from a NULL column, gives a value-initialized date whose ok()
// is false instead of throwing.
std::chrono::year_month_day fromQDate(const QDate& date) {
    if (!date.isValid()) {
        return {};
    }
    return std::chrono::year_month_day{std::chrono::year{date.year()},
                                       std::chrono::month{static_cast<unsigned>(date.month())},
                                       std::chrono::day{static_cast<unsigned>(date.day())}};
}

// The driver's options for the bounded waits (whole seconds, at least one).
QString connectOptions(const ConnectionSettings& settings) {
    // Zero or negative durations become "1". For example, 5 s, 30 s and 0 s give
    // "MYSQL_OPT_CONNECT_TIMEOUT=5;MYSQL_OPT_READ_TIMEOUT=30;MYSQL_OPT_WRITE_TIMEOUT=1".
    const auto seconds = [](std::chrono::seconds value) {
        return QString::number(std::max<long long>(1, value.count()));
    };
    return QStringLiteral(
               "MYSQL_OPT_CONNECT_TIMEOUT=%1;MYSQL_OPT_READ_TIMEOUT=%2;"
               "MYSQL_OPT_WRITE_TIMEOUT=%3")
        .arg(seconds(settings.connectTimeout), seconds(settings.readTimeout),
             seconds(settings.writeTimeout));
}

}  // namespace

// Holds the Qt connection name, which is the only link to the registered connection, together with
// the pending-marking flag.
struct ErpDatabase::Impl {
    QString connectionName;
    // A marking sent whose answer has not been read yet.
    bool markingPending = false;

    Impl() {
        static std::atomic<int> counter{0};
        // The shared counter gives every instance its own connection name (lembrix-erp-0,
        // lembrix-erp-1, …), so two instances never share a Qt connection.
        connectionName = QStringLiteral("lembrix-erp-%1").arg(counter.fetch_add(1));
        QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), connectionName);
    }

    ~Impl() {
        {
            // The copy lives in its own block so that it is destroyed before removeDatabase. Qt
            // warns when a connection is removed while a handle to it still exists.
            QSqlDatabase db = QSqlDatabase::database(connectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connectionName);
    }

    // Passing false keeps Qt from opening the connection on lookup, so callers see its real open
    // state.
    [[nodiscard]] QSqlDatabase db() const { return QSqlDatabase::database(connectionName, false); }

    [[noreturn]] static void fail(const QSqlError& error) {
        throw Error(error.text().toStdString());
    }

    // The client library's handle of the open connection, for the marking sent in two halves,
    // which the driver has no call for.
    [[nodiscard]] MYSQL* handle() const {
        QSqlDatabase database = db();
        if (!database.isOpen()) {
            throw Error("Não há conexão com o banco de dados.");
        }
        const QVariant value = database.driver()->handle();
        // Registered under the client library's struct name, which older headers spelled as
        // the type's own.
        const QMetaType type = value.metaType();
        if (!value.isValid() || (type != QMetaType::fromType<MYSQL*>() &&
                                 std::strcmp(type.name(), "st_mysql*") != 0 &&
                                 std::strcmp(type.name(), "MYSQL*") != 0)) {
            throw Error("O driver do banco de dados não expõe a conexão MySQL.");
        }
        // The variant stores the MYSQL pointer itself, so constData points at that pointer.
        return *static_cast<MYSQL* const*>(value.constData());
    }

    // The client library's error, worded as the driver words its own.
    [[noreturn]] static void failMarking(MYSQL* mysql) {
        throw Error(std::string(mysql_error(mysql)) + " QMYSQL: Unable to execute query");
    }

    // Prepares a statement on the open connection, throwing the database's error.
    [[nodiscard]] QSqlQuery prepare(const QString& statement) const {
        QSqlDatabase database = db();
        if (!database.isOpen()) {
            throw Error("Não há conexão com o banco de dados.");
        }
        QSqlQuery query(database);
        // Rows are read once, in order, so the driver need not keep them for scrolling back.
        query.setForwardOnly(true);
        if (!query.prepare(statement)) {
            fail(query.lastError());
        }
        return query;
    }

    // Prepares and executes a statement, throwing the database's error.
    [[nodiscard]] QSqlQuery run(const QString& statement,
                                const std::vector<std::pair<QString, QVariant>>& named = {},
                                const std::vector<QVariant>& positional = {}) const {
        QSqlQuery query = prepare(statement);
        // Named values are bound first, and positional values are then added in the order given.
        for (const auto& [name, value] : named) {
            query.bindValue(name, value);
        }
        for (const auto& value : positional) {
            query.addBindValue(value);
        }
        if (!query.exec()) {
            fail(query.lastError());
        }
        return query;
    }
};

ErpDatabase::ErpDatabase() : impl_(std::make_unique<Impl>()) {}

ErpDatabase::~ErpDatabase() = default;

void ErpDatabase::disconnect() {
    // Closing the connection discards any unread marking answer, so the flag must not survive it.
    impl_->markingPending = false;
    impl_->db().close();
}

void ErpDatabase::connect(const ConnectionSettings& settings) {
    // Reconnecting drops any pending answer for the same reason. An invalid port leaves the
    // connection closed after the close just above.
    impl_->markingPending = false;
    QSqlDatabase database = impl_->db();
    database.close();
    if (settings.port < 1 || settings.port > 65535) {
        throw Error("Porta inválida: " + std::to_string(settings.port) + " (fora de 1 a 65535)");
    }
    database.setConnectOptions(connectOptions(settings));
    database.setHostName(QString::fromStdString(settings.host));
    database.setPort(settings.port);
    database.setDatabaseName(QString::fromStdString(settings.database));
    database.setUserName(QString::fromStdString(settings.user));
    database.setPassword(QString::fromStdString(settings.password));
    if (!database.open()) {
        Impl::fail(database.lastError());
    }
    // Every text column comes to us as UTF-8, converted by the server from the table's own
    // character set (servers before MySQL 5.5.3 know only the three-byte "utf8").
    QSqlQuery names(database);
    // The utf8 attempt runs only if utf8mb4 fails. When both fail, the error reported is the
    // second one, and the connection is closed so isConnected reports false.
    if (!names.exec(QStringLiteral("set names utf8mb4")) &&
        !names.exec(QStringLiteral("set names utf8"))) {
        const QSqlError error = names.lastError();
        database.close();
        Impl::fail(error);
    }
}

bool ErpDatabase::isConnected() const {
    return impl_->db().isOpen();
}

Parametros ErpDatabase::openParametros() {
    QSqlQuery query = impl_->run(kParametros);
    Parametros p;
    // Only the first row is read. An empty table returns a default Parametros.
    if (query.next()) {
        const QSqlRecord r = query.record();
        p.razao = text(query.value(r.indexOf("razao")));
        p.fantasia = text(query.value(r.indexOf("fantasia")));
        p.boleto = query.value(r.indexOf("boleto")).toInt();
    }
    return p;
}

void ErpDatabase::openUsuario(std::int32_t usuario) {
    QSqlQuery query = impl_->run(kUsuario, {{QStringLiteral(":usuario"), QVariant(usuario)}});
    while (query.next()) {
        // The rows are fetched and left unused.
    }
}

std::vector<Receivable> ErpDatabase::openReceber(std::int32_t forma,
                                                 std::chrono::year_month_day data) {
    QSqlQuery query = impl_->run(kReceber, {{QStringLiteral(":forma"), QVariant(forma)},
                                            {QStringLiteral(":data"), QVariant(toQDate(data))}});
    std::vector<Receivable> rows;
    // Column positions are looked up once, before the loop, rather than for every row.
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
    // Sends the marking and waits for its answer, so nothing is left pending.
    startMarking(codigo);
    finishMarking();
}

void ErpDatabase::startMarking(std::uint32_t codigo) {
    // Reads any earlier unread answer first, because the client library cannot send a new
    // statement while a result is outstanding. For example, a codigo of 42 sends "...where codigo
    // = 42".
    finishMarking();
    MYSQL* mysql = impl_->handle();
    // The code is a number written here: no outside text reaches the statement.
    const std::string statement = std::string(kMarkReminded) + std::to_string(codigo);
    if (mysql_send_query(mysql, statement.data(), statement.size()) != 0) {
        Impl::failMarking(mysql);
    }
    // The flag is set only once the send has succeeded, so a failed send leaves nothing pending.
    impl_->markingPending = true;
}

void ErpDatabase::finishMarking() {
    if (!impl_->markingPending) {
        return;
    }
    // The flag is cleared before the read, so a failed read is reported once and a repeated call
    // returns immediately.
    impl_->markingPending = false;
    MYSQL* mysql = impl_->handle();
    if (mysql_read_query_result(mysql) != 0) {
        Impl::failMarking(mysql);
    }
}

bool ErpDatabase::markingPending() const {
    return impl_->markingPending;
}

bool ErpDatabase::tryNamedLock(const std::string& name) {
    // A timeout of 0 makes GET_LOCK return at once: 1 when the lock is taken, 0 when another
    // session holds it.
    QSqlQuery query =
        impl_->run(QStringLiteral("select get_lock(?, 0)"), {}, {QString::fromStdString(name)});
    // NULL is an error of the server (out of memory, the thread killed).
    if (!query.next() || query.value(0).isNull()) {
        throw Error("GET_LOCK(" + name + ") falhou");
    }
    return query.value(0).toInt() == 1;
}

void ErpDatabase::releaseNamedLock(const std::string& name) noexcept {
    try {
        QSqlDatabase database = impl_->db();
        if (database.isOpen()) {
            QSqlQuery query(database);
            // Failures to prepare or execute are ignored, so the call never throws.
            if (query.prepare(QStringLiteral("select release_lock(?)"))) {
                query.addBindValue(QString::fromStdString(name));
                query.exec();
            }
        }
    } catch (...) {
        // Closing the connection releases the lock as well.
    }
}

}  // namespace lembrix::app
