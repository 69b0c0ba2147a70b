// The progress of a backup run as the user sees it on standard error: a bar
// per database redrawn in place on a terminal, one line per change
// otherwise; and the text widths that keep columns aligned.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

enum job_phase { QUEUED, ACTIVE, FINISHED };

// One database of a backup run, as the command and the view know it.
struct job {
    std::string database, out_path;    // out_path: the first stripe
    std::string kind;                  // this database's backup type when the run's was changed for it
    std::string asked, changed_because;  // the type asked and why kind differs
    std::vector<std::string> out_paths;  // every stripe
    job_phase phase = QUEUED;
    int id = -1;
    int state = -1;  // library state once started
    int percent = 0;
    long long elapsed_ms = 0;
    std::string message;
    std::string step;          // the library's phase: login, backup, history, verify
    int verify_percent = 0;
    long long eta_ms = -1;     // time left in the step, -1 when unknown
    long long size_bytes = -1; // of the written set (compressed when it is), -1 when unknown
    double mb_per_second = 0;
    std::string skipped;       // why nothing was backed up, when so
    bool ok = false, verified = false, cancelled = false, dry_run = false;
    long long pages = 0;
    std::vector<std::string> statements;  // a dry run's
    std::string error, error_kind, error_code, result_json;
    std::string last_plain;  // what the last plain progress line said
};

// Display columns of UTF-8 text as the terminal shows it (wcwidth of each
// character: 2 for wide ones, 0 for combining marks); a byte that does not
// begin a character counts one column. Needs a UTF-8 LC_CTYPE (use_utf8_ctype).
size_t text_width(const std::string &s);

// The longest start of s that takes at most width columns, cut between
// characters.
std::string fit(const std::string &s, size_t width);

// Sets LC_CTYPE from the environment, or to C.UTF-8 when that is not UTF-8,
// so that wcwidth knows the width of every character. LC_NUMERIC stays "C".
void use_utf8_ctype();

// s padded with blanks to width columns, on the left when right is true.
std::string pad(const std::string &s, size_t width, bool right = false);

// "12.3 s"
std::string seconds_text(long long ms);

// "512 KiB", "3.2 MiB", "1.5 GiB"
std::string size_text(long long bytes);

struct progress_view {
    bool tty = false;
    bool quiet = false;  // nothing is drawn
    size_t lines_drawn = 0;
    std::vector<std::string> last;

    // Shows what changed since the last call.
    void draw(std::vector<job> &jobs);
};

}  // namespace cli
