// msdb's backup history in the simulated SQL Server: the rows a completed
// backup adds, with LSNs that follow the chain rules, and the answers to
// SELECTs over msdb.dbo.backupset and msdb.dbo.backupmediafamily, evaluated
// over those rows as a server would (a small subset of SELECT: TOP, columns,
// CONVERT style 126, a join on media_set_id, WHERE with = / IN and AND,
// GROUP BY one column with MAX(CASE ...), ORDER BY one column).
#include "msdb.h"

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

#include "sim.h"

namespace tsrv {

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Column types of the two tables, as a real server declares them.
enum class ctype { int4, tinyint, numeric25, numeric20, datetime, bit, char1, nvarchar128, nvarchar260, guid };

struct table_col {
    const char *name;
    ctype type;
};

const table_col backupset_cols[] = {
    {"backup_set_id", ctype::int4},         {"media_set_id", ctype::int4},
    {"position", ctype::int4},              {"type", ctype::char1},
    {"first_lsn", ctype::numeric25},        {"last_lsn", ctype::numeric25},
    {"checkpoint_lsn", ctype::numeric25},   {"database_backup_lsn", ctype::numeric25},
    {"backup_start_date", ctype::datetime}, {"backup_finish_date", ctype::datetime},
    {"backup_size", ctype::numeric20},      {"compressed_backup_size", ctype::numeric20},
    {"has_backup_checksums", ctype::bit},   {"is_copy_only", ctype::bit},
    {"database_name", ctype::nvarchar128},  {"last_recovery_fork_guid", ctype::guid},
    {"backup_set_uuid", ctype::guid},
};
const table_col family_cols[] = {
    {"media_set_id", ctype::int4},
    {"family_sequence_number", ctype::tinyint},
    {"physical_device_name", ctype::nvarchar260},
};

// One value of a row: numbers, texts and times, as the column holds them.
struct value {
    ctype type = ctype::int4;
    int64_t num = 0;
    std::string text;
    sim_datetime when;
    bool null = false;
};

bool value_less(const value &a, const value &b) {
    if (a.null || b.null) return a.null && !b.null;
    switch (a.type) {
        case ctype::datetime:
            return a.when.days != b.when.days ? a.when.days < b.when.days : a.when.ticks < b.when.ticks;
        case ctype::char1: case ctype::nvarchar128: case ctype::nvarchar260: case ctype::guid:
            return lower(a.text) < lower(b.text);
        default:
            return a.num < b.num;
    }
}

column column_of(ctype t, const std::string &name) {
    switch (t) {
        case ctype::int4: return col_intn(name, 4);
        case ctype::tinyint: return col_intn(name, 1);
        case ctype::numeric25: return col_numeric(name, 25, 0);
        case ctype::numeric20: return col_numeric(name, 20, 0);
        case ctype::datetime: return col_datetimen(name, 8);
        case ctype::bit: return col_bitn(name);
        case ctype::char1: return col_char(name, 1);
        case ctype::nvarchar128: return col_nvarchar(name, 256);
        case ctype::nvarchar260: return col_nvarchar(name, 520);
        case ctype::guid: return col_guid(name);
    }
    return col_intn(name, 4);
}

std::optional<std::vector<uint8_t>> encode(const value &v) {
    if (v.null) return std::nullopt;
    switch (v.type) {
        case ctype::int4: return v_intn(v.num, 4);
        case ctype::tinyint: return v_intn(v.num, 1);
        case ctype::numeric25: return v_decimal(v.num, 25);
        case ctype::numeric20: return v_decimal(v.num, 20);
        case ctype::datetime: return v_datetimen(v.when.days, v.when.ticks);
        case ctype::bit: return v_bitn(v.num != 0);
        case ctype::char1: return v_varchar(v.text);
        case ctype::nvarchar128: case ctype::nvarchar260: return v_nvarchar(v.text);
        case ctype::guid:
            if (v.text.empty()) return std::nullopt;
            return v_guid(guid_wire(v.text));
    }
    return std::nullopt;
}

// One row of the FROM clause: a set, and with the join one of its devices.
struct source_row {
    const history_set *set;
    size_t family;  // index into devices
};

value set_value(const source_row &r, const std::string &col, bool family_table) {
    const history_set &s = *r.set;
    value v;
    auto num = [&](ctype t, int64_t n) { v.type = t, v.num = n; };
    if (family_table) {
        if (col == "media_set_id") num(ctype::int4, s.media_set_id);
        else if (col == "family_sequence_number") num(ctype::tinyint, static_cast<int64_t>(r.family) + 1);
        else v.type = ctype::nvarchar260, v.text = s.devices[r.family];
        return v;
    }
    if (col == "backup_set_id") num(ctype::int4, s.backup_set_id);
    else if (col == "media_set_id") num(ctype::int4, s.media_set_id);
    else if (col == "position") num(ctype::int4, s.position);
    else if (col == "type") v.type = ctype::char1, v.text = std::string(1, s.type);
    else if (col == "first_lsn") num(ctype::numeric25, s.first_lsn);
    else if (col == "last_lsn") num(ctype::numeric25, s.last_lsn);
    else if (col == "checkpoint_lsn") num(ctype::numeric25, s.checkpoint_lsn);
    else if (col == "database_backup_lsn") num(ctype::numeric25, s.database_backup_lsn);
    else if (col == "backup_start_date") v.type = ctype::datetime, v.when = s.backup_start_date;
    else if (col == "backup_finish_date") v.type = ctype::datetime, v.when = s.backup_finish_date;
    else if (col == "backup_size") num(ctype::numeric20, s.backup_size);
    else if (col == "compressed_backup_size") num(ctype::numeric20, s.compressed_backup_size);
    else if (col == "has_backup_checksums") num(ctype::bit, s.has_backup_checksums);
    else if (col == "is_copy_only") num(ctype::bit, s.is_copy_only);
    else if (col == "last_recovery_fork_guid") v.type = ctype::guid, v.text = s.last_recovery_fork_guid,
                                               v.null = v.text.empty();
    else if (col == "backup_set_uuid") v.type = ctype::guid, v.text = s.backup_set_uuid, v.null = v.text.empty();
    else v.type = ctype::nvarchar128, v.text = s.database_name;
    return v;
}

plan fail_with(std::vector<uint8_t> err) { return answer(cat({err, done(DONE_ERROR)})); }

plan syntax(const std::string &near) {
    return fail_with(error(102, "Incorrect syntax near '" + near + "'.", 15, 1));
}

// The parse of one SELECT over the history tables.
struct query {
    struct colref {
        bool family = false;  // backupmediafamily, else backupset
        std::string col;
    };
    struct item {
        enum kind { plain, iso, max_case } k = plain;
        colref ref;            // plain, iso: the column; max_case: the column whose maximum is taken
        std::string name;      // the result column's name (AS, or the column's own for plain)
        int nchars = 0;        // iso: NVARCHAR(n)
        colref case_col;       // max_case: WHEN case_col = case_lit
        value case_lit;
        bool case_iso = false; // max_case wrapped in CONVERT(NVARCHAR(n), ..., 126)
    };
    struct cond {
        colref ref;
        bool in_online = false;  // IN (SELECT name FROM sys.databases ...): the online user databases
        value lit;
    };
    long top = -1;
    std::vector<item> items;
    bool join = false;
    std::vector<cond> where;
    std::optional<colref> group_by;
    std::optional<colref> order_by;
    bool desc = false;
};

// Cursor over the tokens with the parse rules of this small grammar.
struct parser {
    explicit parser(const std::vector<tsql_token> &tokens) : t(tokens) {}
    const std::vector<tsql_token> &t;
    size_t i = 0;
    std::string bs_alias, mf_alias;
    std::string fail_near, bad_column, bad_object;

