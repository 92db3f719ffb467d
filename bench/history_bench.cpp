// The history on a table of 100,000 attempts: the page's query (the count and the first window
// of rows for a search, or for a week) and the CSV export of the whole table.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "history/csv.h"
#include "history/sqlitestore.h"

namespace {

using lembrix::history::Entry;
using lembrix::history::Filter;
using lembrix::history::SqliteStore;

constexpr int kRows = 100000;
constexpr int kCustomers = 2000;
constexpr int kWindow = 200;

// One file for the whole program, filled once: 2,000 customers reminded over a year.
class Table {
  public:
    Table() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lembrix-history-bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        store_ = std::make_unique<SqliteStore>(dir_ / "historico.sqlite");
        const QDateTime start(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC);
        std::vector<Entry> rows;
        rows.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            const int customer = i % kCustomers;
            Entry e;
            e.at = start.addSecs(static_cast<qint64>(i) * 315);
            e.station = "estacao-01";
            e.program = i % 3 == 0 ? "janela" : "lembrix-dispatch";
            e.runId = "run-" + std::to_string(i / 40);
            e.result =
                i % 50 == 0 ? lembrix::history::Result::Falhou : lembrix::history::Result::Enviado;
            e.razao = "Cliente " + std::to_string(customer) + " Comércio de Alimentos Ltda";
            e.email = "financeiro" + std::to_string(customer) + "@cliente.test";
            e.recipients = e.email;
            e.documents.push_back({static_cast<std::uint32_t>(100000 + i), 1, 150.0 + customer,
                                   e.at.date().addDays(3)});
            e.subject = "Aviso de vencimento";
            e.messageId = "<" + std::to_string(i) + ".lembrix@empresa.test>";
            e.reply = "250 2.0.0 Ok: queued as 4Bx" + std::to_string(i);
            rows.push_back(std::move(e));
        }
        store_->recordAll(rows);
    }
    ~Table() {
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    SqliteStore& store() { return *store_; }
    [[nodiscard]] std::filesystem::path file() const { return dir_ / "historico.sqlite"; }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<SqliteStore> store_;
};

Table& tableOf() {
    static Table instance;
    return instance;
}

SqliteStore& table() {
    return tableOf().store();
}

// The page after the operator typed a customer's name: how many rows, and the first window.
void BM_PageQuerySearch(benchmark::State& state) {
    SqliteStore& store = table();
    const Filter filter{std::nullopt, std::nullopt, "cliente 1234 comercio"};
    for (auto _ : state) {
        const int count = store.count(filter);
        const std::vector<Entry> rows = store.entries(filter, 0, kWindow);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_PageQuerySearch)->Unit(benchmark::kMillisecond);

// The page as it opens: the last week, no search.
void BM_PageQueryWeek(benchmark::State& state) {
    SqliteStore& store = table();
    const Filter filter{QDate(2026, 12, 1), QDate(2026, 12, 7), ""};
    for (auto _ : state) {
        const int count = store.count(filter);
        const std::vector<Entry> rows = store.entries(filter, 0, kWindow);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_PageQueryWeek)->Unit(benchmark::kMillisecond);

// "Exportar CSV" of the whole table.
void BM_CsvExport(benchmark::State& state) {
    SqliteStore& store = table();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        const int rows = lembrix::history::exportCsv(store, {}, out);
        bytes = out.str().size();
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CsvExport)->Unit(benchmark::kMillisecond);

// A run opening the file: with the check of its pages (bounded by SqliteStore::kCheckBound), and
// without, as the readers open it.
void BM_RunOpensTheFile(benchmark::State& state) {
    const std::filesystem::path file = tableOf().file();
    const auto check = state.range(0) != 0 ? SqliteStore::Check::Pages : SqliteStore::Check::None;
    for (auto _ : state) {
        SqliteStore store(file, check);
        benchmark::DoNotOptimize(&store);
    }
}
BENCHMARK(BM_RunOpensTheFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
