// Progress bars and plain progress lines of a backup run. Output goes to
// standard error only.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli.h"
#include "sqlkeep.h"

namespace cli {

namespace {

constexpr int BAR_WIDTH = 24;

// The first `width` code points of s.
std::string fit(const std::string &s, size_t width) {
    // A UTF-8 continuation byte has the top bits 10 and is not counted, so the cut falls just
    // before a lead byte and never splits a character. With width 2, the bytes 61 C3 A9 20 are cut
    // at index 3, keeping "a" and the two-byte letter whole.
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == width) return s.substr(0, i);
            n++;
        }
    }
    return s;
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

std::string bar_line(const job &j, size_t name_w, size_t cols) {
    std::string line = pad(j.database, name_w) + "  ";
    if (j.phase == QUEUED) {
        line += "queued";
        // The last column stays free so that the terminal does not wrap the line; draw counts one
        // row per job when it moves the cursor back up.
        return fit(line, cols - 1);
    }
    // Integer division rounds down: 50 percent fills 12 of the 24 cells, 99 fills 23, and only 100
    // fills them all. percent has to lie in 0 to 100, because both cell counts are cast to size_t.
    int filled = j.percent * BAR_WIDTH / 100;
    line += "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(BAR_WIDTH - filled), '-') + "] ";
    char pct[8];
    snprintf(pct, sizeof pct, "%3d%%", j.percent);
    line += std::string(pct) + "  " + pad(clock_text(j.elapsed_ms), 5, true) + "  ";
    if (j.phase == FINISHED) {
        // A skipped database also has ok set, so the skip reason is tested before the plain
        // success case.
        if (j.ok && !j.skipped.empty()) line += "skipped: " + j.skipped;
        else if (j.ok) line += std::string("done, ") + (j.verified ? "verified" : "not verified") + written_text(j);
        else if (j.cancelled) line += "cancelled";
        else line += "failed: " + one_line(j.error);
    } else if (j.state == SQLKEEP_STATE_STARTING) {
        line += "logging in";
    } else {
        line += step_text(j) + "  " + one_line(j.message);
    }
    return fit(line, cols - 1);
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
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) n++;
    return n;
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
    if (!tty) {
        for (auto &j : jobs) {
            if (j.phase == QUEUED) continue;
            std::string line = plain_line(j);
            // The clock is left out of the plain line: a line is a change.
            if (line != j.last_plain) {
                fprintf(stderr, "%s\n", line.c_str());
                // Kept in the job itself, which is why draw takes the jobs by non-const reference.
                j.last_plain = line;
            }
        }
        fflush(stderr);
        return;
    }
    size_t name_w = 0, cols = terminal_columns();
    for (const auto &j : jobs) name_w = std::max(name_w, text_width(j.database));
    // Caps the name column at a third of the terminal, so one long database name does not make the
    // padding push every bar off the row.
    name_w = std::min(name_w, cols / 3);
    std::vector<std::string> now;
    for (const auto &j : jobs) now.push_back(bar_line(j, name_w, cols));
    // The whole frame is compared, so an unchanged one writes nothing and the terminal does not
    // flicker.
    if (now == last) return;
    std::string out;
    // Moves the cursor up to the first bar of the previous frame; on the first draw lines_drawn is
    // 0 and the bars start where the cursor is. Each row is then cleared before it is rewritten,
    // so a shorter text leaves no remains. Other output between two draws would shift the rows.
    if (lines_drawn > 0) out += "\x1b[" + std::to_string(lines_drawn) + "A";
    for (const auto &l : now) out += "\r\x1b[2K" + l + "\n";
    fputs(out.c_str(), stderr);
    fflush(stderr);
    lines_drawn = now.size();
    last = now;
}

}  // namespace cli
