// Fault injection against the scripted server: the login answer and a
// listing answer cut after every byte, and their prefixes ending at each
// token boundary (and one byte either side) followed by silence and a
// cancel. Every case must end with -1 and a documented text, with nothing
// left open and the process alive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tds_client/tds_internal.h"
#include "descriptors.h"
#include "tds_server.h"

namespace {

using namespace tsrv;
using bytes = std::vector<uint8_t>;

// Concatenates tokens and remembers where each one ends.
struct tokens {
    bytes all;
    std::vector<size_t> ends;
    explicit tokens(const std::vector<bytes> &list) {
        for (const auto &t : list) {
            all.insert(all.end(), t.begin(), t.end());
            ends.push_back(all.size());
        }
    }
    // Prefix lengths that end at a token boundary or one byte either side.
    std::set<size_t> boundaries() const {
        std::set<size_t> cuts = {0, 1};
        for (size_t e : ends)
            for (size_t c : {e - 1, e, e + 1})
                if (c < all.size()) cuts.insert(c);  // a whole answer is not a fault
        return cuts;
    }
};

tokens login_tokens() {
    return tokens({env_database("master", ""), info(5701, "Changed database context to 'master'."),
                   env_collation(), env_language("us_english", ""),
                   info(5703, "Changed language setting to us_english."), loginack(),
                   env_packet_size("4096", "4096"), done()});
}

tokens listing_tokens() {
    std::vector<bytes> t = {colmetadata({col_nvarchar("name", 256), col_intn("", 4), col_nvarchar("recovery_model_desc", 120)})};
    t.push_back(row({v_nvarchar("accounts"), v_intn(120), v_nvarchar("FULL")}));
    t.push_back(nbcrow(3, {v_nvarchar("archive"), std::nullopt, v_nvarchar("SIMPLE")}));
    t.push_back(row({v_nvarchar("shop"), v_intn(4096), v_nvarchar("BULK_LOGGED")}));
    t.push_back(done(DONE_COUNT, CURCMD_SELECT, 3));
    return tokens(t);
}

const std::set<std::string> transport_texts = {"socket read failed", "cancelled", "bad packet length"};

// The wire bytes of an answer cut after `cut` bytes, then the server falls
// silent (never closes): only the client's cancel can end the wait.
plan cut_then_silent(const bytes &payload, size_t cut) {
    bytes wire = packets(payload, 4096);
    wire.resize(std::min(cut, wire.size()));
    plan p;
    if (!wire.empty()) p.push_back(do_send(wire));
    p.push_back(do_silent());
    return p;
}

// Raises *flag once the server has recorded n requests and a moment passed.
std::thread cancel_after(const server &srv, size_t n, int32_t *flag) {
    return std::thread([&srv, n, flag] {
        srv.wait_requests(n, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
    });
}

TEST(Faults, LoginAnswerCutAfterEveryByte) {
    bytes payload = login_tokens().all;
    size_t wire_len = packets(payload, 4096).size();
    size_t before = open_descriptors();
    for (size_t cut = 0; cut < wire_len; cut++) {
        server srv;
        srv.on_login = [&](const request &) { return answer_cut(payload, cut); };
        tds_conn conn;
        ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), -1) << cut;
        EXPECT_TRUE(transport_texts.count(conn.err)) << cut << ": " << conn.err;
        EXPECT_EQ(conn.sock, -1);
        EXPECT_EQ(conn.buf, nullptr);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Faults, LoginAnswerPrefixesThenSilenceThenCancel) {
    tokens t = login_tokens();
    for (size_t cut : t.boundaries()) {
        server srv;
        srv.on_login = [&](const request &) { return cut_then_silent(t.all, cut + 8); };
        int32_t flag = 0;
        std::thread raiser = cancel_after(srv, 2, &flag);
        tds_conn conn;
        int rc = tds_connect_ex(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr, 0, &flag);
        raiser.join();
        EXPECT_EQ(rc, -1) << cut;
        EXPECT_STREQ(conn.err, "cancelled") << cut;
        EXPECT_EQ(conn.sock, -1);
        EXPECT_EQ(conn.buf, nullptr);
    }
}

TEST(Faults, ListingAnswerCutAfterEveryByte) {
    bytes payload = listing_tokens().all;
    size_t wire_len = packets(payload, 512).size();
    auto rows = std::make_unique<tds_row[]>(256);
    for (size_t cut = 0; cut < wire_len; cut++) {
        server srv;
        srv.on_batch = [&](const request &) { return answer_cut(payload, cut, 512); };
        tds_conn conn;
        ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), 0) << conn.err;
        EXPECT_EQ(tds_exec(&conn, "SELECT d.name FROM sys.databases d", nullptr, rows.get(), 256), -1) << cut;
        EXPECT_TRUE(transport_texts.count(conn.err)) << cut << ": " << conn.err;
        tds_close(&conn);
        EXPECT_EQ(conn.buf, nullptr);
    }
}

