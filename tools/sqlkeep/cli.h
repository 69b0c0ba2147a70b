// What every part of the command line shares: its exit statuses, the one
// way it reports an error, and the flag that an interrupting signal raises.
#pragma once

#include <signal.h>

#include <string>

namespace cli {

constexpr int EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_INTERRUPTED = 130;

// Raised by the SIGINT handler, read by the loops; nothing else happens in
// the handler.
extern volatile sig_atomic_t g_interrupted;

// Routes SIGINT to g_interrupted, without SA_RESTART so that a blocking
// read returns EINTR.
void install_sigint();

// One line for the user: the library's texts may hold line breaks.
std::string one_line(std::string s);

// "sqlkeep: TEXT" on standard error, on one line.
void error_line(const std::string &text);

}  // namespace cli
