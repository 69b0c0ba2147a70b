// Progress bars and plain progress lines of a backup run, and the display
// widths that keep them aligned. Output goes to standard error only.
#include "progress.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "cli.h"
#include "sqlkeep.h"

namespace cli {

namespace {

constexpr int BAR_WIDTH = 24;

// The character at s[i]: its byte length and display columns.
void next_char(const std::string &s, size_t i, size_t *bytes, size_t *cols) {
    mbstate_t st{};
    wchar_t wc;
    size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &st);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        *bytes = 1;
        *cols = 1;
        return;
    }
    int w = wcwidth(wc);
    *bytes = n;
    *cols = w < 0 ? 1 : static_cast<size_t>(w);
}

// Milliseconds are dropped, not rounded: 75000 gives "1:15" and 3725000 gives "1:02:05". The hours
// field appears only from 3600 seconds on.
std::string clock_text(long long ms) {
    long long s = ms / 1000;
    char buf[32];
    if (s >= 3600) snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

// Falls back to 80 when standard error has no window size or reports fewer than 20 columns. The
// result is thus at least 20, which keeps cols - 1 in bar_line from wrapping below zero.
size_t terminal_columns() {
    winsize w;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col >= 20) return w.ws_col;
    return 80;
}

// What the finished backup wrote: ", 3.2 MiB at 27.3 MB/s", or less when
// the library could not say.
std::string written_text(const job &j) {
    std::string out;
    char rate[48];
    snprintf(rate, sizeof rate, "%.1f MB/s", j.mb_per_second);
    // Only a negative size means unknown, so 0 bytes is still printed, with its rate. Without a
    // size, the rate stands alone if it is above zero.
    if (j.size_bytes >= 0) out += ", " + size_text(j.size_bytes) + " at " + rate;
    else if (j.mb_per_second > 0) out += std::string(", ") + rate;
    return out;
}

// "backup, 0:12 left" / "verify 40%, 0:03 left" / "history"
std::string step_text(const job &j) {
    std::string out = j.step.empty() ? "backup" : j.step;
    if (j.step == "verify") out += " " + std::to_string(j.verify_percent) + "%";
    if (j.eta_ms >= 0) out += ", " + clock_text(j.eta_ms) + " left";
    return out;
}

// The columns of a bar row, the same for every row of one drawing:
// NAME  [#####-----]  45%  0:12  STATUS. On a narrow terminal the bar
// shrinks, then the clock goes, then the bar; the status always keeps room.
struct bar_layout {
    size_t cols = 0;    // the row's width: one less than the terminal's, so no row wraps
    size_t name_w = 0;  // names wider than this are cut with an ellipsis
    size_t bar_w = 0;   // 0: no bar
    bool clock = false;
};

constexpr size_t MIN_NAME_W = 8, MIN_STATUS_W = 16, MIN_BAR_W = 6;

bar_layout layout_for(size_t terminal_cols, size_t widest_name) {
    bar_layout l;
    l.cols = terminal_cols - 1;
    l.name_w = std::min(widest_name, std::max(MIN_NAME_W, l.cols / 4));
    // After the name: "  " + "[bar] " + "100%" + "  0:00" (clock) + "  " + status.
    size_t rest = l.cols > l.name_w + 2 ? l.cols - l.name_w - 2 : 0;
    size_t fixed = 4 + 2 + MIN_STATUS_W;  // percent, gap, status
    l.clock = rest >= fixed + 7 + MIN_BAR_W + 3 + 8;
    if (l.clock) fixed += 7;
    size_t room = rest > fixed + 3 ? rest - fixed - 3 : 0;  // "[", "] "
    l.bar_w = std::min<size_t>(BAR_WIDTH, room);
    if (l.bar_w < MIN_BAR_W) l.bar_w = 0;
    return l;
}

// s in exactly width columns: padded, or cut with an ellipsis.
std::string cell(const std::string &s, size_t width) {
    if (text_width(s) <= width) return pad(s, width);
    return pad(fit(s, width > 0 ? width - 1 : 0) + "\u2026", width);
}

