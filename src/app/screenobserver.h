#pragma once

// The run as a screen shows it: the pages, the progress bar and its counter, one log line per
// result in the described formats, the summary, and the message boxes of a failure. The window
// and the headless dispatcher both report through it.

#include <QDateTime>
#include <functional>
#include <string>

#include "app/runobserver.h"
#include "app/screen.h"

namespace lembrix::app {

class ScreenObserver : public RunObserver {
  public:
    // `successWord` starts the line of a reminder the server took ("Enviado"; "Gravado" for a
    // dry run); `now` stamps the lines that carry no moment of their own.
    ScreenObserver(Screen& screen, const Formats& formats, std::function<QDateTime()> now,
                   std::string successWord = "Enviado");

    void settingMissing(const std::string& field) override;
    void started() override;
    void sunday() override;
    void storeUnreachable(const std::string& error) override;
    void busy() override;
    void selected(int count) override;
    void paced(int perMinute, std::chrono::milliseconds interval) override;
    void notStarted(const mail::Failure& failure) override;
    void starting(int position, const Reminder& reminder) override;
    void throttled(const Reminder& reminder, const mail::Failure& failure,
                   std::chrono::milliseconds wait) override;
    void sent(const Reminder& reminder, const mail::Accepted& accepted,
              const QDateTime& at) override;
    void failed(const Reminder& reminder, const mail::Failure& failure, const QDateTime& at,
                bool runGoesOn) override;
    void markingFailed(const Reminder& reminder, const mail::Accepted& accepted,
                       const QDateTime& at, const std::string& error) override;
    void historyUnwritable(const std::string& error) override;
    void stopping(int notProcessed) override;
    void finished(const RunSummary& summary) override;

  private:
    void log(const QDateTime& at, const std::string& text);
    void log(const std::string& text) { log(now_(), text); }

    Screen& screen_;
    const Formats& formats_;
    std::function<QDateTime()> now_;
    std::string successWord_;
};

// A text of the server's or the ERP's for a log line: its own line breaks stay line breaks, every
// other control character is shown as \xHH.
[[nodiscard]] std::string logText(const std::string& text);

}  // namespace lembrix::app
