// The SELECT engine of the simulated server. A SELECT is read into a tree
// (what does not parse is 102 or 156 at the token the parser stopped on),
// its objects and columns bound to the catalogue (208, 207, 209, 4104, 8120)
// and every result column typed as a real server types it; the tree is then
// written as SQLite's SQL, run over the catalogue's rows in an in-memory
// SQLite database of its own, and the rows are encoded with the sim's
// encoders. T-SQL's conversions, date arithmetic and string forms are
// functions registered with SQLite, so they fail with the server's errors
// (245, 241, 8134, 8115). Builds plans only.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "batch.h"
#include "msdb.h"
#include "sim.h"
#include "sim_text.h"
#include "sql_engine.h"

namespace tsrv {

namespace sqlcat {

bool parse_type(const std::string &name_in, int len, int prec, int scale, bool has_args,
                sqltype &out) {
    std::string n;
    for (char ch : name_in) n += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out = sqltype{};
    struct fixed {
        const char *name;
        tkind k;
    };
    static const fixed fixed_types[] = {
        {"bit", tkind::bit},         {"tinyint", tkind::tinyint},   {"smallint", tkind::smallint},
        {"int", tkind::int4},        {"integer", tkind::int4},      {"bigint", tkind::bigint},
        {"float", tkind::float8},    {"real", tkind::real4},        {"money", tkind::money},
        {"datetime", tkind::datetime}, {"date", tkind::date},       {"uniqueidentifier", tkind::guid},
        {"sql_variant", tkind::variant},
    };
    for (const fixed &f : fixed_types)
        if (n == f.name) {
            out.k = f.k;
            return true;
        }
    if (n == "sysname") {
        out.k = tkind::nvarchar;
        out.len = 128;
        return true;
    }
    if (n == "numeric" || n == "decimal") {
        out.k = tkind::numeric;
        out.prec = has_args ? prec : 18;
        out.scale = has_args ? scale : 0;
        return out.prec >= 1 && out.prec <= 38 && out.scale >= 0 && out.scale <= out.prec;
    }
    struct sized {
        const char *name;
        tkind k;
        int max;
    };
    static const sized sized_types[] = {{"char", tkind::chr, 8000},
                                        {"varchar", tkind::varchar, 8000},
                                        {"nchar", tkind::nchar, 4000},
                                        {"nvarchar", tkind::nvarchar, 4000},
                                        {"varbinary", tkind::varbinary, 8000}};
    for (const sized &s : sized_types)
        if (n == s.name) {
            out.k = s.k;
            // (MAX) is answered as the largest sized column.
            out.len = !has_args ? 30 : len < 0 ? s.max : len;
            return out.len >= 1 && out.len <= s.max;
        }
    return false;
}

bool is_string(const sqltype &t) {
    return t.k == tkind::chr || t.k == tkind::varchar || t.k == tkind::nchar ||
           t.k == tkind::nvarchar;
}
bool is_unicode(const sqltype &t) { return t.k == tkind::nchar || t.k == tkind::nvarchar; }
bool is_integer(const sqltype &t) {
    return t.k == tkind::tinyint || t.k == tkind::smallint || t.k == tkind::int4 ||
           t.k == tkind::bigint || t.k == tkind::bit;
}
bool is_exact_numeric(const sqltype &t) {
    return is_integer(t) || t.k == tkind::numeric || t.k == tkind::money;
}
bool is_numeric_kind(const sqltype &t) {
    return is_exact_numeric(t) || t.k == tkind::float8 || t.k == tkind::real4;
}

}  // namespace sqlcat

namespace {

using namespace sqlcat;
using simtext::iequals;
using simtext::lower;

// ---------------------------------------------------------------- errors

struct sql_error {
    int number = 0;
    uint8_t cls = 16, state = 1;
    std::string text;
};

// ---------------------------------------------------------------- the tree

struct select_ast;

struct expr {
    enum kind {
        lit_int, lit_dec, lit_str, lit_null, column, global, neg, bitnot, binary, func, cast,
        kase, in_list, in_sub, exists, between, like, is_null, subquery, compare, logic, lnot
    } k = lit_null;
    std::string text;                // literal, operator, function or @@ name (lower case)
    bool national = false, negated = false, distinct = false, star = false, try_ = false;
    std::vector<std::string> parts;  // column: the name's parts
    std::vector<expr> args;
    sqltype to;                      // cast
    std::shared_ptr<select_ast> sub;
    bool has_else = false, simple_case = false;
    std::vector<expr> partition, order;  // OVER (PARTITION BY ... ORDER BY ...)
    std::vector<bool> order_desc;
    bool over = false;
    size_t tok = 0;
};

struct select_item {
    bool star = false;
    std::vector<std::string> star_qual;
    expr e;
    std::string alias;
    bool has_alias = false;
};

struct table_ref {
    std::vector<std::string> parts;
    std::string alias;
    std::shared_ptr<select_ast> derived;
    std::string join;  // "", "inner", "left", "right", "full", "cross"
    std::optional<expr> on;
    size_t tok = 0;
};

struct select_ast {
    bool distinct = false;
    std::optional<expr> top;
    std::vector<select_item> items;
    std::vector<table_ref> from;  // in order; join says how each joins the ones before
    std::optional<expr> where, having;
    std::vector<expr> group_by;
    std::vector<std::pair<std::string, std::shared_ptr<select_ast>>> compound;  // UNION ...
    std::vector<expr> order_by;
    std::vector<bool> order_desc;
    std::optional<expr> offset, fetch;
};

// ---------------------------------------------------------------- the parser

// T-SQL's reserved words: never an alias, and "Incorrect syntax near the keyword".
bool reserved(const tsql_token &t) {
    if (t.k != tsql_token::word) return false;
    static const char *const words[] = {
        "add", "all", "alter", "and", "any", "as", "asc", "backup", "begin", "between", "break",
        "browse", "bulk", "by", "cascade", "case", "check", "checkpoint", "close", "clustered",
        "coalesce", "collate", "column", "commit", "compute", "constraint", "contains",
        "continue", "convert", "create", "cross", "current", "current_date", "current_time",
        "current_timestamp", "current_user", "cursor", "database", "dbcc", "deallocate",
        "declare", "default", "delete", "deny", "desc", "distinct", "distributed", "double",
        "drop", "else", "end", "errlvl", "escape", "except", "exec", "execute", "exists", "exit",
        "external", "fetch", "file", "fillfactor", "for", "foreign", "freetext", "from", "full",
        "function", "goto", "grant", "group", "having", "holdlock", "identity", "if", "in",
        "index", "inner", "insert", "intersect", "into", "is", "join", "key", "kill", "left",
        "like", "lineno", "merge", "national", "nocheck", "nonclustered", "not", "null",
        "nullif", "of", "off", "offsets", "on", "open", "option", "or", "order", "outer", "over",
        "percent", "pivot", "plan", "primary", "print", "proc", "procedure", "public",
        "raiserror", "read", "readtext", "reconfigure", "references", "replication", "restore",
        "restrict", "return", "revert", "revoke", "right", "rollback", "rowcount", "rowguidcol",
        "rule", "save", "schema", "select", "session_user", "set", "setuser", "shutdown", "some",
        "statistics", "system_user", "table", "tablesample", "textsize", "then", "to", "top",
        "tran", "transaction", "trigger", "truncate", "try_convert", "union", "unique",
        "unpivot", "update", "updatetext", "use", "user", "values", "varying", "view", "waitfor",
        "when", "where", "while", "with", "writetext"};
    const std::string l = lower(t.text);
    for (const char *w : words)
        if (l == w) return true;
    return false;
}

struct parser {
    const std::vector<tsql_token> &t;
    size_t i = 0;
    int depth = 0;  // nested expressions and queries, bounded as a server bounds them
    bool failed = false;
    size_t fail_at = 0;
    std::string unsupported;  // a valid form the engine does not evaluate
    std::optional<sql_error> early;  // an error the parser itself reports (137)

    explicit parser(const std::vector<tsql_token> &tokens) : t(tokens) {}

    const tsql_token &cur() const { return t[i]; }
    const tsql_token &peek(size_t n = 1) const {
        size_t j = i + n;
        return j < t.size() ? t[j] : t.back();
    }
    bool at_end() const { return t[i].k == tsql_token::end; }
    bool is_word(const char *w, size_t n = 0) const {
        const tsql_token &x = n ? peek(n) : cur();
        return x.k == tsql_token::word && iequals(x.text, w);
    }
    bool is_punct(char c, size_t n = 0) const {
        const tsql_token &x = n ? peek(n) : cur();
        return x.k == tsql_token::punct && x.text.size() == 1 && x.text[0] == c;
    }
    bool word(const char *w) {
        if (!is_word(w)) return false;
        i++;
        return true;
    }
    bool punct(char c) {
        if (!is_punct(c)) return false;
        i++;
        return true;
    }
    bool fail() {
        if (!failed) failed = true, fail_at = i;
        return false;
    }
    bool need_word(const char *w) { return word(w) || fail(); }
    bool need_punct(char c) { return punct(c) || fail(); }
    // BY expr [ASC | DESC] [, ...], after ORDER.
    bool order_by_list(std::vector<expr> &by, std::vector<bool> &desc) {
        if (!need_word("by")) return false;
        do {
            expr o;
            if (!scalar(o)) return false;
            bool down = false;
            if (word("desc"))
                down = true;
            else
                word("asc");
            by.push_back(o);
            desc.push_back(down);
        } while (punct(','));
        return true;
    }
    bool is_name() const {
        return (cur().k == tsql_token::word && cur().text[0] != '@' && !reserved(cur())) ||
               cur().k == tsql_token::quoted_ident;
    }
    bool name(std::string &out) {
        if (!is_name()) return fail();
        out = t[i++].text;
        return true;
    }
    // name[.name...]; "db..name" gives an empty middle part.
    bool multipart(std::vector<std::string> &parts) {
        std::string n;
        if (!name(n)) return false;
        parts.push_back(n);
        while (is_punct('.') && !is_punct('*', 1)) {
            i++;
            if (is_punct('.')) {
                parts.push_back("");
                continue;
            }
            if (!name(n)) return false;
            parts.push_back(n);
        }
        return parts.size() <= 4 || fail();
    }

    // ------------------------------------------------ SELECT

    bool select(select_ast &s, bool top_level) {
        if (!select_core(s)) return false;
        while (is_word("union") || is_word("except") || is_word("intersect")) {
            std::string op = lower(t[i++].text);
            if (op == "union" && word("all")) op = "union all";
            auto next = std::make_shared<select_ast>();
            const bool paren = punct('(');
            if (!select_core(*next)) return false;
            if (paren && !need_punct(')')) return false;
            s.compound.push_back({op, next});
        }
        if (word("order")) {
            if (!order_by_list(s.order_by, s.order_desc)) return false;
            if (word("offset")) {
                expr o;
                if (!scalar(o)) return false;
                if (!word("rows") && !word("row")) return fail();
                s.offset = o;
                if (word("fetch")) {
                    if (!word("next") && !word("first")) return fail();
                    expr f;
                    if (!scalar(f)) return false;
                    if (!word("rows") && !word("row")) return fail();
                    if (!need_word("only")) return false;
                    s.fetch = f;
                }
            }
        }
        if (top_level) {
            if (is_word("for") || is_word("option")) {
                unsupported = "FOR/OPTION";
                return true;
            }
            punct(';');
            if (!at_end()) return fail();
        }
        return true;
    }

    bool select_core(select_ast &s) {
        if (!need_word("select")) return false;
        if (word("distinct"))
            s.distinct = true;
        else
            word("all");
        if (word("top")) {
            expr n;
            if (punct('(')) {
                if (!scalar(n) || !need_punct(')')) return false;
            } else if (cur().k == tsql_token::number) {
                n.k = expr::lit_int;
                n.text = t[i++].text;
            } else {
                return fail();
            }
            if (is_word("percent") || (is_word("with") && is_word("ties", 1))) {
                unsupported = "TOP PERCENT / WITH TIES";
                i += is_word("percent") ? 1 : 2;
            }
            s.top = n;
        }
        do {
            select_item it;
            if (is_punct('*')) {
                i++;
                it.star = true;
            } else if (is_name() && is_punct('.', 1) && (is_punct('*', 2) || is_punct('.', 2) ||
                                                         true) &&
                       star_ahead()) {
                std::vector<std::string> q;
                if (!multipart(q) || !need_punct('.') || !need_punct('*')) return false;
                it.star = true;
                it.star_qual = q;
            } else if (is_name() && is_punct('=', 1) && !is_punct('=', 2)) {
                it.alias = t[i].text;
                it.has_alias = true;
                i += 2;
                if (!scalar(it.e)) return false;
            } else {
                if (!scalar(it.e)) return false;
                if (word("as")) {
                    if (cur().k == tsql_token::string || is_name())
                        it.alias = t[i++].text;
                    else
                        return fail();
                    it.has_alias = true;
                } else if (is_name() || cur().k == tsql_token::string) {
                    it.alias = t[i++].text;
                    it.has_alias = true;
                }
            }
            s.items.push_back(it);
        } while (punct(','));
        if (is_word("into")) {
            unsupported = "SELECT INTO";
            return fail();
        }
        if (word("from")) {
            if (!table_source(s, "")) return false;
            for (;;) {
                if (punct(',')) {
                    if (!table_source(s, "cross")) return false;
                    continue;
                }
                std::string j;
                if (word("join"))
                    j = "inner";
                else if (is_word("inner") && is_word("join", 1))
                    i += 2, j = "inner";
                else if ((is_word("left") || is_word("right") || is_word("full")) &&
                         (is_word("join", 1) || (is_word("outer", 1) && is_word("join", 2)))) {
                    j = lower(t[i].text);
                    i += is_word("outer", 1) ? 3 : 2;
                } else if (is_word("cross") && is_word("join", 1)) {
                    i += 2, j = "cross";
                } else if ((is_word("cross") || is_word("outer")) && is_word("apply", 1)) {
                    unsupported = "APPLY";
                    return fail();
                } else {
                    break;
                }
                if (!table_source(s, j)) return false;
                if (j != "cross") {
                    if (!need_word("on")) return false;
                    expr on;
                    if (!condition(on)) return false;
                    s.from.back().on = on;
                }
            }
        }
        if (word("where")) {
            expr w;
            if (!condition(w)) return false;
            s.where = w;
        }
        if (word("group")) {
            if (!need_word("by")) return false;
            do {
                expr g;
                if (!scalar(g)) return false;
                s.group_by.push_back(g);
            } while (punct(','));
        }
        if (word("having")) {
            expr h;
            if (!condition(h)) return false;
            s.having = h;
        }
        return true;
    }

    bool star_ahead() const {
        size_t j = i;
        while (j + 1 < t.size() && (t[j].k == tsql_token::word || t[j].k == tsql_token::quoted_ident) &&
               t[j + 1].k == tsql_token::punct && t[j + 1].text == ".") {
            if (j + 2 < t.size() && t[j + 2].k == tsql_token::punct && t[j + 2].text == "*")
                return true;
            j += 2;
        }
        return false;
    }

    bool table_source(select_ast &s, const std::string &join) {
        table_ref r;
        r.join = join;
        r.tok = i;
        if (punct('(')) {
            r.derived = std::make_shared<select_ast>();
            if (!select(*r.derived, false) || !need_punct(')')) return false;
            word("as");
            if (!name(r.alias)) return false;  // a derived table needs its alias
        } else {
            if (!multipart(r.parts)) return false;
            if (word("as")) {
                if (!name(r.alias)) return false;
            } else if (is_name()) {
                r.alias = t[i++].text;
            }
            if (is_word("with") && is_punct('(', 1)) {  // table hints: read as they are
                i += 2;
                while (!at_end() && !is_punct(')')) i++;
                if (!need_punct(')')) return false;
            }
        }
        s.from.push_back(std::move(r));
        return true;
    }

    // ------------------------------------------------ search conditions

