/*
 * Turns history entries into semicolon-separated lines. CsvWriter writes the byte-order mark and
 * heading when it is built, then one or more lines per entry. Each field goes through csvField,
 * and free text goes through textField first. exportCsv drives a writer over the store's matching
 * entries and can stop early through its callback.
 */
#include "history/csv.h"

#include <QString>
#include <array>

namespace lembrix::history {

namespace {

// Seventeen names, in the order of the fields that write builds. A column added here must be added
// there at the same place.
constexpr std::array<const char*, 17> kHeading = {
    "Data/hora",       "Resultado",  "Cliente", "E-mail",   "Destinatários", "Documento",
    "Parcela",         "Vencimento", "Valor",   "Assunto",  "Message-ID",    "Resposta do servidor",
    "Escopo da falha", "Motivo",     "Estação", "Programa", "Execução"};

// A text of the ERP or of a server, kept from being read as a formula by a character that
// shows nothing.
std::string textField(const std::string& text) {
    // Example: "-5" is written as U+200B followed by -5. A leading tab or line break also makes
    // csvField quote the result.
    if (!text.empty() &&
        (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@' ||
         text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
        return csvField("\u200B" + text);
    }
    return csvField(text);
}

// Stops an export from inside the store's visit.
struct Stopped {};

}  // namespace

std::string csvField(std::string_view text) {
    // Quotes only when needed and doubles each quote: ab"c becomes "ab""c", while abc passes
    // through unchanged.
    if (text.find_first_of(";\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    return out + "\"";
}

std::string csvAmount(double value) {
    // Two fixed decimals with the point swapped for a comma: 1234.5 gives 1234,50. No thousands
    // separator is added.
    return QString::number(value, 'f', 2).replace('.', ',').toStdString();
}

CsvWriter::CsvWriter(std::ostream& out, CsvLayout layout) : out_(out), layout_(layout) {
    out_ << "\xEF\xBB\xBF";
    std::string line;
    for (const char* name : kHeading) {
        line += (line.empty() ? "" : ";") + csvField(name);
    }
    out_ << line << "\r\n";
}

void CsvWriter::write(const Entry& e) {
    const auto line = [this, &e](const std::string& numeros, const std::string& parcelas,
                                 const std::string& vencimentos, const std::string& valores) {
        const std::array<std::string, 17> fields = {
            csvField(
                e.at.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")).toStdString()),
            csvField(resultText(e.result)),
            textField(e.razao),
            textField(e.email),
            textField(e.recipients),
            csvField(numeros),
            csvField(parcelas),
            csvField(vencimentos),
            csvField(valores),
            textField(e.subject),
            textField(e.messageId),
            textField(e.reply),
            textField(e.scope),
            textField(e.reason),
            textField(e.station),
            textField(e.program),
            textField(e.runId),
        };
        std::string text;
        for (const std::string& field : fields) {
            if (!text.empty()) {
                text += ';';
            }
            text += field;
        }
        out_ << text << "\r\n";
    };
    const auto day = [](const Document& d) {
        return d.vencimento.toString(QStringLiteral("dd/MM/yyyy")).toStdString();
    };
    // PerDocument writes one line per document but counts one row per entry. An entry with no
    // documents takes the joined branch, whose four document fields are then empty.
    if (layout_ == CsvLayout::PerDocument && !e.documents.empty()) {
        for (const Document& d : e.documents) {
            line(std::to_string(d.numero), std::to_string(d.parcela), day(d), csvAmount(d.valor));
        }
    } else {
        std::string numeros;
        std::string parcelas;
        std::string vencimentos;
        std::string valores;
        for (const Document& d : e.documents) {
            // The gap is judged from numeros alone, which serves all four because std::to_string
            // never returns empty. The "; " separator makes csvField quote the joined fields:
            // documents 10 and 11 give "10; 11".
            const char* gap = numeros.empty() ? "" : "; ";
            numeros += gap + std::to_string(d.numero);
            parcelas += gap + std::to_string(d.parcela);
            vencimentos += gap + day(d);
            valores += gap + csvAmount(d.valor);
        }
        line(numeros, parcelas, vencimentos, valores);
    }
    ++rows_;
}

int exportCsv(Store& store, const Filter& filter, std::ostream& out, CsvLayout layout,
              const std::function<bool(int)>& each) {
    CsvWriter writer(out, layout);
    // Stopped is thrown from the callback to leave the visit early and is caught here. A stopped
    // export returns the rows written, including the one after which each returned false.
    try {
        store.visit(filter, [&writer, &each](const Entry& entry) {
            writer.write(entry);
            if (each && !each(writer.rows())) {
                throw Stopped{};
            }
        });
    } catch (const Stopped&) {
    }
    return writer.rows();
}

}  // namespace lembrix::history
