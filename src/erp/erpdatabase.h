#pragma once

// The ERP database as the reminder run uses it: a MySQL/MariaDB connection for the company
// parameters, the operator user, the receivables due and the named lock, and a second one of
// its own, on a thread of its own, for the marking of the reminded receivables. Every database
// error of the main connection is thrown as DatabaseError (a lembrix::Error) with the database's
// text and error number (databaseproblem.h). Texts are UTF-8 whatever the
// character set of the tables. An ErpDatabase is used from one thread, the one that connects.

#include <QDate>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run/receivable.h"

namespace lembrix::erp {

struct ConnectionSettings {
    std::string host;
    int port = 3306;
    std::string database;
    std::string user;
    std::string password;
    // Bounds on every wait for the server, so that one which accepts the connection and then
    // stays silent ends the run as a failed connection instead of holding the window (or a
    // scheduled dispatch) for good. The read bound leaves a receivables query on a large
    // table ample time; together they stay well under the interval of a scheduled run.
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds readTimeout{60};
    std::chrono::seconds writeTimeout{60};
};

using run::Parametros;
using run::Receivable;

class ErpDatabase {
  public:
    ErpDatabase();
    ~ErpDatabase();
    ErpDatabase(const ErpDatabase&) = delete;
    ErpDatabase& operator=(const ErpDatabase&) = delete;

    // Closes the connection and ends the marking's (a marking still pending is carried out and
    // its answer dropped); nothing happens when not connected. The destructor does the same.
    void disconnect();
    // Connects with these settings (each run passes them anew), after ending the previous
    // connections as disconnect does. Throws when the port is outside 1 to 65535, the server
    // cannot be reached, does not answer within the bounds, or refuses the login. The
    // marking's connection, with the same settings and bounds, is opened for the first marking.
    void connect(const ConnectionSettings& settings);
    [[nodiscard]] bool isConnected() const;

    // qparametros: the company parameters.
    [[nodiscard]] Parametros openParametros();
    // qusuario: the operator user; opened in every run, its rows are not used.
    void openUsuario(std::int32_t usuario);
    // qreceber: the open receivables due from the server's date up to three days later, paid by
    // the payment form `forma`, never reminded or last reminded before `data`, ordered by the
    // customer's name. The size of the result is the record count.
    [[nodiscard]] std::vector<Receivable> openReceber(std::int32_t forma,
                                                      std::chrono::year_month_day data);
    // Marks these receivables as reminded today (the server's date) on the marking's
    // connection, so that the round trip overlaps other work: startMarking finishes a marking
    // still pending first (throwing its error), hands the new one over and returns at once;
    // finishMarking waits for its answer and throws the database's error (a refusal, a lost
    // connection), and does nothing when no marking is pending. Once finishMarking returned
    // without throwing, every receivable handed over is marked; they are marked in one
    // transaction, so that on a failure none of them is. A connection found gone is opened anew
    // for the next marking. Every wait is bounded by the
    // connection's time-outs. startMarking throws when not connected; an empty list marks
    // nothing and leaves nothing pending.
    void startMarking(std::vector<std::uint32_t> codigos);
    void finishMarking();
    [[nodiscard]] bool markingPending() const;
    // The day each of these receivables was last reminded (cobradoporemail); those never
    // reminded, or not found, are left out.
    [[nodiscard]] std::map<std::uint32_t, QDate> remindedOn(
        const std::vector<std::uint32_t>& codigos);
    // startMarking of this one receivable, then finishMarking.
    void markReminded(std::uint32_t codigo);

    // The server's named lock `name`, taken for the main connection without waiting: false when
    // another connection holds it. It is released by releaseNamedLock or when the connection
    // closes. Throws on a database error.
    [[nodiscard]] bool tryNamedLock(const std::string& name);
    // Releases the lock if this connection holds it; never throws.
    void releaseNamedLock(const std::string& name) noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lembrix::erp
