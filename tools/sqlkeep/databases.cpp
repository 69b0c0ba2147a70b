// The server's side of a database selection: its listing read into the
// records select_databases takes. The rules themselves are in selection.cpp.
#include <strings.h>

#include <algorithm>
#include <string>
#include <utility>

#include "cli.h"
#include "commands.h"
#include "json.h"

namespace cli {

namespace {

void read_entry(const json &d, bool listed, std::vector<db_info> &out) {
    db_info i;
    i.name = get_string(d, "name");
    if (i.name.empty()) return;
    i.state = get_string(d, "state", listed ? "ONLINE" : "UNKNOWN");
    i.recovery = get_string(d, "recovery");
    i.read_only = get_bool(d, "is_read_only");
    i.system = get_bool(d, "system");
    i.in_group = get_bool(d, "availability_group");
    i.snapshot = get_bool(d, "snapshot");
    const json *p = member(d, "preferred_replica");
    i.preferred = p && p->is_boolean() ? p->get<bool>() : -1;
    const json *full = member(d, "last_full_backup");
    i.has_full = full && full->is_string();
    out.push_back(i);
}

}  // namespace

int read_database_listing(const library &lib, settings &s, json &v, listing_failure &failure) {
    const char *answer;
    {
        doc_text doc(s.doc, s.password);
        answer = lib.list_databases(doc.c_str());
    }
    std::string err;
    if (answer == nullptr || !json_parse(answer, v, err)) {
        error_line("the library's answer is not JSON: " + err);
        return EXIT_FAILED;
    }
    if (!get_bool(v, "ok")) {
        failure.error = get_string(v, "error", "listing failed");
        failure.error_kind = get_string(v, "error_kind");
        failure.error_code = get_string(v, "error_code");
        error_line(failure.error);
        return status_for_failure(failure.error_kind, failure.error_code);
    }
    return 0;
}

int choose_databases(const library &lib, settings &s, const selection_options &opt, selection &sel) {
    json v;
    listing_failure failure;
    if (int rc = read_database_listing(lib, s, v, failure); rc != 0) {
        sel.error = std::move(failure.error);
        sel.error_kind = std::move(failure.error_kind);
        sel.error_code = std::move(failure.error_code);
        return rc;
    }
    std::vector<db_info> dbs;
    if (const json *list = member(v, "databases"); list && list->is_array())
        for (const auto &d : *list) read_entry(d, true, dbs);
    if (const json *list = member(v, "other_databases"); list && list->is_array())
        for (const auto &d : *list) read_entry(d, false, dbs);
    // One order for every keyword, as names sort without case.
    std::stable_sort(dbs.begin(), dbs.end(), [](const db_info &a, const db_info &b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    sel = select_databases(s.database_list, dbs, opt);
    if (!sel.error.empty()) {
        error_line(sel.error);
        return EXIT_USAGE;
    }
    return 0;
}

}  // namespace cli
