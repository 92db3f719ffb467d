// The embedded history on real SQLite files: the file and its folders, the schema and its
// upgrade, retention, and the query behind the page and --history.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "history/historyfixture.h"
#include "history/sqlitestore.h"
#include "testing/tempdir.h"
#include "textutil/error.h"

namespace lembrix::history {
namespace {

namespace fs = std::filesystem;
using test::entryAt;
using test::utc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Straight SQL on the file, beside the store, to set up and inspect what the store must meet.
class RawFile {
  public:
    explicit RawFile(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    }
    ~RawFile() { sqlite3_close(db_); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message != nullptr ? message : "") << "\n"
            << sql;
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
        std::string out;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* value = sqlite3_column_text(statement, 0);
            out += (out.empty() ? "" : ",") +
                   std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "");
        }
        sqlite3_finalize(statement);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

class SqliteStoreTest : public ::testing::Test {
  protected:
    [[nodiscard]] fs::path file() const {
        return dir_.path() / "dados" / "lembrix" / "historico.sqlite";
    }

    testbed::TempDir dir_;
};

// Customer data: the file is the owner's alone whatever the umask, and so are the folders made
// for it; the file is in WAL mode at the current schema with its two indexes.
TEST_F(SqliteStoreTest, NewFileIsPrivateAtTheCurrentSchema) {
    const mode_t old = ::umask(0);
    {
        SqliteStore store(file());
        store.record(entryAt(utc(2026, 12, 1, 12), "Ana", "ana@x.test"));
    }
    ::umask(old);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(file().parent_path()), 0700u);
    EXPECT_EQ(modeOf(file().parent_path().parent_path()), 0700u);
    RawFile raw(file());
    EXPECT_EQ(raw.text("pragma user_version"), std::to_string(SqliteStore::kSchemaVersion));
    EXPECT_EQ(raw.text("pragma journal_mode"), "wal");
    EXPECT_EQ(raw.text("select name from sqlite_master where type = 'index' order by name"),
              "envios_momento,envios_razao");
}

// An existing file keeps its mode: the store narrows only what it creates.
TEST_F(SqliteStoreTest, ExistingFileKeepsItsMode) {
    fs::create_directories(file().parent_path());
    { RawFile raw(file()); }
    fs::permissions(file(), fs::perms(0640));
    SqliteStore store(file());
    EXPECT_EQ(modeOf(file()), 0640u);
}

// Every field comes back as it was recorded, several documents included.
TEST_F(SqliteStoreTest, EntryComesBackWhole) {
    SqliteStore store(file());
    Entry e = entryAt(utc(2026, 12, 1, 12, 30), "Distribuidora Ação; \"Filial\"",
                      "a@x.test; b@x.test", {101, 102, 103}, Result::Falhou);
    e.at = e.at.addMSecs(123);
    e.scope = "lembrete";
    e.reason = "Erro ao disparar email. Erro: 550 5.1.1 no such user\r\n550 5.1.1 no such user";
    e.documents[1].parcela = 7;
    e.documents[1].valor = 1234.5;
    store.record(e);
    const std::vector<Entry> rows = store.entries({}, 0, 10);
    ASSERT_EQ(rows.size(), 1u);
    Entry expected = e;
    expected.id = rows[0].id;
    EXPECT_GT(rows[0].id, 0);
    EXPECT_EQ(rows[0], expected);
}

// A file of the first schema (no search column) is upgraded in place: its rows stay and are
// found by the search; a file of a newer schema is refused, untouched.
TEST_F(SqliteStoreTest, OlderSchemaIsUpgradedInPlaceNewerRefused) {
    fs::create_directories(file().parent_path());
    {
        RawFile raw(file());
        raw.exec(
            "create table envios (id integer primary key, momento text not null, estacao text "
            "not null, programa text not null, execucao text not null, resultado text not null, "
            "escopo text not null default '', motivo text not null default '', razao text not "
            "null, email text not null, destinatarios text not null, documentos text not null, "
            "assunto text not null, message_id text not null, resposta text not null);"
            "create index envios_momento on envios (momento);"
            "insert into envios values (7, '2026-11-30T10:00:00.000Z', 'velha', 'janela', 'r0', "
            "'enviado', '', '', 'João Antônio', 'joao@x.test', 'joao@x.test', "
            "'555;2;99.90;2026-12-02', 'Aviso', '<a@b>', '250 ok');"
            "pragma user_version = 1;");
    }
    {
        SqliteStore store(file());
        const std::vector<Entry> found =
            store.entries({std::nullopt, std::nullopt, "JOAO ANTONIO"}, 0, 10);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].id, 7);
        EXPECT_EQ(found[0].at, utc(2026, 11, 30, 10));
        EXPECT_THAT(found[0].documents, ElementsAre(Document{555, 2, 99.9, QDate(2026, 12, 2)}));
        EXPECT_EQ(store.count({std::nullopt, std::nullopt, "555"}), 1);
    }
    RawFile raw(file());
    EXPECT_EQ(raw.text("pragma user_version"), "2");
    raw.exec("pragma user_version = 9");
    try {
        SqliteStore newer(file());
        FAIL() << "a newer schema was opened";
    } catch (const Error& error) {
        EXPECT_THAT(error.what(), HasSubstr("versão mais nova"));
        EXPECT_THAT(error.what(), HasSubstr(file().string()));
    }
    EXPECT_EQ(raw.text("select count(*) from envios"), "1");
}