    // operand [kw operand ...], grouped from the left: a OR b OR c is (a OR b) OR c.
    bool logic_chain(expr &e, const char *kw, const char *text, bool (parser::*operand)(expr &)) {
        if (!(this->*operand)(e)) return false;
        while (word(kw)) {
            expr r;
            if (!(this->*operand)(r)) return false;
            expr n;
            n.k = expr::logic;
            n.text = text;
            n.args = {e, r};
            e = n;
        }
        return true;
    }
    bool condition(expr &e) {
        nesting n(*this);
        if (n.too_deep()) return false;
        return logic_chain(e, "or", "OR", &parser::conjunction);
    }
    bool conjunction(expr &e) { return logic_chain(e, "and", "AND", &parser::negation); }
    bool negation(expr &e) {
        nesting n(*this);
        if (n.too_deep()) return false;
        if (word("not")) {
            expr inner;
            if (!negation(inner)) return false;
            e.k = expr::lnot;
            e.args = {inner};
            return true;
        }
        return predicate(e);
    }
    bool predicate(expr &e) {
        if (word("exists")) {
            e.k = expr::exists;
            e.sub = std::make_shared<select_ast>();
            return need_punct('(') && select(*e.sub, false) && need_punct(')');
        }
        if (is_punct('(') && !is_word("select", 1)) {
            // A parenthesised condition, unless it is the start of a value.
            const size_t save = i;
            const bool save_failed = failed;
            i++;
            expr inner;
            if (condition(inner) && punct(')') && !value_continues()) {
                e = inner;
                return true;
            }
            i = save;
            failed = save_failed;
        }
        expr l;
        if (!scalar(l)) return false;
        const size_t at = i;
        bool neg = false;
        if (is_word("not") && (is_word("in", 1) || is_word("like", 1) || is_word("between", 1)))
            i++, neg = true;
        if (word("is")) {
            e.k = expr::is_null;
            e.negated = word("not");
            e.args = {l};
            return need_word("null");
        }
        if (word("in")) {
            e.negated = neg;
            if (!need_punct('(')) return false;
            if (is_word("select")) {
                e.k = expr::in_sub;
                e.sub = std::make_shared<select_ast>();
                e.args = {l};
                return select(*e.sub, false) && need_punct(')');
            }
            e.k = expr::in_list;
            e.args = {l};
            do {
                expr x;
                if (!scalar(x)) return false;
                e.args.push_back(x);
            } while (punct(','));
            return need_punct(')');
        }
        if (word("like")) {
            e.k = expr::like;
            e.negated = neg;
            expr p;
            if (!scalar(p)) return false;
            e.args = {l, p};
            if (word("escape")) {
                expr x;
                if (!scalar(x)) return false;
                e.args.push_back(x);
            }
            return true;
        }
        if (word("between")) {
            e.k = expr::between;
            e.negated = neg;
            expr a, b;
            if (!scalar(a) || !need_word("and") || !scalar(b)) return false;
            e.args = {l, a, b};
            return true;
        }
        std::string op;
        if (comparison(op)) {
            e.k = expr::compare;
            e.text = op;
            expr r;
            if (is_word("all") || is_word("any") || is_word("some")) {
                unsupported = "ALL/ANY";
                return fail();
            }
            if (!scalar(r)) return false;
            e.args = {l, r};
            return true;
        }
        i = at;
        return fail();
    }
    bool value_continues() const {
        if (cur().k != tsql_token::punct) return false;
        const char c = cur().text[0];
        return std::strchr("=<>!+-*/%&|^", c) != nullptr;
    }
    bool comparison(std::string &op) {
        if (cur().k != tsql_token::punct) return false;
        const char c = cur().text[0];
        if (c == '=') return i++, op = "=", true;
        if (c == '<') {
            i++;
            if (punct('=')) return op = "<=", true;
            if (punct('>')) return op = "<>", true;
            return op = "<", true;
        }
        if (c == '>') {
            i++;
            if (punct('=')) return op = ">=", true;
            return op = ">", true;
        }
        if (c == '!' && (is_punct('=', 1) || is_punct('<', 1) || is_punct('>', 1))) {
            const char d = peek().text[0];
            i += 2;
            op = d == '=' ? "<>" : d == '<' ? ">=" : "<=";
            return true;
        }
        return false;
    }

    // ------------------------------------------------ values

    // Counts one level of nesting for its scope; false (with 191) past the limit.
    struct nesting {
        parser &p;
        explicit nesting(parser &q) : p(q) { p.depth++; }
        ~nesting() { p.depth--; }
        bool too_deep() {
            if (p.depth <= 128) return false;
            if (!p.early)
                p.early = sql_error{191, 15, 1,
                                    "Some part of your SQL statement is nested too deeply. "
                                    "Rewrite the query or break it up into smaller queries."};
            return !p.fail();
        }
    };

    bool scalar(expr &e) {
        nesting n(*this);
        if (n.too_deep()) return false;
        if (!term(e)) return false;
        while (cur().k == tsql_token::punct && std::strchr("+-&|^", cur().text[0]) &&
               cur().text.size() == 1)
            if (!binary_step(e, &parser::term)) return false;
        return true;
    }
    bool term(expr &e) {
        if (!unary(e)) return false;
        while (is_punct('*') || is_punct('/') || is_punct('%'))
            if (!binary_step(e, &parser::unary)) return false;
        return true;
    }
    // The current token is a binary operator: e becomes that operator over e
    // and the operand after it (read by operand), grouping from the left.
    bool binary_step(expr &e, bool (parser::*operand)(expr &)) {
        expr n;
        n.k = expr::binary;
        n.text = t[i++].text;
        n.tok = i - 1;
        expr r;
        if (!(this->*operand)(r)) return false;
        n.args = {e, r};
        e = n;
        return true;
    }
    bool unary(expr &e) {
        nesting n(*this);
        if (n.too_deep()) return false;
        if (punct('-')) {
            expr x;
            if (!unary(x)) return false;
            if (x.k == expr::lit_int || x.k == expr::lit_dec) {
                e = x;
                e.text = "-" + x.text;
                return true;
            }
            e.k = expr::neg;
            e.args = {x};
            return true;
        }
        if (punct('+')) return unary(e);
        if (punct('~')) {
            expr x;
            if (!unary(x)) return false;
            e.k = expr::bitnot;
            e.args = {x};
            return true;
        }
        return primary(e);
    }

    bool type_name(sqltype &out) {
        std::string n;
        if (cur().k != tsql_token::word && cur().k != tsql_token::quoted_ident) return fail();
        n = t[i++].text;
        int a = 0, b = 0;
        bool args = false;
        if (punct('(')) {
            args = true;
            if (word("max")) {
                a = -1;
            } else if (cur().k == tsql_token::number) {
                a = std::atoi(t[i++].text.c_str());
                if (punct(',')) {
                    if (cur().k != tsql_token::number) return fail();
                    b = std::atoi(t[i++].text.c_str());
                }
            } else {
                return fail();
            }
            if (!need_punct(')')) return false;
        }
        if (!parse_type(n, a, a, b, args, out)) {
            if (!early)
                early = sql_error{243, 16, 2, "Type " + n + " is not a defined system type."};
            return fail();
        }
        return true;
    }

    bool primary(expr &e) {
        e.tok = i;
        const tsql_token &x = cur();
        if (x.k == tsql_token::number) {
            const std::string &v = x.text;
            if (std::count(v.begin(), v.end(), '.') > 1) return fail();
            e.k = v.find('.') == std::string::npos ? expr::lit_int : expr::lit_dec;
            e.text = v;
            i++;
            return true;
        }
        if (x.k == tsql_token::string) {
            e.k = expr::lit_str;
            e.text = x.text;
            e.national = x.national;
            i++;
            return true;
        }
        if (x.k == tsql_token::punct) {
            if (x.text == "(") {
                i++;
                if (is_word("select")) {
                    e.k = expr::subquery;
                    e.sub = std::make_shared<select_ast>();
                    return select(*e.sub, false) && need_punct(')');
                }
                if (!scalar(e)) return false;
                return need_punct(')');
            }
            return fail();
        }
        if (x.k == tsql_token::word && x.text.size() > 2 && x.text.compare(0, 2, "@@") == 0) {
            e.k = expr::global;
            e.text = lower(x.text.substr(2));
            e.parts = {x.text};
            i++;
            return true;
        }
        if (x.k == tsql_token::word && x.text[0] == '@') {
            if (!early)
                early = sql_error{137, 15, 2, "Must declare the scalar variable \"" + x.text + "\"."};
            return fail();
        }
        if (word("null")) {
            e.k = expr::lit_null;
            return true;
        }
        if (word("case")) return case_expr(e);
        if (is_word("cast") || is_word("try_cast")) {
            e.try_ = is_word("try_cast");
            i++;
            e.k = expr::cast;
            expr v;
            if (!need_punct('(') || !scalar(v) || !need_word("as") || !type_name(e.to) ||
                !need_punct(')'))
                return false;
            e.args = {v};
            return true;
        }
        if (is_word("convert") || is_word("try_convert")) {
            e.try_ = is_word("try_convert");
            i++;
            e.k = expr::cast;
            expr v;
            if (!need_punct('(') || !type_name(e.to) || !need_punct(',') || !scalar(v)) return false;
            e.args = {v};
            if (punct(',')) {
                expr style;
                if (!scalar(style)) return false;
                e.args.push_back(style);
            }
            return need_punct(')');
        }
        // Functions written without parentheses.
        for (const char *niladic : {"current_timestamp", "current_user", "session_user",
                                    "system_user", "user"})
            if (is_word(niladic) && !is_punct('(', 1)) {
                e.k = expr::func;
                e.text = niladic;
                i++;
                return true;
            }
        if (x.k == tsql_token::word && reserved(x) && !is_word("left") && !is_word("right") &&
            !is_word("coalesce") && !is_word("nullif"))
            return fail();
        std::vector<std::string> parts;
        if (x.k == tsql_token::word && reserved(x)) {
            parts.push_back(t[i++].text);  // LEFT(...), RIGHT(...), COALESCE(...)
            if (!is_punct('(')) return i--, fail();
        } else if (!multipart(parts)) {
            return false;
        }
        if (!punct('(')) {
            e.k = expr::column;
            e.parts = parts;
            return true;
        }
        e.k = expr::func;
        e.parts = parts;
        e.text = lower(parts.back());
        if (parts.size() > 1) {
            std::string full;
            for (size_t k = 0; k < parts.size(); k++) full += (k ? "." : "") + lower(parts[k]);
            e.text = full;
        }
        static const char *const dateparts_first[] = {"dateadd", "datediff", "datepart",
                                                      "datename", "datediff_big"};
        bool datepart_arg = false;
        for (const char *f : dateparts_first) datepart_arg = datepart_arg || e.text == f;
        if (punct(')')) return over_clause(e);
        if (punct('*')) {
            e.star = true;
            return need_punct(')') && over_clause(e);
        }
        if (word("distinct")) e.distinct = true;
        size_t argno = 0;
        do {
            expr a;
            if (datepart_arg && argno == 0) {
                if (cur().k != tsql_token::word) return fail();
                a.k = expr::lit_str;
                a.text = lower(t[i++].text);
                a.tok = i - 1;
            } else if (!scalar(a)) {
                return false;
            }
            e.args.push_back(a);
            argno++;
        } while (punct(','));
        return need_punct(')') && over_clause(e);
    }

    bool over_clause(expr &e) {
        if (!word("over")) return true;
        e.over = true;
        if (!need_punct('(')) return false;
        if (word("partition")) {
            if (!need_word("by")) return false;
            do {
                expr p;
                if (!scalar(p)) return false;
                e.partition.push_back(p);
            } while (punct(','));
        }
        if (word("order") && !order_by_list(e.order, e.order_desc)) return false;
        return need_punct(')');
    }

    bool case_expr(expr &e) {
        e.k = expr::kase;
        if (!is_word("when")) {
            expr input;
            if (!scalar(input)) return false;
            e.simple_case = true;
            e.args.push_back(input);
        }
        if (!is_word("when")) return fail();
        while (word("when")) {
            expr w, r;
            if (e.simple_case ? !scalar(w) : !condition(w)) return false;
            if (!need_word("then") || !scalar(r)) return false;
            e.args.push_back(w);
            e.args.push_back(r);
        }
        if (word("else")) {
            expr r;
            if (!scalar(r)) return false;
            e.args.push_back(r);
            e.has_else = true;
        }
        return need_word("end");
    }
};

// ---------------------------------------------------------------- types

int precedence(tkind k) {
    switch (k) {
        case tkind::variant: return 30;
        case tkind::datetime: return 25;
        case tkind::date: return 24;
        case tkind::float8: return 23;
        case tkind::real4: return 22;
        case tkind::numeric: return 21;
        case tkind::money: return 20;
        case tkind::bigint: return 19;
        case tkind::int4: return 18;
        case tkind::smallint: return 17;
        case tkind::tinyint: return 16;
        case tkind::bit: return 15;
        case tkind::nvarchar: return 14;
        case tkind::nchar: return 13;
        case tkind::varchar: return 12;
        case tkind::chr: return 11;
        case tkind::varbinary: return 10;
        case tkind::guid: return 9;
        case tkind::null_type: return 0;
    }
    return 0;
}

// The precision and scale an exact number has as a decimal.
std::pair<int, int> as_decimal(const sqltype &t) {
    switch (t.k) {
        case tkind::bit: return {1, 0};
        case tkind::tinyint: return {3, 0};
        case tkind::smallint: return {5, 0};
        case tkind::int4: return {10, 0};
        case tkind::bigint: return {19, 0};
        case tkind::money: return {19, 4};
        case tkind::numeric: return {t.prec, t.scale};
        default: return {38, 0};
    }
}

sqltype numeric_of(int p, int s) {
    sqltype t;
    t.k = tkind::numeric;
    if (p > 38) {
        s = std::max(std::min(s, 6), s - (p - 38));
        p = 38;
    }
    t.prec = p;
    t.scale = std::max(0, std::min(s, p));
    return t;
}

// The type of a op b for numbers, as T-SQL's rules for precision and scale give it.
sqltype arithmetic_type(const sqltype &a, const sqltype &b, char op) {
    sqltype r = precedence(a.k) >= precedence(b.k) ? a : b;
    if (a.k == tkind::null_type) r = b;
    if (b.k == tkind::null_type) r = a;
    r.nullable = a.nullable || b.nullable;
    if (r.k == tkind::bit || r.k == tkind::tinyint || r.k == tkind::smallint) {
        // Small integers promote to int in arithmetic.
        r.k = tkind::int4;
    }
    if (r.k == tkind::numeric && is_exact_numeric(a) && is_exact_numeric(b)) {
        auto [p1, s1] = as_decimal(a);
        auto [p2, s2] = as_decimal(b);
        sqltype n;
        if (op == '+' || op == '-') {
            const int s = std::max(s1, s2);
            n = numeric_of(std::max(p1 - s1, p2 - s2) + s + 1, s);
        } else if (op == '*') {
            n = numeric_of(p1 + p2 + 1, s1 + s2);
        } else if (op == '/') {
            const int s = std::max(6, s1 + p2 + 1);
            n = numeric_of(p1 - s1 + s2 + s, s);
        } else {
            const int s = std::max(s1, s2);
            n = numeric_of(std::min(p1 - s1, p2 - s2) + s, s);
        }
        n.nullable = r.nullable;
        return n;
    }
    return r;
}

sqltype common_type(const std::vector<sqltype> &ts) {
    sqltype r;
    r.k = tkind::null_type;
    bool nullable = false;
    int len = 0;
    for (const sqltype &t : ts) {
        if (t.k != tkind::null_type && precedence(t.k) > precedence(r.k)) {
            const int keep = len;
            r = t;
            len = keep;
        }
        if (is_string(t)) len = std::max(len, t.len);
        if (t.k == tkind::numeric && r.k == tkind::numeric) {
            r.prec = std::max(r.prec, t.prec);
            r.scale = std::max(r.scale, t.scale);
        }
        nullable = nullable || t.nullable;
    }
    if (is_string(r)) r.len = std::max(len, r.len);
    if (r.k == tkind::null_type) r.k = tkind::int4;
    r.nullable = nullable;
    return r;
}

sqltype make(tkind k, bool nullable = true, int len = 0) {
    sqltype t;
    t.k = k;
    t.nullable = nullable;
    t.len = len;
    return t;
}

// ---------------------------------------------------------------- binding and SQLite's SQL

std::string quote_ident(const std::string &n) {
    std::string s = "\"";
    for (char ch : n) s += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return s + "\"";
}

std::string quote_text(const std::string &v) {
    std::string s = "'";
    for (char ch : v) s += ch == '\'' ? std::string("''") : std::string(1, ch);
    return s + "'";
}

std::string join_parts(const std::vector<std::string> &parts) {
    std::string s;
    for (size_t k = 0; k < parts.size(); k++) s += (k ? "." : "") + parts[k];
    return s;
}

size_t utf8_chars(const std::string &s) {
    size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
}

struct out_column {
    std::string name;
    sqltype type;
};

struct source {
    const cat_table *table = nullptr;
    std::vector<cat_column> cols;  // derived tables: the select's columns
    std::vector<std::string> sql_names;  // derived tables: the columns' names inside SQLite
    std::string alias;             // how the statement names it ("" : its name)
    std::vector<std::string> parts;  // the name as written
    std::string key;               // for messages: sys.databases, msdb.dbo.backupset, alias
    std::string sql_alias;         // its name inside SQLite
    bool nullable = false;         // the outer side of an outer join
};

struct scope {
    std::vector<source> sources;
    const scope *parent = nullptr;
    // Grouping: the group-by expressions' SQL, and where checking applies.
    bool grouped = false;
    std::vector<std::string> group_sql;
    const char *clause = nullptr;  // "select list", "HAVING clause", "ORDER BY clause"
    int agg_depth = 0;
};

struct translator {
    const catalog &cat;
    std::optional<sql_error> err;
    std::string unsupported;
    std::set<std::string> tables_used;  // sqlite names
    int alias_no = 0;

