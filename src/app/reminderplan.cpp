/*
 * Turns the ERP's receivables into reminders ready to send. Formats writes dates, times and
 * amounts with a locale's separators; the checks cover the required settings, the port and
 * Sundays; dispatchLockName names the run's lock. planReminders is the entry point: it builds one
 * reminder per receivable, or, with agrupar set, per slice of a customer's group, and makeReminder
 * fills each one with the grid rows that reminderTexts lays out, all sharing one Formats.
 */
#include "app/reminderplan.h"

#include <QCryptographicHash>
#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::app {

namespace {

// The first character of a regional format that is neither a field letter nor a quote.
QString separatorOf(const QString& format, const QString& fallback) {
    // Letters are the field codes such as dd or HH, and quotes and spaces are skipped as well, so
    // "dd/MM/yyyy" gives "/"; a format with no other character gives the fallback.
    for (const QChar c : format) {
        if (!c.isLetter() && c != u'\'' && !c.isSpace()) {
            return QString(c);
        }
    }
    return fallback;
}

QString digits(int value, int width) {
    // Zero-pads to the width, so digits(7, 2) is "07"; a value that is already wider is not cut.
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
    // Only the separators come from the locale; the day, month, year order in dateText is fixed,
    // so a locale whose short format starts with the month still gets the day first.
    dateSeparator_ = separatorOf(locale_.dateFormat(QLocale::ShortFormat), "/");
    timeSeparator_ = separatorOf(locale_.timeFormat(QLocale::ShortFormat), ":");
}

std::string Formats::dateText(std::chrono::year_month_day date) const {
    // Always a two-digit day and month and a four-digit year: day 5 of month 3 with "/" gives
    // "05/03/" followed by the year.
    return (digits(static_cast<int>(unsigned(date.day())), 2) + dateSeparator_ +
            digits(static_cast<int>(unsigned(date.month())), 2) + dateSeparator_ +
            digits(static_cast<int>(date.year()), 4))
        .toStdString();
}

std::string Formats::minuteText(const QDateTime& at) const {
    const QTime t = at.time();
    // The date, one space, then the 24-hour hour and the minute joined by the locale's time
    // separator.
    return dateText(dayOf(at)) + " " +
           (digits(t.hour(), 2) + timeSeparator_ + digits(t.minute(), 2)).toStdString();
}

std::string Formats::timeStamp(const QDateTime& at) const {
    // Appends the seconds to minuteText with the same separator, giving date, hour, minute and
    // second.
    return minuteText(at) + (timeSeparator_ + digits(at.time().second(), 2)).toStdString();
}

std::string Formats::amountText(double value) const {
    // Two decimals, with the grouping that the constructor forces on, so in a locale using dot
    // grouping and comma decimals, 1234.56 reads "1.234,56".
    return locale_.toString(value, 'f', 2).toStdString();
}

std::string Formats::secondsText(double seconds) const {
    // Under one second, three decimals keep short waits visible: 0.25 gives 0.250, while 2.5 gives
    // 2.5, each with the locale's decimal mark.
    return locale_.toString(seconds, 'f', seconds >= 1 ? 1 : 3).toStdString();
}

std::string Reminder::who() const {
    // The customer name and address go through textutil::printableText before they reach any log
    // line.
    return textutil::printableText(razao + " [" + email + "]");
}

std::string Reminder::label() const {
    // An ungrouped reminder is named by its customer alone; a grouped one lists each document as
    // codigo/parcela, such as "(documentos 10/1, 10/2)".
    if (!grouped) {
        return who();
    }
    std::string out = who() + (receivables.size() == 1 ? " (documento " : " (documentos ");
    for (std::size_t i = 0; i < receivables.size(); ++i) {
        out += (i == 0 ? "" : ", ") + std::to_string(receivables[i].codigo) + "/" +
               std::to_string(receivables[i].parcela);
    }
    return out + ")";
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
    // Checked in this order, and only the first gap is reported, by its settings key; nullptr
    // means all three are present.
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
    // With only blanks, first is npos and the view stays empty, which the check below rejects.
    const std::string_view number = first == std::string::npos
                                        ? std::string_view{}
                                        : std::string_view(text).substr(first, last - first + 1);
    int port = 0;
    const auto* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, port);
    // Empty text, trailing characters or a number that overflows int all fail here: "25 " passes
    // after trimming, but "25a" does not.
    if (number.empty() || ec != std::errc() || ptr != end) {
        throw Error("Porta inválida: \"" + text + "\"");
    }
    // A value that parses but falls outside the range, such as 0, a negative number or 70000, gets
    // its own message.
    if (port < 1 || port > 65535) {
        throw Error("Porta inválida: \"" + text + "\" (fora de 1 a 65535)");
    }
    return port;
}

std::string dispatchLockName(const std::string& banco) {
    // A lock name holds at most 64 characters; a longer database name goes in as its digest.
    static constexpr std::string_view kPrefix = "lembrix.dispatch.";
    std::string name = std::string(kPrefix) + banco;
    // The size includes the 17-byte prefix, so a database name longer than 47 bytes is replaced by
    // its 32 hex digits of MD5, giving a 49-byte name.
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
        // Each CR LF, lone CR or lone LF becomes one CR LF, so mixed endings in the title and
        // footer come out uniform; a CR LF pair is consumed as one break.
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
    // The single receivable goes through the list form, so single and grouped reminders share one
    // layout.
    return reminderTexts(settings, std::vector<Receivable>{receivable}, fantasia, generated,
                         formats);
}

