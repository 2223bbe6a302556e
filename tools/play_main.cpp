// kp_play: plays a WAV file, raw 32-bit float frames from standard input or a
// test tone into a device of the audio host.

#include "Options.h"
#include "Player.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Set by the signal handler and handed to play() as its stop flag. The handler does nothing but
// this store, since very little else is allowed inside a signal handler.
std::atomic<bool> gStop{false};
void OnSignal(int) {
    gStop.store(true);
}

// Returns 2 so that main can write "return Usage()": exit status 2 means bad arguments, 1 a
// failure while opening or playing.
int Usage() {
    std::fprintf(
        stderr, "usage: kp_play --device NAME|UID (--wav FILE | --raw [--channels N] | --tone HZ)\n"
                "               [--seconds S] [--level L] [--app-bundle-id ID [--app-name NAME]]\n"
                "  --wav FILE    play a WAV file (16/24/32-bit PCM or 32-bit float)\n"
                "  --raw         play interleaved 32-bit float frames from standard input\n"
                "  --channels N  channels of the raw input (default: the device's)\n"
                "  --tone HZ     play a sine tone (endless unless --seconds is given)\n"
                "  --seconds S   stop after S seconds\n"
                "  --level L     tone amplitude, 0..1 (default 0.25)\n"
                "  --app-bundle-id ID  play as the application ID: what is played is published\n"
                "                for per-application capture\n"
                "  --app-name NAME     the application's name (default: its identifier)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string device, wav, appBundleId, appName;
    bool raw = false;
    // Optional, so that "not given" stays distinct from any number: --seconds 0 is a valid limit,
    // while no --seconds means no limit.
    std::optional<double> tone, seconds;
    std::optional<unsigned> channels;
    double level = 0.25;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in the usage text, so argv is never read past its end.
        const bool hasValue = i + 1 < argc;
        if (arg == "--device" && hasValue) {
            device = argv[++i];
        } else if (arg == "--wav" && hasValue) {
            wav = argv[++i];
        } else if (arg == "--app-bundle-id" && hasValue) {
            appBundleId = argv[++i];
        } else if (arg == "--app-name" && hasValue) {
            appName = argv[++i];
        } else if (arg == "--raw") {
            raw = true;
        } else if (arg == "--channels" && hasValue) {
            channels = kptools::ParseNumber<unsigned>(argv[++i]);
            if (!channels || *channels == 0 || *channels > 64) {
                return Usage();
            }
        } else if (arg == "--tone" && hasValue) {
            tone = kptools::ParseNumber<double>(argv[++i]);
            // Written as a negated comparison so that NaN is refused as well; "*tone <= 0" would
            // let it through. The checks on --seconds and --level follow the same pattern.
            if (!tone || !(*tone > 0)) {
                return Usage();
            }
        } else if (arg == "--seconds" && hasValue) {
            seconds = kptools::ParseNumber<double>(argv[++i]);
            if (!seconds || !(*seconds >= 0)) {
                return Usage();
            }
        } else if (arg == "--level" && hasValue) {
            const auto value = kptools::ParseNumber<double>(argv[++i]);
            if (!value || !(*value >= 0 && *value <= 1)) {
                return Usage();
            }
            level = *value;
        } else {
            return Usage();
        }
    }
    // Exactly one source must be chosen: --wav with --tone adds up to 2, none of them to 0, and
    // both are refused. An application name without an identifier is refused too.
    if (device.empty() || (int(!wav.empty()) + int(raw) + int(tone.has_value())) != 1 ||
        (appBundleId.empty() && !appName.empty())) {
        return Usage();
    }
    // Installed before the device is opened, so an interrupt during the set-up is remembered in
    // the flag instead of killing the process.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    std::string error;
    auto player = kptools::Player::Open(device, &error);
    if (!player) {
        std::fprintf(stderr, "kp_play: %s\n", error.c_str());
        return 1;
    }
    // Done before play() so that the application identity is in place from the first frame;
    // without --app-name the identifier doubles as the name.
    if (!appBundleId.empty() &&
        !player->tapAs(appBundleId, appName.empty() ? appBundleId : appName, &error)) {
        std::fprintf(stderr, "kp_play: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<kptools::SampleSource> source;
    if (tone) {
        source = kptools::MakeToneSource(*tone, level, player->rate(), player->channels(), 0);
    } else if (raw) {
        // --channels matters only here; raw input carries no header to tell its layout, so the
        // device's count is assumed when none is given.
        source = kptools::MakeRawSource(stdin, channels.value_or(player->channels()));
    } else {
        uint32_t fileRate = 0;
        source = kptools::MakeWavSource(wav, &fileRate, &error);
        // A differing rate is only reported and playback goes on. The source is tested first
        // because a failed open leaves no rate worth comparing.
        if (source && fileRate != player->rate()) {
            std::fprintf(stderr, "kp_play: note: the file is at %u Hz, the device at %u Hz\n",
                         fileRate, player->rate());
        }
    }
    if (!source) {
        std::fprintf(stderr, "kp_play: %s\n", error.c_str());
        return 1;
    }
    if (seconds) {
        // The limit is counted in frames at the device's rate, with any fraction dropped: 1.5
        // seconds at 48000 Hz gives 72000 frames.
        source = kptools::LimitSource(std::move(source), uint64_t(*seconds * player->rate()));
    }
    if (!player->play(*source, &gStop, &error)) {
        std::fprintf(stderr, "kp_play: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
