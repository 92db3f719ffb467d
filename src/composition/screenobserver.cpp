/*
 * Turns each event the executor reports into what a Screen shows: page switches, the progress bar
 * and counter, stamped log lines, the status line and modal boxes. Log lines are stamped through
 * the Formats, with the event's own moment where it has one and with now_() otherwise. The status
 * line holds either a wait (started, starting, throttled) or a cause (status); waitShown_ tells
 * them apart so that finished clears a leftover wait but leaves a cause standing. selected has to
 * come before starting, because the count_ it stores is the "de N" of every starting line.
 */
#include "composition/screenobserver.h"

#include <utility>

#include "erp/databaseproblem.h"
#include "erp/erpdatabase.h"
#include "textutil/text.h"

namespace lembrix::composition {

using run::Reminder;
using run::RunSummary;
using run::StoreFailure;

namespace {

// Goes right after the "Enviado" or "ERRO" word, so a redirected reminder's line names the address
// it really went to; empty when not redirected.
std::string redirectNote(const Reminder& reminder) {
    return reminder.redirected ? " (redirecionado para " + reminder.recipients + ")"
                               : std::string();
}

// "1 mensagem", "2 mensagens".
std::string counted(int count, const char* one, const char* many) {
    // Only a count of exactly 1 takes the singular, so zero reads "0 mensagens".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Ungrouped runs give one count per outcome under words.counted; grouped runs give messages and
// receivables, e.g. sent 2 and sentReceivables 5 give "enviadas 2 mensagens (5 recebíveis)".
std::string summaryCounts(const RunSummary& summary, const RunWords& words) {
    if (!summary.grouped) {
        return words.counted + " " + std::to_string(summary.sent) + ", com falha " +
               std::to_string(summary.failed) + ", não processados " +
               std::to_string(summary.notProcessed);
    }
    // One message may carry several receivables: both are counted.
    const auto both = [](int messages, int receivables) {
        return counted(messages, "mensagem", "mensagens") + " (" +
               counted(receivables, "recebível", "recebíveis") + ")";
    };
    return words.countedMessages + " " + both(summary.sent, summary.sentReceivables) +
           ", com falha " + both(summary.failed, summary.failedReceivables) + ", não processadas " +
           both(summary.notProcessed, summary.notProcessedReceivables);
}

}  // namespace

// The three required fields get the label shown on the configuration page; any other name falls
// back to a sentence that uses the raw field name.
std::string missingSettingCause(std::string_view field) {
    if (field == "host") {
        return "Preencha \"Host:\" do banco de dados para disparar os avisos.";
    }
    if (field == "banco") {
        return "Preencha \"Banco:\" para disparar os avisos.";
    }
    if (field == "usuarioemail") {
        return "Preencha \"Usuario:\" da configuração de e-mail para disparar os avisos.";
    }
    return "Preencha " + std::string(field) + " para disparar os avisos.";
}

// Splits only on CRLF, makes each piece printable and joins the pieces again with CRLF. Because
// the loop runs while start <= size, a trailing break survives: "a\r\n" gives the piece "a" and
// then an empty piece, so the result is "a\r\n". An empty text gives "".
std::string logText(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find("\r\n", start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        // The separator goes before every piece except the first. A text that starts with CRLF
        // still keeps that break, since its first piece is empty and the second starts at 2.
        if (start > 0) {
            out += "\r\n";
        }
        out += textutil::printableText(std::string_view(text).substr(start, stop - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    return out;
}

// The detail first goes through logText, and then each CRLF becomes a space, so "x\r\ny" shows as
// "x y". An empty detail drops the dash entirely.
std::string statusLine(const std::string& stamp, const std::string& cause,
                       const std::string& detail) {
    std::string line = stamp + " - " + cause;
    if (!detail.empty()) {
        std::string flat = logText(detail);
        for (std::size_t at = flat.find("\r\n"); at != std::string::npos; at = flat.find("\r\n")) {
            flat.replace(at, 2, " ");
        }
        line += " — " + flat;
    }
    return line;
}

ScreenObserver::ScreenObserver(Screen& screen, run::Formats formats, std::function<QDateTime()> now,
                               config::Settings settings, RunWords words)
    : screen_(screen),
      formats_(std::move(formats)),
      now_(std::move(now)),
      settings_(std::move(settings)),
      words_(std::move(words)) {}

void ScreenObserver::log(const QDateTime& at, const std::string& text) {
    screen_.appendLog(formats_.timeStamp(at) + " - " + text);
}

// A cause replaces any wait shown, so the flag is cleared and finished will not erase this line.
void ScreenObserver::status(const std::string& cause, const std::string& detail) {
    waitShown_ = false;
    screen_.setStatusLine(statusLine(formats_.timeStamp(now_()), cause, detail));
}

void ScreenObserver::waiting(const std::string& what) {
    screen_.setStatusLine(statusLine(formats_.timeStamp(now_()), what, {}));
    waitShown_ = true;
}

// Switches to the settings page first, so the operator sees the field the cause names.
void ScreenObserver::settingMissing(const std::string& field) {
    screen_.selectPage(Page::Configuracoes);
    status(missingSettingCause(field));
}

// The seconds shown come from a default ConnectionSettings, not from the run's settings.
void ScreenObserver::started() {
    screen_.selectPage(Page::Logs);
    waiting("Aguardando o banco de dados " + settings_.host + ":" + settings_.porta + " (até " +
            std::to_string(erp::ConnectionSettings{}.connectTimeout.count()) + " s)…");
}

void ScreenObserver::sunday() {
    log("Domingo: nenhum aviso é disparado.");
}

// Logs the detail, puts the cause on the status line, then returns the operator to the settings
// page.
void ScreenObserver::storeUnreachable(const StoreFailure& failure) {
    log("Não foi possível conectar ao banco de dados: " + failure.detail);
    status(erp::databaseCause(failure, settings_, true), failure.detail);
    screen_.selectPage(Page::Configuracoes);
}

void ScreenObserver::storeFailed(const StoreFailure& failure) {
    status(erp::databaseCause(failure, settings_, false), failure.detail);
}

void ScreenObserver::busy() {
    log("Outra estação está disparando os avisos; nenhum aviso foi enviado.");
}

// Resets the bar to 0 of count and keeps count_ for the "aviso N de M" of each starting call.
void ScreenObserver::selected(int count) {
    screen_.setProgressMaximum(count);
    screen_.setProgressPosition(0);
    screen_.setCounterLabel("Qtde de disparos : " + std::to_string(count));
    count_ = count;
    if (count == 0) {
        log("Nenhum aviso a disparar: nenhum boleto em aberto vence nos próximos três dias.");
    }
}

// The interval becomes fractional seconds for secondsText, e.g. 3000 ms becomes 3.0.
void ScreenObserver::paced(int perMinute, std::chrono::milliseconds interval) {
    const double seconds = std::chrono::duration<double>(interval).count();
    log("Limite de " + std::to_string(perMinute) + (perMinute == 1 ? " mensagem" : " mensagens") +
        " por minuto: uma a cada " + formats_.secondsText(seconds) + " s.");
}

// The log gets the text made printable; the modal box gets the message as it came.
void ScreenObserver::notStarted(const mail::Failure& failure) {
    log("ERRO: " + logText(failure.message));
    screen_.showMessage("Erro ao disparar email de aviso: " + failure.message);
}

void ScreenObserver::starting(int position, const Reminder& /*reminder*/) {
    screen_.setProgressPosition(position);
    waiting("Aguardando o servidor de e-mail " + settings_.hostEmail + ":" + settings_.portaEmail +
            " (até " + std::to_string(kMailServerWaitSeconds) + " s): aviso " +
            std::to_string(position) + " de " + std::to_string(count_) + "…");
}

// The wait is turned into text once and shared by the log line and the status line. The server's
// reply is made printable before it is logged.
void ScreenObserver::throttled(const Reminder& reminder, const mail::Failure& failure,
                               std::chrono::milliseconds wait) {
    const std::string seconds = formats_.secondsText(std::chrono::duration<double>(wait).count());
    log("Servidor limitou o envio" + redirectNote(reminder) + ": " + reminder.label() + " " +
        textutil::printableText(failure.reply) + "; nova tentativa em " + seconds + " s.");
    waiting("Aguardando " + seconds +
            " s: o servidor de e-mail pediu para enviar mais devagar; \"Fechar\" interrompe.");
}

void ScreenObserver::sent(const Reminder& reminder, const mail::Accepted& accepted,
                          const QDateTime& at) {
    log(at, words_.success + redirectNote(reminder) + ": " + reminder.label());
    if (!accepted.warning.empty()) {
        log("Aviso: " + reminder.who() + " " + logText(accepted.warning));
    }
}

void ScreenObserver::failed(const Reminder& reminder, const mail::Failure& failure,
                            const QDateTime& at, bool runGoesOn) {
    log(at,
        "ERRO" + redirectNote(reminder) + ": " + reminder.label() + " " + logText(failure.message));
    // A box appears only when the run stops at this failure; otherwise the log line is the whole
    // report.
    if (!runGoesOn) {
        screen_.showMessage("Erro ao disparar email de aviso: " + failure.message);
    }
}

void ScreenObserver::markingFailed(const Reminder& reminder, const mail::Accepted& /*accepted*/,
                                   const QDateTime& /*at*/, const StoreFailure& failure) {
    log("ERRO: " + reminder.label() + " " + logText(failure.detail));
    const std::string cause = erp::databaseCause(failure, settings_, false);
    status(cause, failure.detail);
    // A cause the operator can act on follows the described words; the database's own text
    // (a trigger's message) says the rest.
    screen_.showMessage("Erro ao disparar email de aviso: " + failure.detail +
                        (failure.problem == run::StoreProblem::Other ? "" : "\n" + cause));
}

void ScreenObserver::historyUnwritable(const std::string& error) {
    log("Aviso: não foi possível gravar o histórico; os avisos seguem sem registro. " +
        logText(error));
}

void ScreenObserver::stopping(int notProcessed) {
    log("Disparo interrompido a pedido; " + std::to_string(notProcessed) +
        (notProcessed == 1 ? " aviso fica" : " avisos ficam") + " para o próximo disparo.");
}

// Clears a wait left on the status line, but not a cause set by status.
void ScreenObserver::finished(const RunSummary& summary) {
    if (waitShown_) {
        waitShown_ = false;
        screen_.setStatusLine({});
    }
    // The history count appears only when it is above zero. The duration uses the locale's decimal
    // sign with one decimal place.
    log("Resumo: " + summaryCounts(summary, words_) +
        (summary.notRecorded > 0
             ? ", não gravados no histórico " + std::to_string(summary.notRecorded)
             : std::string()) +
        "; duração " + formats_.locale().toString(summary.seconds, 'f', 1).toStdString() + " s.");
    // Puts every customer whose reminder failed in one box, one name per line.
    if (!summary.failedCustomers.empty()) {
        std::string text = "Os avisos destes clientes não foram " + words_.counted + ":";
        for (const std::string& customer : summary.failedCustomers) {
            text += "\n" + customer;
        }
        screen_.showMessage(text);
    }
}

}  // namespace lembrix::composition
