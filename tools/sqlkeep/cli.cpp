// Exit statuses, error lines, the interruption flag and the output check of
// the command line.
#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

volatile sig_atomic_t g_interrupted = 0;

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

bool g_stdout_closed = false;  // the program started without descriptor 1

extern "C" void on_stop_signal(int sig) { g_interrupted = sig; }

}  // namespace

void install_interrupt_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
    for (int sig : STOP_SIGNALS) sigaction(sig, &sa, nullptr);
}

void restore_interrupt_handlers() {
    for (int sig : STOP_SIGNALS) signal(sig, SIG_DFL);
}

int interrupted_status() { return EXIT_SIGNAL_BASE + g_interrupted; }

int status_for_failure(const std::string &kind, const std::string &code) {
    if (kind == "connect" || kind == "tls" || kind == "login") return EXIT_NO_LOGIN;
    if (code == "login_timeout") return EXIT_NO_LOGIN;
    if (kind == "config") return EXIT_USAGE;
    return EXIT_FAILED;
}

std::string one_line(std::string s) {
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

namespace {

// Whether standard error is the stream systemd's journal gave this program:
// JOURNAL_STREAM holds that stream's "DEVICE:INODE", and is inherited by
// children whose standard error may have been sent elsewhere since.
bool stderr_is_journal() {
    const char *js = getenv("JOURNAL_STREAM");
    if (js == nullptr || *js == '\0') return false;
    unsigned long long dev = 0, ino = 0;
    if (sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

bool stamps_lines() {
    static const bool stamp = !isatty(STDERR_FILENO) && !stderr_is_journal();
    return stamp;
}

}  // namespace

std::string utc_stamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
    return buf;
}

void log_line(const std::string &text) {
    // One write per line, so that lines of two processes sharing a log
    // never interleave within a line.
    std::string line = stamps_lines() ? utc_stamp() + " " + text + "\n" : text + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

void error_line(const std::string &text) { log_line("sqlkeep: " + one_line(text)); }

void guard_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) g_stdout_closed = true;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {  // not the lowest free number: a lower one was free too
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

bool output_reached() {
    if (g_stdout_closed) {
        error_line("cannot write to standard output: Bad file descriptor");
        return false;
    }
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return true;
    int e = errno;
    error_line(std::string("cannot write to standard output: ") + (e != 0 ? strerror(e) : "write error"));
    return false;
}

}  // namespace cli
