#pragma once

// The reminder run: checks the settings, connects to the ERP database, selects the receivables
// due and, for each one, writes a reminder on a fresh message form, sends it, marks the
// receivable and logs the result. It stops at the first reminder that fails. Written once
// against Screen, so the main window and the headless dispatcher share it.

#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/erpdatabase.h"
#include "app/screen.h"
#include "app/settings.h"

namespace lembrix::messageform {
class MessageForm;
}

namespace lembrix::app {

// The time stamp that starts every log line: "dd/mm/yyyy hh:mm:ss" with the regional date and
// time separators.
[[nodiscard]] std::string logTimeStamp(const QDateTime& now,
                                       const QLocale& locale = QLocale::system());

// How a run ended, for callers that report it (the dispatcher's exit status).
enum class RunOutcome {
    MissingSetting,  // host, banco or usuarioemail empty: page "Configurações"
    Sunday,          // the reference date is a Sunday: nothing done
    ConnectFailed,   // the connection could not be made: page "Configurações"
    Busy,            // another workstation holds the dispatch lock: nothing sent
    Completed,       // every selected receivable was reminded (perhaps none)
    Failed,          // a reminder failed: failure line and message box
};

struct RunResult {
    RunOutcome outcome = RunOutcome::Completed;
    // The empty field's name, the connection error, or the failed reminder's message; never
    // shown by the run itself.
    std::string detail;
    int reminded = 0;
};

struct RunOptions {
    // The pause before the first message (the window does not respond meanwhile).
    std::chrono::milliseconds pause{1000};
    // Regional formats of dates, times and amounts.
    QLocale locale = QLocale::system();
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // Hands over one filled form instead of the form's own send (enviar). Throws on failure.
    std::function<void(messageform::MessageForm&, const Receivable&)> deliver;
    // Whether a delivered receivable is marked as reminded.
    bool mark = true;
    // The word of the success line.
    std::string successWord = "Enviado";
};

class ReminderRun {
  public:
    ReminderRun(Screen& screen, ErpDatabase& database, RunOptions options = {});

    // DispararAvisos. Errors of the queries, and of filling a form, are not handled here: they
    // end the run and reach the caller.
    RunResult dispararAvisos();

    // The server's named lock held by a run on the database `banco`.
    [[nodiscard]] static std::string lockName(const std::string& banco);

    // The grid texts of one reminder, in row order; rows are 2, 4, 7, 9, 10, 11, 13, 16, 18.
    struct ReminderText {
        int row;
        std::string text;
    };
    [[nodiscard]] std::vector<ReminderText> reminderTexts(const Settings& fields,
                                                          const Receivable& receivable,
                                                          const std::string& fantasia) const;

  private:
    [[nodiscard]] bool connect(const Settings& fields, RunResult& result);
    // Steps after the connection: the queries under the dispatch lock, the count, the pause and
    // the reminders.
    RunResult selectAndSend(const std::string& banco);
    RunResult sendAll(const std::vector<Receivable>& receivables, const std::string& fantasia);
    [[nodiscard]] std::unique_ptr<messageform::MessageForm> fillForm(
        const Receivable& receivable, const std::string& fantasia) const;
    // The guarded step of one receivable: false when it failed (logged and shown).
    bool remind(const Receivable& receivable, const std::string& fantasia, RunResult& result);

    [[nodiscard]] std::string timeStamp() const;
    [[nodiscard]] std::string dateText(std::chrono::year_month_day date) const;
    [[nodiscard]] std::string amountText(double value) const;

    Screen& screen_;
    ErpDatabase& database_;
    RunOptions options_;
    QString dateSeparator_;
    QString timeSeparator_;
};

}  // namespace lembrix::app
