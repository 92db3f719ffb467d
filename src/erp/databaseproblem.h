#pragma once

// Why the ERP database could not be used, in the operator's words: what failed and what to do.
// The cases are told apart by the error number of the server or of its client library (MariaDB's
// numbering, as the driver gives it), never by the error's words, which change with the server's
// version and language. The words stay with the error as its detail.

#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "run/storefailure.h"

namespace lembrix::erp {

using run::StoreFailure;
using run::StoreProblem;
using run::TableGrant;

// The problem an error number stands for; Other for 0 (none given) and for every other number.
[[nodiscard]] StoreProblem databaseProblem(int code);

// A database error with the driver's error number (0 when it gives none) and the privileges the
// failed statement needs, so that a refusal can name the missing one (those its text names,
// or all of them when it names none). what() is the driver's text, as the log shows it.
class DatabaseError : public run::StoreError {
  public:
    DatabaseError(const std::string& text, int code, const std::vector<TableGrant>& needed = {});
    DatabaseError(const std::string& text, StoreProblem problem);

    [[nodiscard]] int code() const { return code_; }

  private:
    int code_ = 0;
};

// The tables of `needed` that `text` names as an identifier (quoted with ' or `, alone or after
// "database."), in their order; all of `needed` when it names none of them.
[[nodiscard]] std::vector<TableGrant> namedGrants(std::string_view text,
                                                  const std::vector<TableGrant>& needed);

// The Portuguese sentence for a failure of a run with these settings: what failed and what to
// do, ending with a full stop. The detail is not part of it.
[[nodiscard]] std::string databaseCause(const StoreFailure& failure,
                                        const config::Settings& settings, bool connecting);

}  // namespace lembrix::erp