// Something that is not a database is an error that names the file, not an empty history.
TEST_F(SqliteStoreTest, FileThatIsNoDatabaseIsAnError) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << "não sou um banco de dados, só texto\n";
    EXPECT_THROW(SqliteStore{file()}, Error);
}

// What goes wrong with the file reads as a cause and the next step in Portuguese, SQLite's own
// words after them: another kind of file, a file partly overwritten (found by a run's check of
// its pages, before any reading fails on them), a disk that cannot take more.
TEST_F(SqliteStoreTest, FaultsOfTheFileSayTheCauseAndWhatToDo) {
    const auto failure = [](const std::function<void()>& open) {
        try {
            open();
        } catch (const Error& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << "não sou um banco de dados, só texto, mas tenho mais de cem bytes "
                             "para que o SQLite leia um cabeçalho inteiro e o recuse por inteiro\n";
    const std::string foreign = failure([this] { SqliteStore store(file()); });
    EXPECT_THAT(foreign, HasSubstr("não é um histórico do Lembrix"));
    EXPECT_THAT(foreign, HasSubstr("Mova-o para outra pasta ou renomeie-o"));
    EXPECT_THAT(foreign, HasSubstr("(SQLite: file is not a database)"));
    fs::remove(file());

    // A history of some pages, two of them overwritten in the middle.
    {
        SqliteStore store(file());
        std::vector<Entry> rows;
        for (int i = 0; i < 400; ++i) {
            Entry e = entryAt(utc(2026, 11, 1 + i % 28, 9), "Cliente " + std::to_string(i),
                              "c" + std::to_string(i) + "@x.test", {static_cast<std::uint32_t>(i)});
            e.reason = std::string(300, static_cast<char>('a' + i % 26));
            rows.push_back(e);
        }
        store.recordAll(rows);
        RawFile(file()).exec("pragma wal_checkpoint(truncate)");
    }
    const auto size = fs::file_size(file());
    ASSERT_GT(size, 40u * 4096u);
    {
        std::fstream damage(file(), std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(static_cast<std::streamoff>(size / 2));
        const std::string garbage(8192, '\x5A');
        damage.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // Reading the first rows goes unhurt; a run's check finds the damage at once.
    EXPECT_NO_THROW(SqliteStore{file()});
    const std::string damaged =
        failure([this] { SqliteStore store(file(), SqliteStore::Check::Pages); });
    EXPECT_THAT(damaged, HasSubstr("o arquivo está danificado. Mova-o para outra pasta"));
    EXPECT_THAT(damaged, HasSubstr(file().string()));
    fs::remove(file());

    // A disk that fills up: a small file system of its own, where the system lets us make one.
    const fs::path small = dir_.path() / "pequeno";
    fs::create_directories(small);
    if (std::system(
            ("mount -t tmpfs -o size=96k tmpfs " + small.string() + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no tmpfs of our own here (needs root): the full disk is not tried";
    }
    std::string full;
    {
        SqliteStore store(small / "historico.sqlite");
        full = failure([&store] {
            for (int i = 0; i < 2000; ++i) {
                Entry e = entryAt(utc(2026, 11, 2, 9), "Cliente", "c@x.test", {1});
                e.reason = std::string(2000, 'x');
                store.record(e);
            }
        });
    }
    EXPECT_EQ(std::system(("umount " + small.string()).c_str()), 0);
    EXPECT_THAT(full, HasSubstr("o disco está cheio. Libere espaço na pasta " + small.string()));
    EXPECT_THAT(full, HasSubstr("(SQLite: database or disk is full)"));
}

// Retention removes the rows before the cutoff, and only those.
TEST_F(SqliteStoreTest, RemoveBeforeKeepsTheRecentRows) {
    SqliteStore store(file());
    store.record(entryAt(utc(2026, 10, 1, 9), "Velho", "v@x.test", {1}));
    store.record(entryAt(utc(2026, 11, 30, 23, 59), "Limite", "l@x.test", {2}));
    store.record(entryAt(utc(2026, 12, 1, 0), "Novo", "n@x.test", {3}));
    EXPECT_EQ(store.removeBefore(utc(2026, 12, 1, 0)), 2);
    const std::vector<Entry> rows = store.entries({}, 0, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].razao, "Novo");
}

// The page's queries: the date range (local days, both ends included; the tests run in
// America/Sao_Paulo, three hours behind UTC), the search, newest first, and windows of rows.
class SqliteQueryTest : public SqliteStoreTest {
  protected:
    void SetUp() override {
        store_ = std::make_unique<SqliteStore>(file());
        std::vector<Entry> rows = {
            // 30/11 22:00 local time, though 01/12 in UTC.
            entryAt(utc(2026, 12, 1, 1), "Ana Souza", "ana@cliente.test", {101}),
            entryAt(utc(2026, 12, 1, 13), "JOÃO Conceição", "joao@cliente.test", {1101}),
            entryAt(utc(2026, 12, 2, 2, 59), "Bruno 100% Lima", "bruno_l@cliente.test", {202, 203}),
            // 02/12 00:00 local time.
            entryAt(utc(2026, 12, 2, 3), "Carla Dias", "carla@outro.test", {303}),
        };
        rows[2].recipients = "redirecionado@empresa.test";
        store_->recordAll(rows);
    }

    std::vector<std::string> names(const Filter& filter, int offset = 0, int limit = 100) {
        std::vector<std::string> out;
        for (const Entry& e : store_->entries(filter, offset, limit)) {
            out.push_back(e.razao);
        }
        EXPECT_EQ(store_->count(filter), static_cast<int>(store_->entries(filter, 0, 1000).size()));
        return out;
    }

    std::unique_ptr<SqliteStore> store_;
};

struct QueryCase {
    const char* name;
    Filter filter;
    std::vector<std::string> expected;
};

class SqliteFilterTest : public SqliteQueryTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(SqliteFilterTest, FindsTheRowsNewestFirst) {
    std::vector<std::string> seen;
    store_->visit(GetParam().filter, [&](const Entry& e) { seen.push_back(e.razao); });
    EXPECT_EQ(seen, GetParam().expected);
    EXPECT_EQ(names(GetParam().filter), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteFilterTest,
    ::testing::Values(
        QueryCase{
            "Everything", {}, {"Carla Dias", "Bruno 100% Lima", "JOÃO Conceição", "Ana Souza"}},
        QueryCase{"OneLocalDay",
                  {QDate(2026, 12, 1), QDate(2026, 12, 1), ""},
                  {"Bruno 100% Lima", "JOÃO Conceição"}},
        QueryCase{"FromOnly", {QDate(2026, 12, 2), std::nullopt, ""}, {"Carla Dias"}},
        QueryCase{"ToOnly", {std::nullopt, QDate(2026, 11, 30), ""}, {"Ana Souza"}},
        QueryCase{"CustomerWithoutAccentsOrCase",
                  {std::nullopt, std::nullopt, "joao conceicao"},
                  {"JOÃO Conceição"}},
        QueryCase{
            "CustomerWithAccents", {std::nullopt, std::nullopt, "Conceição"}, {"JOÃO Conceição"}},
        QueryCase{"Email", {std::nullopt, std::nullopt, "@outro.test"}, {"Carla Dias"}},
        QueryCase{"Recipient", {std::nullopt, std::nullopt, "redirecionado@"}, {"Bruno 100% Lima"}},
        QueryCase{"DocumentNumber", {std::nullopt, std::nullopt, "203"}, {"Bruno 100% Lima"}},
        QueryCase{"DocumentNumberInsideAnother",
                  {std::nullopt, std::nullopt, "101"},
                  {"JOÃO Conceição", "Ana Souza"}},
        // The LIKE wildcards of the text are plain characters.
        QueryCase{"PercentIsText", {std::nullopt, std::nullopt, "a%a"}, {}},
        QueryCase{
            "PercentMatchesItself", {std::nullopt, std::nullopt, "100% l"}, {"Bruno 100% Lima"}},
        QueryCase{"UnderscoreIsText", {std::nullopt, std::nullopt, "a_s"}, {}},
        QueryCase{
            "UnderscoreMatchesItself", {std::nullopt, std::nullopt, "o_l@"}, {"Bruno 100% Lima"}},
        QueryCase{"SearchAndRange",
                  {QDate(2026, 12, 1), QDate(2026, 12, 2), "cliente"},
                  {"Bruno 100% Lima", "JOÃO Conceição"}},
        QueryCase{"NothingMatches", {std::nullopt, std::nullopt, "zzz"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows of rows follow one another without a gap or a repeat, also among rows of one moment.
TEST_F(SqliteQueryTest, WindowsOfRowsCoverTheFilterOnce) {
    std::vector<Entry> same;
    for (std::uint32_t n = 1; n <= 5; ++n) {
        same.push_back(entryAt(utc(2026, 12, 3, 12), "Mesmo Momento " + std::to_string(n),
                               "m@x.test", {900 + n}));
    }
    store_->recordAll(same);
    const Filter filter{std::nullopt, std::nullopt, "mesmo momento"};
    EXPECT_EQ(store_->count(filter), 5);
    std::vector<std::string> pages;
    for (int offset = 0; offset < 6; offset += 2) {
        for (const std::string& name : names(filter, offset, 2)) {
            pages.push_back(name);
        }
    }
    EXPECT_THAT(pages, ElementsAre("Mesmo Momento 5", "Mesmo Momento 4", "Mesmo Momento 3",
                                   "Mesmo Momento 2", "Mesmo Momento 1"));
    EXPECT_TRUE(store_->entries(filter, 5, 2).empty());
}

}  // namespace
}  // namespace lembrix::history
