/*
 * Checks where and in what order queued work runs: on the main queue, the global queue, a serial
 * queue, delayed calls and a repeating timer. Main-queue blocks, delayed calls and timer ticks
 * need a turning event loop, so those tests pump it through spinUntil and check afterwards.
 * Serial-queue tests need no loop; they wait by draining, by a synchronous call or by destroying
 * the queue.
 */
#include "DispatchQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// Runs the event loop until `done` holds (or a generous limit passes).
template <typename Predicate> bool spinUntil(Predicate done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Asks once more, so a condition met during the last pass still counts after the ten seconds
    // are up.
    return done();
}

TEST(DispatchQueueTest, MainQueueRunsBlocksInOrderOnTheMainThread) {
    ASSERT_TRUE(DispatchQueue::isMainThread());
    // Needs no lock, since both blocks that append to it run on the main thread, which also reads
    // it.
    QStringList order;
    std::atomic<bool> fromWorker{false};
    DispatchQueue::main().async([&] { order << u"a"_qs; });
    std::thread worker([&] {
        EXPECT_FALSE(DispatchQueue::isMainThread());
        DispatchQueue::main().async([&] {
            fromWorker = DispatchQueue::isMainThread();
            order << u"b"_qs;
        });
    });
    // Joining first guarantees that both blocks are posted; "a" went in before the thread existed,
    // so the expected order is fixed.
    worker.join();
    EXPECT_TRUE(order.isEmpty()); // nothing runs before the loop turns
    ASSERT_TRUE(spinUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (QStringList{u"a"_qs, u"b"_qs}));
    EXPECT_TRUE(fromWorker);
}

TEST(DispatchQueueTest, GlobalQueueResultsComeBackToTheMainQueue) {
    std::atomic<bool> ranOnWorker{false};
    // A plain bool is enough: it is set by a main-queue block and polled on the same thread.
    // ranOnWorker is written on the worker, before the main block is posted, so it is settled once
    // delivered is true.
    bool delivered = false;
    DispatchQueue::global().async([&] {
        ranOnWorker = !DispatchQueue::isMainThread();
        DispatchQueue::main().async([&] { delivered = true; });
    });
    ASSERT_TRUE(spinUntil([&] { return delivered; }));
    EXPECT_TRUE(ranOnWorker);
}

TEST(DispatchQueueTest, SerialQueueRunsInOrderOnItsOwnThread) {
    SerialQueue queue(QStringLiteral("com.zorvane.kelpaminter.test"));
    std::vector<int> order;
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            // Latches: one block off the queue's thread turns it false, and later blocks cannot
            // turn it back.
            onQueue = onQueue && queue.isCurrent();
            order.push_back(i);
        });
    }
    // The vector is filled on the queue's thread, so it may be read here only after all 100 blocks
    // have finished.
    queue.drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[size_t(i)], i);
    }
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    int inner = 0;
    // A nested sync that queued its block and waited would deadlock, as the queue would be waiting
    // for itself.
    queue.sync([&] { queue.sync([&] { inner = 1; }); }); // sync from the queue itself runs at once
    EXPECT_EQ(inner, 1);
}

TEST(DispatchQueueTest, DestroyingASerialQueueRunsWhatIsQueued) {
    // Declared outside the scope so that it outlives the queue, whose destructor may still be
    // running blocks that increment it.
    std::atomic<int> ran{0};
    {
        SerialQueue queue(QStringLiteral("drain"));
        for (int i = 0; i < 50; ++i) {
            queue.async([&] { ++ran; });
        }
    }
    EXPECT_EQ(ran, 50);
}

TEST(DispatchQueueTest, DelayedCallsRunOnceAndNotAfterTheirContextIsGone) {
    int ran = 0;
    DispatchAfter(0.01, nullptr, [&] { ++ran; });
    auto context = std::make_unique<QObject>();
    int dropped = 0;
    DispatchAfter(0.01, context.get(), [&] { ++dropped; });
    // The loop has not turned since the call was scheduled, so it is still pending when its
    // context goes.
    context.reset();
    ASSERT_TRUE(spinUntil([&] { return ran == 1; }));
    EXPECT_EQ(dropped, 0);

    // Scheduled from another thread, it still runs on the context's thread.
    std::atomic<bool> onMain{false};
    std::thread worker([&] {
        // With a null context the call lands on the main thread, although the worker that
        // scheduled it may have ended by then. That also makes the plain increment of ran sound.
        DispatchAfter(0.0, nullptr, [&] {
            onMain = DispatchQueue::isMainThread();
            ++ran;
        });
    });
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return ran == 2; }));
    EXPECT_TRUE(onMain);
}

TEST(DispatchQueueTest, RepeatingTimerFiresUntilStopped) {
    int fired = 0;
    RepeatingTimer timer(0.005, [&] { ++fired; });
    EXPECT_FALSE(timer.isActive());
    timer.start();
    ASSERT_TRUE(spinUntil([&] { return fired >= 3; }));
    timer.stop();
    // One pass of the loop may fire more than the third tick, so the count at the stop is compared
    // instead of 3.
    const int atStop = fired;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    EXPECT_EQ(fired, atStop);
    EXPECT_FALSE(timer.isActive());
}

} // namespace
