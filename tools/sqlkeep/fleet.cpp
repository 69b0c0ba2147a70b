// sqlkeep run PLAN --inventory SERVERS.json: the plan against every server
// of the inventory, each in a process of its own (this program again, with
// --fleet-member N), at most --parallel at a time. Each child writes its
// report to a temporary file; the parent gathers them into one report, one
// metrics file and one summary. A server that fails stops no other.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "json.h"
#include "password.h"
#include "plan.h"
#include "report.h"

extern char **environ;

namespace cli {

namespace {

constexpr const char *SERVER_KEYS[] = {
    "name", "host", "port", "user", "encrypt", "trust_server_certificate", "ca_file", "host_name_in_certificate",
    "login_timeout", "query_timeout", "cancel_timeout", "password_file", "password_env",
};

// The inventory's servers: {"servers":[{...}, ...]}. 0, or EXIT_USAGE with err.
int read_inventory(const std::string &path, std::vector<json> &servers, std::string &err) {
    json doc;
    std::string perr;
    std::string text = read_text(path);
    if (text.empty()) {
        err = "cannot read the inventory " + path;
        return EXIT_USAGE;
    }
    if (!json_parse(text, doc, perr)) {
        err = path + ": " + perr;
        return EXIT_USAGE;
    }
    const json *list = member(doc, "servers");
    if (list == nullptr || !list->is_array() || list->empty()) {
        err = path + ": the inventory needs \"servers\": an array of at least one server";
        return EXIT_USAGE;
    }
    std::vector<std::string> keys(std::begin(SERVER_KEYS), std::end(SERVER_KEYS));
    for (size_t i = 0; i < list->size(); i++) {
        const json &s = (*list)[i];
        if (!s.is_object()) {
            err = path + ": server " + std::to_string(i + 1) + " is not an object";
            return EXIT_USAGE;
        }
        for (auto it = s.begin(); it != s.end(); ++it)
            if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
                err = path + ": unknown key '" + it.key() + "' in server " + std::to_string(i + 1) +
                      (it.key() == "password" ? " (an inventory holds no password: use password_file or password_env)"
                                              : " (the nearest known key is '" + nearest(it.key(), keys) + "')");
                return EXIT_USAGE;
            }
        servers.push_back(s);
    }
    return 0;
}

std::string server_name(const json &s, size_t i) {
    std::string n = get_string(s, "name");
    if (!n.empty()) return n;
    n = get_string(s, "host", "server " + std::to_string(i + 1));
    if (const json *p = member(s, "port")) n += ":" + (p->is_string() ? p->get<std::string>() : p->dump());
    return n;
}

// A finished job of a child's report, back in the shape the report and
// the metrics are written from.
job job_of_entry(const json &e) {
    job j;
    j.phase = FINISHED;
    j.database = get_string(e, "database");
    const std::string result = get_string(e, "result");
    j.ok = result != "failed";
    j.skipped = result == "skipped" ? get_string(e, "reason", "skipped") : "";
    j.kind = get_string(e, "backup_type");
    j.asked = get_string(e, "asked");
    j.changed_because = get_string(e, "changed_because");
    j.error = get_string(e, "error");
    j.error_code = get_string(e, "error_code");
    j.error_kind = get_string(e, "error_kind");
    j.elapsed_ms = get_int(e, "elapsed_ms");
    j.size_bytes = get_int(e, "compressed_backup_size", get_int(e, "backup_size", -1));
    j.dry_run = get_bool(e, "dry_run");
    j.result_json = e.dump();
    return j;
}

struct member_run {
    std::string name, report;
    pid_t pid = -1;
    int status = -1;
};

// Runs the argument vector in a child whose environment is this one's with
// SQLKEEP_PASSWORD and SQLKEEP_S3_SECRET put back when they were given (they
// left this process's environment at start; the child takes them out of its
// own at once).
pid_t spawn(const std::vector<std::string> &args, const secret &env_password) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "SQLKEEP_PASSWORD=", 17) != 0 && strncmp(*e, "SQLKEEP_S3_SECRET=", 18) != 0)
            env_text.emplace_back(*e);
    if (env_password.set) env_text.push_back("SQLKEEP_PASSWORD=" + std::string(env_password.text, env_password.len));
    if (const secret &s3 = env_s3_secret(); s3.set)
        env_text.push_back("SQLKEEP_S3_SECRET=" + std::string(s3.text, s3.len));
    std::vector<char *> argv, envp;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execve("/proc/self/exe", argv.data(), envp.data());
        _exit(127);
    }
    for (auto &e : env_text) wipe(e);
    return pid;
}

}  // namespace

