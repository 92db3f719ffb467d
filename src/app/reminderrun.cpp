#include "app/reminderrun.h"

#include <QCryptographicHash>
#include <charconv>
#include <thread>

#include "mail/mailer.h"
#include "mail/smtpsession.h"
#include "messageform/messageform.h"
#include "smtp/smtpclient.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::app {

namespace {

// The run's one SMTP session when the settings ask for it (UMACONEXAO), ended with QUIT however
// the sends end.
class RunSession {
  public:
    RunSession(std::shared_ptr<mail::SmtpSession>& slot, const Settings& fields) : slot_(slot) {
        if (fields.umaConexao) {
            slot_ = std::make_shared<mail::SmtpSession>(fields.pipelining);
        }
    }
    ~RunSession() {
        if (slot_) {
            slot_->end();
            slot_.reset();
        }
    }
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;

  private:
    std::shared_ptr<mail::SmtpSession>& slot_;
};

// The first character of a regional format that is neither a field letter nor a quote.
QString separatorOf(const QString& format, const QString& fallback) {
    for (const QChar c : format) {
        if (!c.isLetter() && c != u'\'' && !c.isSpace()) {
            return QString(c);
        }
    }
    return fallback;
}

QString digits(int value, int width) {
    return QStringLiteral("%1").arg(value, width, 10, QChar(u'0'));
}

// The port text as a decimal integer from 1 to 65535, blanks around it aside; anything else is
// a configuration error, which ends the run like a connection that fails.
int parsePort(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    const std::string_view number = first == std::string::npos
                                        ? std::string_view{}
                                        : std::string_view(text).substr(first, last - first + 1);
    int port = 0;
    const auto* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, port);
    if (number.empty() || ec != std::errc() || ptr != end) {
        throw Error("Porta inválida: \"" + text + "\"");
    }
    if (port < 1 || port > 65535) {
        throw Error("Porta inválida: \"" + text + "\" (fora de 1 a 65535)");
    }
    return port;
}

// The first required field that is empty, in the order they are checked; a blank is text.
const char* missingSetting(const Settings& fields) {
    if (fields.host.empty()) {
        return "host";
    }
    if (fields.banco.empty()) {
        return "banco";
    }
    if (fields.usuarioEmail.empty()) {
        return "usuarioemail";
    }
    return nullptr;
}

// A memo's text, as the grid takes it: its lines joined with CR LF, whichever line breaks the
// text came with. Each break takes two cells of its row.
std::string memoText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isSunday(std::chrono::year_month_day date) {
    return std::chrono::weekday{std::chrono::sys_days{date}} == std::chrono::Sunday;
}

// The dispatch lock, released at the end of the run whatever way it ends.
class NamedLock {
  public:
    NamedLock(ErpDatabase& database, std::string name)
        : database_(database), name_(std::move(name)), held_(database_.tryNamedLock(name_)) {}
    ~NamedLock() {
        if (held_) {
            database_.releaseNamedLock(name_);
        }
    }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    [[nodiscard]] bool held() const { return held_; }

  private:
    ErpDatabase& database_;
    std::string name_;
    bool held_;
};

}  // namespace

std::string logTimeStamp(const QDateTime& now, const QLocale& locale) {
    const QString dateSeparator = separatorOf(locale.dateFormat(QLocale::ShortFormat), "/");
    const QString timeSeparator = separatorOf(locale.timeFormat(QLocale::ShortFormat), ":");
    const QDate d = now.date();
    const QTime t = now.time();
    return (digits(d.day(), 2) + dateSeparator + digits(d.month(), 2) + dateSeparator +
            digits(d.year(), 4) + ' ' + digits(t.hour(), 2) + timeSeparator +
            digits(t.minute(), 2) + timeSeparator + digits(t.second(), 2))
        .toStdString();
}

