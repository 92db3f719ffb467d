/*
 * Keeps the history in a local SQLite file, created 0600 inside 0700 folders before SQLite opens
 * it. The constructor opens the file, sets the busy timeout and WAL journaling, and can run a
 * time-bounded quick check. It then brings the schema up to date through user_version in one
 * immediate transaction. Statement wraps each prepared statement and turns failures into an Error
 * carrying problemText's Portuguese cause. Impl holds the handle, the path and one reusable insert
 * statement. Column lists and filter clauses come from rows.h, with moments kept as ISO UTC text.
 */
#include "history/sqlitestore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "history/rows.h"
#include "textutil/error.h"

namespace lembrix::history {

namespace fs = std::filesystem;

namespace {

// Each step takes the schema from the version before it to its own.
constexpr const char* kStep1 =
    "create table envios (\n"
    "  id integer primary key,\n"
    "  momento text not null,\n"
    "  estacao text not null,\n"
    "  programa text not null,\n"
    "  execucao text not null,\n"
    "  resultado text not null,\n"
    "  escopo text not null default '',\n"
    "  motivo text not null default '',\n"
    "  razao text not null,\n"
    "  email text not null,\n"
    "  destinatarios text not null,\n"
    "  documentos text not null,\n"
    "  assunto text not null,\n"
    "  message_id text not null,\n"
    "  resposta text not null\n"
    ");\n"
    "create index envios_momento on envios (momento);";
// The empty default keeps existing rows valid until fillSearchColumn writes their search text.
constexpr const char* kStep2 =
    "alter table envios add column busca text not null default '';\n"
    "create index envios_razao on envios (razao);";

// SQLite's words for what went wrong, with the operator's cause and next step before them.
std::string problemText(int code, const std::string& english, const fs::path& file) {
    std::string cause;
    // Masking with 0xFF reduces an extended code to its primary one, so SQLITE_IOERR_READ, for
    // instance, is handled as SQLITE_IOERR.
    switch (code & 0xFF) {
        case SQLITE_NOTADB:
            cause =
                "o arquivo não é um histórico do Lembrix (nem um banco SQLite). Mova-o para "
                "outra pasta ou renomeie-o: um histórico novo é criado no próximo disparo";
            break;
        case SQLITE_CORRUPT:
            cause =
                "o arquivo está danificado. Mova-o para outra pasta ou renomeie-o (guarde-o "
                "se precisar dos envios antigos): um histórico novo é criado no próximo "
                "disparo";
            break;
        case SQLITE_FULL:
            cause = "o disco está cheio. Libere espaço na pasta " + file.parent_path().string() +
                    " e tente de novo";
            break;
        case SQLITE_IOERR:
            cause =
                "o disco não leu ou não gravou o arquivo (erro de entrada e saída). Confira o "
                "disco (ou a pasta de rede) onde ele está";
            break;
        case SQLITE_CANTOPEN:
            cause = "não foi possível abrir o arquivo. Confira se a pasta " +
                    file.parent_path().string() + " existe e pode ser lida e gravada";
            break;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            cause =
                "sem permissão para gravar o arquivo. Confira o dono e as permissões dele e "
                "da pasta";
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            // Derived from kBusyTimeout so the text matches how long the handle actually waited;
            // the division by 1000 rounds down to whole seconds.
            cause = "o arquivo está ocupado por outro programa há mais de " +
                    std::to_string(SqliteStore::kBusyTimeout.count() / 1000) +
                    " s. Tente de novo em instantes";
            break;
        default:
            // Codes without an operator hint pass SQLite's English text through unchanged.
            return english;
    }
    return cause + " (SQLite: " + english + ")";
}

// The UTC time as the file keeps it: ISO 8601 with milliseconds, so that text order is time
// order.
std::string timeText(const QDateTime& at) {
    return at.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

QDateTime timeFromText(const std::string& text) {
    // Text that Qt cannot parse gives an invalid QDateTime, and it stays invalid after toUTC.
    QDateTime at = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    return at.toUTC();
}

// A prepared statement, finalized when it goes.
class Statement {
  public:
    // Preparing in the constructor means every live Statement holds a prepared statement. On
    // failure it throws before the object exists, so the destructor does not run.
    Statement(sqlite3* db, const std::string& sql, const std::string& where) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            throw Error("Histórico (" + where + "): " + problem(db));
        }
    }
    // The last error of `db` as the operator reads it.
    static std::string problem(sqlite3* db) {
        // The path of the main database lets messages name the folder; a null name becomes an
        // empty path.
        const char* file = sqlite3_db_filename(db, "main");
        return problemText(sqlite3_extended_errcode(db), sqlite3_errmsg(db),
                           fs::path(file != nullptr ? file : ""));
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string passed here may go
        // away before step().
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    // SQLITE_ROW or SQLITE_DONE; throws on anything else.
    int step(const std::string& where) {
        const int rc = sqlite3_step(statement_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            throw Error("Histórico (" + where + "): " + problem(db_));
        }
        return rc;
    }
    void reset() {
        // Clearing the bindings after reset turns every parameter back to NULL, so a reused
        // statement never carries values from the previous row.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    [[nodiscard]] std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(statement_, column);
        // Uses the byte count rather than a terminator, so text holding a NUL byte comes back
        // whole; SQL NULL reads as an empty string.
        return bytes == nullptr
                   ? std::string()
                   : std::string(
                         reinterpret_cast<const char*>(bytes),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    [[nodiscard]] std::int64_t integer(int column) const {
        return sqlite3_column_int64(statement_, column);
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// The folders that are missing, each made 0700: they will hold customer data.
void makeFolders(const fs::path& folder, const std::string& where) {
    // Recursion reaches the nearest existing ancestor first and then creates each level downward.
    // EEXIST is tolerated so that a folder made at the same moment by another process is not an
    // error.
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    // The error code is ignored: a failed test only leads to trying to create the folder.
    if (fs::is_directory(folder, ec)) {
        return;
    }
    makeFolders(folder.parent_path(), where);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error("Não foi possível criar a pasta do histórico " + folder.string() + ": " +
                    std::strerror(errno));
    }
}

// A new file is made 0600 before SQLite opens it, whatever the umask; an existing one is left
// as it is.
void createPrivateFile(const fs::path& file) {
    makeFolders(file.parent_path(), file.string());
    // O_EXCL makes the existence test and the creation one step, so an existing file, even one
    // made meanwhile by another process, is never truncated or re-moded.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return;
        }
        throw Error("Não foi possível criar o arquivo de histórico " + file.string() + ": " +
                    std::strerror(errno));
    }
    // The umask can reduce open's mode, and fchmod sets exactly 0600. errno is saved before close
    // can overwrite it.
    const bool narrowed = ::fchmod(fd, 0600) == 0;
    const int error = errno;
    ::close(fd);
    if (!narrowed) {
        throw Error("Não foi possível restringir o arquivo de histórico " + file.string() + ": " +
                    std::strerror(error));
    }
}

Entry entryOf(const Statement& row) {
    return entryOfRow(row.integer(0), timeFromText(row.text(1)),
                      [&row](int column) { return row.text(column); });
}

Condition conditionOf(const Filter& filter) {
    return history::conditionOf(filter, timeText);
}

}  // namespace

// Holds the open handle and the cached insert, which the destructor finalizes before it closes the
// handle.
struct SqliteStore::Impl {
    fs::path file;
    sqlite3* db = nullptr;
    std::optional<Statement> insert;