    bool at(tsql_token::kind k) const { return t[i].k == k; }
    bool word(const char *w) {
        if (t[i].k == tsql_token::word && lower(t[i].text) == lower(w)) return ++i, true;
        return false;
    }
    bool punct(char c) {
        if (t[i].k == tsql_token::punct && t[i].text.size() == 1 && t[i].text[0] == c) return ++i, true;
        return false;
    }
    bool name(std::string &out) {
        if (t[i].k != tsql_token::word && t[i].k != tsql_token::quoted_ident) return false;
        out = t[i++].text;
        return true;
    }
    bool number(long &out) {
        if (t[i].k != tsql_token::number || t[i].text.find('.') != std::string::npos || t[i].text.size() > 9)
            return false;
        out = std::stol(t[i++].text);
        return true;
    }
    bool fail() {
        if (fail_near.empty()) fail_near = t[i].k == tsql_token::end && i > 0 ? t[i - 1].text : t[i].text;
        return false;
    }
    static bool known(const table_col *cols, size_t n, const std::string &c) {
        for (size_t k = 0; k < n; k++)
            if (lower(cols[k].name) == lower(c)) return true;
        return false;
    }
    // [alias.]column; the alias names one of the tables of the FROM clause.
    bool column(query::colref &out) {
        std::string a, c;
        if (!name(a)) return fail();
        if (punct('.')) {
            if (!name(c)) return fail();
        } else {
            c = a, a.clear();
        }
        c = lower(c);
        bool in_bs = known(backupset_cols, std::size(backupset_cols), c);
        bool in_mf = known(family_cols, std::size(family_cols), c);
        if (!a.empty() && lower(a) == lower(mf_alias) && !mf_alias.empty()) out.family = true;
        else if (!a.empty() && lower(a) == lower(bs_alias)) out.family = false;
        else if (!a.empty()) return bad_column = a + "." + c, false;
        else out.family = !in_bs && in_mf;
        if (out.family ? !in_mf : !in_bs) return bad_column = c, false;
        out.col = c;
        return true;
    }
    bool literal(value &out) {
        if (at(tsql_token::string)) {
            out.type = ctype::nvarchar128;
            out.text = t[i++].text;
            return true;
        }
        long n = 0;
        if (number(n)) {
            out.type = ctype::int4;
            out.num = n;
            return true;
        }
        return fail();
    }
    // FROM msdb.dbo.TABLE [AS] alias
    bool table(const char *want, std::string &alias) {
        std::string db, schema, tab;
        if (!name(db) || !punct('.') || !name(schema) || !punct('.') || !name(tab)) return fail();
        if (lower(db) != "msdb" || lower(schema) != "dbo" || lower(tab) != want)
            return bad_object = db + "." + schema + "." + tab, false;
        word("AS");
        if (at(tsql_token::word) && !word_is_keyword()) name(alias);
        else alias = tab;
        return true;
    }
    bool word_is_keyword() const {
        static const char *const kw[] = {"JOIN", "INNER", "WHERE", "ORDER", "GROUP", "ON"};
        for (const char *k : kw)
            if (lower(t[i].text) == lower(k)) return true;
        return false;
    }
    // The select list is read after FROM is known, so aliases resolve.
    bool item(query::item &it) {
        if (word("CONVERT")) {
            long n = 0;
            if (!punct('(') || !word("NVARCHAR") || !punct('(') || !number(n) || !punct(')') || !punct(','))
                return fail();
            it.nchars = static_cast<int>(n);
            if (word("MAX")) {
                if (!max_case(it)) return false;
                it.case_iso = true;
            } else {
                it.k = query::item::iso;
                if (!column(it.ref)) return false;
            }
            long style = 0;
            if (!punct(',') || !number(style) || style != 126 || !punct(')')) return fail();
        } else if (word("MAX")) {
            if (!max_case(it)) return false;
        } else {
            if (!column(it.ref)) return false;
            it.name = it.ref.col;
        }
        if (word("AS") && !name(it.name)) return fail();
        return true;
    }
    // MAX(CASE WHEN col = lit THEN col END), after the word MAX.
    bool max_case(query::item &it) {
        it.k = query::item::max_case;
        if (!punct('(') || !word("CASE") || !word("WHEN")) return fail();
        if (!column(it.case_col)) return false;
        if (!punct('=') || !literal(it.case_lit) || !word("THEN")) return fail();
        if (!column(it.ref)) return false;
        if (!word("END") || !punct(')')) return fail();
        return true;
    }
    // A subquery after IN: only the listing's own, the online user databases.
    bool online_subquery() {
        if (!punct('(')) return fail();
        int depth = 1;
        bool databases = false;
        while (depth > 0 && !at(tsql_token::end)) {
            if (t[i].k == tsql_token::word && lower(t[i].text) == "databases") databases = true;
            if (punct('(')) depth++;
            else if (punct(')')) depth--;
            else i++;
        }
        if (depth != 0 || !databases) return fail();
        return true;
    }
};

// Parses the statement; on failure the plan to answer with.
std::optional<plan> parse_query(const std::vector<tsql_token> &t, query &q) {
    parser p(t);
    if (!p.word("SELECT")) return syntax(t[0].text);
    if (p.word("TOP")) {
        bool paren = p.punct('(');
        if (!p.number(q.top) || (paren && !p.punct(')'))) return syntax(t[p.i].text);
    }
    // FROM first (aliases), then back to the select list.
    size_t list_at = p.i, depth = 0, from_at = 0;
    for (size_t k = p.i; t[k].k != tsql_token::end; k++) {
        if (t[k].k == tsql_token::punct && t[k].text == "(") depth++;
        if (t[k].k == tsql_token::punct && t[k].text == ")") depth--;
        if (depth == 0 && t[k].k == tsql_token::word && lower(t[k].text) == "from") {
            from_at = k;
            break;
        }
    }
    if (from_at == 0) return syntax(t[list_at].text);
    p.i = from_at + 1;
    auto object_error = [&]() -> plan {
        if (!p.bad_object.empty())
            return fail_with(error(208, "Invalid object name '" + p.bad_object + "'.", 16, 1));
        if (!p.bad_column.empty())
            return fail_with(error(207, "Invalid column name '" + p.bad_column + "'.", 16, 1));
        return syntax(p.fail_near.empty() ? t[p.i].text : p.fail_near);
    };
    if (!p.table("backupset", p.bs_alias)) return object_error();
    p.word("INNER");
    if (p.word("JOIN")) {
        if (!p.table("backupmediafamily", p.mf_alias)) return object_error();
        query::colref a, b;
        if (!p.word("ON") || !p.column(a) || !p.punct('=') || !p.column(b)) return object_error();
        if (a.col != "media_set_id" || b.col != "media_set_id" || a.family == b.family) return syntax("ON");
        q.join = true;
    }
    if (p.word("WHERE")) {
        do {
            query::cond c;
            if (!p.column(c.ref)) return object_error();
            if (p.word("IN")) {
                if (!p.online_subquery()) return object_error();
                c.in_online = true;
            } else if (!p.punct('=') || !p.literal(c.lit)) {
                return object_error();
            }
            if (c.ref.family && !q.join) return object_error();
            q.where.push_back(c);
        } while (p.word("AND"));
    }
    if (p.word("GROUP")) {
        query::colref g;
        if (!p.word("BY") || !p.column(g)) return object_error();
        q.group_by = g;
    }
    if (p.word("ORDER")) {
        query::colref o;
        if (!p.word("BY") || !p.column(o)) return object_error();
        q.order_by = o;
        if (p.word("DESC")) q.desc = true;
        else p.word("ASC");
    }
    p.punct(';');
    if (!p.at(tsql_token::end)) return syntax(t[p.i].text);
    size_t end_at = p.i;
    p.i = list_at;
    do {
        query::item it;
        if (!p.item(it)) return object_error();
        if (it.ref.family && !q.join) return object_error();
        q.items.push_back(it);
    } while (p.punct(','));
    if (p.i != from_at) return syntax(t[p.i].text);
    p.i = end_at;
    bool aggregate = false;
    for (const auto &it : q.items) aggregate = aggregate || it.k == query::item::max_case;
    if (aggregate && !q.group_by) return syntax("MAX");
    for (const auto &it : q.items) {
        if (q.group_by && it.k != query::item::max_case &&
            (it.ref.col != q.group_by->col || it.ref.family != q.group_by->family))
            return fail_with(error(8120,
                                   "Column 'msdb.dbo.backupset." + it.ref.col +
                                       "' is invalid in the select list because it is not contained in "
                                       "either an aggregate function or the GROUP BY clause.",
                                   16, 1));
    }
    return std::nullopt;
}

ctype col_type(const query::colref &r) {
    const table_col *cols = r.family ? family_cols : backupset_cols;
    size_t n = r.family ? std::size(family_cols) : std::size(backupset_cols);
    for (size_t k = 0; k < n; k++)
        if (r.col == cols[k].name) return cols[k].type;
    return ctype::int4;
}

bool equal(const value &a, const value &b) {
    if (a.null || b.null) return false;
    bool a_text = a.type == ctype::char1 || a.type == ctype::nvarchar128 || a.type == ctype::nvarchar260;
    bool b_text = b.type == ctype::char1 || b.type == ctype::nvarchar128 || b.type == ctype::nvarchar260;
    if (a_text != b_text) return false;  // the sim does not convert between kinds
    return a_text ? lower(a.text) == lower(b.text) : a.num == b.num;
}

value iso_value(const value &v, int nchars) {
    value out;
    out.type = ctype::nvarchar128;
    out.null = v.null;
    if (!v.null) out.text = datetime_iso(v.when).substr(0, static_cast<size_t>(nchars));
    return out;
}

}  // namespace

