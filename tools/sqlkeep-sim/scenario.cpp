// Scenario file parsing for sqlkeep-sim: one setting per line, words split
// on white space, double quotes for words with spaces. Pure text work.
#include "scenario.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace simtool {

namespace {

// Folds case for the comparisons in edition_text and parse_scenario, where keywords and names
// match in any case. The cast to unsigned char is needed because tolower is undefined for a
// negative value, which a byte above 127 gives where char is signed.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Serves the recovery model, which is stored in capitals: "bulk_logged" on a line becomes
// BULK_LOGGED before it is checked and kept.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Splits one line into words. False with why on an unclosed quote or a bad escape.
bool split_words(const std::string &line, std::vector<std::string> &words, std::string &why) {
    // The caller's vector is reused, so old words go first. On a false return it holds the words
    // read before the bad one.
    words.clear();
    size_t i = 0, n = line.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (std::isspace(c)) {
            i++;
            continue;
        }
        // The mark counts only where a word would begin: "x #1" is the word x and a comment, while
        // "x#1" stays one word.
        if (c == '#') break;
        std::string w;
        if (c == '"') {
            i++;
            bool closed = false;
            while (i < n) {
                if (line[i] == '\\') {
                    // The length test comes first so that a backslash at the end of the line is
                    // refused without looking past it. A quoted Windows path therefore needs
                    // doubled backslashes, whereas an unquoted one is taken as it stands.
                    if (i + 1 >= n || (line[i + 1] != '"' && line[i + 1] != '\\')) {
                        why = "only \\\" and \\\\ are escapes inside quotes";
                        return false;
                    }
                    w += line[i + 1];
                    i += 2;
                } else if (line[i] == '"') {
                    i++;
                    closed = true;
                    break;
                } else {
                    w += line[i++];
                }
            }
            // The loop also ends when the line runs out, and only the flag tells that apart from a
            // closing quote. A quoted word cannot continue on the next line.
            if (!closed) {
                why = "unclosed quote";
                return false;
            }
            // Keeps "a"b from being read as two words or silently joined into one.
            if (i < n && !std::isspace(static_cast<unsigned char>(line[i]))) {
                why = "a quoted word must end at a space";
                return false;
            }
        } else {
            while (i < n && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
        }
        // A quoted empty word is pushed too, so "" can stand for an empty password. Callers that
        // need text must test for emptiness themselves.
        words.push_back(w);
    }
    return true;
}

// Accepts plain decimal digits only. The test of the first character turns away the signs and
// leading blanks that strtol would skip, so "-5" and "+5" fail even when the range would allow
// them. On failure out is left unchanged.
bool parse_number(const std::string &s, long lo, long hi, long &out) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // errno catches numbers too large for long, and the end pointer catches trailing text such as
    // "12x".
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

std::optional<std::string> edition_text(const std::string &keyword) {
    std::string k = lower(keyword);
    if (k == "express") return "Express Edition (64-bit)";
    if (k == "developer") return "Developer Edition (64-bit)";
    if (k == "standard") return "Standard Edition (64-bit)";
    if (k == "enterprise") return "Enterprise Edition (64-bit)";
    return std::nullopt;
}

// Splits the size so that the two files add up to exactly the whole: 100 MB is 12800 pages, 1600
// for the log and 11200 for the data. parse_scenario passes 1 MB or more, which gives the log at
// least 16 pages and keeps the data file's size positive.
std::vector<std::pair<std::string, int64_t>> database_files(const std::string &name, int size_mb) {
    // Widened before multiplying: the largest size parse_scenario allows, 16777216 MB, makes
    // 2147483648 pages, one more than a 32-bit int holds.
    int64_t pages = static_cast<int64_t>(size_mb) * 128;
    int64_t log = pages / 8 > 0 ? pages / 8 : 1;
    return {{name, pages - log}, {name + "_log", log}};
}

bool parse_scenario(const std::string &text, scenario &out, int &line_no, std::string &why) {
    out = scenario{};
    line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        line_no++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> w;
        if (!split_words(line, w, why)) return false;
        if (w.empty()) continue;
        const std::string key = lower(w[0]);
        auto want = [&](size_t lo, size_t hi, const char *form) {
            if (w.size() >= lo && w.size() <= hi) return true;
            why = std::string("expected: ") + form;
            return false;
        };
        if (key == "login") {
            if (!want(3, 3, "login NAME PASSWORD")) return false;
            if (w[1].empty() || w[1].size() > 128) {
                why = "a login name has 1 to 128 characters";
                return false;
            }
            for (const login &l : out.logins)
                if (lower(l.user) == lower(w[1])) {
                    why = "login '" + w[1] + "' is given twice";
                    return false;
                }
            out.logins.push_back({w[1], w[2]});
        } else if (key == "database") {
            if (!want(4, 5, "database NAME SIZE_MB RECOVERY [offline|restoring]")) return false;
            tsrv::database d;
            d.name = w[1];
            if (d.name.empty() || d.name.size() > 128) {
                why = "a database name has 1 to 128 characters";
                return false;
            }
            static const char *const system_names[] = {"master", "model", "msdb", "tempdb"};
            for (const char *sys : system_names)
                if (lower(d.name) == sys) {
                    why = "'" + d.name + "' is a system database; it is always there";
                    return false;
                }
            for (const tsrv::database &o : out.databases)
                if (lower(o.name) == lower(d.name)) {
                    why = "database '" + d.name + "' is given twice";
                    return false;
                }
            long mb = 0;
            if (!parse_number(w[2], 1, 16777216, mb)) {
                why = "SIZE_MB must be a whole number from 1 to 16777216, not '" + w[2] + "'";
                return false;
            }
            d.size_mb = static_cast<int>(mb);
            d.recovery = upper(w[3]);
            if (d.recovery != "FULL" && d.recovery != "SIMPLE" && d.recovery != "BULK_LOGGED") {
                why = "RECOVERY must be FULL, SIMPLE or BULK_LOGGED, not '" + w[3] + "'";
                return false;
            }
            if (w.size() == 5) {
                if (lower(w[4]) != "offline" && lower(w[4]) != "restoring") {
                    why = "the fifth word of a database line can only be 'offline' or 'restoring', not '" +
                          w[4] + "'";
                    return false;
                }
                d.restoring = lower(w[4]) == "restoring";
                d.online = d.restoring;  // a restoring database is there, waiting in its restore sequence
            }
            d.files = database_files(d.name, d.size_mb);
            out.databases.push_back(d);
        } else if (key == "edition") {
            if (!want(2, 2, "edition express|developer|standard|enterprise")) return false;
            auto e = edition_text(w[1]);
            if (!e) {
                why = "unknown edition '" + w[1] + "' (express, developer, standard, enterprise)";
                return false;
            }
            out.edition = *e;
            out.express = lower(w[1]) == "express";
        } else if (key == "backup-ms") {
            if (!want(2, 2, "backup-ms MILLISECONDS")) return false;
            long ms = 0;
            if (!parse_number(w[1], 0, 3600000, ms)) {
                why = "backup-ms must be a whole number from 0 to 3600000, not '" + w[1] + "'";
                return false;
            }
            out.backup_ms = static_cast<int>(ms);
        } else if (key == "damaged-page") {
            if (!want(3, 3, "damaged-page DATABASE PAGE")) return false;
            tsrv::database *d = nullptr;
            for (tsrv::database &o : out.databases)
                if (lower(o.name) == lower(w[1])) d = &o;
            if (!d) {
                why = "damaged-page names database '" + w[1] + "', which no line before it gives";
                return false;
            }
            long page = 0;
            if (!parse_number(w[2], 1, 2147483647, page)) {
                why = "PAGE must be a whole number from 1, not '" + w[2] + "'";
                return false;
            }
            d->damaged_page = page;
        } else if (key == "inconsistent") {
            // Its backups restore to a database that DBCC CHECKDB finds damaged.
            if (!want(2, 2, "inconsistent DATABASE")) return false;
            tsrv::database *d = nullptr;
            for (tsrv::database &o : out.databases)
                if (lower(o.name) == lower(w[1])) d = &o;
            if (!d) {
                why = "inconsistent names database '" + w[1] + "', which no line before it gives";
                return false;
            }
            d->inconsistent = true;
        } else if (key == "certificate" || key == "asymmetric-key" || key == "credential") {
            if (!want(2, 2, (key + " NAME").c_str())) return false;
            auto &list = key == "certificate"      ? out.certificates
                         : key == "asymmetric-key" ? out.asymmetric_keys
                                                   : out.credentials;
            list.push_back(w[1]);
        } else if (key == "force-encryption") {
            if (!want(1, 1, "force-encryption")) return false;
            out.force_encryption = true;
        } else if (key == "folder") {
            if (!want(2, 2, "folder PATH")) return false;
            const std::string &f = w[1];
            const bool absolute = !f.empty() && (f[0] == '/' || f[0] == '\\' ||
                                  (f.size() >= 2 && f[1] == ':' &&
                                   std::isalpha(static_cast<unsigned char>(f[0]))));
            std::string norm = "/" + f + "/";
            for (char &ch : norm) ch = ch == '\\' ? '/' : ch;
            if (!absolute || norm.find("/../") != std::string::npos) {
                why = "a folder is an absolute path without '..' (/x/y or C:\\x), not '" + f + "'";
                return false;
            }
            out.folders.push_back(f);
        } else if (key == "version") {
            if (!want(2, 2, "version MAJOR.MINOR.BUILD.REVISION")) return false;
            int parts = 0;
            bool ok = !w[1].empty();
            for (char ch : w[1]) {
                if (ch == '.') parts++;
                else if (!std::isdigit(static_cast<unsigned char>(ch))) ok = false;
            }
            if (!ok || parts != 3 || w[1].find("..") != std::string::npos || w[1].back() == '.') {
                why = "a version is four numbers with dots (16.0.4135.4), not '" + w[1] + "'";
                return false;
            }
            out.version = w[1];
        } else if (key == "msdb-unreadable") {
            if (!want(1, 1, "msdb-unreadable")) return false;
            out.msdb_unreadable = true;
        } else if (key == "pages-after-names") {
            if (!want(1, 1, "pages-after-names")) return false;
            out.pages_after_names = true;
        } else if (key == "not-preferred-replica" || key == "read-only") {
            if (!want(2, 2, key == "read-only" ? "read-only DATABASE" : "not-preferred-replica DATABASE"))
                return false;
            (key == "read-only" ? out.read_only : out.not_preferred).push_back(w[1]);
        } else {
            why = "unknown keyword '" + w[0] +
                  "' (login, database, damaged-page, inconsistent, edition, backup-ms, certificate, asymmetric-key, "
                  "credential, force-encryption, folder, version, msdb-unreadable, pages-after-names, "
                  "not-preferred-replica, read-only)";
            return false;
        }
    }
    line_no = 0;
    return true;
}

}  // namespace simtool
