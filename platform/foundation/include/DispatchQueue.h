#pragma once
// Queues and timers of the application, on Qt's event loop:
// - the main queue: blocks run one by one on the thread of the
//   QCoreApplication (the main thread), in order;
// - the global queue: blocks run concurrently on a worker pool (results go
//   back with DispatchQueue::main().async);
// - serial queues: one worker thread each, blocks in order;
// - delayed calls: a block run once on a context object's thread after a
//   delay, dropped when the context is destroyed first;
// - repeating timers (RepeatingTimer).
// The main queue and delayed calls need a QCoreApplication (tests create one).

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using DispatchBlock = std::function<void()>;

class DispatchQueue {
  public:
    virtual ~DispatchQueue() = default;

    // The main queue (the event loop) and the global queue.
    static DispatchQueue& main();
    static DispatchQueue& global();

    // Whether the caller runs on the main thread.
    static bool isMainThread();

    // Runs the block later on this queue; returns at once. Any thread.
    virtual void async(DispatchBlock block) = 0;
};

// Runs `block` once on the thread of `context` (the main thread when null)
// after `seconds` (measured from this call); dropped if the context is
// destroyed first. Any thread.
void DispatchAfter(double seconds, QObject* context, DispatchBlock block);

// A queue with its own worker thread; blocks run in order, one at a time.
// Destroying the queue runs what is queued, then joins the worker.
class SerialQueue final : public DispatchQueue {
  public:
    explicit SerialQueue(QString label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }

    void async(DispatchBlock block) override;
    // Runs the block on the queue and waits for it. Called from the queue's
    // own thread it runs the block at once.
    void sync(const DispatchBlock& block);
    // Waits until every block queued before this call has run.
    void drain();
    // Whether the caller runs on this queue's worker.
    bool isCurrent() const;

  private:
    void run();

    QString label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<DispatchBlock> blocks_;
    bool stopping_ = false;
    std::thread worker_;
};

// A timer that calls its block every `interval` seconds on the thread of its
// context (the main thread when null) until stopped or destroyed. Create,
// start, stop and destroy it on that thread.
class RepeatingTimer {
  public:
    RepeatingTimer(double intervalSeconds, DispatchBlock block, QObject* context = nullptr);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start();
    void stop();
    bool isActive() const;
    double interval() const { return interval_; }

  private:
    double interval_;
    std::unique_ptr<QObject> timer_; // a QTimer, owned here
};