sim_datetime datetime_from_unix_ms(int64_t unix_ms) {
    int64_t secs = unix_ms / 1000 + 2208988800LL;  // 1900-01-01 to 1970-01-01: 25567 days
    sim_datetime t;
    t.days = static_cast<int32_t>(secs / 86400);
    int64_t ms = (secs % 86400) * 1000 + unix_ms % 1000;
    t.ticks = static_cast<uint32_t>((ms * 3 + 5) / 10);  // 1/300 s, rounded
    if (t.ticks >= 86400u * 300u) t.days++, t.ticks = 0;  // rounded up into the next day
    return t;
}

std::string datetime_iso(const sim_datetime &t) {
    // Days since 1900-01-01 to a civil date (proleptic Gregorian).
    // Days since 0000-03-01, through the 1970 epoch (25567 days after 1900-01-01).
    int64_t z = t.days - 25567 + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y++;
    int64_t ms = (static_cast<int64_t>(t.ticks) * 10 + 1) / 3;  // DATETIME shows .000, .003, .007
    char buf[40];
    int n = snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                     static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(ms / 3600000),
                     static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60));
    if (ms % 1000 != 0 && n > 0)
        snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%03lld", static_cast<long long>(ms % 1000));
    return buf;
}

bool reads_backup_history(const std::vector<tsql_token> &t) {
    for (size_t i = 0; i + 4 < t.size(); i++)
        if (t[i].k == tsql_token::word && lower(t[i].text) == "msdb" && t[i + 1].text == "." &&
            lower(t[i + 2].text) == "dbo" && t[i + 3].text == "." &&
            (lower(t[i + 4].text) == "backupset" || lower(t[i + 4].text) == "backupmediafamily"))
            return true;
    return false;
}

