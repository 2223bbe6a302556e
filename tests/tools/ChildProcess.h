/*
 * Forks and runs a program, then polls for its end, with a condition poller, a file reader and a
 * scratch folder alongside. The constructor launches the child, and pid_ carries the state from
 * there: positive while a child is still to be reaped, -1 once wait has collected it. Both kill
 * and the destructor go through wait, so reaping happens in one place.
 */
#pragma once
// Child processes for cross-process tests: started with extra environment
// entries, output to files, always killed and reaped at the end.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& outPath = "/dev/null",
                 const std::string& errPath = "/dev/null") {
        // Everything the child needs is built before fork: after it only
        // async-signal-safe calls run.
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& extra : env) {
                // Only the names before '=' are compared: an inherited "A=1" is dropped when env
                // holds "A=2", so the child never sees both.
                replaced = replaced ||
                           entry.substr(0, entry.find('=')) == extra.substr(0, extra.find('='));
            }
            if (!replaced) {
                envStrings.push_back(entry);
            }
        }
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        std::vector<char*> args, envp;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        for (const auto& e : envStrings) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Appending lets several children share one error file without wiping each other's lines,
        // whereas the output file starts empty. The copies made by dup2 lack the close-on-exec
        // flag and survive execve.
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            dup2(err, 2);
            execve(args[0], args.data(), envp.data());
            // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
            // inherited from the parent.
            _exit(127);
        }
        close(out);
        close(err);
    }
    ~ChildProcess() { kill(SIGKILL); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the child to end; false on time-out. `status` gets its exit code.
    bool wait(std::chrono::milliseconds timeout, int* status = nullptr) {
        // A child already reaped answers at once from status_, so wait may be called again.
        if (pid_ <= 0) {
            if (status) {
                *status = status_;
            }
            return true;
        }
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int raw = 0;
            const pid_t r = waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                // Once reaped, the number may be reused by another process; clearing it stops kill
                // from signalling a stranger.
                pid_ = -1;
                if (status) {
                    *status = status_;
                }
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void kill(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            // A child that survives the signal holds the caller for about ten seconds and keeps
            // its pid_.
            wait(std::chrono::seconds(10));
        }
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits until `ready` holds, polling; false on time-out.
template <typename F>
bool WaitFor(F ready, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so ready runs at least once even with a zero
    // timeout.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A private folder for $XDG_RUNTIME_DIR and the test's files.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/kp_test_XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why pattern is a writable array.
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
