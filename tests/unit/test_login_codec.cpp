// The pre-login and LOGIN7 requests byte by byte, the pre-login option walk
// and the login answer walk, on byte buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guarded.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;

unsigned u16le(const uint8_t *p) { return p[0] | p[1] << 8; }

TEST(Prelogin, RequestIsTheFixed18Bytes) {
    uint8_t out[tds::PRELOGIN_LEN];
    build_prelogin(out);
    const bytes want = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF,
                        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(bytes(out, out + sizeof out), want);
}

TEST(Prelogin, EncryptionOptionWalk) {
    struct enc_case {
        const char *name;
        bytes answer;
        int want;
    };
    // Options: VERSION at 11 (6 bytes), ENCRYPTION at 17 (1 byte), terminator.
    auto with = [](uint8_t value, uint16_t offset = 16, uint16_t length = 1) {
        bytes b = {0x00, 0x00, 0x0B, 0x00, 0x06,
                   0x01, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0xFF,
                   0x10, 0x00, 0x10, 0x27, 0x00, value};
        return b;
    };
    const enc_case cases[] = {
        {"off", with(0x00), 0x00},
        {"on", with(0x01), 0x01},
        {"not supported", with(0x02), 0x02},
        {"required", with(0x03), 0x03},
        {"no option", {0x00, 0x00, 0x06, 0x00, 0x06, 0xFF, 0x10, 0x00, 0x10, 0x27, 0x00}, -1},
        {"offset at the end", with(0x03, 17), -1},
        {"offset past the end", with(0x03, 400), -1},
        {"length 0", with(0x03, 16, 0), -1},
        {"empty answer", {}, -1},
        {"entry cut short", {0x01, 0x00, 0x05}, -1},
    };
    for (const auto &c : cases) {
        guarded_bytes g(c.answer);
        EXPECT_EQ(prelogin_encryption(g.begin(), g.end()), c.want) << c.name;
    }
    // The test server's own answers.
    for (int e = 0; e <= 3; e++) {
        bytes a = tsrv::prelogin_answer(e);
        guarded_bytes g(a);
        EXPECT_EQ(prelogin_encryption(g.begin(), g.end()), e);
    }
}

struct login_layout {
    unsigned offset, length;
};

login_layout entry(const bytes &req, size_t at) { return {u16le(&req[at]), u16le(&req[at + 2])}; }