int run_fleet(const library &lib, const options &o, secret &env_password, run_record &rec) {
    std::vector<json> servers;
    std::string err;
    if (int rc = read_inventory(o.inventory, servers, err); rc != 0) {
        rec.error = err;
        return usage_error(err, CMD_RUN);
    }
    if (o.fleet_member >= 0) {
        // A child: the plan on its one server.
        if (static_cast<size_t>(o.fleet_member) >= servers.size()) {
            rec.error = "no server " + std::to_string(o.fleet_member) + " in " + o.inventory;
            return usage_error(rec.error, CMD_RUN);
        }
        std::deque<plan_job> jobs;
        if (int rc = read_plan(o.plan, &servers[o.fleet_member], jobs, err); rc != 0) {
            rec.error = err;
            return usage_error(err, CMD_RUN);
        }
        return run_plan_jobs(lib, o, jobs, env_password, rec);
    }
    // The plan must read for every server before any child starts.
    for (const auto &s : servers) {
        std::deque<plan_job> jobs;
        if (int rc = read_plan(o.plan, &s, jobs, err); rc != 0) {
            rec.error = err;
            return usage_error(err, CMD_RUN);
        }
    }
    std::vector<member_run> runs(servers.size());
    const std::string tmp_base = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/sqlkeep-fleet-" +
                                 std::to_string(getpid()) + "-";
    size_t next = 0, running = 0;
    install_interrupt_handlers();
    while (next < runs.size() || running > 0) {
        while (!g_interrupted && running < static_cast<size_t>(o.parallel) && next < runs.size()) {
            member_run &m = runs[next];
            m.name = server_name(servers[next], next);
            m.report = tmp_base + std::to_string(next) + ".json";
            std::vector<std::string> args = {"sqlkeep", "run", o.plan, "--inventory", o.inventory, "--fleet-member",
                                             std::to_string(next), "--report", m.report, "--quiet"};
            if (!o.lib.empty()) args.insert(args.end(), {"--lib", o.lib});
            m.pid = spawn(args, env_password);
            if (m.pid < 0) m.status = EXIT_FAILED;
            else running++;
            next++;
        }
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR && g_interrupted) {
                for (auto &m : runs)
                    if (m.pid > 0 && m.status < 0) kill(m.pid, g_interrupted);
                continue;
            }
            break;  // no child left
        }
        for (auto &m : runs)
            if (m.pid == pid) {
                m.status = WIFEXITED(st) ? WEXITSTATUS(st) : EXIT_SIGNAL_BASE + WTERMSIG(st);
                running--;
            }
    }
    restore_interrupt_handlers();
    env_password.clear();
    // One report from theirs.
    for (auto &m : runs) {
        json r;
        std::string perr;
        std::string text = read_text(m.report);
        unlink(m.report.c_str());
        if (text.empty() || !json_parse(text, r, perr)) {
            job_run jr;
            jr.name = "the plan";
            jr.server = m.name;
            jr.status = m.status < 0 ? EXIT_FAILED : m.status;
            job j;
            j.phase = FINISHED;
            j.error = "the run on " + m.name + " ended without a report (exit status " + std::to_string(jr.status) + ")";
            jr.databases.push_back(j);
            rec.jobs.push_back(jr);
            continue;
        }
        if (const json *jobs = member(r, "jobs"); jobs && jobs->is_array())
            for (const auto &jj : *jobs) {
                job_run jr;
                jr.name = get_string(jj, "job");
                jr.server = get_string(jj, "server", m.name);
                jr.status = static_cast<int>(get_int(jj, "exit_status"));
                if (const json *e = member(jj, "error")) {
                    job j;
                    j.phase = FINISHED;
                    j.error = e->is_string() ? e->get<std::string>() : e->dump();
                    j.error_code = get_string(jj, "error_code");
                    // The kind follows from the code for the exit status.
                    j.error_kind = jr.status == EXIT_NO_LOGIN ? "login" : "";
                    jr.databases.push_back(j);
                }
                if (const json *dbs = member(jj, "databases"); dbs && dbs->is_array())
                    for (const auto &e : *dbs) jr.databases.push_back(job_of_entry(e));
                rec.jobs.push_back(jr);
            }
        if (const json *e = member(r, "error"); e && e->is_string()) {
            job_run jr;
            jr.name = "the plan";
            jr.server = m.name;
            jr.status = m.status;
            job j;
            j.phase = FINISHED;
            j.error = e->get<std::string>();
            jr.databases.push_back(j);
            rec.jobs.push_back(jr);
        }
    }
    // The summary: one line per server.
    for (const auto &m : runs) {
        size_t done = 0, failed = 0, skipped = 0;
        for (const auto &jr : rec.jobs) {
            if (jr.server.rfind(m.name, 0) != 0 && jr.server != m.name) continue;
            for (const auto &d : jr.databases) {
                if (d.ok && !d.skipped.empty()) skipped++;
                else if (d.ok) done++;
                else failed++;
            }
        }
        std::string line = m.name + ": " + std::to_string(done) + " done, " + std::to_string(failed) + " failed, " +
                           std::to_string(skipped) + " skipped (exit status " + std::to_string(m.status) + ")";
        if (o.json) log_line(line);
        else printf("%s\n", line.c_str());
    }
    if (g_interrupted) return interrupted_status();
    std::vector<job> all;
    for (const auto &jr : rec.jobs)
        for (const auto &d : jr.databases) all.push_back(d);
    return all.empty() ? EXIT_OK : run_status(all);
}

}  // namespace cli
