// sqlkeep run PLAN.json: a plan file's jobs checked whole, then run in
// order, each on its server with up to four sessions; the report and the
// metrics are written at the end whatever happened. A plan file holds no
// password: each job names a password file or an environment variable.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "json.h"
#include "password.h"
#include "plan.h"
#include "report.h"

namespace cli {

namespace {

// The keys of a job, beside the library's connection keys.
constexpr const char *JOB_KEYS[] = {
    "name", "databases", "backup_type", "out", "file_name", "change_backup_type", "cleanup_hours",
    "cleanup_dry_run", "options", "password_file", "password_env", "s3",
};
// The members of a job's s3 object: the library's, its secret only from a
// file or an environment variable.
constexpr const char *S3_JOB_KEYS[] = {
    "endpoint", "bucket", "prefix", "access_key", "secret_key_file", "secret_key_env", "region", "ca_file",
};
constexpr const char *CONNECTION_OF_JOB[] = {
    "host", "port", "user", "encrypt", "trust_server_certificate", "ca_file", "host_name_in_certificate",
    "login_timeout", "query_timeout", "cancel_timeout",
};

// The line of each member and element of a JSON text, by its path
// ("/jobs/1/databases"). The text has been parsed already: this walk only
// follows its strings and brackets.
std::map<std::string, int> lines_of(const std::string &text) {
    std::map<std::string, int> out;
    struct level {
        std::string path;
        bool object;
        int index;
    };
    std::vector<level> stack;
    int line = 1;
    std::string pending_key;
    bool expect_key = false;
    auto value_path = [&]() -> std::string {
        if (stack.empty()) return "";
        level &l = stack.back();
        if (l.object) return l.path + "/" + pending_key;
        return l.path + "/" + std::to_string(l.index);
    };
    auto begin_value = [&]() {
        std::string p = value_path();
        if (!stack.empty() && !stack.back().object) out[p] = line;
        return p;
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\n') {
            line++;
        } else if (c == '"') {
            std::string s;
            for (i++; i < text.size() && text[i] != '"'; i++) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    s += text[++i];
                    continue;
                }
                s += text[i];
            }
            if (expect_key) {
                pending_key = s;
                out[stack.back().path + "/" + s] = line;
                expect_key = false;
            } else {
                begin_value();
            }
        } else if (c == '{' || c == '[') {
            std::string p = begin_value();
            stack.push_back({p, c == '{', 0});
            expect_key = c == '{';
        } else if (c == '}' || c == ']') {
            if (!stack.empty()) stack.pop_back();
            expect_key = false;
        } else if (c == ',') {
            if (!stack.empty()) {
                if (stack.back().object) expect_key = true;
                else stack.back().index++;
            }
        } else if (c != ' ' && c != '\t' && c != '\r' && c != ':') {
            // a number, true, false or null: its first character
            if (i == 0 || strchr(" \t\r\n:,[", text[i - 1]) != nullptr) begin_value();
        }
    }
    return out;
}

struct plan_reader {
    std::string path;
    std::map<std::string, int> lines;
    std::string error;

    bool fail(const std::string &at, const std::string &text) {
        auto it = lines.find(at);
        error = path + (it != lines.end() ? " line " + std::to_string(it->second) : "") + ": " + text;
        return false;
    }

