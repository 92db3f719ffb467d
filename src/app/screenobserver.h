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

// The words a run's lines use for a reminder the server took.
struct RunWords {
    // The start of its line: "Enviado"; "Gravado" for a dry run.
    std::string success = "Enviado";
    // Their count in the summary and the end box: "enviados"; "gravados" for a dry run.
    std::string counted = "enviados";
    // The count of messages when a message may carry several receivables: "enviadas";
    // "gravadas" for a dry run.
    std::string countedMessages = "enviadas";
};

class ScreenObserver : public RunObserver {
  public:
    // `settings`: the run's, which the causes on the status line name; `now` stamps the lines
    // that carry no moment of their own.
    ScreenObserver(Screen& screen, const Formats& formats, std::function<QDateTime()> now,
                   Settings settings, RunWords words = {});

    void settingMissing(const std::string& field) override;
    void started() override;
    void sunday() override;
    void storeUnreachable(const DatabaseFailure& failure) override;
    void storeFailed(const DatabaseFailure& failure) override;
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
                       const QDateTime& at, const DatabaseFailure& failure) override;
    void historyUnwritable(const std::string& error) override;
    void stopping(int notProcessed) override;
    void finished(const RunSummary& summary) override;

  private:
    void log(const QDateTime& at, const std::string& text);
    void log(const std::string& text) { log(now_(), text); }
    // The stamped status line: the cause, then the detail it came from.
    void status(const std::string& cause, const std::string& detail = {});

    Screen& screen_;
    const Formats& formats_;
    std::function<QDateTime()> now_;
    Settings settings_;
    RunWords words_;
};

// The status line of a cause: "stamp - cause — detail" (without the dash and detail when there
// is none); the detail on one line.
[[nodiscard]] std::string statusLine(const std::string& stamp, const std::string& cause,
                                     const std::string& detail);

// A text of the server's or the ERP's for a log line: its own line breaks stay line breaks, every
// other control character is shown as \xHH.
[[nodiscard]] std::string logText(const std::string& text);

}  // namespace lembrix::app