ReminderRun::ReminderRun(Screen& screen, ErpDatabase& database, RunOptions options)
    : screen_(screen), database_(database), options_(std::move(options)) {
    // Amounts always group their thousands, whatever the locale's default.
    options_.locale.setNumberOptions(options_.locale.numberOptions() &
                                     ~QLocale::OmitGroupSeparator);
    dateSeparator_ = separatorOf(options_.locale.dateFormat(QLocale::ShortFormat), "/");
    timeSeparator_ = separatorOf(options_.locale.timeFormat(QLocale::ShortFormat), ":");
}

std::string ReminderRun::lockName(const std::string& banco) {
    // A lock name holds at most 64 characters; a longer database name goes in as its digest.
    static constexpr std::string_view kPrefix = "lembrix.dispatch.";
    std::string name = std::string(kPrefix) + banco;
    if (name.size() > 64) {
        name = std::string(kPrefix) +
               QCryptographicHash::hash(QByteArray::fromStdString(banco), QCryptographicHash::Md5)
                   .toHex()
                   .toStdString();
    }
    return name;
}

RunResult ReminderRun::dispararAvisos() {
    started_ = std::chrono::steady_clock::now();
    selected_ = 0;
    screen_.pumpEvents();
    if (const char* missing = missingSetting(screen_.fields())) {
        screen_.selectPage(Page::Configuracoes);
        return {RunOutcome::MissingSetting, missing, 0, 0, {}};
    }
    screen_.selectPage(Page::Logs);
    RunResult result;
    try {
        result = remindDue();
    } catch (...) {
        // A database error ends the run as an error box; the log still says what was done.
        logSummary({0, 0, selected_});
        throw;
    }
    logSummary({result.reminded, result.failed, selected_ - result.reminded - result.failed});
    if (!result.failedCustomers.empty() && screen_.fields().continuarAposFalha) {
        std::string text = "Os avisos destes clientes não foram enviados:";
        for (const std::string& customer : result.failedCustomers) {
            text += "\n" + customer;
        }
        screen_.showMessage(text);
    }
    return result;
}

RunResult ReminderRun::remindDue() {
    if (isSunday(screen_.referenceDate())) {
        screen_.appendLog(timeStamp() + " - Domingo: nenhum aviso é disparado.");
        return {RunOutcome::Sunday, {}, 0, 0, {}};
    }
    const Settings connection = screen_.fields();
    RunResult result;
    if (!connect(connection, result)) {
        screen_.appendLog(timeStamp() +
                          " - Não foi possível conectar ao banco de dados: " + result.detail);
        screen_.selectPage(Page::Configuracoes);
        return result;
    }
    screen_.pumpEvents();
    return selectAndSend(connection.banco);
}

RunResult ReminderRun::selectAndSend(const std::string& banco) {
    const Parametros parametros = database_.openParametros();
    database_.openUsuario(screen_.fields().usuario);
    const NamedLock lock(database_, lockName(banco));
    if (!lock.held()) {
        screen_.appendLog(timeStamp() +
                          " - Outra estação está disparando os avisos; nenhum aviso foi enviado.");
        return {RunOutcome::Busy, {}, 0, 0, {}};
    }
    const std::vector<Receivable> receivables =
        database_.openReceber(parametros.boleto, screen_.referenceDate());
    const int count = static_cast<int>(receivables.size());
    selected_ = count;
    screen_.setProgressMaximum(count);
    screen_.setProgressPosition(0);
    screen_.setCounterLabel("Qtde de disparos : " + std::to_string(count));

    if (count == 0) {
        screen_.appendLog(timeStamp() +
                          " - Nenhum aviso a disparar: nenhum boleto em aberto vence nos próximos "
                          "três dias.");
    }

    std::this_thread::sleep_for(options_.pause);
    screen_.pumpEvents();
    const RunSession session(session_, screen_.fields());
    return sendAll(receivables, parametros.fantasia);
}

