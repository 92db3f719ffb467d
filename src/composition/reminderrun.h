#pragma once

// The reminder run as the window and the headless dispatcher start it: from the settings, read
// once by the caller, the run's pieces are built (the ERP database as the receivable store, the
// mail server or a dry run's folder as the transport, the history around the caller's observer)
// for the executor, which takes every decision.

#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "composition/interruption.h"
#include "composition/oauthaccess.h"
#include "composition/screenobserver.h"
#include "config/settings.h"
#include "erp/erpdatabase.h"
#include "run/pacedtransport.h"
#include "run/remindertransport.h"
#include "run/runexecutor.h"

namespace lembrix::composition {

// The time stamp that starts every log line: "dd/mm/yyyy hh:mm:ss" with the regional date and
// time separators.
[[nodiscard]] std::string logTimeStamp(const QDateTime& now,
                                       const QLocale& locale = QLocale::system());

// What the run takes of the settings: the required values (host, banco, usuarioemail, in this
// order), the message texts, the redirect, grouping and keep-going, the operator user.
[[nodiscard]] run::RunParameters runParameters(const config::Settings& settings);

struct RunOptions {
    // The pause before the first message (the window does not respond meanwhile).
    std::chrono::milliseconds pause{1000};
    // Regional formats of dates, times and amounts.
    QLocale locale = QLocale::system();
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // Lets the caller's event loop handle what is pending: the window's input and painting, the
    // credential store's and the database's answers. Event handlers may run inside.
    std::function<void()> pump = [] {};
    // The transport of a run; by default the mail server, paced as the settings say.
    std::function<std::unique_ptr<run::ReminderTransport>(const config::Settings&)> transport;
    // Whether a reminder the server took marks its receivables.
    bool mark = true;
    // The words of the success line and of the summary.
    RunWords words;
    // The clock and the sleep behind the pacing (MAXPORMINUTO) and the throttle waits, which go
    // in slices of at most Waiter::kSlice with the events pumped between them.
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
    // Raised by another thread to end the mail server's dialogue in progress at once (the
    // window's second "Fechar"); none when nothing may cut it short.
    const Interruption* interrupt = nullptr;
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

// The observer that shows a run of these settings on `screen`, in the options' formats and
// words.
[[nodiscard]] std::unique_ptr<ScreenObserver> screenObserver(Screen& screen,
                                                             const config::Settings& settings,
                                                             const RunOptions& options);

class ReminderRun {
  public:
    explicit ReminderRun(erp::ErpDatabase& database, RunOptions options = {});

    // DispararAvisos, with these settings and reference date, reported to `observer` (the
    // history records every attempt on the way). Errors of the store's queries end the run and
    // reach the caller, the cause in the operator's words ahead of the database's text; the
    // result counts the attempts the history could not take.
    run::RunResult dispararAvisos(const config::Settings& settings,
                                  std::chrono::year_month_day referenceDate,
                                  run::RunObserver& observer);

    // The longest single wait between two pumps of the events.
    static constexpr std::chrono::milliseconds kWaitSlice = run::Waiter::kSlice;

    // The server's named lock held by a run on the database `banco`.
    [[nodiscard]] static std::string lockName(const std::string& banco);

  private:
    run::RunResult run(const config::Settings& settings, std::chrono::year_month_day referenceDate,
                       run::RunObserver& observer);

    erp::ErpDatabase& database_;
    RunOptions options_;
};

// The history's place and rows of a run or a test e-mail with these options.
[[nodiscard]] std::filesystem::path historyFileOf(const RunOptions& options);

}  // namespace lembrix::composition
