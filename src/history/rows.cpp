/*
 * Converts an entry into the values both stores write, and a read row back into an entry. Turns a
 * filter into a where clause with its bound values, leaving the spelling of a moment to the
 * caller's TimeText.
 */
#include "history/rows.h"

#include <utility>

namespace lembrix::history {

std::string insertPlaceholders() {
    std::string out = "(";
    for (int i = 0; i < kInsertedColumns; ++i) {
        out += i == 0 ? "?" : ", ?";
    }
    return out + ")";
}

std::vector<std::string> rowValues(const Entry& e, const TimeText& timeText) {
    // The order must match kInsertColumns; the search text is derived from the entry itself.
    return {timeText(e.at),
            e.station,
            e.program,
            e.runId,
            std::string(resultText(e.result)),
            e.scope,
            e.reason,
            e.razao,
            e.email,
            e.recipients,
            documentsText(e.documents),
            e.subject,
            e.messageId,
            e.reply,
            searchText(e)};
}

Entry entryOfRow(std::int64_t id, const QDateTime& at,
                 const std::function<std::string(int)>& text) {
    Entry e;
    e.id = id;
    e.at = at;
    e.station = text(2);
    e.program = text(3);
    e.runId = text(4);
    // Indexes 2 to 14 follow kSelectColumns after id and momento. A result text that
    // resultFromText does not recognize is read as Result::Falhou.
    e.result = resultFromText(text(5)).value_or(Result::Falhou);
    e.scope = text(6);
    e.reason = text(7);
    e.razao = text(8);
    e.email = text(9);
    e.recipients = text(10);
    e.documents = documentsFromText(text(11));
    e.subject = text(12);
    e.messageId = text(13);
    e.reply = text(14);
    return e;
}

Condition conditionOf(const Filter& filter, const TimeText& timeText) {
    Condition c;
    const auto add = [&c](const char* clause, std::string value) {
        // The first clause opens with " where " and later ones with " and ". Each clause pushes
        // exactly one value, so sql and values stay in step. A range plus a search gives " where
        // momento >= ? and momento < ? and busca like ? escape '!'" with three values.
        c.sql += c.sql.empty() ? " where " : " and ";
        c.sql += clause;
        c.values.push_back(std::move(value));
    };
    if (const QDateTime start = rangeStart(filter); start.isValid()) {
        add("momento >= ?", timeText(start));
    }
    if (const QDateTime end = rangeEnd(filter); end.isValid()) {
        add("momento < ?", timeText(end));
    }
    if (!filter.search.empty()) {
        add("busca like ? escape '!'", likePattern(filter.search));
    }
    return c;
}

}  // namespace lembrix::history
