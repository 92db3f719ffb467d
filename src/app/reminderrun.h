#pragma once

// The reminder run: checks the settings, connects to the ERP database, selects the receivables
// due and, for each one, writes a reminder on a fresh message form, sends it, marks the
// receivable and logs the result. It stops at the first reminder that fails, or, when asked to
// keep going, only at a failure that every later reminder would meet too; a summary line ends
// it. Written once against Screen, so the main window and the headless dispatcher share it.

#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/erpdatabase.h"
#include "app/screen.h"
#include "app/sendpacer.h"
#include "app/settings.h"

namespace lembrix::messageform {
class MessageForm;
}
namespace lembrix::mail {
class SmtpSession;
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

// The counts of a run, for the summary line that ends every run that got past the settings.
struct RunCounts {
    int sent = 0;
    int failed = 0;
    int notProcessed = 0;
};

struct RunResult {
    RunOutcome outcome = RunOutcome::Completed;
    // The empty field's name, the connection error, or the failed reminder's message; never
    // shown by the run itself.
    std::string detail;
    int reminded = 0;
    // The reminders that failed, and the customers they were for ("razão [e-mail]").
    int failed = 0;
    std::vector<std::string> failedCustomers;
};

// The result of a test e-mail: whether the server took it, the failure's text otherwise, and
// the SMTP dialogue as it went, one line each ("C: " sent, "S: " received), secrets masked.
struct TestEmailResult {
    bool sent = false;
    std::string recipient;
    std::string error;
    std::vector<std::string> dialogue;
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
    // The clock of the pacing (MAXPORMINUTO) and the wait behind the pacing and the throttle
    // waits. The run waits in slices of at most kWaitSlice and pumps the screen's events
    // between them, so the window stays responsive.
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds time) {
        std::this_thread::sleep_for(time);
    };
    // A reminder the server throttles (a 421, or a 4.7.x "too many" reply) waits this long,
    // then twice as long at each new throttle of the same reminder, and is tried again while
    // the run's throttle waits add up to no more than throttleWaitBound.
    std::chrono::milliseconds throttleFirstWait{std::chrono::minutes{1}};
    std::chrono::milliseconds throttleWaitBound{std::chrono::minutes{15}};
};

class ReminderRun {
  public:
    ReminderRun(Screen& screen, ErpDatabase& database, RunOptions options = {});

    // DispararAvisos. Errors of the queries, and of filling a form, are not handled here: they
    // end the run and reach the caller.
    RunResult dispararAvisos();

    // One sample reminder from the current settings with sample customer data, subject
    // "[TESTE] " + the subject, to `address` (the SMTP user's own address when empty). Reads
    // and marks nothing in the database.
    [[nodiscard]] TestEmailResult sendTestEmail(const std::string& address) const;
    // The trade name a test e-mail carries: the real one comes from the database.
    static constexpr const char* kSampleFantasia = "Empresa de Exemplo";

    // The longest single wait between two pumps of the screen's events.
    static constexpr std::chrono::milliseconds kWaitSlice{100};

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
    // The run once its page is shown: the Sunday rule, the connection and selectAndSend.
    RunResult remindDue();
    // Steps after the connection: the queries under the dispatch lock, the count, the pause and
    // the reminders.
    RunResult selectAndSend(const std::string& banco);
    RunResult sendAll(const std::vector<Receivable>& receivables, const std::string& fantasia);
    [[nodiscard]] std::unique_ptr<messageform::MessageForm> fillForm(
        const Settings& fields, const Receivable& receivable, const std::string& recipient,
        const std::string& fantasia) const;
    enum class Reminded { Sent, FailedAlone, FailedForAll };
    // The guarded step of one receivable: a failure is logged, and shown unless the run goes on.
    Reminded remind(const Receivable& receivable, const std::string& fantasia, bool keepGoing,
                    RunResult& result);
    void logSummary(const RunCounts& counts);
    // The commit gate of every message: waits for the answer to the previous reminder's
    // marking, still on its way while the message went out; false when the marking failed,
    // which holds the message back.
    bool awaitMarking();
    // Logs the previous reminder once its marking is known: sent, or the database's error,
    // which ends the run (false) as a failed marking always has.
    bool reportMarking(RunResult& result);
    // Waits `time` through RunOptions::wait in slices, pumping events between them.
    void waitResponsive(std::chrono::milliseconds time);
    // Whether another throttle wait of `time` stays within the run's bound.
    [[nodiscard]] bool throttleWaitAllowed(std::chrono::milliseconds time) const;
    [[nodiscard]] std::string secondsText(double seconds) const;

    [[nodiscard]] std::string timeStamp() const;
    [[nodiscard]] std::string dateText(std::chrono::year_month_day date) const;
    [[nodiscard]] std::string amountText(double value) const;

    Screen& screen_;
    ErpDatabase& database_;
    RunOptions options_;
    QString dateSeparator_;
    QString timeSeparator_;
    std::chrono::steady_clock::time_point started_;
    int selected_ = 0;                            // receivables the current run selected
    SendPacer pacer_{0};                          // the current run's spacing of messages
    std::chrono::milliseconds throttleWaited_{};  // the current run's throttle waits so far
    // The SMTP session every reminder of the current run goes through (UMACONEXAO); null when
    // each reminder has its own connection.
    std::shared_ptr<mail::SmtpSession> session_;
    // The reminder whose marking went to the server last. The next message is composed and
    // sent meanwhile, and handed over only once the marking succeeded, so that a failed marking
    // still stops the run before another customer is reminded.
    struct PendingMarking {
        std::string who;          // the customer, as the log names it
        std::string successLine;  // the log line after the time stamp
        std::optional<std::string> error;
    };
    std::optional<PendingMarking> marking_;
};

}  // namespace lembrix::app
