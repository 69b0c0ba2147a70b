// Running batches against the scripted test server: the request bytes,
// results split across packets, messages delivered while the answer is
// still arriving, and a connection that stays in step after failures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

// A scripted server with a client already logged in to it. The login accounts for the first two
// recorded requests, so a test's own batches start at index 2. The destructor body closes the
// client before the server member is destroyed.
struct logged_in {
    server srv;
    tds_conn conn{};
    logged_in() {
        // A constructor can't use the ASSERT macros, since they return from the function. A failed
        // login is therefore recorded and the test body still runs.
        if (tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr) != 0)
            ADD_FAILURE() << "login: " << conn.err;
    }
    ~logged_in() { tds_close(&conn); }
};

// Builds a complete result set whose cells follow from the row index: row 255 holds "db255" and
// 2550. Tests can then tell which row landed in which slot.
std::vector<uint8_t> listing(int nrows) {
    std::vector<uint8_t> a = colmetadata({col_nvarchar("name", 256), col_intn("", 4), col_nvarchar("recovery", 120)});
    for (int i = 0; i < nrows; i++) {
        auto r = row({v_nvarchar("db" + std::to_string(i)), v_intn(i * 10), v_nvarchar("FULL")});
        a.insert(a.end(), r.begin(), r.end());
    }
    auto d = done(DONE_COUNT, CURCMD_SELECT, static_cast<uint64_t>(nrows));
    a.insert(a.end(), d.begin(), d.end());
    return a;
}

TEST(Exec, RequestCarriesAllHeadersAndTheUcs2Text) {
    logged_in c;
    // The umlaut takes two bytes in UTF-8 and the emoji four, but the emoji needs two 16-bit units
    // on the wire, so this text covers both widths of the conversion.
    ASSERT_EQ(tds_exec(&c.conn, "SELECT N'Z\xC3\xBCrich \xF0\x9F\x98\x80'", nullptr, nullptr, 0), 0) << c.conn.err;
    ASSERT_EQ(tds_exec(&c.conn, "", nullptr, nullptr, 0), 0) << c.conn.err;
    auto reqs = c.srv.requests();
    // Two login requests and the two batches above.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].type, 0x01);
    EXPECT_EQ(reqs[2].sql, "SELECT N'Z\xC3\xBCrich \xF0\x9F\x98\x80'");
    // These 22 bytes go in front of the text of a batch, which is why the size sums in the later
    // tests begin with 22.
    const std::vector<uint8_t> all_headers = {22, 0, 0, 0, 18, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(reqs[3].payload, all_headers) << "an empty batch is the headers alone";
}

TEST(Exec, LongBatchGoesOutInSeveralPackets) {
    logged_in c;
    std::string sql = "SELECT '" + std::string(5000, 'x') + "'";
    ASSERT_EQ(tds_exec(&c.conn, sql.c_str(), nullptr, nullptr, 0), 0) << c.conn.err;
    auto reqs = c.srv.requests();
    EXPECT_EQ(reqs.back().sql, sql);
    EXPECT_EQ(reqs.back().npackets, 3u);  // 22 + 2 * 5010 bytes
}

TEST(Exec, RowsArriveWhateverThePacketSizes) {
    // A packet header takes 8 bytes, so size 9 carries a single payload byte per packet and splits
    // every longer token and value at each of its bytes.
    for (size_t packet_size : {size_t(4096), size_t(9), size_t(100), size_t(513)}) {
        logged_in c;
        c.srv.on_batch = [&](const request &) { return answer(listing(300), packet_size); };
        auto rows = std::make_unique<tds_row[]>(256);
        tds_meta meta{};
        int64_t decoded = 0;
        // The answer has 300 rows but there is room for 256. The return value counts the rows
        // stored, while decoded counts those that were read, including the 44 that had no slot.
        EXPECT_EQ(tds_exec_ex(&c.conn, "SELECT", &meta, rows.get(), 256, 0, &decoded), 256) << packet_size;
        EXPECT_EQ(decoded, 300);
        EXPECT_EQ(meta.ncols, 3);
        EXPECT_STREQ(rows[255].cells[0], "db255");
        EXPECT_STREQ(rows[255].cells[1], "2550");
    }
}

// Lengths of the packets in raw client bytes, from the first one at `from`.
std::vector<size_t> packet_lengths(const std::vector<uint8_t> &wire, size_t from) {
    std::vector<size_t> out;
    for (size_t at = from; at + 8 <= wire.size();) {
        // The length is big-endian and includes the header, so adding it to the position leads to
        // the next packet.
        size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        out.push_back(len);
        at += len;
    }
    return out;
}

// The packet size the server sets at login (ENVCHANGE type 4) is the size
// of every packet sent after it, and packets of that size are read.
TEST(Exec, PacketSizeTheServerSetsInBothDirections) {
    for (size_t size : {size_t(512), size_t(4096), size_t(8000), size_t(32767)}) {
        server srv;
        srv.on_login = [&](const request &) {
            return answer(cat({loginack(), env_packet_size(std::to_string(size), "4096"), done()}));
        };
        srv.on_batch = [&](const request &) { return answer(listing(300), size); };
        tds_conn conn;
        ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), 0) << conn.err;
        // Taken before the batch is sent, since it marks where the login bytes end and the packets
        // to be measured begin.
        size_t login_bytes = srv.received_bytes(0).size();
        std::string sql = "SELECT '" + std::string(40000, 'x') + "'";
        auto rows = std::make_unique<tds_row[]>(300);
        EXPECT_EQ(tds_exec(&conn, sql.c_str(), nullptr, rows.get(), 300), 300) << size << ": " << conn.err;
        EXPECT_STREQ(rows[299].cells[0], "db299") << size;
        std::vector<size_t> lens = packet_lengths(srv.received_bytes(0), login_bytes);
        // Header prefix, two bytes per character of the ASCII text, and 8 bytes of packet header
        // for each packet.
        size_t message = 22 + 2 * sql.size() + 8 * lens.size();
        // Rounds up the payload divided by the size - 8 bytes a packet can carry. For 512 the
        // payload is 22 + 2 * 40009 = 80040 bytes at 504 each, which makes 159 packets.
        ASSERT_EQ(lens.size(), (22 + 2 * sql.size() + size - 9) / (size - 8)) << size;
        // The last packet is left out because it carries only the remainder; the sum below covers
        // it.
        for (size_t k = 0; k + 1 < lens.size(); k++) EXPECT_EQ(lens[k], size) << size << " packet " << k;
        EXPECT_EQ(std::accumulate(lens.begin(), lens.end(), size_t(0)), message) << size;
        tds_close(&conn);
    }
}

