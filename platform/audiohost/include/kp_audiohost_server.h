#pragma once
// The audio host daemon's server: an AudioHost behind an owner-only
// Unix-domain socket speaking the protocol of kp_audiohost_client.h. Runs on
// the calling thread until stopped.

#include "kp_audiohost.h"

#include <functional>
#include <memory>
#include <string>

namespace audiohost {

struct ServerOptions {
    std::string socketPath;   // default: HostSocketPath()
    std::string pluginFolder; // default: AudioHost::pluginFolder()
    HostOptions host;
    // Called on the serving thread once per turn of its loop (about every
    // 100 ms and after every request), e.g. to keep a bridge to another
    // audio server in step with the host.
    std::function<void(AudioHost&)> onTurn;
};

class HostServer {
  public:
    explicit HostServer(ServerOptions options);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Loads the plug-ins, binds the socket and serves until a stop is asked
    // for (SIGTERM, SIGINT, requestStop, or a RELOAD request). Returns the
    // process exit status: 0 after a stop, 1 when the socket cannot be set up.
    int run();
    // Async-signal-safe.
    void requestStop();
    // True when run() returned because a client asked for a reload: the
    // caller restarts the host (a fresh process loads the folder anew).
    bool reloadRequested() const { return reload_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool reload_ = false;
};

} // namespace audiohost