    explicit translator(const catalog &c) : cat(c) {}

    bool fail(int number, const std::string &text, uint8_t cls = 16, uint8_t state = 1) {
        if (!err) err = sql_error{number, cls, state, text};
        return false;
    }
    bool not_simulated(const std::string &what) {
        if (unsupported.empty()) unsupported = what;
        return false;
    }

    // ------------------------------------------------ objects first

    // 208 for the first object of the statement (in its subqueries too) that
    // the server does not have: its names are resolved when it runs.
    bool check_objects(const select_ast &s) {
        for (const table_ref &r : s.from) {
            if (r.derived) {
                if (!check_objects(*r.derived)) return false;
            } else if (!find_table(cat, r.parts)) {
                return fail(208, "Invalid object name '" + join_parts(r.parts) + "'.");
            }
            if (r.on && !check_objects(*r.on)) return false;
        }
        for (const select_item &it : s.items)
            if (!it.star && !check_objects(it.e)) return false;
        if (s.where && !check_objects(*s.where)) return false;
        if (s.having && !check_objects(*s.having)) return false;
        for (const auto &c : s.compound)
            if (!check_objects(*c.second)) return false;
        return true;
    }
    bool check_objects(const expr &e) {
        if (e.sub && !check_objects(*e.sub)) return false;
        for (const expr &a : e.args)
            if (!check_objects(a)) return false;
        return true;
    }

    // ------------------------------------------------ names

    bool qualifier_matches(const source &s, const std::vector<std::string> &q) const {
        if (!s.alias.empty()) return q.size() == 1 && iequals(q[0], s.alias);
        // An unaliased table goes by its name or a longer tail of it.
        if (q.size() > s.parts.size()) return false;
        for (size_t k = 0; k < q.size(); k++)
            if (!iequals(q[q.size() - 1 - k], s.parts[s.parts.size() - 1 - k])) return false;
        return true;
    }

    // The column a name refers to: its SQL and type; false with 207/209/4104.
    bool column(const expr &e, const scope &sc, std::string &sql, sqltype &type) {
        const std::string col = e.parts.back();
        std::vector<std::string> q(e.parts.begin(), e.parts.end() - 1);
        for (const scope *s = &sc; s; s = s->parent) {
            const source *found = nullptr;
            const cat_column *fc = nullptr;
            std::string fsql;
            bool any_qualifier = false;
            for (const source &src : s->sources) {
                if (!q.empty() && !qualifier_matches(src, q)) continue;
                any_qualifier = true;
                for (size_t k = 0; k < src.cols.size(); k++)
                    if (iequals(src.cols[k].name, col)) {
                        if (found && q.empty())
                            return fail(209, "Ambiguous column name '" + col + "'.");
                        found = &src;
                        fc = &src.cols[k];
                        fsql = src.sql_names.empty() ? fc->name : src.sql_names[k];
                    }
            }
            if (found) {
                sql = quote_ident(found->sql_alias) + "." + quote_ident(fsql);
                type = fc->type;
                if (found->nullable) type.nullable = true;
                if (s == &sc && sc.grouped && sc.agg_depth == 0 && sc.clause) {
                    bool covered = false;
                    for (const std::string &g : sc.group_sql) covered = covered || g == sql;
                    if (!covered) {
                        const std::string name =
                            (found->table ? found->key : found->alias) + "." + fc->name;
                        if (std::string(sc.clause) == "ORDER BY clause")
                            return fail(8127, "Column \"" + name +
                                                  "\" is invalid in the ORDER BY clause because it "
                                                  "is not contained in either an aggregate "
                                                  "function or the GROUP BY clause.");
                        return fail(8120, "Column '" + name + "' is invalid in the " + sc.clause +
                                              " because it is not contained in either an "
                                              "aggregate function or the GROUP BY clause.");
                    }
                }
                return true;
            }
            if (!q.empty() && any_qualifier)
                return fail(207, "Invalid column name '" + col + "'.");
        }
        if (!q.empty())
            return fail(4104, "The multi-part identifier \"" + join_parts(e.parts) +
                                  "\" could not be bound.");
        return fail(207, "Invalid column name '" + col + "'.");
    }

    // ------------------------------------------------ values

    // A value as text in T-SQL's form (for string conversions and concatenation).
    std::string as_text(const std::string &sql, const sqltype &t, int style = -1, int len = 0,
                        bool pad = false) {
        if (is_string(t) && len == 0 && !pad) return sql;
        return "tsql_str(" + sql + "," + std::to_string(static_cast<int>(t.k)) + "," +
               std::to_string(style) + "," + std::to_string(len) + "," +
               std::to_string(t.scale) + "," + (pad ? "1" : "0") + ")";
    }

    // x converted to type to (CAST, CONVERT and the implicit conversions).
    std::string convert(const std::string &sql, const sqltype &from, const sqltype &to,
                        int style, bool try_) {
        const std::string t = try_ ? "1" : "0";
        const std::string src = std::to_string(static_cast<int>(from.k));
        switch (to.k) {
            case tkind::bit: return "tsql_bit(" + sql + "," + t + ")";
            case tkind::tinyint: return "tsql_int(" + sql + ",1," + src + "," + t + ")";
            case tkind::smallint: return "tsql_int(" + sql + ",2," + src + "," + t + ")";
            case tkind::int4: return "tsql_int(" + sql + ",4," + src + "," + t + ")";
            case tkind::bigint: return "tsql_int(" + sql + ",8," + src + "," + t + ")";
            case tkind::numeric:
                return "tsql_num(" + sql + "," + std::to_string(to.prec) + "," +
                       std::to_string(to.scale) + "," + src + "," + t + ")";
            case tkind::money: return "tsql_num(" + sql + ",19,4," + src + "," + t + ")";
            case tkind::float8:
            case tkind::real4: return "tsql_float(" + sql + "," + src + "," + t + ")";
            case tkind::datetime: return "tsql_datetime(" + sql + "," + t + ")";
            case tkind::date: return "substr(tsql_datetime(" + sql + "," + t + "),1,10)";
            case tkind::chr:
            case tkind::nchar:
                return as_text(sql, from, style, to.len, true);
            case tkind::varchar:
            case tkind::nvarchar:
                return as_text(sql, from, style, to.len, false);
            case tkind::guid: return "upper(" + sql + ")";
            default: return sql;
        }
    }

    bool literal_fits_int(const std::string &v) const {
        const std::string d = v[0] == '-' ? v.substr(1) : v;
        if (d.size() > 10) return false;
        const long long n = std::stoll(d);
        return v[0] == '-' ? n <= 2147483648LL : n <= 2147483647LL;
    }

    bool value(const expr &e, scope &sc, std::string &sql, sqltype &type) {
        switch (e.k) {
            case expr::lit_int: {
                if (literal_fits_int(e.text)) {
                    type = make(tkind::int4, false);
                } else {
                    const std::string d = e.text[0] == '-' ? e.text.substr(1) : e.text;
                    if (d.size() > 38) return fail(1007, "The number '" + d + "' is out of the range for numeric representation (maximum precision 38).", 15);
                    if (d.size() > 18) return not_simulated("numbers beyond 64 bits");
                    type = numeric_of(static_cast<int>(d.size()), 0);
                    type.nullable = false;
                }
                sql = e.text;
                return true;
            }
            case expr::lit_dec: {
                std::string d = e.text[0] == '-' ? e.text.substr(1) : e.text;
                const size_t dot = d.find('.');
                const int scale = static_cast<int>(d.size() - dot - 1);
                std::string digits = d.substr(0, dot) + d.substr(dot + 1);
                while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
                type = numeric_of(std::max(static_cast<int>(digits.size()), scale), scale);
                type.nullable = false;
                sql = e.text == "." ? "0" : (e.text.back() == '.' ? e.text + "0" : e.text);
                if (sql[0] == '.' || (sql[0] == '-' && sql[1] == '.'))
                    sql.insert(sql[0] == '-' ? 1 : 0, "0");
                return true;
            }
            case expr::lit_str:
                type = make(e.national ? tkind::nvarchar : tkind::varchar, false,
                            static_cast<int>(std::max<size_t>(1, utf8_chars(e.text))));
                sql = quote_text(e.text);
                return true;
            case expr::lit_null:
                type = make(tkind::null_type, true);
                sql = "NULL";
                return true;
            case expr::global: return global(e, sql, type);
            case expr::column: return column(e, sc, sql, type);
            case expr::neg:
            case expr::bitnot: {
                std::string a;
                if (!value(e.args[0], sc, a, type)) return false;
                if (!is_numeric_kind(type) && type.k != tkind::null_type)
                    return fail(8117, "Operand data type " + type_name(type) + " is invalid for " +
                                          (e.k == expr::neg ? "minus" : "~") + " operator.");
                if (type.k == tkind::bit || type.k == tkind::tinyint) type.k = tkind::int4;
                sql = (e.k == expr::neg ? "(-" : "(~") + a + ")";
                return true;
            }
            case expr::binary: return binary(e, sc, sql, type);
            case expr::cast: {
                std::string a;
                sqltype from;
                if (!value(e.args[0], sc, a, from)) return false;
                int style = -1;
                if (e.args.size() > 1) {
                    if (e.args[1].k != expr::lit_int) return not_simulated("a computed style");
                    style = std::atoi(e.args[1].text.c_str());
                }
                if (from.k == tkind::variant) from = make(tkind::nvarchar, true, 4000);
                // A conversion's result may be NULL whatever it converts, as a
                // server declares it.
                type = e.to;
                type.nullable = true;
                sql = convert(a, from, e.to, style, e.try_);
                return true;
            }
            case expr::kase: return case_value(e, sc, sql, type);
            case expr::subquery: {
                std::vector<out_column> cols;
                std::string sub;
                if (!select(*e.sub, &sc, sub, cols)) return false;
                if (cols.size() != 1)
                    return fail(116, "Only one expression can be specified in the select list "
                                     "when the subquery is not introduced with EXISTS.");
                type = cols[0].type;
                type.nullable = true;
                sql = "(" + sub + ")";
                return true;
            }
            case expr::func: return function(e, sc, sql, type);
            default:
                // A condition where a value belongs: the parser lets none through.
                return fail(102, "Incorrect syntax near '='.", 15);
        }
    }

    static std::string type_name(const sqltype &t) {
        switch (t.k) {
            case tkind::bit: return "bit";
            case tkind::tinyint: return "tinyint";
            case tkind::smallint: return "smallint";
            case tkind::int4: return "int";
            case tkind::bigint: return "bigint";
            case tkind::numeric: return "numeric";
            case tkind::float8: return "float";
            case tkind::real4: return "real";
            case tkind::money: return "money";
            case tkind::datetime: return "datetime";
            case tkind::date: return "date";
            case tkind::chr: return "char";
            case tkind::varchar: return "varchar";
            case tkind::nchar: return "nchar";
            case tkind::nvarchar: return "nvarchar";
            case tkind::guid: return "uniqueidentifier";
            case tkind::varbinary: return "varbinary";
            case tkind::variant: return "sql_variant";
            case tkind::null_type: return "int";
        }
        return "int";
    }

    bool binary(const expr &e, scope &sc, std::string &sql, sqltype &type) {
        std::string a, b;
        sqltype ta, tb;
        if (!value(e.args[0], sc, a, ta) || !value(e.args[1], sc, b, tb)) return false;
        if (ta.k == tkind::variant) ta = make(tkind::nvarchar, true, 4000);
        if (tb.k == tkind::variant) tb = make(tkind::nvarchar, true, 4000);
        const char op = e.text[0];
        const bool sa = is_string(ta) || ta.k == tkind::null_type;
        const bool sb = is_string(tb) || tb.k == tkind::null_type;
        if (op == '+' && sa && sb && (is_string(ta) || is_string(tb))) {
            // Concatenation.
            const bool uni = is_unicode(ta) || is_unicode(tb);
            type = make(uni ? tkind::nvarchar : tkind::varchar, ta.nullable || tb.nullable,
                        std::min(uni ? 4000 : 8000, ta.len + tb.len));
            sql = "(" + a + " || " + b + ")";
            return true;
        }
        if ((op == '+' || op == '-') && (ta.k == tkind::datetime || tb.k == tkind::datetime)) {
            type = make(tkind::datetime, ta.nullable || tb.nullable);
            const bool left = ta.k == tkind::datetime;
            const std::string days = left ? b : a, when = left ? a : b;
            sql = "tsql_dateadd('day'," + std::string(op == '-' ? "-" : "") + "(" + days + ")," +
                  when + ")";
            return true;
        }
        // Numbers: a string operand is converted to the number's type.
        if (is_string(ta) && is_numeric_kind(tb)) a = convert(a, ta, tb, -1, false), ta = tb;
        if (is_string(tb) && is_numeric_kind(ta)) b = convert(b, tb, ta, -1, false), tb = ta;
        if (!(is_numeric_kind(ta) || ta.k == tkind::null_type) ||
            !(is_numeric_kind(tb) || tb.k == tkind::null_type))
            return fail(402, "The data types " + type_name(ta) + " and " + type_name(tb) +
                                 " are incompatible in the " +
                                 (op == '+' ? "add" : op == '-' ? "subtract" : op == '*' ? "multiply" : op == '/' ? "divide" : "modulo") +
                                 " operator.");
        // An integer literal beside a decimal counts as a decimal of its own
        // digits (10.0 / 3 is numeric(8,6)), as the server types constants.
        auto literal_digits = [](const expr &x, sqltype &t, const sqltype &other) {
            if (x.k != expr::lit_int || other.k != tkind::numeric || t.k != tkind::int4) return;
            const std::string d = x.text[0] == '-' ? x.text.substr(1) : x.text;
            t = numeric_of(static_cast<int>(d.size()), 0);
            t.nullable = false;
        };
        const bool integers = is_integer(ta) && is_integer(tb);
        literal_digits(e.args[0], ta, tb);
        literal_digits(e.args[1], tb, ta);
        type = arithmetic_type(ta, tb, op);
        switch (op) {
            case '/': sql = (integers ? "tsql_idiv(" : "tsql_div(") + a + "," + b + ")"; break;
            case '%': sql = "tsql_mod(" + a + "," + b + ")"; break;
            case '^': sql = "((" + a + " | " + b + ") - (" + a + " & " + b + "))"; break;
            default: sql = "(" + a + " " + e.text + " " + b + ")";
        }
        if (!integers && (op == '+' || op == '-' || op == '*') && type.k == tkind::numeric)
            sql = "round(" + sql + "," + std::to_string(type.scale) + ")";
        return true;
    }

    bool case_value(const expr &e, scope &sc, std::string &sql, sqltype &type) {
        std::vector<sqltype> results;
        std::string s = "CASE";
        size_t k = 0;
        sqltype input;
        if (e.simple_case) {
            std::string in;
            if (!value(e.args[0], sc, in, input)) return false;
            s += " " + in;
            k = 1;
        }
        const size_t pairs_end = e.args.size() - (e.has_else ? 1 : 0);
        std::vector<std::string> thens;
        for (; k + 1 < pairs_end + 1 && k < pairs_end; k += 2) {
            std::string w, r;
            sqltype tw, tr;
            if (e.simple_case) {
                if (!value(e.args[k], sc, w, tw)) return false;
                if (is_string(tw) && is_string(input)) w += " COLLATE NOCASE";
            } else if (!condition(e.args[k], sc, w)) {
                return false;
            }
            if (!value(e.args[k + 1], sc, r, tr)) return false;
            results.push_back(tr);
            s += " WHEN " + w + " THEN " + r;
        }
        if (e.has_else) {
            std::string r;
            sqltype tr;
            if (!value(e.args.back(), sc, r, tr)) return false;
            results.push_back(tr);
            s += " ELSE " + r;
        }
        type = common_type(results);
        if (!e.has_else) type.nullable = true;
        sql = s + " END";
        return true;
    }

    // ------------------------------------------------ conditions

