// The version, connection test and listing commands: one library call each,
// its answer printed as a line, a table or unchanged with --json.
#include "commands.h"

#include <algorithm>
#include <cstdio>

#include "cli.h"
#include "json.h"
#include "progress.h"

namespace cli {

namespace {

// The parsed answer, or an error line and false when it is not JSON.
bool read_answer(const char *answer, json &v) {
    std::string err;
    if (!answer || !json_parse(answer, v, err)) {
        error_line(std::string("the library's answer is not JSON: ") + err);
        return false;
    }
    return true;
}

// The status of a failure answer, after its error line.
int failed(const json &v, const char *fallback) {
    std::string error = get_string(v, "error", fallback);
    error_line(error);
    return status_for_failure(get_string(v, "error_kind"), get_string(v, "error_code"));
}

// One synchronous call with the document and password of s; the password
// is cleared right after it: there is no later login.
const char *call_once(const char *(*fn)(const char *), settings &s) {
    const char *answer;
    {
        doc_text doc(s.doc, s.password, s.access_token);
        answer = fn(doc.c_str());
    }
    s.password.clear();
    s.doc.s3_secret.clear();
    wipe(s.access_token);
    return answer;
}

}  // namespace

int cmd_version(const library &lib, const options &o) {
    const char *v = lib.version();
    // The version and the library's path go through json_quote, so a quote or backslash in either
    // still gives valid JSON.
    if (o.json) printf("{\"version\":%s,\"library\":%s}\n", json_quote(v).c_str(), json_quote(lib.path).c_str());
    else printf("%s\n", v);
    return EXIT_OK;
}

int cmd_test(const library &lib, const options &o, settings &s) {
    const char *answer = call_once(lib.test_connection, s);
    json v;
    if (!read_answer(answer, v)) return EXIT_FAILED;
    bool ok = get_bool(v, "ok");
    if (o.json) printf("%s\n", answer);
    if (!ok) return failed(v, "connection test failed");
    if (!o.json) {
        std::string tls = get_string(v, "tls_version");
        std::string enc = get_string(v, "encryption", "none");
        std::string login = get_string(v, "login_name", s.user);
        std::string scheme = get_string(v, "auth_scheme", "SQL");
        if (scheme != "SQL") login += " (" + scheme + ")";  // a Windows or token login says how
        printf("connected to %s as %s: SQL Server %s; encryption %s%s\n", server_label(s).c_str(),
               login.c_str(), get_string(v, "server_version").c_str(), enc.c_str(),
               tls.empty() ? "" : (" (" + tls + ")").c_str());
    }
    return EXIT_OK;
}

int cmd_list(const library &lib, const options &o, settings &s) {
    const char *answer = call_once(lib.list_databases, s);
    json v;
    if (!read_answer(answer, v)) return EXIT_FAILED;
    bool ok = get_bool(v, "ok");
    if (o.json) printf("%s\n", answer);
    if (!ok) return failed(v, "listing failed");
    if (o.json) return EXIT_OK;
    const json *dbs = member(v, "databases");
    struct row {
        std::string name, size, recovery, full, diff, log;
    };
    // A backup time to the minute, "-" when there is none or it is unknown.
    auto when = [](const json &d, const char *key) {
        std::string t = get_string(d, key);
        return t.size() >= 16 ? t.substr(0, 16) : std::string("-");
    };
    std::vector<row> rows;
    if (dbs && dbs->is_array())
        for (const auto &d : *dbs)
            rows.push_back({get_string(d, "name"), std::to_string(get_int(d, "size_mb")), get_string(d, "recovery"),
                            when(d, "last_full_backup"), when(d, "last_differential_backup"),
                            when(d, "last_log_backup")});
    if (rows.empty()) {
        printf("no online user databases on %s\n", server_label(s).c_str());
        return EXIT_OK;
    }
    size_t wn = 4, ws = 7, wr = 8, wt = 16;
    for (const auto &r : rows) {
        wn = std::max(wn, text_width(r.name));
        ws = std::max(ws, text_width(r.size));
        wr = std::max(wr, text_width(r.recovery));
    }
    printf("%s  %s  %s  %s  %s  %s\n", pad("NAME", wn).c_str(), pad("SIZE_MB", ws, true).c_str(),
           pad("RECOVERY", wr).c_str(), pad("LAST_FULL", wt).c_str(), pad("LAST_DIFF", wt).c_str(), "LAST_LOG");
    for (const auto &r : rows)
        printf("%s  %s  %s  %s  %s  %s\n", pad(r.name, wn).c_str(), pad(r.size, ws, true).c_str(),
               pad(r.recovery, wr).c_str(), pad(r.full, wt).c_str(), pad(r.diff, wt).c_str(), r.log.c_str());
    return EXIT_OK;
}

}  // namespace cli