    bool known(const std::string &key, const std::vector<std::string> &keys, const std::string &at,
               const std::string &where) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
        return fail(at, "unknown key '" + key + "' in " + where + " (the nearest known key is '" + nearest(key, keys) +
                            "')");
    }

    // A job's s3 object into the library's document: secret_key_env's
    // variable becomes its secret key (config_doc's s3_secret, joining the
    // text only for a call); a secret in the plan is refused.
    bool read_s3(const json &v, const std::string &at, const std::string &where, settings &s) {
        if (!v.is_object()) return fail(at, "'s3' must be an object in " + where);
        std::vector<std::string> keys(std::begin(S3_JOB_KEYS), std::end(S3_JOB_KEYS));
        json target = json::object();
        std::string env;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "secret_key")
                return fail(at + "/secret_key", "a plan holds no S3 secret: use secret_key_file or secret_key_env in " +
                                                     where);
            if (!known(it.key(), keys, at + "/" + it.key(), "the s3 object of " + where)) return false;
            if (!it.value().is_string() || it.value().get<std::string>().empty())
                return fail(at + "/" + it.key(), "'" + it.key() + "' must be a non-empty text in " + where);
            if (it.key() == "secret_key_env") env = it.value().get<std::string>();
            else target[it.key()] = it.value();
        }
        if (env.empty() == !target.contains("secret_key_file"))
            return fail(at, "one of 'secret_key_file' and 'secret_key_env' is required in the s3 object of " + where);
        if (!env.empty()) {
            // Kept apart from the document, as the password is;
            // SQLKEEP_S3_SECRET left the environment at start for its buffer.
            const secret &taken = env_s3_secret();
            const char *value = env == "SQLKEEP_S3_SECRET" ? (taken.set ? taken.text : nullptr) : getenv(env.c_str());
            if (value == nullptr || *value == '\0') return fail(at + "/secret_key_env", env + " is not set");
            if (!s.doc.s3_secret.assign(value, strlen(value)))
                return fail(at + "/secret_key_env", env + " is too long");
        }
        s.doc.set_raw("s3", target.dump());
        return true;
    }

    // One job, the plan's defaults under it.
    bool read_job(const json &defaults, const json &j, size_t index, const json *server, plan_job &out) {
        const std::string at = "/jobs/" + std::to_string(index);
        const std::string where = "job " + std::to_string(index + 1);
        if (!j.is_object()) return fail(at, where + " is not an object");
        std::vector<std::string> keys(std::begin(JOB_KEYS), std::end(JOB_KEYS));
        keys.insert(keys.end(), std::begin(CONNECTION_OF_JOB), std::end(CONNECTION_OF_JOB));
        json merged = defaults.is_object() ? defaults : json::object();
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it.key() == "password")
                return fail(at + "/password", "a plan holds no password: use password_file or password_env in " +
                                                  where);
            if (!known(it.key(), keys, at + "/" + it.key(), where)) return false;
            merged[it.key()] = it.value();
        }
        // A fleet's server wins over the plan for where and how to connect.
        if (server != nullptr)
            for (auto it = server->begin(); it != server->end(); ++it)
                if (it.key() != "name") merged[it.key()] = it.value();
        settings &s = out.s;
        out.name = get_string(merged, "name", where);
        auto text = [&](const char *key, std::string &dst, bool required) {
            const json *v = member(merged, key);
            if (v == nullptr) {
                if (required) return fail(at, "'" + std::string(key) + "' is required in " + where);
                return true;
            }
            if (!v->is_string() || v->get<std::string>().empty())
                return fail(at + "/" + key, "'" + std::string(key) + "' must be a non-empty text in " + where);
            dst = v->get<std::string>();
            return true;
        };
        const json *s3 = member(merged, "s3");
        if (s3 != nullptr && !read_s3(*s3, at + "/s3", where, s)) return false;
        // An s3 target names its objects itself: no folder.
        if (!text("host", s.host, false) || !text("user", s.user, true) || !text("out", s.out, s3 == nullptr) ||
            !text("file_name", out.file_name, false) || !text("password_file", out.password_file, false) ||
            !text("password_env", out.password_env, false) || !text("backup_type", s.backup_type, false))
            return false;
        if (out.password_file.empty() == out.password_env.empty())
            return fail(at, "one of 'password_file' and 'password_env' is required in " + where);
        if (const json *d = member(merged, "databases"); d == nullptr) {
            return fail(at, "'databases' is required in " + where);
        } else if (d->is_string() && !d->get<std::string>().empty()) {
            s.database_list = d->get<std::string>();
        } else if (d->is_array() && !d->empty()) {
            for (const auto &x : *d) {
                if (!x.is_string()) return fail(at + "/databases", "'databases' holds texts in " + where);
                s.database_list += (s.database_list.empty() ? "" : ",") + x.get<std::string>();
            }
        } else {
            return fail(at + "/databases", "'databases' must be a list text or an array of texts in " + where);
        }
        if (const json *c = member(merged, "change_backup_type")) {
            if (!c->is_boolean()) return fail(at + "/change_backup_type", "'change_backup_type' must be true or false");
            s.change_backup_type = c->get<bool>();
        }
        // The library's document: connection keys, the options, the kind
        // and the cleanup; the library checks their values when it starts.
        for (const char *k : CONNECTION_OF_JOB)
            if (const json *v = member(merged, k)) s.doc.set_raw(k, v->dump());
        if (const json *p = member(merged, "port")) {
            s.port = p->is_string() ? p->get<std::string>() : p->dump();
            s.port_given = true;
        }
        if (const json *opts = member(merged, "options")) {
            if (!opts->is_object()) return fail(at + "/options", "'options' must be an object in " + where);
            for (auto it = opts->begin(); it != opts->end(); ++it) {
                if (it.key() == "s3")
                    return fail(at + "/options/s3", "'s3' is a key of the job, not of its options, in " + where);
                if (it.key() == "password" || it.key() == "database" || it.key() == "out_path")
                    return fail(at + "/options/" + it.key(),
                                "'" + it.key() + "' does not belong in the options of " + where);
                if (!known(it.key(), library_keys(), at + "/options/" + it.key(), "the options of " + where))
                    return false;
                s.doc.set_raw(it.key(), it.value().dump());
            }
        }
        if (!s.backup_type.empty()) s.doc.set_text("backup_type", s.backup_type);
        else s.backup_type = "full";
        for (const char *k : {"cleanup_hours", "cleanup_dry_run"})
            if (const json *v = member(merged, k)) s.doc.set_raw(k, v->dump());
        return true;
    }
};

