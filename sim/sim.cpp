// What the simulated SQL Server answers to the statements it simulates: the
// version and listing queries, BACKUP DATABASE and RESTORE VERIFYONLY
// (parsed here as T-SQL), and the T-SQL lexer. Which statement reaches which
// answer is dispatch.cpp's table. Message numbers, classes and texts are
// those of a us_english server. Builds plans only; the server performs them.
#include "sim.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "sim_text.h"

namespace tsrv {

namespace {

using namespace simtext;

// The default collation is case-insensitive: names compare without case,
// ties broken by the exact bytes so the order is total.
bool name_less(const std::string &a, const std::string &b) {
    std::string la = lower(a), lb = lower(b);
    return la != lb ? la < lb : a < b;
}

const char *backup_abnormal = "BACKUP DATABASE is terminating abnormally.";
const char *verify_abnormal = "VERIFY DATABASE is terminating abnormally.";

std::vector<uint8_t> cannot_open(const std::string &path, media_error e) {
    return error(3201,
                 "Cannot open backup device '" + path + "'. Operating system error " +
                     os_error_text(e) + ".",
                 16, 1);
}

std::vector<uint8_t> not_media(const std::string &path) {
    return error(3241,
                 "The media family on device '" + path +
                     "' is incorrectly formed. SQL Server cannot process this media family.",
                 16, 1);
}

struct database_ref {
    const database *db = nullptr;
    database system;  // filled for the system databases
};

// The system databases a backup can name although the listing never shows them.
bool system_database(const std::string &name, database &out) {
    static const database sys[] = {
        {"master", 5, "SIMPLE", {{"master", 464}, {"mastlog", 2}}, true, false},
        {"model", 16, "FULL", {{"modeldev", 456}, {"modellog", 2}}, true, false},
        {"msdb", 21, "SIMPLE", {{"MSDBData", 2176}, {"MSDBLog", 6}}, true, false},
    };
    for (const database &d : sys)
        if (iequals(d.name, name)) return out = d, true;
    return false;
}

// A folder's text as the in-memory file system compares it: lower case,
// '/' for '\\', no trailing separator ("" is the root).
std::string folder_key(std::string f) {
    for (char &c : f) c = c == '\\' ? '/' : c;
    while (!f.empty() && f.back() == '/') f.pop_back();
    return lower(f);
}

// In memory: whether the folder that path names exists. A bare file name
// lands in the default backup folder; a drive's root ("C:") always exists.
bool memory_folder_exists(const std::set<std::string> &folders, const std::string &path) {
    size_t cut = path.find_last_of("/\\");
    std::string dir =
        cut == std::string::npos ? default_backup_folder : folder_key(path.substr(0, cut));
    dir = folder_key(dir);
    if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) return true;
    for (const std::string &f : folders) {
        std::string k = folder_key(f);
        if (k == dir || k.compare(0, dir.size() + 1, dir + "/") == 0) return true;
    }
    return false;
}

}  // namespace

std::string os_error_text(media_error e) {
    switch (e) {
        case media_error::access_denied:
            return "5(Access is denied.)";
        case media_error::file_not_found:
            return "2(The system cannot find the file specified.)";
        case media_error::path_not_found:
            return "3(The system cannot find the path specified.)";
        case media_error::ok:
        case media_error::not_media:
            break;
    }
    return "";
}

// ---------------------------------------------------------------- lexer