    bool condition(const expr &e, scope &sc, std::string &sql) {
        switch (e.k) {
            case expr::logic: {
                std::string a, b;
                if (!condition(e.args[0], sc, a) || !condition(e.args[1], sc, b)) return false;
                sql = "(" + a + " " + e.text + " " + b + ")";
                return true;
            }
            case expr::lnot: {
                std::string a;
                if (!condition(e.args[0], sc, a)) return false;
                sql = "(NOT " + a + ")";
                return true;
            }
            case expr::compare:
            case expr::between: {
                std::vector<std::string> v(e.args.size());
                std::vector<sqltype> ts(e.args.size());
                for (size_t k = 0; k < e.args.size(); k++)
                    if (!value(e.args[k], sc, v[k], ts[k])) return false;
                comparable(v, ts);
                if (e.k == expr::compare) {
                    sql = "(" + v[0] + " " + e.text + " " + v[1] + collation(ts) + ")";
                } else {
                    sql = "(" + v[0] + collation(ts) + (e.negated ? " NOT" : "") + " BETWEEN " +
                          v[1] + " AND " + v[2] + ")";
                }
                return true;
            }
            case expr::in_list: {
                std::vector<std::string> v(e.args.size());
                std::vector<sqltype> ts(e.args.size());
                for (size_t k = 0; k < e.args.size(); k++)
                    if (!value(e.args[k], sc, v[k], ts[k])) return false;
                comparable(v, ts);
                sql = "(" + v[0] + collation(ts) + (e.negated ? " NOT IN (" : " IN (");
                for (size_t k = 1; k < v.size(); k++) sql += (k > 1 ? "," : "") + v[k];
                sql += "))";
                return true;
            }
            case expr::in_sub: {
                std::string l, sub;
                sqltype tl;
                if (!value(e.args[0], sc, l, tl)) return false;
                std::vector<out_column> cols;
                if (!select(*e.sub, &sc, sub, cols)) return false;
                if (cols.size() != 1)
                    return fail(116, "Only one expression can be specified in the select list "
                                     "when the subquery is not introduced with EXISTS.");
                std::vector<sqltype> ts = {tl, cols[0].type};
                sql = "(" + l + collation(ts) + (e.negated ? " NOT IN (" : " IN (") + sub + "))";
                return true;
            }
            case expr::exists: {
                std::string sub;
                std::vector<out_column> cols;
                if (!select(*e.sub, &sc, sub, cols)) return false;
                sql = "EXISTS (" + sub + ")";
                return true;
            }
            case expr::like: {
                std::vector<std::string> v(e.args.size());
                std::vector<sqltype> ts(e.args.size());
                for (size_t k = 0; k < e.args.size(); k++)
                    if (!value(e.args[k], sc, v[k], ts[k])) return false;
                sql = "(" + as_text(v[0], ts[0]) + (e.negated ? " NOT LIKE " : " LIKE ") + v[1] +
                      (v.size() > 2 ? " ESCAPE " + v[2] : "") + ")";
                return true;
            }
            case expr::is_null: {
                std::string a;
                sqltype ta;
                if (!value(e.args[0], sc, a, ta)) return false;
                sql = "(" + a + (e.negated ? " IS NOT NULL)" : " IS NULL)");
                return true;
            }
            default:
                return fail(4145, "An expression of non-boolean type specified in a context "
                                  "where a condition is expected, near '" +
                                      std::string(")") + "'.",
                            15);
        }
    }

    // Operands of a comparison brought to one kind: dates from strings,
    // numbers from strings, as the server converts them.
    void comparable(std::vector<std::string> &v, std::vector<sqltype> &ts) {
        const sqltype to = common_type(ts);
        for (size_t k = 0; k < v.size(); k++) {
            if (to.k == tkind::datetime && is_string(ts[k])) v[k] = convert(v[k], ts[k], to, -1, false);
            if (is_numeric_kind(to) && is_string(ts[k])) v[k] = convert(v[k], ts[k], to, -1, false);
        }
    }
    static std::string collation(const std::vector<sqltype> &ts) {
        for (const sqltype &t : ts)
            if (is_string(t)) return " COLLATE NOCASE";
        return "";
    }

    // ------------------------------------------------ @@ functions

    bool global(const expr &e, std::string &sql, sqltype &type) {
        const std::string &n = e.text;
        const session_values &w = cat.who;
        const int major = std::atoi(cat.version.c_str());
        const size_t dot2 = cat.version.find('.', cat.version.find('.') + 1);
        const int build = dot2 == std::string::npos ? 0 : std::atoi(cat.version.c_str() + dot2 + 1);
        auto text = [&](const std::string &v, int len) {
            sql = quote_text(v);
            type = make(tkind::nvarchar, true, len);
            return true;
        };
        auto num = [&](int64_t v, tkind k) {
            sql = std::to_string(v);
            type = make(k, true);
            return true;
        };
        if (n == "version") return text(cat.version_text, 300);
        if (n == "servername") return text(cat.server_name, 128);
        if (n == "servicename") return text("MSSQLSERVER", 128);
        if (n == "language") return text("us_english", 128);
        if (n == "spid") return num(w.spid, tkind::smallint);
        if (n == "langid") return num(0, tkind::smallint);
        if (n == "max_precision") return num(38, tkind::tinyint);
        if (n == "datefirst") return num(7, tkind::tinyint);
        if (n == "trancount") return num(w.trancount, tkind::int4);
        if (n == "rowcount" || n == "error" || n == "nestlevel" || n == "procid" ||
            n == "cursor_rows")
            return num(0, tkind::int4);
        if (n == "fetch_status") return num(-1, tkind::int4);
        if (n == "textsize") return num(2147483647, tkind::int4);
        if (n == "lock_timeout") return num(-1, tkind::int4);
        if (n == "max_connections") return num(32767, tkind::int4);
        if (n == "options") return num(5496, tkind::int4);
        if (n == "microsoftversion")
            return num((static_cast<int64_t>(major) << 24) | build, tkind::int4);
        if (n == "identity") {
            sql = "NULL";
            type = numeric_of(38, 0);
            return true;
        }
        return fail(137, "Must declare the scalar variable \"" + e.parts[0] + "\".", 15, 2);
    }

    // ------------------------------------------------ functions

    bool arity(const expr &e, size_t lo, size_t hi) {
        if (e.args.size() >= lo && e.args.size() <= hi && !e.star) return true;
        if (lo == hi)
            return fail(174, "The " + e.text + " function requires " + std::to_string(lo) +
                                 " argument(s).",
                        15);
        return fail(189, "The " + e.text + " function requires " + std::to_string(lo) + " to " +
                             std::to_string(hi) + " arguments.",
                    15);
    }

    bool function(const expr &e, scope &sc, std::string &sql, sqltype &type) {
        const std::string &f = e.text;
        // Aggregates and ranking functions.
        static const char *const aggregates[] = {"count", "count_big", "sum", "avg", "min", "max"};
        bool aggregate = false;
        for (const char *a : aggregates) aggregate = aggregate || f == a;
        if (aggregate) return aggregate_value(e, sc, sql, type);
        if (f == "row_number" || f == "rank" || f == "dense_rank") {
            if (!e.over) return fail(10753, "The function '" + f + "' must have an OVER clause.", 15);
            if (e.order.empty()) return fail(4112, "The function '" + f + "' must have an OVER clause with ORDER BY.", 15);
            type = make(tkind::bigint, true);
            return over(e, sc, f + "()", sql);
        }
        if (e.over) return not_simulated("window functions");
        std::vector<std::string> a(e.args.size());
        std::vector<sqltype> t(e.args.size());
        const bool datepart_first = f == "dateadd" || f == "datediff" || f == "datepart" ||
                                    f == "datename" || f == "datediff_big";
        for (size_t k = 0; k < e.args.size(); k++) {
            if (datepart_first && k == 0) continue;
            if (!value(e.args[k], sc, a[k], t[k])) return false;
            if (t[k].k == tkind::variant) t[k] = make(tkind::nvarchar, true, 4000);
        }
        auto str_of = [&](size_t k) { return as_text(a[k], t[k]); };
        auto same_string = [&](size_t k, int len) {
            type = is_unicode(t[k]) ? make(tkind::nvarchar, t[k].nullable, len)
                                    : make(tkind::varchar, t[k].nullable, len);
        };
        const session_values &w = cat.who;
        if (f == "isnull") {
            if (!arity(e, 2, 2)) return false;
            type = t[0].k == tkind::null_type ? t[1] : t[0];
            type.nullable = t[0].nullable && t[1].nullable;
            sql = "ifnull(" + a[0] + "," + a[1] + ")";
            return true;
        }
        if (f == "coalesce") {
            if (e.args.size() < 2)
                return fail(189, "The coalesce function requires 2 to 2147483647 arguments.", 15);
            type = common_type(t);
            bool all_null = true;
            for (const sqltype &x : t) all_null = all_null && x.nullable;
            type.nullable = all_null;
            sql = "coalesce(";
            for (size_t k = 0; k < a.size(); k++) sql += (k ? "," : "") + a[k];
            sql += ")";
            return true;
        }
        if (f == "nullif") {
            if (!arity(e, 2, 2)) return false;
            type = t[0];
            type.nullable = true;
            sql = "nullif(" + a[0] + "," + a[1] + collation(t) + ")";
            return true;
        }
        if (f == "iif") return not_simulated("IIF");
        if (f == "len") {
            if (!arity(e, 1, 1)) return false;
            type = make(tkind::int4, t[0].nullable);
            sql = "length(rtrim(" + str_of(0) + ",' '))";
            return true;
        }
        if (f == "datalength") {
            if (!arity(e, 1, 1)) return false;
            type = make(tkind::int4, true);
            const std::string n = "length(CAST(" + str_of(0) + " AS BLOB))";
            if (is_unicode(t[0]))
                sql = "(length(" + a[0] + ") * 2)";
            else if (is_string(t[0]))
                sql = n;
            else {
                static const int sizes[] = {1, 1, 2, 4, 8, 9, 8, 4, 8, 8, 3, 0, 0, 0, 0, 16, 0, 0, 0};
                sql = "CASE WHEN " + a[0] + " IS NULL THEN NULL ELSE " +
                      std::to_string(sizes[static_cast<int>(t[0].k)]) + " END";
            }
            return true;
        }
        if (f == "upper" || f == "lower" || f == "ltrim" || f == "rtrim" || f == "trim" ||
            f == "reverse") {
            if (!arity(e, 1, 1)) return false;
            same_string(0, is_string(t[0]) ? t[0].len : 30);
            if (f == "reverse") return not_simulated("REVERSE");
            sql = f + "(" + str_of(0) + (f == "upper" || f == "lower" ? ")" : ",' ')");
            return true;
        }
        if (f == "substring") {
            if (!arity(e, 3, 3)) return false;
            same_string(0, is_string(t[0]) ? t[0].len : 30);
            type.nullable = t[0].nullable || t[1].nullable || t[2].nullable;
            sql = "substr(" + str_of(0) + "," + a[1] + "," + a[2] + ")";
            return true;
        }
        if (f == "left" || f == "right") {
            if (!arity(e, 2, 2)) return false;
            same_string(0, is_string(t[0]) ? t[0].len : 30);
            type.nullable = t[0].nullable || t[1].nullable;
            sql = f == "left" ? "substr(" + str_of(0) + ",1," + a[1] + ")"
                              : "tsql_right(" + str_of(0) + "," + a[1] + ")";
            return true;
        }
        if (f == "charindex") {
            if (!arity(e, 2, 3)) return false;
            type = make(tkind::int4, t[0].nullable || t[1].nullable);
            sql = "tsql_charindex(" + str_of(0) + "," + str_of(1) + "," +
                  (a.size() > 2 ? a[2] : "1") + ")";
            return true;
        }
        if (f == "replace") {
            if (!arity(e, 3, 3)) return false;
            same_string(0, is_unicode(t[0]) ? 4000 : 8000);
            type.nullable = t[0].nullable || t[1].nullable || t[2].nullable;
            sql = "tsql_replace(" + str_of(0) + "," + str_of(1) + "," + str_of(2) + ")";
            return true;
        }
        if (f == "concat") {
            if (e.args.size() < 2)
                return fail(189, "The concat function requires 2 to 254 arguments.", 15);
            bool uni = false;
            int len = 0;
            sql = "(";
            for (size_t k = 0; k < a.size(); k++) {
                uni = uni || is_unicode(t[k]);
                len += is_string(t[k]) ? t[k].len : 30;
                sql += (k ? " || " : "") + std::string("ifnull(") + str_of(k) + ",'')";
            }
            sql += ")";
            type = make(uni ? tkind::nvarchar : tkind::varchar, false, std::min(uni ? 4000 : 8000, len));
            return true;
        }
        if (f == "replicate" || f == "space") {
            if (!arity(e, f == "space" ? 1 : 2, f == "space" ? 1 : 2)) return false;
            if (f == "space") {
                type = make(tkind::varchar, true, 8000);
                sql = "tsql_replicate(' '," + a[0] + ")";
            } else {
                same_string(0, is_unicode(t[0]) ? 4000 : 8000);
                sql = "tsql_replicate(" + str_of(0) + "," + a[1] + ")";
            }
            return true;
        }
        if (f == "abs" || f == "ceiling" || f == "floor" || f == "sign" || f == "round") {
            if (!arity(e, f == "round" ? 2 : 1, f == "round" ? 3 : 1)) return false;
            type = t[0];
            if (type.k == tkind::bit || type.k == tkind::tinyint || type.k == tkind::smallint)
                type.k = tkind::int4;
            if (is_string(t[0])) type = make(tkind::float8, t[0].nullable);
            if ((f == "ceiling" || f == "floor") && type.k == tkind::numeric)
                type = numeric_of(type.prec, 0), type.nullable = t[0].nullable;
            sql = "tsql_math('" + f + "'," + a[0] + "," + (a.size() > 1 ? a[1] : "0") + ")";
            return true;
        }
        if (f == "power" || f == "sqrt" || f == "square" || f == "exp" || f == "log" ||
            f == "log10" || f == "pi") {
            const size_t n = f == "power" ? 2 : f == "pi" ? 0 : 1;
            if (!arity(e, n, n)) return false;
            type = f == "power" ? t[0] : make(tkind::float8, n ? t[0].nullable : false);
            if (f == "power" && (is_integer(type) || is_string(type))) type.k = tkind::int4;
            sql = "tsql_math('" + f + "'," + (n ? a[0] : "0") + "," + (n > 1 ? a[1] : "0") + ")";
            if (f == "power" && type.k == tkind::int4) sql = "tsql_int(" + sql + ",4,6,0)";
            return true;
        }
        if (f == "getdate" || f == "current_timestamp" || f == "getutcdate") {
            if (!arity(e, 0, 0)) return false;
            type = make(tkind::datetime, false);
            sql = quote_text(f == "getutcdate" ? cat.now_utc : cat.now_local);
            return true;
        }
        if (datepart_first) {
            if (f == "datename" || f == "datediff_big") return not_simulated(f);
            if (!arity(e, f == "datepart" ? 2 : 3, f == "datepart" ? 2 : 3)) return false;
            static const char *const parts[] = {
                "year", "yy", "yyyy", "quarter", "qq", "q", "month", "mm", "m", "dayofyear",
                "dy", "y", "day", "dd", "d", "week", "wk", "ww", "weekday", "dw", "hour", "hh",
                "minute", "mi", "n", "second", "ss", "s", "millisecond", "ms"};
            bool known = false;
            for (const char *p : parts) known = known || e.args[0].text == p;
            if (!known)
                return fail(155, "'" + e.args[0].text + "' is not a recognized " + f + " option.", 15);
            const std::string part = quote_text(e.args[0].text);
            for (size_t k = 1; k < a.size(); k++)
                if (t[k].k == tkind::datetime || is_string(t[k]))
                    a[k] = convert(a[k], t[k], make(tkind::datetime), -1, false);
            if (f == "dateadd") {
                type = make(tkind::datetime, t[1].nullable || t[2].nullable);
                sql = "tsql_dateadd(" + part + "," + a[1] + "," + a[2] + ")";
            } else if (f == "datediff") {
                type = make(tkind::int4, t[1].nullable || t[2].nullable);
                sql = "tsql_datediff(" + part + "," + a[1] + "," + a[2] + ")";
            } else {
                type = make(tkind::int4, t[1].nullable);
                sql = "tsql_datepart(" + part + "," + a[1] + ")";
            }
            return true;
        }
        if (f == "year" || f == "month" || f == "day") {
            if (!arity(e, 1, 1)) return false;
            type = make(tkind::int4, t[0].nullable);
            sql = "tsql_datepart('" + f + "'," + convert(a[0], t[0], make(tkind::datetime), -1, false) + ")";
            return true;
        }
        if (f == "db_name") {
            if (!arity(e, 0, 1)) return false;
            type = make(tkind::nvarchar, true, 128);
            tables_used.insert("sys_databases");
            sql = a.empty() ? quote_text(w.database)
                            : "(SELECT name FROM sys_databases WHERE database_id = " + a[0] + ")";
            return true;
        }
        if (f == "db_id") {
            if (!arity(e, 0, 1)) return false;
            type = make(tkind::int4, true);
            tables_used.insert("sys_databases");
            sql = "(SELECT database_id FROM sys_databases WHERE name = " +
                  (a.empty() ? quote_text(w.database) : a[0]) + " COLLATE NOCASE)";
            return true;
        }
        if (f == "suser_sname" || f == "suser_name" || f == "system_user" ||
            f == "original_login" || f == "session_user" || f == "current_user" ||
            f == "user" || f == "user_name") {
            if (!arity(e, 0, f == "suser_sname" || f == "suser_name" || f == "user_name" ? 1 : 0))
                return false;
            if (!a.empty()) return not_simulated(f + " of an id");
            const bool user = f == "session_user" || f == "current_user" || f == "user" ||
                              f == "user_name";
            // A login of the sysadmin role is dbo in every database.
            type = make(tkind::nvarchar, !(f == "system_user" || f == "session_user" ||
                                           f == "current_user" || f == "user"),
                        128);
            sql = quote_text(user ? "dbo" : w.login);
            return true;
        }
        if (f == "host_name" || f == "app_name") {
            if (!arity(e, 0, 0)) return false;
            type = make(tkind::nvarchar, true, 128);
            sql = quote_text(f == "host_name" ? w.host_name : w.app_name);
            return true;
        }
        if (f == "is_srvrolemember") {
            if (!arity(e, 1, 2)) return false;
            type = make(tkind::int4, true);
            sql = "CASE lower(" + a[0] + ") WHEN 'sysadmin' THEN 1 ELSE 0 END";
            return true;
        }
        if (f == "newid") {
            if (!arity(e, 0, 0)) return false;
            type = make(tkind::guid, false);
            sql = "tsql_newid()";
            return true;
        }
        if (f == "serverproperty") {
            if (!arity(e, 1, 1)) return false;
            type = make(tkind::variant, true);
            if (e.args[0].k != expr::lit_str) return not_simulated("SERVERPROPERTY of a computed name");
            return server_property(lower(e.args[0].text), sql);
        }
        if (f == "databasepropertyex") {
            if (!arity(e, 2, 2)) return false;
            type = make(tkind::variant, true);
            if (e.args[1].k != expr::lit_str) return not_simulated("DATABASEPROPERTYEX of a computed name");
            return database_property(a[0], lower(e.args[1].text), sql);
        }
        if (f == "sys.fn_hadr_backup_is_preferred_replica" ||
            f == "master.sys.fn_hadr_backup_is_preferred_replica") {
            if (!cat.has_availability_groups)
                return fail(4121, "Cannot find either column \"sys\" or the user-defined function "
                                  "or aggregate \"sys.fn_hadr_backup_is_preferred_replica\", or "
                                  "the name is ambiguous.");
            if (!arity(e, 1, 1)) return false;
            type = make(tkind::bit, true);
            tables_used.insert("sys_databases");
            std::string list;
            for (const std::string &n : cat.not_preferred) list += (list.empty() ? "" : ",") + quote_text(n);
            sql = "(SELECT CASE WHEN lower(d.name) IN (" + list + ") THEN 0 ELSE 1 END FROM "
                  "sys_databases d WHERE d.name = " + a[0] + " COLLATE NOCASE)";
            return true;
        }
        if (e.parts.size() > 1)
            return fail(4121, "Cannot find either column \"" + e.parts[e.parts.size() - 2] +
                                  "\" or the user-defined function or aggregate \"" +
                                  join_parts(e.parts) + "\", or the name is ambiguous.");
        static const char *const known_elsewhere[] = {
            "object_id", "object_name", "schema_name", "schema_id", "type_name", "type_id",
            "col_name", "col_length", "columnproperty", "objectproperty", "format", "str",
            "stuff", "translate", "string_agg", "string_split", "patindex", "soundex",
            "difference", "quotename", "unicode", "ascii", "char", "nchar", "sysdatetime",
            "sysutcdatetime", "sysdatetimeoffset", "eomonth", "datefromparts", "isdate",
            "isnumeric", "checksum", "binary_checksum", "hashbytes", "newsequentialid",
            "scope_identity", "ident_current", "error_message", "error_number", "xact_state",
            "has_perms_by_name", "is_member", "permissions", "suser_sid", "user_id", "fileproperty",
            "file_id", "file_name", "filegroup_name", "compress", "decompress", "json_value",
            "json_query", "isjson", "openjson", "choose", "parse", "try_parse", "lag", "lead",
            "first_value", "last_value", "ntile", "stdev", "var", "grouping"};
        for (const char *k : known_elsewhere)
            if (f == k) return not_simulated(f);
        return fail(195, "'" + e.parts.back() + "' is not a recognized built-in function name.", 15);
    }