    [[nodiscard]] std::string where() const { return "arquivo " + file.string(); }

    void exec(const std::string& sql) const {
        char* message = nullptr;
        // sqlite3_exec runs every statement in the text, so a multi-statement step like kStep1
        // goes in one call. SQLite's own message is preferred over errmsg, and it is freed in
        // either case.
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            throw Error("Histórico (" + where() +
                        "): " + problemText(sqlite3_extended_errcode(db), text, file));
        }
    }

    [[nodiscard]] int userVersion() const {
        Statement query(db, "pragma user_version", where());
        query.step(where());
        return static_cast<int>(query.integer(0));
    }

    // Brings the schema up to date in one write transaction, so that two programs opening a
    // new file at once upgrade it once.
    void upgrade() {
        // begin immediate takes the write lock at once. A second process waits under the busy
        // timeout and then reads the version the first one already set, so no step runs twice.
        exec("begin immediate");
        try {
            const int version = userVersion();
            // A file from a newer schema is refused rather than written with older columns.
            if (version > kSchemaVersion) {
                throw Error("Histórico (" + where() + "): gravado por uma versão mais nova do " +
                            "Lembrix (esquema " + std::to_string(version) + "; esta conhece até " +
                            std::to_string(kSchemaVersion) + ")");
            }
            if (version < 1) {
                exec(kStep1);
            }
            // Versions fall through. A new file (version 0) runs step 1 and then step 2, while a
            // version 1 file runs only step 2 and its back-fill.
            if (version < 2) {
                exec(kStep2);
                fillSearchColumn();
            }
            if (version < kSchemaVersion) {
                exec("pragma user_version = " + std::to_string(kSchemaVersion));
            }
            exec("commit");
        } catch (...) {
            // Rolling back leaves the file at its old version and schema. The rollback's own
            // result is ignored and the original error is rethrown.
            sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // SQLite's quick check, ended at kCheckBound: a large file is checked as far as the bound
    // goes. Throws when it finds a damaged page.
    void checkPages() const {
        using Clock = std::chrono::steady_clock;
        Clock::time_point limit = Clock::now() + kCheckBound;
        // The handler runs every 1000 virtual machine steps and returns nonzero once past limit,
        // which interrupts the check. limit lives in this stack frame, so the handler is removed
        // before the function returns.
        sqlite3_progress_handler(
            db, 1000,
            [](void* at) { return Clock::now() > *static_cast<Clock::time_point*>(at) ? 1 : 0; },
            &limit);
        sqlite3_stmt* query = nullptr;
        std::string finding;
        // quick_check(1) stops at the first problem found and yields "ok" when there is none.
        int rc = sqlite3_prepare_v2(db, "pragma quick_check(1)", -1, &query, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(query);
            if (rc == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(query, 0);
                finding = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            }
        }
        // The code and message are read before finalize, which could change them.
        const int code = sqlite3_extended_errcode(db);
        const std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(query);
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        if (rc == SQLITE_ROW && finding == "ok") {
            return;
        }
        if (rc == SQLITE_ROW) {
            throw Error("Histórico (" + where() +
                        "): " + problemText(SQLITE_CORRUPT, finding, file));
        }
        // Interrupted at the bound: what was read was sound.
        if ((code & 0xFF) == SQLITE_INTERRUPT) {
            return;
        }
        throw Error("Histórico (" + where() + "): " + problemText(code, message, file));
    }

    // The rows of version 1 get the search text that version 2 compares.
    void fillSearchColumn() {
        // Both statements run inside upgrade's transaction. The update writes only busca, which
        // the select neither reads nor filters on.
        Statement rows(db, std::string("select ") + kSelectColumns + " from envios", where());
        Statement update(db, "update envios set busca = ? where id = ?", where());
        while (rows.step(where()) == SQLITE_ROW) {
            const Entry e = entryOf(rows);
            update.bind(1, searchText(e));
            update.bind(2, e.id);
            update.step(where());
            // The update is reset so it can be stepped again for the next row.
            update.reset();
        }
    }

    void insertOne(const Entry& e) {
        // The insert is prepared on first use and kept. Resetting before binding clears whatever a
        // failed earlier step left behind, and resetting afterwards releases the statement between
        // records.
        if (!insert) {
            insert.emplace(db,
                           std::string("insert into envios (") + kInsertColumns + ") values " +
                               insertPlaceholders(),
                           where());
        }
        Statement& s = *insert;
        s.reset();
        int index = 0;
        for (const std::string& value : rowValues(e, timeText)) {
            s.bind(++index, value);
        }
        s.step(where());
        s.reset();
    }
};

SqliteStore::SqliteStore(const fs::path& file, Check check) : impl_(std::make_unique<Impl>()) {
    impl_->file = file;
    // The file is created here so that SQLite opens an existing file; the open flags omit
    // SQLITE_OPEN_CREATE, so SQLite never creates it with default permissions.
    createPrivateFile(file);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    impl_->db = db;
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails. That handle carries the
        // better message and must still be closed; without one, sqlite3_errstr describes the code.
        const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close(db);
        impl_->db = nullptr;
        throw Error("Histórico (" + impl_->where() + "): " + problemText(code, text, file));
    }
    try {
        // The busy timeout is set first, so the WAL switch, the check and the upgrade wait for
        // other writers instead of failing at once.
        sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
        // A file SQLite could open only for reading is no history to write to.
        if (sqlite3_db_readonly(db, "main") == 1) {
            throw Error("Histórico (" + impl_->where() + "): o arquivo é somente leitura");
        }
        // WAL lets readers keep reading while one process writes.
        impl_->exec("pragma journal_mode = wal");
        if (check == Check::Pages) {
            impl_->checkPages();
        }
        impl_->upgrade();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        sqlite3_close(db);
        impl_->db = nullptr;
        throw;
    }
}

SqliteStore::~SqliteStore() {
    // The cached insert is finalized first because sqlite3_close refuses to close a handle that
    // still has unfinalized statements.
    impl_->insert.reset();
    if (impl_->db != nullptr) {
        sqlite3_close(impl_->db);
    }
}

void SqliteStore::record(const Entry& entry) {
    impl_->insertOne(entry);
}

std::int64_t SqliteStore::lastRecorded() const {
    // The rowid of the last insert on this handle, whether it came from record or recordAll.
    return sqlite3_last_insert_rowid(impl_->db);
}

void SqliteStore::amend(std::int64_t id, const std::string& scope, const std::string& reason) {
    // Changes only escopo and motivo of row id; an unknown id updates nothing and raises no error.
    Statement update(impl_->db, "update envios set escopo = ?, motivo = ? where id = ?", where());
    update.bind(1, scope);
    update.bind(2, reason);
    update.bind(3, id);
    update.step(where());
}

std::vector<Entry> SqliteStore::pendingMarkings() {
    // The reason's beginning is compared exactly: LIKE would fold case and read '_' and '%'.
    Statement query(impl_->db,
                    std::string("select ") + kSelectColumns +
                        " from envios where escopo = ? and instr(motivo, ?) = 1 order by id",
                    where());
    // instr(...) = 1 means motivo begins with kMarkingPending, and order by id returns the rows in
    // the order they were recorded.
    query.bind(1, std::string(kMarkingScope));
    query.bind(2, std::string(kMarkingPending));
    std::vector<Entry> rows;
    while (query.step(where()) == SQLITE_ROW) {
        rows.push_back(entryOf(query));
    }
    return rows;
}

void SqliteStore::recordAll(const std::vector<Entry>& entries) {
    // All entries go in one transaction: either every row is written or, on any failure, none is.
    impl_->exec("begin immediate");
    try {
        for (const Entry& e : entries) {
            impl_->insertOne(e);
        }
        impl_->exec("commit");
    } catch (...) {
        sqlite3_exec(impl_->db, "rollback", nullptr, nullptr, nullptr);
        throw;
    }
}

int SqliteStore::removeBefore(const QDateTime& cutoff) {
    Statement remove(impl_->db, "delete from envios where momento < ?", where());
    remove.bind(1, timeText(cutoff));
    remove.step(where());
    // sqlite3_changes counts only the rows removed by this delete.
    return sqlite3_changes(impl_->db);
}

std::vector<Entry> SqliteStore::entries(const Filter& filter, int offset, int limit) {
    const Condition c = conditionOf(filter);
    Statement query(impl_->db,
                    std::string("select ") + kSelectColumns + " from envios" + c.sql +
                        " order by momento desc, id desc limit ? offset ?",
                    where());
    // Filter values bind from index 1, followed by limit and offset as integers, with negatives
    // turned into 0. Moments compare as ISO text, which sorts as time because every one is UTC
    // with milliseconds.
    int index = 0;
    for (const std::string& value : c.values) {
        query.bind(++index, value);
    }
    query.bind(++index, std::int64_t{limit < 0 ? 0 : limit});
    query.bind(++index, std::int64_t{offset < 0 ? 0 : offset});
    std::vector<Entry> rows;
    while (query.step(where()) == SQLITE_ROW) {
        rows.push_back(entryOf(query));
    }
    return rows;
}

int SqliteStore::count(const Filter& filter) {
    const Condition c = conditionOf(filter);
    // There is no order or limit here: the query returns a single row holding the count.
    Statement query(impl_->db, "select count(*) from envios" + c.sql, where());
    int index = 0;
    for (const std::string& value : c.values) {
        query.bind(++index, value);
    }
    query.step(where());
    return static_cast<int>(query.integer(0));
}

void SqliteStore::visit(const Filter& filter, const std::function<void(const Entry&)>& each) {
    const Condition c = conditionOf(filter);
    Statement query(impl_->db,
                    std::string("select ") + kSelectColumns + " from envios" + c.sql +
                        " order by momento desc, id desc",
                    where());
    int index = 0;
    for (const std::string& value : c.values) {
        query.bind(++index, value);
    }
    // Each matching row, newest first, reaches each as soon as it is stepped; an exception from
    // each stops the walk and finalizes the statement.
    while (query.step(where()) == SQLITE_ROW) {
        each(entryOf(query));
    }
}

std::string SqliteStore::where() const {
    return impl_->where();
}

}  // namespace lembrix::history
