// The password prompt: read from /dev/tty with echo off, restored on every
// path, Ctrl-C included.
#include "password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli.h"

namespace cli {

std::optional<std::string> prompt_password(const std::string &who) {
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string prompt = "Password for " + who + ": ";
    if (write(fd, prompt.data(), prompt.size()) < 0) {
        close(fd);
        return std::nullopt;
    }
    termios old_t;
    bool have_t = tcgetattr(fd, &old_t) == 0;
    if (have_t) {
        termios t = old_t;
        t.c_lflag &= static_cast<tcflag_t>(~ECHO);
        t.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &t);
    }
    install_sigint();
    std::string pw;
    bool interrupted = false;
    while (true) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (g_interrupted) {
                interrupted = true;
                break;
            }
            continue;
        }
        if (n <= 0 || c == '\n' || c == '\r') break;
        pw += c;
    }
    if (have_t) tcsetattr(fd, TCSAFLUSH, &old_t);
    if (interrupted && write(fd, "\n", 1) < 0) {
    }
    close(fd);
    signal(SIGINT, SIG_DFL);
    if (interrupted) {
        error_line("interrupted");
        exit(EXIT_INTERRUPTED);
    }
    return pw;
}

}  // namespace cli
