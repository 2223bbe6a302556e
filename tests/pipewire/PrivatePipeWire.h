#pragma once
// A private PipeWire for tests: its own D-Bus session (dbus-run-session), the
// daemon and its session manager in temporary runtime, home, config and state
// folders, so that nothing a test does reaches the session of the person
// running it. Stand-in hardware is made with pw-cli (null-audio-sink nodes);
// the pw-* tools run with the same environment.
//
// A test that needs PipeWire calls PrivatePipeWire::start() and skips with
// the returned reason when it is null.

#include "ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class PrivatePipeWire {
  public:
    // Starts the bus, the daemon and the session manager and waits until
    // both answer. Null with *whyNot set when PipeWire cannot start here.
    static std::unique_ptr<PrivatePipeWire> start(std::string* whyNot);
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // The folder everything lives in; test files may go here too.
    const std::string& dir() const { return dir_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    // XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, HOME, XDG_CONFIG_HOME,
    // XDG_STATE_HOME and DBUS_SESSION_BUS_ADDRESS of this instance.
    std::vector<std::string> env() const;
    // Puts env() into this process's environment, so that PipeWire clients
    // made in the test process connect here.
    void exportEnvironment() const;

    // A null-audio-sink node (media.class "Audio/Sink", "Audio/Source" or a
    // "/Virtual" form) with these channel positions ({"FL", "FR"}); waits
    // until the graph lists it. Returns its object id, 0 on failure.
    uint32_t createNullNode(const std::string& name, const std::string& description,
                            const std::string& mediaClass,
                            const std::vector<std::string>& positions = {"FL", "FR"});
    // Destroys the node with this node.name; true once it has left the graph.
    bool destroyNode(const std::string& name);
    // The object id of the node with this node.name, 0 when there is none.
    uint32_t nodeID(const std::string& name);

    // Runs a pw-* tool (or any program on PATH) with this environment to the
    // end; its standard output in *out. False when it fails or times out.
    bool run(const std::vector<std::string>& argv, std::string* out = nullptr,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Starts a program with this environment (pw-cat, pw-record, an
    // application under test); the caller owns it.
    std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& extraEnv = {},
                                        const std::string& errPath = "/dev/null");

    // Starts the PulseAudio bridge (pipewire-pulse) on this daemon, for
    // programs that speak PulseAudio (paplay); true once its socket answers.
    bool startPulseBridge();

    // Kills the daemon (SIGKILL) and its session manager, as a crash would.
    void killDaemon();
    // Starts the daemon and session manager again after killDaemon.
    bool restartDaemon();
    // True while the daemon answers a core round trip.
    bool answers();
    // True while the daemon and the session manager both run.
    bool running();

    // The full path of a program on PATH, empty when there is none.
    static std::string which(const std::string& program);

  private:
    PrivatePipeWire() = default;
    bool startBus(std::string* whyNot);
    bool startDaemon(std::string* whyNot);

    std::string dir_, runtimeDir_, busAddress_;
    std::unique_ptr<ChildProcess> bus_, daemon_, sessionManager_, pulseBridge_;
};
