// The CSV export as Brazilian spreadsheets and Python's csv module read it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <fstream>
#include <sstream>

#include "history/csv.h"
#include "history/historyfixture.h"
#include "history/sqlitestore.h"
#include "support/childprocess.h"
#include "support/files.h"
#include "testing/tempdir.h"

namespace lembrix::history {
namespace {

using test::entryAt;
using test::utc;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::vector<std::vector<std::string>> readWithPython(const std::filesystem::path& file) {
    std::string output;
    const int status = testsupport::ChildProcess::run(
        {"/usr/bin/python3", LEMBRIX_SOURCE_DIR "/tests/history/read_csv.py", file.string()},
        &output);
    EXPECT_EQ(status, 0) << output;
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : QJsonDocument::fromJson(QByteArray::fromStdString(output)).array()) {
        std::vector<std::string> fields;
        for (const auto& field : row.toArray()) {
            fields.push_back(field.toString().toStdString());
        }
        rows.push_back(fields);
    }
    return rows;
}

TEST(HistoryCsvTest, PythonReadsEveryFieldWithItsAccents) {
    testbed::TempDir dir;
    SqliteStore store(dir.path() / "historico.sqlite");
    Entry awkward = entryAt(utc(2026, 12, 1, 15, 4), "Distribuidora São João; Filial \"Centro\"",
                            "joão@ação.test", {101, 102}, Result::Falhou);
    awkward.documents[0].valor = 1234.5;
    awkward.documents[1].parcela = 3;
    awkward.scope = "lembrete";
    awkward.reason = "Erro ao disparar email. Erro: 550 recusado\r\n550 5.1.1 não existe";
    awkward.reply = "550 5.1.1 não existe";
    store.record(awkward);
    Entry formula = entryAt(utc(2026, 12, 1, 16), "=HYPERLINK(\"http://x\")", "f@x.test", {7});
    store.record(formula);

    const auto csv = dir.path() / "historico.csv";
    {
        std::ofstream out(csv, std::ios::binary);
        EXPECT_EQ(exportCsv(store, {}, out), 2);
    }
    const std::string bytes = testsupport::readFileBytes(csv);
    EXPECT_THAT(bytes, StartsWith("\xEF\xBB\xBF"
                                  "Data/hora;Resultado;Cliente;"));
    // Every line ends with CR LF (the reason's own line break is inside quotes).
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");

    const auto rows = readWithPython(csv);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_THAT(rows[0], ElementsAre("Data/hora", "Resultado", "Cliente", "E-mail", "Destinatários",
                                     "Documento", "Parcela", "Vencimento", "Valor", "Assunto",
                                     "Message-ID", "Resposta do servidor", "Escopo da falha",
                                     "Motivo", "Estação", "Programa", "Execução"));
    // Newest first; local time (the tests run three hours behind UTC).
    EXPECT_EQ(rows[1][0], "01/12/2026 13:00:00");
    // Kept from being a formula by a character that shows nothing: no apostrophe in the cell.
    EXPECT_EQ(rows[1][2], "\u200B=HYPERLINK(\"http://x\")");
    const std::vector<std::string>& r = rows[2];
    EXPECT_EQ(r[0], "01/12/2026 12:04:00");
    EXPECT_EQ(r[1], "falhou");
    EXPECT_EQ(r[2], "Distribuidora São João; Filial \"Centro\"");
    EXPECT_EQ(r[3], "joão@ação.test");
    EXPECT_EQ(r[5], "101; 102");
    EXPECT_EQ(r[6], "1; 3");
    EXPECT_EQ(r[7], "03/12/2026; 03/12/2026");
    EXPECT_EQ(r[8], "1234,50; 10,50");
    EXPECT_EQ(r[11], "550 5.1.1 não existe");
    EXPECT_EQ(r[12], "lembrete");
    EXPECT_EQ(r[13], "Erro ao disparar email. Erro: 550 recusado\r\n550 5.1.1 não existe");
    EXPECT_EQ(r[14], "estacao-1");
    EXPECT_EQ(r[15], "lembrix-dispatch");
}

// One line per document: a grouped message's documents, due dates and amounts each in a field
// of its own (amounts a spreadsheet sums), the attempt's other fields repeated; an attempt
// without documents keeps one line. Every text a spreadsheet would take for a formula starts
// with an invisible character, never an apostrophe.
TEST(HistoryCsvTest, PerDocumentLinesCarryOneAmountEach) {
    testbed::TempDir dir;
    SqliteStore store(dir.path() / "historico.sqlite");
    Entry grouped = entryAt(utc(2026, 12, 1, 15), "Ana", "ana@x.test", {101, 104, 105});
    grouped.documents[0].valor = 1234.5;
    grouped.documents[1].valor = 20;
    grouped.documents[2].parcela = 2;
    grouped.reply = "250 2.0.0 Ok: queued as 4Bx3c";
    store.record(grouped);
    Entry none = entryAt(utc(2026, 12, 1, 16), "+55 Bruno", "@bruno");
    none.documents.clear();
    none.reason = "-recusado";
    none.subject = "\t=1+1";
    store.record(none);

    const auto csv = dir.path() / "documentos.csv";
    {
        std::ofstream out(csv, std::ios::binary);
        EXPECT_EQ(exportCsv(store, {}, out, CsvLayout::PerDocument), 2);
    }
    const auto rows = readWithPython(csv);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1][2], "\u200B+55 Bruno");
    EXPECT_EQ(rows[1][3], "\u200B@bruno");
    EXPECT_EQ(rows[1][5], "");
    EXPECT_EQ(rows[1][9], "\u200B\t=1+1");
    EXPECT_EQ(rows[1][13], "\u200B-recusado");
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(rows[i][2], "Ana");
        EXPECT_EQ(rows[i][11], "250 2.0.0 Ok: queued as 4Bx3c");
    }
    EXPECT_EQ(rows[2][5], "101");
    EXPECT_EQ(rows[3][5], "104");
    EXPECT_EQ(rows[4][5], "105");
    EXPECT_EQ(rows[4][6], "2");
    EXPECT_EQ(rows[2][7], "03/12/2026");
    EXPECT_EQ(rows[2][8], "1234,50");
    EXPECT_EQ(rows[3][8], "20,00");
    for (const auto& row : rows) {
        for (const std::string& field : row) {
            EXPECT_FALSE(field.starts_with("'")) << field;
        }
    }

    // An export stopped by its caller after the first attempt.
    std::ostringstream stopped;
    std::vector<int> counts;
    EXPECT_EQ(exportCsv(store, {}, stopped, CsvLayout::PerAttempt,
                        [&counts](int written) {
                            counts.push_back(written);
                            return false;
                        }),
              1);
    EXPECT_THAT(counts, ElementsAre(1));
}

// Only the filter's rows, and a heading even when none passes.
TEST(HistoryCsvTest, ExportFollowsTheFilter) {
    testbed::TempDir dir;
    SqliteStore store(dir.path() / "historico.sqlite");
    store.record(entryAt(utc(2026, 12, 1, 15), "Ana", "ana@x.test", {1}));
    store.record(entryAt(utc(2026, 12, 1, 16), "Bruno", "bruno@x.test", {2}));
    std::ostringstream some;
    EXPECT_EQ(exportCsv(store, {std::nullopt, std::nullopt, "bruno"}, some), 1);
    EXPECT_NE(some.str().find("Bruno"), std::string::npos);
    EXPECT_EQ(some.str().find("Ana"), std::string::npos);
    std::ostringstream none;
    EXPECT_EQ(exportCsv(store, {std::nullopt, std::nullopt, "ninguém"}, none), 0);
    EXPECT_THAT(none.str(), StartsWith("\xEF\xBB\xBF"
                                       "Data/hora;"));
}

}  // namespace
}  // namespace lembrix::history
