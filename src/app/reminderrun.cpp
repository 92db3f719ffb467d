#include "app/reminderrun.h"

#include <QCryptographicHash>
#include <charconv>
#include <thread>

#include "messageform/messageform.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::app {

namespace {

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

// The port text as a decimal integer; anything else is a configuration error.
int parsePort(const std::string& text) {
    int port = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, port);
    if (text.empty() || ec != std::errc() || ptr != end) {
        throw Error("Porta inválida: \"" + text + "\"");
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
    screen_.pumpEvents();
    if (const char* missing = missingSetting(screen_.fields())) {
        screen_.selectPage(Page::Configuracoes);
        return {RunOutcome::MissingSetting, missing, 0};
    }
    screen_.selectPage(Page::Logs);
    if (isSunday(screen_.referenceDate())) {
        return {RunOutcome::Sunday, {}, 0};
    }
    const Settings connection = screen_.fields();
    RunResult result;
    if (!connect(connection, result)) {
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
        return {RunOutcome::Busy, {}, 0};
    }
    const std::vector<Receivable> receivables =
        database_.openReceber(parametros.boleto, screen_.referenceDate());
    const int count = static_cast<int>(receivables.size());
    screen_.setProgressMaximum(count);
    screen_.setProgressPosition(0);
    screen_.setCounterLabel("Qtde de disparos : " + std::to_string(count));

    std::this_thread::sleep_for(options_.pause);
    screen_.pumpEvents();
    return sendAll(receivables, parametros.fantasia);
}

bool ReminderRun::connect(const Settings& fields, RunResult& result) {
    try {
        database_.disconnect();
        database_.connect({fields.host, parsePort(fields.porta), fields.banco, fields.usuarioBanco,
                           fields.senhaBanco});
        return true;
    } catch (const std::exception& error) {
        result = {RunOutcome::ConnectFailed, error.what(), 0};
        return false;
    }
}

RunResult ReminderRun::sendAll(const std::vector<Receivable>& receivables,
                               const std::string& fantasia) {
    RunResult result;
    int position = 0;
    for (const Receivable& receivable : receivables) {
        screen_.pumpEvents();
        screen_.setProgressPosition(++position);
        if (!remind(receivable, fantasia, result)) {
            return result;
        }
    }
    return result;
}

std::unique_ptr<messageform::MessageForm> ReminderRun::fillForm(const Receivable& receivable,
                                                                const std::string& fantasia) const {
    auto form = std::make_unique<messageform::MessageForm>();
    const Settings fields = screen_.fields();
    form->setEdtPara(receivable.email);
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
    for (const auto& [row, text] : reminderTexts(fields, receivable, fantasia)) {
        form->textOut(row, 1, text);
    }
    return form;
}

bool ReminderRun::remind(const Receivable& receivable, const std::string& fantasia,
                         RunResult& result) {
    std::unique_ptr<messageform::MessageForm> form = fillForm(receivable, fantasia);
    // The ERP's texts may hold line breaks, which would split the log line.
    const std::string who =
        textutil::printableText(receivable.razao + " [" + receivable.email + "]");
    try {
        if (options_.deliver) {
            options_.deliver(*form, receivable);
        } else {
            form->enviar();
        }
        if (options_.mark) {
            database_.markReminded(receivable.codigo);
        }
        form.reset();
        screen_.appendLog(timeStamp() + " - " + options_.successWord + ": " + who);
        ++result.reminded;
        return true;
    } catch (const SilentAbort&) {
        throw;
    } catch (const std::exception& error) {
        form.reset();
        const std::string message = error.what();
        screen_.appendLog(timeStamp() + " - ERRO: " + who + " " + message);
        screen_.showMessage("Erro ao disparar email de aviso: " + message);
        result.outcome = RunOutcome::Failed;
        result.detail = message;
        return false;
    }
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
    const QDateTime now = options_.now();
    const QDate d = now.date();
    const QTime t = now.time();
    return (digits(d.day(), 2) + dateSeparator_ + digits(d.month(), 2) + dateSeparator_ +
            digits(d.year(), 4) + ' ' + digits(t.hour(), 2) + timeSeparator_ +
            digits(t.minute(), 2) + timeSeparator_ + digits(t.second(), 2))
        .toStdString();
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
