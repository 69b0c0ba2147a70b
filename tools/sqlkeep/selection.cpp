// Database selection: the list's items in order against the server's
// databases, then the states that rule a database out of this run.
#include "selection.h"

#include <algorithm>
#include <cctype>

namespace cli {

namespace {

char fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequal(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return fold(x) == fold(y);
           });
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool is_tempdb(const std::string &name) { return iequal(name, "tempdb"); }

// The databases one item stands for, in the listing's order.
std::vector<size_t> matches(const std::string &item, const std::vector<db_info> &dbs) {
    const std::string word = upper(item);
    std::vector<size_t> out;
    for (size_t i = 0; i < dbs.size(); i++) {
        const db_info &d = dbs[i];
        if (is_tempdb(d.name)) continue;
        bool take = word == "ALL_DATABASES"                  ? true
                    : word == "USER_DATABASES"               ? !d.system
                    : word == "SYSTEM_DATABASES"             ? d.system
                    : word == "AVAILABILITY_GROUP_DATABASES" ? d.in_group
                                                             : name_matches(item, d.name);
        if (take) out.push_back(i);
    }
    return out;
}

bool keyword(const std::string &item) {
    const std::string w = upper(item);
    return w == "ALL_DATABASES" || w == "USER_DATABASES" || w == "SYSTEM_DATABASES" ||
           w == "AVAILABILITY_GROUP_DATABASES";
}

// Why d cannot take a backup of kind now, or empty.
std::string skip_reason(const db_info &d, const std::string &kind, const selection_options &opt) {
    if (d.state != "ONLINE") {
        std::string s = d.state;
        for (char &c : s) c = c == '_' ? ' ' : fold(c);
        return "database is " + s;
    }
    if (d.snapshot) return "database snapshot";
    if (opt.only_preferred_replica && d.preferred == 0) return "not the preferred backup replica";
    if (kind == "log" && d.recovery == "SIMPLE") return "SIMPLE recovery model: no log backup";
    if (kind == "log" && d.read_only) return "read-only database: no log backup";
    if (kind == "differential" && iequal(d.name, "master")) return "master takes full backups only";
    return "";
}

}  // namespace

bool name_matches(const std::string &pattern, const std::string &name) {
    // Backtracking over the last %: linear in practice, bounded by
    // pattern × name.
    size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '%') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && fold(pattern[p]) == fold(name[n])) {
            p++;
            n++;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '%') p++;
    return p == pattern.size();
}

selection select_databases(const std::string &list, const std::vector<db_info> &dbs,
                           const selection_options &opt) {
    selection sel;
    std::vector<std::string> includes, excludes;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = trim(list.substr(start, comma - start));
        start = comma + 1;
        bool minus = !item.empty() && item[0] == '-';
        if (minus) item = trim(item.substr(1));
        if (item.empty()) {
            sel.error = "empty item in the database list '" + list + "'";
            return sel;
        }
        (minus ? excludes : includes).push_back(item);
    }
    if (includes.empty()) includes.push_back("USER_DATABASES");

    std::vector<bool> excluded(dbs.size(), false);
    for (const auto &item : excludes)
        for (size_t i : matches(item, dbs)) excluded[i] = true;

    std::vector<bool> taken(dbs.size(), false);
    for (const auto &item : includes) {
        std::vector<size_t> found = matches(item, dbs);
        if (found.empty() && !keyword(item) && item.find('%') == std::string::npos) {
            if (is_tempdb(item))
                sel.skipped.push_back({"tempdb", "tempdb cannot be backed up"});
            else
                sel.missing.push_back(item);
        }
        for (size_t i : found) {
            if (taken[i] || excluded[i]) continue;
            taken[i] = true;
            const db_info &d = dbs[i];
            std::string kind = opt.kind;
            selected_db s{d.name, kind, "", ""};
            if (kind != "full" && !d.has_full && opt.change_backup_type &&
                !(kind == "log" && d.recovery == "SIMPLE")) {
                s.kind = "full";
                s.asked = kind;
                s.changed_because = "no full backup";
            }
            if (std::string why = skip_reason(d, s.kind, opt); !why.empty())
                sel.skipped.push_back({d.name, why});
            else
                sel.run.push_back(s);
        }
    }
    return sel;
}

}  // namespace cli
