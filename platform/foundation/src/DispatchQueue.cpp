#include "DispatchQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <cmath>

namespace {

class MainQueue final : public DispatchQueue {
  public:
    void async(DispatchBlock block) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            qWarning("main queue: no QCoreApplication; block dropped");
            return;
        }
        QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
    }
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
