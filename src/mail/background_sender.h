#pragma once

// The background mode of the mail component: Mailer::send(true) sends a copy of the component
// on a thread of its own. Background sends run one at a time (one process-wide lock), and every
// event handler of the copy runs on the thread that owns the handlers (the window thread in the
// program), through the component's EventDispatcher, while the sending thread waits.
//
// A background failure ends silently: onMailException still runs (with throwIt starting false)
// but whatever it answers, nothing is thrown to anyone.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace lembrix::mail {

class Mailer;

// Runs tasks on the thread that owns a component's event handlers.
class EventDispatcher {
  public:
    virtual ~EventDispatcher() = default;
    // Runs task on the owning thread and returns once it has run. Called by background send
    // threads, never by the owning thread itself. task does not throw. Once the owning thread
    // no longer runs tasks (its loop has ended), return without running it.
    virtual void invokeAndWait(std::function<void()> task) = 0;
};

// A dispatcher for an owning thread without an event loop of its own (a command-line program,
// a test): tasks wait in a queue until the owning thread runs them in runUntil().
class QueuedEventDispatcher final : public EventDispatcher {
  public:
    QueuedEventDispatcher() = default;
    ~QueuedEventDispatcher() override = default;
    QueuedEventDispatcher(const QueuedEventDispatcher&) = delete;
    QueuedEventDispatcher& operator=(const QueuedEventDispatcher&) = delete;

    void invokeAndWait(std::function<void()> task) override;
    // On the owning thread: runs queued tasks in order until done() answers true. done() is
    // asked before each task and, while the queue is empty, every few milliseconds.
    void runUntil(const std::function<bool()>& done);
    // From now on invokeAndWait returns at once, and callers still waiting are released; their
    // tasks do not run.
    void close();

  private:
    struct Pending;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending*> queue_;
    bool closed_ = false;
};

// Starts a background send of a copy of source and returns at once. Throws Error with
// "MailToClone not specified" when source is null, and when source has no event dispatcher.
void startBackgroundSend(const Mailer* source);

// Background sends started and not yet ended.
[[nodiscard]] std::size_t runningBackgroundSends();

// Asks every background send that has not begun its dialogue to give up, and waits until every
// background send has ended. A send already in its dialogue runs to its end without dispatching
// further events. Call it at shutdown, after closing the dispatchers, so that a send waiting for
// its dispatcher is released.
void stopBackgroundSends();

}  // namespace lembrix::mail