void ReminderRun::logSummary(const RunCounts& counts) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    screen_.appendLog(timeStamp() + " - Resumo: enviados " + std::to_string(counts.sent) +
                      ", com falha " + std::to_string(counts.failed) + ", não processados " +
                      std::to_string(counts.notProcessed) + "; duração " +
                      options_.locale.toString(seconds, 'f', 1).toStdString() + " s.");
}

bool ReminderRun::connect(const Settings& fields, RunResult& result) {
    try {
        database_.disconnect();
        database_.connect({fields.host, parsePort(fields.porta), fields.banco, fields.usuarioBanco,
                           fields.senhaBanco});
        return true;
    } catch (const std::exception& error) {
        result = {RunOutcome::ConnectFailed, error.what(), 0, 0, {}};
        return false;
    }
}

RunResult ReminderRun::sendAll(const std::vector<Receivable>& receivables,
                               const std::string& fantasia) {
    RunResult result;
    const Settings fields = screen_.fields();
    const bool keepGoing = fields.continuarAposFalha;
    // Only messages that go to the server are paced; a hand-over (a dry run) is not.
    pacer_ = SendPacer(options_.deliver ? 0 : fields.maxPorMinuto);
    throttleWaited_ = {};
    if (pacer_.limited() && !receivables.empty()) {
        const double interval = std::chrono::duration<double>(pacer_.interval()).count();
        screen_.appendLog(timeStamp() + " - Limite de " + std::to_string(fields.maxPorMinuto) +
                          (fields.maxPorMinuto == 1 ? " mensagem" : " mensagens") +
                          " por minuto: uma a cada " + secondsText(interval) + " s.");
    }
    int position = 0;
    try {
        for (const Receivable& receivable : receivables) {
            screen_.pumpEvents();
            screen_.setProgressPosition(++position);
            if (remind(receivable, fantasia, keepGoing, result) == Reminded::FailedForAll) {
                return result;
            }
        }
    } catch (...) {
        // The last marking's answer is read before the connection serves anything else.
        (void)reportMarking(result);
        throw;
    }
    (void)reportMarking(result);
    return result;
}

std::unique_ptr<messageform::MessageForm> ReminderRun::fillForm(const Settings& fields,
                                                                const Receivable& receivable,
                                                                const std::string& recipient,
                                                                const std::string& fantasia) const {
    auto form = std::make_unique<messageform::MessageForm>();
    form->setEdtPara(recipient);
    form->setEdtAssunto(fields.assunto);
    mail::Mailer& mailer = form->mailer();
    mailer.setHost(fields.hostEmail);
    mailer.setPort(fields.portaEmail);
    mailer.setUsername(fields.usuarioEmail);
    mailer.setPassword(fields.senhaEmail);
    mailer.setSetSSL(fields.ssl);
    mailer.setSetTLS(fields.tls);
    mailer.setFrom(fields.usuarioEmail);
    mailer.setFromName(fantasia);
    form->setNomeEmpresa(fantasia);
    form->processMessages = [this] { screen_.pumpEvents(); };
    if (session_) {
        mailer.setSession(session_);
    }
    for (const auto& [row, text] : reminderTexts(fields, receivable, fantasia)) {
        form->textOut(row, 1, text);
    }
    return form;
}

