#pragma once

// The reminder run as the window and the headless dispatcher start it: the settings are read
// once from the screen, and the run's three pieces are built from them (the ERP database as the
// receivable store, the mail server or a dry run's folder as the transport, the screen as the
// observer) for the executor, which takes every decision.

#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/erpdatabase.h"
#include "app/historyrecorder.h"
#include "app/interruption.h"
#include "app/oauthaccess.h"
#include "app/pacedtransport.h"
#include "app/remindertransport.h"
#include "app/runexecutor.h"
#include "app/screen.h"
#include "app/screenobserver.h"
#include "app/settings.h"

namespace lembrix::app {

// The time stamp that starts every log line: "dd/mm/yyyy hh:mm:ss" with the regional date and
// time separators.
[[nodiscard]] std::string logTimeStamp(const QDateTime& now,
                                       const QLocale& locale = QLocale::system());

// The result of a test e-mail: whether the server took it, the failure's text otherwise, and
// the SMTP dialogue as it went, one line each ("C: " sent, "S: " received), secrets masked.
struct TestEmailResult {
    bool sent = false;
    // Ended by its interruption before the server took it.
    bool cancelled = false;
    std::string recipient;
    std::string error;
    std::vector<std::string> dialogue;
    // Why the history could not record the test; empty when it did (or is off).
    std::string historyError;
};

// A test e-mail made ready from the screen: the settings as they stood and the sample reminder.
struct TestEmailJob {
    Settings settings;
    Reminder reminder;
};

struct RunOptions {
    // The pause before the first message (the window does not respond meanwhile).
    std::chrono::milliseconds pause{1000};
    // Regional formats of dates, times and amounts.
    QLocale locale = QLocale::system();
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // The transport of a run; by default the mail server, paced as the settings say.
    std::function<std::unique_ptr<ReminderTransport>(const Settings&)> transport;
    // Whether a reminder the server took marks its receivables.
    bool mark = true;
    // The words of the success line and of the summary.
    RunWords words;
    // The clock and the sleep behind the pacing (MAXPORMINUTO) and the throttle waits, which go
    // in slices of at most Waiter::kSlice with the screen's events pumped between them.
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds time) {
        std::this_thread::sleep_for(time);
    };
    std::chrono::milliseconds throttleFirstWait{std::chrono::minutes{1}};
    std::chrono::milliseconds throttleWaitBound{std::chrono::minutes{15}};
    // Whether the run was asked to stop (a signal): the reminder in flight ends, nothing after it
    // starts.
    std::function<bool()> stopRequested = [] { return false; };
    // With AUTENTICACAO=OAUTH2: where the authorization is kept, and the client secret of the
    // application flow. Without a store the run cannot sign in and sends nothing.
    TokenStoreFactory tokenStore;
    std::string clientSecret;
    // The history: where the embedded file lives (empty: this process's place,
    // history/location.h), the program its rows name, and whether the run only composes (its
    // rows are "simulado").
    std::filesystem::path historyFile;
    std::string program = "janela";
    bool dryRun = false;
};

class ReminderRun {
  public:
    ReminderRun(Screen& screen, ErpDatabase& database, RunOptions options = {});

    // DispararAvisos. Errors of the store's queries end the run and reach the caller, the
    // cause in the operator's words ahead of the database's text. Every attempt is recorded in
    // the history; the result counts those it could not take.
    RunResult dispararAvisos();

    // One sample reminder from the current settings with sample customer data, subject
    // "[TESTE] " + the subject, to `address` (the SMTP user's own address when empty). Reads
    // and marks nothing in the database; the history records it ("teste").
    [[nodiscard]] TestEmailResult sendTestEmail(const std::string& address) const;
    // The same in two steps: made ready from the screen, then sent on any thread (the send
    // touches no screen). A raised `interrupt` ends the dialogue at once, and the result says
    // it was cancelled unless the server had already taken the message.
    [[nodiscard]] TestEmailJob prepareTestEmail(const std::string& address) const;
    [[nodiscard]] static TestEmailResult sendTestEmail(const TestEmailJob& job,
                                                       const RunOptions& options,
                                                       const Interruption* interrupt,
                                                       std::function<void()> pump = {});
    // The trade name a test e-mail carries: the real one comes from the database.
    static constexpr const char* kSampleFantasia = "Empresa de Exemplo";

    // The longest single wait between two pumps of the screen's events.
    static constexpr std::chrono::milliseconds kWaitSlice = Waiter::kSlice;

    // The server's named lock held by a run on the database `banco`.
    [[nodiscard]] static std::string lockName(const std::string& banco) {
        return dispatchLockName(banco);
    }

  private:
    RunResult run(const Settings& settings);

    Screen& screen_;
    ErpDatabase& database_;
    RunOptions options_;
};

}  // namespace lembrix::app