TEST(Faults, ListingPrefixesThenSilenceThenCancel) {
    tokens t = listing_tokens();
    auto rows = std::make_unique<tds_row[]>(256);
    for (size_t cut : t.boundaries()) {
        server srv;
        srv.on_batch = [&](const request &) { return cut_then_silent(t.all, cut + 8); };
        tds_conn conn;
        ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), 0) << conn.err;
        int32_t flag = 0;
        conn.cancel = &flag;
        std::thread raiser = cancel_after(srv, 3, &flag);
        // The silent server will not acknowledge: no time is spent waiting.
        int rc = tds_exec_ex(&conn, "SELECT d.name FROM sys.databases d", nullptr, rows.get(), 256, 0, nullptr,
                             nullptr, 0);
        raiser.join();
        EXPECT_EQ(rc, -1) << cut;
        EXPECT_STREQ(conn.err, "cancelled; the server did not acknowledge") << cut;
        tds_close(&conn);
    }
}

// Bad answers from a server, through a real exchange: each gets its text.
TEST(Faults, HostileAnswersGetTheirTexts) {
    bytes meta1 = colmetadata({col_intn("n")});
    struct bad_case {
        const char *name;
        bytes payload;
        const char *want;
    };
    const bad_case cases[] = {
        {"65 columns", colmetadata(std::vector<column>(65, col_intn("c"))), "too many columns"},
        {"unknown column type", bytes{0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0x99, 0}, "unsupported column type"},
        {"row before metadata", row({v_intn(1)}), "row before metadata"},
        {"nbcrow bitmap cut short", cat({colmetadata(std::vector<column>(9, col_intn("c"))), bytes{0xD2, 0}}), "bad nbcrow"},
        {"row value past the end", cat({meta1, bytes{0xD1, 4, 1}}), "row parse failed"},
    };
    for (const auto &c : cases) {
        server srv;
        srv.on_batch = [&](const request &) { return answer(c.payload); };
        tds_conn conn;
        ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), 0);
        EXPECT_EQ(tds_exec(&conn, "SELECT 1", nullptr, nullptr, 0), -1) << c.name;
        EXPECT_STREQ(conn.err, c.want) << c.name;
        tds_close(&conn);
    }
}

void *refuse_realloc(void *, size_t) { return nullptr; }

TEST(Faults, TokenLargerThanTheBufferCanGrowIsOutOfMemory) {
    // The buffer holds only the pending token: one row of ten 7000-byte
    // values does not fit the first 64 KiB.
    server srv;
    std::vector<column> cols(10, col_varchar("v", 8000));
    std::vector<bytes> values(10, v_varchar(std::string(7000, 'x')));
    bytes big = cat({colmetadata(cols), row(values)});
    srv.on_batch = [&](const request &) { return answer(cat({big, done()})); };
    tds_conn conn;
    ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), 0);
    tds_realloc_hook = refuse_realloc;  // the login answer fit in the first 64 KiB
    int rc = tds_exec(&conn, "SELECT v FROM t", nullptr, nullptr, 0);
    tds_realloc_hook = nullptr;
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(conn.err, "out of memory");
    EXPECT_EQ(conn.cap, 65536u);
    tds_close(&conn);
}

