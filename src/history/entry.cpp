/*
 * Supports the history's storage and search. Results map to and from their stored words, and texts
 * are folded to a case- and accent-free form for searching. Documents round-trip through a text
 * with one line per document, and a Filter becomes UTC bounds and an escaped LIKE pattern.
 */
#include "history/entry.h"

#include <QString>
#include <QStringList>
#include <array>
#include <utility>

namespace lembrix::history {

namespace {

constexpr std::array<std::pair<Result, std::string_view>, 7> kResults{{
    {Result::Enviado, "enviado"},
    {Result::Falhou, "falhou"},
    {Result::Adiado, "adiado"},
    {Result::Redirecionado, "redirecionado"},
    {Result::Teste, "teste"},
    {Result::Simulado, "simulado"},
    {Result::TesteCancelado, "teste cancelado"},
}};

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string_view resultText(Result result) {
    for (const auto& [value, text] : kResults) {
        if (value == result) {
            return text;
        }
    }
    return "falhou";
}

std::optional<Result> resultFromText(std::string_view text) {
    for (const auto& [value, word] : kResults) {
        // Exact, case-sensitive match: "Enviado" gives nullopt.
        if (word == text) {
            return value;
        }
    }
    return std::nullopt;
}

std::string searchKey(std::string_view text) {
    // Compatibility decomposition splits "ã" into "a" and its tilde, which is dropped.
    const QString decomposed = qs(text).normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing) {
            out += c;
        }
    }
    // Case folding runs after the marks are gone, so "JOÃO" and "joão" both end as "joao".
    return out.toCaseFolded().toStdString();
}

std::string searchText(const Entry& entry) {
    // Each folded text is followed by a line break and each document number by a space. "João",
    // "x@y", no recipients and documents 10 and 11 give "joao\nx@y\n\n10 11 ".
    std::string text = searchKey(entry.razao) + "\n" + searchKey(entry.email) + "\n" +
                       searchKey(entry.recipients) + "\n";
    for (const Document& document : entry.documents) {
        text += std::to_string(document.numero) + " ";
    }
    return text;
}

std::string documentsText(const std::vector<Document>& documents) {
    std::string text;
    for (const Document& d : documents) {
        if (!text.empty()) {
            text += '\n';
        }
        // The amount keeps a decimal point, not a comma, so the ';' split in documentsFromText
        // sees exactly four fields: 10;2;1234.50;yyyy-mm-dd.
        text += std::to_string(d.numero) + ";" + std::to_string(d.parcela) + ";" +
                QString::number(d.valor, 'f', 2).toStdString() + ";" +
                d.vencimento.toString(Qt::ISODate).toStdString();
    }
    return text;
}

std::vector<Document> documentsFromText(std::string_view text) {
    std::vector<Document> documents;
    for (const QString& line : qs(text).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(';');
        if (fields.size() != 4) {
            continue;
        }
        bool numero = false;
        bool parcela = false;
        bool valor = false;
        Document d;
        d.numero = fields[0].toUInt(&numero);
        d.parcela = fields[1].toUInt(&parcela);
        d.valor = fields[2].toDouble(&valor);
        d.vencimento = QDate::fromString(fields[3], Qt::ISODate);
        // The due date is not checked, so an unreadable one is kept as an invalid QDate. A numero,
        // parcela or valor that fails to read, such as -1 for toUInt, drops the line.
        if (numero && parcela && valor) {
            documents.push_back(d);
        }
    }
    return documents;
}

QDateTime rangeStart(const Filter& filter) {
    if (!filter.from || !filter.from->isValid()) {
        return {};
    }
    return filter.from->startOfDay().toUTC();
}

QDateTime rangeEnd(const Filter& filter) {
    if (!filter.to || !filter.to->isValid()) {
        return {};
    }
    // The next day's start makes the end exclusive, so every moment of the last local day passes.
    return filter.to->addDays(1).startOfDay().toUTC();
}

std::string likePattern(const std::string& search) {
    std::string pattern = "%";
    for (const char c : searchKey(search)) {
        // Escaping runs on the folded text, the form searchText holds: "50%_a" gives "%50!%!_a%",
        // and an empty search gives "%%".
        if (c == '%' || c == '_' || c == '!') {
            pattern += '!';
        }
        pattern += c;
    }
    return pattern + "%";
}

}  // namespace lembrix::history