    bool over(const expr &e, scope &sc, const std::string &call, std::string &sql) {
        std::string s = call + " OVER (";
        if (!e.partition.empty()) {
            s += "PARTITION BY ";
            for (size_t k = 0; k < e.partition.size(); k++) {
                std::string p;
                sqltype tp;
                if (!value(e.partition[k], sc, p, tp)) return false;
                s += (k ? "," : "") + p;
            }
        }
        if (!e.order.empty()) {
            s += " ORDER BY ";
            for (size_t k = 0; k < e.order.size(); k++) {
                std::string o;
                sqltype to;
                if (!value(e.order[k], sc, o, to)) return false;
                s += (k ? "," : "") + o + (e.order_desc[k] ? " DESC" : "");
            }
        }
        sql = s + ")";
        return true;
    }

    bool aggregate_value(const expr &e, scope &sc, std::string &sql, sqltype &type) {
        const std::string &f = e.text;
        if (sc.agg_depth > 0)
            return fail(130, "Cannot perform an aggregate function on an expression containing "
                             "an aggregate or a subquery.");
        if (!sc.clause)
            return fail(147, "An aggregate may not appear in the WHERE clause unless it is in a "
                             "subquery contained in a HAVING clause or a select list, and the "
                             "column being aggregated is an outer reference.");
        std::string a;
        sqltype ta = make(tkind::int4, false);
        if (e.star) {
            if (f != "count" && f != "count_big")
                return fail(102, "Incorrect syntax near '*'.", 15);
            a = "*";
        } else {
            if (!arity(e, 1, 1)) return false;
            sc.agg_depth++;
            const bool ok = value(e.args[0], sc, a, ta);
            sc.agg_depth--;
            if (!ok) return false;
            if (ta.k == tkind::variant) ta = make(tkind::nvarchar, true, 4000);
        }
        const std::string d = e.distinct ? "DISTINCT " : "";
        if (f == "count" || f == "count_big") {
            type = make(f == "count" ? tkind::int4 : tkind::bigint, false);
            sql = "count(" + d + a + ")";
        } else if (f == "min" || f == "max") {
            type = ta;
            type.nullable = true;
            sql = f + "(" + d + a + ")";
        } else {
            if (!is_numeric_kind(ta) && ta.k != tkind::null_type)
                return fail(8117, "Operand data type " + type_name(ta) + " is invalid for " + f +
                                      " operator.");
            type = ta;
            type.nullable = true;
            if (type.k == tkind::bit)
                return fail(8117, "Operand data type bit is invalid for " + f + " operator.");
            if (type.k == tkind::tinyint || type.k == tkind::smallint || type.k == tkind::null_type)
                type.k = tkind::int4;
            if (type.k == tkind::numeric)
                type = numeric_of(38, f == "avg" ? std::max(6, ta.scale) : ta.scale), type.nullable = true;
            if (f == "sum")
                sql = "sum(" + d + a + ")";
            else if (is_integer(type))
                sql = "CAST(avg(" + d + a + ") AS INTEGER)";  // an average of integers is one
            else
                sql = "avg(" + d + a + ")";
        }
        if (e.over) return over(e, sc, sql, sql);
        return true;
    }

    bool server_property(const std::string &p, std::string &sql) {
        const std::string &v = cat.version;
        const size_t d1 = v.find('.'), d2 = v.find('.', d1 + 1);
        const std::string major = v.substr(0, d1), minor = v.substr(d1 + 1, d2 - d1 - 1),
                          build = d2 == std::string::npos ? "0" : v.substr(d2 + 1, v.find('.', d2 + 1) - d2 - 1);
        std::string text;
        int64_t number = 0;
        bool is_number = false, null = false;
        if (p == "productversion") text = v;
        else if (p == "productmajorversion") text = major;
        else if (p == "productminorversion") text = minor;
        else if (p == "productbuild") text = build;
        else if (p == "productlevel") text = "RTM";
        else if (p == "productupdatelevel" || p == "productupdatereference" ||
                 p == "instancename" || p == "filestreamsharename")
            null = true;
        else if (p == "edition") text = cat.edition;
        else if (p == "engineedition") number = cat.engine_edition, is_number = true;
        else if (p == "editionid")
            number = cat.engine_edition == 4 ? -1592396055 : cat.engine_edition == 2 ? -1534726760 : -2117995310, is_number = true;
        else if (p == "machinename" || p == "servername" || p == "computernamephysicalnetbios")
            text = cat.server_name;
        else if (p == "collation") text = "SQL_Latin1_General_CP1_CI_AS";
        else if (p == "collationid") number = 872468488, is_number = true;
        else if (p == "lcid") number = 1033, is_number = true;
        else if (p == "sqlsortorder") number = 52, is_number = true;
        else if (p == "sqlsortordername") text = "nocase_iso";
        else if (p == "sqlcharset") number = 1, is_number = true;
        else if (p == "sqlcharsetname") text = "iso_1";
        else if (p == "isclustered" || p == "ishadrenabled" || p == "isfulltextinstalled" ||
                 p == "isintegratedsecurityonly" || p == "issingleuser")
            number = 0, is_number = true;
        else if (p == "isxtpsupported") number = 1, is_number = true;
        else if (p == "processid") number = 1, is_number = true;
        else if (p == "buildclrversion") text = "v4.0.30319";
        else if (p == "resourceversion") text = v;
        else null = true;  // an unknown property is NULL
        sql = null ? "NULL" : is_number ? std::to_string(number) : quote_text(text);
        return true;
    }

    bool database_property(const std::string &db, const std::string &p, std::string &sql) {
        tables_used.insert("sys_databases");
        std::string col;
        if (p == "status") col = "state_desc";
        else if (p == "recovery") col = "recovery_model_desc";
        else if (p == "updateability") col = "CASE is_read_only WHEN 1 THEN 'READ_ONLY' ELSE 'READ_WRITE' END";
        else if (p == "useraccess") col = "user_access_desc";
        else if (p == "collation") col = "collation_name";
        else if (p == "version") col = "CASE state WHEN 0 THEN 957 END";
        else if (p == "isautoclose") col = "is_auto_close_on";
        else if (p == "isautoshrink") col = "is_auto_shrink_on";
        else if (p == "isautocreatestatistics") col = "is_auto_create_stats_on";
        else if (p == "isautoupdatestatistics") col = "is_auto_update_stats_on";
        else if (p == "isfulltextenabled") col = "is_fulltext_enabled";
        else if (p == "isintransition") col = "0";
        else {
            sql = "NULL";
            return true;
        }
        sql = "(SELECT " + col + " FROM sys_databases WHERE name = " + db + " COLLATE NOCASE)";
        return true;
    }

    // ------------------------------------------------ SELECT

    bool select(const select_ast &s, const scope *parent, std::string &sql,
                std::vector<out_column> &cols) {
        if (!parent && !check_objects(s)) return false;
        std::string core;
        if (!select_core(s, parent, core, cols, s.compound.empty())) return false;
        sql = core;
        for (const auto &[op, next] : s.compound) {
            std::string other;
            std::vector<out_column> more;
            if (!select_core(*next, parent, other, more, false)) return false;
            if (more.size() != cols.size())
                return fail(205, "All queries combined using a UNION, INTERSECT or EXCEPT "
                                 "operator must have an equal number of expressions in their "
                                 "target lists.");
            for (size_t k = 0; k < cols.size(); k++)
                cols[k].type = common_type({cols[k].type, more[k].type});
            sql = "SELECT * FROM (" + sql + ") " + (op == "union all" ? "UNION ALL" : op == "union" ? "UNION" : op == "except" ? "EXCEPT" : "INTERSECT") + " SELECT * FROM (" + other + ")";
        }
        if (!s.compound.empty()) {
            // ORDER BY of a UNION names the result's columns (or their positions).
            if (!s.order_by.empty()) {
                sql += " ORDER BY ";
                for (size_t k = 0; k < s.order_by.size(); k++) {
                    const expr &o = s.order_by[k];
                    std::string pos;
                    if (o.k == expr::lit_int) pos = o.text;
                    for (size_t c = 0; c < cols.size() && pos.empty(); c++)
                        if (o.k == expr::column && o.parts.size() == 1 && iequals(o.parts[0], cols[c].name))
                            pos = std::to_string(c + 1);
                    if (pos.empty())
                        return fail(104, "ORDER BY items must appear in the select list if the "
                                         "statement contains a UNION, INTERSECT or EXCEPT "
                                         "operator.");
                    sql += (k ? "," : "") + pos + (s.order_desc[k] ? " DESC" : "");
                }
            }
            if (s.top) return not_simulated("TOP with UNION");
        }
        return true;
    }

    bool select_core(const select_ast &s, const scope *parent, std::string &sql,
                     std::vector<out_column> &cols, bool own_order) {
        scope sc;
        sc.parent = parent;
        std::string from;
        for (const table_ref &r : s.from) {
            source src;
            src.alias = r.alias;
            src.parts = r.parts;
            src.sql_alias = "t" + std::to_string(++alias_no);
            if (r.derived) {
                std::string sub;
                std::vector<out_column> dcols;
                if (!select(*r.derived, nullptr, sub, dcols)) return false;
                for (size_t k = 0; k < dcols.size(); k++) {
                    if (dcols[k].name.empty())
                        return fail(8155, "No column name was specified for column " +
                                              std::to_string(k + 1) + " of '" + r.alias + "'.");
                    for (const cat_column &before : src.cols)
                        if (iequals(before.name, dcols[k].name))
                            return fail(8156, "The column '" + dcols[k].name +
                                                  "' was specified multiple times for '" + r.alias + "'.");
                    src.cols.push_back({dcols[k].name, dcols[k].type});
                    src.sql_names.push_back("c" + std::to_string(k));
                }
                src.key = r.alias;
                from += (from.empty() ? "" : " ") + join_word(r.join) + "(" + sub + ") AS " +
                        quote_ident(src.sql_alias);
            } else {
                const cat_table *tab = find_table(cat, r.parts);
                if (!tab) return fail(208, "Invalid object name '" + join_parts(r.parts) + "'.");
                if (cat.msdb_unreadable && tab->key.rfind("msdb.", 0) == 0)
                    return fail(229, "The SELECT permission was denied on the object '" +
                                         tab->key.substr(9) + "', database 'msdb', schema 'dbo'.",
                                14, 5);
                src.table = tab;
                src.cols = tab->cols;
                src.key = tab->key;
                tables_used.insert(tab->sqlite_name);
                from += (from.empty() ? "" : " ") + join_word(r.join) +
                        quote_ident(tab->sqlite_name) + " AS " + quote_ident(src.sql_alias);
            }
            if (r.join == "left" || r.join == "full") src.nullable = true;
            if (r.join == "right" || r.join == "full")
                for (source &before : sc.sources) before.nullable = true;
            sc.sources.push_back(src);
            if (r.on) {
                std::string on;
                if (!condition(*r.on, sc, on)) return false;
                from += " ON " + on;
            }
        }
        std::string where;
        if (s.where && !condition(*s.where, sc, where)) return false;
        // Grouping.
        std::vector<std::string> group;
        for (const expr &g : s.group_by) {
            std::string gs;
            sqltype gt;
            if (!value(g, sc, gs, gt)) return false;
            group.push_back(gs);
        }
        bool has_aggregate = !s.group_by.empty() || s.having;
        for (const select_item &it : s.items)
            if (!it.star && contains_aggregate(it.e)) has_aggregate = true;
        sc.grouped = has_aggregate;
        sc.group_sql = group;
        // The select list.
        std::vector<std::string> items;
        sc.clause = "select list";
        for (const select_item &it : s.items) {
            if (it.star) {
                bool any = false;
                for (const source &src : sc.sources) {
                    if (!it.star_qual.empty() && !qualifier_matches(src, it.star_qual)) continue;
                    any = true;
                    for (const cat_column &c : src.cols) {
                        expr ref;
                        ref.k = expr::column;
                        ref.parts = {src.alias.empty() ? src.parts.back() : src.alias, c.name};
                        std::string cs;
                        sqltype ct;
                        scope only = sc;
                        only.sources = {src};
                        if (!column(ref, only, cs, ct)) return false;
                        items.push_back(cs);
                        cols.push_back({c.name, ct});
                    }
                }
                if (!any && !it.star_qual.empty())
                    return fail(4104, "The multi-part identifier \"" + join_parts(it.star_qual) +
                                          "\" could not be bound.");
                if (sc.sources.empty())
                    return fail(263, "Must specify table to select from.");
                continue;
            }
            std::string v;
            sqltype t;
            if (!grouped_value(it.e, sc, v, t)) return false;
            std::string name = it.alias;
            if (!it.has_alias && it.e.k == expr::column) {
                // The column's own name, as the catalogue spells it.
                name = it.e.parts.back();
                for (const source &src : sc.sources)
                    for (const cat_column &c : src.cols)
                        if (iequals(c.name, name)) name = c.name;
            }
            if (t.k == tkind::null_type) t.k = tkind::int4;
            items.push_back(v);
            cols.push_back({name, t});
        }
        std::string having;
        if (s.having) {
            sc.clause = "HAVING clause";
            if (!condition(*s.having, sc, having)) return false;
        }
        sql = std::string("SELECT ") + (s.distinct ? "DISTINCT " : "");
        for (size_t k = 0; k < items.size(); k++)
            sql += (k ? ", " : "") + items[k] + " AS " + quote_ident("c" + std::to_string(k));
        if (!from.empty()) sql += " FROM " + from;
        if (!where.empty()) sql += " WHERE " + where;
        if (!group.empty()) {
            sql += " GROUP BY ";
            for (size_t k = 0; k < group.size(); k++) sql += (k ? ", " : "") + group[k];
        }
        if (!having.empty()) sql += " HAVING " + having;
        if (own_order && !s.order_by.empty()) {
            sc.clause = "ORDER BY clause";
            sql += " ORDER BY ";
            for (size_t k = 0; k < s.order_by.size(); k++) {
                const expr &o = s.order_by[k];
                std::string os;
                if (o.k == expr::lit_int) {
                    const int pos = std::atoi(o.text.c_str());
                    if (pos < 1 || pos > static_cast<int>(items.size()))
                        return fail(108, "The ORDER BY position number " + o.text +
                                             " is out of range of the number of items in the "
                                             "select list.",
                                    15);
                    os = std::to_string(pos);
                } else {
                    // A name of the select list first, then the sources' columns.
                    for (size_t c = 0; c < cols.size() && os.empty(); c++)
                        if (o.k == expr::column && o.parts.size() == 1 &&
                            s.items.size() == cols.size() && s.items[c].has_alias &&
                            iequals(o.parts[0], cols[c].name))
                            os = items[c];
                    sqltype ot;
                    if (os.empty() && !grouped_value(o, sc, os, ot)) return false;
                    if (os.empty()) continue;
                    if (is_string(ot)) os += " COLLATE NOCASE";
                }
                sql += (k ? ", " : "") + os + (s.order_desc[k] ? " DESC" : "");
            }
        }
        if (s.top || s.offset) {
            std::string lim = "-1", off;
            if (s.top) {
                sqltype tt;
                scope none;
                if (!value(*s.top, none, lim, tt)) return false;
            }
            if (s.offset) {
                sqltype tt;
                scope none;
                if (!value(*s.offset, none, off, tt)) return false;
                if (s.fetch && !value(*s.fetch, none, lim, tt)) return false;
            }
            sql += " LIMIT " + lim + (off.empty() ? "" : " OFFSET " + off);
        }
        return true;
    }

