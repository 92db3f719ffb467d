#pragma once

// The window's test e-mail on a thread of its own, so that the window keeps answering while the
// mail server is waited for; cancel() ends the dialogue at once through its interruption.

#include <QObject>
#include <memory>

#include "composition/interruption.h"
#include "composition/testemail.h"

class QThread;

namespace lembrix::window {

class TestEmailTask : public QObject {
    Q_OBJECT

  public:
    TestEmailTask(composition::TestEmailJob job, composition::RunOptions options);
    // Cancels a dialogue still in progress and waits for its thread.
    ~TestEmailTask() override;
    TestEmailTask(const TestEmailTask&) = delete;
    TestEmailTask& operator=(const TestEmailTask&) = delete;

    void start();
    // From the window's thread; the dialogue ends at once, finished() follows.
    void cancel();
    [[nodiscard]] bool cancelRequested() const { return interruption_.raised(); }
    // Whether the thread is still on its way.
    [[nodiscard]] bool running() const;
    // The outcome, once finished() was emitted.
    [[nodiscard]] const composition::TestEmailResult& result() const { return result_; }

  signals:
    // On the window's thread, once the dialogue ended.
    void finished();

  private:
    composition::Interruption interruption_;
    composition::TestEmailJob job_;
    composition::RunOptions options_;
    composition::TestEmailResult result_;
    std::unique_ptr<QThread> thread_;
};

}  // namespace lembrix::window
