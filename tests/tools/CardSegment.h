#pragma once
// The application's side of one two-channel card's segment, for tests that
// play the application's part against the audio host and its driver.

#include "kp_transport.h"

#include <cstring>
#include <string>

class AppSegment {
  public:
    explicit AppSegment(uint32_t card) {
        char name[kp_shm_name_size];
        kp_virtual_shm_name(name, sizeof name, card);
        name_ = name;
        header_ = kp_shm_create_named(name);
        if (!header_) {
            return;
        }
        std::memset(static_cast<void*>(header_), 0, kp_shm_size);
        publish();
        kp_ring_init(&playback, header_, 0);
        kp_ring_init(&recording, header_, 1);
    }
    ~AppSegment() {
        if (header_) {
            kp_store_u32(&header_->magic, 0);
            kp_shm_close(header_);
        }
        kp_shm_destroy_named(name_.c_str());
    }
    AppSegment(const AppSegment&) = delete;
    AppSegment& operator=(const AppSegment&) = delete;

    bool ok() const { return header_ != nullptr; }
    uint32_t connections() const { return kp_load_u32(&header_->connections); }
    const std::string& name() const { return name_; }
    kp_shm_header* header() { return header_; }
    // Writes the header, the magic last.
    void publish() {
        header_->channels = 2;
        header_->rate = 48000;
        header_->capacity = kp_shm_capacity;
        header_->one = 1;
        kp_store_u32(&header_->magic, kp_shm_magic);
    }
    // What the application's periodic check does with a bad segment.
    bool recreate() {
        if (!kp_shm_recreate_named(header_, name_.c_str())) {
            return false;
        }
        publish();
        return true;
    }

    kp_ring playback{};  // ring 0: the card's playback, consumed here
    kp_ring recording{}; // ring 1: the card's recording, produced here

  private:
    std::string name_;
    kp_shm_header* header_ = nullptr;
};
