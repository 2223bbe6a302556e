// Concurrency of the serial queue and the notification hub, for the thread
// sanitizer: many producers, one consumer, sequence checked.
#include "DispatchQueue.h"
#include "NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

// Four threads push 5000 numbered blocks each onto one serial queue, and a block counts an error
// unless its producer's previous number was the last one seen. lastSeen has no lock: the blocks
// touch it one at a time on the queue, and the test reads it once the queue is gone.
TEST(DispatchQueueStressTest, SerialQueueKeepsEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kBlocks = 5000;
    std::vector<int> lastSeen(kProducers, -1);
    std::atomic<int> outOfOrder{0};
    {
        // The inner scope matters: the queue's destructor runs what is still queued, so the final
        // checks below see all 20000 blocks done.
        SerialQueue queue(QStringLiteral("stress"));
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                std::mt19937 random(unsigned(p) + 1);
                for (int i = 0; i < kBlocks; ++i) {
                    // p and i are copied because a block may run after its producer's loop has
                    // moved on or its thread has ended.
                    queue.async([&, p, i] {
                        if (lastSeen[size_t(p)] != i - 1) {
                            ++outOfOrder;
                        }
                        lastSeen[size_t(p)] = i;
                    });
                    // Roughly one block in 64 is followed by a blocking call, about 78 per
                    // producer, which mixes waiting callers with the asynchronous ones. The fixed
                    // seeds repeat the same choices on each run.
                    if (random() % 64 == 0) {
                        queue.sync([] {});
                    }
                }
            });
        }
        for (auto& t : producers) {
            t.join();
        }
    }
    EXPECT_EQ(outOfOrder, 0);
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ(lastSeen[size_t(p)], kBlocks - 1);
    }
}

TEST(DispatchQueueStressTest, NotificationsPostAndUnregisterFromManyThreads) {
    NotificationCenter centre;
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const auto token = centre.addObserver(ZorvaneDevicesChangedNotification, nullptr,
                                                      [&](const Notification&) { ++delivered; });
                centre.postNotificationName(ZorvaneDevicesChangedNotification);
                centre.removeObserver(token);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // A post may also reach observers the other three threads have registered at that moment, so
    // the total can exceed 8000 and just a lower bound holds.
    EXPECT_GE(delivered.load(), 4 * 2000); // each post sees at least its own observer
}

} // namespace
