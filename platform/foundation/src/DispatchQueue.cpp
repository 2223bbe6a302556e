#include "DispatchQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <deque>
#include <mutex>

namespace {

// Blocks wait in our own queue under a standard mutex, and the event loop is
// only woken by a bare event. The mutex is what orders a block's captures
// before the main thread runs it; Qt's own queue does that too, but in a way
// a thread sanitizer cannot see, so a block handed over inside a queued call
// would be reported as a race.
class MainQueue final : public DispatchQueue {
  public:
    void async(DispatchBlock block) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            qWarning("main queue: no QCoreApplication; block dropped");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(std::move(block));
        }
        QCoreApplication::postEvent(receiver(app), new QEvent(kRunNext));
    }

    // Runs the oldest waiting block; on the main thread.
    void runNext() {
        DispatchBlock block;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty()) {
                return;
            }
            block = std::move(pending_.front());
            pending_.pop_front();
        }
        block();
    }

  private:
    static constexpr QEvent::Type kRunNext = QEvent::Type(QEvent::User + 0x4b50);

    // Lives on the main thread for the rest of the process; one event per
    // block, each running the oldest block, keeps the queue's order.
    class Receiver final : public QObject {
      public:
        explicit Receiver(MainQueue& queue) : queue_(queue) {}

      protected:
        void customEvent(QEvent*) override { queue_.runNext(); }

      private:
        MainQueue& queue_;
    };

    Receiver* receiver(QCoreApplication* app) {
        static Receiver* r = [this, app] {
            auto* created = new Receiver(*this);
            created->moveToThread(app->thread());
            return created;
        }();
        return r;
    }

    std::mutex mutex_;
    std::deque<DispatchBlock> pending_;
};

class GlobalQueue final : public DispatchQueue {
  public:
    void async(DispatchBlock block) override {
        QThreadPool::globalInstance()->start(std::move(block));
    }
};

int toMilliseconds(double seconds) {
    if (!(seconds > 0)) {
        return 0;
    }
    return static_cast<int>(std::min(std::llround(seconds * 1000.0), (long long)INT32_MAX));
}

} // namespace

DispatchQueue& DispatchQueue::main() {
    static MainQueue queue;
    return queue;
}

DispatchQueue& DispatchQueue::global() {
    static GlobalQueue queue;
    return queue;
}

bool DispatchQueue::isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void DispatchAfter(double seconds, QObject* context, DispatchBlock block) {
    QObject* target = context != nullptr ? context : QCoreApplication::instance();
    if (target == nullptr) {
        qWarning("delayed call: no QCoreApplication; block dropped");
        return;
    }
    const int ms = toMilliseconds(seconds);
    if (QThread::currentThread() == target->thread()) {
        QTimer::singleShot(ms, target, std::move(block));
        return;
    }
    // A timer starts on the context's own thread; the hop costs no delay worth
    // counting.
    QPointer<QObject> guard(target);
    QMetaObject::invokeMethod(
        target,
        [guard, ms, block = std::move(block)]() mutable {
            if (guard) {
                QTimer::singleShot(ms, guard.data(), std::move(block));
            }
        },
        Qt::QueuedConnection);
}

SerialQueue::SerialQueue(QString label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void SerialQueue::async(DispatchBlock block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const DispatchBlock& block) {
    if (isCurrent()) {
        block();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        block();
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::drain() {
    sync([] {});
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == worker_.get_id();
}

void SerialQueue::run() {
    for (;;) {
        DispatchBlock block;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !blocks_.empty(); });
            if (blocks_.empty()) {
                return; // stopping, and everything queued has run
            }
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        if (block) {
            block();
        }
    }
}

RepeatingTimer::RepeatingTimer(double intervalSeconds, DispatchBlock block, QObject* context)
    : interval_(intervalSeconds) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(std::max(1, toMilliseconds(intervalSeconds)));
    timer->setTimerType(Qt::PreciseTimer);
    QObject* receiver = context != nullptr ? context : timer.get();
    QObject::connect(timer.get(), &QTimer::timeout, receiver, std::move(block));
    timer_ = std::move(timer);
}

RepeatingTimer::~RepeatingTimer() = default;

void RepeatingTimer::start() {
    static_cast<QTimer*>(timer_.get())->start();
}

void RepeatingTimer::stop() {
    static_cast<QTimer*>(timer_.get())->stop();
}

bool RepeatingTimer::isActive() const {
    return static_cast<QTimer*>(timer_.get())->isActive();
}
