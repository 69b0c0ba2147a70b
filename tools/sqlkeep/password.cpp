// The password's sources: the environment (taken out of it at once), a
// password file that only its owner may read, and the prompt on /dev/tty
// with echo off, restored on every path. Nothing here keeps a copy beyond
// the caller's secret.
#include "password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace cli {

bool secret::assign(const char *s, size_t n) {
    clear();
    if (n >= CAP) return false;
    memcpy(text, s, n);
    text[n] = '\0';
    len = n;
    set = true;
    return true;
}

void secret::clear() {
    explicit_bzero(text, sizeof text);
    len = 0;
    set = false;
}

void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
}

bool take_env(const char *name, secret &out) {
    char *value = getenv(name);
    if (value == nullptr) return true;
    const size_t name_len = strlen(name), n = strlen(value);
    bool ok = out.assign(value, n);
    // The whole NAME=value entry: /proc/PID/environ shows the block the
    // process started with, whatever environ points at later.
    char *entry = value - name_len - 1;
    bool in_place = memcmp(entry, name, name_len) == 0 && entry[name_len] == '=';
    unsetenv(name);
    if (in_place) explicit_bzero(entry, name_len + 1 + n);
    else explicit_bzero(value, n);
    return ok;
}

bool take_env_password(secret &pw) { return take_env("SQLKEEP_PASSWORD", pw); }

namespace {
secret g_env_s3_secret;  // main's thread only
}  // namespace

bool take_env_s3_secret() { return take_env("SQLKEEP_S3_SECRET", g_env_s3_secret); }

secret &env_s3_secret() { return g_env_s3_secret; }

bool read_password_file(const std::string &path, secret &pw, std::string &err) {
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot read password file '" + path + "': " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = "password file '" + path + "' is not a regular file";
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        close(fd);
        err = "password file '" + path + "' has group or other access; it must be readable by its owner only (chmod 600)";
        return false;
    }
    char buf[secret::CAP];
    size_t len = 0;
    bool line_end = false;
    while (len < sizeof buf && !line_end) {
        ssize_t n = read(fd, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            explicit_bzero(buf, sizeof buf);
            close(fd);
            err = "cannot read password file '" + path + "': " + strerror(errno);
            return false;
        }
        if (n == 0) break;
        line_end = memchr(buf + len, '\n', static_cast<size_t>(n)) != nullptr;
        len += static_cast<size_t>(n);
    }
    close(fd);
    const char *nl = static_cast<const char *>(memchr(buf, '\n', len));
    size_t line = nl != nullptr ? static_cast<size_t>(nl - buf) : len;
    if (line > 0 && buf[line - 1] == '\r') line--;
    bool ok = (nl != nullptr || len < sizeof buf) && pw.assign(buf, line);
    explicit_bzero(buf, sizeof buf);
    if (!ok) err = "the password in '" + path + "' is too long";
    return ok;
}

int prompt_password(const std::string &who, secret &pw) {
    if (!isatty(STDIN_FILENO)) return 0;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Echo goes off before the prompt is shown: what is typed once it shows
    // is neither echoed nor flushed away.
    termios old_t;
    bool have_t = tcgetattr(fd, &old_t) == 0;
    if (have_t) {
        termios t = old_t;
        t.c_lflag &= static_cast<tcflag_t>(~ECHO);
        t.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &t);
    }
    std::string prompt = "Password for " + who + ": ";
    if (write(fd, prompt.data(), prompt.size()) < 0) {
        if (have_t) tcsetattr(fd, TCSAFLUSH, &old_t);
        close(fd);
        return 0;
    }
    install_interrupt_handlers();
    char buf[secret::CAP];
    size_t len = 0;
    bool too_long = false;
    while (true) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (g_interrupted) break;
            continue;
        }
        if (n <= 0 || c == '\n' || c == '\r') break;
        if (len < sizeof buf - 1) buf[len++] = c;
        else too_long = true;
    }
    if (have_t) tcsetattr(fd, TCSAFLUSH, &old_t);
    if (g_interrupted && write(fd, "\n", 1) < 0) {
    }
    close(fd);
    if (!too_long) pw.assign(buf, len);
    explicit_bzero(buf, sizeof buf);
    if (g_interrupted) {
        error_line("interrupted");
        exit(interrupted_status());
    }
    restore_interrupt_handlers();
    return too_long ? -1 : 1;
}

}  // namespace cli
