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
    return Formats(locale).timeStamp(now);
}

ReminderRun::ReminderRun(Screen& screen, ErpDatabase& database, RunOptions options)
    : screen_(screen), database_(database), options_(std::move(options)) {}

HistoryContext ReminderRun::historyContext(bool test) const {
    return {stationName(), options_.program, newRunId(), options_.dryRun, test};
}

std::filesystem::path ReminderRun::historyFile() const {
    return options_.historyFile.empty() ? history::historyFile() : options_.historyFile;
}

RunResult ReminderRun::dispararAvisos() {
    RunResult result;
    screen_.pumpEvents();
    const Settings settings = screen_.fields();
    const Formats formats(options_.locale);
    ScreenObserver screenObserver(screen_, formats, options_.now, options_.successWord);
    HistoryRecorder recorder(settings, historyFile(), historyContext(false), options_.now);
    HistoryObserver observer(screenObserver, recorder, options_.now);
    ErpStore store(database_);
    const auto pump = [this] { screen_.pumpEvents(); };

    RunEnvironment environment;
    environment.now = options_.now;
    environment.clock = options_.clock;
    environment.pump = pump;
    environment.pause = [pause = options_.pause] { std::this_thread::sleep_for(pause); };
    environment.stopRequested = options_.stopRequested;
    environment.prepare = [&observer](const ConnectionSettings& erp) {
        return observer.prepare(erp);
    };
    RunExecutor executor(store, observer, formats, std::move(environment));
    const RunInput input{settings, screen_.referenceDate(), options_.mark};

    if (options_.transport) {
        const std::unique_ptr<ReminderTransport> transport = options_.transport(settings);
        result = executor.run(input, *transport);
        result.notRecorded = recorder.notRecorded();
        return result;
    }
    SmtpTransport server(settings, pump);
    RunTokens tokens(settings, options_.tokenStore, options_.clientSecret, pump);
    if (settings.usesOAuth2()) {
        server.setAccessTokens(tokens.hook());
    }
    Waiter waiter;
    waiter.clock = options_.clock;
    waiter.sleep = options_.wait;
    waiter.pump = pump;
    waiter.stopRequested = options_.stopRequested;
    PacedTransport paced(server,
                         {settings.maxPorMinuto, options_.throttleFirstWait,
                          options_.throttleWaitBound},
                         std::move(waiter), executor.notices());
    result = executor.run(input, paced);
    result.notRecorded = recorder.notRecorded();
    return result;
}

TestEmailResult ReminderRun::sendTestEmail(const std::string& address) const {
    Settings settings = screen_.fields();
    // A test is one message on a connection of its own.
    settings.umaConexao = false;
    TestEmailResult result;
    result.recipient = address.empty() ? settings.usuarioEmail : address;
    Receivable sample;
    sample.codigo = 123456;
    sample.parcela = 1;
    sample.valor = 1234.56;
    sample.razao = "Cliente de Exemplo Ltda";
    sample.email = result.recipient;
    sample.vencimento = std::chrono::year_month_day{std::chrono::sys_days{screen_.referenceDate()} +
                                                    std::chrono::days{3}};
    const Formats formats(options_.locale);
    Reminder reminder =
        planReminders({settings, kSampleFantasia, options_.now(), false}, {sample}, formats)
            .front();
    reminder.recipients = result.recipient;
    reminder.redirected = false;
    reminder.subject = "[TESTE] " + settings.assunto;

    SmtpTransport transport(settings);
    RunTokens tokens(settings, options_.tokenStore, options_.clientSecret,
                     [this] { screen_.pumpEvents(); });
    if (settings.usesOAuth2()) {
        transport.setAccessTokens(tokens.hook());
    }
    // The client shows AUTH payloads and passwords as "****" before they reach the hook.
    transport.setTraceHook([&result](smtp::TraceDirection direction, std::string_view line) {
        result.dialogue.push_back((direction == smtp::TraceDirection::Sent ? "C: " : "S: ") +
                                  std::string(line));
    });
    const std::optional<mail::SendOutcome> outcome = transport.send(reminder, {}, nullptr);
    const QDateTime at = options_.now();
    result.sent = outcome && outcome->isAccepted();
    if (outcome && !outcome->isAccepted()) {
        result.error = outcome->failure().message;
    }

    // The test is recorded like a reminder; a history that cannot take it only says so.
    if (outcome) {
        HistoryRecorder recorder(settings, historyFile(), historyContext(true), options_.now);
        std::optional<std::string> error;
        try {
            error = recorder.open({settings.host, parsePort(settings.porta), settings.banco,
                                   settings.usuarioBanco, settings.senhaBanco});
        } catch (const std::exception& problem) {
            error = problem.what();
        }
        if (!error) {
            recorder.record(
                outcome->isAccepted()
                    ? acceptedEntry(reminder, outcome->acceptance(), at, history::Result::Teste)
                    : failedEntry(reminder, outcome->failure(), at, history::Result::Falhou));
            error = recorder.takeWarning();
        }
        if (error) {
            result.historyError = *error;
        }
    }
    return result;
}

}  // namespace lembrix::app
