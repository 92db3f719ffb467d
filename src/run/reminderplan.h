#pragma once

// The reminder run's plan: which reminders a run sends, to whom, with which texts, and which
// receivables each one marks. Pure values from the run's parameters and the receivables, so that
// every rule of the run's content (the Sunday rule, the grid rows, the regional formats, a
// redirected run) is checked without a database or a server.

#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "run/formats.h"
#include "run/receivable.h"

namespace lembrix::run {

// One text of the reminder's grid: its row and its text.
struct GridText {
    int row;
    std::string text;

    friend bool operator==(const GridText&, const GridText&) = default;
};

// One message of a run.
struct Reminder {
    // The receivables this message reminds of, one "Documento número" line each, in the order
    // of those lines; all of them are marked, together, once the server took it.
    std::vector<Receivable> receivables;
    std::string razao;
    // The ERP's e-mail text of the customer, as the log shows it.
    std::string email;
    // Where the message goes: the e-mail text, or the redirect address of a redirected run.
    std::string recipients;
    bool redirected = false;
    std::string subject;
    // The sender's display name and the trade name at the foot of the text.
    std::string fantasia;
    std::vector<GridText> texts;
    // Whether the receivables are marked once the server took the message.
    bool mark = true;
    // Whether the message is a customer's one for the run (AGRUPAR), however many receivables
    // it holds: its log lines name its documents.
    bool grouped = false;

    // The customer as the log names it: "razão [e-mail]", control characters shown as \xHH.
    [[nodiscard]] std::string who() const;
    // The message as its log lines name it: who(), followed for a grouped message by its
    // documents, "(documentos 101/1, 102/3)" (number/instalment, in the body's order).
    [[nodiscard]] std::string label() const;
    [[nodiscard]] std::vector<std::uint32_t> codigos() const;
};

// The most "Documento número" lines one message holds: with more, the footer would fall past
// the last row the message form copies into the body. A larger group goes in several messages.
inline constexpr std::size_t kMaxDocumentsPerReminder = 980;

[[nodiscard]] bool isSunday(std::chrono::year_month_day date);

// A memo's text as the grid takes it: its lines joined with CR LF, whichever breaks it had.
[[nodiscard]] std::string memoText(const std::string& text);

// The operator's texts of every message: its subject, and the title and footer of its body
// (which may hold line breaks, "\n").
struct MessageTexts {
    std::string assunto;
    std::string titulo;
    std::string rodape;

    friend bool operator==(const MessageTexts&, const MessageTexts&) = default;
};

// A value a run cannot start without, by the name its settings give it.
struct RequiredValue {
    std::string name;
    std::string value;
};

// What the run takes of the settings, read once when it starts.
struct RunParameters {
    // Checked in this order: the first that is empty (a blank is text) ends the run before
    // anything else is done.
    std::vector<RequiredValue> required;
    MessageTexts texts;
    // When set, every reminder goes to this one address and nothing is marked.
    std::string redirecionar;
    // One message per customer and e-mail text instead of one per receivable.
    bool agrupar = false;
    // Whether the run goes on past a reminder that failed on its own.
    bool continuarAposFalha = false;
    // The operator user, opened in every run.
    std::int32_t usuario = 0;
};

// The nine grid texts of one reminder, in row order (rows 2, 4, 7, 9, 10, 11, 13, 16, 18).
[[nodiscard]] std::vector<GridText> reminderTexts(const MessageTexts& texts,
                                                  const Receivable& receivable,
                                                  const std::string& fantasia,
                                                  const QDateTime& generated,
                                                  const Formats& formats);
// The grid texts of one reminder of these receivables of one customer (at least one), in row
// order: the same layout with one "Documento número" line per receivable, in the order given,
// on consecutive rows from row 13, and the footer rows after the last of them. One receivable
// gives exactly the nine texts above.
[[nodiscard]] std::vector<GridText> reminderTexts(const MessageTexts& texts,
                                                  const std::vector<Receivable>& receivables,
                                                  const std::string& fantasia,
                                                  const QDateTime& generated,
                                                  const Formats& formats);

// What a plan needs besides the receivables.
struct PlanInput {
    RunParameters parameters;
    std::string fantasia;
    // The moment the texts say they were generated.
    QDateTime generated;
    // Whether a message the server took marks its receivables (false for a dry run).
    bool mark = true;
};

// One reminder per receivable, in the order given. With AGRUPAR, one reminder per customer
// and e-mail text instead (the razão and the ERP's e-mail text, compared as stored), in the
// order of each one's first receivable; its receivables in due-date order, then by number and
// instalment. A redirected run sends each to the redirect address and marks nothing.
[[nodiscard]] std::vector<Reminder> planReminders(const PlanInput& input,
                                                  const std::vector<Receivable>& receivables,
                                                  const Formats& formats);

}  // namespace lembrix::run