bool tsql_lex(const std::string &s, std::vector<tsql_token> &out, int &err_number,
              std::string &err_text) {
    out.clear();
    size_t i = 0, n = s.size();
    auto is_word_start = [](unsigned char c) {
        return std::isalpha(c) || c == '_' || c == '@' || c == '#' || c >= 0x80;
    };
    auto is_word = [&](unsigned char c) { return is_word_start(c) || std::isdigit(c) || c == '$'; };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) {
            i++;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n') i++;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            // T-SQL block comments nest.
            int depth = 0;
            while (i < n) {
                if (s.compare(i, 2, "/*") == 0)
                    depth++, i += 2;
                else if (s.compare(i, 2, "*/") == 0) {
                    depth--, i += 2;
                    if (depth == 0) break;
                } else
                    i++;
            }
            if (depth != 0) {
                err_number = 113;
                err_text = "Missing end comment mark '*/'.";
                return false;
            }
        } else if (c == '[' || c == '"' || c == '\'' ||
                   ((c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'')) {
            if (c == 'N' || c == 'n') i++;
            char open = s[i], close = open == '[' ? ']' : open;
            size_t start = ++i;
            std::string v;
            bool closed = false;
            while (i < n) {
                if (s[i] == close) {
                    // A doubled closing character is the character itself.
                    if (i + 1 < n && s[i + 1] == close) {
                        v += close;
                        i += 2;
                        continue;
                    }
                    i++;
                    closed = true;
                    break;
                }
                v += s[i++];
            }
            if (!closed) {
                err_number = 105;
                err_text =
                    "Unclosed quotation mark after the character string '" + s.substr(start) + "'.";
                return false;
            }
            out.push_back({open == '\'' ? tsql_token::string : tsql_token::quoted_ident, v});
        } else if (std::isdigit(c)) {
            size_t start = i;
            while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
            out.push_back({tsql_token::number, s.substr(start, i - start)});
        } else if (is_word_start(c)) {
            size_t start = i;
            while (i < n && is_word(static_cast<unsigned char>(s[i]))) i++;
            out.push_back({tsql_token::word, s.substr(start, i - start)});
        } else {
            out.push_back({tsql_token::punct, std::string(1, static_cast<char>(c))});
            i++;
        }
    }
    out.push_back({tsql_token::end, ""});
    return true;
}

// ---------------------------------------------------------------- sim

sim::sim() {
    // Sizes in MB are the files' 8 KiB pages, summed, as the listing query computes them.
    databases = {
        {"AdventureWorks2022",
         216,
         "SIMPLE",
         {{"AdventureWorks2022", 26624}, {"AdventureWorks2022_log", 1024}}},
        {"Sales", 1152, "FULL", {{"Sales", 131072}, {"Sales_log", 16384}}},
        {"Staging", 9, "BULK_LOGGED", {{"Staging", 1024}, {"Staging_log", 128}}},
        {"OldArchive", 18, "FULL", {{"OldArchive", 2048}, {"OldArchive_log", 256}}, false},
    };
}

sim::~sim() {
    std::function<void()> stop;
    {
        std::lock_guard<std::mutex> g(mu_);
        stop = stop_server_;
    }
    if (stop) stop();
}

void sim::damage_next_set(const std::string &path) {
    std::lock_guard<std::mutex> g(mu_);
    damage_next_.insert(path);
}

int sim::sets_in(const std::string &path) const {
    std::lock_guard<std::mutex> g(mu_);
    if (media) {
        std::vector<media_set> sets;
        return media->read(path, sets) == media_error::ok ? static_cast<int>(sets.size()) : 0;
    }
    auto it = memory_media_.find(path);
    return it == memory_media_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::string> sim::statements() const {
    std::lock_guard<std::mutex> g(mu_);
    return statements_;
}

std::vector<backup_record> sim::backups() const {
    std::lock_guard<std::mutex> g(mu_);
    return backups_;
}

void sim::install(server &s) {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_server_ = s.stop_handle();
    }
    s.on_batch = [this](const request &r) { return answer_batch(r.sql); };
    s.on_other = [this](const request &r) { return answer_other(r); };
}

plan sim::version_answer(const statement &) {
    if (fail_version_query)
        return errors({error(50000, "The version query failed on this server.", 16, 1)});
    // CAST(.. AS NVARCHAR(64)) + N' ' + CAST(.. AS NVARCHAR(64)): NVARCHAR(128), unnamed.
    return answer(
        cat({colmetadata({col_nvarchar("", 256)}), row({v_nvarchar(version + " " + edition)}),
             done(DONE_COUNT, CURCMD_SELECT, 1)}));
}