std::vector<GridText> reminderTexts(const Settings& settings,
                                    const std::vector<Receivable>& receivables,
                                    const std::string& fantasia, const QDateTime& generated,
                                    const Formats& formats) {
    const auto document = [&formats](const Receivable& receivable) {
        return "Documento número: " + std::to_string(receivable.codigo) +
               " Parcela: " + std::to_string(receivable.parcela) +
               "   Vencimento: " + formats.dateText(receivable.vencimento) + " " +
               "  Valor:  R$ " + formats.amountText(receivable.valor);
    };
    // The greeting uses the first receivable's razao; grouping keys on razao and email, so every
    // receivable in a group shares it, and an empty list gives an empty name.
    const std::string razao = receivables.empty() ? std::string() : receivables.front().razao;
    // The line counter is advanced before each write by these steps; each further document line
    // takes the next row, and the footer follows the last one.
    std::vector<GridText> out;
    // Eight fixed rows (title, generated line, greeting, three sentences, footer, signature) plus
    // one row per document.
    out.reserve(8 + receivables.size());
    int linha = 0;
    const auto write = [&out, &linha](int step, std::string text) {
        linha += step;
        out.push_back({linha, std::move(text)});
    };
    write(2, memoText(settings.titulo));
    write(2, "RELATORIO GERADO: " + formats.minuteText(generated));
    write(3, "Olá " + razao + ",");
    write(2, "Informamos que seu boleto vencerá nos próximos dias.");
    write(1,
          "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
          "enviaremos em seguida.");
    write(1,
          "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este "
          "e-mail.");
    for (std::size_t i = 0; i < receivables.size(); ++i) {
        write(i == 0 ? 2 : 1, document(receivables[i]));
    }
    write(3, memoText(settings.rodape));
    write(2, "Relatório gerado automaticamente pela central da " + fantasia);
    return out;
}

namespace {

Reminder makeReminder(const PlanInput& input, std::vector<Receivable> receivables,
                      const Formats& formats, bool grouped) {
    // A redirected run sends every reminder to one address and marks nothing, so that it can
    // run on a copy of the ERP's data without reaching a customer.
    const std::string& redirect = input.settings.redirecionar;
    Reminder reminder;
    // front() needs a non-empty list; every call in planReminders passes at least one receivable.
    reminder.razao = receivables.front().razao;
    reminder.email = receivables.front().email;
    reminder.redirected = !redirect.empty();
    reminder.recipients = reminder.redirected ? redirect : reminder.email;
    reminder.subject = input.settings.assunto;
    reminder.fantasia = input.fantasia;
    reminder.texts =
        reminderTexts(input.settings, receivables, input.fantasia, input.generated, formats);
    reminder.mark = input.mark && !reminder.redirected;
    reminder.grouped = grouped;
    reminder.receivables = std::move(receivables);
    return reminder;
}

// The receivables of each customer and e-mail text, in the order of each one's first.
std::vector<std::vector<Receivable>> groupByCustomer(const std::vector<Receivable>& receivables) {
    std::vector<std::vector<Receivable>> groups;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (const Receivable& receivable : receivables) {
        // The map gives each (razao, email) pair the index of its group in order of first
        // appearance; a repeated pair finds its existing index and appends there.
        const auto [found, added] =
            index.try_emplace({receivable.razao, receivable.email}, groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[found->second].push_back(receivable);
    }
    for (std::vector<Receivable>& group : groups) {
        // Within a group: earliest due date first, then code, then parcel; the sort is stable, so
        // fully equal keys keep the ERP's order.
        std::stable_sort(group.begin(), group.end(), [](const Receivable& a, const Receivable& b) {
            return std::tie(a.vencimento, a.codigo, a.parcela) <
                   std::tie(b.vencimento, b.codigo, b.parcela);
        });
    }
    return groups;
}

}  // namespace

std::vector<Reminder> planReminders(const PlanInput& input,
                                    const std::vector<Receivable>& receivables,
                                    const Formats& formats) {
    std::vector<Reminder> plan;
    // Without grouping, each receivable becomes its own reminder, in the order the store returned
    // them.
    if (!input.settings.agrupar) {
        plan.reserve(receivables.size());
        for (const Receivable& receivable : receivables) {
            plan.push_back(makeReminder(input, {receivable}, formats, false));
        }
        return plan;
    }
    for (const std::vector<Receivable>& group : groupByCustomer(receivables)) {
        // A group is cut into consecutive slices of kMaxDocumentsPerReminder; with a limit of 10,
        // a group of 23 would give reminders of 10, 10 and 3 documents.
        for (std::size_t first = 0; first < group.size(); first += kMaxDocumentsPerReminder) {
            const std::size_t last = std::min(group.size(), first + kMaxDocumentsPerReminder);
            plan.push_back(makeReminder(
                input,
                std::vector<Receivable>(group.begin() + static_cast<std::ptrdiff_t>(first),
                                        group.begin() + static_cast<std::ptrdiff_t>(last)),
                formats, true));
        }
    }
    return plan;
}

}  // namespace lembrix::app
