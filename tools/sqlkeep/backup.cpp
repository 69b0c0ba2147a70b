// The backup command: a queue of databases, at most SQLKEEP_MAX_SESSIONS
// sessions at a time, polled until each ends; Ctrl-C cancels and frees the
// running ones. Every library call is made from this one thread.
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "json.h"
#include "progress.h"
#include "sqlkeep.h"

namespace cli {

namespace {

constexpr int POLL_MS = 100;

// FOLDER<sep>DATABASE.bak, the separator being the server's: a backslash
// when the folder already holds one (a Windows server), else a slash.
std::string path_in_folder(const std::string &folder, const std::string &database) {
    char sep = folder.find('\\') != std::string::npos ? '\\' : '/';
    std::string p = folder;
    if (p.empty() || (p.back() != '\\' && p.back() != '/')) p += sep;
    return p + database + ".bak";
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early: the loop looks at the flag
}

// Reads the session's progress and, once its state is final, its result; a
// finished session's slot is freed at once.
void poll_job(const library &lib, job &j) {
    json_value p;
    std::string err;
    if (!json_parse(lib.progress(j.id), p, err)) return;
    j.state = static_cast<int>(p.get_int("state", j.state));
    j.percent = static_cast<int>(p.get_int("percent", j.percent));
    j.message = p.get_string("message");
    j.elapsed_ms = p.get_int("elapsed_ms", j.elapsed_ms);
    if (j.state != SQLKEEP_STATE_DONE && j.state != SQLKEEP_STATE_FAILED) return;
    j.result_json = lib.result(j.id);
    json_value r;
    if (json_parse(j.result_json, r, err)) {
        j.ok = r.get_bool("ok");
        j.verified = r.get_bool("verified");
        j.pages = r.get_int("pages");
        j.elapsed_ms = r.get_int("elapsed_ms", j.elapsed_ms);
        j.error = r.get_string("error");
    } else {
        j.error = "the library's result is not JSON: " + err;
    }
    if (j.ok) j.percent = 100;
    lib.free_session(j.id);
    j.id = -1;
    j.phase = FINISHED;
}

// Cancels and frees every running session after an interruption and says
// what was stopped; always EXIT_INTERRUPTED.
int interrupt_jobs(const library &lib, std::vector<job> &jobs, progress_view &view) {
    std::vector<std::string> stopped;
    for (auto &j : jobs)
        if (j.phase == ACTIVE) lib.cancel(j.id);
    for (auto &j : jobs) {
        if (j.phase != ACTIVE) continue;
        lib.free_session(j.id);
        j.id = -1;
        j.phase = FINISHED;
        j.cancelled = true;
        stopped.push_back(j.database);
    }
    size_t queued = 0;
    for (const auto &j : jobs) queued += j.phase == QUEUED;
    view.draw(jobs);
    std::string msg = "interrupted: cancelled " + std::to_string(stopped.size()) + " running backup" +
                      (stopped.size() == 1 ? "" : "s");
    for (size_t i = 0; i < stopped.size(); i++) msg += (i ? ", " : " (") + stopped[i];
    if (!stopped.empty()) msg += ")";
    if (queued) msg += "; " + std::to_string(queued) + " queued not started";
    error_line(msg);
    return EXIT_INTERRUPTED;
}

// Starts queued jobs while slots are free.
void start_queued(const library &lib, std::vector<job> &jobs, settings &s) {
    size_t active = 0;
    for (const auto &j : jobs) active += j.phase == ACTIVE;
    for (auto &j : jobs) {
        if (j.phase != QUEUED || active >= SQLKEEP_MAX_SESSIONS) continue;
        s.doc.set_text("database", j.database);
        s.doc.set_text("out_path", j.out_path);
        std::string doc = s.doc.text();
        int32_t id = lib.start(doc.c_str());
        if (id >= 0) {
            j.id = id;
            j.phase = ACTIVE;
            j.state = SQLKEEP_STATE_STARTING;
            active++;
        } else if (id == -2 && active > 0) {
            break;  // a slot frees up when one of ours ends
        } else {
            j.phase = FINISHED;
            j.error = lib.last_error();
        }
    }
}

}  // namespace

int cmd_backup(const library &lib, const options &o, settings &s) {
    std::vector<job> jobs;
    for (const auto &db : s.databases) {
        job j;
        j.database = db;
        j.out_path = s.databases.size() == 1 ? s.out : path_in_folder(s.out, db);
        jobs.push_back(j);
    }
    progress_view view;
    view.tty = isatty(STDERR_FILENO);
    install_sigint();

    while (true) {
        if (g_interrupted) return interrupt_jobs(lib, jobs, view);
        start_queued(lib, jobs, s);
        for (auto &j : jobs)
            if (j.phase == ACTIVE) poll_job(lib, j);
        view.draw(jobs);
        bool all_done = true;
        for (const auto &j : jobs) all_done = all_done && j.phase == FINISHED;
        if (all_done) break;
        sleep_ms(POLL_MS);
    }

    int status = EXIT_OK;
    FILE *summary = o.json ? stderr : stdout;
    for (const auto &j : jobs) {
        if (j.ok) {
            fprintf(summary, "%s: %s  verified: %s  pages: %lld  elapsed: %s\n", j.database.c_str(),
                    j.out_path.c_str(), j.verified ? "yes" : "no", j.pages, seconds_text(j.elapsed_ms).c_str());
        } else {
            error_line("backup of " + j.database + " failed: " + j.error);
            status = EXIT_FAILED;
        }
        if (o.json && !j.result_json.empty()) printf("%s\n", j.result_json.c_str());
    }
    fflush(stdout);
    return status;
}

}  // namespace cli