plan sim::at_version_answer(const statement &) {
    // @@VERSION: NVARCHAR(300), unnamed; the release year follows the major version.
    const std::string major = version.substr(0, version.find('.'));
    const char *year = major == "16"   ? "2022"
                       : major == "15" ? "2019"
                       : major == "14" ? "2017"
                                       : "2016";
    const std::string text = std::string("Microsoft SQL Server ") + year + " (RTM) - " + version +
                             " (X64) \n\tJan 10 2024 00:00:00 \n\tCopyright (C) " + year +
                             " Microsoft Corporation\n\t" + edition + " on Linux (simulated) <X64>";
    return answer(cat({colmetadata({col_nvarchar("", 600)}), row({v_nvarchar(text)}),
                       done(DONE_COUNT, CURCMD_SELECT, 1)}));
}

plan sim::listing_answer(const statement &) {
    std::vector<const database *> online;
    for (const database &d : databases)
        if (d.online) online.push_back(&d);
    std::sort(online.begin(), online.end(),
              [](const database *a, const database *b) { return name_less(a->name, b->name); });
    column name = col_nvarchar("name", 256);
    name.flags = 0x0000;  // sysname, NOT NULL
    std::vector<uint8_t> b =
        colmetadata({name, col_intn("", 4), col_nvarchar("recovery_model_desc", 120)});
    for (const database *d : online) {
        std::vector<uint8_t> r;
        if (d->null_size)
            r = nbcrow(3, {v_nvarchar(d->name), std::nullopt, v_nvarchar(d->recovery)});
        else
            r = row({v_nvarchar(d->name), v_intn(d->size_mb, 4), v_nvarchar(d->recovery)});
        b.insert(b.end(), r.begin(), r.end());
    }
    auto d = done(DONE_COUNT, CURCMD_SELECT, online.size());
    b.insert(b.end(), d.begin(), d.end());
    return answer(b);
}

