// What every part of the command line shares: its exit statuses, the one
// way it reports an error, the flag that an interrupting signal raises, and
// the check that what it printed reached standard output.
#pragma once

#include <signal.h>

#include <string>

namespace cli {

constexpr int EXIT_OK = 0;          // everything asked for was done
constexpr int EXIT_FAILED = 1;      // a backup or the command failed, or the output was lost
constexpr int EXIT_USAGE = 2;       // the command line, the configuration or the password
constexpr int EXIT_NO_LOGIN = 3;    // cannot connect to the server or log in
constexpr int EXIT_PARTIAL = 4;     // some databases were backed up and some failed
constexpr int EXIT_SIGNAL_BASE = 128;  // + the signal's number: 130 SIGINT, 143 SIGTERM, 129 SIGHUP

// The number of the signal (SIGINT, SIGTERM, SIGHUP) that asked the program
// to stop, 0 while none did. Set by the handler, read by the loops; nothing
// else happens in the handler.
extern volatile sig_atomic_t g_interrupted;

// Routes SIGINT, SIGTERM and SIGHUP to g_interrupted, without SA_RESTART so
// that a blocking read returns EINTR.
void install_interrupt_handlers();

// Puts back the default handling of those signals.
void restore_interrupt_handlers();

// The exit status after the interruption g_interrupted records.
int interrupted_status();

// The exit status for a failure answer of the library with this error_kind
// and error_code (never its text): a login that timed out could not log in
// either.
int status_for_failure(const std::string &kind, const std::string &code);

// One line for the user: the library's texts may hold line breaks.
std::string one_line(std::string s);

// One line on standard error, the way every line there is written: after
// the UTC time ("2026-01-31T02:00:05Z TEXT") when standard error is a file
// or a pipe, TEXT alone on a terminal and in systemd's journal, which
// stamps each line itself (JOURNAL_STREAM names standard error).
void log_line(const std::string &text);

// "sqlkeep: TEXT" through log_line, on one line.
void error_line(const std::string &text);

// The time now in ISO 8601 UTC to the second: "2026-01-31T02:00:05Z".
std::string utc_stamp();

// Puts /dev/null on any of descriptors 0 to 2 that the program was started
// without, so that no socket takes one of their numbers and receives what
// was meant for the terminal. Call first.
void guard_standard_descriptors();

// Flushes standard output; false after an error line when what was written
// to it was lost (closed from the start, full, a reader gone).
bool output_reached();

}  // namespace cli
