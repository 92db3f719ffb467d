/*
 * Renders history entries as a fixed-width text table. Each Entry becomes a row of eight strings,
 * and a heading row is put first. Every column is padded to its widest cell, measured in
 * characters, and trailing blanks are cut from each line. An empty list prints one line instead.
 */
#include "history/table.h"

#include <QString>
#include <algorithm>
#include <array>
#include <string>

namespace lembrix::history {

namespace {

constexpr std::size_t kColumns = 8;
using Row = std::array<std::string, kColumns>;

// A text on one line: line breaks and other control characters become blanks.
std::string oneLine(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only bytes below 0x20 and DEL are replaced; UTF-8 bytes of accented letters are 0x80 or
        // above and pass unchanged.
        out += byte < 0x20 || byte == 0x7F ? ' ' : c;
    }
    return out;
}

// Characters, not bytes, so that accents keep the columns straight.
std::size_t width(const std::string& text) {
    // Counts UTF-16 units of the decoded text, so "é" (two bytes) counts as 1.
    return static_cast<std::size_t>(QString::fromStdString(text).size());
}

Row rowOf(const Entry& e) {
    std::string documents;
    for (const Document& d : e.documents) {
        // Documents are joined as "numero/parcela" pairs, e.g. "12/1, 12/2".
        documents += (documents.empty() ? "" : ", ") + std::to_string(d.numero) + "/" +
                     std::to_string(d.parcela);
    }
    // For Falhou and Adiado the detail is the reason, with its scope in front; for other results
    // it is the server's reply, with any scope and reason added in parentheses.
    std::string detail = e.result == Result::Falhou || e.result == Result::Adiado
                             ? (e.scope.empty() ? "" : e.scope + ": ") + e.reason
                             : e.reply;
    if (!e.scope.empty() && e.result != Result::Falhou && e.result != Result::Adiado) {
        detail += " (" + e.scope + ": " + e.reason + ")";
    }
    return {e.at.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")).toStdString(),
            std::string(resultText(e.result)),
            oneLine(e.razao),
            oneLine(e.recipients),
            documents,
            oneLine(e.program),
            oneLine(e.messageId),
            oneLine(detail)};
}

}  // namespace

void writeTable(const std::vector<Entry>& rows, std::ostream& out) {
    if (rows.empty()) {
        out << "Nenhum envio no histórico.\n";
        return;
    }
    std::vector<Row> lines;
    lines.push_back({"Data/hora", "Resultado", "Cliente", "Destinatários", "Documentos", "Programa",
                     "Message-ID", "Resposta do servidor / motivo"});
    for (const Entry& e : rows) {
        lines.push_back(rowOf(e));
    }
    std::array<std::size_t, kColumns> widths{};
    for (const Row& row : lines) {
        for (std::size_t i = 0; i < kColumns; ++i) {
            widths[i] = std::max(widths[i], width(row[i]));
        }
    }
    for (const Row& row : lines) {
        std::string line;
        for (std::size_t i = 0; i < kColumns; ++i) {
            line += row[i];
            if (i + 1 < kColumns) {
                // widths[i] is the column's maximum, so this cannot underflow: widest 9, cell 5 →
                // 6 blanks.
                line += std::string(widths[i] - width(row[i]) + 2, ' ');
            }
        }
        // Empty trailing cells would leave padding behind, so it is stripped here.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out << line << '\n';
    }
}

}  // namespace lembrix::history
