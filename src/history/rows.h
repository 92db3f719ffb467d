#pragma once

// How an entry lies in a row of either store: the columns in the order both read and write
// them, the where clause of a filter, and an entry to and from a row's values. Each store only
// says how it spells a moment, and binds and reads the values.

#include <QDateTime>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "history/entry.h"

namespace lembrix::history {

// A moment as a store's column keeps it (UTC).
using TimeText = std::function<std::string(const QDateTime&)>;

// The columns a reader selects, the id first.
inline constexpr const char* kSelectColumns =
    "id, momento, estacao, programa, execucao, resultado, escopo, motivo, razao, email, "
    "destinatarios, documentos, assunto, message_id, resposta";

// The columns a row is written with (the store gives its id), the search text last.
inline constexpr const char* kInsertColumns =
    "momento, estacao, programa, execucao, resultado, escopo, motivo, razao, email, "
    "destinatarios, documentos, assunto, message_id, resposta, busca";
inline constexpr int kInsertedColumns = 15;

// "(?, ?, …)" for the inserted columns.
[[nodiscard]] std::string insertPlaceholders();

// The values of a row, in the order of kInsertColumns.
[[nodiscard]] std::vector<std::string> rowValues(const Entry& entry, const TimeText& timeText);

// The entry of a row read with kSelectColumns: its id, its moment (UTC), and the text of each
// further column by its index.
[[nodiscard]] Entry entryOfRow(std::int64_t id, const QDateTime& at,
                               const std::function<std::string(int)>& text);

// A filter's where clause (" where …", or empty) and the values bound to it, in order.
struct Condition {
    std::string sql;
    std::vector<std::string> values;
};
[[nodiscard]] Condition conditionOf(const Filter& filter, const TimeText& timeText);

}  // namespace lembrix::history