TEST(Login7, LayoutOfNineCharacterHostTwoCharacterUserNoPassword) {
    uint8_t out[tds::LOGIN7_MAX_LEN];
    login7_fields f{"127.0.0.1", "sa", "", nullptr};
    size_t n = build_login7(f, out, sizeof out);
    bytes req(out, out + n);
    ASSERT_EQ(n, 206u);
    EXPECT_EQ(bytes(req.begin(), req.begin() + 4), (bytes{206, 0, 0, 0}));
    EXPECT_EQ(bytes(req.begin() + 4, req.begin() + 8), (bytes{0x04, 0x00, 0x00, 0x74}));
    EXPECT_EQ(bytes(req.begin() + 8, req.begin() + 12), (bytes{0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(req[24], 0xE0);
    EXPECT_EQ(req[25], 0x03);
    EXPECT_EQ(req[26], 0x00);
    EXPECT_EQ(req[27], 0x00);
    const struct {
        const char *name;
        size_t at;
        unsigned offset, length;
    } table[] = {{"HostName", 36, 94, 5},    {"UserName", 40, 104, 2},    {"Password", 44, 108, 0},
                 {"AppName", 48, 108, 15},   {"ServerName", 52, 138, 9},  {"Extension", 56, 156, 0},
                 {"CltIntName", 60, 156, 15}, {"Language", 64, 186, 10},   {"Database", 68, 206, 0},
                 {"SSPI", 78, 206, 0},        {"AtchDBFile", 82, 206, 0},  {"ChangePassword", 86, 206, 0}};
    for (const auto &t : table) {
        login_layout e = entry(req, t.at);
        EXPECT_EQ(e.offset, t.offset) << t.name;
        EXPECT_EQ(e.length, t.length) << t.name;
    }
    EXPECT_EQ(bytes(req.begin() + 72, req.begin() + 78), (bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tsrv::ucs2_to_string(&req[94], 10), "kvcli");
    EXPECT_EQ(tsrv::ucs2_to_string(&req[104], 4), "sa");
    EXPECT_EQ(tsrv::ucs2_to_string(&req[108], 30), "quorvex-sqlkeep");
    EXPECT_EQ(tsrv::ucs2_to_string(&req[138], 18), "127.0.0.1");
    EXPECT_EQ(tsrv::ucs2_to_string(&req[156], 30), "quorvex-sqlkeep");
    // The session language, so that the messages the library reads come in
    // the wording it parses whatever the login's default language.
    EXPECT_EQ(tsrv::ucs2_to_string(&req[186], 20), "us_english");
}

TEST(Login7, PasswordIsNibbleSwappedAndXoredAndDatabaseComesLast) {
    uint8_t out[tds::LOGIN7_MAX_LEN];
    login7_fields f{"h", "u", "Ab", "db1"};
    size_t n = build_login7(f, out, sizeof out);
    bytes req(out, out + n);
    login_layout pw = entry(req, 44);
    ASSERT_EQ(pw.length, 2u);
    // 'A' = 41 00 and 'b' = 62 00: swap nibbles (14 00, 26 00), XOR A5.
    EXPECT_EQ(bytes(req.begin() + pw.offset, req.begin() + pw.offset + 4), (bytes{0xB1, 0xA5, 0x83, 0xA5}));
    login_layout db = entry(req, 68);
    EXPECT_EQ(db.length, 3u);
    EXPECT_EQ(db.offset + 6, n);
    EXPECT_EQ(tsrv::ucs2_to_string(&req[db.offset], 6), "db1");
}

TEST(Login7, LongTextsAreCutToTheirCapacity) {
    uint8_t out[tds::LOGIN7_MAX_LEN];
    std::string user(200, 'u'), pass(300, 'p'), host(300, 'h');
    login7_fields f{host.c_str(), user.c_str(), pass.c_str(), nullptr};
    size_t n = build_login7(f, out, sizeof out);
    bytes req(out, out + n);
    EXPECT_EQ(entry(req, 40).length, 128u);
    EXPECT_EQ(entry(req, 44).length, 256u);
    EXPECT_EQ(entry(req, 52).length, 128u);
    EXPECT_EQ(build_login7(f, out, 100), 0u) << "a buffer below the maximum is refused";
}

struct answer_case {
    const char *name;
    bytes answer;
    int want;
    const char *want_err;
};

TEST(LoginAnswer, WalkAsTable) {
    using namespace tsrv;
    bytes ack = loginack();
    const std::string version_text = "server speaks TDS 7.1 or older: SQL Server 2005 or later is needed";
    const answer_case cases[] = {
        {"realistic success", login_ok(), 0, ""},
        {"login failed", login_failed("x"), -1, "Login failed for user 'x'."},
        {"cannot open database then 18456",
         cat({error(4060, "Cannot open database \"X\" requested by the login. The login failed.", 11),
              error(18456, "Login failed for user 'x'.", 14), done(2)}),
         -1, "Cannot open database \"X\" requested by the login. The login failed."},
        {"error after loginack", cat({ack, error(18456, "Login failed for user 'x'.", 14), done()}), -1,
         "Login failed for user 'x'."},
        {"error of class 10 after loginack", cat({ack, error(50000, "a notice", 10), done()}), 0, ""},
        {"done with the error bit after loginack", cat({ack, done(DONE_ERROR)}), -1, "server reported an error"},
        {"done only", cat({done(), done()}), -1, "login failed (no LOGINACK)"},
        {"empty", {}, -1, "login failed (no LOGINACK)"},
        {"error with empty text", cat({error(1, "", 16)}), -1, "login failed"},
        {"error body of 8 bytes", {0xAA, 8, 0, 1, 0, 0, 0, 1, 14, 0, 0}, -1, "login failed"},
        // Cloud servers put tokens before the LOGINACK that the walk steps over.
        {"returnstatus before loginack", cat({{0x79, 0, 0, 0, 0}, ack, done()}), 0, ""},
        {"doneinproc and sessionstate before loginack",
         cat({doneinproc(), {0xE4, 3, 0, 0, 0, 1, 2, 3}, ack, {0xAE, 0x01, 2, 0, 0, 0, 9, 9, 0xFF}, done()}), 0, ""},
        {"loginack cut short", bytes(ack.begin(), ack.end() - 1), -1, "answer cut short inside token 0xAD"},
        {"done cut short after loginack", cat({ack, {0xFD, 0, 0}}), -1, "answer cut short inside token 0xFD"},
        {"no token after loginack", cat({ack, {0x00, 1}}), -1, "unexpected token 0x00"},
        {"result set in a login answer", cat({ack, colmetadata({col_intn("n")})}), -1, "unexpected token 0x81"},
        {"TDS 7.4", cat({loginack(0x74000004), done()}), 0, ""},
        {"TDS 7.3", cat({loginack(0x730B0003), done()}), 0, ""},
        {"TDS 7.2", cat({loginack(0x72090002), done()}), 0, ""},
        {"TDS 7.1", cat({loginack(0x71000001), done()}), -1, version_text.c_str()},
        {"TDS 7.0", cat({loginack(0x70000000), done()}), -1, version_text.c_str()},
        {"loginack without a version", cat({{0xAD, 3, 0, 1, 0x74, 0}, done()}), -1, "bad loginack"},
        {"packet size 512", cat({ack, env_packet_size("512", "4096"), done()}), 0, ""},
        {"packet size 511", cat({ack, env_packet_size("511", "4096"), done()}), -1,
         "server set a packet size outside 512 to 32767"},
        {"packet size not a number", cat({ack, env_packet_size("4k", "4096"), done()}), -1,
         "server set a packet size outside 512 to 32767"},
    };
    for (const auto &c : cases) {
        tds_conn conn{};
        guarded_bytes g(c.answer);
        EXPECT_EQ(walk_login_answer(&conn, g.begin(), g.end()), c.want) << c.name;
        EXPECT_STREQ(conn.err, c.want_err) << c.name;
    }
}

TEST(LoginAnswer, PacketSizeAndRoutingAreKept) {
    using namespace tsrv;
    const std::string longest(255, 'h');  // the most a host name may have
    const struct {
        const char *name;
        bytes answer;
        uint32_t packet_size;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"plain", login_ok(), 4096, "", 0},
        {"packet size 32767", cat({loginack(), env_packet_size("32767", "4096"), done()}), 32767, "", 0},
        {"routing", cat({loginack(), env_routing("db7.example.net", 11001), done()}), 0, "db7.example.net", 11001},
        {"routing to a host of 255 characters", cat({loginack(), env_routing(longest, 11001), done()}), 0,
         longest.c_str(), 11001},
    };
    for (const auto &c : cases) {
        tds_conn conn{};
        token_walk w;
        guarded_bytes g(c.answer);
        EXPECT_EQ(walk_login_answer(&conn, g.begin(), g.end(), &w), 0) << c.name << ": " << conn.err;
        EXPECT_EQ(w.packet_size, c.packet_size) << c.name;
        EXPECT_STREQ(w.route_host, c.host) << c.name;
        EXPECT_EQ(w.route_port, c.port) << c.name;
    }
    const bytes bad_routing[] = {
        {0xE3, 3, 0, 20, 0, 0},                                    // no routing data
        {0xE3, 10, 0, 20, 7, 0, 1, 0x99, 0x05, 1, 0, 'a', 0},      // protocol 1
        {0xE3, 10, 0, 20, 7, 0, 0, 0x00, 0x00, 1, 0, 'a', 0},      // port 0
        {0xE3, 10, 0, 20, 7, 0, 0, 0x99, 0x05, 9, 0, 'a', 0},      // name longer than the data
        // A host that no cut may shorten into another one, or that no
        // resolver should be asked for.
        tsrv::env_routing(std::string(256, 'h'), 11001),
        tsrv::env_routing(std::string(300, 'h') + ".example.net", 11001),
        tsrv::env_routing("db7.example.net\nevil", 11001),
        tsrv::env_routing("db7 example", 11001),
        tsrv::env_routing("db\xC3\xBC.example.net", 11001),
    };
    for (const bytes &b : bad_routing) {
        tds_conn conn{};
        guarded_bytes g(cat({loginack(), b, done()}));
        EXPECT_EQ(walk_login_answer(&conn, g.begin(), g.end()), -1);
        EXPECT_STREQ(conn.err, "bad routing from the server");
    }
}

TEST(LoginAnswer, EveryPrefixOfASuccessLogsInOnlyWithItsLoginAck) {
    bytes full = tsrv::login_ok();
    bytes ack = tsrv::loginack();
    size_t ack_end = static_cast<size_t>(std::search(full.begin(), full.end(), ack.begin(), ack.end()) - full.begin()) +
                     ack.size();
    for (size_t cut = 0; cut < full.size(); cut++) {
        tds_conn conn{};
        guarded_bytes g(bytes(full.begin(), full.begin() + cut));
        int rc = walk_login_answer(&conn, g.begin(), g.end());
        std::string err = conn.err;
        if (rc == 0) {
            EXPECT_GE(cut, ack_end) << "logged in without a LOGINACK";
            continue;
        }
        EXPECT_TRUE(err == "login failed (no LOGINACK)" || err.rfind("answer cut short inside token 0x", 0) == 0)
            << cut << ": " << err;
    }
}

}  // namespace
