#pragma once

// The marking of reminded receivables on a database connection of its own, used on a thread of
// its own, so that the marking's round trip overlaps the next reminder's mail. Qt's SQL
// connections may be used only in the thread that made them: the worker's thread adds, opens,
// uses and removes its connection itself. The owner hands over one marking at a time and reads
// its answer later; nothing else is shared.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "erp/erpdatabase.h"

class QSqlDatabase;
class QSqlError;
class QString;

namespace lembrix::erp {

// Adds and removes a MySQL connection of this name. The driver keeps a count of its connections,
// unguarded, to set up and tear down its client library: every connection of the program is
// added and removed through these, one at a time, whatever the thread.
void addMysqlConnection(const QString& name);
void removeMysqlConnection(const QString& name);

// Sets the server, the account and the bounded waits of these settings on a connection not yet
// opened, so that the main connection and the marking's are made alike.
void configureConnection(QSqlDatabase& database, const ConnectionSettings& settings);
// Has the open connection speak UTF-8, so that texts and the server's messages (a trigger's
// among them) arrive as the program's text; the error when the server refuses.
[[nodiscard]] std::optional<QSqlError> useUtf8(QSqlDatabase& database);

// The database's answer to a marking that failed: its text and error number (0 when none).
struct MarkingError {
    std::string text;
    int code = 0;
};

class MarkingWorker {
  public:
    // Starts the thread; its connection is opened for the first marking.
    explicit MarkingWorker(ConnectionSettings settings);
    // Ends the thread: a marking handed over is still carried out and its answer dropped. Every
    // wait for the server is bounded by the connection's time-outs, so this ends.
    ~MarkingWorker();
    MarkingWorker(const MarkingWorker&) = delete;
    MarkingWorker& operator=(const MarkingWorker&) = delete;

    // Hands over the marking of these receivables and returns at once. Throws when a marking
    // is still pending (finish it first).
    void start(std::vector<std::uint32_t> codigos);
    // Waits for the pending marking's answer; throws DatabaseError with the database's text and
    // error number when it failed. The receivables handed over together are marked in one
    // transaction: all of them, or on a failure none. Does nothing when none is pending.
    void finish();
    // A marking handed over whose answer finish has not taken yet.
    [[nodiscard]] bool pending() const;

  private:
    void run(const ConnectionSettings& settings);

    mutable std::mutex mutex_;
    std::condition_variable toWorker_;
    std::condition_variable toOwner_;
    std::vector<std::uint32_t> job_;
    bool jobWaiting_ = false;  // handed over, not yet taken by the thread
    bool busy_ = false;        // handed over, not yet answered
    bool pending_ = false;     // handed over, answer not yet taken by the owner
    bool stopping_ = false;
    std::optional<MarkingError> error_;
    std::thread thread_;  // last: it starts once everything above is in place
};

}  // namespace lembrix::erp