// Shared between the message callback and the server script. The texts are guarded by the mutex,
// while the atomic count can be polled by the script without taking it.
struct seen {
    std::mutex m;
    std::vector<std::string> texts;
    std::atomic<int> count{0};
};

void remember(void *ctx, int32_t, const char *text) {
    auto *s = static_cast<seen *>(ctx);
    std::lock_guard<std::mutex> g(s->m);
    s->texts.push_back(text);
    // Raised after the text is stored, so whoever sees the new count can rely on the message being
    // in the list.
    s->count++;
}

TEST(Exec, MessagesReachTheCallbackWhileTheAnswerIsStillComing) {
    logged_in c;
    seen s;
    c.conn.on_msg = remember;
    c.conn.msg_ctx = &s;
    c.srv.on_batch = [&](const request &) {
        // One packet for each list element. DONE_MORE in the first tells the client that more
        // results follow, so it must go on reading after showing the message.
        auto pkts = packet_list(
            {cat({info(3211, "5 percent processed.", 10), done(DONE_MORE)}),
             cat({info(3014, "BACKUP DATABASE successfully processed 10 pages in 0.1 seconds (1 MB/sec).", 10),
                  done()})});
        // The last packet is held until the client has shown the first
        // message: a client that walks only complete answers would wait here
        // until the deadline and then deliver both at once.
        return plan{do_send(pkts[0]), do_wait([&] { return s.count.load() >= 1; }, 20000),
                    do_call([&] { EXPECT_EQ(s.count.load(), 1) << "first message not delivered in time"; }),
                    do_send(pkts[1])};
    };
    ASSERT_EQ(tds_exec(&c.conn, "BACKUP DATABASE [x] TO DISK = N'y' WITH STATS = 5", nullptr, nullptr, 0), 0)
        << c.conn.err;
    ASSERT_EQ(s.texts.size(), 2u);
    EXPECT_EQ(s.texts[0], "5 percent processed.");
}

