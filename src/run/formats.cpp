/*
 * Turns dates, times, amounts and waits into the run's texts. The constructor reads the locale's
 * short date and time formats once, only to pick their separator characters. dateText, minuteText
 * and timeStamp then build zero-padded day, month, year, hour, minute and second text in a fixed
 * order with those separators, each method adding to the previous one. Amounts and seconds go
 * through the locale's own number formatting, with thousands grouping forced on.
 */
#include "run/formats.h"

#include <utility>

namespace lembrix::run {

namespace {

// The first character of a regional format that is neither a field letter nor a quote.
QString separatorOf(const QString& format, const QString& fallback) {
    // Letters, quotes and spaces are skipped, so "dd/MM/yyyy" gives "/" and "HH.mm" gives "."; a
    // format made only of these gives the fallback.
    for (const QChar c : format) {
        if (!c.isLetter() && c != u'\'' && !c.isSpace()) {
            return QString(c);
        }
    }
    return fallback;
}

// Pads with zeros to at least `width`: 7 with width 2 gives "07"; a value wider than `width` is
// kept whole.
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
    // Only the separator is taken from the locale; the field order is not, so a month-first locale
    // still gets day, month, year.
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
    // Adds the seconds to minuteText with the time separator, so "…09:07" becomes "…09:07:03".
    return minuteText(at) + (timeSeparator_ + digits(at.time().second(), 2)).toStdString();
}

std::string Formats::amountText(double value) const {
    return locale_.toString(value, 'f', 2).toStdString();
}

std::string Formats::secondsText(double seconds) const {
    // 2.5 gives "2.5" and 0.25 gives "0.250", in the locale's decimal sign.
    return locale_.toString(seconds, 'f', seconds >= 1 ? 1 : 3).toStdString();
}

}  // namespace lembrix::run