// An answer of megabytes, complete or never ending, walked with the receive
// buffer holding only what is not consumed: its capacity stays at the first
// 64 KiB block however long the answer runs.
TEST(Faults, LongAnswersHoldTheReceiveBufferFlat) {
    bytes messages;
    for (int i = 0; i < 20000; i++) {
        bytes m = info(3211, std::to_string(i % 100) + " percent processed.", 10);
        messages.insert(messages.end(), m.begin(), m.end());
    }
    const struct {
        const char *name;
        bool endless;  // no packet ends the message; the server closes after the last
    } cases[] = {{"complete answer", false}, {"answer that never ends", true}};
    for (const auto &c : cases) {
        server srv;
        srv.on_batch = [&](const request &) {
            plan p;
            for (int round = 0; round < 20; round++) {  // 20 x about 1 MB in 32 KiB packets
                bytes pk = packets(messages, 32767);
                p.push_back(do_send(c.endless || round < 19 ? without_eom(pk) : pk));
            }
            if (c.endless) {
                p.push_back(do_close());
            } else {
                p.push_back(do_send(packets(done())));
            }
            return p;
        };
        tds_conn conn;
        ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), 0) << conn.err;
        int64_t seen = 0;
        conn.on_msg = [](void *ctx, int32_t, const char *) { ++*static_cast<int64_t *>(ctx); };
        conn.msg_ctx = &seen;
        int rc = tds_exec(&conn, "BACKUP DATABASE [x] TO DISK = N'y' WITH STATS = 1", nullptr, nullptr, 0);
        if (c.endless) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_STREQ(conn.err, "socket read failed") << c.name;
        } else {
            EXPECT_EQ(rc, 0) << c.name << ": " << conn.err;
            EXPECT_EQ(seen, 20 * 20000) << c.name;
        }
        EXPECT_GT(seen, 19 * 20000) << c.name << ": messages were not walked as they came";
        EXPECT_EQ(conn.cap, 65536u) << c.name;
        tds_close(&conn);
    }
}

// A row whose PLP value is longer than any token the receive buffer may
// hold: its chunks stream into the cell as they arrive and are stepped over
// after it, the walk goes on to the next row, and the buffer keeps its
// first block. The cell is the one the same text gives as a value that is
// not PLP (the row's second column carries its first 8000 bytes).
TEST(Faults, PlpValueLongerThanAnyTokenIsStreamedIntoItsCell) {
    std::string unit = "a\xC3\xBC\xF0\x9F\x98\x80" "b";  // 5 UCS-2 units
    std::string prefix;
    for (int i = 0; i < 800; i++) prefix += unit;
    bytes doc = ucs2(prefix);
    bytes block = doc;
    while (doc.size() < (20u << 20)) doc.insert(doc.end(), block.begin(), block.end());  // 20 MiB
    bytes reply = cat({colmetadata({col_nvarchar("doc", 0xFFFF), col_nvarchar("same", 8000), col_intn("n", 4)}),
                       row({v_plp(doc, 8000), v_nvarchar(prefix), v_intn(1)}),
                       row({v_plp(ucs2("short"), 8000), v_nvarchar("short"), v_intn(2)}),
                       done(DONE_COUNT, CURCMD_SELECT, 2)});
    server srv;
    srv.on_batch = [&](const request &) { return answer(reply); };
    tds_conn conn;
    ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), 0) << conn.err;
    auto rows = std::make_unique<tds_row[]>(2);
    tds_meta meta{};
    EXPECT_EQ(tds_exec(&conn, "SELECT doc FROM t", &meta, rows.get(), 2), 2) << conn.err;
    EXPECT_GT(strlen(rows[0].cells[1]), 4000u);
    EXPECT_STREQ(rows[0].cells[0], rows[0].cells[1]);
    EXPECT_STREQ(rows[0].cells[2], "1");
    EXPECT_STREQ(rows[1].cells[0], "short");
    EXPECT_STREQ(rows[1].cells[2], "2");
    EXPECT_EQ(conn.cap, 65536u);
    tds_close(&conn);
}

}  // namespace
