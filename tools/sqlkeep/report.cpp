// The run's report and metrics, and the atomic writes that put them in place.
#include "report.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "cli.h"
#include "json.h"

namespace cli {

namespace {

std::string iso_utc(long long unix_ms) {
    time_t t = static_cast<time_t>(unix_ms / 1000);
    tm u{};
    gmtime_r(&t, &u);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
    return buf;
}

// done, failed or skipped.
const char *result_of(const job &j) {
    if (j.ok && !j.skipped.empty()) return "skipped";
    return j.ok ? "done" : "failed";
}

std::string kind_of(const job &j, const std::string &fallback) { return j.kind.empty() ? fallback : j.kind; }

json database_entry(const job &j) {
    json d;
    d["database"] = j.database;
    d["result"] = result_of(j);
    json r;
    std::string err;
    bool parsed = !j.result_json.empty() && json_parse(j.result_json, r, err) && r.is_object();
    const std::string type = parsed ? get_string(r, "backup_type", kind_of(j, "")) : kind_of(j, "");
    if (!type.empty()) d["backup_type"] = type;
    if (!j.asked.empty()) {
        d["asked"] = j.asked;
        d["changed_because"] = j.changed_because;
    }
    if (!j.skipped.empty()) d["reason"] = j.skipped;
    if (!j.ok) {
        d["error"] = j.error;
        if (!j.error_code.empty()) d["error_code"] = j.error_code;
        if (!j.error_kind.empty()) d["error_kind"] = j.error_kind;
    }
    if (j.dry_run) d["dry_run"] = true;
    if (parsed) {
        for (const char *k : {"out_paths", "verified", "backup_size", "compressed_backup_size", "started_at",
                              "finished_at", "elapsed_ms", "deleted", "would_delete", "cleanup_warnings"})
            if (const json *m = member(r, k)) d[k] = *m;
    }
    return d;
}

// The label set of a database's series, escaped as the text format asks
// (backslash, double quote and line feed).
std::string label(const std::string &v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string labels(const std::string &server, const std::string &database, const std::string &type) {
    return "{server=\"" + label(server) + "\",database=\"" + label(database) + "\",backup_type=\"" + label(type) +
           "\"}";
}

constexpr const char *LAST_SUCCESS = "sqlkeep_backup_last_success_timestamp_seconds";

// The last success times of the previous file, by label set.
std::map<std::string, std::string> previous_successes(const std::string &text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    const std::string prefix = std::string(LAST_SUCCESS) + "{";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        size_t close = line.rfind("} ");
        if (close == std::string::npos) continue;
        out[line.substr(strlen(LAST_SUCCESS), close + 1 - strlen(LAST_SUCCESS))] = line.substr(close + 2);
    }
    return out;
}

std::string number(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

long long unix_ms_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string report_json(const run_record &r) {
    json doc;
    doc["plan"] = r.plan;
    doc["started_at"] = iso_utc(r.started_unix_ms);
    doc["finished_at"] = iso_utc(r.finished_unix_ms);
    doc["elapsed_ms"] = r.finished_unix_ms - r.started_unix_ms;
    doc["exit_status"] = r.status;
    if (!r.error.empty()) doc["error"] = r.error;
    long long done = 0, failed = 0, skipped = 0, changed = 0, deleted = 0;
    json jobs = json::array();
    for (const auto &jr : r.jobs) {
        json j;
        j["job"] = jr.name;
        j["server"] = jr.server;
        j["exit_status"] = jr.status;
        json dbs = json::array();
        for (const auto &d : jr.databases) {
            if (d.database.empty()) {  // the job could not choose its databases
                j["error"] = d.error;
                if (!d.error_code.empty()) j["error_code"] = d.error_code;
                failed++;
                continue;
            }
            json e = database_entry(d);
            const std::string res = e["result"].get<std::string>();
            done += res == "done";
            failed += res == "failed";
            skipped += res == "skipped";
            changed += !d.asked.empty();
            if (const json *del = member(e, "deleted"); del && del->is_array())
                deleted += static_cast<long long>(del->size());
            dbs.push_back(e);
        }
        j["databases"] = dbs;
        jobs.push_back(j);
    }
    doc["counts"] = {{"done", done}, {"failed", failed}, {"skipped", skipped}, {"changed", changed},
                     {"deleted_files", deleted}};
    doc["jobs"] = jobs;
    return doc.dump(2) + "\n";
}

std::string metrics_text(const run_record &r, const std::string &previous) {
    std::map<std::string, std::string> success = previous_successes(previous);
    struct series {
        std::string labels;
        double duration_s = 0, size = -1;
        int result = 0;
    };
    // One series per label set: a database backed up twice in a run (two
    // jobs of one kind) keeps its last result.
    std::vector<series> all;
    auto put = [&all](const series &s) {
        for (auto &x : all)
            if (x.labels == s.labels) {
                x = s;
                return;
            }
        all.push_back(s);
    };
    long long done = 0, failed = 0, skipped = 0, deleted = 0;
    const double now_s = static_cast<double>(r.finished_unix_ms) / 1000.0;
    for (const auto &jr : r.jobs)
        for (const auto &d : jr.databases) {
            if (d.database.empty()) {
                failed++;
                continue;
            }
            json e = database_entry(d);
            const std::string res = e["result"].get<std::string>();
            series s;
            s.labels = labels(jr.server, d.database, get_string(e, "backup_type", "full"));
            s.duration_s = res == "skipped" ? -1 : static_cast<double>(d.elapsed_ms) / 1000.0;
            s.size = static_cast<double>(d.size_bytes);
            s.result = res == "done" ? 0 : res == "failed" ? 1 : 2;
            done += res == "done";
            failed += res == "failed";
            skipped += res == "skipped";
            if (const json *del = member(e, "deleted"); del && del->is_array())
                deleted += static_cast<long long>(del->size());
            if (res == "done" && !d.dry_run) success[s.labels] = number(now_s);
            put(s);
        }
    std::string out;
    auto head = [&out](const char *name, const char *help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
    };
    head(LAST_SUCCESS, "Unix time of the database's last backup of this type that was done.");
    for (const auto &[l, v] : success) out += std::string(LAST_SUCCESS) + l + " " + v + "\n";
    head("sqlkeep_backup_last_duration_seconds", "Seconds the database's last backup took.");
    for (const auto &s : all)
        if (s.duration_s >= 0) out += "sqlkeep_backup_last_duration_seconds" + s.labels + " " + number(s.duration_s) + "\n";
    head("sqlkeep_backup_last_size_bytes", "Bytes of the database's last backup file (compressed when it is).");
    for (const auto &s : all)
        if (s.size >= 0) out += "sqlkeep_backup_last_size_bytes" + s.labels + " " + number(s.size) + "\n";
    head("sqlkeep_backup_last_result", "The database's last result: 0 done, 1 failed, 2 skipped.");
    for (const auto &s : all) out += "sqlkeep_backup_last_result" + s.labels + " " + std::to_string(s.result) + "\n";
    head("sqlkeep_run_databases", "Databases of the last run by result.");
    out += "sqlkeep_run_databases{result=\"done\"} " + std::to_string(done) + "\n";
    out += "sqlkeep_run_databases{result=\"failed\"} " + std::to_string(failed) + "\n";
    out += "sqlkeep_run_databases{result=\"skipped\"} " + std::to_string(skipped) + "\n";
    head("sqlkeep_run_deleted_files", "Old backup files the last run deleted.");
    out += "sqlkeep_run_deleted_files " + std::to_string(deleted) + "\n";
    head("sqlkeep_run_exit_status", "The last run's exit status.");
    out += "sqlkeep_run_exit_status " + std::to_string(r.status) + "\n";
    head("sqlkeep_run_last_timestamp_seconds", "Unix time the last run ended.");
    out += "sqlkeep_run_last_timestamp_seconds " + number(now_s) + "\n";
    head("sqlkeep_run_duration_seconds", "Seconds the last run took.");
    out += "sqlkeep_run_duration_seconds " +
           number(static_cast<double>(r.finished_unix_ms - r.started_unix_ms) / 1000.0) + "\n";
    return out;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_atomically(const std::string &path, const std::string &text, std::string &err) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A dot first: the textfile collector reads only *.prom, and never a
    // file that is still being written.
    std::string tmp = dir + "." + base + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = "cannot write " + tmp + ": " + strerror(errno);
        return false;
    }
    size_t off = 0;
    bool ok = true;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        err = "cannot write " + path + ": " + strerror(saved);
    }
    return ok;
}

}  // namespace cli
