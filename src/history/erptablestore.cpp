/*
 * Keeps the history in the ERP database's lembrix_envios table through a Qt SQL connection. It
 * shares column lists, row conversion and filter clauses with the embedded store through rows.h.
 * check() runs EXPLAIN on a select, an insert and optionally a delete, so a missing table, column
 * or right surfaces as a Portuguese error before any row is written. Every other method prepares
 * its own statement and binds the row and filter values as text. It turns a failed prepare or exec
 * into an Error that names where(). Moments go to the server as UTC text and come back labelled as
 * UTC.
 */
#include "history/erptablestore.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <utility>
#include <vector>

#include "history/rows.h"
#include "textutil/error.h"

namespace lembrix::history {

namespace {

// MariaDB's error numbers that check() explains.
constexpr const char* kNoTable = "1146";
constexpr const char* kNoColumn = "1054";
constexpr const char* kDenied = "1142";
constexpr const char* kColumnDenied = "1143";

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The UTC time as the DATETIME(3) column takes it; the server converts the text, whatever its
// own time zone, without shifting it.
std::string timeText(const QDateTime& at) {
    // A local 11:05:09.250 at UTC-3 is sent as its UTC date followed by 14:05:09.250; the three
    // fraction digits fill the (3) of the column.
    return at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toStdString();
}

Condition conditionOf(const Filter& filter) {
    // Binds the shared clause builder to this store's spelling of a moment, so range bounds are
    // compared in the same form the rows were written in.
    return history::conditionOf(filter, timeText);
}

Entry entryOf(const QSqlQuery& q) {
    // The column holds UTC; the driver hands it over as a time of no zone.
    const QDateTime stored = q.value(1).toDateTime();
    // Rebuilding from the date and time with Qt::UTC labels the same clock reading as UTC instead
    // of shifting it by the local offset; columns from 2 onward are read as text by their position
    // in kSelectColumns.
    return entryOfRow(q.value(0).toLongLong(), QDateTime(stored.date(), stored.time(), Qt::UTC),
                      [&q](int column) { return q.value(column).toString().toStdString(); });
}

// Both statements are built once at static initialization. kSelect has no from clause, so each
// query appends its own. kInsert ends with the placeholders from insertPlaceholders().
const QString kSelect = QStringLiteral("select ") + QLatin1String(kSelectColumns);
const QString kInsert = QStringLiteral("insert into lembrix_envios (") +
                        QLatin1String(kInsertColumns) + QStringLiteral(") values ") +
                        QString::fromStdString(insertPlaceholders());

}  // namespace

ErpTableStore::ErpTableStore(QSqlDatabase connection, std::string database)
    : connection_(std::move(connection)), database_(std::move(database)) {}

// Names the table and database for error texts, e.g. "tabela lembrix_envios do banco erp" for a
// database called erp.
std::string ErpTableStore::where() const {
    return std::string("tabela ") + kTable + " do banco " + database_;
}

// Probes run in order: read, then insert, then delete only for WriteAndRemove. The first probe
// that fails throws, so a later right is only checked once the earlier ones pass.
void ErpTableStore::check(Access access) {
    const bool removing = access == Access::WriteAndRemove;
    // EXPLAIN checks the table, its columns and the account's rights without touching a row.
    const auto explain = [&](const QString& statement, const char* right) {
        QSqlQuery query(connection_);
        // Success means the server parsed and authorized the statement, so the table, every named
        // column and the needed right are all present.
        if (query.exec(QStringLiteral("explain ") + statement)) {
            return;
        }
        const QSqlError error = query.lastError();
        // The server's native error number chooses the message. A number not matched below falls
        // through to the generic text with the driver's full error.
        const QString code = error.nativeErrorCode();
        const std::string table = std::string(kTable) + " do banco " + database_;
        const std::string cause = error.databaseText().toStdString();
        if (code == QLatin1String(kNoTable)) {
            throw Error("Histórico: a tabela " + table +
                        " não existe. Com HISTORICO=ERP ela é criada uma vez pelo responsável "
                        "pelo banco, como o README mostra (o Lembrix não cria tabelas no ERP).");
        }
        if (code == QLatin1String(kNoColumn)) {
            throw Error("Histórico: a tabela " + table +
                        " não tem as colunas que o README mostra: " + cause);
        }
        if (code == QLatin1String(kDenied) || code == QLatin1String(kColumnDenied)) {
            // The server does not tell a table the account may not see from a missing one.
            throw Error(std::string("Histórico: a conta do Lembrix não tem permissão de ") + right +
                        " na tabela " + table + ", ou a tabela não existe. Com HISTORICO=ERP o " +
                        "responsável pelo banco cria a tabela e dá a permissão, como o README " +
                        "mostra: grant insert, select" + (removing ? ", delete" : "") + " on " +
                        database_ + "." + kTable + " to ... (" + cause + ")");
        }
        // Any other failure, such as a lost connection, is reported with the driver's complete
        // error text.
        throw Error("Histórico: não foi possível usar a tabela " + table + ": " +
                    error.text().toStdString());
    };
    // The select names busca besides kSelectColumns, so a table without the search column fails
    // here even when only reading is asked for.
    explain(kSelect + QStringLiteral(", busca from lembrix_envios"), "leitura (select)");
    if (access == Access::Read) {
        return;
    }
    // EXPLAIN of an insert still needs one value per column. Nulls are enough because nothing
    // runs: with 15 columns this yields "null, null, …, null".
    QString values;
    for (int i = 0; i < kInsertedColumns; ++i) {
        values += i == 0 ? QStringLiteral("null") : QStringLiteral(", null");
    }
    explain(QStringLiteral("insert into lembrix_envios (") + QLatin1String(kInsertColumns) +
                QStringLiteral(") values (") + values + QStringLiteral(")"),
            "gravação (insert)");
    if (removing) {
        // The fixed date only gives the delete a valid condition on momento; under EXPLAIN no row
        // is removed.
        explain(QStringLiteral("delete from lembrix_envios where momento < '2000-01-01'"),
                "remoção (delete), que HISTORICODIAS pede,");
    }
}

// Binds rowValues as text in kInsertColumns order, so the server converts the moment text into its
// DATETIME; the table supplies the id.
void ErpTableStore::record(const Entry& e) {
    QSqlQuery query(connection_);
    if (!query.prepare(kInsert)) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    for (const std::string& value : rowValues(e, timeText)) {
        query.addBindValue(qs(value));
    }
    if (!query.exec()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
}

// Removes rows strictly older than cutoff and returns the count the driver reports as affected.
int ErpTableStore::removeBefore(const QDateTime& cutoff) {
    QSqlQuery query(connection_);
    if (!query.prepare(QStringLiteral("delete from lembrix_envios where momento < ?"))) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    query.addBindValue(qs(timeText(cutoff)));
    if (!query.exec()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    return query.numRowsAffected();
}

// Placeholders bind in statement order: the filter's values, then limit, then offset. A negative
// limit or offset becomes 0, so a limit of -1 returns no rows. Ordering by momento and then id
// breaks ties between equal moments, so consecutive pages neither overlap nor skip rows.
std::vector<Entry> ErpTableStore::entries(const Filter& filter, int offset, int limit) {
    std::vector<Entry> rows;
    const Condition c = conditionOf(filter);
    QSqlQuery query(connection_);
    // Forward-only lets the driver drop rows already read instead of keeping them for scrolling
    // back.
    query.setForwardOnly(true);
    if (!query.prepare(kSelect + QStringLiteral(" from lembrix_envios") + qs(c.sql) +
                       QStringLiteral(" order by momento desc, id desc limit ? offset ?"))) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    for (const std::string& value : c.values) {
        query.addBindValue(qs(value));
    }
    query.addBindValue(limit < 0 ? 0 : limit);
    query.addBindValue(offset < 0 ? 0 : offset);
    if (!query.exec()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    while (query.next()) {
        rows.push_back(entryOf(query));
    }
    return rows;
}

// Uses the same where clause as entries(), so the total matches what paging shows. A failed exec
// and a result with no row both throw.
int ErpTableStore::count(const Filter& filter) {
    const Condition c = conditionOf(filter);
    QSqlQuery query(connection_);
    if (!query.prepare(QStringLiteral("select count(*) from lembrix_envios") + qs(c.sql))) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    for (const std::string& value : c.values) {
        query.addBindValue(qs(value));
    }
    if (!query.exec() || !query.next()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    return query.value(0).toInt();
}

// Streams every matching row, newest first, to each without collecting them. An exception thrown
// by each propagates and ends the walk.
void ErpTableStore::visit(const Filter& filter, const std::function<void(const Entry&)>& each) {
    const Condition c = conditionOf(filter);
    QSqlQuery query(connection_);
    query.setForwardOnly(true);
    if (!query.prepare(kSelect + QStringLiteral(" from lembrix_envios") + qs(c.sql) +
                       QStringLiteral(" order by momento desc, id desc"))) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    for (const std::string& value : c.values) {
        query.addBindValue(qs(value));
    }
    if (!query.exec()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    while (query.next()) {
        each(entryOf(query));
    }
}

}  // namespace lembrix::history
