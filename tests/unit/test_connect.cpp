// Connect and login against the scripted test server: what the client sends,
// every way a login can fail, time-outs and cancel, and that a failed login
// leaves no descriptor and no buffer behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"
#include "descriptors.h"
#include "tds_server.h"

namespace {

using namespace tsrv;
using bytes = std::vector<uint8_t>;

constexpr const char *USER = "sa";
constexpr const char *PASSWORD = "fixture-pass";

// A failed connect must leave the record closed and empty.
void expect_released(const tds_conn &conn) {
    EXPECT_EQ(conn.sock, -1);
    EXPECT_EQ(conn.buf, nullptr);
    EXPECT_EQ(conn.cap, 0u);
    EXPECT_EQ(conn.len, 0u);
}

TEST(Connect, LogsInWithTwoExchangesAndSendsWhatTheServerExpects) {
    server srv;
    tds_conn conn;
    ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr), 0) << conn.err;
    EXPECT_GT(conn.sock, 0);
    EXPECT_STREQ(conn.err, "");
    EXPECT_EQ(conn.cancel, nullptr);
    EXPECT_EQ(conn.on_msg, nullptr);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].type, 0x12);
    EXPECT_EQ(reqs[0].encryption, 0x00) << "optional encryption offers ENCRYPT_OFF";
    EXPECT_EQ(reqs[1].type, 0x10);
    EXPECT_EQ(reqs[1].user, USER);
    EXPECT_EQ(reqs[1].password, PASSWORD);
    EXPECT_EQ(reqs[1].app_name, "quorvex-sqlkeep");
    EXPECT_EQ(reqs[1].client_interface, "quorvex-sqlkeep");
    EXPECT_EQ(reqs[1].server_name, "127.0.0.1");
    EXPECT_EQ(reqs[1].host_name, "kvcli");
    EXPECT_EQ(reqs[1].database, "");
    EXPECT_EQ(reqs[1].tds_version, 0x74000004u);
    EXPECT_EQ(reqs[1].packet_size, 4096u);
    tds_close(&conn);
    EXPECT_TRUE(srv.wait_closed_by_client(1, 10000));
    tds_close(&conn);  // twice is harmless
}

TEST(Connect, PasswordNeverCrossesTheWireInClear) {
    server srv;
    tds_conn conn;
    ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, "appdb"), 0) << conn.err;
    tds_close(&conn);
    std::vector<uint8_t> wire = srv.received_bytes(0);
    std::vector<uint8_t> clear = ucs2(PASSWORD);
    EXPECT_EQ(std::search(wire.begin(), wire.end(), clear.begin(), clear.end()), wire.end());
    EXPECT_EQ(srv.requests()[1].database, "appdb");
}

TEST(Connect, EncryptionSettingsOfThePreloginAnswer) {
    // Optional encryption: whatever the answer allows, never a refusal of a
    // known value. The LOGIN7 is inside TLS unless the server has none.
    struct enc_case {
        int encryption;
        int used;
    };
    const enc_case cases[] = {{0x00, TDS_USED_LOGIN}, {0x02, TDS_USED_NONE}, {-1, TDS_USED_NONE},
                              {0x01, TDS_USED_SESSION}, {0x03, TDS_USED_SESSION}};
    for (const auto &c : cases) {
        server srv;
        srv.on_prelogin = [&](const request &) { return answer(prelogin_answer(c.encryption)); };
        tds_conn conn;
        tds_security sec{};
        ASSERT_EQ(tds_connect_ex(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr, 10000,
                                     nullptr, nullptr, &sec),
                  0)
            << c.encryption << ": " << conn.err;
        EXPECT_EQ(sec.used, c.used) << c.encryption;
        EXPECT_EQ(std::string(sec.tls_version), c.used == TDS_USED_NONE ? "" : "TLSv1.2") << c.encryption;
        // The connection works after the login, in clear or inside TLS.
        EXPECT_EQ(tds_exec(&conn, "SELECT 1", nullptr, nullptr, 0), 0) << c.encryption << ": " << conn.err;
        tds_close(&conn);
        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 3u) << c.encryption;
        EXPECT_EQ(reqs[1].type, 0x10);
        EXPECT_EQ(reqs[1].password, PASSWORD);
        EXPECT_EQ(reqs[1].encrypted, c.used != TDS_USED_NONE) << c.encryption;
        EXPECT_EQ(reqs[2].encrypted, c.used == TDS_USED_SESSION) << c.encryption;
    }
}

TEST(Connect, UnknownEncryptionValueIsRefusedBeforeTheLogin) {
    server srv;
    srv.on_prelogin = [&](const request &) { return answer(prelogin_answer(0x07)); };
    size_t before = open_descriptors();
    tds_conn conn;
    EXPECT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr), -1);
    EXPECT_STREQ(conn.err, "unknown pre-login encryption value 0x07");
    expect_released(conn);
    EXPECT_EQ(descriptors_settle(before), before);
    EXPECT_TRUE(srv.wait_closed_by_client(1, 10000));
    EXPECT_FALSE(srv.saw_login());
}

