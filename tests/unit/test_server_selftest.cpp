// The test server checked on its own: its encoders against MS-TDS byte
// layouts, and its socket side and simulation through a raw client written
// here (not the library's), so other tests can trust what it sends and records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "auth_acceptor.h"
#include "sim.h"
#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return static_cast<uint32_t>(le16(p) | le16(p + 2) << 16); }

// ---------------------------------------------------------------- encoders

TEST(ServerWire, PacketsFollowTheHeaderRules) {
    bytes payload(10000);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
    bytes wire = tsrv::packets(payload, 4096);
    // 4088 + 4088 + 1824 payload bytes.
    ASSERT_EQ(wire.size(), payload.size() + 3 * 8);
    const size_t starts[] = {0, 4096, 8192};
    bytes joined;
    for (int k = 0; k < 3; k++) {
        const uint8_t *h = &wire[starts[k]];
        EXPECT_EQ(h[0], 0x04);
        EXPECT_EQ(h[1], k == 2 ? 0x01 : 0x00) << "EOM only on the last packet";
        EXPECT_EQ(be16(h + 2), k == 2 ? 1824 + 8 : 4096);
        EXPECT_EQ(be16(h + 4), 51) << "SPID";
        EXPECT_EQ(h[6], k + 1) << "packet id counts from 1";
        EXPECT_EQ(h[7], 0);
        joined.insert(joined.end(), h + 8, h + be16(h + 2));
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(tsrv::packets({}), (bytes{0x04, 0x01, 0x00, 0x08, 0x00, 0x33, 0x01, 0x00}));
    // Exactly one full packet: no empty packet behind it.
    EXPECT_EQ(tsrv::packets(bytes(4088)).size(), 4096u);
}

TEST(ServerWire, TokensHaveTheirMsTdsLayout) {
    EXPECT_EQ(tsrv::done(0x0011, 0xC1, 0x0102030405060708ull),
              (bytes{0xFD, 0x11, 0x00, 0xC1, 0x00, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(tsrv::doneinproc()[0], 0xFF);
    EXPECT_EQ(tsrv::doneproc().size(), 13u);

    // INFO: length, number, state, class, US_VARCHAR text, B_VARCHAR server, B_VARCHAR proc, line.
    bytes m = tsrv::info(3211, "5 percent processed.", 10, 1, "S1", "", 7);
    ASSERT_EQ(m[0], 0xAB);
    EXPECT_EQ(le16(&m[1]) + 3u, m.size());
    EXPECT_EQ(le32(&m[3]), 3211u);
    EXPECT_EQ(m[7], 1);
    EXPECT_EQ(m[8], 10);
    ASSERT_EQ(le16(&m[9]), 20);
    EXPECT_EQ(tsrv::ucs2_to_string(&m[11], 40), "5 percent processed.");
    EXPECT_EQ(m[51], 2);
    EXPECT_EQ(tsrv::ucs2_to_string(&m[52], 4), "S1");
    EXPECT_EQ(m[56], 0);
    EXPECT_EQ(le32(&m[57]), 7u);
    EXPECT_EQ(tsrv::error(1, "x")[0], 0xAA);

    // LOGINACK: version most significant byte first, program name of 22 characters.
    bytes a = tsrv::loginack();
    ASSERT_EQ(a[0], 0xAD);
    EXPECT_EQ(le16(&a[1]) + 3u, a.size());
    EXPECT_EQ(a[3], 0x01);
    EXPECT_EQ(bytes(a.begin() + 4, a.begin() + 8), (bytes{0x74, 0x00, 0x00, 0x04}));
    ASSERT_EQ(a[8], 22);
    EXPECT_EQ(tsrv::ucs2_to_string(&a[9], 44),
              std::string("Microsoft SQL Server") + std::string(2, '\0'));
    EXPECT_EQ(bytes(a.begin() + 53, a.end()), (bytes{16, 0, 0x10, 0x27}));

    EXPECT_EQ(tsrv::env_collation(), (bytes{0xE3, 8, 0, 7, 5, 0x09, 0x04, 0xD0, 0x00, 0x34, 0}));
    bytes db = tsrv::env_database("db1", "master");
    EXPECT_EQ(bytes(db.begin(), db.begin() + 5), (bytes{0xE3, 21, 0, 1, 3}));
}

TEST(ServerWire, PreloginAnswerOptions) {
    for (int enc : {-1, 0, 2, 3}) {
        bytes a = tsrv::prelogin_answer(enc);
        int found = -1;
        std::vector<uint8_t> tokens;
        size_t pos = 0;
        for (; pos + 5 <= a.size() && a[pos] != 0xFF; pos += 5) {
            size_t off = be16(&a[pos + 1]), len = be16(&a[pos + 3]);
            ASSERT_LE(off + len, a.size());
            tokens.push_back(a[pos]);
            if (a[pos] == 0x00) {
                EXPECT_EQ(bytes(a.begin() + off, a.begin() + off + len),
                          (bytes{16, 0, 0x10, 0x27, 0, 0}));
            }
            if (a[pos] == 0x01) found = a[off];
            if (a[pos] == 0x03) {
                EXPECT_EQ(len, 0u) << "THREADID";
            }
        }
        ASSERT_LT(pos, a.size());
        EXPECT_EQ(a[pos], 0xFF);
        EXPECT_EQ(found, enc);
        EXPECT_EQ(tokens.size(), enc < 0 ? 4u : 5u);
    }
}

TEST(ServerWire, TextAndRows) {
    // U+1F600 travels as a surrogate pair; the server's decoder joins it again.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    bytes u = tsrv::ucs2(s);
    EXPECT_EQ(u, (bytes{'a', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(tsrv::ucs2_to_string(u.data(), u.size()), s);
    const uint8_t lone[] = {0x00, 0xD8, 'b', 0};
    EXPECT_EQ(tsrv::ucs2_to_string(lone, 4),
              "\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(tsrv::ucs2("\xFF"), (bytes{0xFD, 0xFF})) << "invalid UTF-8 becomes U+FFFD";

    // NBCROW: bit j set = column j NULL; NULL columns carry no bytes.
    bytes r =
        tsrv::nbcrow(10, {tsrv::v_intn(1, 1), std::nullopt, std::nullopt, tsrv::v_bitn(true)});
    EXPECT_EQ(r, (bytes{0xD2, 0xF6, 0x03, 1, 1, 1, 1}));
    EXPECT_EQ(tsrv::v_decimal(-12345, 10), (bytes{9, 0, 0x39, 0x30, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(tsrv::v_moneyn(0x0000000100000002ll), (bytes{8, 1, 0, 0, 0, 2, 0, 0, 0}));
    auto cm = tsrv::colmetadata({tsrv::col_nvarchar("n", 256), tsrv::col_intn("", 4)});
    EXPECT_EQ(cm, (bytes{0x81, 2,    0, 0,   0, 0, 0, 1, 0, 0xE7, 0, 1,    0x09, 0x04, 0xD0,
                         0x00, 0x34, 1, 'n', 0, 0, 0, 0, 0, 1,    0, 0x26, 4,    0}));
}

// ---------------------------------------------------------------- raw client

struct message {
    uint8_t type = 0;
    bytes payload;
    std::vector<bytes> headers;
};

class raw_client {
   public:
    explicit raw_client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            ADD_FAILURE() << "connect";
    }
    ~raw_client() { close_now(); }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void send_raw(const bytes &b) {
        ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }
    // One client message as packets of at most packet_size bytes.
    void send_msg(uint8_t type, const bytes &payload, size_t packet_size = 4096) {
        size_t pos = 0;
        do {
            size_t n = std::min(packet_size - 8, payload.size() - pos);
            bool last = pos + n == payload.size();
            bytes p = {type, uint8_t(last ? 1 : 0), uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0, 0,
                       0};
            p.insert(p.end(), payload.begin() + long(pos), payload.begin() + long(pos + n));
            send_raw(p);
            pos += n;
        } while (pos < payload.size());
    }
    // Reads exactly n bytes; false on EOF or when 10 s pass.
    bool read_n(uint8_t *dst, size_t n) {
        auto t0 = steady_clock::now();
        for (size_t got = 0; got < n;) {
            pollfd p{fd_, POLLIN, 0};
            if (steady_clock::now() - t0 > seconds(10) || poll(&p, 1, 100) < 0) return false;
            if (!p.revents) continue;
            ssize_t k = recv(fd_, dst + got, n - got, 0);
            if (k <= 0) return false;
            got += size_t(k);
        }
        return true;
    }
    bool read_msg(message &m) {
        m = {};
        for (;;) {
            bytes h(8);
            if (!read_n(h.data(), 8)) return false;
            size_t len = be16(&h[2]);
            if (len < 8) return false;
            bytes body(len - 8);
            if (!read_n(body.data(), body.size())) return false;
            m.type = h[0];
            m.headers.push_back(h);
            m.payload.insert(m.payload.end(), body.begin(), body.end());
            if (h[1] & 1) return true;
        }
    }
    // True when the server closed the connection within 10 s (no data first).
    bool sees_close() {
        uint8_t b;
        return !read_n(&b, 1);
    }

   private:
    int fd_ = -1;
};

bytes prelogin_request() {
    return {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00,
            0x01, 0xFF, 1,    0,    0,    0,    0,    0,    0x02};
}

// A LOGIN7 as MS-TDS 2.2.6.4 lays it out, password obfuscated.
bytes login7(const std::string &user, const std::string &password, const std::string &db = "") {
    std::vector<bytes> texts = {tsrv::ucs2("kvhost"),    tsrv::ucs2(user),
                                tsrv::ucs2(password),    tsrv::ucs2("selftest"),
                                tsrv::ucs2("127.0.0.1"), tsrv::ucs2("selftest-lib"),
                                tsrv::ucs2(db)};
    for (uint8_t &b : texts[2]) b = uint8_t((b << 4 | b >> 4) ^ 0xA5);
    size_t total = 94;
    for (auto &t : texts) total += t.size();
    tsrv::writer w;
    w.u32le(uint32_t(total)).u32le(0x74000004).u32le(4096).u32le(0).u32le(0).u32le(0);
    w.u8(0xE0).u8(0x03).u8(0).u8(0).u32le(0).u32le(0);
    uint16_t pos = 94;
    auto entry = [&](const bytes *t) {
        w.u16le(pos).u16le(uint16_t(t ? t->size() / 2 : 0));
        if (t) pos = uint16_t(pos + t->size());
    };
    entry(&texts[0]), entry(&texts[1]), entry(&texts[2]), entry(&texts[3]), entry(&texts[4]);
    entry(nullptr);  // extension
    entry(&texts[5]);
    entry(nullptr);  // language
    entry(&texts[6]);
    w.raw(bytes{1, 2, 3, 4, 5, 6});
    entry(nullptr), entry(nullptr), entry(nullptr);
    w.u32le(0);
    for (auto &t : texts) w.raw(t);
    return w.b;
}

bytes batch(const std::string &sql) {
    tsrv::writer w;
    w.u32le(22).u32le(18).u16le(2).u64le(0).u32le(1).ucs2(sql);
    return w.b;
}

// The messages and DONE statuses of an answer, in order.
struct walked {
    std::vector<int> numbers;
    std::vector<std::string> texts;
    std::vector<uint16_t> done_status;
    std::vector<uint64_t> done_rows;
    bool loginack = false;
};

walked walk(const bytes &b) {
    walked w;
    for (size_t i = 0; i < b.size();) {
        uint8_t t = b[i];
        if (t == 0xAA || t == 0xAB || t == 0xE3 || t == 0xAD) {
            size_t len = le16(&b[i + 1]);
            if (t == 0xAD) w.loginack = true;
            if (t == 0xAA || t == 0xAB) {
                w.numbers.push_back(int(le32(&b[i + 3])));
                w.texts.push_back(tsrv::ucs2_to_string(&b[i + 11], le16(&b[i + 9]) * 2u));
            }
            i += 3 + len;
        } else if (t == 0xFD || t == 0xFE || t == 0xFF) {
            w.done_status.push_back(le16(&b[i + 1]));
            w.done_rows.push_back(le32(&b[i + 5]));
            i += 13;
        } else {
            ADD_FAILURE() << "unexpected token " << int(t);
            break;
        }
    }
    return w;
}

void login(raw_client &c, const std::string &password = "fixture-pass") {
    message m;
    c.send_msg(0x12, prelogin_request());
    ASSERT_TRUE(c.read_msg(m));
    c.send_msg(0x10, login7("sa", password));
    ASSERT_TRUE(c.read_msg(m));
    ASSERT_TRUE(walk(m.payload).loginack);
}

// ---------------------------------------------------------------- server

TEST(ServerSession, LoginAndBatchAreDecodedAndRecorded) {
    tsrv::server s;
    ASSERT_NE(s.port(), 0);
    raw_client c(s.port());
    message m;
    c.send_msg(0x12, prelogin_request());
    ASSERT_TRUE(c.read_msg(m));
    EXPECT_EQ(m.type, 0x04);
    EXPECT_EQ(m.payload, tsrv::prelogin_answer(2));
    EXPECT_EQ(be16(&m.headers[0][4]), 51);

    c.send_msg(0x10, login7("sa", "fixture-pass", "db\xC3\xA9"));
    ASSERT_TRUE(c.read_msg(m));
    EXPECT_EQ(m.payload, tsrv::login_ok());

    // A batch longer than one packet: the server joins the packets.
    std::string sql = "SELECT '" + std::string(3000, 'x') + "'";
    c.send_msg(0x01, batch(sql), 512);
    ASSERT_TRUE(c.read_msg(m));
    EXPECT_EQ(m.payload, tsrv::done());

    ASSERT_TRUE(s.wait_requests(3, 10000));
    auto r = s.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].type, 0x12);
    EXPECT_EQ(r[0].encryption, 2);
    EXPECT_EQ(r[1].type, 0x10);
    EXPECT_EQ(r[1].user, "sa");
    EXPECT_EQ(r[1].password, "fixture-pass");
    EXPECT_EQ(r[1].host_name, "kvhost");
    EXPECT_EQ(r[1].app_name, "selftest");
    EXPECT_EQ(r[1].server_name, "127.0.0.1");
    EXPECT_EQ(r[1].client_interface, "selftest-lib");
    EXPECT_EQ(r[1].database, "db\xC3\xA9");
    EXPECT_EQ(r[1].tds_version, 0x74000004u);
    EXPECT_EQ(r[1].option_flags1, 0xE0);
    EXPECT_EQ(r[2].sql, sql);
    EXPECT_GT(r[2].npackets, 1u);
    EXPECT_EQ(s.statements(), std::vector<std::string>{sql});
    EXPECT_TRUE(s.saw_login());
    EXPECT_EQ(s.received_bytes(0).size(), 8 + 18 + 8 +
                                              login7("sa", "fixture-pass", "db\xC3\xA9").size() +
                                              batch(sql).size() + 8 * r[2].npackets);

    c.close_now();
    EXPECT_TRUE(s.wait_closed_by_client(1, 10000));
}

TEST(ServerSession, WrongPasswordFailsAndCloses) {
    tsrv::server s;
    raw_client c(s.port());
    message m;
    c.send_msg(0x12, prelogin_request());
    ASSERT_TRUE(c.read_msg(m));
    c.send_msg(0x10, login7("sa", "wrong"));
    ASSERT_TRUE(c.read_msg(m));
    walked w = walk(m.payload);
    EXPECT_EQ(w.numbers, std::vector<int>{18456});
    EXPECT_EQ(w.texts, std::vector<std::string>{"Login failed for user 'sa'."});
    EXPECT_EQ(w.done_status, std::vector<uint16_t>{tsrv::DONE_ERROR});
    EXPECT_TRUE(c.sees_close());
    EXPECT_EQ(s.closed_by_client(), 0u) << "the server closed it";
}

TEST(ServerSession, ProtocolFaultsCloseTheConnection) {
    struct fault {
        const char *name;
        std::function<void(raw_client &)> act;
    } faults[] = {
        {"packet length below 8",
         [](raw_client &c) {
             c.send_raw({0x12, 0x01, 0x00, 0x07, 0, 0, 0, 0});
         }},
        {"unknown packet type",
         [](raw_client &c) {
             c.send_raw({0x55, 0x01, 0x00, 0x08, 0, 0, 0, 0});
         }},
        {"batch before login", [](raw_client &c) { c.send_msg(0x01, batch("SELECT 1")); }},
        {"LOGIN7 with a wrong length field",
         [](raw_client &c) {
             bytes l = login7("sa", "fixture-pass");
             l[0]++;
             c.send_msg(0x10, l);
         }},
        {"batch with odd text bytes",
         [](raw_client &c) {
             login(c);
             bytes b = batch("SELECT 1");
             b.push_back('x');
             c.send_msg(0x01, b);
         }},
        {"ALL_HEADERS longer than the batch",
         [](raw_client &c) {
             login(c);
             bytes b = batch("");
             b[0] = 40;
             c.send_msg(0x01, b);
         }},
        {"second LOGIN7",
         [](raw_client &c) {
             login(c);
             c.send_msg(0x10, login7("sa", "fixture-pass"));
         }},
    };
    for (auto &f : faults) {
        tsrv::server s;
        raw_client c(s.port());
        f.act(c);
        EXPECT_TRUE(c.sees_close()) << f.name;
    }
}

TEST(ServerSession, ClientCloseEndsALongPlanAndStopIsBounded) {
    tsrv::server s;
    std::atomic<int> after{0};
    s.on_batch = [&](const tsrv::request &r) {
        tsrv::plan p = tsrv::answer_flushed(
            {tsrv::cat({tsrv::info(3211, "5 percent processed.", 10), tsrv::done(tsrv::DONE_MORE)}),
             tsrv::done()},
            120000);
        if (r.sql == "wait") p.insert(p.begin() + 1, tsrv::do_wait([] { return false; }, 120000));
        p.push_back(tsrv::do_call([&] { after++; }));
        return p;
    };
    for (const char *sql : {"sleep", "wait"}) {
        raw_client c(s.port());
        login(c);
        c.send_msg(0x01, batch(sql));
        bytes h(8);
        ASSERT_TRUE(c.read_n(h.data(), 8));
        EXPECT_EQ(h[1], 0x00) << "the progress packet is not the end of the message";
        c.close_now();
    }
    EXPECT_TRUE(s.wait_closed_by_client(2, 10000));
    EXPECT_EQ(s.plans_cut(), 2u);
    EXPECT_EQ(after.load(), 0) << "nothing of a plan runs after the client went away";

    // stop() with one connection silent and one sleeping: bounded, far below the plans' length.
    s.on_batch = [](const tsrv::request &r) {
        return r.sql == "silent" ? tsrv::plan{tsrv::do_silent()}
                                 : tsrv::plan{tsrv::do_sleep(120000)};
    };
    raw_client a(s.port()), b(s.port());
    login(a);
    login(b);
    a.send_msg(0x01, batch("silent"));
    b.send_msg(0x01, batch("sleep"));
    ASSERT_TRUE(s.wait_requests(12, 10000));  // 4 connections x (prelogin, login, batch)
    auto t0 = steady_clock::now();
    s.stop();
    EXPECT_LT(steady_clock::now() - t0, seconds(30));
    EXPECT_TRUE(a.sees_close());
    EXPECT_TRUE(b.sees_close());
}

TEST(ServerSession, AttentionEndsTheAnswerAndIsAcknowledgedApart) {
    tsrv::server s;
    s.on_batch = [](const tsrv::request &) {
        return tsrv::answer_flushed({tsrv::info(3211, "5 percent processed.", 10), tsrv::done()},
                                    120000);
    };
    raw_client c(s.port());
    login(c);
    c.send_msg(0x01, batch("BACKUP"));
    bytes h(8);
    ASSERT_TRUE(c.read_n(h.data(), 8));
    bytes body(be16(&h[2]) - 8u);
    ASSERT_TRUE(c.read_n(body.data(), body.size()));
    EXPECT_EQ(h[1], 0x00);
    c.send_msg(0x06, {});
    message m;
    ASSERT_TRUE(c.read_msg(m)) << "the interrupted message is ended";
    EXPECT_EQ(m.payload, tsrv::done());
    ASSERT_TRUE(c.read_msg(m));
    EXPECT_EQ(m.payload, tsrv::done(tsrv::DONE_ATTN));
    EXPECT_EQ(m.headers[0][6], 1) << "a message of its own";
    // The connection goes on serving.
    s.on_batch = nullptr;
    c.send_msg(0x01, batch("SELECT 1"));
    ASSERT_TRUE(c.read_msg(m));
    EXPECT_EQ(m.payload, tsrv::done());
}

// Every way a connection ends reaches the close hook once, before the
// client can see the close: the client closing, the server closing on a
// protocol fault, and stop().
TEST(ServerSession, CloseHookRunsOncePerConnectionBeforeTheCloseIsSeen) {
    tsrv::server s;
    std::mutex mu;
    std::vector<size_t> closed;
    s.on_close = [&](size_t conn) {
        std::lock_guard<std::mutex> g(mu);
        closed.push_back(conn);
    };
    auto seen = [&] {
        std::lock_guard<std::mutex> g(mu);
        return closed;
    };
    raw_client a(s.port());
    login(a);
    a.close_now();
    ASSERT_TRUE(s.wait_closed_by_client(1, 10000));
    EXPECT_EQ(seen(), (std::vector<size_t>{0})) << "closed by the client";
    raw_client b(s.port());
    login(b);
    b.send_msg(0x10, login7("sa", "fixture-pass"));  // a second LOGIN7: the server closes
    EXPECT_TRUE(b.sees_close());
    EXPECT_EQ(seen(), (std::vector<size_t>{0, 1})) << "closed by the server";
    raw_client c(s.port());
    login(c);
    s.stop();
    EXPECT_EQ(seen(), (std::vector<size_t>{0, 1, 2})) << "ended by stop()";
}

// ---------------------------------------------------------------- simulation

struct sim_fixture : ::testing::Test {
    tsrv::sim sim;
    tsrv::server srv;
    std::unique_ptr<raw_client> c;
    void SetUp() override {
        sim.backup_ms = 40;
        sim.folders.insert({"/b", "/ro"});  // the folders the tests back up to
        sim.install(srv);
        c = std::make_unique<raw_client>(srv.port());
        login(*c);
    }
    message run(const std::string &sql, std::vector<bytes> *headers = nullptr) {
        c->send_msg(0x01, batch(sql));
        message m;
        EXPECT_TRUE(c->read_msg(m)) << sql;
        if (headers) *headers = m.headers;
        return m;
    }
};

const char *verify_sql = "RESTORE VERIFYONLY FROM DISK = N'/b/x.bak'";
const char *version_sql =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
    "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))";
const char *listing_sql =
    "SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT), d.recovery_model_desc FROM "
    "sys.databases d JOIN sys.master_files mf ON mf.database_id = d.database_id WHERE "
    "d.database_id > 4 AND d.state = 0 GROUP BY d.name, d.recovery_model_desc ORDER BY d.name";

TEST_F(sim_fixture, VersionAndListingQueries) {
    message m = run(version_sql);
    EXPECT_EQ(m.payload,
              tsrv::cat({tsrv::colmetadata({tsrv::col_nvarchar("", 256)}),
                         tsrv::row({tsrv::v_nvarchar("16.0.4135.4 Developer Edition (64-bit)")}),
                         tsrv::done(0x10, 0xC1, 1)}));

    sim.databases = {{"zeta", 3, "FULL", {}},
                     {"Alpha", 1, "SIMPLE", {}},
                     {"off", 2, "FULL", {}, false},
                     {"beta", 0, "FULL", {}, true, true}};
    m = run(listing_sql);
    tsrv::column name = tsrv::col_nvarchar("name", 256);
    name.flags = 0;
    EXPECT_EQ(
        m.payload,
        tsrv::cat(
            {tsrv::colmetadata(
                 {name, tsrv::col_intn("", 4), tsrv::col_nvarchar("recovery_model_desc", 120)}),
             tsrv::row({tsrv::v_nvarchar("Alpha"), tsrv::v_intn(1), tsrv::v_nvarchar("SIMPLE")}),
             tsrv::nbcrow(3, {tsrv::v_nvarchar("beta"), std::nullopt, tsrv::v_nvarchar("FULL")}),
             tsrv::row({tsrv::v_nvarchar("zeta"), tsrv::v_intn(3), tsrv::v_nvarchar("FULL")}),
             tsrv::done(0x10, 0xC1, 3)}));

    sim.fail_version_query = true;
    walked w = walk(run(version_sql).payload);
    ASSERT_EQ(w.numbers.size(), 1u);
    EXPECT_EQ(w.done_status, std::vector<uint16_t>{tsrv::DONE_ERROR});
    EXPECT_EQ(walk(run("set textsize 64512").payload).done_status, std::vector<uint16_t>{0});
}

// What a real server answers to what the simulation does not run: the
// error's number, class, state and text, then DONE with DONE_ERROR.
TEST_F(sim_fixture, StatementsItDoesNotSimulateFailAsOnARealServer) {
    struct refusal {
        const char *sql;
        int number, cls, state;
        std::string text;
    } cases[] = {
        {"garbage ((( here", 102, 15, 1, "Incorrect syntax near '('."},
        {"((( x", 102, 15, 1, "Incorrect syntax near '('."},
        {"42", 102, 15, 1, "Incorrect syntax near '42'."},
        {"EXEC", 102, 15, 1, "Incorrect syntax near 'EXEC'."},
        {"SELECT nonsense FROM nowhere", 208, 16, 1, "Invalid object name 'nowhere'."},
        {"select * from msdb.dbo.nosuch", 208, 16, 1, "Invalid object name 'msdb.dbo.nosuch'."},
        {"SELECT name FROM databases", 208, 16, 1, "Invalid object name 'databases'."},
        {"INSERT INTO t VALUES (1)", 208, 16, 1, "Invalid object name 't'."},
        {"SELECT nonsense FROM sys.databases", 207, 16, 1, "Invalid column name 'nonsense'."},
        {"SELECT d.name FROM sys.databases d JOIN sys.master_files mf ON mf.nope = d.database_id",
         207, 16, 1, "Invalid column name 'nope'."},
        {"SELECT nonsense", 207, 16, 1, "Invalid column name 'nonsense'."},
        {"SELECT d.name FROM sys.databases d, sys.nothing n", 208, 16, 1,
         "Invalid object name 'sys.nothing'."},
        {"SELECT d.name, mf.nope FROM sys.databases d, sys.master_files mf", 207, 16, 1,
         "Invalid column name 'nope'."},
        {"SELECT x.name FROM sys.databases d", 4104, 16, 1,
         "The multi-part identifier \"x.name\" could not be bound."},
        {"EXEC no_such_proc", 2812, 16, 62, "Could not find stored procedure 'no_such_proc'."},
        {"EXECUTE @rc = dbo.no_such_proc 1, N'x', @p = 2 OUTPUT", 2812, 16, 62,
         "Could not find stored procedure 'dbo.no_such_proc'."},
        {"no_such_proc", 2812, 16, 62, "Could not find stored procedure 'no_such_proc'."},
        {"[no such proc] 1", 2812, 16, 62, "Could not find stored procedure 'no such proc'."},
        {"SELECT;", 102, 15, 1, "Incorrect syntax near 'SELECT'."},
        {"@x", 102, 15, 1, "Incorrect syntax near '@x'."},
        {"EXEC no_such_proc 1 2", 102, 15, 1, "Incorrect syntax near '2'."},
        {"SET NONSENSE ON", 195, 15, 1, "'NONSENSE' is not a recognized SET option."},
        {"SET ANSI_NULLS MAYBE", 102, 15, 1, "Incorrect syntax near 'MAYBE'."},
        {"SET TRANSACTION ISOLATION LEVEL CHAOS", 102, 15, 1, "Incorrect syntax near 'CHAOS'."},
        {"SET DATEFORMAT xyz", 2741, 16, 1, "SET DATEFORMAT date order 'xyz' is invalid."},
        {"SET @x = 1", 137, 15, 2, "Must declare the scalar variable \"@x\"."},
        {"SET NOCOUNT ON; SELECT nonsense FROM nowhere", 208, 16, 1, "Invalid object name 'nowhere'."},
        {"SET NOCOUNT ON SET NONSENSE OFF", 195, 15, 1, "'NONSENSE' is not a recognized SET option."},
        // Well-formed, but outside the simulation: never an empty success.
        {"CREATE TABLE t (a INT)", 50000, 16, 1,
         "This statement is not simulated: CREATE TABLE t (a INT)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.sql).payload,
                  tsrv::cat({tsrv::error(c.number, c.text, uint8_t(c.cls), uint8_t(c.state)),
                             tsrv::done(tsrv::DONE_ERROR)}))
            << c.sql;
    }
    EXPECT_TRUE(sim.backups().empty()) << "no refused statement ran a backup";
}

TEST_F(sim_fixture, SessionSettingsOfRealClientsAreAccepted) {
    // tedious's batch after the login (its defaults), tsql's, and other forms.
    const char *tedious =
        "set ansi_nulls on\nset ansi_null_dflt_on on\nset ansi_padding on\nset ansi_warnings on\n"
        "set arithabort on\nset concat_null_yields_null on\nset cursor_close_on_commit off\n"
        "set datefirst 7\nset dateformat mdy\nset implicit_transactions off\n"
        "set numeric_roundabort off\nset quoted_identifier on\nset textsize 2147483647\n"
        "set transaction isolation level read committed\nset xact_abort off";
    for (const char *sql :
         {tedious, "set textsize 64512", "SET ANSI_NULLS, QUOTED_IDENTIFIER ON;",
          "SET LOCK_TIMEOUT -1; SET NOCOUNT ON; SET XACT_ABORT ON",
          "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", "SET IMPLICIT_TRANSACTIONS OFF",
          "SET DATEFORMAT 'ymd' /* a comment */ -- and another", "-- only a comment"}) {
        EXPECT_EQ(run(sql).payload, tsrv::done()) << sql;
    }
    EXPECT_EQ(run("set language us_english").payload,
              tsrv::cat({tsrv::env_language("us_english", "us_english"),
                         tsrv::info(5703, "Changed language setting to us_english.", 0),
                         tsrv::done()}));
    // Settings before a simulated statement: the statement's own answer.
    walked w = walk(run("SET NOCOUNT ON; RESTORE VERIFYONLY FROM DISK = N'/b/none.bak'").payload);
    EXPECT_EQ(w.numbers, (std::vector<int>{3201, 3013}));
    tsrv::column one = tsrv::col_int4("");
    one.flags = 0;
    // The NOCOUNT ON above lasts for the connection: a count needs it off.
    EXPECT_EQ(run("SET NOCOUNT OFF").payload, tsrv::done());
    EXPECT_EQ(run("SELECT 1").payload,
              tsrv::cat({tsrv::colmetadata({one}), tsrv::row({tsrv::v_int4(1)}),
                         tsrv::done(tsrv::DONE_COUNT, tsrv::CURCMD_SELECT, 1)}));
}

TEST_F(sim_fixture, RemoteProcedureCallsAreNotSimulated) {
    auto rpc = [](const std::function<void(tsrv::writer &)> &name) {
        tsrv::writer w;
        w.u32le(22).u32le(18).u16le(2).u64le(0).u32le(1);
        name(w);
        w.u16le(0);  // option flags; no parameters
        return w.b;
    };
    struct call {
        const char *name;
        bytes payload;
        int number, state;
        std::string text;
    } calls[] = {
        {"by name", rpc([](tsrv::writer &w) { w.us_varchar("no_such_proc"); }), 2812, 62,
         "Could not find stored procedure 'no_such_proc'."},
        {"sp_executesql by number", rpc([](tsrv::writer &w) { w.u16le(0xFFFF).u16le(10); }), 50000,
         1, "This remote procedure call is not simulated: sp_executesql."},
        {"unknown number", rpc([](tsrv::writer &w) { w.u16le(0xFFFF).u16le(99); }), 2812, 62,
         "Could not find stored procedure '99'."},
        {"cut short", bytes{22, 0, 0, 0}, 50000, 1,
         "A remote procedure call without a procedure name."},
    };
    for (const auto &k : calls) {
        c->send_msg(0x03, k.payload);
        message m;
        ASSERT_TRUE(c->read_msg(m)) << k.name;
        EXPECT_EQ(m.payload, tsrv::cat({tsrv::error(k.number, k.text, 16, uint8_t(k.state)),
                                        tsrv::doneproc(tsrv::DONE_ERROR)}))
            << k.name;
    }
    // Other request types (here a bulk load) fail too, and the connection
    // goes on serving batches.
    c->send_msg(0x07, bytes{0x81, 0xFF, 0xFF, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    message m;
    ASSERT_TRUE(c->read_msg(m));
    EXPECT_EQ(walk(m.payload).numbers, std::vector<int>{50000});
    EXPECT_EQ(walk(m.payload).done_status, std::vector<uint16_t>{tsrv::DONE_ERROR});
    EXPECT_EQ(run("set nocount on").payload, tsrv::done());
}

TEST_F(sim_fixture, BackupSendsProgressPacketByPacketThenTheTotals) {
    std::vector<bytes> headers;
    message m = run("BACKUP DATABASE [Staging] TO DISK = N'/b/x.bak' WITH STATS = 5", &headers);
    walked w = walk(m.payload);
    ASSERT_EQ(w.numbers.size(), 20u + 2 + 1);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(w.numbers[i], 3211);
        EXPECT_EQ(w.texts[i], std::to_string(5 * (i + 1)) + " percent processed.");
        EXPECT_EQ(w.done_status[i], tsrv::DONE_MORE);
    }
    EXPECT_EQ(w.texts[20],
              "Processed 1024 pages for database 'Staging', file 'Staging' on file 1.");
    EXPECT_EQ(w.texts[21],
              "Processed 128 pages for database 'Staging', file 'Staging_log' on file 1.");
    EXPECT_EQ(w.numbers[22], 3014);
    EXPECT_EQ(w.texts[22].rfind(
                  "BACKUP DATABASE successfully processed 1152 pages in 0.040 seconds (", 0),
              0u);
    EXPECT_EQ(w.done_status.back(), 0);
    // Each progress message in a packet of its own, one message in all.
    ASSERT_EQ(headers.size(), 21u);
    for (size_t i = 0; i < headers.size(); i++) {
        EXPECT_EQ(headers[i][1], i + 1 == headers.size() ? 1 : 0);
        EXPECT_EQ(headers[i][6], i + 1);
    }

    // The next set in the same file is position 2; verification of both works.
    w = walk(
        run("BACKUP DATABASE Staging TO DISK = '/b/x.bak' WITH STATS = 50, COPY_ONLY;").payload);
    EXPECT_EQ(w.texts[2], "Processed 1024 pages for database 'Staging', file 'Staging' on file 2.");
    EXPECT_EQ(sim.sets_in("/b/x.bak"), 2);
    EXPECT_EQ(walk(run(std::string(verify_sql) + " WITH FILE = 2").payload).texts,
              std::vector<std::string>{"The backup set on file 2 is valid."});
    auto b = sim.backups();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(b[1].copy_only && b[1].completed && b[1].position == 2 && b[1].stats == 50);
}

TEST_F(sim_fixture, RefusalsAndTheirMessages) {
    sim.databases.push_back({"we]ird'db", 1, "FULL", {{"w", 8}}});
    sim.unwritable.insert("/ro/x.bak");
    struct refusal {
        const char *sql;
        std::vector<int> numbers;
        std::string first_text;
    } cases[] = {
        {"BACKUP DATABASE [Nope] TO DISK = N'/b/n.bak' WITH STATS = 5",
         {911, 3013},
         "Database 'Nope' does not exist. Make sure that the name is entered correctly."},
        // Bad escaping shows as a syntax error rather than a backup of something else.
        {"BACKUP DATABASE [we]ird] TO DISK = N'/b/n.bak' WITH STATS = 5",
         {102},
         "Incorrect syntax near 'ird'."},
        {"BACKUP DATABASE [Sales] TO DISK = N'/b/it's.bak' WITH STATS = 5",
         {105, 102},
         "Unclosed quotation mark after the character string ' WITH STATS = 5'."},
        {"BACKUP DATABASE [OldArchive] TO DISK = N'/b/o.bak'",
         {942, 3013},
         "Database 'OldArchive' cannot be opened because it is offline."},
        {"BACKUP DATABASE [Sales] TO DISK = N'/ro/x.bak' WITH STATS = 5",
         {3201, 3013},
         "Cannot open backup device '/ro/x.bak'. Operating system error 5(Access is denied.)."},
        {"BACKUP DATABASE [Sales] TO DISK = N'/no/such/dir/x.bak' WITH STATS = 5",
         {3201, 3013},
         "Cannot open backup device '/no/such/dir/x.bak'. Operating system error 3(The system "
         "cannot find the path specified.)."},
        {"RESTORE VERIFYONLY FROM DISK = N'/no/such/dir/x.bak'",
         {3201, 3013},
         "Cannot open backup device '/no/such/dir/x.bak'. Operating system error 3(The system "
         "cannot find the path specified.)."},
        {"RESTORE VERIFYONLY FROM DISK = N'/b/none.bak'",
         {3201, 3013},
         "Cannot open backup device '/b/none.bak'. Operating system error 2(The system cannot find "
         "the file "
         "specified.)."},
    };
    for (const auto &c : cases) {
        walked w = walk(run(c.sql).payload);
        EXPECT_EQ(w.numbers, c.numbers) << c.sql;
        ASSERT_FALSE(w.texts.empty()) << c.sql;
        EXPECT_EQ(w.texts[0], c.first_text) << c.sql;
        EXPECT_EQ(w.done_status, std::vector<uint16_t>{tsrv::DONE_ERROR}) << c.sql;
        if (c.numbers.back() == 3013) {
            EXPECT_EQ(w.texts.back(), std::string(c.sql[0] == 'B' ? "BACKUP" : "VERIFY") +
                                          " DATABASE is terminating abnormally.");
        }
    }
    // Properly escaped, the odd name is found.
    walked w =
        walk(run("BACKUP DATABASE [we]]ird'db] TO DISK = N'/b/it''s.bak' WITH STATS = 50").payload);
    EXPECT_EQ(w.texts[2], "Processed 8 pages for database 'we]ird'db', file 'w' on file 1.");
    EXPECT_EQ(sim.backups().back().path, "/b/it's.bak");

    sim.express = true;
    w = walk(
        run("BACKUP DATABASE [Sales] TO DISK = N'/b/c.bak' WITH STATS = 5, COMPRESSION").payload);
    EXPECT_EQ(w.numbers, (std::vector<int>{1844, 3013}));
}

TEST_F(sim_fixture, EditionsThatCannotCompressRefuseCompression) {
    // The edition named in words, as SERVERPROPERTY('Edition') gives it: Express
    // and Web cannot compress; the text names the edition.
    struct edition_case {
        const char *edition;
        std::vector<int> numbers;
        const char *first_text;
    } cases[] = {
        {"Web Edition (64-bit)", {1844, 3013},
         "BACKUP DATABASE WITH COMPRESSION is not supported on Web Edition (64-bit)."},
        {"Express Edition with Advanced Services (64-bit)", {1844, 3013},
         "BACKUP DATABASE WITH COMPRESSION is not supported on Express Edition with Advanced Services (64-bit)."},
        {"Standard Edition (64-bit)", {3211, 3211, 4035, 4035, 3014}, "50 percent processed."},
    };
    int n = 0;
    for (const auto &c : cases) {
        sim.edition = c.edition;
        const std::string sql =
            "BACKUP DATABASE [Sales] TO DISK = N'/b/ed" + std::to_string(n++) + ".bak' WITH STATS = 50, COMPRESSION";
        walked w = walk(run(sql).payload);
        EXPECT_EQ(w.numbers, c.numbers) << c.edition;
        ASSERT_FALSE(w.texts.empty()) << c.edition;
        EXPECT_EQ(w.texts[0], c.first_text) << c.edition;
        // Without COMPRESSION every edition backs up.
        w = walk(run("BACKUP DATABASE [Sales] TO DISK = N'/b/plain.bak' WITH STATS = 50, INIT").payload);
        EXPECT_EQ(w.numbers.back(), 3014) << c.edition;
    }
}

TEST_F(sim_fixture, DamagedSetFailsVerification) {
    sim.damage_next_set("/b/x.bak");
    walk(run("BACKUP DATABASE [Staging] TO DISK = N'/b/x.bak' WITH STATS = 5").payload);
    walked w = walk(run(verify_sql).payload);
    EXPECT_EQ(w.numbers, (std::vector<int>{3241, 3013}));
    EXPECT_EQ(
        w.texts[0],
        "The media family on device '/b/x.bak' is incorrectly formed. SQL Server cannot process "
        "this media family.");
    // Only the one set was damaged.
    walk(run("BACKUP DATABASE [Staging] TO DISK = N'/b/x.bak' WITH STATS = 5").payload);
    EXPECT_EQ(walk(run(std::string(verify_sql) + " WITH FILE = 2").payload).numbers,
              std::vector<int>{3262});
}

TEST_F(sim_fixture, HoldEndAndClientCloseMidBackup) {
    std::atomic<bool> release{false};
    sim.hold_end = [&] { return release.load(); };
    c->send_msg(0x01, batch("BACKUP DATABASE [Staging] TO DISK = N'/b/h.bak' WITH STATS = 5"));
    // All 20 progress packets arrive while the end is held back.
    for (int i = 0; i < 20; i++) {
        bytes h(8);
        ASSERT_TRUE(c->read_n(h.data(), 8));
        EXPECT_EQ(h[1], 0x00);
        bytes body(be16(&h[2]) - 8u);
        ASSERT_TRUE(c->read_n(body.data(), body.size()));
        if (i == 19) {
            EXPECT_EQ(walk(body).texts, std::vector<std::string>{"100 percent processed."});
        }
    }
    c->close_now();
    EXPECT_TRUE(srv.wait_closed_by_client(1, 10000));
    release = true;
    auto b = sim.backups();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_FALSE(b[0].completed);
    EXPECT_EQ(sim.sets_in("/b/h.bak"), 0) << "an aborted backup writes no set";
}

// A connection that ends with a transaction open has it rolled back, and its
// settings go with it: the next connection (@@SPID 51 again) starts afresh,
// and connections that come and go leave nothing behind.
TEST_F(sim_fixture, ClosedConnectionsLeaveNoTransactionOrSettingsBehind) {
    for (const char *sql : {"BEGIN TRAN", "SET NOCOUNT ON", "USE msdb"}) run(sql);
    ASSERT_EQ(sim.trancount(0), 1);
    ASSERT_EQ(sim.session_of(0).database, "msdb");
    ASSERT_TRUE(sim.session_of(0).nocount);
    c->close_now();
    ASSERT_TRUE(srv.wait_closed_by_client(1, 10000));
    EXPECT_EQ(sim.trancount(0), 0) << "rolled back";
    EXPECT_EQ(sim.connections_held(), 0u);

    raw_client next(srv.port());
    login(next);
    auto ask = [&](const std::string &sql) {
        next.send_msg(0x01, batch(sql));
        message m;
        EXPECT_TRUE(next.read_msg(m)) << sql;
        return m.payload;
    };
    EXPECT_EQ(walk(ask("COMMIT")).numbers, std::vector<int>{3902}) << "no transaction to commit";
    bytes one = ask("SELECT 1");
    ASSERT_GE(one.size(), 13u);
    EXPECT_EQ(bytes(one.end() - 13, one.end()), tsrv::done(tsrv::DONE_COUNT, tsrv::CURCMD_SELECT, 1))
        << "NOCOUNT is off again";
    EXPECT_EQ(sim.session_of(1).database, "master");
    EXPECT_EQ(sim.session_of(1).spid, 51);

    // Many sessions, each leaving a transaction open.
    for (int i = 0; i < 24; i++) {
        raw_client k(srv.port());
        login(k);
        k.send_msg(0x01, batch(i % 2 ? "BEGIN TRAN" : "BEGIN TRAN t; SAVE TRAN s"));
        message m;
        ASSERT_TRUE(k.read_msg(m));
    }
    ASSERT_TRUE(srv.wait_closed_by_client(25, 10000));
    EXPECT_EQ(sim.connections_held(), 1u) << "only the open connection";
    next.close_now();
    ASSERT_TRUE(srv.wait_closed_by_client(26, 10000));
    EXPECT_EQ(sim.connections_held(), 0u);
}

// The Windows-login acceptor's tables forget a connection on the same hook
// (as sqlkeep-sim wires them): its PRELOGIN nonce and its login.
TEST(ServerSession, AcceptorForgetsEndedConnections) {
    tsrv::server s;
    auto acceptor = std::make_shared<tsrv::auth_acceptor>(tsrv::auth_settings{});
    s.on_prelogin = [acceptor](const tsrv::request &r) {
        acceptor->prelogin_nonce(r.conn, false);
        return tsrv::answer(tsrv::prelogin_answer(0x02));
    };
    s.on_login = [acceptor](const tsrv::request &r) {
        acceptor->sql_login(r.conn, r.user);
        return tsrv::answer(tsrv::login_ok());
    };
    s.on_close = [acceptor](size_t conn) { acceptor->forget(conn); };
    raw_client a(s.port()), b(s.port());
    login(a);
    login(b);
    EXPECT_EQ(acceptor->connections_held(), 2u);
    a.close_now();
    ASSERT_TRUE(s.wait_closed_by_client(1, 10000));
    EXPECT_EQ(acceptor->connections_held(), 1u);
    EXPECT_EQ(acceptor->login_name(0), "");
    EXPECT_EQ(acceptor->login_name(1), "sa");
    b.close_now();
    ASSERT_TRUE(s.wait_closed_by_client(2, 10000));
    EXPECT_EQ(acceptor->connections_held(), 0u);
}

// A BACKUP or RESTORE cut short by a cancel ends its answer as a real server
// does: 3204, then the statement's 3013, then a DONE with the error bit;
// the acknowledgement follows as a message of its own, nothing is written,
// and the connection goes on. Cut mid-message (after some progress) or
// before anything went out.
TEST(SimCancel, CutBackupsAndRestoresEndWith3204And3013) {
    tsrv::sim sim;
    sim.backup_ms = 40;
    sim.restore_ms = 3000;
    sim.folders.insert("/b");
    std::atomic<bool> held{false};
    sim.hold_end = [&] { return !held.load(); };
    tsrv::server srv;
    sim.install(srv);
    raw_client c(srv.port());
    login(c);
    auto run = [&](const std::string &sql) {
        c.send_msg(0x01, batch(sql));
        message m;
        EXPECT_TRUE(c.read_msg(m)) << sql;
        return walk(m.payload);
    };
    for (const char *sql : {"BACKUP DATABASE [Sales] TO DISK = N'/b/full.bak'",
                            "BACKUP DATABASE [Staging] TO DISK = N'/b/staging.bak'"})
        ASSERT_EQ(run(sql).numbers, (std::vector<int>{4035, 4035, 3014})) << sql;
    struct cut {
        const char *sql;
        bool hold;        // the backup waits after its last progress message
        int before_attn;  // packets read before the ATTENTION
        const char *abnormal;
    };
    const cut cases[] = {
        {"BACKUP DATABASE [Sales] TO DISK = N'/b/cut.bak' WITH STATS = 50", true, 2,
         "BACKUP DATABASE is terminating abnormally."},
        {"BACKUP LOG [Sales] TO DISK = N'/b/cut.trn' WITH STATS = 50", true, 2,
         "BACKUP LOG is terminating abnormally."},
        {"RESTORE DATABASE [Staging] FROM DISK = N'/b/staging.bak' WITH REPLACE, STATS = 10", false, 1,
         "RESTORE DATABASE is terminating abnormally."},
        {"RESTORE DATABASE [Staging] FROM DISK = N'/b/staging.bak' WITH REPLACE", false, 0,
         "RESTORE DATABASE is terminating abnormally."},
    };
    for (const cut &k : cases) {
        SCOPED_TRACE(k.sql);
        held = k.hold;
        c.send_msg(0x01, batch(k.sql));
        bytes got;
        for (int i = 0; i < k.before_attn; i++) {
            bytes h(8);
            ASSERT_TRUE(c.read_n(h.data(), 8));
            ASSERT_EQ(h[1], 0x00) << "the answer is still under way";
            bytes body(be16(&h[2]) - 8u);
            ASSERT_TRUE(c.read_n(body.data(), body.size()));
            got.insert(got.end(), body.begin(), body.end());
        }
        c.send_msg(0x06, {});
        message m;
        ASSERT_TRUE(c.read_msg(m));
        got.insert(got.end(), m.payload.begin(), m.payload.end());
        walked w = walk(got);
        ASSERT_GE(w.numbers.size(), 2u);
        EXPECT_EQ(std::vector<int>(w.numbers.end() - 2, w.numbers.end()), (std::vector<int>{3204, 3013}));
        EXPECT_EQ(std::vector<std::string>(w.texts.end() - 2, w.texts.end()),
                  (std::vector<std::string>{"The backup or restore was aborted.", k.abnormal}));
        ASSERT_FALSE(w.done_status.empty());
        EXPECT_EQ(w.done_status.back(), tsrv::DONE_ERROR) << "the aborted statement's own DONE";
        for (uint16_t st : w.done_status) EXPECT_EQ(st & tsrv::DONE_ATTN, 0);
        ASSERT_TRUE(c.read_msg(m));
        EXPECT_EQ(m.payload, tsrv::done(tsrv::DONE_ATTN)) << "acknowledged in a message of its own";
        held = false;
        EXPECT_EQ(run("COMMIT").numbers, std::vector<int>{3902}) << "the connection goes on";
    }
    EXPECT_EQ(sim.sets_in("/b/cut.bak"), 0);
    EXPECT_EQ(sim.sets_in("/b/cut.trn"), 0);
    EXPECT_TRUE(sim.restores().empty()) << "no restore completed";
    bool restoring = false;
    for (const tsrv::database &d : sim.databases_snapshot())
        if (d.name == "Staging") restoring = d.restoring;
    EXPECT_TRUE(restoring) << "a full restore cut short leaves the database RESTORING";
}

}  // namespace
