#include "mail/background_sender.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "mail/mailer.h"
#include "textutil/error.h"

namespace lembrix::mail {

// --- QueuedEventDispatcher -----------------------------------------------------------------

struct QueuedEventDispatcher::Pending {
    std::function<void()> task;
    bool taken = false;  // the owning thread has begun to run it
    bool done = false;
};

void QueuedEventDispatcher::invokeAndWait(std::function<void()> task) {
    Pending pending{std::move(task)};
    std::unique_lock lock(mutex_);
    if (closed_) {
        return;
    }
    queue_.push_back(&pending);
    changed_.notify_all();
    // A task already taken is waited for even after close(): it runs on our stack's data.
    changed_.wait(lock, [&] { return pending.done || (closed_ && !pending.taken); });
}

void QueuedEventDispatcher::runUntil(const std::function<bool()>& done) {
    // Only the wait for a send to end needs this; tasks wake the loop at once.
    constexpr auto kPollInterval = std::chrono::milliseconds(2);
    while (!done()) {
        Pending* next = nullptr;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, kPollInterval, [&] { return !queue_.empty(); })) {
                continue;
            }
            next = queue_.front();
            queue_.pop_front();
            next->taken = true;
        }
        next->task();
        {
            const std::lock_guard lock(mutex_);
            next->done = true;
        }
        changed_.notify_all();
    }
}

void QueuedEventDispatcher::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    changed_.notify_all();
}

// --- the background sends ----------------------------------------------------------------

namespace {

// Runs a handler on the dispatcher's thread, waits for it and passes on what it threw. Once the
// send is asked to stop, handlers are skipped: the owning thread may no longer run tasks.
class Relay {
  public:
    Relay(std::shared_ptr<EventDispatcher> dispatcher, std::stop_token stop)
        : dispatcher_(std::move(dispatcher)), stop_(std::move(stop)) {}

    void operator()(const std::function<void()>& handler) const {
        if (stop_.stop_requested()) {
            return;
        }
        std::exception_ptr thrown;
        dispatcher_->invokeAndWait([&handler, &thrown] {
            try {
                handler();
            } catch (...) {
                thrown = std::current_exception();
            }
        });
        if (thrown) {
            std::rethrow_exception(thrown);
        }
    }

  private:
    std::shared_ptr<EventDispatcher> dispatcher_;
    std::stop_token stop_;
};

// Points the copy's events at relays to the handlers it was given.
void relayEvents(Mailer& mailer, const Relay& relay) {
    if (Mailer::ProcessHandler handler = std::move(mailer.onMailProcess)) {
        mailer.onMailProcess = [relay, handler](Mailer& m, MailStatus status) {
            relay([&] { handler(m, status); });
        };
    }
    if (Mailer::MailHandler handler = std::move(mailer.onBeforeMailProcess)) {
        mailer.onBeforeMailProcess = [relay, handler](Mailer& m) { relay([&] { handler(m); }); };
    }
    if (Mailer::MailHandler handler = std::move(mailer.onAfterMailProcess)) {
        mailer.onAfterMailProcess = [relay, handler](Mailer& m) { relay([&] { handler(m); }); };
    }
    // The handler sees the error, but a background failure has nobody to be thrown to: the
    // answer is always "do not throw", which ends the send with SilentAbort.
    mailer.onMailException = [relay, handler = std::move(mailer.onMailException)](
                                 Mailer& m, const Error& error, bool& throwIt) {
        if (handler) {
            bool handlerThrowIt = false;
            relay([&] { handler(m, error, handlerThrowIt); });
        }
        throwIt = false;
    };
}

class BackgroundSends {
  public:
    static BackgroundSends& instance() {
        static BackgroundSends sends;
        return sends;
    }

    BackgroundSends() = default;
    ~BackgroundSends() { stopAll(); }
    BackgroundSends(const BackgroundSends&) = delete;
    BackgroundSends& operator=(const BackgroundSends&) = delete;

    void start(std::unique_ptr<Mailer> copy) {
        const std::lock_guard lock(mutex_);
        reapFinished();
        Sender& sender = senders_.emplace_back();
        sender.thread =
            std::jthread([this, &sender, mailer = std::move(copy)](std::stop_token stop) mutable {
                run(stop, std::move(mailer));
                sender.finished = true;
            });
    }

    [[nodiscard]] std::size_t running() {
        const std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const Sender& sender : senders_) {
            count += sender.finished ? 0 : 1;
        }
        return count;
    }

    void stopAll() {
        std::list<Sender> stopping;
        {
            const std::lock_guard lock(mutex_);
            stopping.splice(stopping.end(), senders_);
        }
        for (Sender& sender : stopping) {
            sender.thread.request_stop();
        }
        // Destroying the list joins every thread.
    }

  private:
    struct Sender {
        std::atomic<bool> finished{false};
        std::jthread thread;
    };

    void run(const std::stop_token& stop, std::unique_ptr<Mailer> mailer) {
        const std::lock_guard oneAtATime(sendLock_);
        if (!stop.stop_requested()) {
            relayEvents(*mailer, Relay(mailer->eventDispatcher(), stop));
            mailer->setUseThread(false);
            try {
                mailer->send(false);
            } catch (...) {
                // Ends silently: the error hook has already seen an SMTP failure.
            }
        }
        mailer.reset();
    }

    // Joins the threads that have ended; the caller holds mutex_.
    void reapFinished() {
        senders_.remove_if([](const Sender& sender) { return sender.finished.load(); });
    }

    std::mutex sendLock_;  // one background send at a time, process-wide
    std::mutex mutex_;     // guards senders_
    std::list<Sender> senders_;
};

}  // namespace

void startBackgroundSend(const Mailer* source) {
    if (source == nullptr) {
        throw Error("MailToClone not specified");
    }
    if (!source->eventDispatcher()) {
        throw Error("A background send needs an event dispatcher for its events");
    }
    auto copy = std::make_unique<Mailer>();
    copy->assign(*source);
    BackgroundSends::instance().start(std::move(copy));
}

std::size_t runningBackgroundSends() {
    return BackgroundSends::instance().running();
}

void stopBackgroundSends() {
    BackgroundSends::instance().stopAll();
}

}  // namespace lembrix::mail