TEST(Connect, LoginFailuresAsTable) {
    struct fail_case {
        const char *name;
        std::function<plan(const request &)> on_login;
        const char *password;
        const char *want_err;
    };
    const fail_case cases[] = {
        {"wrong password", nullptr, "not-the-password", "Login failed for user 'sa'."},
        {"database cannot be opened",
         [](const request &) {
             plan p = answer(cat({error(4060, "Cannot open database \"nope\" requested by the login. The login failed.", 11),
                                  error(18456, "Login failed for user 'sa'.", 14), done(DONE_ERROR)}));
             p.push_back(do_close());
             return p;
         },
         PASSWORD, "Cannot open database \"nope\" requested by the login. The login failed."},
        {"done tokens only", [](const request &) { return answer(cat({done(), done()})); }, PASSWORD,
         "login failed (no LOGINACK)"},
        {"closed mid-answer", [](const request &) { return answer_cut(login_ok(), 40); }, PASSWORD,
         "socket read failed"},
        {"TDS 7.1 server", [](const request &) { return answer(login_ok_version(0x71000001)); }, PASSWORD,
         "server speaks TDS 7.1 or older: SQL Server 2005 or later is needed"},
        {"error of class 14 after the loginack",
         [](const request &) { return answer(cat({loginack(), error(18456, "Login failed for user 'sa'.", 14), done()})); },
         PASSWORD, "Login failed for user 'sa'."},
        {"header length below 8",
         [](const request &) { return plan{do_send({0x04, 0x01, 0x00, 0x05, 0, 0, 0, 0})}; }, PASSWORD,
         "bad packet length"},
    };
    for (const auto &c : cases) {
        server srv;
        if (c.on_login) srv.on_login = c.on_login;
        size_t before = open_descriptors();
        tds_conn conn;
        EXPECT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), USER, c.password, nullptr), -1) << c.name;
        EXPECT_STREQ(conn.err, c.want_err) << c.name;
        expect_released(conn);
        EXPECT_EQ(descriptors_settle(before), before) << c.name;
    }
}

// Login answers as cloud servers send them: tokens before and after the
// LOGINACK that the client does not use are stepped over.
TEST(Connect, LoginAnswersOfCloudShape) {
    const bytes session_state = {0xE4, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
    const bytes feature_ext_ack = {0xAE, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFF};
    const struct {
        const char *name;
        bytes answer;
    } cases[] = {
        {"doneinproc before the loginack",
         cat({env_database("master", ""), doneinproc(DONE_MORE), loginack(), env_packet_size(), done()})},
        {"sessionstate before the loginack",
         cat({env_database("master", ""), session_state, info(5701, "Changed database context to 'master'.", 0),
              loginack(), feature_ext_ack, done()})},
        {"envchanges and info before, featureextack and sessionstate after",
         cat({env_database("Sales", "master"), env_collation(), env_language(), info(5703, "Changed language.", 0),
              loginack(), feature_ext_ack, session_state, env_packet_size(), done()})},
    };
    for (const auto &c : cases) {
        server srv;
        srv.on_login = [&](const request &) { return answer(c.answer); };
        tds_conn conn;
        EXPECT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr), 0) << c.name << ": " << conn.err;
        EXPECT_EQ(tds_exec(&conn, "SELECT 1", nullptr, nullptr, 0), 0) << c.name << ": " << conn.err;
        tds_close(&conn);
    }
}

// A gateway's login answer names the server to use (ENVCHANGE type 20): the
// client closes, logs in there within the same time-out, at most twice.
TEST(Connect, RoutedLoginsFollowAtMostTwoHops) {
    const struct {
        const char *name;
        int hops;  // servers that route before the one that serves
        const char *err;
    } cases[] = {{"one hop", 1, ""}, {"two hops", 2, ""}, {"three hops", 3, "routed more than twice"}};
    for (const auto &c : cases) {
        std::vector<std::unique_ptr<server>> chain;
        for (int i = 0; i <= c.hops; i++) chain.push_back(std::make_unique<server>());
        for (int i = 0; i < c.hops; i++) {
            uint16_t next = chain[static_cast<size_t>(i) + 1]->port();
            chain[static_cast<size_t>(i)]->on_login = [next](const request &) {
                return answer(cat({env_database("master", ""), loginack(), env_routing("127.0.0.1", next), done()}));
            };
        }
        tds_conn conn;
        tds_login_extra extra{};
        int rc = tds_connect_ex(&conn, "127.0.0.1", chain[0]->port(), USER, PASSWORD, nullptr, 10000, nullptr, &extra);
        EXPECT_STREQ(conn.err, c.err) << c.name;
        if (c.err[0] != '\0') {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_STREQ(extra.routed_to, "") << c.name;
            expect_released(conn);
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name;
        const server &last = *chain.back();
        EXPECT_EQ(std::string(extra.routed_to), "127.0.0.1:" + std::to_string(last.port())) << c.name;
        EXPECT_EQ(tds_exec(&conn, "SELECT 1", nullptr, nullptr, 0), 0) << c.name << ": " << conn.err;
        EXPECT_EQ(last.statements(), std::vector<std::string>{"SELECT 1"}) << c.name;
        for (int i = 0; i < c.hops; i++) {
            EXPECT_TRUE(chain[static_cast<size_t>(i)]->statements().empty()) << c.name;
            EXPECT_TRUE(chain[static_cast<size_t>(i)]->wait_closed_by_client(1, 10000))
                << c.name << ": the routing server's connection was kept";
        }
        auto reqs = last.requests();
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].server_name, "127.0.0.1") << "the LOGIN7 names the server routed to";
        tds_close(&conn);
    }
}