    // A value of a grouped select: an expression the GROUP BY names as a
    // whole is fine; otherwise each column outside an aggregate must be grouped.
    bool grouped_value(const expr &e, scope &sc, std::string &sql, sqltype &type) {
        if (sc.grouped && sc.agg_depth == 0) {
            const char *clause = sc.clause;
            sc.clause = nullptr;
            sc.agg_depth++;  // no checks while looking
            std::optional<sql_error> keep = err;
            const bool ok = value(e, sc, sql, type);
            sc.agg_depth--;
            sc.clause = clause;
            err = keep;
            if (ok)
                for (const std::string &g : sc.group_sql)
                    if (g == sql) return true;
        }
        return value(e, sc, sql, type);
    }

    static bool contains_aggregate(const expr &e) {
        if (e.k == expr::func && !e.over)
            for (const char *a : {"count", "count_big", "sum", "avg", "min", "max"})
                if (e.text == a) return true;
        if (e.k == expr::subquery) return false;
        for (const expr &x : e.args)
            if (contains_aggregate(x)) return true;
        return false;
    }

    static std::string join_word(const std::string &j) {
        if (j.empty()) return "";
        if (j == "inner") return "JOIN ";
        if (j == "left") return "LEFT JOIN ";
        if (j == "right") return "RIGHT JOIN ";
        if (j == "full") return "FULL JOIN ";
        return "CROSS JOIN ";
    }
};

// ---------------------------------------------------------------- T-SQL's functions in SQLite

// Dates: days since 1900-01-01 and milliseconds of the day.
struct when {
    int64_t days = 0;
    int64_t ms = 0;
};

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 25567;  // 1970-01-01 is day 25567 of 1900
}

void civil_from_days(int64_t days, int64_t &y, int64_t &m, int64_t &d) {
    const int64_t z = days - 25567 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y++;
}

bool parse_when(const std::string &s, when &w) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    char sep = 0;
    int n = 0;
    std::string v = s;
    while (!v.empty() && v.back() == ' ') v.pop_back();
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    if (std::sscanf(v.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3) {
    } else if (v.size() >= 8 && std::sscanf(v.c_str(), "%4d%2d%2d%n", &y, &mo, &d, &n) == 3 && n == 8) {
    } else if (std::sscanf(v.c_str(), "%2d/%2d/%4d%n", &mo, &d, &y, &n) == 3) {
    } else {
        return false;
    }
    std::string rest = v.substr(static_cast<size_t>(n));
    if (!rest.empty()) {
        sep = rest[0];
        if (sep != ' ' && sep != 'T') return false;
        int frac_digits = 0;
        char fracbuf[8] = {0};
        int m2 = 0;
        const int got = std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &h, &mi, &m2);
        if (got != 2) return false;
        std::string t = rest.substr(1 + static_cast<size_t>(m2));
        if (!t.empty() && t[0] == ':') {
            int m3 = 0;
            if (std::sscanf(t.c_str() + 1, "%2d%n", &sec, &m3) != 1) return false;
            t = t.substr(1 + static_cast<size_t>(m3));
            if (!t.empty() && t[0] == '.') {
                size_t k = 1;
                while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k]))) {
                    if (frac_digits < 3) fracbuf[frac_digits++] = t[k];
                    k++;
                }
                while (frac_digits < 3) fracbuf[frac_digits++] = '0';
                ms = std::atoi(fracbuf);
                t = t.substr(k);
            }
        }
        if (!t.empty()) return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return false;
    w.days = days_from_civil(y, mo, d);
    int64_t cy, cm, cd;
    civil_from_days(w.days, cy, cm, cd);
    if (cd != d) return false;  // 31 April and its kin
    w.ms = ((h * 60 + mi) * 60 + sec) * 1000LL + ms;
    return true;
}

std::string when_text(const when &w) {
    int64_t y, m, d;
    civil_from_days(w.days, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(w.ms / 3600000), static_cast<long long>(w.ms / 60000 % 60),
                  static_cast<long long>(w.ms / 1000 % 60), static_cast<long long>(w.ms % 1000));
    return buf;
}

void result_tsql_error(sqlite3_context *ctx, int number, const std::string &text) {
    const std::string m = "tsql:" + std::to_string(number) + ":" + text;
    sqlite3_result_error(ctx, m.c_str(), static_cast<int>(m.size()));
}

std::string value_text(sqlite3_value *v) {
    const unsigned char *p = sqlite3_value_text(v);
    return p ? reinterpret_cast<const char *>(p) : "";
}

const char *kind_name(int k, bool upper_case = false) {
    static const char *const names[] = {"bit", "tinyint", "smallint", "int", "bigint", "numeric",
                                        "float", "real", "money", "datetime", "date", "char",
                                        "varchar", "nchar", "nvarchar", "uniqueidentifier",
                                        "varbinary", "sql_variant", "int"};
    (void)upper_case;
    return k >= 0 && k < 19 ? names[k] : "varchar";
}

// tsql_int(x, bytes, source kind, try): CAST(x AS INT) and its kin.
void fn_int(sqlite3_context *ctx, int, sqlite3_value **v) {
    const int bytes = sqlite3_value_int(v[1]);
    const int src = sqlite3_value_int(v[2]);
    const bool try_ = sqlite3_value_int(v[3]) != 0;
    const char *target = bytes == 1 ? "tinyint" : bytes == 2 ? "smallint" : bytes == 4 ? "int" : "bigint";
    long double x = 0;
    switch (sqlite3_value_type(v[0])) {
        case SQLITE_NULL: sqlite3_result_null(ctx); return;
        case SQLITE_INTEGER: x = static_cast<long double>(sqlite3_value_int64(v[0])); break;
        case SQLITE_FLOAT: x = std::trunc(static_cast<long double>(sqlite3_value_double(v[0]))); break;
        default: {
            std::string s = value_text(v[0]);
            std::string t = s;
            while (!t.empty() && t.back() == ' ') t.pop_back();
            while (!t.empty() && t.front() == ' ') t.erase(0, 1);
            char *end = nullptr;
            const long long n = std::strtoll(t.c_str(), &end, 10);
            if (t.empty() || *end != '\0') {
                if (try_) return sqlite3_result_null(ctx);
                return result_tsql_error(ctx, 245,
                                         std::string("Conversion failed when converting the ") +
                                             kind_name(src) + " value '" + s +
                                             "' to data type " + target + ".");
            }
            x = static_cast<long double>(n);
        }
    }
    const long double lo = bytes == 1 ? 0 : bytes == 2 ? -32768.0L : bytes == 4 ? -2147483648.0L : -9223372036854775808.0L;
    const long double hi = bytes == 1 ? 255 : bytes == 2 ? 32767.0L : bytes == 4 ? 2147483647.0L : 9223372036854775807.0L;
    if (x < lo || x > hi) {
        if (try_) return sqlite3_result_null(ctx);
        return result_tsql_error(ctx, 8115, std::string("Arithmetic overflow error converting expression to data type ") + target + ".");
    }
    sqlite3_result_int64(ctx, static_cast<int64_t>(x));
}

// tsql_num(x, precision, scale, source kind, try): CAST(x AS NUMERIC(p,s)).
void fn_num(sqlite3_context *ctx, int, sqlite3_value **v) {
    const int prec = sqlite3_value_int(v[1]), scale = sqlite3_value_int(v[2]);
    const int src = sqlite3_value_int(v[3]);
    const bool try_ = sqlite3_value_int(v[4]) != 0;
    double x = 0;
    switch (sqlite3_value_type(v[0])) {
        case SQLITE_NULL: sqlite3_result_null(ctx); return;
        case SQLITE_INTEGER: x = static_cast<double>(sqlite3_value_int64(v[0])); break;
        case SQLITE_FLOAT: x = sqlite3_value_double(v[0]); break;
        default: {
            const std::string s = value_text(v[0]);
            char *end = nullptr;
            x = std::strtod(s.c_str(), &end);
            while (end && *end == ' ') end++;
            if (s.empty() || *end != '\0') {
                if (try_) return sqlite3_result_null(ctx);
                return result_tsql_error(ctx, 8114, std::string("Error converting data type ") +
                                                        kind_name(src) + " to numeric.");
            }
        }
    }
    const double p10 = std::pow(10.0, scale);
    const double r = std::round(x * p10) / p10;
    if (std::fabs(r) >= std::pow(10.0, prec - scale)) {
        if (try_) return sqlite3_result_null(ctx);
        return result_tsql_error(ctx, 8115, std::string("Arithmetic overflow error converting ") +
                                                kind_name(src) + " to data type numeric.");
    }
    if (scale == 0 && std::fabs(r) < 9.2e18)
        sqlite3_result_int64(ctx, static_cast<int64_t>(r));
    else
        sqlite3_result_double(ctx, r);
}

void fn_float(sqlite3_context *ctx, int, sqlite3_value **v) {
    const bool try_ = sqlite3_value_int(v[2]) != 0;
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    if (sqlite3_value_type(v[0]) == SQLITE_TEXT) {
        const std::string s = value_text(v[0]);
        char *end = nullptr;
        const double x = std::strtod(s.c_str(), &end);
        while (end && *end == ' ') end++;
        if (s.empty() || *end != '\0') {
            if (try_) return sqlite3_result_null(ctx);
            return result_tsql_error(ctx, 8114, std::string("Error converting data type ") +
                                                    kind_name(sqlite3_value_int(v[1])) + " to float.");
        }
        return sqlite3_result_double(ctx, x);
    }
    sqlite3_result_double(ctx, sqlite3_value_double(v[0]));
}

void fn_bit(sqlite3_context *ctx, int, sqlite3_value **v) {
    switch (sqlite3_value_type(v[0])) {
        case SQLITE_NULL: return sqlite3_result_null(ctx);
        case SQLITE_TEXT: {
            const std::string s = lower(value_text(v[0]));
            if (s == "true") return sqlite3_result_int(ctx, 1);
            if (s == "false") return sqlite3_result_int(ctx, 0);
            char *end = nullptr;
            const double x = std::strtod(s.c_str(), &end);
            if (s.empty() || *end != '\0') {
                if (sqlite3_value_int(v[1])) return sqlite3_result_null(ctx);
                return result_tsql_error(ctx, 245, "Conversion failed when converting the varchar value '" + value_text(v[0]) + "' to data type bit.");
            }
            return sqlite3_result_int(ctx, x != 0);
        }
        default: return sqlite3_result_int(ctx, sqlite3_value_double(v[0]) != 0);
    }
}