plan sim::backup_answer(const statement &st) {
    // BACKUP DATABASE name TO DISK = 'path' [WITH option [, ...]] [;]
    cursor c{st.tokens};
    backup_record rec;
    c.word("BACKUP");
    if (!c.word("DATABASE") || !c.name(rec.database) || !c.word("TO") || !c.word("DISK") ||
        !c.punct('=') || !c.string(rec.path))
        return errors({syntax_error(c.near())});
    bool format = false;
    if (c.word("WITH")) {
        do {
            std::string s;
            long v = 0;
            if (c.word("STATS")) {
                rec.stats = 10;  // the server's default step
                if (c.punct('=')) {
                    if (!c.number(v) || v < 1 || v > 100) return errors({syntax_error(c.near())});
                    rec.stats = static_cast<int>(v);
                }
            } else if (c.word("COMPRESSION")) {
                rec.compression = true;
            } else if (c.word("NO_COMPRESSION")) {
                rec.compression = false;
            } else if (c.word("COPY_ONLY")) {
                rec.copy_only = true;
            } else if (c.word("INIT")) {
                rec.init = true;
            } else if (c.word("FORMAT")) {
                format = rec.init = true;
            } else if (c.word("NOINIT") || c.word("NOFORMAT") || c.word("CHECKSUM") ||
                       c.word("NO_CHECKSUM") || c.word("SKIP") || c.word("NOSKIP") ||
                       c.word("NOREWIND") || c.word("NOUNLOAD")) {
            } else if (c.word("NAME") || c.word("DESCRIPTION") || c.word("MEDIANAME")) {
                if (!c.punct('=') || !c.string(s)) return errors({syntax_error(c.near())});
            } else {
                return errors({syntax_error(c.near())});
            }
        } while (c.punct(','));
    }
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});

    std::lock_guard<std::mutex> g(mu_);
    size_t idx = backups_.size();
    backups_.push_back(rec);
    auto fail = [&](std::vector<uint8_t> why) {
        return errors({why, error(3013, backup_abnormal, 16, 1)});
    };

    database sysdb;
    const database *db = nullptr;
    for (const database &d : databases)
        if (iequals(d.name, rec.database)) db = &d;
    if (!db && system_database(rec.database, sysdb)) db = &sysdb;
    if (iequals(rec.database, "tempdb"))
        return fail(error(3147, "Backup and restore operations are not allowed on database tempdb.",
                          16, 1));
    if (!db)
        return fail(error(911,
                          "Database '" + rec.database +
                              "' does not exist. Make sure that the name is entered correctly.",
                          16, 1));
    if (!db->online)
        return fail(error(
            942, "Database '" + db->name + "' cannot be opened because it is offline.", 14, 1));
    if (express && rec.compression)
        return fail(error(
            1844, "BACKUP DATABASE WITH COMPRESSION is not supported on Express Edition (64-bit).",
            16, 1));
    std::vector<media_set> sets;
    if (media) {
        if (media_error e = media->prepare(rec.path); e != media_error::ok)
            return fail(cannot_open(rec.path, e));
        media_error e = media->read(rec.path, sets);
        // FORMAT writes a new media header over whatever the file held.
        if (e == media_error::not_media && !format) return fail(not_media(rec.path));
        if (e != media_error::ok && e != media_error::not_media && e != media_error::file_not_found)
            return fail(cannot_open(rec.path, e));
        if (e != media_error::ok) sets.clear();
    } else {
        if (!memory_folder_exists(folders, rec.path))
            return fail(cannot_open(rec.path, media_error::path_not_found));
        if (unwritable.count(rec.path))
            return fail(cannot_open(rec.path, media_error::access_denied));
        sets = memory_media_[rec.path];
    }
    if (!rec.init && !sets.empty() && sets.front().compressed != rec.compression) {
        const char *asked = rec.compression ? "COMPRESSION" : "NO_COMPRESSION";
        const char *omit = rec.compression ? "'COMPRESSION'" : "'NO_COMPRESSION'";
        const char *other = rec.compression ? "'NO_COMPRESSION'" : "'COMPRESSION'";
        return fail(
            error(3098,
                  std::string("The backup cannot be performed because '") + asked +
                      "' was requested after the media was formatted with an incompatible "
                      "structure. To append to this media set, either omit " +
                      omit + " or specify " + other +
                      ". Alternatively, you can create a new media set "
                      "by using WITH FORMAT in your BACKUP statement. If you use WITH FORMAT on an "
                      "existing media set, all its backup sets will be overwritten.",
                  16, 1));
    }
    const int position = rec.init ? 1 : static_cast<int>(sets.size()) + 1;
    backups_[idx].position = position;

    // Progress: INFO 3211 + DONE(DONE_MORE), each flushed in a packet of its own.
    std::vector<std::vector<uint8_t>> pieces;
    if (rec.stats > 0) {
        for (int pct = rec.stats;; pct += rec.stats) {
            if (pct > 100) pct = 100;
            pieces.push_back(cat(
                {info(3211, std::to_string(pct) + " percent processed.", 10, 1), done(DONE_MORE)}));
            if (pct == 100) break;
        }
    }
    std::vector<uint8_t> tail;
    int64_t total = 0;
    for (const auto &[logical, pages] : db->files) {
        auto m = info(4035,
                      "Processed " + std::to_string(pages) + " pages for database '" + db->name +
                          "', file '" + logical + "' on file " + std::to_string(position) + ".",
                      10, 1);
        tail.insert(tail.end(), m.begin(), m.end());
        total += pages;
    }
    double secs = std::max(backup_ms, 1) / 1000.0;
    char text[200];
    snprintf(text, sizeof text,
             "BACKUP DATABASE successfully processed %lld pages in %.3f seconds (%.3f MB/sec).",
             static_cast<long long>(total), secs,
             static_cast<double>(total) * 8192.0 / 1048576.0 / secs);
    tail = cat({tail, info(3014, text, 10, 1), done()});
    pieces.push_back(tail);

    auto pk = packet_list(pieces);
    const int progress = static_cast<int>(pieces.size()) - 1;
    const int gap = progress > 0 ? backup_ms / progress : backup_ms;
    plan p;
    size_t k = 0;
    for (int i = 0; i < progress; i++) {
        p.push_back(do_sleep(gap));
        p.push_back(do_send(std::move(pk[k++])));  // each progress piece fits one packet
    }
    if (progress == 0) p.push_back(do_sleep(backup_ms));
    std::vector<uint8_t> totals;
    while (k < pk.size()) totals.insert(totals.end(), pk[k].begin(), pk[k].end()), k++;
    // The end of the message when the statement fails after its progress: the
    // same packet numbering as the totals would have had.
    pieces.pop_back();
    auto failed_end = [pieces](std::initializer_list<std::vector<uint8_t>> why) {
        std::vector<uint8_t> tail;
        for (const auto &t : why) tail.insert(tail.end(), t.begin(), t.end());
        tail = cat({tail, error(3013, backup_abnormal, 16, 1), done(DONE_ERROR)});
        auto list = pieces;
        list.push_back(tail);
        auto all = packet_list(list);
        std::vector<uint8_t> out;
        for (size_t i = pieces.size(); i < all.size(); i++)
            out.insert(out.end(), all[i].begin(), all[i].end());
        return out;
    };
    auto held = hold_end;
    if (held) p.push_back(do_wait(held, hold_end_ms));
    // The set is written before the totals go out, so a client that has read
    // them finds it; a client gone before this point leaves no set.
    media_set set;
    set.database = db->name;
    set.compressed = rec.compression;
    set.copy_only = rec.copy_only;
    set.pages = total;
    const bool init = rec.init;
    const std::string path = rec.path;
    p.push_back(do_send_made([this, idx, path, set, init, held, totals, failed_end]() mutable {
        if (held && !held()) return failed_end({});
        std::lock_guard<std::mutex> lk(mu_);
        set.damaged = damage_next_.erase(path) > 0;
        if (media) {
            std::vector<media_set> file;
            if (!init && media->read(path, file) != media_error::ok) file.clear();
            if (init) file.clear();
            file.push_back(set);
            std::string os_error;
            if (!media->write(path, file, os_error))
                return failed_end(
                    {error(3202, "Write on \"" + path + "\" failed: " + os_error, 16, 1)});
        } else {
            auto &file = memory_media_[path];
            if (init) file.clear();
            file.push_back(set);
        }
        backups_[idx].completed = true;
        return totals;
    }));
    return p;
}

