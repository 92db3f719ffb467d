#pragma once

// The window's reminder run on a thread of its own, so that the window keeps answering while the
// run waits for the database or the mail server. The run's database connection is made, used
// and closed on that thread. What the run shows reaches the window on the window's thread, in
// the run's order, each call waiting until the window has shown it (a message box until the
// operator closed it), so that the described order of lines and boxes stays.

#include <QObject>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "composition/interruption.h"
#include "composition/reminderrun.h"
#include "composition/screen.h"
#include "config/settings.h"

class QThread;

namespace lembrix::window {

class RunTask : public QObject {
    Q_OBJECT

  public:
    // `screen` lives on the window's thread (the main window); `context` is its object there.
    RunTask(QObject& context, composition::Screen& screen, config::Settings settings,
            std::chrono::year_month_day referenceDate, composition::RunOptions options);
    // Stops the run at once and waits for its thread, showing nothing more meanwhile.
    ~RunTask() override;
    RunTask(const RunTask&) = delete;
    RunTask& operator=(const RunTask&) = delete;

    void start();
    // As SIGTERM ends lembrix-dispatch: the reminder in flight finishes or fails within its
    // bounds (what the server took is marked), nothing after it starts, the summary is written.
    void stop();
    // The mail server's dialogue in progress ends at once; a message the server already took
    // is still marked. The operator is leaving: the run shows no more boxes.
    void interrupt();
    [[nodiscard]] bool stopRequested() const { return stop_.load(); }
    [[nodiscard]] bool running() const;
    // Once finished(): the error that ended the run (a query of the database), in the words of
    // the box that shows it; none when it ended as runs do.
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  signals:
    // On the window's thread, once the run ended.
    void finished();

  private:
    class ForwardingScreen;

    composition::Interruption interruption_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<ForwardingScreen> screen_;
    config::Settings settings_;
    std::chrono::year_month_day referenceDate_;
    composition::RunOptions options_;
    std::optional<std::string> error_;
    std::unique_ptr<QThread> thread_;
};

}  // namespace lembrix::window