std::string bar_line(const job &j, const bar_layout &l) {
    std::string line = cell(j.database, l.name_w) + "  ";
    std::string status;
    if (j.phase == QUEUED) {
        status = "queued";
    } else {
        if (l.bar_w > 0) {
            size_t filled = static_cast<size_t>(std::clamp(j.percent, 0, 100)) * l.bar_w / 100;
            line += "[" + std::string(filled, '#') + std::string(l.bar_w - filled, '-') + "] ";
        }
        char pct[8];
        snprintf(pct, sizeof pct, "%3d%%", j.percent);
        line += std::string(pct) + "  ";
        if (l.clock) line += pad(clock_text(j.elapsed_ms), 5, true) + "  ";
        if (j.phase == FINISHED) {
            if (j.ok && !j.skipped.empty()) status = "skipped: " + j.skipped;
            else if (j.ok) status = std::string("done, ") + (j.verified ? "verified" : "not verified") + written_text(j);
            else if (j.cancelled) status = "cancelled";
            else status = "failed: " + one_line(j.error);
        } else if (j.state == SQLKEEP_STATE_STARTING) {
            status = "logging in";
        } else {
            status = step_text(j) + "  " + one_line(j.message);
        }
    }
    size_t used = text_width(line);
    if (used >= l.cols) return fit(line, l.cols);
    size_t room = l.cols - used;
    if (text_width(status) > room) status = fit(status, room - 1) + "\u2026";
    return line + status;
}

// Takes the cases in the same order as bar_line. The text doubles as the change test in draw, so a
// value that moves on every poll would print a line each time; elapsed time appears only once the
// job has finished.
std::string plain_line(const job &j) {
    std::string head = "[" + j.database + "] ";
    if (j.phase == FINISHED) {
        if (j.ok && !j.skipped.empty()) return head + "skipped: " + j.skipped;
        if (j.ok)
            return head + "done: " + (j.verified ? "verified" : "not verified") + ", " + std::to_string(j.pages) +
                   " pages in " + seconds_text(j.elapsed_ms) + written_text(j);
        if (j.cancelled) return head + "cancelled";
        return head + "failed: " + one_line(j.error);
    }
    if (j.state == SQLKEEP_STATE_STARTING) return head + "logging in";
    // No time left here: a plain line is printed only when it changes.
    std::string line = head + std::to_string(j.percent) + "% " + (j.step.empty() ? "backup" : j.step);
    if (j.step == "verify") line += " " + std::to_string(j.verify_percent) + "%";
    if (!j.message.empty()) line += " " + one_line(j.message);
    return line;
}

}  // namespace

size_t text_width(const std::string &s) {
    size_t cols = 0;
    for (size_t i = 0; i < s.size();) {
        size_t b, c;
        next_char(s, i, &b, &c);
        i += b;
        cols += c;
    }
    return cols;
}

std::string fit(const std::string &s, size_t width) {
    size_t cols = 0;
    for (size_t i = 0; i < s.size();) {
        size_t b, c;
        next_char(s, i, &b, &c);
        if (cols + c > width) return s.substr(0, i);
        i += b;
        cols += c;
    }
    return s;
}

void use_utf8_ctype() {
    if (setlocale(LC_CTYPE, "") != nullptr && strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
    setlocale(LC_CTYPE, "C.UTF-8");
}

// Text already as wide as width comes back whole: this function never cuts, fit does.
std::string pad(const std::string &s, size_t width, bool right) {
    size_t w = text_width(s);
    if (w >= width) return s;
    std::string sp(width - w, ' ');
    return right ? sp + s : s + sp;
}

std::string seconds_text(long long ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

std::string size_text(long long bytes) {
    // Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 bytes become "1.5
    // KiB". Below 1024 the exact integer is printed without a decimal.
    const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 4) v /= 1024.0, u++;
    char buf[32];
    if (u == 0) snprintf(buf, sizeof buf, "%lld bytes", bytes);
    else snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

void progress_view::draw(std::vector<job> &jobs) {
    if (quiet) return;
    if (!tty) {
        for (auto &j : jobs) {
            if (j.phase == QUEUED) continue;
            std::string line = plain_line(j);
            // The clocks are left out of the comparison: a line is a change.
            if (line != j.last_plain) {
                log_line(line);
                j.last_plain = line;
            }
        }
        fflush(stderr);
        return;
    }
    size_t widest = 0;
    for (const auto &j : jobs) widest = std::max(widest, text_width(j.database));
    const bar_layout layout = layout_for(terminal_columns(), widest);
    std::vector<std::string> now;
    for (const auto &j : jobs) now.push_back(bar_line(j, layout));
    if (now == last) return;
    std::string out;
    if (lines_drawn > 0) out += "\x1b[" + std::to_string(lines_drawn) + "A";
    for (const auto &l : now) out += "\r\x1b[2K" + l + "\n";
    fputs(out.c_str(), stderr);
    fflush(stderr);
    lines_drawn = now.size();
    last = now;
}

}  // namespace cli
