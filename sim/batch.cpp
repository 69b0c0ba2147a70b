// A batch of several statements, answered as a server answers it: the whole
// batch is compiled first (a syntax error or a bad name of a known object
// runs nothing), then each statement in turn, each one's answer ending with
// its DONE with DONE_MORE and the last DONE final. An error ends its
// statement, or the batch where the server ends it there (208, and the
// simulator's own 50000). Each statement after the first is answered only
// when the ones before it have run, so it sees what they did. Builds plans.
#include <memory>

#include "batch.h"
#include "sim.h"
#include "sim_text.h"

namespace tsrv {

using namespace simtext;

// The statements of one batch as they run, shared by the steps that answer them.
struct batch_run {
    std::vector<statement> statements;
    uint8_t next_packet_id = 1;  // MS-TDS 2.2.3.1: counts on across the statements of one message
    bool nocount = false;        // SET NOCOUNT ON is in force
};

namespace {

bool is_word(const tsql_token &t, const char *w) {
    return t.k == tsql_token::word && iequals(t.text, w);
}

bool is_punct(const tsql_token &t, char c) {
    return t.k == tsql_token::punct && t.text.size() == 1 && t.text[0] == c;
}

// The words that begin a statement wherever they stand outside parentheses.
bool begins_statement(const std::string &w) {
    static const char *const words[] = {
        "alter",    "backup",   "begin",    "break",       "checkpoint", "close",    "commit",
        "continue", "create",   "dbcc",     "deallocate",  "declare",    "delete",   "deny",
        "drop",     "exec",     "execute",  "fetch",       "goto",       "grant",    "if",
        "insert",   "kill",     "merge",    "open",        "print",      "raiserror", "reconfigure",
        "restore",  "return",   "revoke",   "rollback",    "save",       "select",   "set",
        "shutdown", "throw",    "truncate", "update",      "use",        "waitfor",  "while"};
    for (const char *k : words)
        if (w == k) return true;
    return false;
}

// Statements that take the rest of the batch: blocks, and definitions that
// must stand alone in theirs.
bool takes_rest(const std::vector<tsql_token> &cur) {
    if (cur.empty() || cur[0].k != tsql_token::word) return false;
    const std::string w = lower(cur[0].text);
    if (w == "if" || w == "while") return true;
    if ((w == "create" || w == "alter") && cur.size() > 1) {
        // The definitions that must stand alone in their batch, not ALTER
        // DATABASE or CREATE TABLE.
        for (const char *d : {"proc", "procedure", "function", "view", "trigger", "schema"})
            if (is_word(cur[1], d)) return true;
        if (is_word(cur[1], "or")) return true;  // CREATE OR ALTER ...
    }
    if (w == "begin" && cur.size() > 1)
        return !(is_word(cur[1], "tran") || is_word(cur[1], "transaction") ||
                 is_word(cur[1], "distributed"));
    return false;
}

// The error token's number at the start of a plan's first packet, or 0.
int first_error_number(const plan &p) {
    if (p.empty() || p[0].k != step::send) return 0;
    const std::vector<uint8_t> &b = p[0].shared ? *p[0].shared : p[0].bytes;
    // MS-TDS 2.2.3.1 header (8 bytes), then ERROR: 0xAA, length, number (little-endian).
    if (b.size() < 15 || b[8] != 0xAA) return 0;
    return static_cast<int>(b[11] | b[12] << 8 | b[13] << 16 | static_cast<uint32_t>(b[14]) << 24);
}



// The value a SET statement gives NOCOUNT (SET NOCOUNT ON, SET NOCOUNT,
// XACT_ABORT OFF), or -1 when it does not name it.
int nocount_setting(const std::vector<tsql_token> &t) {
    bool named = false;
    for (size_t i = 1; t[i].k != tsql_token::end; i++) {
        if (is_word(t[i], "nocount")) named = true;
        if (named && is_word(t[i], "on")) return 1;
        if (named && is_word(t[i], "off")) return 0;
    }
    return -1;
}

// Packets of one statement's answer made part of the batch's message: ids
// counting on, the end-of-message bit only where end_message, and the last
// DONE given DONE_MORE where more_after (another statement's answer follows).
// Messages count their line from the statement's first line (line 1 of a
// statement's own answer is its first line in the batch): the line of each
// INFO and ERROR token at the start of an answer, before any result set,
// moves to the batch's line. bytes(k) is the k-th byte of the answer.
// MS-TDS 2.2.7.10: number (4), state, class, message (US_VARCHAR), server
// and procedure (B_VARCHAR), then the line number (4 bytes, little-endian).
template <typename At>
void rebase_lines(size_t n, At bytes, uint32_t first_line) {
    if (first_line <= 1) return;
    for (size_t at = 0; at + 3 <= n;) {
        const uint8_t type = bytes(at);
        const size_t len = static_cast<size_t>(bytes(at + 1) | bytes(at + 2) << 8);
        if (type == 0xAA || type == 0xAB) {
            if (at + 3 + len > n || len < 4) return;
            const size_t l = at + 3 + len - 4;
            uint32_t line = bytes(l) | bytes(l + 1) << 8 | bytes(l + 2) << 16 |
                            static_cast<uint32_t>(bytes(l + 3)) << 24;
            line += first_line - 1;
            for (int k = 0; k < 4; k++) bytes(l + static_cast<size_t>(k)) = static_cast<uint8_t>(line >> (8 * k));
            at += 3 + len;
        } else if (type == 0xE3) {
            at += 3 + len;
        } else if (type == 0xFD || type == 0xFE || type == 0xFF) {
            at += 13;
        } else if (type == 0x79) {
            at += 5;
        } else {
            return;  // a result set: its messages are placed by who made them
        }
    }
}

std::vector<uint8_t> fit_packets(std::vector<uint8_t> wire, batch_run &run, bool end_message,
                                 bool more_after, bool last_done, uint32_t first_line) {
    std::vector<size_t> starts;
    for (size_t at = 0; at + 8 <= wire.size();) {
        const size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        if (len < 8 || at + len > wire.size()) return wire;  // not whole packets: as they are
        starts.push_back(at);
        at += len;
    }
    {
        std::vector<size_t> where;  // the wire offset of each payload byte
        for (size_t at : starts) {
            const size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
            for (size_t j = at + 8; j < at + len; j++) where.push_back(j);
        }
        rebase_lines(where.size(), [&](size_t k) -> uint8_t & { return wire[where[k]]; }, first_line);
    }
    for (size_t k = 0; k < starts.size(); k++) {
        const size_t at = starts[k];
        wire[at + 6] = run.next_packet_id++;
        const bool eom = end_message && k + 1 == starts.size();
        wire[at + 1] = static_cast<uint8_t>((wire[at + 1] & ~0x01) | (eom ? 0x01 : 0x00));
    }
    if (more_after || (last_done && run.nocount)) {
        // The payload's last 13 bytes are the DONE (MS-TDS 2.2.7.6: type, status
        // little-endian, command, row count); its status may straddle packets.
        std::vector<size_t> payload;  // wire offset of each payload byte, from the end
        for (size_t k = starts.size(); k-- > 0 && payload.size() < 13;) {
            const size_t at = starts[k];
            const size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
            for (size_t j = at + len; j-- > at + 8 && payload.size() < 13;) payload.push_back(j);
        }
        if (payload.size() == 13) {
            const uint8_t type = wire[payload[12]];
            if (type == 0xFD || type == 0xFE || type == 0xFF) {
                if (more_after) wire[payload[11]] |= DONE_MORE;
                if (run.nocount) wire[payload[11]] &= static_cast<uint8_t>(~DONE_COUNT);
            }
        }
    }
    return wire;
}

}  // namespace

error_scope scope_of(int number) {
    switch (number) {
        // The parser's and the binder's errors: nothing of the batch runs.
        case 102: case 104: case 105: case 108: case 113: case 116: case 130: case 137:
        case 147: case 155: case 156: case 170: case 174: case 189: case 191: case 195:
        case 205: case 207: case 209: case 243: case 263: case 402: case 1007: case 4104:
        case 4112: case 4121: case 4145: case 8116: case 8117: case 8120: case 8127:
        case 8155: case 8156: case 10753:
            return error_scope::compile;
        // A missing object ends the batch when its statement runs (deferred
        // name resolution); what the simulator does not run ends it too, so
        // nothing after it acts on a result that never was.
        case 208: case 50000:
            return error_scope::batch;
        default:
            return error_scope::statement;
    }
}

std::vector<std::vector<tsql_token>> split_statements(const std::vector<tsql_token> &t) {
    std::vector<std::vector<tsql_token>> out;
    std::vector<tsql_token> cur;
    int depth = 0;
    bool body_seen = false;  // INSERT's SELECT/EXEC/VALUES, UPDATE's SET
    auto flush = [&] {
        if (!cur.empty() && !(cur.size() == 1 && is_punct(cur[0], ';'))) {
            cur.push_back({tsql_token::end, ""});
            out.push_back(cur);
        }
        cur.clear();
        depth = 0;
        body_seen = false;
    };
    for (size_t i = 0; t[i].k != tsql_token::end; i++) {
        const tsql_token &x = t[i];
        if (depth == 0 && x.k == tsql_token::word && !cur.empty() && !takes_rest(cur) &&
            begins_statement(lower(x.text)) && !is_punct(cur.back(), '.')) {
            const std::string w = lower(x.text);
            const std::string kind = cur[0].k == tsql_token::word ? lower(cur[0].text) : "";
            const tsql_token &prev = cur.back();
            bool continues = false;
            if (w == "select" && (is_word(prev, "union") || is_word(prev, "all") ||
                                  is_word(prev, "except") || is_word(prev, "intersect")))
                continues = true;
            if (kind == "insert" && !body_seen && (w == "select" || w == "exec" || w == "execute"))
                continues = body_seen = true;
            if (kind == "update" && !body_seen && w == "set") continues = body_seen = true;
            // ALTER DATABASE x SET ... WITH ROLLBACK IMMEDIATE, ALTER LOGIN ... :
            // their SET and ROLLBACK are options.
            if (kind == "alter" && (w == "set" || w == "rollback")) continues = true;
            if (!continues) flush();
        }
        if (is_word(x, "values") && !cur.empty() && is_word(cur[0], "insert")) body_seen = true;
        cur.push_back(x);
        if (is_punct(x, '(')) depth++;
        if (is_punct(x, ')') && depth > 0) depth--;
        if (depth == 0 && is_punct(x, ';') && !takes_rest(cur)) flush();
    }
    flush();
    return out;
}

std::string statement_text(const std::vector<tsql_token> &t) {
    std::string s;
    for (size_t i = 0; t[i].k != tsql_token::end; i++) {
        const tsql_token &x = t[i];
        std::string v;
        if (x.k == tsql_token::quoted_ident) {
            v = "[";
            for (char c : x.text) v += c == ']' ? std::string("]]") : std::string(1, c);
            v += "]";
        } else if (x.k == tsql_token::string) {
            v = x.national ? "N'" : "'";
            for (char c : x.text) v += c == '\'' ? std::string("''") : std::string(1, c);
            v += "'";
        } else {
            v = x.text;
        }
        const bool tight = is_punct(x, '.') || is_punct(x, ',') || is_punct(x, ')') ||
                           is_punct(x, ';') || (i > 0 && (is_punct(t[i - 1], '.') || is_punct(t[i - 1], '(')));
        if (!s.empty() && !tight) s += ' ';
        s += v;
    }
    return s;
}

plan sim::run_batch(const std::string &sql, const std::vector<tsql_token> &t,
                    const session_values &who, size_t conn) {
    std::vector<std::vector<tsql_token>> pieces = split_statements(t);
    if (pieces.empty()) return answer(done());  // only comments: nothing to do
    auto run = std::make_shared<batch_run>();
    run->nocount = who.nocount;
    for (size_t k = 0; k < pieces.size(); k++) {
        statement st;
        st.sql = pieces.size() == 1 ? sql : statement_text(pieces[k]);
        st.tokens = std::move(pieces[k]);
        st.who = who;
        st.conn = conn;
        st.first = k == 0;
        run->statements.push_back(std::move(st));
    }
    // The whole batch is compiled before any of it runs.
    for (const statement &st : run->statements)
        if (std::vector<uint8_t> why = compile_error(st); !why.empty()) {
            rebase_lines(why.size(), [&](size_t n) -> uint8_t & { return why[n]; }, st.tokens[0].line);
            return errors({why});
        }

    // Statement k's answer, then (unless it ended the batch) a step that
    // answers the next one once this one has run.
    struct step_maker {
        sim *self;
        std::shared_ptr<batch_run> run;
        plan operator()(size_t k) const {
            statement &st = run->statements[k];
            const bool last = k + 1 == run->statements.size();
            plan p;
            bool has_done = true;
            if (is_word(st.tokens[0], "set")) {
                std::vector<uint8_t> tokens, why;
                if (set_statement(st.tokens, tokens, why)) {
                    has_done = false;  // a setting sends no DONE of its own
                    if (const int v = nocount_setting(st.tokens); v >= 0) {
                        // The setting lasts for the connection, past this batch.
                        run->nocount = v == 1;
                        session_values who = self->session_of(st.conn);
                        who.nocount = run->nocount;
                        self->set_session(st.conn, who);
                    }
                    if (!tokens.empty()) p = answer(tokens);
                } else {
                    p = errors({why});
                }
            } else if (is_word(st.tokens[0], "use")) {
                p = self->use_database(*run, k);
            } else if (is_word(st.tokens[0], "print")) {
                p = self->print_answer(st);
                // Its message is no statement's end: no DONE of its own.
                if (first_error_number(p) == 0) has_done = false;
            } else {
                p = self->answer_statement(st);
                if (p.empty()) has_done = false;
            }
            const int number = first_error_number(p);
            const bool ends_batch = number != 0 && scope_of(number) != error_scope::statement;
            const bool final = last || ends_batch;
            if (!has_done && final) p += answer(done());
            size_t last_emit = p.size();
            for (size_t i = 0; i < p.size(); i++)
                if (p[i].k == step::send || p[i].k == step::send_made) last_emit = i;
            for (size_t i = 0; i < p.size(); i++) {
                step &s = p[i];
                const bool end = final && i == last_emit;
                const bool more = !final && i == last_emit && has_done;
                const bool last_done = i == last_emit && has_done;
                const uint32_t line = st.tokens[0].line;
                if (s.k == step::send) {
                    std::vector<uint8_t> b = s.shared ? *s.shared : std::move(s.bytes);
                    s.shared.reset();
                    s.bytes = fit_packets(std::move(b), *run, end, more, last_done, line);
                } else if (s.k == step::send_made) {
                    auto make = std::move(s.make);
                    auto r = run;
                    s.make = [make, r, end, more, last_done, line] {
                        return fit_packets(make(), *r, end, more, last_done, line);
                    };
                } else if (s.k == step::on_cut) {
                    rebase_lines(s.bytes.size(), [&](size_t n) -> uint8_t & { return s.bytes[n]; }, line);
                }
            }
            // A cancel during this statement ends the answer as this statement
            // says, not as one before it would have.
            if (k > 0) p.insert(p.begin(), do_on_cut({}));
            if (!final) {
                step_maker next = *this;
                p.push_back(do_expand([next, k] { return next(k + 1); }));
            }
            return p;
        }
    };
    return step_maker{this, run}(0);
}

// USE db: the connection's database changes (ENVCHANGE type 1 and 5701), for
// the statements after it and the batches to come.
plan sim::use_database(batch_run &run, size_t k) {
    statement &st = run.statements[k];
    cursor c{st.tokens};
    c.word("USE");
    std::string name;
    if (!c.name(name)) return errors({syntax_error(c.near())});
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});
    std::string found;
    bool online = true;
    for (const char *sys : {"master", "tempdb", "model", "msdb"})
        if (iequals(sys, name)) found = sys;
    for (const database &d : databases_snapshot())
        if (iequals(d.name, name)) found = d.name, online = d.online;
    if (found.empty())
        return errors({error(911,
                             "Database '" + name +
                                 "' does not exist. Make sure that the name is entered correctly.",
                             16, 1)});
    if (!online)
        return errors({error(942, "Database '" + found + "' cannot be opened because it is offline.",
                             14, 1)});
    const std::string old = st.who.database;
    for (size_t j = k; j < run.statements.size(); j++) run.statements[j].who.database = found;
    session_values who = session_of(st.conn);
    who.database = found;
    set_session(st.conn, who);
    return answer(cat({env_database(found, old),
                       info(5701, "Changed database context to '" + found + "'.", 0, 1),
                       done()}));
}

void sim::set_session(size_t conn, const session_values &v) {
    std::lock_guard<std::mutex> g(mu_);
    sessions_[conn] = v;
}

std::vector<database> sim::databases_snapshot() const {
    std::lock_guard<std::mutex> g(mu_);
    return databases;
}

session_values sim::session_of(size_t conn) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(conn);
    return it == sessions_.end() ? session_values{} : it->second;
}

}  // namespace tsrv
