#include "history/erptablestore.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <utility>
#include <vector>

#include "textutil/error.h"

namespace lembrix::history {

namespace {

const QString kColumns = QStringLiteral(
    "id, momento, estacao, programa, execucao, resultado, escopo, motivo, razao, email, "
    "destinatarios, documentos, assunto, message_id, resposta");

const QString kInsert = QStringLiteral(
    "insert into lembrix_envios (momento, estacao, programa, execucao, resultado, escopo, "
    "motivo, razao, email, destinatarios, documentos, assunto, message_id, resposta, busca) "
    "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");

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
QString timeText(const QDateTime& at) {
    return at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

struct Condition {
    QString sql;
    std::vector<QString> values;
};

Condition conditionOf(const Filter& filter) {
    Condition c;
    const auto add = [&](const char* clause, QString value) {
        c.sql += c.sql.isEmpty() ? QStringLiteral(" where ") : QStringLiteral(" and ");
        c.sql += QLatin1String(clause);
        c.values.push_back(std::move(value));
    };
    if (const QDateTime start = rangeStart(filter); start.isValid()) {
        add("momento >= ?", timeText(start));
    }
    if (const QDateTime end = rangeEnd(filter); end.isValid()) {
        add("momento < ?", timeText(end));
    }
    if (!filter.search.empty()) {
        add("busca like ? escape '!'", qs(likePattern(filter.search)));
    }
    return c;
}

Entry entryOf(const QSqlQuery& q) {
    const auto text = [&](int column) { return q.value(column).toString().toStdString(); };
    Entry e;
    e.id = q.value(0).toLongLong();
    // The column holds UTC; the driver hands it over as a time of no zone.
    const QDateTime stored = q.value(1).toDateTime();
    e.at = QDateTime(stored.date(), stored.time(), Qt::UTC);
    e.station = text(2);
    e.program = text(3);
    e.runId = text(4);
    e.result = resultFromText(text(5)).value_or(Result::Falhou);
    e.scope = text(6);
    e.reason = text(7);
    e.razao = text(8);
    e.email = text(9);
    e.recipients = text(10);
    e.documents = documentsFromText(text(11));
    e.subject = text(12);
    e.messageId = text(13);
    e.reply = text(14);
    return e;
}

}  // namespace

ErpTableStore::ErpTableStore(QSqlDatabase connection, std::string database)
    : connection_(std::move(connection)), database_(std::move(database)) {}

std::string ErpTableStore::where() const {
    return std::string("tabela ") + kTable + " do banco " + database_;
}

void ErpTableStore::check(Access access) {
    const bool removing = access == Access::WriteAndRemove;
    // EXPLAIN checks the table, its columns and the account's rights without touching a row.
    const auto explain = [&](const QString& statement, const char* right) {
        QSqlQuery query(connection_);
        if (query.exec(QStringLiteral("explain ") + statement)) {
            return;
        }
        const QSqlError error = query.lastError();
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
        throw Error("Histórico: não foi possível usar a tabela " + table + ": " +
                    error.text().toStdString());
    };
    explain(QStringLiteral("select ") + kColumns + QStringLiteral(", busca from lembrix_envios"),
            "leitura (select)");
    if (access == Access::Read) {
        return;
    }
    QString values;
    for (int i = 0; i < 15; ++i) {
        values += i == 0 ? QStringLiteral("null") : QStringLiteral(", null");
    }
    explain(QStringLiteral(
                "insert into lembrix_envios (momento, estacao, programa, execucao, resultado, "
                "escopo, motivo, razao, email, destinatarios, documentos, assunto, message_id, "
                "resposta, busca) values (") +
                values + QStringLiteral(")"),
            "gravação (insert)");
    if (removing) {
        explain(QStringLiteral("delete from lembrix_envios where momento < '2000-01-01'"),
                "remoção (delete), que HISTORICODIAS pede,");
    }
}

void ErpTableStore::record(const Entry& e) {
    QSqlQuery query(connection_);
    const std::vector<QVariant> values = {
        timeText(e.at),
        qs(e.station),
        qs(e.program),
        qs(e.runId),
        QString::fromUtf8(resultText(e.result).data(),
                          static_cast<qsizetype>(resultText(e.result).size())),
        qs(e.scope),
        qs(e.reason),
        qs(e.razao),
        qs(e.email),
        qs(e.recipients),
        qs(documentsText(e.documents)),
        qs(e.subject),
        qs(e.messageId),
        qs(e.reply),
        qs(searchText(e)),
    };
    if (!query.prepare(kInsert)) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
}

int ErpTableStore::removeBefore(const QDateTime& cutoff) {
    QSqlQuery query(connection_);
    if (!query.prepare(QStringLiteral("delete from lembrix_envios where momento < ?"))) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    query.addBindValue(timeText(cutoff));
    if (!query.exec()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    return query.numRowsAffected();
}

std::vector<Entry> ErpTableStore::entries(const Filter& filter, int offset, int limit) {
    std::vector<Entry> rows;
    const Condition c = conditionOf(filter);
    QSqlQuery query(connection_);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("select ") + kColumns +
                       QStringLiteral(" from lembrix_envios") + c.sql +
                       QStringLiteral(" order by momento desc, id desc limit ? offset ?"))) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    for (const QString& value : c.values) {
        query.addBindValue(value);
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

int ErpTableStore::count(const Filter& filter) {
    const Condition c = conditionOf(filter);
    QSqlQuery query(connection_);
    if (!query.prepare(QStringLiteral("select count(*) from lembrix_envios") + c.sql)) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    for (const QString& value : c.values) {
        query.addBindValue(value);
    }
    if (!query.exec() || !query.next()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    return query.value(0).toInt();
}

void ErpTableStore::visit(const Filter& filter, const std::function<void(const Entry&)>& each) {
    const Condition c = conditionOf(filter);
    QSqlQuery query(connection_);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("select ") + kColumns +
                       QStringLiteral(" from lembrix_envios") + c.sql +
                       QStringLiteral(" order by momento desc, id desc"))) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    for (const QString& value : c.values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        throw Error("Histórico (" + where() + "): " + query.lastError().text().toStdString());
    }
    while (query.next()) {
        each(entryOf(query));
    }
}

}  // namespace lembrix::history