ReminderRun::Reminded ReminderRun::remind(const Receivable& receivable, const std::string& fantasia,
                                          bool keepGoing, RunResult& result) {
    const Settings fields = screen_.fields();
    // A redirected run sends every reminder to one address and marks nothing, so that it can
    // run on a copy of the ERP's data without reaching a customer.
    const std::string& redirect = fields.redirecionar;
    // The ERP's texts may hold line breaks, which would split the log line.
    const std::string who =
        textutil::printableText(receivable.razao + " [" + receivable.email + "]");
    const std::string redirected =
        redirect.empty() ? std::string() : " (redirecionado para " + redirect + ")";
    std::chrono::milliseconds throttleWait = options_.throttleFirstWait;
    for (;;) {
        waitResponsive(pacer_.waitAt(options_.clock()));
        pacer_.started(options_.clock());
        std::unique_ptr<messageform::MessageForm> form =
            fillForm(fields, receivable, redirect.empty() ? receivable.email : redirect, fantasia);
        form->mailer().setCommitGate([this] { return awaitMarking(); });
        try {
            if (options_.deliver) {
                if (!reportMarking(result)) {
                    return Reminded::FailedForAll;
                }
                options_.deliver(*form, receivable);
            } else {
                form->enviar();
            }
            form.reset();
            if (!reportMarking(result)) {
                return Reminded::FailedForAll;
            }
            const std::string successLine = options_.successWord + redirected + ": " + who;
            if (options_.mark && redirect.empty()) {
                // Its answer is read while the next message goes out, or at the end of the run.
                database_.startMarking(receivable.codigo);
                marking_ = PendingMarking{who, successLine, std::nullopt};
            } else {
                screen_.appendLog(timeStamp() + " - " + successLine);
                ++result.reminded;
            }
            return Reminded::Sent;
        } catch (const SilentAbort&) {
            throw;
        } catch (const std::exception& error) {
            const mail::SendFailure failure = form ? form->mailer().lastSendFailure()
                                                   : mail::SendFailure{};
            form.reset();
            // A message held back for the previous reminder's failed marking fails with it.
            if (!reportMarking(result)) {
                return Reminded::FailedForAll;
            }
            // The server asked to slow down before it took the message: the same reminder goes
            // again after a wait, while the run's throttle waits stay within their bound.
            if (failure.throttled() && throttleWaitAllowed(throttleWait)) {
                screen_.appendLog(
                    timeStamp() + " - Servidor limitou o envio" + redirected + ": " + who + " " +
                    textutil::printableText(failure.reply) + "; nova tentativa em " +
                    secondsText(std::chrono::duration<double>(throttleWait).count()) + " s.");
                waitResponsive(throttleWait);
                throttleWaited_ += throttleWait;
                throttleWait *= 2;
                continue;
            }
            // Only a failure of this message lets the run go on; one of the connection, the
            // login or the database would meet every later reminder too.
            const bool alone =
                keepGoing && (dynamic_cast<const mail::InvalidAddress*>(&error) != nullptr ||
                              failure.belongsToMessage());
            const std::string message = error.what();
            screen_.appendLog(timeStamp() + " - ERRO" + redirected + ": " + who + " " + message);
            ++result.failed;
            result.outcome = RunOutcome::Failed;
            result.detail = message;
            if (alone) {
                result.failedCustomers.push_back(who);
                return Reminded::FailedAlone;
            }
            screen_.showMessage("Erro ao disparar email de aviso: " + message);
            return Reminded::FailedForAll;
        }
    }
}

bool ReminderRun::awaitMarking() {
    if (!marking_) {
        return true;
    }
    // Once answered, finishMarking has nothing left to read; a refusal is kept for the report.
    if (!marking_->error) {
        try {
            database_.finishMarking();
        } catch (const std::exception& error) {
            marking_->error = error.what();
        }
    }
    return !marking_->error;
}

bool ReminderRun::reportMarking(RunResult& result) {
    if (!marking_) {
        return true;
    }
    const bool marked = awaitMarking();
    const PendingMarking sent = std::move(*marking_);
    marking_.reset();
    if (marked) {
        screen_.appendLog(timeStamp() + " - " + sent.successLine);
        ++result.reminded;
        return true;
    }
    const std::string& message = *sent.error;
    screen_.appendLog(timeStamp() + " - ERRO: " + sent.who + " " + message);
    ++result.failed;
    result.outcome = RunOutcome::Failed;
    result.detail = message;
    screen_.showMessage("Erro ao disparar email de aviso: " + message);
    return false;
}

void ReminderRun::waitResponsive(std::chrono::milliseconds time) {
    while (time > std::chrono::milliseconds::zero()) {
        const std::chrono::milliseconds slice = std::min(time, kWaitSlice);
        options_.wait(slice);
        screen_.pumpEvents();
        time -= slice;
    }
}