TEST(Exec, FailureBeforeTheLastPacketStillReadsTheWholeAnswer) {
    logged_in c;
    // Selects the broken answer for the first batch and a good one for the second.
    int calls = 0;
    c.srv.on_batch = [&](const request &) {
        if (calls++ == 0) {
            // 65 columns fail at once; more packets of this answer follow.
            std::vector<column> cols(65, col_intn("c"));
            // Split into 512-byte packets, the filler is still arriving when the column count is
            // refused. If the client left it unread, the next call would take it for its own
            // answer.
            return answer(cat({colmetadata(cols), std::vector<uint8_t>(3000, 0xFD)}), 512);
        }
        return answer(listing(1));
    };
    EXPECT_EQ(tds_exec(&c.conn, "SELECT 1", nullptr, nullptr, 0), -1);
    EXPECT_STREQ(c.conn.err, "too many columns");
    auto rows = std::make_unique<tds_row[]>(1);
    EXPECT_EQ(tds_exec(&c.conn, "SELECT 2", nullptr, rows.get(), 1), 1) << "connection out of step: " << c.conn.err;
    // A successful call also clears the text that the failed one left behind.
    EXPECT_STREQ(c.conn.err, "");
}

TEST(Exec, ServerErrorsFailTheCallAfterTheWholeAnswer) {
    logged_in c;
    c.srv.on_batch = [&](const request &) {
        return answer(cat({error(911, "Database 'nope' does not exist. Make sure that the name is entered correctly."),
                           error(3013, "BACKUP DATABASE is terminating abnormally."), done(DONE_ERROR)}),
                      64);
    };
    // Both server messages must appear in err, in order and joined by a space. Packets of 64 bytes
    // split them, so stopping at the first error would lose the second text.
    EXPECT_EQ(tds_exec(&c.conn, "BACKUP DATABASE [nope] TO DISK = N'x'", nullptr, nullptr, 0), -1);
    EXPECT_STREQ(c.conn.err,
                 "Database 'nope' does not exist. Make sure that the name is entered correctly. "
                 "BACKUP DATABASE is terminating abnormally.");
}

TEST(Exec, TransportFailuresLeaveTheCallersMetadataAlone) {
    tds_meta meta{};
    // A marker value: no answer arrives in any of the three cases below, so the caller's struct
    // must still hold 7 after each.
    meta.ncols = 7;
    {
        logged_in c;  // the server closes instead of answering
        c.srv.on_batch = [](const request &) { return plan{do_close()}; };
        EXPECT_EQ(tds_exec(&c.conn, "SELECT 1", &meta, nullptr, 0), -1);
        EXPECT_STREQ(c.conn.err, "socket read failed");
        EXPECT_EQ(meta.ncols, 7);
    }
    {
        int fds[2];  // a send on a connection whose peer is gone
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // With the peer closed, the send fails at once. Such a write raises SIGPIPE by default,
        // which would end the whole test process, so the client has to suppress the signal for
        // this case to get its error text.
        close(fds[1]);
        tds_conn conn{};
        // Skips the login and hands the open end to the connection, so tds_close is what ends it.
        conn.sock = fds[0];
        EXPECT_EQ(tds_exec(&conn, "SELECT 1", &meta, nullptr, 0), -1);
        EXPECT_STREQ(conn.err, "socket write failed");
        EXPECT_EQ(meta.ncols, 7);
        tds_close(&conn);
    }
    tds_conn never{};
    EXPECT_EQ(tds_exec(&never, "SELECT 1", &meta, nullptr, 0), -1);
    EXPECT_STREQ(never.err, "not connected");
    EXPECT_EQ(meta.ncols, 7);
}