bool history_query_parses(const std::vector<tsql_token> &t) {
    query q;
    return !parse_query(t, q).has_value();
}

plan msdb_denied_answer() {
    return fail_with(error(229, "The SELECT permission was denied on the object 'backupset', database 'msdb', schema 'dbo'.",
                           14, 5));
}

plan history_answer(const std::vector<history_set> &sets, const std::vector<tsql_token> &t,
                    const std::vector<std::string> &online_user_databases) {
    query q;
    if (auto failed = parse_query(t, q)) return *failed;

    std::vector<source_row> rows;
    for (const auto &s : sets) {
        if (!q.join) {
            rows.push_back({&s, 0});
            continue;
        }
        for (size_t f = 0; f < s.devices.size(); f++) rows.push_back({&s, f});
    }
    auto get = [](const source_row &r, const query::colref &c) { return set_value(r, c.col, c.family); };
    std::vector<source_row> kept;
    for (const auto &r : rows) {
        bool ok = true;
        for (const auto &c : q.where) {
            value v = get(r, c.ref);
            if (c.in_online) {
                bool found = false;
                for (const auto &n : online_user_databases) found = found || lower(n) == lower(v.text);
                ok = ok && found;
            } else {
                ok = ok && equal(v, c.lit);
            }
        }
        if (ok) kept.push_back(r);
    }

    std::vector<column> meta;
    for (const auto &it : q.items) {
        if (it.k == query::item::iso || (it.k == query::item::max_case && it.case_iso))
            meta.push_back(col_nvarchar(it.name, static_cast<uint16_t>(2 * it.nchars)));
        else
            meta.push_back(column_of(col_type(it.ref), it.name));
    }

    std::vector<std::vector<value>> out;
    bool nulls_eliminated = false;
    if (q.group_by) {
        std::vector<std::pair<value, std::vector<source_row>>> groups;
        for (const auto &r : kept) {
            value g = get(r, *q.group_by);
            auto it = std::find_if(groups.begin(), groups.end(), [&](const auto &x) { return equal(x.first, g); });
            if (it == groups.end()) groups.push_back({g, {r}});
            else it->second.push_back(r);
        }
        for (const auto &[g, members] : groups) {
            std::vector<value> line;
            for (const auto &it : q.items) {
                if (it.k != query::item::max_case) {
                    line.push_back(g);
                    continue;
                }
                value best;
                best.type = col_type(it.ref);
                best.null = true;
                for (const auto &r : members) {
                    if (!equal(get(r, it.case_col), it.case_lit)) {
                        nulls_eliminated = true;  // CASE without ELSE gave NULL here
                        continue;
                    }
                    value v = get(r, it.ref);
                    if (best.null || value_less(best, v)) best = v;
                }
                line.push_back(it.case_iso ? iso_value(best, it.nchars) : best);
            }
            out.push_back(line);
        }
    } else {
        if (q.order_by) {
            std::stable_sort(kept.begin(), kept.end(), [&](const source_row &a, const source_row &b) {
                value va = get(a, *q.order_by), vb = get(b, *q.order_by);
                return q.desc ? value_less(vb, va) : value_less(va, vb);
            });
        }
        for (const auto &r : kept) {
            if (q.top >= 0 && static_cast<long>(out.size()) >= q.top) break;
            std::vector<value> line;
            for (const auto &it : q.items) {
                value v = get(r, it.ref);
                line.push_back(it.k == query::item::iso ? iso_value(v, it.nchars) : v);
            }
            out.push_back(line);
        }
    }

    std::vector<uint8_t> b = colmetadata(meta);
    for (const auto &line : out) {
        std::vector<std::optional<std::vector<uint8_t>>> cells;
        bool any_null = false;
        for (const auto &v : line) {
            cells.push_back(encode(v));
            any_null = any_null || v.null;
        }
        std::vector<uint8_t> r;
        if (any_null) {
            r = nbcrow(cells.size(), cells);
        } else {
            std::vector<std::vector<uint8_t>> plain;
            for (auto &c : cells) plain.push_back(*c);
            r = row(plain);
        }
        b.insert(b.end(), r.begin(), r.end());
    }
    if (nulls_eliminated) {
        auto w = info(8153, "Warning: Null value is eliminated by an aggregate or other SET operation.", 0, 1);
        b.insert(b.end(), w.begin(), w.end());
    }
    auto d = done(DONE_COUNT, CURCMD_SELECT, out.size());
    b.insert(b.end(), d.begin(), d.end());
    return answer(b);
}

