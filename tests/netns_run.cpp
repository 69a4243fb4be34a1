// Runs a command in a network namespace of its own with the loopback
// interface up, so each test process has private ports (111 and 5556
// included) and nothing it sends can leave the machine.
//
// As root it unshares the network namespace directly; otherwise it first
// enters a user namespace in which it is root.  With LANRPC_NO_NETNS=1 it
// runs the command as it is (for a debugger).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/loopback.h"

static bool writeFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

static bool enterNamespace() {
    if (unshare(CLONE_NEWNET) == 0) return true;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    writeFile("/proc/self/setgroups", "deny");
    return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: netns-run COMMAND [ARGS...]\n");
        return 2;
    }
    const char *skip = std::getenv("LANRPC_NO_NETNS");
    if (!(skip && std::strcmp(skip, "1") == 0)) {
        if (!enterNamespace()) {
            std::fprintf(stderr, "netns-run: cannot create a network namespace: %s\n",
                         std::strerror(errno));
            return 2;
        }
        if (!support::loopbackUp()) {
            std::fprintf(stderr, "netns-run: cannot bring up lo: %s\n", std::strerror(errno));
            return 2;
        }
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "netns-run: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
