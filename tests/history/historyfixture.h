#pragma once

// Entries for the history's tests: one attempt with its customer, its time and its documents.

#include <QDate>
#include <QDateTime>
#include <QTimeZone>
#include <cstdint>
#include <string>
#include <vector>

#include "history/entry.h"

namespace lembrix::history::test {

// An attempt at `at` (UTC) to remind `razao` of the documents `numeros` (instalment 1, 10.50
// each, due two days later).
inline Entry entryAt(const QDateTime& at, const std::string& razao, const std::string& email,
                     const std::vector<std::uint32_t>& numeros = {100},
                     Result result = Result::Enviado) {
    Entry e;
    e.at = at.toUTC();
    e.station = "estacao-1";
    e.program = "lembrix-dispatch";
    e.runId = "run-1";
    e.result = result;
    e.razao = razao;
    e.email = email;
    e.recipients = email;
    for (const std::uint32_t numero : numeros) {
        e.documents.push_back({numero, 1, 10.5, at.toUTC().date().addDays(2)});
    }
    e.subject = "Aviso de vencimento";
    e.messageId = "<" + std::to_string(numeros.front()) + "@empresa.test>";
    e.reply = "250 2.0.0 Ok: queued as Q" + std::to_string(numeros.front());
    return e;
}

inline QDateTime utc(int year, int month, int day, int hour, int minute = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc());
}

}  // namespace lembrix::history::test
