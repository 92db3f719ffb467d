#pragma once

// The history as a spreadsheet opens it in Brazil: UTF-8 with a byte-order mark, fields
// separated by ";", lines ended by CR LF, a field quoted when it holds ";", a quote or a line
// break; dates dd/mm/yyyy in local time, amounts with a decimal comma. A text that a spreadsheet
// would take for a formula (=, +, -, @ at its start) gets an apostrophe in front.

#include <ostream>
#include <string>
#include <string_view>

#include "history/entry.h"
#include "history/store.h"

namespace lembrix::history {

class CsvWriter {
  public:
    // Writes the byte-order mark and the heading line.
    explicit CsvWriter(std::ostream& out);

    void write(const Entry& entry);
    [[nodiscard]] int rows() const { return rows_; }

  private:
    std::ostream& out_;
    int rows_ = 0;
};

// Every row of the store that passes the filter, newest first; how many were written.
int exportCsv(Store& store, const Filter& filter, std::ostream& out);

// One field as the file holds it (quoted when needed).
[[nodiscard]] std::string csvField(std::string_view text);
// "1234,50".
[[nodiscard]] std::string csvAmount(double value);

}  // namespace lembrix::history