// A passed time-out cancels the statement as a cancel does: an ATTENTION,
// then the connection is in step again once the server acknowledged, and
// closed when it did not; without a cancel time-out (-1) the call fails at
// once and sends nothing more. The text is "query timed out" each time.
TEST(Exec, QueryTimeoutCancelsTheStatement) {
    const struct {
        const char *name;
        std::function<plan(const request &)> on_batch;
        int cancel_timeout_ms;
        bool attention;  // an ATTENTION went out
        bool usable;     // the connection serves the next batch
    } cases[] = {
        {"acknowledged", [](const request &) { return plan{do_sleep(600000)}; }, 2000, true, true},
        {"never acknowledged", [](const request &) { return plan{do_silent()}; }, 200, true, false},
        {"no cancel time-out", [](const request &) { return plan{do_silent()}; }, -1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logged_in lc;
        lc.srv.on_batch = c.on_batch;
        EXPECT_EQ(tds_exec_ex(&lc.conn, "WAITFOR DELAY '1:00:00'", nullptr, nullptr, 0, 200, nullptr, nullptr,
                              c.cancel_timeout_ms),
                  -1);
        EXPECT_STREQ(lc.conn.err, "query timed out");
        EXPECT_EQ(tds_last_failure(&lc.conn).code, TDS_E_QUERY_TIMEOUT);
        std::vector<uint8_t> sent = lc.srv.received_bytes(0);
        const std::vector<uint8_t> attention = {0x06, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
        ASSERT_GE(sent.size(), attention.size());
        EXPECT_EQ(std::vector<uint8_t>(sent.end() - 8, sent.end()) == attention, c.attention);
        if (!c.usable) {
            EXPECT_EQ(lc.conn.sock, -1);
            EXPECT_TRUE(lc.srv.wait_closed_by_client(1, 10000));
        } else if (c.attention) {
            lc.srv.on_batch = [](const request &) { return answer(listing(2)); };
            auto rows = std::make_unique<tds_row[]>(4);
            EXPECT_EQ(tds_exec(&lc.conn, "SELECT", nullptr, rows.get(), 4), 2) << lc.conn.err;
            EXPECT_STREQ(rows[1].cells[0], "db1");
        }
    }
}

// A cancel sends an ATTENTION (a header-only packet of type 6) and reads on
// to the server's acknowledgement: the connection is in step and serves the
// next batch. A server that never acknowledges gets its socket closed. The
// acknowledgement may come in the message that ends the interrupted answer
// or in the next one; the aborted statement's errors (3204, 3013) are read
// and dropped, the call ends as cancelled.
TEST(Exec, CancelSendsAttentionAndWaitsForTheAcknowledgement) {
    const auto aborted = [] {
        return cat({error(3204, "The backup or restore was aborted."),
                    error(3013, "BACKUP DATABASE is terminating abnormally."), done(DONE_ERROR)});
    };
    const auto progress_then_abort = [aborted](bool ack_inside) {
        return [aborted, ack_inside](const request &) {
            auto pkts = packet_list({cat({info(3211, "5 percent processed."), done(DONE_MORE)}), done()});
            std::vector<uint8_t> end = aborted();
            if (ack_inside) end = cat({end, done(DONE_ATTN)});
            return plan{do_on_cut(end), do_send(pkts[0]), do_sleep(600000), do_send(pkts[1])};
        };
    };
    const auto no_ack = [](const request &) { return plan{}; };
    const struct {
        const char *name;
        std::function<plan(const request &)> on_batch;
        const char *err;
        bool usable;  // the connection serves the next batch
        std::function<plan(const request &)> on_attention = nullptr;  // null: DONE(ATTN) on its own
    } cases[] = {
        {"long statement, acknowledged",
         [](const request &) { return plan{do_sleep(600000)}; }, "cancelled", true},
        {"part of the answer sent, acknowledged after its end",
         [](const request &) {
             auto pkts = packet_list({cat({info(3211, "5 percent processed.", 10), done(DONE_MORE)}), done()});
             return plan{do_send(pkts[0]), do_sleep(600000), do_send(pkts[1])};
         },
         "cancelled", true},
        {"never acknowledged", [](const request &) { return plan{do_silent()}; },
         "cancelled; the server did not acknowledge", false},
        {"backup aborted (3204, 3013), acknowledged in the next message", progress_then_abort(false),
         "cancelled", true},
        {"backup aborted, acknowledged in the same message", progress_then_abort(true), "cancelled",
         true, no_ack},
        {"aborted before any answer: its errors as one message, then the acknowledgement",
         [aborted](const request &) { return plan{do_on_cut(aborted()), do_sleep(600000)}; },
         "cancelled", true},
        {"the interrupted message ended by the acknowledgement alone",
         [](const request &) {
             auto pkts = packet_list({cat({info(3211, "5 percent processed."), done(DONE_MORE)}), done()});
             return plan{do_on_cut(done(DONE_ATTN)), do_send(pkts[0]), do_sleep(600000)};
         },
         "cancelled", true, no_ack},
    };
    for (const auto &c : cases) {
        logged_in lc;
        lc.srv.on_batch = c.on_batch;
        if (c.on_attention) lc.srv.on_attention = c.on_attention;
        int32_t flag = 0;
        lc.conn.cancel = &flag;
        std::thread raiser([&] {
            lc.srv.wait_requests(3, 10000);
            __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
        });
        EXPECT_EQ(tds_exec_ex(&lc.conn, "WAITFOR DELAY '1:00:00'", nullptr, nullptr, 0, 0, nullptr, nullptr, 500), -1)
            << c.name;
        raiser.join();
        EXPECT_STREQ(lc.conn.err, c.err) << c.name;
        // What the client sent last: the ATTENTION packet, header only.
        std::vector<uint8_t> sent = lc.srv.received_bytes(0);
        const std::vector<uint8_t> attention = {0x06, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
        ASSERT_GE(sent.size(), attention.size()) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(sent.end() - 8, sent.end()), attention) << c.name;
        if (c.usable) {
            lc.srv.on_batch = [](const request &) { return answer(listing(2)); };
            flag = 0;
            auto rows = std::make_unique<tds_row[]>(4);
            EXPECT_EQ(tds_exec(&lc.conn, "SELECT", nullptr, rows.get(), 4), 2) << c.name << ": " << lc.conn.err;
            EXPECT_STREQ(rows[1].cells[0], "db1") << c.name;
        } else {
            EXPECT_EQ(lc.conn.sock, -1) << c.name;
            EXPECT_TRUE(lc.srv.wait_closed_by_client(1, 10000)) << c.name;
        }
    }
}

// tds_exec keeps its placeholders; a connection set to exact values gets
// ISO times and canonical GUIDs, and varchar in its collation's code page
// either way.
TEST(Exec, ExactValuesFollowTheConnectionSetting) {
    logged_in c;
    c.srv.on_batch = [](const request &) {
        return answer(cat({colmetadata({col_datetimen("t"), col_guid("g"), col_varchar("v", 10), col_varbinary("b")}),
                           row({v_datetimen(45411, 14853037), v_guid({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
                                v_varchar("caf\xE9"), v_varbinary({0xBE, 0xEF})}),
                           done(DONE_COUNT, CURCMD_SELECT, 1)}));
    };
    auto rows = std::make_unique<tds_row[]>(1);
    ASSERT_EQ(tds_exec(&c.conn, "SELECT 1", nullptr, rows.get(), 1), 1) << c.conn.err;
    EXPECT_STREQ(rows[0].cells[0], "(datetime)");
    EXPECT_STREQ(rows[0].cells[1], "(guid)");
    EXPECT_STREQ(rows[0].cells[2], "caf\xC3\xA9");
    EXPECT_STREQ(rows[0].cells[3], "0xBEEF");
    ASSERT_EQ(tds_set_exact_values(&c.conn, 1), 0);
    ASSERT_EQ(tds_exec(&c.conn, "SELECT 1", nullptr, rows.get(), 1), 1) << c.conn.err;
    EXPECT_STREQ(rows[0].cells[0], "2024-05-01T13:45:10.123");
    EXPECT_STREQ(rows[0].cells[1], "03020100-0504-0706-0809-0A0B0C0D0E0F");
    EXPECT_STREQ(rows[0].cells[2], "caf\xC3\xA9");
    tds_conn never{};
    EXPECT_EQ(tds_set_exact_values(&never, 1), -1);
}

}  // namespace
