// Exit statuses, error lines and the interruption flag of the command line.
#include "cli.h"

#include <cstdio>
#include <cstring>

namespace cli {

volatile sig_atomic_t g_interrupted = 0;

namespace {
extern "C" void on_sigint(int) { g_interrupted = 1; }
}  // namespace

void install_sigint() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
    sigaction(SIGINT, &sa, nullptr);
}

std::string one_line(std::string s) {
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

void error_line(const std::string &text) { fprintf(stderr, "sqlkeep: %s\n", one_line(text).c_str()); }

}  // namespace cli