bool ReminderRun::throttleWaitAllowed(std::chrono::milliseconds time) const {
    return throttleWaited_ + time <= options_.throttleWaitBound;
}

std::string ReminderRun::secondsText(double seconds) const {
    return options_.locale.toString(seconds, 'f', seconds >= 1 ? 1 : 3).toStdString();
}

TestEmailResult ReminderRun::sendTestEmail(const std::string& address) const {
    const Settings fields = screen_.fields();
    TestEmailResult result;
    result.recipient = address.empty() ? fields.usuarioEmail : address;
    Receivable sample;
    sample.codigo = 123456;
    sample.parcela = 1;
    sample.valor = 1234.56;
    sample.razao = "Cliente de Exemplo Ltda";
    sample.email = result.recipient;
    sample.vencimento = std::chrono::year_month_day{std::chrono::sys_days{screen_.referenceDate()} +
                                                    std::chrono::days{3}};
    std::unique_ptr<messageform::MessageForm> form =
        fillForm(fields, sample, result.recipient, kSampleFantasia);
    form->setEdtAssunto("[TESTE] " + fields.assunto);
    // The client shows AUTH payloads and passwords as "****" before they reach the hook.
    form->mailer().smtp().setTraceHook(
        [&result](smtp::TraceDirection direction, std::string_view line) {
            result.dialogue.push_back((direction == smtp::TraceDirection::Sent ? "C: " : "S: ") +
                                      std::string(line));
        });
    try {
        form->enviar();
        result.sent = true;
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    return result;
}

std::vector<ReminderRun::ReminderText> ReminderRun::reminderTexts(
    const Settings& fields, const Receivable& receivable, const std::string& fantasia) const {
    const QDateTime now = options_.now();
    const std::string generated =
        dateText({std::chrono::year{now.date().year()},
                  std::chrono::month{static_cast<unsigned>(now.date().month())},
                  std::chrono::day{static_cast<unsigned>(now.date().day())}}) +
        " " +
        (digits(now.time().hour(), 2) + timeSeparator_ + digits(now.time().minute(), 2))
            .toStdString();
    const std::string document = "Documento número: " + std::to_string(receivable.codigo) +
                                 " Parcela: " + std::to_string(receivable.parcela) +
                                 "   Vencimento: " + dateText(receivable.vencimento) + " " +
                                 "  Valor:  R$ " + amountText(receivable.valor);
    // The line counter is advanced before each write by these steps.
    static constexpr int kSteps[] = {2, 2, 3, 2, 1, 1, 2, 3, 2};
    const std::string texts[] = {
        memoText(fields.titulo),
        "RELATORIO GERADO: " + generated,
        "Olá " + receivable.razao + ",",
        "Informamos que seu boleto vencerá nos próximos dias.",
        "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
        "enviaremos em seguida.",
        "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este e-mail.",
        document,
        memoText(fields.rodape),
        "Relatório gerado automaticamente pela central da " + fantasia,
    };
    std::vector<ReminderText> out;
    int linha = 0;
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        linha += kSteps[i];
        out.push_back({linha, texts[i]});
    }
    return out;
}

std::string ReminderRun::timeStamp() const {
    return logTimeStamp(options_.now(), options_.locale);
}

std::string ReminderRun::dateText(std::chrono::year_month_day date) const {
    return (digits(static_cast<int>(unsigned(date.day())), 2) + dateSeparator_ +
            digits(static_cast<int>(unsigned(date.month())), 2) + dateSeparator_ +
            digits(static_cast<int>(date.year()), 4))
        .toStdString();
}

std::string ReminderRun::amountText(double value) const {
    // "#,##0.00": grouped thousands, always two decimals, regional separators.
    return options_.locale.toString(value, 'f', 2).toStdString();
}

}  // namespace lembrix::app
