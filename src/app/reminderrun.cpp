/*
 * Runs one reminder dispatch from start to end, and sends test e-mails. A run stacks a history
 * observer over a screen observer, wraps the database as the store and hands both to RunExecutor.
 * It sends through either an injected transport or SMTP paced to the per-minute limit, with OAuth
 * 2.0 tokens when the settings use them. A test e-mail plans one sample reminder, sends it while
 * capturing the SMTP dialogue, and records the attempt in the history whenever an outcome exists.
 */
#include "app/reminderrun.h"

#include <thread>
#include <utility>

#include "app/erpstore.h"
#include "app/historyobserver.h"
#include "app/reminderplan.h"
#include "app/screenobserver.h"
#include "app/smtptransport.h"
#include "history/location.h"

namespace lembrix::app {

std::string logTimeStamp(const QDateTime& now, const QLocale& locale) {
    // Builds a Formats for each call, so log stamps use the same layout as the run's other times,
    // with the given locale's separators.
    return Formats(locale).timeStamp(now);
}

namespace {

HistoryContext historyContext(const RunOptions& options, bool test) {
    // Each context gets a new run id; the test flag sets test-e-mail rows apart from a run's rows.
    return {stationName(), options.program, newRunId(), options.dryRun, test};
}

std::filesystem::path historyFile(const RunOptions& options) {
    // An empty option falls back to history::historyFile().
    return options.historyFile.empty() ? history::historyFile() : options.historyFile;
}

}  // namespace

ReminderRun::ReminderRun(Screen& screen, ErpDatabase& database, RunOptions options)
    : screen_(screen), database_(database), options_(std::move(options)) {}

RunResult ReminderRun::dispararAvisos() {
    screen_.pumpEvents();
    const Settings settings = screen_.fields();
    try {
        return run(settings);
    } catch (const DatabaseError& error) {
        // The operator's sentence first, the database's own words after it.
        throw Error(databaseCause(databaseFailure(error), settings, false) + "\n" + error.what());
    }
}

RunResult ReminderRun::run(const Settings& settings) {
    RunResult result;
    const Formats formats(options_.locale);
    // The executor only sees the HistoryObserver, which records each event and then passes it on
    // to this screen observer.
    ScreenObserver screenObserver(screen_, formats, options_.now, settings, options_.words);
    HistoryRecorder recorder(settings, historyFile(options_), historyContext(options_, false),
                             options_.now);
    HistoryObserver observer(screenObserver, recorder, options_.now);
    ErpStore store(database_);
    // One pump is shared by the executor, the SMTP transport, the tokens and the waiter, so each
    // of them can let the screen's pending events run.
    const auto pump = [this] { screen_.pumpEvents(); };

    RunEnvironment environment;
    environment.now = options_.now;
    environment.clock = options_.clock;
    environment.pump = pump;
    environment.pause = [pause = options_.pause] { std::this_thread::sleep_for(pause); };
    environment.stopRequested = options_.stopRequested;
    // The executor decides when to call this; the observer lives until run returns, so the
    // captured reference stays valid for every call.
    environment.prepare = [&observer](const ConnectionSettings& erp) {
        return observer.prepare(erp);
    };
    RunExecutor executor(store, observer, formats, std::move(environment));
    const RunInput input{settings, screen_.referenceDate(), options_.mark};

    // An injected transport replaces SMTP, the tokens and the pacing entirely; the count of
    // unrecorded sends is still taken from the recorder.
    if (options_.transport) {
        const std::unique_ptr<ReminderTransport> transport = options_.transport(settings);
        result = executor.run(input, *transport);
        // Read only after the executor finishes so that every failed history write is counted;
        // exitStatusOf turns a positive count into the partial-failure status.
        result.notRecorded = recorder.notRecorded();
        return result;
    }
    SmtpTransport server(settings, pump);
    // The tokens are built in every case, but they are only hooked into the transport when the
    // settings use OAuth 2.0.
    RunTokens tokens(settings, options_.tokenStore, options_.clientSecret, pump);
    if (settings.usesOAuth2()) {
        server.setAccessTokens(tokens.hook());
    }
    Waiter waiter;
    waiter.clock = options_.clock;
    waiter.sleep = options_.wait;
    waiter.pump = pump;
    waiter.stopRequested = options_.stopRequested;
    // Limits sends to maxPorMinuto, with the first throttle wait and its bound from the options;
    // the waiter gets the run's clock, sleep, pump and stop check, and the executor's notices go
    // along.
    PacedTransport paced(server,
                         {settings.maxPorMinuto, options_.throttleFirstWait,
                          options_.throttleWaitBound},
                         std::move(waiter), executor.notices());
    result = executor.run(input, paced);
    result.notRecorded = recorder.notRecorded();
    return result;
}

TestEmailResult ReminderRun::sendTestEmail(const std::string& address) const {
    // The interactive form passes no interruption, so it cannot be cancelled, and it uses the
    // screen's pump.
    return sendTestEmail(prepareTestEmail(address), options_, nullptr,
                         [this] { screen_.pumpEvents(); });
}

TestEmailJob ReminderRun::prepareTestEmail(const std::string& address) const {
    TestEmailJob job{screen_.fields(), {}};
    Settings& settings = job.settings;
    // A test is one message on a connection of its own.
    settings.umaConexao = false;
    // An empty address sends the test to usuarioEmail.
    const std::string recipient = address.empty() ? settings.usuarioEmail : address;
    Receivable sample;
    sample.codigo = 123456;
    sample.parcela = 1;
    sample.valor = 1234.56;
    sample.razao = "Cliente de Exemplo Ltda";
    sample.email = recipient;
    // The sample falls due three days after the screen's reference date.
    sample.vencimento = std::chrono::year_month_day{std::chrono::sys_days{screen_.referenceDate()} +
                                                    std::chrono::days{3}};
    const Formats formats(options_.locale);
    // Planned with mark false through the normal path, so the text matches a real reminder; the
    // lines below undo any redirection and tag the subject.
    job.reminder =
        planReminders({settings, kSampleFantasia, options_.now(), false}, {sample}, formats)
            .front();
    job.reminder.recipients = recipient;
    job.reminder.redirected = false;
    job.reminder.subject = "[TESTE] " + settings.assunto;
    return job;
}

TestEmailResult ReminderRun::sendTestEmail(const TestEmailJob& job, const RunOptions& options,
                                           const Interruption* interrupt,
                                           std::function<void()> pump) {
    TestEmailResult result;
    result.recipient = job.reminder.recipients;
    // Cancellation only counts when an interruption is given.
    const auto cancelled = [interrupt] { return interrupt != nullptr && interrupt->raised(); };

    SmtpTransport transport(job.settings);
    if (interrupt != nullptr) {
        transport.setInterruptHandle(interrupt->handle());
    }
    RunTokens tokens(job.settings, options.tokenStore, options.clientSecret, std::move(pump));
    tokens.setCancelled(cancelled);
    if (job.settings.usesOAuth2()) {
        transport.setAccessTokens(tokens.hook());
    }
    // The client shows AUTH payloads and passwords as "****" before they reach the hook.
    transport.setTraceHook([&result](smtp::TraceDirection direction, std::string_view line) {
        result.dialogue.push_back((direction == smtp::TraceDirection::Sent ? "C: " : "S: ") +
                                  std::string(line));
    });
    const std::optional<mail::SendOutcome> outcome = transport.send(job.reminder, {}, nullptr);
    const QDateTime at = options.now();
    result.sent = outcome && outcome->isAccepted();
    // When the send did not succeed and a cancel was raised, the cancel message replaces the
    // server's failure text.
    if (!result.sent && cancelled()) {
        result.cancelled = true;
        result.error = "teste cancelado pelo operador.";
    } else if (outcome && !outcome->isAccepted()) {
        result.error = outcome->failure().message;
    }

    // The test is recorded like a reminder; a history that cannot take it only says so.
    if (outcome) {
        const Settings& settings = job.settings;
        HistoryRecorder recorder(settings, historyFile(options), historyContext(options, true),
                                 options.now);
        std::optional<std::string> error;
        try {
            // parsePort throws on a bad port, and open may throw too; the catch turns either into
            // historyError instead of failing the test.
            error = recorder.open({settings.host, parsePort(settings.porta), settings.banco,
                                   settings.usuarioBanco, settings.senhaBanco});
        } catch (const std::exception& problem) {
            error = problem.what();
        }
        if (!error) {
            recorder.record(
                outcome->isAccepted()
                    ? acceptedEntry(job.reminder, outcome->acceptance(), at,
                                    history::Result::Teste)
                    : failedEntry(job.reminder, outcome->failure(), at, history::Result::Falhou));
            // A warning raised while recording reaches the caller as historyError, the same way an
            // open failure does.
            error = recorder.takeWarning();
        }
        if (error) {
            result.historyError = *error;
        }
    }
    return result;
}

}  // namespace lembrix::app
