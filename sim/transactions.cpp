// Transactions of the simulated server, per connection: the statements
// BEGIN TRAN, COMMIT, ROLLBACK and SAVE TRAN, and the transaction manager
// requests (packet type 0x0E) that clients send instead of them. Each
// begin, commit or rollback is announced by an ENVCHANGE carrying the 8-byte
// transaction descriptor, as a real server does. Nothing is stored: a
// transaction only counts. Builds plans only.
#include <cstdio>

#include "sim.h"
#include "sim_text.h"

namespace tsrv {

using namespace simtext;

// MS-TDS 2.2.7.9 ENVCHANGE types 8, 9 and 10: the values are B_VARBYTE; a
// begin carries the new descriptor and an empty old value, a commit or a
// rollback an empty new value and the descriptor that ended.
std::vector<uint8_t> env_transaction(uint8_t type, uint64_t descriptor) {
    writer body;
    body.u8(type);
    if (type == 8) body.u8(8).u64le(descriptor).u8(0);
    else body.u8(0).u8(8).u64le(descriptor);
    writer t;
    t.u8(0xE3).u16le(static_cast<uint16_t>(body.b.size())).raw(body.b);
    return t.b;
}

namespace {

std::vector<uint8_t> no_begin(const char *what) {
    return error(what[0] == 'C' ? 3902 : 3903,
                 std::string("The ") + what +
                     " TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                 16, 1);
}

// A transaction or savepoint name as T-SQL takes it: a name, a string or a
// variable, not the WITH of a mark. False (c unmoved) when none stands there.
bool transaction_name(cursor &c, std::string &name) {
    if (c.cur().k == tsql_token::word && iequals(c.cur().text, "WITH")) return false;
    return c.name(name) || c.string(name);
}

bool at_statement_end(cursor &c) {
    c.punct(';');
    return c.at_end();
}

}  // namespace

// The transaction that connection conn has open now, or a new one; mu_ held.
sim::transaction &sim::transaction_locked(size_t conn) { return transactions_[conn]; }

void sim::end_transaction_locked(size_t conn) { transactions_.erase(conn); }

// BEGIN TRAN[SACTION] [name] [WITH MARK ['text']], COMMIT [TRAN[SACTION] |
// WORK] [name], ROLLBACK [TRAN[SACTION] | WORK] [name], SAVE TRAN[SACTION]
// name. A nested BEGIN only counts (@@TRANCOUNT); the outer COMMIT ends the
// transaction; a ROLLBACK ends it whatever the count, unless it names a
// savepoint.
plan sim::transaction_answer(const statement &st) {
    cursor c{st.tokens};
    std::string name;
    auto tran_word = [&] { return c.word("TRAN") || c.word("TRANSACTION"); };
    std::unique_lock<std::mutex> g(mu_);
    transaction &x = transaction_locked(st.conn);
    // Ends the transaction: its ENVCHANGE (9 commit, 10 rollback).
    auto ended = [&](uint8_t type) {
        std::vector<uint8_t> b = env_transaction(type, x.descriptor);
        end_transaction_locked(st.conn);
        return answer(cat({b, done()}));
    };
    // No transaction is left open: the connection's entry goes.
    auto refuse = [&](std::vector<uint8_t> why) {
        if (x.count == 0) end_transaction_locked(st.conn);
        return errors({why});
    };
    if (c.word("BEGIN")) {
        if (c.word("DISTRIBUTED")) {
            if (x.count == 0) end_transaction_locked(st.conn);
            g.unlock();
            return not_simulated(st);
        }
        if (!tran_word()) return refuse(syntax_error(c.near()));
        transaction_name(c, name);
        if (c.word("WITH")) {
            std::string mark;
            if (!c.word("MARK")) return refuse(syntax_error(c.near()));
            c.string(mark);
        }
        if (!at_statement_end(c)) return refuse(syntax_error(c.near()));
        if (x.count++ > 0) return answer(done());  // nested: only @@TRANCOUNT grows
        x.descriptor = ++last_descriptor_;
        x.name = name;
        return answer(cat({env_transaction(8, x.descriptor), done()}));
    }
    if (c.word("SAVE")) {
        if (!tran_word() || !transaction_name(c, name) || !at_statement_end(c))
            return refuse(syntax_error(c.near()));
        if (x.count == 0)
            return refuse(error(628, "Cannot issue SAVE TRANSACTION when there is no active transaction.", 16, 1));
        x.savepoints.insert(name);
        return answer(done());
    }
    const bool commit = c.word("COMMIT");
    if (!commit && !c.word("ROLLBACK")) {
        if (x.count == 0) end_transaction_locked(st.conn);
        g.unlock();
        return unmatched(st);
    }
    if (!tran_word()) c.word("WORK");
    const bool named = transaction_name(c, name);
    if (!at_statement_end(c)) return refuse(syntax_error(c.near()));
    if (x.count == 0) return refuse(no_begin(commit ? "COMMIT" : "ROLLBACK"));
    if (commit) {
        if (--x.count > 0) return answer(done());
        return ended(9);
    }
    // Transaction and savepoint names are compared with case, whatever the collation.
    if (named && x.savepoints.count(name)) return answer(done());  // back to the savepoint
    if (named && name != x.name)
        return errors({error(6401, "Cannot roll back " + name + ". No transaction or savepoint of that name was found.",
                             16, 1)});
    return ended(10);
}

// Nothing a transaction did is kept, so rolling back the open one of a
// connection that ended is forgetting it.
void sim::connection_closed(size_t conn) {
    std::lock_guard<std::mutex> g(mu_);
    end_transaction_locked(conn);
    sessions_.erase(conn);
}

size_t sim::connections_held() const {
    std::lock_guard<std::mutex> g(mu_);
    std::set<size_t> held;
    for (const auto &t : transactions_) held.insert(t.first);
    for (const auto &v : sessions_) held.insert(v.first);
    return held.size();
}

int sim::trancount(size_t conn) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = transactions_.find(conn);
    return it == transactions_.end() ? 0 : it->second.count;
}

// A BACKUP or RESTORE inside a transaction fails before it starts (3021,
// then the statement's 3013), as on a real server. Empty when st may run.
std::vector<uint8_t> sim::transaction_refusal(const statement &st) const {
    const std::vector<tsql_token> &t = st.tokens;
    if (t[0].k != tsql_token::word || (!iequals(t[0].text, "BACKUP") && !iequals(t[0].text, "RESTORE")))
        return {};
    if (trancount(st.conn) == 0) return {};
    std::string what = iequals(t[0].text, "BACKUP") ? "BACKUP" : "RESTORE";
    what += t[1].k == tsql_token::word && iequals(t[1].text, "LOG") ? " LOG" : " DATABASE";
    if (what == "RESTORE DATABASE" && t[1].k == tsql_token::word && iequals(t[1].text, "VERIFYONLY"))
        what = "VERIFY DATABASE";
    return cat({error(3021, "Cannot perform a backup or restore operation within a transaction.", 16, 1),
                error(3013, what + " is terminating abnormally.", 16, 1), done(DONE_ERROR)});
}

// MS-TDS 2.2.6.9 transaction manager request: ALL_HEADERS (4-byte total
// length, little-endian), RequestType (2 bytes, little-endian), then its
// payload: TM_BEGIN_XACT (5) an isolation level and a B_VARCHAR name;
// TM_COMMIT_XACT (7) and TM_ROLLBACK_XACT (8) a B_VARCHAR name, a flags byte
// whose bit 0x01 begins a new transaction at once, then (with it) an
// isolation level and a name; TM_SAVE_XACT (9) a B_VARCHAR name. The
// distributed transaction requests (0, 1, 6) are not simulated. A request
// whose payload is cut short closes the connection.
plan sim::transaction_request_answer(const request &r) {
    const std::vector<uint8_t> &p = r.payload;
    size_t at = 0;
    auto u8 = [&](uint8_t &v) { return at < p.size() ? (v = p[at++], true) : false; };
    auto b_varchar = [&](std::string &out) {
        uint8_t n = 0;
        if (!u8(n) || p.size() - at < 2u * n) return false;
        out = ucs2_to_string(p.data() + at, 2u * n);
        at += 2u * n;
        return true;
    };
    auto malformed = [] { return plan{do_close()}; };
    if (p.size() < 4) return malformed();
    const uint32_t total = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (total < 4 || total > p.size() || p.size() - total < 2) return malformed();
    at = total;
    const uint16_t type = static_cast<uint16_t>(p[at] | p[at + 1] << 8);
    at += 2;
    std::string name;
    uint8_t level = 0, flags = 0;
    std::lock_guard<std::mutex> g(mu_);
    transaction &x = transaction_locked(r.conn);
    auto begin = [&] {
        x.count = 1;
        x.descriptor = ++last_descriptor_;
        x.name = name;
        return env_transaction(8, x.descriptor);
    };
    auto fail = [&](std::vector<uint8_t> why) {
        if (x.count == 0) end_transaction_locked(r.conn);
        return answer(cat({why, done(DONE_ERROR)}));
    };
    switch (type) {
        case 5:  // TM_BEGIN_XACT
            if (!u8(level) || !b_varchar(name)) return malformed();
            if (x.count > 0) {
                x.count++;  // as a nested BEGIN TRAN
                return answer(done());
            }
            return answer(cat({begin(), done()}));
        case 7:    // TM_COMMIT_XACT
        case 8: {  // TM_ROLLBACK_XACT
            if (!b_varchar(name) || !u8(flags)) return malformed();
            if ((flags & 0x01) && (!u8(level) || !b_varchar(name))) return malformed();
            if (x.count == 0) return fail(no_begin(type == 7 ? "COMMIT" : "ROLLBACK"));
            if (type == 7 && x.count > 1 && !(flags & 0x01)) {
                x.count--;
                return answer(done());
            }
            std::vector<uint8_t> b = env_transaction(type == 7 ? 9 : 10, x.descriptor);
            x = transaction{};
            if (flags & 0x01) b = cat({b, begin()});
            else end_transaction_locked(r.conn);
            return answer(cat({b, done()}));
        }
        case 9:  // TM_SAVE_XACT
            if (!b_varchar(name)) return malformed();
            if (x.count == 0)
                return fail(error(628, "Cannot issue SAVE TRANSACTION when there is no active transaction.", 16, 1));
            x.savepoints.insert(name);
            return answer(done());
        default: {
            if (x.count == 0) end_transaction_locked(r.conn);
            char what[96];
            snprintf(what, sizeof what,
                     "Transaction manager requests of type %u (distributed transactions) are not simulated.", type);
            return answer(cat({error(50000, what, 16, 1), done(DONE_ERROR)}));
        }
    }
}

}  // namespace tsrv
