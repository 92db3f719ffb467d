#pragma once

// Why the run's store could not be used, as a value the run hands to its observer: the kind of
// problem (told apart by the store from its own error numbers, never from the error's words),
// the store's own text, and the privileges a refused statement lacks. Whoever shows it turns
// the kind into the operator's words.

#include <exception>
#include <string>
#include <vector>

#include "textutil/error.h"

namespace lembrix::run {

enum class StoreProblem {
    Other,
    WrongLogin,          // the account or its password refused
    ServerNotAnswering,  // nothing answers at HOST:PORT, or the server stopped answering
    UnknownHost,         // the host name does not resolve
    UnknownDatabase,     // no database of that name on the server
    MissingTable,        // a table the run reads is not in that database
    InvalidPort,         // the port text is not a number from 1 to 65535
    AccessRefused,       // the account lacks a privilege on a table or on the database
};

// A privilege a statement of the run needs on one table ("select", "ct_receber";
// "update (cobradoporemail)", "ct_receber").
struct TableGrant {
    std::string privilege;
    std::string table;

    friend bool operator==(const TableGrant&, const TableGrant&) = default;
};

struct StoreFailure {
    StoreProblem problem = StoreProblem::Other;
    // The store's (or the program's) text, shown after the cause.
    std::string detail;
    // The grants a refused statement lacks.
    std::vector<TableGrant> missing;
};

// The error a store throws: what() is the store's text, as the log shows it.
class StoreError : public Error {
  public:
    explicit StoreError(StoreFailure failure);

    [[nodiscard]] const StoreFailure& failure() const { return failure_; }

  private:
    StoreFailure failure_;
};

// The failure an error stands for: a StoreError's own, Other with the error's text for any
// other error.
[[nodiscard]] StoreFailure storeFailure(const std::exception& error);

}  // namespace lembrix::run
