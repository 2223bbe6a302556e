/*
 * Runs a PipeWire graph of its own as child processes inside one temporary folder, started in the
 * order bus, daemon, session manager, where a stage is polled until it answers before the next one
 * begins. What the stages share is the environment from env(), which ties the tools run later to
 * the same folder and bus. Nodes are made, found and destroyed by running pw-cli and reading its
 * text output, so a change counts as done only once a later listing shows it. The daemon and
 * session manager can be killed and started again on the same bus and folder. Destruction stops
 * the clients first and the bus last, then deletes the folder.
 */
#include "PrivatePipeWire.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// A path in a folder that does not exist fails to open, and that failed state carries through the
// write to the result.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return bool(out);
}

// Creates the levels one by one from the root: "/tmp/a/b" makes "/tmp", "/tmp/a" and "/tmp/a/b". A
// level that already exists is fine. The path is taken as absolute, since a slash is put before
// the first part too.
bool makeDirs(const std::string& path) {
    std::string sofar;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        sofar += "/" + part;
        if (mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The session manager's configuration for a test: the machine's own sound
// cards, cameras and Bluetooth devices stay out of the private graph, so
// that the stand-in nodes are the only hardware the tests see.
bool writeSessionManagerConfig(const std::string& configHome) {
    // The scripts of these folders are read in name order, so the 51 prefix puts these settings
    // after the stock files numbered 50 that they override.
    const std::string main = configHome + "/wireplumber/main.lua.d";
    const std::string bluetooth = configHome + "/wireplumber/bluetooth.lua.d";
    return makeDirs(main) && makeDirs(bluetooth) &&
           writeFile(main + "/51-private-test-graph.lua", "alsa_monitor.enabled = false\n"
                                                          "v4l2_monitor.enabled = false\n"
                                                          "libcamera_monitor.enabled = false\n") &&
           writeFile(bluetooth + "/51-private-test-graph.lua", "bluez_monitor.enabled = false\n");
}

// Nothing is escaped, so the text must hold no quote, backslash or dollar sign: the result is used
// in shell script, in node properties and as a search text.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

// A name with a slash is checked as it stands and not searched for, so a path this function
// returned can be passed through it again.
std::string PrivatePipeWire::which(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH means the current folder, as in a shell.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::unique_ptr<PrivatePipeWire> PrivatePipeWire::start(std::string* whyNot) {
    // Checked before anything is created, so a missing tool leaves no folder or process behind.
    for (const char* tool : {"dbus-run-session", "pipewire", "wireplumber", "pw-cli"}) {
        if (which(tool).empty()) {
            *whyNot = std::string("PipeWire cannot start here: ") + tool + " is not installed";
            return nullptr;
        }
    }
    // The constructor is private, which rules out make_unique. From here on an early return
    // destroys the object, and its destructor stops what has started so far.
    std::unique_ptr<PrivatePipeWire> pw(new PrivatePipeWire);
    char pattern[] = "/tmp/kp_pipewire_XXXXXX";
    if (!mkdtemp(pattern)) {
        *whyNot = "PipeWire cannot start here: no temporary folder";
        return nullptr;
    }
    // Set only once the folder exists; the destructor takes an empty dir_ to mean that there is
    // nothing to delete.
    pw->dir_ = pattern;
    pw->runtimeDir_ = pw->dir_ + "/runtime";
    if (!makeDirs(pw->runtimeDir_) || !makeDirs(pw->dir_ + "/home") ||
        !makeDirs(pw->dir_ + "/state") || !writeSessionManagerConfig(pw->dir_ + "/config")) {
        *whyNot = "PipeWire cannot start here: the private folders cannot be made";
        return nullptr;
    }
    // The bus comes first because the daemon's environment carries the address that startBus
    // reads.
    if (!pw->startBus(whyNot) || !pw->startDaemon(whyNot))
        return nullptr;
    return pw;
}

// The bus address is empty until startBus has finished, so an environment taken earlier does not
// lead to the private bus.
std::vector<std::string> PrivatePipeWire::env() const {
    return {"XDG_RUNTIME_DIR=" + runtimeDir_,
            "PIPEWIRE_RUNTIME_DIR=" + runtimeDir_,
            "HOME=" + dir_ + "/home",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "XDG_STATE_HOME=" + dir_ + "/state",
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
            "PULSE_SERVER=unix:" + runtimeDir_ + "/pulse/native"};
}

void PrivatePipeWire::exportEnvironment() const {
    unsetenv("PIPEWIRE_REMOTE"); // a remote the caller's session names stays out of this graph
    for (const std::string& entry : env()) {
        // Split at the first equals sign only, as a value may hold more:
        // "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/x" gives the value "unix:path=/tmp/x".
        const size_t eq = entry.find('=');
        const std::string value = entry.substr(eq + 1);
        setenv(entry.substr(0, eq).c_str(), value.c_str(), 1);
    }
}

// The bus lives as long as a `sleep` that dbus-run-session runs; the shell
// before it reports the bus address and its own pid (which exec hands to
// the sleep).
bool PrivatePipeWire::startBus(std::string* whyNot) {
    // Both lines are written to a ".tmp" file that is then renamed, so the poll below sees either
    // no file or the address and the pid together, never half of them.
    const std::string addressFile = dir_ + "/bus-address";
    const std::string script =
        "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" > " + quoted(addressFile + ".tmp") +
        " && echo $$ >> " + quoted(addressFile + ".tmp") + " && mv " +
        quoted(addressFile + ".tmp") + " " + quoted(addressFile) + " && exec sleep 100000";
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{which("dbus-run-session"), "--", which("sh"), "-c", script}, env(),
        "/dev/null", dir_ + "/bus.log");
    if (!WaitFor([&] { return !ReadText(addressFile).empty(); }, std::chrono::seconds(20))) {
        *whyNot = "PipeWire cannot start here: dbus-run-session gave no session bus (" +
                  ReadText(dir_ + "/bus.log") + ")";
        return false;
    }
    std::istringstream lines(ReadText(addressFile));
    std::getline(lines, busAddress_);
    return !busAddress_.empty();
}

// Also serves restartDaemon, so it relies only on the folder and bus address already being there.
bool PrivatePipeWire::startDaemon(std::string* whyNot) {
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{which("pipewire")}, env(),
                                             "/dev/null", dir_ + "/pipewire.log");
    // The session manager is a client of the daemon and is started only when there is something to
    // connect to.
    if (!WaitFor([&] { return answers(); }, std::chrono::seconds(30))) {
        *whyNot = "PipeWire cannot start here: the daemon does not answer (" +
                  ReadText(dir_ + "/pipewire.log") + ")";
        return false;
    }
    sessionManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{which("wireplumber")},
                                                     env(), "/dev/null", dir_ + "/wireplumber.log");
    // The session manager is ready once it has published the default-device
    // metadata.
    const bool ready = WaitFor(
        [&] {
            // Success of the command is not enough, since a listing without the metadata succeeds
            // too; the name has to appear in it.
            std::string out;
            return run({"pw-cli", "ls", "Metadata"}, &out) &&
                   out.find("metadata.name = \"default\"") != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!ready) {
        *whyNot = "PipeWire cannot start here: the session manager does not answer (" +
                  ReadText(dir_ + "/wireplumber.log") + ")";
        return false;
    }
    return true;
}

PrivatePipeWire::~PrivatePipeWire() {
    // Clients go before the daemon they are connected to, and the bus outlives them all.
    pulseBridge_.reset();
    sessionManager_.reset();
    daemon_.reset();
    if (bus_) {
        std::istringstream lines(ReadText(dir_ + "/bus-address"));
        std::string address, pid;
        std::getline(lines, address);
        std::getline(lines, pid);
        // A missing or short file gives 0 here. Only a positive pid may be signalled, because
        // kill() takes 0 and negative numbers as whole process groups.
        if (const int sleeper = std::atoi(pid.c_str()); sleeper > 0)
            ::kill(sleeper, SIGTERM); // dbus-run-session then ends the bus and exits
        bus_->wait(std::chrono::seconds(10));
        bus_.reset();
    }
    if (!dir_.empty())
        std::system(("rm -rf '" + dir_ + "'").c_str());
}

// Object 0 is the core. The short timeout makes a daemon that hangs count as not answering.
bool PrivatePipeWire::answers() {
    std::string out;
    return run({"pw-cli", "info", "0"}, &out, std::chrono::seconds(5)) &&
           out.find("PipeWire:Interface:Core") != std::string::npos;
}

// A wait of zero length only asks whether the process has ended. After killDaemon the pointers are
// null and the result is false.
bool PrivatePipeWire::running() {
    return daemon_ && sessionManager_ && !daemon_->wait(std::chrono::milliseconds(0)) &&
           !sessionManager_->wait(std::chrono::milliseconds(0));
}

bool PrivatePipeWire::run(const std::vector<std::string>& argv, std::string* out,
                          std::chrono::milliseconds timeout) {
    std::vector<std::string> args = argv;
    args[0] = which(args[0]);
    if (args[0].empty())
        return false;
    static int counter = 0;
    // The counter gives each run its own output file, so a nested or later run cannot read
    // another's text.
    const std::string outPath = dir_ + "/run-" + std::to_string(++counter) + ".out";
    int status = -1;
    bool finished;
    {
        // The inner block ends the child object's life before its output is read. On a timeout the
        // result is false whatever the status holds.
        ChildProcess child(args, env(), outPath, dir_ + "/tools.log");
        finished = child.wait(timeout, &status);
    }
    // Handed over after a failure or timeout as well, so the text may be partial and callers need
    // the return value.
    if (out)
        *out = ReadText(outPath);
    std::remove(outPath.c_str());
    return finished && status == 0;
}

std::unique_ptr<ChildProcess> PrivatePipeWire::spawn(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& extraEnv,
                                                     const std::string& errPath) {
    std::vector<std::string> args = argv;
    args[0] = which(args[0]);
    std::vector<std::string> environment = env();
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<ChildProcess>(args, environment, "/dev/null", errPath);
}

// Walks the listing with the id of the latest object header in hand: after "id 34, type ..." a
// line ending in the wanted node.name returns 34. A listing that fails also gives 0, just as an
// absent node does.
uint32_t PrivatePipeWire::nodeID(const std::string& name) {
    std::string out;
    if (!run({"pw-cli", "ls", "Node"}, &out))
        return 0;
    std::istringstream lines(out);
    std::string line;
    uint32_t current = 0;
    // The closing quote is part of the search, so "card" does not match "card.source".
    const std::string wanted = "node.name = " + quoted(name);
    while (std::getline(lines, line)) {
        const size_t id = line.find("id ");
        if (id != std::string::npos && line.find(", type ") != std::string::npos)
            current = uint32_t(std::strtoul(line.c_str() + id + 3, nullptr, 10));
        else if (line.find(wanted) != std::string::npos &&
                 line.size() == line.find(wanted) + wanted.size())
            return current;
    }
    return 0;
}

uint32_t PrivatePipeWire::createNullNode(const std::string& name, const std::string& description,
                                         const std::string& mediaClass,
                                         const std::vector<std::string>& positions) {
    // Positions {"FL", "FR"} become the list "FL FR" with audio.channels=2. object.linger keeps
    // the node alive after the pw-cli that created it has exited.
    std::string list;
    for (const std::string& p : positions)
        list += (list.empty() ? "" : " ") + p;
    const std::string props = "{ factory.name=support.null-audio-sink node.name=" + quoted(name) +
                              " node.description=" + quoted(description) +
                              " media.class=" + mediaClass +
                              " audio.channels=" + std::to_string(positions.size()) +
                              " audio.position=[ " + list + " ] object.linger=true }";
    // The result is not looked at; whether the node turns up in the listing decides.
    run({"pw-cli", "create-node", "adapter", props});
    uint32_t id = 0;
    WaitFor([&] { return (id = nodeID(name)) != 0; }, std::chrono::seconds(20));
    // Usable once the session manager has configured its ports (the
    // channels, and as many monitor ports).
    const bool ready = id != 0 && WaitFor(
                                      [&] {
                                          std::string ports;
                                          run({"pw-cli", "ls", "Port"}, &ports);
                                          // The quotes keep id 3 from matching the ports of node
                                          // 34.
                                          const std::string tag =
                                              "node.id = \"" + std::to_string(id) + "\"";
                                          size_t count = 0;
                                          for (size_t at = ports.find(tag); at != std::string::npos;
                                               at = ports.find(tag, at + 1))
                                              ++count;
                                          // Two positions need four ports: two for the channels
                                          // and two monitors.
                                          return count >= 2 * positions.size();
                                      },
                                      std::chrono::seconds(20));
    return ready ? id : 0;
}

// False at once when no such node exists. Otherwise the name's absence from the listing decides,
// not the result of the destroy command.
bool PrivatePipeWire::destroyNode(const std::string& name) {
    const uint32_t id = nodeID(name);
    if (id == 0)
        return false;
    run({"pw-cli", "destroy", std::to_string(id)});
    return WaitFor([&] { return nodeID(name) == 0; }, std::chrono::seconds(20));
}

// pactl is needed as the probe, so without it the bridge is not started at all. The daemon must
// already be running.
bool PrivatePipeWire::startPulseBridge() {
    if (which("pipewire-pulse").empty() || which("pactl").empty())
        return false;
    pulseBridge_ = std::make_unique<ChildProcess>(std::vector<std::string>{which("pipewire-pulse")},
                                                  env(), "/dev/null", dir_ + "/pipewire-pulse.log");
    return WaitFor(
        [&] {
            return run({"pactl", "info"}, nullptr, std::chrono::seconds(5));
        },
        std::chrono::seconds(20));
}

void PrivatePipeWire::killDaemon() {
    // The daemon dies first, while its clients are still connected, the reverse of the
    // destructor's order. The bus and the folder stay for restartDaemon.
    if (daemon_)
        daemon_->kill(SIGKILL);
    daemon_.reset();
    sessionManager_.reset();
    pulseBridge_.reset();
}

// The reason for a failure is dropped here, though the logs in the folder remain. The PulseAudio
// bridge does not come back by itself; startPulseBridge has to be called again.
bool PrivatePipeWire::restartDaemon() {
    std::string whyNot;
    return startDaemon(&whyNot);
}