// The password of a job: from its file, or from its environment variable
// (SQLKEEP_PASSWORD was taken out of the environment at start).
bool job_password(plan_job &pj, const secret &env_password, std::string &err) {
    if (!pj.password_file.empty()) return read_password_file(pj.password_file, pj.s.password, err);
    if (pj.password_env == "SQLKEEP_PASSWORD") {
        if (env_password.set) return pj.s.password.assign(env_password.text, env_password.len);
    } else if (const char *v = getenv(pj.password_env.c_str()); v != nullptr && *v != '\0') {
        return pj.s.password.assign(v, strlen(v)) || (err = pj.password_env + " is too long", false);
    }
    err = "no password: " + pj.password_env + " is not set";
    return false;
}

// The run's status over its jobs: 0 when all were, 4 when some databases
// were done, 3 when every job failed to log in, else the worst.
int combined_status(const std::vector<job_run> &jobs) {
    std::vector<job> all;
    for (const auto &jr : jobs)
        for (const auto &d : jr.databases) all.push_back(d);
    if (all.empty()) return EXIT_OK;
    return run_status(all);
}

void write_outputs(const options &o, run_record &rec) {
    rec.finished_unix_ms = unix_ms_now();
    std::string err;
    if (!o.report.empty() && !write_atomically(o.report, report_json(rec), err)) error_line(err);
    if (!o.metrics.empty() && !write_atomically(o.metrics, metrics_text(rec, read_text(o.metrics)), err))
        error_line(err);
}

}  // namespace

int read_plan(const std::string &path, const json *server, std::deque<plan_job> &jobs, std::string &err) {
    std::string text = read_text(path);
    json doc;
    std::string perr;
    if (text.empty()) {
        err = "cannot read the plan file " + path;
        return EXIT_USAGE;
    }
    if (!json_parse(text, doc, perr)) {
        err = path + ": " + perr;
        return EXIT_USAGE;
    }
    plan_reader r{path, lines_of(text), ""};
    if (!doc.is_object()) {
        err = path + ": the plan is not a JSON object";
        return EXIT_USAGE;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "jobs" && it.key() != "defaults" &&
            !r.known(it.key(), {"jobs", "defaults"}, "/" + it.key(), "the plan")) {
            err = r.error;
            return EXIT_USAGE;
        }
    const json *list = member(doc, "jobs");
    if (list == nullptr || !list->is_array() || list->empty()) {
        r.fail("/jobs", "the plan needs \"jobs\": an array of at least one job");
        err = r.error;
        return EXIT_USAGE;
    }
    const json *defaults = member(doc, "defaults");
    if (defaults != nullptr && !defaults->is_object()) {
        r.fail("/defaults", "\"defaults\" must be an object");
        err = r.error;
        return EXIT_USAGE;
    }
    jobs.clear();
    for (size_t i = 0; i < list->size(); i++) {
        jobs.emplace_back();
        if (!r.read_job(defaults ? *defaults : json::object(), (*list)[i], i, server, jobs.back())) {
            err = r.error;
            return EXIT_USAGE;
        }
    }
    return 0;
}

int run_plan_jobs(const library &lib, const options &o, std::deque<plan_job> &jobs, const secret &env_password,
                  run_record &rec) {
    // Every password before the first backup: a plan that cannot run whole
    // does not start.
    for (auto &pj : jobs) {
        std::string err;
        if (!job_password(pj, env_password, err)) {
            rec.error = pj.name + ": " + err;
            error_line(rec.error);
            return EXIT_USAGE;
        }
    }
    for (auto &pj : jobs) {
        job_run jr;
        jr.name = pj.name;
        jr.server = server_label(pj.s);
        options jo;
        jo.cmd = CMD_BACKUP;
        jo.quiet = o.quiet;
        jo.json = o.json;
        jo.file_name = pj.file_name;
        if (!o.quiet) log_line("job " + pj.name + " on " + jr.server);
        jr.status = backup_jobs(lib, jo, pj.s, jr.databases);
        pj.s.password.clear();
        pj.s.doc.s3_secret.clear();
        rec.jobs.push_back(jr);
        if (jr.status >= EXIT_SIGNAL_BASE) return jr.status;
    }
    return combined_status(rec.jobs);
}

int cmd_run(const library &lib, const options &o, secret &env_password) {
    run_record rec;
    rec.plan = o.plan;
    rec.started_unix_ms = unix_ms_now();
    std::deque<plan_job> jobs;
    std::string err;
    if (!o.inventory.empty()) {
        rec.status = run_fleet(lib, o, env_password, rec);
    } else if (int rc = read_plan(o.plan, nullptr, jobs, err); rc != 0) {
        rec.error = err;
        rec.status = usage_error(err, CMD_RUN);
    } else {
        rec.status = run_plan_jobs(lib, o, jobs, env_password, rec);
    }
    env_password.clear();
    write_outputs(o, rec);
    return rec.status;
}

}  // namespace cli
