#pragma once

// The regional formats of a run's texts and log lines.

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <chrono>
#include <string>

namespace lembrix::run {

// The regional formats of the run: "dd/mm/yyyy hh:mm:ss" time stamps, "dd/mm/yyyy" dates and
// "#,##0.00" amounts with the locale's separators.
class Formats {
  public:
    explicit Formats(QLocale locale = QLocale::system());

    [[nodiscard]] const QLocale& locale() const { return locale_; }
    // The time stamp that starts every log line.
    [[nodiscard]] std::string timeStamp(const QDateTime& at) const;
    [[nodiscard]] std::string dateText(std::chrono::year_month_day date) const;
    // "dd/mm/yyyy hh:mm".
    [[nodiscard]] std::string minuteText(const QDateTime& at) const;
    // Grouped thousands, always two decimals.
    [[nodiscard]] std::string amountText(double value) const;
    // Seconds with one decimal (three below one second), as the log shows waits.
    [[nodiscard]] std::string secondsText(double seconds) const;

  private:
    QLocale locale_;
    QString dateSeparator_;
    QString timeSeparator_;
};

}  // namespace lembrix::run
