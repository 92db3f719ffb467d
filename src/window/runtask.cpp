#include "window/runtask.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>
#include <exception>
#include <utility>

#include "erp/erpdatabase.h"
#include "textutil/error.h"

namespace lembrix::window {

using composition::Page;

// The window's screen seen from the run's thread: each call is carried out on the window's
// thread, and returns once it was. Once let go, calls show nothing.
class RunTask::ForwardingScreen : public composition::Screen {
  public:
    ForwardingScreen(QObject& context, composition::Screen& screen)
        : context_(context), screen_(screen) {}

    // From the window's thread: nothing more is shown.
    void letGo() { gone_.store(true); }
    // The operator is leaving: no more boxes to close, the lines still show.
    void silenceBoxes() { silent_.store(true); }

    void selectPage(Page page) override {
        onWindow([this, page] { screen_.selectPage(page); });
    }
    void setProgressMaximum(int maximum) override {
        onWindow([this, maximum] { screen_.setProgressMaximum(maximum); });
    }
    void setProgressPosition(int position) override {
        onWindow([this, position] { screen_.setProgressPosition(position); });
    }
    void setCounterLabel(const std::string& caption) override {
        onWindow([this, &caption] { screen_.setCounterLabel(caption); });
    }
    void appendLog(const std::string& line) override {
        onWindow([this, &line] { screen_.appendLog(line); });
    }
    void setStatusLine(const std::string& line) override {
        onWindow([this, &line] { screen_.setStatusLine(line); });
    }
    void showMessage(const std::string& text) override {
        if (!silent_.load()) {
            onWindow([this, &text] { screen_.showMessage(text); });
        }
    }

  private:
    template <typename Call>
    void onWindow(Call call) {
        if (gone_.load()) {
            return;
        }
        QMetaObject::invokeMethod(
            &context_,
            [this, &call] {
                if (!gone_.load()) {
                    call();
                }
            },
            Qt::BlockingQueuedConnection);
    }

    QObject& context_;
    composition::Screen& screen_;
    std::atomic<bool> gone_{false};
    std::atomic<bool> silent_{false};
};

RunTask::RunTask(QObject& context, composition::Screen& screen, config::Settings settings,
                 std::chrono::year_month_day referenceDate, composition::RunOptions options)
    : screen_(std::make_unique<ForwardingScreen>(context, screen)),
      settings_(std::move(settings)),
      referenceDate_(referenceDate),
      options_(std::move(options)) {
    // The run's own thread handles what is pending for it (the credential store's and the
    // database driver's answers); the window's events go on in the window's loop.
    options_.pump = [] { QCoreApplication::processEvents(); };
    options_.stopRequested = [this] { return stop_.load(); };
    options_.interrupt = &interruption_;
}

RunTask::~RunTask() {
    if (!thread_) {
        return;
    }
    screen_->letGo();
    stop();
    interrupt();
    // A call to the window already on its way is answered (showing nothing) while waiting.
    while (!thread_->wait(QDeadlineTimer(20))) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
}

void RunTask::start() {
    if (thread_) {
        return;
    }
    thread_.reset(QThread::create([this] {
        try {
            erp::ErpDatabase database;
            const std::unique_ptr<composition::ScreenObserver> observer =
                composition::screenObserver(*screen_, settings_, options_);
            (void)composition::ReminderRun(database, options_)
                .dispararAvisos(settings_, referenceDate_, *observer);
        } catch (const SilentAbort&) {
        } catch (const std::exception& error) {
            error_ = error.what();
        }
    }));
    connect(thread_.get(), &QThread::finished, this, &RunTask::finished, Qt::QueuedConnection);
    thread_->start();
}

void RunTask::stop() {
    stop_.store(true);
}

void RunTask::interrupt() {
    screen_->silenceBoxes();
    interruption_.raise();
}

bool RunTask::running() const {
    return thread_ && !thread_->isFinished();
}

}  // namespace lembrix::window
