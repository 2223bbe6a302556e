#pragma once
// Small POSIX helpers that tests of several folders share: playing a stray
// process that truncates a shared-memory object, and a bare socket
// connection that only connects.

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// Truncates the shared-memory object `name` to `size` bytes from a child
// process, as another program would. True when the child managed it.
inline bool TruncateSegmentElsewhere(const std::string& name, off_t size) {
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        const int fd = shm_open(name.c_str(), O_RDWR, 0);
        _exit(fd >= 0 && ftruncate(fd, size) == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A connected Unix-domain stream socket to `path`, or -1.
inline int ConnectUnixSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}
