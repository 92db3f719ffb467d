#pragma once

// The run as a screen shows it: the pages, the progress bar and its counter, one log line per
// result in the described formats, the summary, and the message boxes of a failure. The window
// and the headless dispatcher both report through it.

#include <QDateTime>
#include <functional>
#include <string>
#include <string_view>

#include "composition/screen.h"
#include "config/settings.h"
#include "run/formats.h"
#include "run/runobserver.h"

namespace lembrix::composition {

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

class ScreenObserver : public run::RunObserver {
  public:
    // `settings`: the run's, which the causes on the status line name; `now` stamps the lines
    // that carry no moment of their own.
    ScreenObserver(Screen& screen, run::Formats formats, std::function<QDateTime()> now,
                   config::Settings settings, RunWords words = {});

    void settingMissing(const std::string& field) override;
    void started() override;
    void sunday() override;
    void storeUnreachable(const run::StoreFailure& failure) override;
    void storeFailed(const run::StoreFailure& failure) override;
    void busy() override;
    void selected(int count) override;
    void paced(int perMinute, std::chrono::milliseconds interval) override;
    void notStarted(const mail::Failure& failure) override;
    void starting(int position, const run::Reminder& reminder) override;
    void throttled(const run::Reminder& reminder, const mail::Failure& failure,
                   std::chrono::milliseconds wait) override;
    void sent(const run::Reminder& reminder, const mail::Accepted& accepted,
              const QDateTime& at) override;
    void failed(const run::Reminder& reminder, const mail::Failure& failure, const QDateTime& at,
                bool runGoesOn) override;
    void markingFailed(const run::Reminder& reminder, const mail::Accepted& accepted,
                       const QDateTime& at, const run::StoreFailure& failure) override;
    void historyUnwritable(const std::string& error) override;
    void stopping(int notProcessed) override;
    void finished(const run::RunSummary& summary) override;

  private:
    void log(const QDateTime& at, const std::string& text);
    void log(const std::string& text) { log(now_(), text); }
    // The stamped status line: the cause, then the detail it came from.
    void status(const std::string& cause, const std::string& detail = {});
    // The stamped status line saying what the run waits for now; cleared at the end of a run
    // unless a cause took its place.
    void waiting(const std::string& what);

    Screen& screen_;
    run::Formats formats_;
    std::function<QDateTime()> now_;
    config::Settings settings_;
    RunWords words_;
    // The status line shows a wait, not a cause.
    bool waitShown_ = false;
    int count_ = 0;
};

// How long the run waits at most for the mail server's reply, and for the database's
// connection, as the status line says it.
inline constexpr int kMailServerWaitSeconds = 60;

// The sentence for a required setting left empty ("host", "banco", "usuarioemail").
[[nodiscard]] std::string missingSettingCause(std::string_view field);

// The status line of a cause: "stamp - cause — detail" (without the dash and detail when there
// is none); the detail on one line.
[[nodiscard]] std::string statusLine(const std::string& stamp, const std::string& cause,
                                     const std::string& detail);

// A text of the server's or the ERP's for a log line: its own line breaks stay line breaks, every
// other control character is shown as \xHH.
[[nodiscard]] std::string logText(const std::string& text);

}  // namespace lembrix::composition