// ---------------------------------------------------------------- the sim's answers

std::vector<history_set> sim::history_locked() const {
    std::vector<history_set> out;
    for (const backup_record &r : backups_) {
        if (!r.completed) continue;
        history_set h;
        h.backup_set_id = r.backup_set_id;
        h.media_set_id = r.media_set_id;
        h.position = r.position;
        h.type = r.type;
        h.database_name = r.database;
        for (const database &d : databases)
            if (lower(d.name) == lower(r.database)) h.database_name = d.name;  // the catalog's spelling
        h.first_lsn = static_cast<int64_t>(r.first_lsn);
        h.last_lsn = static_cast<int64_t>(r.last_lsn);
        h.checkpoint_lsn = static_cast<int64_t>(r.checkpoint_lsn);
        h.database_backup_lsn = static_cast<int64_t>(r.database_backup_lsn);
        h.backup_start_date = datetime_from_unix_ms(r.started_ms);
        h.backup_finish_date = datetime_from_unix_ms(r.finished_ms);
        h.backup_size = r.backup_size;
        h.compressed_backup_size = r.compressed_backup_size;
        h.has_backup_checksums = r.checksum;
        h.is_copy_only = r.copy_only;
        h.devices = r.devices;
        h.last_recovery_fork_guid = r.fork_guid;
        h.backup_set_uuid = r.set_guid;
        out.push_back(h);
    }
    std::sort(out.begin(), out.end(),
              [](const history_set &a, const history_set &b) { return a.backup_set_id < b.backup_set_id; });
    return out;
}

