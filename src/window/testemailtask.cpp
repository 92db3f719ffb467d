/*
 * Runs one test e-mail on a worker thread that owns its job, options and interruption. The thread
 * writes result_, and finished() is queued to the window's thread once the thread ends. cancel()
 * and the destructor raise the interruption; the destructor then waits for the thread before the
 * members it uses are destroyed.
 */
#include "window/testemailtask.h"

#include <QThread>
#include <utility>

namespace lembrix::window {

using composition::RunOptions;
using composition::TestEmailJob;

TestEmailTask::TestEmailTask(TestEmailJob job, RunOptions options)
    : job_(std::move(job)), options_(std::move(options)) {}

TestEmailTask::~TestEmailTask() {
    if (thread_) {
        interruption_.raise();
        thread_->wait();
    }
}

void TestEmailTask::start() {
    if (thread_) {
        return;
    }
    // The thread touches only its own copies and the result, which the window reads after
    // finished().
    thread_.reset(QThread::create(
        [this] { result_ = composition::sendTestEmail(job_, options_, &interruption_); }));
    connect(thread_.get(), &QThread::finished, this, &TestEmailTask::finished,
            Qt::QueuedConnection);
    thread_->start();
}

void TestEmailTask::cancel() {
    interruption_.raise();
}

bool TestEmailTask::running() const {
    return thread_ && !thread_->isFinished();
}

}  // namespace lembrix::window
