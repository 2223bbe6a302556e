// One I/O cycle of a virtual card through the host, the kit and the driver's
// link into an attached segment: playback clients mixed, recording clients
// served. Compare the time per cycle with the cycle's real-time budget
// (512 frames at 48000 Hz = 10.7 ms).

#include "ZorvaneDriver.h"
#include "kp_audiohost.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ring holds raw pointers to positions and data, so a Ring must stay where it was built; the
// benchmark therefore keeps each one behind a unique_ptr. data is declared before ring because
// ring's initialiser needs its address.
struct Ring {
    Ring(uint32_t channels, uint32_t capacity)
        : data(size_t(channels) * capacity), ring{positions, data.data(), channels, capacity} {}
    uint64_t positions[2] = {0, 0};
    std::vector<float> data;
    kp_ring ring;
};

void BM_CardCycle(benchmark::State& state) {
    const uint32_t card = uint32_t(state.range(0));
    const int players = int(state.range(1));
    // The process id keeps the segment names of benchmarks running side by side apart.
    const std::string prefix = "kpbench_" + std::to_string(getpid());
    setenv("KP_TEST_SHM_PREFIX", prefix.c_str(), 1);
    const uint32_t channels = kp_virtual_spec_at(card)->channels;

    char name[kp_shm_name_size];
    kp_virtual_shm_name(name, sizeof name, card);
    kp_shm_header* header = kp_shm_create_named(name);
    std::memset(static_cast<void*>(header), 0, kp_shm_size);
    header->channels = channels;
    header->capacity = kp_shm_capacity;
    // The magic is stored last, once channels and capacity are in place, so whoever finds it also
    // finds a filled header.
    kp_store_u32(&header->magic, kp_shm_magic);
    kp_ring playback{}, recording{};
    kp_ring_init(&playback, header, 0);
    kp_ring_init(&recording, header, 1);

    auto driver = CreateDriver();
    audiohost::AudioHost host(audiohost::HostOptions{true, 512});
    host.addDriver(driver->GetReference());
    std::vector<std::unique_ptr<Ring>> rings;
    std::string error;
    for (int i = 0; i < players; ++i) {
        rings.push_back(std::make_unique<Ring>(channels, 1024));
        host.addClient(kp_virtual_spec_at(card)->uid, audiohost::ClientDirection::Play,
                       rings.back()->ring, 1, &error);
    }
    // The recorder's ring comes after those of the players: with 4 players they use 0 to 3 and the
    // recorder 4.
    rings.push_back(std::make_unique<Ring>(channels, 1024));
    Ring& recorder = *rings.back();
    host.addClient(kp_virtual_spec_at(card)->uid, audiohost::ClientDirection::Record, recorder.ring,
                   1, &error);
    host.runCycles(100); // attach to the segment
    std::vector<float> block(size_t(channels) * 512, 0.25f);
    // Each pass supplies 512 frames to every input and drains 512 from both outputs around one
    // cycle, so the rings neither run dry nor fill up as iterations add up.
    for (auto _ : state) {
        for (int i = 0; i < players; ++i) {
            kp_ring_produce(&rings[size_t(i)]->ring, block.data(), 512, nullptr);
        }
        kp_ring_produce(&recording, block.data(), 512, nullptr);
        host.runCycles(1);
        kp_ring_consume(&playback, block.data(), 512, nullptr);
        kp_ring_consume(&recorder.ring, block.data(), 512, nullptr);
    }
    // Items are frames of one cycle, not multiplied by players or channels, so rates stay
    // comparable between the argument sets.
    state.SetItemsProcessed(int64_t(state.iterations()) * 512);
    // rings is declared after host and destroyed before it, so the clients have to leave while
    // their ring memory still exists.
    for (const int id : host.clientIDs()) {
        host.removeClient(id);
    }
    kp_shm_close(header);
    kp_shm_destroy_named(name);
}
BENCHMARK(BM_CardCycle)->Args({6, 1})->Args({6, 4})->Args({0, 1})->Args({0, 4});

} // namespace
