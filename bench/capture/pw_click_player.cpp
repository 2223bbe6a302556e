// A program that plays through PipeWire for the capture latency benchmark:
// silence with one click (a frame of 0.9) every half second, and for each
// click the CLOCK_MONOTONIC time at which it was handed to its stream,
// written as a line of nanoseconds to standard output.
//
// Usage: pw_click_player <application id> <target sink>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

constexpr uint32_t kRate = 48000;
// In frames: 24000, half a second at 48 kHz.
constexpr uint64_t kClickEvery = kRate / 2;

struct Player {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    // Frames written so far, carried across callbacks so that the click spacing does not depend on
    // buffer sizes. Clicks fall on frames 0, 24000, 48000 and so on.
    uint64_t frame = 0;
};

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void onProcess(void* data) {
    auto* p = static_cast<Player*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
    if (!b) {
        return;
    }
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    // A buffer without mapped memory is still queued back, or the stream would lose it from its
    // pool; `frame` does not advance.
    if (!out) {
        pw_stream_queue_buffer(p->stream, b);
        return;
    }
    // The buffer's capacity in stereo float frames, lowered to what the graph asked for when it
    // says so: 8192 bytes hold 1024 frames, and a request of 512 makes it 512.
    uint32_t frames = d.maxsize / (2 * sizeof(float));
    if (b->requested > 0 && b->requested < frames) {
        frames = uint32_t(b->requested);
    }
    bool click = false;
    for (uint32_t f = 0; f < frames; ++f, ++p->frame) {
        const float v = p->frame % kClickEvery == 0 ? 0.9f : 0.0f;
        click = click || v != 0.0f;
        out[f * 2] = out[f * 2 + 1] = v;
    }
    d.chunk->offset = 0;
    d.chunk->stride = 2 * sizeof(float);
    d.chunk->size = frames * 2 * sizeof(float);
    pw_stream_queue_buffer(p->stream, b);
    // The time is taken and written after queueing, so that output does not hold the buffer back.
    // The flush matters because standard output to a file is block-buffered, and the benchmark
    // reads the times while this program runs.
    if (click) {
        std::printf("%llu\n", static_cast<unsigned long long>(nowNs()));
        std::fflush(stdout);
    }
}

// A signal handler gets no user pointer, so main publishes its Player here. The handlers are
// installed after `loop` is set.
Player* g_player = nullptr;

void onSignal(int) {
    if (g_player) {
        pw_main_loop_quit(g_player->loop);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <application id> <target sink>\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    Player player;
    g_player = &player;
    player.loop = pw_main_loop_new(nullptr);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
        PW_KEY_APP_ID, argv[1], PW_KEY_APP_NAME, argv[1], PW_KEY_TARGET_OBJECT, argv[2], nullptr);
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = onProcess;
    // The stream takes over `props`, but keeps pointers to `events` and `player`; both are locals
    // of main that outlive it.
    player.stream = pw_stream_new_simple(pw_main_loop_get_loop(player.loop), "click player", props,
                                         &events, &player);
    uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kRate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    // The pod is built inside `buffer`, which must therefore stay in scope until the stream is
    // connected.
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // MAP_BUFFERS makes the sample memory reachable through `data` in onProcess. Without the
    // RT_PROCESS flag that callback runs on the main loop, where it may print.
    pw_stream_connect(
        player.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_main_loop_run(player.loop);
    // The stream uses the loop, so it goes first.
    pw_stream_destroy(player.stream);
    pw_main_loop_destroy(player.loop);
    pw_deinit();
    return 0;
}