std::vector<history_set> sim::history() const {
    std::lock_guard<std::mutex> g(mu_);
    return history_locked();
}

bool sim::has_availability_groups() const { return std::atoi(version.c_str()) >= 11; }

std::vector<std::string> sim::online_user_databases() const {
    std::vector<std::string> names;
    for (const database &d : databases)
        if (d.state_online()) names.push_back(d.name);
    return names;
}

plan sim::history_select_answer(const statement &st) {
    if (!reads_backup_history(st.tokens)) return unmatched(st);
    if (msdb_unreadable) return msdb_denied_answer();
    if (!history_query_parses(st.tokens)) return select_answer(st);
    std::lock_guard<std::mutex> g(mu_);
    return history_answer(history_locked(), st.tokens, online_user_databases());
}

plan sim::database_state_answer(const statement &) {
    // sys.databases: name sysname NOT NULL, state_desc NVARCHAR(60), is_read_only BIT.
    column name = col_nvarchar("name", 256);
    name.flags = 0x0000;
    std::vector<uint8_t> b = colmetadata({name, col_nvarchar("state_desc", 120), col_bitn("is_read_only")});
    uint64_t n = 0;
    for (const database &d : databases) {
        if (!d.state_online()) continue;
        auto r = row({v_nvarchar(d.name), v_nvarchar("ONLINE"), v_bitn(d.read_only)});
        b.insert(b.end(), r.begin(), r.end());
        n++;
    }
    auto d = done(DONE_COUNT, CURCMD_SELECT, n);
    b.insert(b.end(), d.begin(), d.end());
    return answer(b);
}