plan sim::verify_answer(const statement &st) {
    // RESTORE VERIFYONLY FROM DISK = 'path' [WITH option [, ...]] [;]
    cursor c{st.tokens};
    c.word("RESTORE");
    c.word("VERIFYONLY");
    std::string path;
    if (!c.word("FROM") || !c.word("DISK") || !c.punct('=') || !c.string(path))
        return errors({syntax_error(c.near())});
    long file = 1;
    if (c.word("WITH")) {
        do {
            long v = 0;
            if (c.word("FILE")) {
                if (!c.punct('=') || !c.number(v)) return errors({syntax_error(c.near())});
                file = v;
            } else if (c.word("STATS")) {
                if (c.punct('=') && !c.number(v)) return errors({syntax_error(c.near())});
            } else if (c.word("CHECKSUM") || c.word("NO_CHECKSUM") || c.word("NOUNLOAD") ||
                       c.word("NOREWIND") || c.word("LOADHISTORY")) {
            } else {
                return errors({syntax_error(c.near())});
            }
        } while (c.punct(','));
    }
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});

    std::lock_guard<std::mutex> g(mu_);
    auto fail = [&](std::vector<uint8_t> why) {
        return errors({why, error(3013, verify_abnormal, 16, 1)});
    };
    std::vector<media_set> sets;
    if (media) {
        media_error e = media->read(path, sets);
        if (e == media_error::not_media) return fail(not_media(path));
        if (e != media_error::ok) return fail(cannot_open(path, e));
    } else {
        if (!memory_folder_exists(folders, path))
            return fail(cannot_open(path, media_error::path_not_found));
        if (unwritable.count(path)) return fail(cannot_open(path, media_error::access_denied));
        auto it = memory_media_.find(path);
        if (it == memory_media_.end() || it->second.empty())
            return fail(cannot_open(path, media_error::file_not_found));
        sets = it->second;
    }
    if (file < 1 || file > static_cast<long>(sets.size()))
        return fail(error(
            4038, "Cannot find file ID " + std::to_string(file) + " on device '" + path + "'.", 16,
            1));
    if (sets[static_cast<size_t>(file - 1)].damaged) return fail(not_media(path));
    return answer(
        cat({info(3262, "The backup set on file " + std::to_string(file) + " is valid.", 10, 1),
             done()}));
}

}  // namespace tsrv
