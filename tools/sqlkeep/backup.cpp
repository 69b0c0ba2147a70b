// The backup command: a queue of databases, at most SQLKEEP_MAX_SESSIONS
// sessions at a time, polled until each ends; SIGINT, SIGTERM and SIGHUP
// cancel the running ones, wait for them to end and free them. Every
// library call is made from this one thread.
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "commands.h"
#include "json.h"
#include "progress.h"
#include "sqlkeep.h"

namespace cli {

namespace {

constexpr int POLL_MS = 100;

// The time of this run in UTC as YYYYMMDD_HHMMSS, the same for every file.
std::string utc_stamp() {
    static std::string stamp;
    if (stamp.empty()) {
        time_t t = time(nullptr);
        tm u{};
        gmtime_r(&t, &u);
        char buf[32];
        strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &u);
        stamp = buf;
    }
    return stamp;
}

// A database name as part of a file name: separators, drive colons,
// wildcards and control characters become '_', and so do the dots of a
// name made only of dots and spaces ("..", which a template may put in a
// folder's place; Windows drops trailing dots and spaces), so that a name
// never reaches another folder.
std::string file_safe(const std::string &name) {
    std::string out;
    for (unsigned char c : name)
        out += c < 0x20 || c == 0x7F || strchr("/\\:*?\"<>|", c) != nullptr ? '_' : static_cast<char>(c);
    if (out.find_first_not_of(". ") == std::string::npos) std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

// The template with each of its {word}s replaced once; a value is never
// read again, so a database named "{type}" stays that name.
std::string expand(const std::string &tmpl, const std::vector<std::pair<std::string, std::string>> &values) {
    std::string out;
    for (size_t i = 0; i < tmpl.size();) {
        bool replaced = false;
        for (const auto &[word, value] : values) {
            if (tmpl.compare(i, word.size(), word) != 0) continue;
            out += value;
            i += word.size();
            replaced = true;
            break;
        }
        if (!replaced) out += tmpl[i++];
    }
    return out;
}

// The files of one database in folder mode: FOLDER<sep>NAME for each
// stripe, NAME from the template (default DB_TYPE_STAMP[_KofN].bak, .trn for
// a log), the separator being the server's: a backslash when the folder
// already holds one (a Windows server), else a slash.
std::vector<std::string> paths_in_folder(const std::string &folder, const std::string &database,
                                         const std::string &backup_type, const std::string &tmpl, int stripes) {
    char sep = folder.find('\\') != std::string::npos ? '\\' : '/';
    std::string dir = folder;
    if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += sep;
    const std::string type = backup_type == "log" ? "LOG" : backup_type == "differential" ? "DIFF" : "FULL";
    std::vector<std::string> out;
    for (int k = 1; k <= std::max(stripes, 1); k++) {
        std::string name = expand(tmpl.empty() ? "{database}_{type}_{timestamp}{stripe}" : tmpl,
                                  {{"{database}", file_safe(database)},
                                   {"{type}", type},
                                   {"{timestamp}", utc_stamp()},
                                   {"{stripe}", stripes > 1 ? "_" + std::to_string(k) + "of" + std::to_string(stripes) : ""}});
        if (tmpl.empty()) name += backup_type == "log" ? ".trn" : ".bak";
        out.push_back(dir + name);
    }
    return out;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early: the loop looks at the flag
}

// Reads the session's progress and, once its state is final, its result; a
// finished session's slot is freed at once.
void poll_job(const library &lib, job &j) {
    json p;
    std::string err;
    if (!json_parse(lib.progress(j.id), p, err)) return;
    j.state = static_cast<int>(get_int(p, "state", j.state));
    j.percent = static_cast<int>(get_int(p, "percent", j.percent));
    j.message = get_string(p, "message");
    j.elapsed_ms = get_int(p, "elapsed_ms", j.elapsed_ms);
    j.step = get_string(p, "phase", j.step);
    j.verify_percent = static_cast<int>(get_int(p, "verify_percent", j.verify_percent));
    j.eta_ms = get_int(p, "eta_ms", -1);
    if (j.state != SQLKEEP_STATE_DONE && j.state != SQLKEEP_STATE_FAILED) return;
    j.result_json = lib.result(j.id);
    json r;
    if (json_parse(j.result_json, r, err)) {
        j.ok = get_bool(r, "ok");
        j.verified = get_bool(r, "verified");
        j.pages = get_int(r, "pages");
        j.elapsed_ms = get_int(r, "elapsed_ms", j.elapsed_ms);
        j.error = get_string(r, "error");
        j.error_kind = get_string(r, "error_kind");
        j.error_code = get_string(r, "error_code");
        j.dry_run = get_bool(r, "dry_run");
        if (const json *st = member(r, "statements"); st && st->is_array())
            for (const auto &t : *st)
                if (t.is_string()) j.statements.push_back(t.get<std::string>());
        j.skipped = get_string(r, "skipped");
        // The file's size: the compressed one when the set is compressed.
        j.size_bytes = get_int(r, "compressed_backup_size", get_int(r, "backup_size", -1));
        if (const json *mb = member(r, "mb_per_second"); mb && mb->is_number()) j.mb_per_second = mb->get<double>();
    } else {
        j.error = "the library's result is not JSON: " + err;
    }
    if (j.ok) j.percent = 100;
    lib.free_session(j.id);
    j.id = -1;
    j.phase = FINISHED;
}

// The cancel time-out the sessions were started with: the document's
// cancel_timeout when it is a whole number of seconds, else the library's
// default of 5.
int cancel_timeout_s(const settings &s) {
    for (const auto &[key, raw] : s.doc.members) {
        if (key != "cancel_timeout") continue;
        if (raw.empty() || raw.size() > 6 || raw.find_first_not_of("0123456789") != std::string::npos) break;
        return std::stoi(raw);
    }
    return 5;
}

// Cancels every running session after an interruption, waits until each has
// ended (the library sends the server an ATTENTION and waits up to the
// cancel time-out for its acknowledgement; a second later the wait gives
// up), then frees them and says what was stopped; 128 + the signal's number.
int interrupt_jobs(const library &lib, std::vector<job> &jobs, progress_view &view, int cancel_timeout) {
    std::vector<std::string> stopped;
    for (auto &j : jobs)
        if (j.phase == ACTIVE) lib.cancel(j.id);
    const int wait_ms = (cancel_timeout + 1) * 1000;
    for (int waited = 0; waited < wait_ms; waited += 20) {
        bool running = false;
        for (const auto &j : jobs) {
            if (j.phase != ACTIVE) continue;
            int32_t st = lib.status(j.id);
            running = running || st == SQLKEEP_STATE_STARTING || st == SQLKEEP_STATE_RUNNING;
        }
        if (!running) break;
        sleep_ms(20);
    }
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
    return interrupted_status();
}

// Starts queued jobs while slots are free; once none is left queued, the
// password has served its last login and is cleared.
void start_queued(const library &lib, std::vector<job> &jobs, settings &s) {
    size_t active = 0;
    for (const auto &j : jobs) active += j.phase == ACTIVE;
    for (auto &j : jobs) {
        if (j.phase != QUEUED || active >= SQLKEEP_MAX_SESSIONS) continue;
        s.doc.set_text("database", j.database);
        if (!j.kind.empty()) s.doc.set_text("backup_type", j.kind);
        if (j.out_paths.empty()) {
            // an s3 target: no out_path
        } else if (j.out_paths.size() == 1) {
            s.doc.set_text("out_path", j.out_path);
        } else {
            std::string list = "[";
            for (size_t k = 0; k < j.out_paths.size(); k++) list += (k ? "," : "") + json_quote(j.out_paths[k]);
            s.doc.set_raw("out_path", list + "]");
        }
        int32_t id;
        {
            doc_text doc(s.doc, s.password, s.access_token);
            id = lib.start(doc.c_str());
        }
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
    bool queued = false;
    for (const auto &j : jobs) queued = queued || j.phase == QUEUED;
    if (!queued) {
        s.password.clear();
        s.doc.s3_secret.clear();
        wipe(s.access_token);
    }
}

}  // namespace

// 0 when every job was done, 4 when some were, else 3 when every failure
// was one of connecting or logging in, else 1.
int run_status(const std::vector<job> &jobs) {
    size_t done = 0, no_login = 0;
    for (const auto &j : jobs) {
        done += j.ok;
        no_login += !j.ok && status_for_failure(j.error_kind, j.error_code) == EXIT_NO_LOGIN;
    }
    if (done == jobs.size()) return EXIT_OK;
    if (done > 0) return EXIT_PARTIAL;
    return no_login == jobs.size() ? EXIT_NO_LOGIN : EXIT_FAILED;
}

namespace {

// A dry run sends no statement, so no server ever says that a database is
// missing: the listing does, before any session starts. The system
// databases that can be backed up are not in it. Jobs of databases the
// server does not have end failed; 0, or the status of a listing that failed.
int check_dry_run_databases(const library &lib, settings &s, std::vector<job> &jobs) {
    json v;
    listing_failure failure;
    if (int rc = read_database_listing(lib, s, v, failure); rc != 0) return rc;
    std::vector<std::string> names = {"master", "model", "msdb"};
    if (const json *dbs = member(v, "databases"); dbs && dbs->is_array())
        for (const auto &d : *dbs) names.push_back(get_string(d, "name"));
    for (auto &j : jobs) {
        bool found = false;
        for (const auto &n : names) found = found || strcasecmp(n.c_str(), j.database.c_str()) == 0;
        if (found) continue;
        j.phase = FINISHED;
        j.error = "no online user database '" + j.database + "' on " + server_label(s);
    }
    return 0;
}

bool switch_set(const settings &s, const char *name) {
    for (const auto &[key, raw] : s.doc.members)
        if (key == name) return raw == "true";
    return false;
}

bool dry_run_asked(const settings &s) { return switch_set(s, "dry_run"); }

// The library's result with what the selection changed (the type run, the
// one asked and why) and the database's name, which a failure answer does
// not carry; the text unchanged when there is nothing to add.
std::string with_change(const job &j) {
    json r;
    std::string err;
    if (!json_parse(j.result_json, r, err) || !r.is_object()) return j.result_json;
    if (j.asked.empty() && member(r, "database") != nullptr) return j.result_json;
    if (member(r, "database") == nullptr) r["database"] = j.database;
    if (!j.asked.empty()) {
        r["backup_type"] = j.kind;
        r["asked"] = j.asked;
        r["changed_because"] = j.changed_because;
    }
    return r.dump();
}

// The jobs of a --databases run: the selected databases with their types,
// the skipped ones finished with their reason, names the server lacks
// finished as failed. 0, or the status of a listing that failed.
int selected_jobs(const library &lib, settings &s, std::vector<job> &jobs) {
    selection_options opt;
    opt.kind = s.backup_type;
    opt.change_backup_type = s.change_backup_type;
    opt.only_preferred_replica = switch_set(s, "only_preferred_replica");
    selection sel;
    if (int rc = choose_databases(lib, s, opt, sel); rc != 0) {
        // No database could be chosen: one entry says why, for a plan's report.
        job j;
        j.phase = FINISHED;
        j.error = sel.error.empty() ? "the databases could not be chosen" : sel.error;
        j.error_kind = sel.error_kind;
        j.error_code = sel.error_code;
        jobs.push_back(j);
        return rc;
    }
    for (const auto &r : sel.run) {
        job j;
        j.database = r.name;
        j.kind = r.kind;
        j.asked = r.asked;
        j.changed_because = r.changed_because;
        jobs.push_back(j);
    }
    for (const auto &k : sel.skipped) {
        job j;
        j.database = k.name;
        j.phase = FINISHED;
        j.ok = true;
        j.kind = opt.kind;
        j.skipped = k.reason;
        jobs.push_back(j);
    }
    for (const auto &m : sel.missing) {
        job j;
        j.database = m;
        j.phase = FINISHED;
        j.error = "no database '" + m + "' on " + server_label(s);
        jobs.push_back(j);
    }
    return 0;
}

}  // namespace

int cmd_backup(const library &lib, const options &o, settings &s) {
    std::vector<job> jobs;
    return backup_jobs(lib, o, s, jobs);
}

int backup_jobs(const library &lib, const options &o, settings &s, std::vector<job> &jobs) {
    // Folder mode: several databases, a folder (a trailing separator),
    // stripes or a name template; else --out is the one file.
    // A selection is always in folder mode: it may choose many.
    const bool s3 = s.doc.has("s3");  // the library names the objects
    const bool folder = !s3 && (s.databases.size() > 1 || s.out.back() == '/' || s.out.back() == '\\' || o.stripes > 0 ||
                        !o.file_name.empty() || !s.database_list.empty());
    if (!s.database_list.empty()) {
        if (int rc = selected_jobs(lib, s, jobs); rc != 0) return rc;
    } else {
        for (const auto &db : s.databases) {
            job j;
            j.database = db;
            jobs.push_back(j);
        }
    }
    for (auto &j : jobs) {
        if (j.phase == FINISHED) continue;
        if (s3) {
            j.out_path = "the s3 bucket";
            continue;
        }
        j.out_paths = folder ? paths_in_folder(s.out, j.database, j.kind.empty() ? s.backup_type : j.kind,
                                               o.file_name, o.stripes)
                             : std::vector<std::string>{s.out};
        j.out_path = j.out_paths.front();
    }
    // Two backups into one file would run at the same time, or the later
    // one would overwrite (INIT) or append to the earlier: refused. Names
    // that differ only in case are one file on a Windows server.
    const std::string hint = o.file_name.empty() || o.file_name.find("{database}") != std::string::npos
                                 ? ""
                                 : "; put {database} in --file-name";
    for (size_t a = 0; a < jobs.size(); a++)
        for (size_t b = a + 1; b < jobs.size(); b++)
            for (const auto &pa : jobs[a].out_paths)  // empty for finished (skipped) jobs
                for (const auto &pb : jobs[b].out_paths)
                    if (strcasecmp(pa.c_str(), pb.c_str()) == 0)
                        return usage_error("databases '" + jobs[a].database + "' and '" + jobs[b].database +
                                               "' would be backed up into one file, " + pa + hint,
                                           CMD_BACKUP);
    if (dry_run_asked(s) && s.database_list.empty())
        if (int rc = check_dry_run_databases(lib, s, jobs); rc != 0) return rc;
    progress_view view;
    view.tty = isatty(STDERR_FILENO);
    view.quiet = o.quiet;
    install_interrupt_handlers();

    while (true) {
        if (g_interrupted) return interrupt_jobs(lib, jobs, view, cancel_timeout_s(s));
        start_queued(lib, jobs, s);
        for (auto &j : jobs)
            if (j.phase == ACTIVE) poll_job(lib, j);
        view.draw(jobs);
        bool all_done = true;
        for (const auto &j : jobs) all_done = all_done && j.phase == FINISHED;
        if (all_done) break;
        sleep_ms(POLL_MS);
    }

    // The summary: on standard output, or with --json on standard error as
    // every other line there is.
    auto summary = [&o](const std::string &line) {
        if (o.json) log_line(line);
        else printf("%s\n", line.c_str());
    };
    for (const auto &j : jobs) {
        const std::string changed =
            j.asked.empty() ? "" : "  (" + j.kind + " instead of " + j.asked + ": " + j.changed_because + ")";
        if (j.ok && !j.skipped.empty()) {
            summary(j.database + ": skipped: " + j.skipped);
            if (o.json && j.result_json.empty())
                printf("%s\n", json{{"ok", true}, {"database", j.database}, {"skipped", j.skipped}}.dump().c_str());
        } else if (j.ok && j.dry_run) {
            summary(j.database + ": would send" + changed + ":");
            for (const auto &st : j.statements) summary("  " + one_line(st));
        } else if (j.ok) {
            std::string more = j.out_paths.size() > 1 ? " (" + std::to_string(j.out_paths.size()) + " stripes)" : "";
            summary(j.database + ": " + j.out_path + more + "  verified: " + (j.verified ? "yes" : "no") +
                    "  pages: " + std::to_string(j.pages) + "  elapsed: " + seconds_text(j.elapsed_ms) + changed);
        } else {
            error_line("backup of " + j.database + " failed: " + j.error);
        }
        if (o.json && !j.result_json.empty()) printf("%s\n", with_change(j).c_str());
    }
    return run_status(jobs);
}

}  // namespace cli