namespace {

plan no_fn_hadr() {
    // What SQL Server 2008 R2 and older say to the name.
    return answer(cat({error(4121,
                             "Cannot find either column \"sys\" or the user-defined function or aggregate "
                             "\"sys.fn_hadr_backup_is_preferred_replica\", or the name is ambiguous.",
                             16, 1),
                       done(DONE_ERROR)}));
}

}  // namespace

plan sim::preferred_replicas_answer(const statement &) {
    if (!has_availability_groups()) return no_fn_hadr();
    column name = col_nvarchar("name", 256);
    name.flags = 0x0000;
    std::vector<uint8_t> b = colmetadata({name, col_bitn("")});
    uint64_t n = 0;
    for (const database &d : databases) {
        if (!d.state_online()) continue;
        auto r = row({v_nvarchar(d.name), v_bitn(!not_preferred.count(lower(d.name)))});
        b.insert(b.end(), r.begin(), r.end());
        n++;
    }
    auto d = done(DONE_COUNT, CURCMD_SELECT, n);
    b.insert(b.end(), d.begin(), d.end());
    return answer(b);
}

plan sim::preferred_replica_answer(const statement &st) {
    if (!has_availability_groups()) return no_fn_hadr();
    if (st.holes[0].k != tsql_token::string) return unmatched(st);
    const std::string asked = lower(st.holes[0].text);
    bool known = false;
    for (const database &d : databases) known = known || lower(d.name) == asked;
    // 1 for a database outside any availability group; NULL for a name
    // that is no database.
    std::vector<uint8_t> r = known ? row({v_bitn(!not_preferred.count(asked))}) : nbcrow(1, {std::nullopt});
    return answer(cat({colmetadata({col_bitn("")}), r, done(DONE_COUNT, CURCMD_SELECT, 1)}));
}

}  // namespace tsrv
