#pragma once

// The shared history: the table lembrix_envios in the ERP database (HISTORICO=ERP), created by
// the office as the README shows. Lembrix never creates or alters it: check() tells, before a
// run sends anything, whether the table is there with its columns and the program's account
// may write to it.

#include <QSqlDatabase>
#include <string>

#include "history/store.h"

namespace lembrix::history {

class ErpTableStore : public Store {
  public:
    static constexpr const char* kTable = "lembrix_envios";

    // Over an open connection to the ERP database `database` (its name for messages).
    ErpTableStore(QSqlDatabase connection, std::string database);

    // What the account must be allowed to do with the table.
    enum class Access {
        Read,           // select: the history's readers
        Write,          // insert and select: a run
        WriteAndRemove  // and delete: a run that removes old rows (HISTORICODIAS)
    };

    // Throws lembrix::Error with a Portuguese text when the table is missing, lacks a column,
    // or the account may not use it as `access` needs.
    void check(Access access);

    void record(const Entry& entry) override;
    int removeBefore(const QDateTime& cutoff) override;
    [[nodiscard]] std::vector<Entry> entries(const Filter& filter, int offset, int limit) override;
    [[nodiscard]] int count(const Filter& filter) override;
    void visit(const Filter& filter, const std::function<void(const Entry&)>& each) override;
    [[nodiscard]] std::string where() const override;

  private:
    QSqlDatabase connection_;
    std::string database_;
};

}  // namespace lembrix::history
