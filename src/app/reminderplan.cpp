#include "app/reminderplan.h"

#include <QCryptographicHash>
#include <charconv>
#include <iterator>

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

std::chrono::year_month_day dayOf(const QDateTime& at) {
    const QDate d = at.date();
    return std::chrono::year_month_day{std::chrono::year{d.year()},
                                       std::chrono::month{static_cast<unsigned>(d.month())},
                                       std::chrono::day{static_cast<unsigned>(d.day())}};
}

}  // namespace

Formats::Formats(QLocale locale) : locale_(std::move(locale)) {
    // Amounts always group their thousands, whatever the locale's default.
    locale_.setNumberOptions(locale_.numberOptions() & ~QLocale::OmitGroupSeparator);
    dateSeparator_ = separatorOf(locale_.dateFormat(QLocale::ShortFormat), "/");
    timeSeparator_ = separatorOf(locale_.timeFormat(QLocale::ShortFormat), ":");
}

std::string Formats::dateText(std::chrono::year_month_day date) const {
    return (digits(static_cast<int>(unsigned(date.day())), 2) + dateSeparator_ +
            digits(static_cast<int>(unsigned(date.month())), 2) + dateSeparator_ +
            digits(static_cast<int>(date.year()), 4))
        .toStdString();
}

std::string Formats::minuteText(const QDateTime& at) const {
    const QTime t = at.time();
    return dateText(dayOf(at)) + " " +
           (digits(t.hour(), 2) + timeSeparator_ + digits(t.minute(), 2)).toStdString();
}

std::string Formats::timeStamp(const QDateTime& at) const {
    return minuteText(at) + (timeSeparator_ + digits(at.time().second(), 2)).toStdString();
}

std::string Formats::amountText(double value) const {
    return locale_.toString(value, 'f', 2).toStdString();
}

std::string Formats::secondsText(double seconds) const {
    return locale_.toString(seconds, 'f', seconds >= 1 ? 1 : 3).toStdString();
}

std::string Reminder::who() const {
    return textutil::printableText(razao + " [" + email + "]");
}

std::vector<std::uint32_t> Reminder::codigos() const {
    std::vector<std::uint32_t> out;
    out.reserve(receivables.size());
    for (const Receivable& receivable : receivables) {
        out.push_back(receivable.codigo);
    }
    return out;
}

const char* missingSetting(const Settings& settings) {
    if (settings.host.empty()) {
        return "host";
    }
    if (settings.banco.empty()) {
        return "banco";
    }
    if (settings.usuarioEmail.empty()) {
        return "usuarioemail";
    }
    return nullptr;
}

bool isSunday(std::chrono::year_month_day date) {
    return std::chrono::weekday{std::chrono::sys_days{date}} == std::chrono::Sunday;
}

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

std::string dispatchLockName(const std::string& banco) {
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

std::vector<GridText> reminderTexts(const Settings& settings, const Receivable& receivable,
                                    const std::string& fantasia, const QDateTime& generated,
                                    const Formats& formats) {
    const std::string document = "Documento número: " + std::to_string(receivable.codigo) +
                                 " Parcela: " + std::to_string(receivable.parcela) +
                                 "   Vencimento: " + formats.dateText(receivable.vencimento) +
                                 " " + "  Valor:  R$ " + formats.amountText(receivable.valor);
    // The line counter is advanced before each write by these steps.
    static constexpr int kSteps[] = {2, 2, 3, 2, 1, 1, 2, 3, 2};
    const std::string texts[] = {
        memoText(settings.titulo),
        "RELATORIO GERADO: " + formats.minuteText(generated),
        "Olá " + receivable.razao + ",",
        "Informamos que seu boleto vencerá nos próximos dias.",
        "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
        "enviaremos em seguida.",
        "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este e-mail.",
        document,
        memoText(settings.rodape),
        "Relatório gerado automaticamente pela central da " + fantasia,
    };
    std::vector<GridText> out;
    out.reserve(std::size(kSteps));
    int linha = 0;
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        linha += kSteps[i];
        out.push_back({linha, texts[i]});
    }
    return out;
}

std::vector<Reminder> planReminders(const PlanInput& input,
                                    const std::vector<Receivable>& receivables,
                                    const Formats& formats) {
    // A redirected run sends every reminder to one address and marks nothing, so that it can
    // run on a copy of the ERP's data without reaching a customer.
    const std::string& redirect = input.settings.redirecionar;
    std::vector<Reminder> plan;
    plan.reserve(receivables.size());
    for (const Receivable& receivable : receivables) {
        Reminder reminder;
        reminder.receivables = {receivable};
        reminder.razao = receivable.razao;
        reminder.email = receivable.email;
        reminder.redirected = !redirect.empty();
        reminder.recipients = reminder.redirected ? redirect : receivable.email;
        reminder.subject = input.settings.assunto;
        reminder.fantasia = input.fantasia;
        reminder.texts =
            reminderTexts(input.settings, receivable, input.fantasia, input.generated, formats);
        reminder.mark = input.mark && !reminder.redirected;
        plan.push_back(std::move(reminder));
    }
    return plan;
}

}  // namespace lembrix::app
