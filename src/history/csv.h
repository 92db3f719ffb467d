#pragma once

// The history as a spreadsheet opens it in Brazil: UTF-8 with a byte-order mark, fields
// separated by ";", lines ended by CR LF, a field quoted when it holds ";", a quote or a line
// break; dates dd/mm/yyyy in local time, amounts with a decimal comma. A text that a spreadsheet
// would take for a formula (=, +, -, @, a tab or a line break at its start) gets an invisible
// zero-width space (U+200B) in front: the spreadsheet shows it as text, with no apostrophe.
// One line per attempt (its documents, due dates and amounts each in one field, "; " between
// them) or one line per document (an amount a spreadsheet can sum; the attempt's other fields
// repeated on each of its lines).

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "history/entry.h"
#include "history/store.h"

namespace lembrix::history {

enum class CsvLayout {
    PerAttempt,
    PerDocument,
};

class CsvWriter {
  public:
    // Writes the byte-order mark and the heading line.
    explicit CsvWriter(std::ostream& out, CsvLayout layout = CsvLayout::PerAttempt);

    void write(const Entry& entry);
    // The attempts written.
    [[nodiscard]] int rows() const { return rows_; }

  private:
    std::ostream& out_;
    CsvLayout layout_;
    int rows_ = 0;
};

// Every row of the store that passes the filter, newest first; how many attempts were written.
// `each`, when given, is called after each attempt with the count so far, and may stop the
// export by returning false (the count so far is returned).
int exportCsv(Store& store, const Filter& filter, std::ostream& out,
              CsvLayout layout = CsvLayout::PerAttempt, const std::function<bool(int)>& each = {});

// One field as the file holds it (quoted when needed).
[[nodiscard]] std::string csvField(std::string_view text);
// "1234,50".
[[nodiscard]] std::string csvAmount(double value);

}  // namespace lembrix::history