void fn_datetime(sqlite3_context *ctx, int, sqlite3_value **v) {
    const bool try_ = sqlite3_value_int(v[1]) != 0;
    when w;
    switch (sqlite3_value_type(v[0])) {
        case SQLITE_NULL: return sqlite3_result_null(ctx);
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: {
            const double d = sqlite3_value_double(v[0]);
            w.days = static_cast<int64_t>(std::floor(d));
            w.ms = static_cast<int64_t>(std::llround((d - std::floor(d)) * 86400000.0));
            break;
        }
        default:
            if (!parse_when(value_text(v[0]), w)) {
                if (try_) return sqlite3_result_null(ctx);
                return result_tsql_error(ctx, 241, "Conversion failed when converting date and/or time from character string.");
            }
    }
    int64_t y, m, d;
    civil_from_days(w.days, y, m, d);
    if (y < 1753 || y > 9999) {
        if (try_) return sqlite3_result_null(ctx);
        return result_tsql_error(ctx, 242, "The conversion of a varchar data type to a datetime data type resulted in an out-of-range value.");
    }
    const std::string t = when_text(w);
    sqlite3_result_text(ctx, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// A datetime in CONVERT's styles.
std::string styled(const when &w, int style) {
    int64_t y, m, d;
    civil_from_days(w.days, y, m, d);
    const int64_t h = w.ms / 3600000, mi = w.ms / 60000 % 60, s = w.ms / 1000 % 60, ms = w.ms % 1000;
    char b[64];
    auto ll = [](int64_t x) { return static_cast<long long>(x); };
    switch (style) {
        case 101: std::snprintf(b, sizeof b, "%02lld/%02lld/%04lld", ll(m), ll(d), ll(y)); break;
        case 103: std::snprintf(b, sizeof b, "%02lld/%02lld/%04lld", ll(d), ll(m), ll(y)); break;
        case 104: std::snprintf(b, sizeof b, "%02lld.%02lld.%04lld", ll(d), ll(m), ll(y)); break;
        case 105: std::snprintf(b, sizeof b, "%02lld-%02lld-%04lld", ll(d), ll(m), ll(y)); break;
        case 110: std::snprintf(b, sizeof b, "%02lld-%02lld-%04lld", ll(m), ll(d), ll(y)); break;
        case 111: std::snprintf(b, sizeof b, "%04lld/%02lld/%02lld", ll(y), ll(m), ll(d)); break;
        case 112: std::snprintf(b, sizeof b, "%04lld%02lld%02lld", ll(y), ll(m), ll(d)); break;
        case 23: std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld", ll(y), ll(m), ll(d)); break;
        case 8: case 24: case 108: std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", ll(h), ll(mi), ll(s)); break;
        case 114: std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld:%03lld", ll(h), ll(mi), ll(s), ll(ms)); break;
        case 20: case 120: std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", ll(y), ll(m), ll(d), ll(h), ll(mi), ll(s)); break;
        case 21: case 25: case 121: std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld", ll(y), ll(m), ll(d), ll(h), ll(mi), ll(s), ll(ms)); break;
        case 126: case 127:
            std::snprintf(b, sizeof b, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", ll(y), ll(m), ll(d), ll(h), ll(mi), ll(s));
            if (ms) std::snprintf(b + 19, sizeof b - 19, ".%03lld", ll(ms));
            break;
        default: {
            static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            const int64_t h12 = h % 12 == 0 ? 12 : h % 12;
            std::snprintf(b, sizeof b, "%s %2lld %04lld %2lld:%02lld%s", months[m - 1], ll(d), ll(y),
                          ll(h12), ll(mi), h < 12 ? "AM" : "PM");
        }
    }
    return b;
}

// tsql_str(x, source kind, style, length, scale, pad): a value as T-SQL writes it.
void fn_str(sqlite3_context *ctx, int, sqlite3_value **v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const auto k = static_cast<tkind>(sqlite3_value_int(v[1]));
    const int style = sqlite3_value_int(v[2]);
    int len = sqlite3_value_int(v[3]);
    const int scale = sqlite3_value_int(v[4]);
    const bool pad = sqlite3_value_int(v[5]) != 0;
    std::string s;
    if (k == tkind::datetime || k == tkind::date) {
        when w;
        if (!parse_when(value_text(v[0]), w)) return sqlite3_result_null(ctx);
        s = k == tkind::date && style < 0 ? styled(w, 23) : styled(w, style);
    } else if (k == tkind::float8 || k == tkind::real4) {
        char b[40];
        std::snprintf(b, sizeof b, "%.6g", sqlite3_value_double(v[0]));
        s = b;
        const size_t e = s.find('e');
        if (e != std::string::npos && s.size() - e == 4) s.insert(e + 2, "0");  // e+006
    } else if ((k == tkind::numeric || k == tkind::money) && scale > 0) {
        char b[64];
        std::snprintf(b, sizeof b, "%.*f", k == tkind::money ? 2 : scale, sqlite3_value_double(v[0]));
        s = b;
    } else {
        s = value_text(v[0]);
    }
    if (len > 0) {
        // Cut to len characters (UTF-8 aware), or pad a fixed-length type.
        size_t chars = 0, at = 0;
        while (at < s.size() && chars < static_cast<size_t>(len)) {
            at++;
            while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at++;
            chars++;
        }
        if (is_numeric_kind(sqltype{k}) && at < s.size()) {
            s = "*";  // a number too long for its string is an asterisk
            chars = 1;
        } else {
            s.resize(at);
        }
        if (pad) s.append(static_cast<size_t>(len) - chars, ' ');
    }
    sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void fn_div(sqlite3_context *ctx, int, sqlite3_value **v, bool integer, bool mod) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    if (sqlite3_value_double(v[1]) == 0)
        return result_tsql_error(ctx, 8134, "Divide by zero error encountered.");
    if (integer || mod) {
        const int64_t a = sqlite3_value_int64(v[0]), b = sqlite3_value_int64(v[1]);
        if (mod && (sqlite3_value_type(v[0]) == SQLITE_FLOAT || sqlite3_value_type(v[1]) == SQLITE_FLOAT))
            return sqlite3_result_double(ctx, std::fmod(sqlite3_value_double(v[0]), sqlite3_value_double(v[1])));
        if (b == -1) return sqlite3_result_int64(ctx, mod ? 0 : -a);
        return sqlite3_result_int64(ctx, mod ? a % b : a / b);
    }
    sqlite3_result_double(ctx, sqlite3_value_double(v[0]) / sqlite3_value_double(v[1]));
}

std::string part_of(const std::string &p) {
    if (p == "yy" || p == "yyyy") return "year";
    if (p == "qq" || p == "q") return "quarter";
    if (p == "mm" || p == "m") return "month";
    if (p == "dy" || p == "y") return "dayofyear";
    if (p == "dd" || p == "d") return "day";
    if (p == "wk" || p == "ww") return "week";
    if (p == "dw") return "weekday";
    if (p == "hh") return "hour";
    if (p == "mi" || p == "n") return "minute";
    if (p == "ss" || p == "s") return "second";
    if (p == "ms") return "millisecond";
    return p;
}

void fn_dateadd(sqlite3_context *ctx, int, sqlite3_value **v) {
    if (sqlite3_value_type(v[1]) == SQLITE_NULL || sqlite3_value_type(v[2]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const std::string p = part_of(value_text(v[0]));
    const int64_t n = sqlite3_value_int64(v[1]);
    when w;
    if (!parse_when(value_text(v[2]), w)) return sqlite3_result_null(ctx);
    if (p == "year" || p == "quarter" || p == "month") {
        int64_t y, m, d;
        civil_from_days(w.days, y, m, d);
        int64_t months = y * 12 + (m - 1) + n * (p == "year" ? 12 : p == "quarter" ? 3 : 1);
        y = months / 12;
        m = months % 12 + 1;
        static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int64_t last = mdays[m - 1] + (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0));
        w.days = days_from_civil(y, m, std::min(d, last));
    } else {
        int64_t unit = 0;
        if (p == "day" || p == "dayofyear" || p == "weekday") unit = 86400000;
        else if (p == "week") unit = 7 * 86400000LL;
        else if (p == "hour") unit = 3600000;
        else if (p == "minute") unit = 60000;
        else if (p == "second") unit = 1000;
        else unit = 1;
        const int64_t total = w.days * 86400000LL + w.ms + n * unit;
        w.days = total >= 0 ? total / 86400000 : (total - 86399999) / 86400000;
        w.ms = total - w.days * 86400000;
    }
    const std::string t = when_text(w);
    sqlite3_result_text(ctx, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

int64_t part_value(const std::string &p, const when &w) {
    int64_t y, m, d;
    civil_from_days(w.days, y, m, d);
    if (p == "year") return y;
    if (p == "quarter") return (m - 1) / 3 + 1;
    if (p == "month") return m;
    if (p == "dayofyear") return w.days - days_from_civil(y, 1, 1) + 1;
    if (p == "day") return d;
    if (p == "weekday") return (w.days + 1) % 7 + 1;  // 1900-01-01 was a Monday; Sunday is 1
    if (p == "week") {
        const int64_t jan1 = days_from_civil(y, 1, 1);
        return ((w.days + 1) / 7) - ((jan1 + 1) / 7) + 1;
    }
    if (p == "hour") return w.ms / 3600000;
    if (p == "minute") return w.ms / 60000 % 60;
    if (p == "second") return w.ms / 1000 % 60;
    return w.ms % 1000;
}

void fn_datepart(sqlite3_context *ctx, int, sqlite3_value **v) {
    when w;
    if (sqlite3_value_type(v[1]) == SQLITE_NULL || !parse_when(value_text(v[1]), w))
        return sqlite3_result_null(ctx);
    sqlite3_result_int64(ctx, part_value(part_of(value_text(v[0])), w));
}

void fn_datediff(sqlite3_context *ctx, int, sqlite3_value **v) {
    when a, b;
    if (sqlite3_value_type(v[1]) == SQLITE_NULL || sqlite3_value_type(v[2]) == SQLITE_NULL ||
        !parse_when(value_text(v[1]), a) || !parse_when(value_text(v[2]), b))
        return sqlite3_result_null(ctx);
    const std::string p = part_of(value_text(v[0]));
    int64_t ya, ma, da, yb, mb, db;
    civil_from_days(a.days, ya, ma, da);
    civil_from_days(b.days, yb, mb, db);
    int64_t r = 0;
    // Boundaries crossed, not elapsed time: DATEDIFF(year, '2024-12-31', '2025-01-01') is 1.
    if (p == "year") r = yb - ya;
    else if (p == "quarter") r = (yb * 4 + (mb - 1) / 3) - (ya * 4 + (ma - 1) / 3);
    else if (p == "month") r = (yb * 12 + mb) - (ya * 12 + ma);
    else if (p == "day" || p == "dayofyear" || p == "weekday") r = b.days - a.days;
    else if (p == "week") r = (b.days + 1) / 7 - (a.days + 1) / 7;
    else if (p == "hour") r = (b.days * 24 + b.ms / 3600000) - (a.days * 24 + a.ms / 3600000);
    else if (p == "minute") r = (b.days * 1440 + b.ms / 60000) - (a.days * 1440 + a.ms / 60000);
    else if (p == "second") r = (b.days * 86400 + b.ms / 1000) - (a.days * 86400 + a.ms / 1000);
    else r = (b.days * 86400000LL + b.ms) - (a.days * 86400000LL + a.ms);
    if (r > 2147483647LL || r < -2147483648LL)
        return result_tsql_error(ctx, 535, "The datediff function resulted in an overflow. The number of dateparts separating two date/time instances is too large. Try to use datediff with a less precise datepart.");
    sqlite3_result_int64(ctx, r);
}

void fn_right(sqlite3_context *ctx, int, sqlite3_value **v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const std::string s = value_text(v[0]);
    const int64_t n = sqlite3_value_int64(v[1]);
    if (n < 0) return result_tsql_error(ctx, 536, "Invalid length parameter passed to the right function.");
    std::vector<size_t> starts;
    for (size_t k = 0; k < s.size(); k++)
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) starts.push_back(k);
    const std::string out = static_cast<size_t>(n) >= starts.size() ? s : s.substr(starts[starts.size() - static_cast<size_t>(n)]);
    sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void fn_charindex(sqlite3_context *ctx, int, sqlite3_value **v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const std::string needle = lower(value_text(v[0])), hay = lower(value_text(v[1]));
    int64_t start = std::max<int64_t>(1, sqlite3_value_int64(v[2]));
    if (needle.empty()) return sqlite3_result_int(ctx, 0);
    const size_t at = static_cast<size_t>(start - 1) > hay.size() ? std::string::npos : hay.find(needle, static_cast<size_t>(start - 1));
    sqlite3_result_int64(ctx, at == std::string::npos ? 0 : static_cast<int64_t>(utf8_chars(hay.substr(0, at)) + 1));
}

void fn_replace(sqlite3_context *ctx, int, sqlite3_value **v) {
    for (int k = 0; k < 3; k++)
        if (sqlite3_value_type(v[k]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const std::string s = value_text(v[0]), from = value_text(v[1]), to = value_text(v[2]);
    if (from.empty()) return sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    const std::string ls = lower(s), lf = lower(from);
    std::string out;
    size_t at = 0;
    for (size_t f; (f = ls.find(lf, at)) != std::string::npos; at = f + from.size()) out += s.substr(at, f - at) + to;
    out += s.substr(at);
    sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void fn_replicate(sqlite3_context *ctx, int, sqlite3_value **v) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const int64_t n = sqlite3_value_int64(v[1]);
    if (n < 0) return sqlite3_result_null(ctx);
    const std::string s = value_text(v[0]);
    std::string out;
    for (int64_t k = 0; k < n && out.size() < 8000; k++) out += s;
    sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void fn_math(sqlite3_context *ctx, int, sqlite3_value **v) {
    const std::string f = value_text(v[0]);
    if (f != "pi" && sqlite3_value_type(v[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const bool integer = sqlite3_value_type(v[1]) == SQLITE_INTEGER;
    const double x = sqlite3_value_double(v[1]), y = sqlite3_value_double(v[2]);
    double r = 0;
    if (f == "abs") {
        if (integer) return sqlite3_result_int64(ctx, std::llabs(sqlite3_value_int64(v[1])));
        r = std::fabs(x);
    } else if (f == "ceiling") r = std::ceil(x);
    else if (f == "floor") r = std::floor(x);
    else if (f == "sign") r = x > 0 ? 1 : x < 0 ? -1 : 0;
    else if (f == "round") {
        const double p = std::pow(10.0, y);
        r = std::round(x * p) / p;
    } else if (f == "power") r = std::pow(x, y);
    else if (f == "sqrt") {
        if (x < 0) return result_tsql_error(ctx, 3623, "An invalid floating point operation occurred.");
        r = std::sqrt(x);
    } else if (f == "square") r = x * x;
    else if (f == "exp") r = std::exp(x);
    else if (f == "log" || f == "log10") {
        if (x <= 0) return result_tsql_error(ctx, 3623, "An invalid floating point operation occurred.");
        r = f == "log" ? std::log(x) : std::log10(x);
    } else if (f == "pi") r = 3.14159265358979323846;
    if (integer && f != "sqrt" && f != "exp" && f != "log" && f != "log10" && f != "pi" && f != "power")
        return sqlite3_result_int64(ctx, static_cast<int64_t>(r));
    sqlite3_result_double(ctx, r);
}

void fn_newid(sqlite3_context *ctx, int, sqlite3_value **) {
    unsigned char b[16];
    sqlite3_randomness(sizeof b, b);
    char s[40];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], (b[6] & 0x0F) | 0x40, b[7], (b[8] & 0x3F) | 0x80,
                  b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    sqlite3_result_text(ctx, s, -1, SQLITE_TRANSIENT);
}

void register_functions(sqlite3 *db) {
    struct fn {
        const char *name;
        int args;
        void (*f)(sqlite3_context *, int, sqlite3_value **);
    };
    static const fn fns[] = {
        {"tsql_int", 4, fn_int},
        {"tsql_num", 5, fn_num},
        {"tsql_float", 3, fn_float},
        {"tsql_bit", 2, fn_bit},
        {"tsql_datetime", 2, fn_datetime},
        {"tsql_str", 6, fn_str},
        {"tsql_div", 2, [](sqlite3_context *c, int n, sqlite3_value **v) { fn_div(c, n, v, false, false); }},
        {"tsql_idiv", 2, [](sqlite3_context *c, int n, sqlite3_value **v) { fn_div(c, n, v, true, false); }},
        {"tsql_mod", 2, [](sqlite3_context *c, int n, sqlite3_value **v) { fn_div(c, n, v, false, true); }},
        {"tsql_dateadd", 3, fn_dateadd},
        {"tsql_datediff", 3, fn_datediff},
        {"tsql_datepart", 2, fn_datepart},
        {"tsql_right", 2, fn_right},
        {"tsql_charindex", 3, fn_charindex},
        {"tsql_replace", 3, fn_replace},
        {"tsql_replicate", 2, fn_replicate},
        {"tsql_math", 3, fn_math},
        {"tsql_newid", 0, fn_newid},
    };
    for (const fn &f : fns)
        sqlite3_create_function(db, f.name, f.args,
                                SQLITE_UTF8 | (std::strcmp(f.name, "tsql_newid") ? SQLITE_DETERMINISTIC : 0),
                                nullptr, f.f, nullptr, nullptr);
}

// ---------------------------------------------------------------- the wire

// MS-TDS 2.2.5.4.3 (BIGVARBINARY 0xA5: 2-byte maximum length, little-endian)
// and 2.2.5.5.4 (SSVARIANTTYPE 0x62: 4-byte maximum length).
column col_varbinary(const std::string &name, uint16_t max_bytes) {
    column c;
    c.name = name;
    c.type_info = {0xA5, static_cast<uint8_t>(max_bytes & 0xFF), static_cast<uint8_t>(max_bytes >> 8)};
    return c;
}
column col_variant(const std::string &name) {
    column c;
    c.name = name;
    c.type_info = {0x62, 0x50, 0x1F, 0x00, 0x00};  // 8016
    return c;
}

// MS-TDS 2.2.5.4.1: the fixed-length types, which a server uses for the
// columns that cannot be NULL (INT4 0x38 for an int NOT NULL, INTN for one
// that can).
column col_fixed(const std::string &name, uint8_t type) {
    column c;
    c.name = name;
    c.type_info = {type};
    c.flags = 0x0000;
    return c;
}

uint8_t fixed_type(tkind k) {
    switch (k) {
        case tkind::bit: return 0x32;       // BIT
        case tkind::tinyint: return 0x30;   // INT1
        case tkind::smallint: return 0x34;  // INT2
        case tkind::int4: return 0x38;      // INT4
        case tkind::bigint: return 0x7F;    // INT8
        case tkind::float8: return 0x3E;    // FLT8
        case tkind::real4: return 0x3B;     // FLT4
        case tkind::money: return 0x3C;     // MONEY
        case tkind::datetime: return 0x3D;  // DATETIME
        default: return 0;
    }
}

column column_for(const out_column &o) {
    const sqltype &t = o.type;
    if (!t.nullable && fixed_type(t.k)) return col_fixed(o.name, fixed_type(t.k));
    column c;
    switch (t.k) {
        case tkind::bit: c = col_bitn(o.name); break;
        case tkind::tinyint: c = col_intn(o.name, 1); break;
        case tkind::smallint: c = col_intn(o.name, 2); break;
        case tkind::bigint: c = col_intn(o.name, 8); break;
        case tkind::numeric: c = col_numeric(o.name, static_cast<uint8_t>(t.prec), static_cast<uint8_t>(t.scale)); break;
        case tkind::float8: c = col_fltn(o.name, 8); break;
        case tkind::real4: c = col_fltn(o.name, 4); break;
        case tkind::money: c = col_moneyn(o.name, 8); break;
        case tkind::datetime: c = col_datetimen(o.name, 8); break;
        case tkind::date: c = col_date(o.name); break;
        case tkind::chr: c = col_char(o.name, static_cast<uint16_t>(t.len)); break;
        case tkind::varchar: c = col_varchar(o.name, static_cast<uint16_t>(t.len)); break;
        case tkind::nchar: c = col_nchar(o.name, static_cast<uint16_t>(2 * t.len)); break;
        case tkind::nvarchar: c = col_nvarchar(o.name, static_cast<uint16_t>(2 * t.len)); break;
        case tkind::guid: c = col_guid(o.name); break;
        case tkind::varbinary: c = col_varbinary(o.name, static_cast<uint16_t>(t.len)); break;
        case tkind::variant: c = col_variant(o.name); break;
        default: c = col_intn(o.name, 4);
    }
    c.flags = t.nullable ? 0x0001 : 0x0000;
    return c;
}

// MS-TDS 2.2.5.5.4: a sql_variant value: 4-byte length, base type, property
// length, properties, data. The base type follows the value SQLite holds.
std::vector<uint8_t> v_variant(sqlite3_stmt *st, int col) {
    writer w;
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_NULL: w.u32le(0); break;
        case SQLITE_INTEGER: {
            const int64_t v = sqlite3_column_int64(st, col);
            if (v >= -2147483648LL && v <= 2147483647LL)
                w.u32le(6).u8(0x38).u8(0).u32le(static_cast<uint32_t>(v));
            else
                w.u32le(10).u8(0x7F).u8(0).u64le(static_cast<uint64_t>(v));
            break;
        }
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(st, col);
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            w.u32le(10).u8(0x3E).u8(0).u64le(bits);
            break;
        }
        default: {
            const char *p = reinterpret_cast<const char *>(sqlite3_column_text(st, col));
            const std::vector<uint8_t> u = ucs2(p ? p : "");
            // NVARCHAR: collation (5 bytes) and maximum length (2) as properties.
            w.u32le(static_cast<uint32_t>(2 + 7 + u.size())).u8(0xE7).u8(7);
            w.raw(std::vector<uint8_t>{0x09, 0x04, 0xD0, 0x00, 0x34});
            w.u16le(static_cast<uint16_t>(std::max<size_t>(u.size(), 2)));
            w.raw(u);
        }
    }
    return w.b;
}

std::vector<uint8_t> guid_bytes(const std::string &text) {
    std::vector<uint8_t> hex;
    for (char ch : text)
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(static_cast<uint8_t>(ch));
    std::vector<uint8_t> b(16, 0);
    if (hex.size() != 32) return b;
    auto nib = [](uint8_t ch) { return static_cast<uint8_t>(std::isdigit(ch) ? ch - '0' : std::tolower(ch) - 'a' + 10); };
    uint8_t raw[16];
    for (int k = 0; k < 16; k++) raw[k] = static_cast<uint8_t>(nib(hex[2 * k]) << 4 | nib(hex[2 * k + 1]));
    // The first three groups little-endian, as the wire carries a GUID.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int k = 0; k < 16; k++) b[k] = raw[order[k]];
    return b;
}

// A value of a column that cannot be NULL, in its fixed-length form: the
// bytes of its nullable form without the length prefix.
std::optional<std::vector<uint8_t>> fixed_value(std::optional<std::vector<uint8_t>> v) {
    if (v && !v->empty()) v->erase(v->begin());
    return v;
}

std::optional<std::vector<uint8_t>> value_of(sqlite3_stmt *st, int col, const sqltype &t);

std::optional<std::vector<uint8_t>> value_for(sqlite3_stmt *st, int col, const sqltype &t) {
    if (!t.nullable && fixed_type(t.k)) {
        if (sqlite3_column_type(st, col) == SQLITE_NULL) {
            // A NULL where the type says none can be: zero, as the column's type has it.
            std::optional<std::vector<uint8_t>> zero;
            switch (t.k) {
                case tkind::datetime: zero = v_datetimen(0, 0); break;
                case tkind::float8: zero = v_fltn(0, 8); break;
                case tkind::real4: zero = v_fltn(0, 4); break;
                case tkind::money: zero = v_moneyn(0, 8); break;
                case tkind::bit: zero = v_bitn(false); break;
                default: zero = v_intn(0, t.k == tkind::tinyint ? 1 : t.k == tkind::smallint ? 2 : t.k == tkind::bigint ? 8 : 4);
            }
            return fixed_value(zero);
        }
        return fixed_value(value_of(st, col, t));
    }
    return value_of(st, col, t);
}

std::optional<std::vector<uint8_t>> value_of(sqlite3_stmt *st, int col, const sqltype &t) {
    if (t.k == tkind::variant) return v_variant(st, col);
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
    const int64_t i = sqlite3_column_int64(st, col);
    const double d = sqlite3_column_double(st, col);
    const char *p = reinterpret_cast<const char *>(sqlite3_column_text(st, col));
    const std::string s = p ? p : "";
    switch (t.k) {
        case tkind::bit: return v_bitn(d != 0);
        case tkind::tinyint: return v_intn(i, 1);
        case tkind::smallint: return v_intn(i, 2);
        case tkind::bigint: return v_intn(i, 8);
        case tkind::numeric: {
            const bool exact = sqlite3_column_type(st, col) == SQLITE_INTEGER;
            int64_t unscaled = exact ? i : std::llround(d * std::pow(10.0, t.scale));
            if (exact)
                for (int k = 0; k < t.scale; k++) unscaled *= 10;
            return v_decimal(unscaled, static_cast<uint8_t>(t.prec));
        }
        case tkind::float8: return v_fltn(d, 8);
        case tkind::real4: return v_fltn(d, 4);
        case tkind::money: return v_moneyn(std::llround(d * 10000), 8);
        case tkind::datetime: {
            when w;
            if (!parse_when(s, w)) return std::nullopt;
            // MS-TDS 2.2.5.5.1.8: days since 1900-01-01, then 1/300 seconds.
            int64_t ticks = (w.ms * 3 + 5) / 10;
            int64_t days = w.days;
            if (ticks >= 25920000) ticks = 0, days++;
            return v_datetimen(static_cast<int32_t>(days), static_cast<uint32_t>(ticks));
        }
        case tkind::date: {
            when w;
            if (!parse_when(s, w)) return std::nullopt;
            return v_date(static_cast<uint32_t>(w.days + 693595));  // 0001-01-01 to 1900-01-01
        }
        case tkind::chr:
        case tkind::varchar: return v_varchar(s);
        case tkind::nchar:
        case tkind::nvarchar: return v_nvarchar(s);
        case tkind::guid: return v_guid(guid_bytes(s));
        case tkind::varbinary: {
            writer w;
            const int n = sqlite3_column_bytes(st, col);
            w.u16le(static_cast<uint16_t>(n)).raw(sqlite3_column_blob(st, col), static_cast<size_t>(n));
            return w.b;
        }
        default: return v_intn(i, 4);
    }
}

// Loads the tables the statement reads into a new in-memory database.
bool load_tables(sqlite3 *db, const catalog &cat, const std::set<std::string> &used) {
    for (const cat_table &t : cat.tables) {
        if (!used.count(t.sqlite_name)) continue;
        std::string create = "CREATE TABLE " + quote_ident(t.sqlite_name) + " (";
        std::string insert = "INSERT INTO " + quote_ident(t.sqlite_name) + " VALUES (";
        for (size_t k = 0; k < t.cols.size(); k++) {
            const sqltype &ty = t.cols[k].type;
            const char *aff = is_string(ty) || ty.k == tkind::datetime || ty.k == tkind::guid
                                  ? "TEXT COLLATE NOCASE"
                              : ty.k == tkind::varbinary ? "BLOB"
                                                         : "INTEGER";
            create += (k ? ", " : "") + quote_ident(t.cols[k].name) + " " + aff;
            insert += k ? ",?" : "?";
        }
        if (sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        sqlite3_stmt *ins = nullptr;
        if (sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &ins, nullptr) != SQLITE_OK)
            return false;
        for (const std::vector<cell> &r : t.rows) {
            sqlite3_reset(ins);
            for (size_t k = 0; k < r.size(); k++) {
                const int at = static_cast<int>(k) + 1;
                switch (r[k].k) {
                    case cell::null: sqlite3_bind_null(ins, at); break;
                    case cell::integer: sqlite3_bind_int64(ins, at, r[k].i); break;
                    case cell::real: sqlite3_bind_double(ins, at, r[k].d); break;
                    case cell::text:
                        sqlite3_bind_text(ins, at, r[k].s.c_str(), static_cast<int>(r[k].s.size()), SQLITE_TRANSIENT);
                        break;
                    case cell::blob:
                        sqlite3_bind_blob(ins, at, r[k].s.data(), static_cast<int>(r[k].s.size()), SQLITE_TRANSIENT);
                        break;
                }
            }
            if (sqlite3_step(ins) != SQLITE_DONE) {
                sqlite3_finalize(ins);
                return false;
            }
        }
        sqlite3_finalize(ins);
    }
    return true;
}

// 102 or 156 at the token the parser stopped on, its line counted from the
// statement's first (as every message of a statement's answer counts it).
std::vector<uint8_t> syntax_at(const std::vector<tsql_token> &t, size_t at) {
    const tsql_token &x = t[at].k == tsql_token::end && at > 0 ? t[at - 1] : t[at];
    const uint32_t line = x.line - t[0].line + 1;
    if (reserved(x))
        return error(156, "Incorrect syntax near the keyword '" + x.text + "'.", 15, 1,
                     default_server_name, "", line);
    return error(102, "Incorrect syntax near '" + x.text + "'.", 15, 1, default_server_name, "",
                 line);
}

// The outcome of reading and binding one SELECT.
struct compiled {
    std::vector<uint8_t> error;  // an error token, or empty
    bool not_simulated = false;
    std::string sql;
    std::vector<out_column> cols;
    std::set<std::string> tables;
};

compiled compile(const std::vector<tsql_token> &t, const catalog &cat) {
    compiled c;
    parser p(t);
    select_ast ast;
    if (!p.select(ast, true)) {
        if (p.early) {
            c.error = error(p.early->number, p.early->text, p.early->cls, p.early->state);
        } else if (!p.unsupported.empty()) {
            c.not_simulated = true;
        } else {
            c.error = syntax_at(t, p.fail_at);
        }
        return c;
    }
    if (!p.unsupported.empty()) {
        c.not_simulated = true;
        return c;
    }
    translator tr(cat);
    if (!tr.select(ast, nullptr, c.sql, c.cols)) {
        if (tr.err)
            c.error = error(tr.err->number, tr.err->text, tr.err->cls, tr.err->state);
        else
            c.not_simulated = true;
        return c;
    }
    c.tables = tr.tables_used;
    return c;
}

}  // namespace

std::vector<uint8_t> select_compile_error(sim &s, const statement &st) {
    const sqlcat::catalog cat = sqlcat::build_catalog(s, st.who, false);
    compiled c = compile(st.tokens, cat);
    if (c.error.empty()) return {};
    const int number = c.error[3] | c.error[4] << 8;
    return scope_of(number) == error_scope::compile ? c.error : std::vector<uint8_t>{};
}

namespace {

// The catalogue a SELECT of this statement's session sees.
sqlcat::catalog select_catalog(sim &s, const statement &st) {
    session_values who = st.who;
    who.trancount = s.trancount(st.conn);
    return sqlcat::build_catalog(s, who, true);
}

// Where a compiled SELECT runs: an in-memory SQLite database of its own with
// T-SQL's functions and the catalogue's tables it reads, and the statement
// prepared on it. The caller finalizes q before the database closes.
struct select_run {
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db{nullptr, sqlite3_close};
    sqlite3_stmt *q = nullptr;

    // False where SQLite cannot take the statement.
    bool open(const compiled &c, const catalog &catl) {
        sqlite3 *raw = nullptr;
        if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            sqlite3_close(raw);
            return false;
        }
        db.reset(raw);
        register_functions(raw);
        if (!load_tables(raw, catl, c.tables) ||
            sqlite3_prepare_v2(raw, c.sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
            sqlite3_finalize(q);
            q = nullptr;
            return false;
        }
        return true;
    }
};

// PRINT expr read as SELECT CAST(expr AS NVARCHAR(4000)).
std::vector<tsql_token> print_as_select(const std::vector<tsql_token> &t) {
    std::vector<tsql_token> q = {{tsql_token::word, "SELECT", false, t[0].line},
                                 {tsql_token::word, "CAST", false, t[0].line},
                                 {tsql_token::punct, "(", false, t[0].line}};
    size_t end = t.size() - 1;  // the end token
    if (end > 1 && t[end - 1].k == tsql_token::punct && t[end - 1].text == ";") end--;
    q.insert(q.end(), t.begin() + 1, t.begin() + static_cast<std::ptrdiff_t>(end));
    for (const char *w : {"AS", "NVARCHAR", "(", "4000", ")", ")"}) {
        const bool p = std::strchr("()", w[0]) != nullptr;
        q.push_back({p ? tsql_token::punct : std::isdigit(static_cast<unsigned char>(w[0]))
                                                   ? tsql_token::number
                                                   : tsql_token::word,
                     w, false, t[end].line});
    }
    q.push_back(t.back());
    return q;
}

}  // namespace

std::vector<uint8_t> print_compile_error(sim &s, const statement &st) {
    if (st.tokens[1].k == tsql_token::end) return syntax_at(st.tokens, 0);
    statement q = st;
    q.tokens = print_as_select(st.tokens);
    return select_compile_error(s, q);
}

plan sim::print_answer(const statement &st) {
    // MS-TDS 2.2.7.13: PRINT's text travels as INFO number 0, class 0.
    const sqlcat::catalog catl = select_catalog(*this, st);
    compiled c = compile(print_as_select(st.tokens), catl);
    if (!c.error.empty()) return simtext::errors({c.error});
    if (c.not_simulated) return not_simulated(st);
    select_run run;
    if (!run.open(c, catl)) return not_simulated(st);
    sqlite3 *db = run.db.get();
    sqlite3_stmt *q = run.q;
    std::string text;
    const int rc = sqlite3_step(q);
    if (rc == SQLITE_ROW) {
        const unsigned char *v = sqlite3_column_text(q, 0);
        if (v) text = reinterpret_cast<const char *>(v);  // a NULL prints an empty line
    }
    const std::string msg = rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(q);
    if (!msg.empty()) {
        if (msg.rfind("tsql:", 0) != 0) return not_simulated(st);
        return simtext::errors({error(std::atoi(msg.c_str() + 5), msg.substr(msg.find(':', 5) + 1), 16, 1)});
    }
    return answer(info(0, text, 0, 1));
}

plan sim::select_answer(const statement &st) {
    const sqlcat::catalog catl = select_catalog(*this, st);
    compiled c = compile(st.tokens, catl);
    if (!c.error.empty()) return simtext::errors({c.error});
    if (c.not_simulated) return not_simulated(st);

    select_run run;
    if (!run.open(c, catl)) return not_simulated(st);
    sqlite3 *db = run.db.get();
    sqlite3_stmt *q = run.q;
    std::vector<column> meta;
    for (const out_column &o : c.cols) meta.push_back(column_for(o));
    std::vector<uint8_t> b = colmetadata(meta);
    uint64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
        std::vector<std::optional<std::vector<uint8_t>>> cells;
        bool any_null = false;
        for (size_t k = 0; k < c.cols.size(); k++) {
            cells.push_back(value_for(q, static_cast<int>(k), c.cols[k].type));
            any_null = any_null || !cells.back();
        }
        std::vector<uint8_t> r;
        if (any_null) {
            r = nbcrow(cells.size(), cells);
        } else {
            std::vector<std::vector<uint8_t>> plain;
            for (auto &x : cells) plain.push_back(std::move(*x));
            r = row(plain);
        }
        b.insert(b.end(), r.begin(), r.end());
        rows++;
    }
    const std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(q);
    if (rc != SQLITE_DONE) {
        // T-SQL's own run-time errors end the statement after the rows before them.
        if (msg.rfind("tsql:", 0) != 0) return not_simulated(st);
        const size_t colon = msg.find(':', 5);
        const int number = std::atoi(msg.c_str() + 5);
        // After the result's metadata, where the batch's line is not filled in later.
        return answer(cat({b,
                           error(number, msg.substr(colon + 1), 16, 1, default_server_name, "",
                                 st.tokens[0].line),
                           done(DONE_ERROR)}));
    }
    return answer(cat({b, done(DONE_COUNT, CURCMD_SELECT, rows)}));
}

}  // namespace tsrv
