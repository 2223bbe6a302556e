/*
 * Supplies what the driver tests share: a driver registered with an in-process host, the
 * application's end of a card's shared memory, and a ring in plain memory. The fixture sets the
 * private name prefix, clears leftover segments and only then creates the driver and adds it to
 * the host. A test that needs a connected application creates an AppSegment for a card and can
 * follow the driver's side through link().
 */
#pragma once
// A fresh driver attached to an in-process host in manual-clock mode, with
// segment names private to this test process.

#include "ZorvaneDriver.h"
#include "kp_audiohost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

inline void UsePrivateSegmentNames() {
    // The process id keeps test processes that run in parallel apart; being static, the prefix
    // stays the same for the whole process.
    static const std::string prefix = "kpt_driver_" + std::to_string(getpid());
    setenv("KP_TEST_SHM_PREFIX", prefix.c_str(), 1);
}

inline std::string SegmentName(uint32_t card) {
    char name[kp_shm_name_size];
    kp_virtual_shm_name(name, sizeof name, card);
    return name;
}

// The application's side of one card's segment.
class AppSegment {
  public:
    // Passing 0 channels takes the count from the card's spec; another value can make the segment
    // disagree with the card. If creation fails, header() stays null, and withdraw() must not be
    // called.
    explicit AppSegment(uint32_t card, uint32_t channels = 0) : name_(SegmentName(card)) {
        header_ = kp_shm_create_named(name_.c_str());
        if (!header_) {
            return;
        }
        std::memset(static_cast<void*>(header_), 0, kp_shm_size);
        header_->channels = channels ? channels : kp_virtual_spec_at(card)->channels;
        header_->rate = 48000;
        header_->capacity = kp_shm_capacity;
        header_->one = 1;
        // The magic is stored after the other header fields, so a reader that sees it finds the
        // format already filled in.
        kp_store_u32(&header_->magic, kp_shm_magic);
        kp_ring_init(&playback_, header_, 0);
        kp_ring_init(&recording_, header_, 1);
    }
    ~AppSegment() {
        if (header_) {
            kp_shm_close(header_);
        }
        // The name is removed even when creation failed, so nothing is left for the next test.
        kp_shm_destroy_named(name_.c_str());
    }
    kp_shm_header* header() { return header_; }
    kp_ring& playback() { return playback_; }   // ring 0: the application consumes
    kp_ring& recording() { return recording_; } // ring 1: the application produces
    // Clears only the magic; the mapping and the name remain until destruction.
    void withdraw() { kp_store_u32(&header_->magic, 0); }

  private:
    std::string name_;
    kp_shm_header* header_ = nullptr;
    kp_ring playback_{};
    kp_ring recording_{};
};

class DriverFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        UsePrivateSegmentNames();
        for (uint32_t card = 0; card < kp_virtual_card_count; ++card) {
            kp_shm_destroy_named(SegmentName(card).c_str());
        }
        driver_ = CreateDriver();
        host_.setLogger([](const std::string&) {});
        ASSERT_TRUE(host_.addDriver(driver_->GetReference()));
    }

    std::shared_ptr<aspl::Device> card(uint32_t index) {
        return driver_->GetPlugin()->GetDeviceByIndex(index);
    }
    const SharedMemoryLink& link(uint32_t index) {
        // The cast is to a reference, so a handler of another type throws std::bad_cast instead of
        // yielding null.
        return dynamic_cast<SharedMemoryHandler&>(*card(index)->GetIOHandler()).link();
    }
    std::string uid(uint32_t index) { return kp_virtual_spec_at(index)->uid; }

    std::shared_ptr<aspl::Driver> driver_;
    // Declared after driver_, so it is destroyed first, while the fixture still holds the driver.
    audiohost::AudioHost host_{audiohost::HostOptions{true, 512}};
};

// A client ring in the test's own memory.
struct TestRing {
    // The ring points into this object's own positions and data, so a copied TestRing would still
    // refer to the original's memory. With 2 channels the default capacity allocates 32768 floats.
    explicit TestRing(uint32_t channels, uint32_t capacity = 16384)
        : data(size_t(channels) * capacity, 0.0f), ring{positions, data.data(), channels,
                                                        capacity} {}
    uint64_t positions[2] = {0, 0};
    // Must stay declared before ring, whose initializer takes the address of this vector's
    // storage.
    std::vector<float> data;
    kp_ring ring;
};
