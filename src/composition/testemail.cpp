/*
 * Builds and sends one test reminder. prepareTestEmail turns a made-up receivable into a reminder
 * through the run's own planner, then sets its recipient, redirect flag and subject itself.
 * sendTestEmail sends that job through an SmtpTransport, with access tokens when the settings use
 * OAuth2, and collects the masked dialogue. It records the outcome in the history like a reminder,
 * and a history that fails only adds historyError.
 */
#include "composition/testemail.h"

#include <exception>
#include <optional>
#include <utility>

#include "composition/historyobserver.h"
#include "composition/historyrecorder.h"
#include "composition/smtptransport.h"
#include "erp/erpstore.h"

namespace lembrix::composition {

using config::Settings;

// With an empty address the test goes to the sender account itself, usuarioEmail.
TestEmailJob prepareTestEmail(const Settings& settings, std::chrono::year_month_day referenceDate,
                              const std::string& address, const RunOptions& options) {
    TestEmailJob job{settings, {}};
    // A test is one message on a connection of its own.
    job.settings.umaConexao = false;
    const std::string recipient = address.empty() ? settings.usuarioEmail : address;
    run::Receivable sample;
    sample.codigo = 123456;
    sample.parcela = 1;
    sample.valor = 1234.56;
    sample.razao = "Cliente de Exemplo Ltda";
    sample.email = recipient;
    // Due three days after the reference date, e.g. a reference of the 10th gives the 13th.
    sample.vencimento =
        std::chrono::year_month_day{std::chrono::sys_days{referenceDate} + std::chrono::days{3}};
    const run::Formats formats(options.locale);
    // The plan gets this one receivable, and front() takes its first reminder. Its recipients are
    // then overwritten, so a redirect from the settings does not apply to the test.
    job.reminder =
        run::planReminders({runParameters(job.settings), kSampleFantasia, options.now(), false},
                           {sample}, formats)
            .front();
    job.reminder.recipients = recipient;
    job.reminder.redirected = false;
    job.reminder.subject = "[TESTE] " + settings.assunto;
    return job;
}

TestEmailResult sendTestEmail(const TestEmailJob& job, const RunOptions& options,
                              const Interruption* interrupt, std::function<void()> pump) {
    TestEmailResult result;
    result.recipient = job.reminder.recipients;
    // Counts as cancelled only when an interruption was given and has been raised.
    const auto cancelled = [interrupt] { return interrupt != nullptr && interrupt->raised(); };

    SmtpTransport transport(job.settings);
    if (interrupt != nullptr) {
        transport.setInterruptHandle(interrupt->handle());
    }
    RunTokens tokens(job.settings, options.tokenStore, options.clientSecret, std::move(pump));
    tokens.setCancelled(cancelled);
    // RunTokens is always built, but the transport gets its hook only with OAuth2.
    if (job.settings.usesOAuth2()) {
        transport.setAccessTokens(tokens.hook());
    }
    // The client shows AUTH payloads and passwords as "****" before they reach the hook.
    transport.setTraceHook([&result](smtp::TraceDirection direction, std::string_view line) {
        result.dialogue.push_back((direction == smtp::TraceDirection::Sent ? "C: " : "S: ") +
                                  std::string(line));
    });
    // An empty gate and no next reminder, so no envelope is sent ahead.
    const std::optional<mail::SendOutcome> outcome = transport.send(job.reminder, {}, nullptr);
    const QDateTime at = options.now();
    result.sent = outcome && outcome->isAccepted();
    // Any unsent result while the interruption is raised, including no outcome at all, becomes a
    // cancellation with the operator's words instead of the server's message.
    if (!result.sent && cancelled()) {
        result.cancelled = true;
        result.error = "teste cancelado pelo operador.";
    } else if (outcome && !outcome->isAccepted()) {
        result.error = outcome->failure().message;
    }

    // The test is recorded like a reminder; a history that cannot take it only says so.
    if (outcome) {
        const Settings& settings = job.settings;
        HistoryRecorder recorder(settings, historyFileOf(options),
                                 {stationName(), options.program, newRunId(), options.dryRun, true},
                                 options.now);
        std::optional<std::string> error;
        try {
            error = recorder.open(erp::connectionSettings(settings));
        } catch (const std::exception& problem) {
            error = problem.what();
        }
        if (!error) {
            recorder.record(
                outcome->isAccepted()
                    ? acceptedEntry(job.reminder, outcome->acceptance(), at, history::Result::Teste)
                    : failedEntry(job.reminder, outcome->failure(), at,
                                  result.cancelled ? history::Result::TesteCancelado
                                                   : history::Result::Falhou));
            error = recorder.takeWarning();
        }
        if (error) {
            result.historyError = *error;
        }
    }
    return result;
}

}  // namespace lembrix::composition
