// Test client for the helper's socket: drops to the given uid, connects, then relays lines
// from standard input to the socket and from the socket to standard output. Prints "EOF"
// when the helper ends the connection; closes the connection when standard input ends.
//
// With "flood N LINE" it instead writes LINE N times without ever reading a reply, as a
// careless or hostile peer would, and prints "CUT OFF" when the helper drops it, "SENT" when
// all went out.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 6 && std::strcmp(argv[3], "flood") == 0)) {
        std::fprintf(stderr, "usage: %s SOCKET UID [flood N LINE]\n", argv[0]);
        return 2;
    }
    ::alarm(60);  // never outlive a test run
    std::signal(SIGPIPE, SIG_IGN);
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        std::perror("drop privileges");
        return 3;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 4;
    }
    if (argc == 6) {
        const std::string line = std::string(argv[5]) + "\n";
        const long n = std::strtol(argv[4], nullptr, 10);
        for (long i = 0; i < n; ++i) {
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                std::puts("CUT OFF");
                return 0;
            }
        }
        std::puts("SENT");
        return 0;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (::poll(fds, 2, 60000) <= 0) {
            return 5;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                ::close(fd);
                return 0;
            }
            // A refused connection may already be closed by the time the request goes out.
            if (::write(fd, buf, static_cast<std::size_t>(n)) != n) {
                std::fputs("EOF\n", stdout);
                std::fflush(stdout);
                return 0;
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                std::fputs("EOF\n", stdout);
                std::fflush(stdout);
                return 0;
            }
            std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
            std::fflush(stdout);
        }
    }
}
