#pragma once

// Why the ERP database could not be used, in the operator's words: what failed and what to do.
// The cases are told apart by the error number of the server or of its client library (MariaDB's
// numbering, as the driver gives it), never by the error's words, which change with the server's
// version and language. The words stay with the error as its detail.

#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "textutil/error.h"

namespace lembrix::app {

enum class DatabaseProblem {
    Other,
    WrongLogin,          // the account or its password refused
    ServerNotAnswering,  // nothing answers at HOST:PORT, or the server stopped answering
    UnknownHost,         // the host name does not resolve
    UnknownDatabase,     // no database of that name on the server
    MissingTable,        // a table of the ERP is not in that database
    InvalidPort,         // the port text is not a number from 1 to 65535
    AccessRefused,       // the account lacks a privilege on a table or on the database
};

// The problem an error number stands for; Other for 0 (none given) and for every other number.
[[nodiscard]] DatabaseProblem databaseProblem(int code);

// A privilege a statement of the run needs on one table of the ERP database ("select",
// "ct_receber"; "update (cobradoporemail)", "ct_receber").
struct TableGrant {
    std::string privilege;
    std::string table;

    friend bool operator==(const TableGrant&, const TableGrant&) = default;
};

// A database error with the driver's error number (0 when it gives none) and the privileges the
// failed statement needs, so that a refusal can name the missing one. what() is the driver's
// text, as the log shows it.
class DatabaseError : public Error {
  public:
    DatabaseError(const std::string& text, int code, std::vector<TableGrant> needed = {});
    DatabaseError(const std::string& text, DatabaseProblem problem);

    [[nodiscard]] int code() const { return code_; }
    [[nodiscard]] DatabaseProblem problem() const { return problem_; }
    [[nodiscard]] const std::vector<TableGrant>& needed() const { return needed_; }

  private:
    int code_ = 0;
    DatabaseProblem problem_ = DatabaseProblem::Other;
    std::vector<TableGrant> needed_;
};

// What the operator is told about a database failure.
struct DatabaseFailure {
    DatabaseProblem problem = DatabaseProblem::Other;
    // The driver's (or the program's) text, shown after the cause.
    std::string detail;
    // The grants a refused statement needs; those the detail names when it names any.
    std::vector<TableGrant> missing;
};

// The failure an error stands for: a DatabaseError's problem and grants, Other for any other
// error; the error's text as the detail.
[[nodiscard]] DatabaseFailure databaseFailure(const std::exception& error);

// The tables of `needed` that `text` names as an identifier (quoted with ' or `, alone or after
// "database."), in their order; all of `needed` when it names none of them.
[[nodiscard]] std::vector<TableGrant> namedGrants(std::string_view text,
                                                  const std::vector<TableGrant>& needed);

// The Portuguese sentence for a failure of a run with these settings: what failed and what to
// do, ending with a full stop. The detail is not part of it.
[[nodiscard]] std::string databaseCause(const DatabaseFailure& failure, const Settings& settings,
                                        bool connecting);

// The sentence for a required setting left empty ("host", "banco", "usuarioemail").
[[nodiscard]] std::string missingSettingCause(std::string_view field);

}  // namespace lembrix::app
