// The restore and drill commands: one session, polled until it ends, its
// step and percent shown on standard error; SIGINT, SIGTERM and SIGHUP
// cancel it. The result line (or the plan) goes to standard output, the
// library's answer unchanged with --json. Every library call is made from
// this one thread.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli.h"
#include "commands.h"
#include "json.h"
#include "progress.h"
#include "sqlkeep.h"

namespace cli {

namespace {

constexpr int POLL_MS = 100;

void nap(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early: the loop looks at the flag
}

// What the user sees of the session while it runs.
struct view {
    bool tty = false, quiet = false, drawn = false;
    std::string last;

    // "Sales  restore  step 2/4  [#####.....]  52%" (the bar on a terminal).
    void show(const std::string &database, const json &p) {
        if (quiet) return;
        const std::string phase = get_string(p, "phase");
        const long long step = get_int(p, "step"), steps = get_int(p, "steps"), pct = get_int(p, "percent");
        std::string line = database + "  " + phase;
        if (steps > 0 && phase == "restore") line += "  step " + std::to_string(step) + "/" + std::to_string(steps);
        std::string plain = line + "  " + std::to_string(pct) + "%";
        if (tty) {
            const int width = 20, filled = static_cast<int>(pct * width / 100);
            std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                              std::string(static_cast<size_t>(width - filled), '.') + "]";
            fprintf(stderr, "\r\033[K%s  %s %3lld%%", line.c_str(), bar.c_str(), pct);
            fflush(stderr);
            drawn = true;
        } else if (plain != last) {
            log_line(plain);
        }
        last = plain;
    }
    void end() {
        if (tty && drawn) fputs("\n", stderr);
        drawn = false;
    }
};

std::string step_files(const json &step) {
    std::string out;
    if (const json *f = member(step, "files"); f && f->is_array())
        for (const auto &p : *f)
            if (p.is_string()) out += (out.empty() ? "" : ", ") + p.get<std::string>();
    return out;
}

// The plan, one line per step, and where it reaches.
void print_plan(const json &r, bool to_stderr) {
    auto say = [to_stderr](const std::string &line) {
        if (to_stderr) log_line(line);
        else printf("%s\n", line.c_str());
    };
    int k = 0;
    if (const json *steps = member(r, "steps"); steps && steps->is_array())
        for (const auto &st : *steps)
            say("  " + std::to_string(++k) + ". " + get_string(st, "kind") + "  " + step_files(st) +
                " (file " + std::to_string(get_int(st, "position")) + ")  LSN " + get_string(st, "first_lsn") + " to " +
                get_string(st, "last_lsn") + "  finished " + get_string(st, "finished_at") +
                (member(st, "done") && !get_bool(st, "done") && !get_bool(r, "plan_only") ? "  (not done)" : ""));
    if (const json *reach = member(r, "reaches"); reach && reach->is_object()) {
        std::string lsn = get_string(*reach, "lsn"), time = get_string(*reach, "time");
        say("  reaches " + (lsn.empty() ? std::string() : "LSN " + lsn) + (lsn.empty() || time.empty() ? "" : ", ") +
            (time.empty() ? std::string() : time));
    }
}

}  // namespace

int cmd_restore(const library &lib, const options &o, settings &s) {
    const bool drill = o.cmd == CMD_DRILL;
    const std::string database = s.databases.front();
    int32_t id;
    {
        doc_text doc(s.doc, s.password);
        id = lib.start(doc.c_str());
    }
    s.password.clear();  // one login, and it has been handed over
    s.doc.s3_secret.clear();
    if (id < 0) {
        error_line(std::string(drill ? "drill of " : "restore of ") + database + " failed: " + lib.last_error());
        return id == -2 ? EXIT_FAILED : EXIT_USAGE;
    }
    view v;
    v.tty = isatty(STDERR_FILENO);
    v.quiet = o.quiet;
    install_interrupt_handlers();
    bool interrupted = false;
    int32_t st = SQLKEEP_STATE_STARTING;
    for (;;) {
        st = lib.status(id);
        if (st == SQLKEEP_STATE_DONE || st == SQLKEEP_STATE_FAILED) break;
        if (g_interrupted && !interrupted) {
            interrupted = true;
            lib.cancel(id);  // the session ends by itself: a drill still drops its database
        }
        json p;
        std::string err;
        if (json_parse(lib.progress(id), p, err)) v.show(database, p);
        nap(POLL_MS);
    }
    v.end();
    const std::string answer = lib.result(id);
    lib.free_session(id);
    json r;
    std::string err;
    if (!json_parse(answer, r, err)) {
        error_line("the library's result is not JSON: " + err);
        return EXIT_FAILED;
    }
    if (o.json) printf("%s\n", answer.c_str());
    const bool ok = get_bool(r, "ok");
    auto say = [&o](const std::string &line) {
        if (o.json) log_line(line);
        else printf("%s\n", line.c_str());
    };
    if (drill) {
        const std::string scratch = get_string(r, "scratch_database");
        const long long errors = get_int(r, "checkdb_errors");
        std::string line = database + ": drill as " + scratch + ": restored " +
                           (get_bool(r, "restored") ? "yes" : "no") + ", CHECKDB " +
                           (errors > 0 ? std::to_string(errors) + " errors" : get_bool(r, "restored") ? "clean" : "not run") +
                           ", dropped " + (get_bool(r, "dropped") ? "yes" : "no (" + get_string(r, "drop_error") + ")") +
                           "  restore " + seconds_text(get_int(r, "restore_ms")) + ", checkdb " +
                           seconds_text(get_int(r, "checkdb_ms")) + ", drop " + seconds_text(get_int(r, "drop_ms"));
        say(line);
        if (const json *m = member(r, "checkdb_messages"); m && m->is_array())
            for (const auto &msg : *m)
                say("  " + std::to_string(get_int(msg, "number")) + ": " + one_line(get_string(msg, "text")));
    } else if (ok && get_bool(r, "plan_only")) {
        say(database + ": plan of " + std::to_string(member(r, "steps") ? member(r, "steps")->size() : 0) +
            " steps (nothing restored):");
        print_plan(r, o.json);
    } else if (ok) {
        say(database + ": restored in " + std::to_string(get_int(r, "steps_done")) + " steps; state " +
            get_string(r, "state", "unknown") + "; elapsed " + seconds_text(get_int(r, "elapsed_ms")));
        print_plan(r, o.json);
    } else if (member(r, "steps") != nullptr) {
        say(database + ": " + std::to_string(get_int(r, "steps_done")) + " of " +
            std::to_string(member(r, "steps")->size()) + " steps done; state " + get_string(r, "state", "unknown"));
        print_plan(r, o.json);
    }
    if (interrupted) {
        error_line(std::string(drill ? "interrupted: drill of " : "interrupted: restore of ") + database +
                   " cancelled");
        return interrupted_status();
    }
    if (!ok) {
        error_line(std::string(drill ? "drill of " : "restore of ") + database + " failed: " +
                   one_line(get_string(r, "error", "failed")));
        return status_for_failure(get_string(r, "error_kind"), get_string(r, "error_code"));
    }
    return EXIT_OK;
}

}  // namespace cli
