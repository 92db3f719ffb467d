#pragma once

// Where the history is kept: the embedded SQLite file (sqlitestore.h) or the ERP's table
// lembrix_envios (erptablestore.h). Every operation throws lembrix::Error with a Portuguese
// text that names the store and the reason. A store is used from one thread.

#include <QDateTime>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "history/entry.h"

namespace lembrix::history {

class Store {
  public:
    virtual ~Store() = default;

    // Adds one attempt (its id is ignored).
    virtual void record(const Entry& entry) = 0;
    // Removes the rows older than `cutoff`; how many went.
    virtual int removeBefore(const QDateTime& cutoff) = 0;
    // The rows that pass the filter, newest first: `limit` of them after the first `offset`
    // (a window of the page, never the whole table).
    [[nodiscard]] virtual std::vector<Entry> entries(const Filter& filter, int offset,
                                                     int limit) = 0;
    // How many rows pass the filter.
    [[nodiscard]] virtual int count(const Filter& filter) = 0;
    // Every row that passes the filter, newest first, one at a time (the export).
    virtual void visit(const Filter& filter, const std::function<void(const Entry&)>& each) = 0;
    // The store as a message names it ("o arquivo …", "a tabela lembrix_envios do banco …").
    [[nodiscard]] virtual std::string where() const = 0;

    // Whether a row can be changed once written: a row whose marking is pending is confirmed
    // or failed later (amend). The ERP's table cannot: its account may only insert.
    [[nodiscard]] virtual bool amendable() const { return false; }
    // The id of the row the last record() wrote; 0 for a store that cannot amend.
    [[nodiscard]] virtual std::int64_t lastRecorded() const { return 0; }
    // Sets the scope and the reason of row `id`.
    virtual void amend(std::int64_t id, const std::string& scope, const std::string& reason) {
        (void)id;
        (void)scope;
        (void)reason;
    }
    // The rows whose marking was pending when they were written and still is (a run that
    // stopped before the marking's answer), oldest first.
    [[nodiscard]] virtual std::vector<Entry> pendingMarkings() { return {}; }
};

}  // namespace lembrix::history