TEST(Connect, LoginAsksForTheUsEnglishSession) {
    server srv;
    tds_conn conn;
    ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr), 0) << conn.err;
    tds_close(&conn);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].language, "us_english");
}

TEST(Connect, LoginAnswerInTinyPacketsAndPartialReads) {
    server srv;
    srv.on_login = [](const request &) { return answer(login_ok(), 9); };  // 1 payload byte a packet
    srv.on_prelogin = [](const request &) { return answer_dribble(prelogin_answer(2), 1); };
    tds_conn conn;
    EXPECT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr), 0) << conn.err;
    tds_close(&conn);
}

TEST(Connect, AddressProblems) {
    tds_conn conn;
    EXPECT_EQ(tds_connect(&conn, "", 1433, USER, PASSWORD, nullptr), -1);
    EXPECT_STREQ(conn.err, "cannot resolve host");
    expect_released(conn);
    EXPECT_EQ(tds_connect(&conn, nullptr, 1433, USER, PASSWORD, nullptr), -1);
    EXPECT_STREQ(conn.err, "cannot resolve host");
    // A name the resolver refuses without asking a name server (an empty
    // label): the text names the host and the resolver's reason, after the
    // words callers match, and the code is the resolver's.
    EXPECT_EQ(tds_connect(&conn, "a..b", 1433, USER, PASSWORD, nullptr), -1);
    const std::string prefix = "cannot resolve host 'a..b': ";
    EXPECT_EQ(std::string(conn.err).substr(0, prefix.size()), prefix) << conn.err;
    EXPECT_GT(strlen(conn.err), prefix.size()) << conn.err;
    EXPECT_EQ(tds_last_failure(&conn).code, TDS_E_RESOLVE);
    expect_released(conn);

    uint16_t unused;
    {
        server srv;
        unused = srv.port();
    }  // nothing listens there any more
    EXPECT_EQ(tds_connect(&conn, "127.0.0.1", unused, USER, PASSWORD, nullptr), -1);
    EXPECT_STREQ(conn.err, "connect failed");
    expect_released(conn);

    server srv;  // listens on IPv4 only: every address of localhost is tried
    EXPECT_EQ(tds_connect(&conn, "localhost", srv.port(), USER, PASSWORD, nullptr), 0) << conn.err;
    tds_close(&conn);
}

TEST(Connect, SilentServerHitsTheLoginTimeout) {
    server srv;
    srv.on_login = [](const request &) { return plan{do_silent()}; };
    tds_conn conn;
    EXPECT_EQ(tds_connect_ex(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr, 300, nullptr), -1);
    EXPECT_STREQ(conn.err, "login timed out");
    expect_released(conn);
    EXPECT_TRUE(srv.wait_closed_by_client(1, 10000));
}

TEST(Connect, CancelFlagEndsALoginAtAnyPoint) {
    for (bool during_prelogin : {true, false}) {
        server srv;
        auto silent = [](const request &) { return plan{do_silent()}; };
        if (during_prelogin) srv.on_prelogin = silent;
        else srv.on_login = silent;
        int32_t flag = 0;
        std::thread raiser([&] {
            srv.wait_requests(during_prelogin ? 1 : 2, 10000);
            __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
        });
        tds_conn conn;
        int rc = tds_connect_ex(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr, 0, &flag);
        raiser.join();
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(conn.err, "cancelled");
        EXPECT_EQ(conn.cancel, nullptr);
        expect_released(conn);
    }
    // A flag raised before the call fails it before anything is read.
    server srv;
    int32_t raised = 1;
    tds_conn conn;
    EXPECT_EQ(tds_connect_ex(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr, 0, &raised), -1);
    EXPECT_STREQ(conn.err, "cancelled");
}

}  // namespace
