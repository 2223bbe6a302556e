// kp_audiohostd: the per-user audio host. Loads the plug-in bundles of the
// plug-ins folder (KP_HAL_PLUGIN_DIR, else the build default) and serves
// their devices on $XDG_RUNTIME_DIR/zorvane-audiohost.sock.

#include "kp_audiohost_server.h"

#ifdef KP_HAVE_PIPEWIRE
#include "kp_audiohost_pipewire.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

audiohost::HostServer* gServer = nullptr;

void OnSignal(int) {
    if (gServer) {
        gServer->requestStop();
    }
}

int Usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--manual-clock] [--buffer-frames N]\n"
                 "  --manual-clock     run cycles only when a client asks (CYCLES n); for tests\n"
                 "  --buffer-frames N  frames per I/O cycle (1..4096, default 512)\n",
                 self);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    audiohost::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--manual-clock") {
            options.host.manualClock = true;
        } else if (arg == "--buffer-frames" && i + 1 < argc) {
            char* end = nullptr;
            const long frames = std::strtol(argv[++i], &end, 10);
            if (*end || frames < 1 || frames > long(audiohost::kMaxBufferFrames)) {
                return Usage(argv[0]);
            }
            options.host.bufferFrames = uint32_t(frames);
        } else {
            return Usage(argv[0]);
        }
    }
    int status = 0;
    bool reload = false;
    {
#ifdef KP_HAVE_PIPEWIRE
        // While a PipeWire daemon answers, the cards are nodes of its graph
        // and run on its clock (not with a manual clock, which is for tests
        // of the host alone).
        std::unique_ptr<audiohost::PipeWireCards> pipewire;
        if (!options.host.manualClock) {
            options.onTurn = [&pipewire](audiohost::AudioHost& host) {
                if (!pipewire) {
                    pipewire = std::make_unique<audiohost::PipeWireCards>(
                        host, [](const std::string& line) {
                            std::fprintf(stderr, "kp_audiohostd: %s\n", line.c_str());
                        });
                }
                pipewire->poll();
            };
        }
#endif
        audiohost::HostServer server(options);
        gServer = &server;
        struct sigaction sa {};
        sa.sa_handler = OnSignal; // no SA_RESTART: poll returns and sees the stop
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        status = server.run();
        reload = server.reloadRequested();
#ifdef KP_HAVE_PIPEWIRE
        pipewire.reset(); // before the host it serves
#endif
        gServer = nullptr;
    }
    if (reload) {
        // A fresh process loads the folder anew, as a restart of the host would.
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "kp_audiohostd: cannot restart: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
