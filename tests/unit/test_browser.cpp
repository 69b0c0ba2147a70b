// Server names (HOST, HOST\INSTANCE, HOST,PORT, IPv6 literals) and named
// instances found through the SQL Server Browser, against the test server's
// own Browser responder on a loopback UDP port.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

TEST(ServerName, FormsAsTable) {
    const struct {
        const char *text;
        int rc;
        const char *host, *instance;
        int port;
    } cases[] = {
        {"db1", 0, "db1", "", 0},
        {"db1\\SQLEXPRESS", 0, "db1", "SQLEXPRESS", 0},
        {"db1,1450", 0, "db1", "", 1450},
        {"db1\\SQLEXPRESS,1450", 0, "db1", "SQLEXPRESS", 1450},
        {"::1", 0, "::1", "", 0},
        {"[::1]", 0, "::1", "", 0},
        {"[::1],1450", 0, "::1", "", 1450},
        {"[fe80::1]\\INST", 0, "fe80::1", "INST", 0},
        {"", -1, "", "", 0},
        {"db1\\", -1, "", "", 0},
        {"\\INST", -1, "", "", 0},
        {"db1,", -1, "", "", 0},
        {"db1,0", -1, "", "", 0},
        {"db1,65536", -1, "", "", 0},
        {"db1,14a", -1, "", "", 0},
        {"[]", -1, "", "", 0},
    };
    for (const auto &c : cases) {
        server_name n;
        EXPECT_EQ(parse_server_name(c.text, &n), c.rc) << c.text;
        if (c.rc != 0) continue;
        EXPECT_STREQ(n.host, c.host) << c.text;
        EXPECT_STREQ(n.instance, c.instance) << c.text;
        EXPECT_EQ(n.port, c.port) << c.text;
    }
}

TEST(BrowserAnswer, PortOfTheNamedInstance) {
    std::vector<uint8_t> two = browser_answer("DB1", "SQLEXPRESS", 50100);
    std::vector<uint8_t> second = browser_answer("DB1", "REPORTS", 50200);
    // CLNT_UCAST_EX's answer: records one after another in one SVR_RESP.
    std::string text(two.begin() + 3, two.end());
    text += std::string(second.begin() + 3, second.end());
    std::vector<uint8_t> both = {0x05, static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)};
    both.insert(both.end(), text.begin(), text.end());
    const struct {
        const char *name;
        std::vector<uint8_t> answer;
        const char *instance;
        int port;
    } cases[] = {
        {"its own record", two, "SQLEXPRESS", 50100},
        {"names compare without case", two, "sqlexpress", 50100},
        {"another instance's record", two, "REPORTS", 0},
        {"the second of two records", both, "REPORTS", 50200},
        {"a record without tcp", {0x05, 10, 0, 'I', 'n', 's', 't', 'a', 'n', 'c', 'e', ';', ';'}, "X", 0},
        {"not an answer", {0x04, 'X', 0}, "X", -1},
        {"length past the end", {0x05, 0xFF, 0x00, 'a'}, "X", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(browser_answer_port(c.answer.data(), c.answer.size(), c.instance), c.port) << c.name;
}

// The Browser's port and wait are library settings: pointed at the
// responder for the test, put back after it.
struct browser_settings {
    uint16_t port = tds_browser_port;
    int wait = tds_browser_wait_ms;
    browser_settings(uint16_t to) {
        tds_browser_port = to;
        tds_browser_wait_ms = 200;
    }
    ~browser_settings() {
        tds_browser_port = port;
        tds_browser_wait_ms = wait;
    }
};

TEST(BrowserConnect, NamedInstancesAndWhichPortWins) {
    server srv;
    browser_responder browser({{"SQLEXPRESS", srv.port()}});
    ASSERT_NE(browser.port(), 0);
    browser_settings use(browser.port());
    const std::string p = std::to_string(srv.port());
    const struct {
        const char *name;
        std::string host;
        int port;  // 0: not given
        const char *err;
        bool asks_browser;
        tds_code code;
    } cases[] = {
        {"named instance", "127.0.0.1\\SQLEXPRESS", 0, "", true, TDS_OK},
        {"named instance in other case", "127.0.0.1\\sqlexpress", 0, "", true, TDS_OK},
        {"explicit port wins over the instance", "127.0.0.1\\NOPE", srv.port(), "", false, TDS_OK},
        {",PORT wins over the instance", "127.0.0.1\\NOPE," + p, 0, "", false, TDS_OK},
        {",PORT alone", "127.0.0.1," + p, 0, "", false, TDS_OK},
        {"unknown instance", "127.0.0.1\\NOPE", 0, "instance NOPE not found on 127.0.0.1", true,
         TDS_E_INSTANCE_NOT_FOUND},
        {"malformed host", "127.0.0.1,99999", 0, "invalid host", false, TDS_E_INVALID_HOST},
    };
    for (const auto &c : cases) {
        size_t asked = browser.requests();
        tds_conn conn;
        int rc = tds_connect_ex(&conn, c.host.c_str(), c.port, "sa", "fixture-pass", nullptr, 10000, nullptr);
        EXPECT_STREQ(conn.err, c.err) << c.name;
        EXPECT_EQ(rc, c.err[0] == '\0' ? 0 : -1) << c.name;
        EXPECT_EQ(browser.requests() > asked, c.asks_browser) << c.name;
        EXPECT_EQ(tds_last_failure(&conn).code, c.code) << c.name;
        tds_close(&conn);
    }
    auto reqs = srv.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].server_name, "127.0.0.1\\SQLEXPRESS") << "the LOGIN7 names the instance";
}

TEST(BrowserConnect, SilentBrowserAndCancel) {
    uint16_t silent_port;
    {
        browser_responder gone({});
        silent_port = gone.port();
    }  // nothing answers there any more
    browser_settings use(silent_port);
    tds_conn conn;
    EXPECT_EQ(tds_connect_ex(&conn, "127.0.0.1\\SQLEXPRESS", 0, "sa", "fixture-pass", nullptr, 10000, nullptr), -1);
    EXPECT_EQ(std::string(conn.err), "SQL Server Browser on 127.0.0.1 did not answer for instance SQLEXPRESS (UDP " +
                                         std::to_string(silent_port) + ")");
    // A failure to reach the server, whatever its text says.
    EXPECT_EQ(tds_last_failure(&conn).code, TDS_E_BROWSER_SILENT);
    EXPECT_STREQ(tds_code_kind(TDS_E_BROWSER_SILENT), "connect");
    int32_t flag = 1;
    EXPECT_EQ(tds_connect_ex(&conn, "127.0.0.1\\SQLEXPRESS", 0, "sa", "fixture-pass", nullptr, 10000, &flag), -1);
    EXPECT_STREQ(conn.err, "cancelled");
    EXPECT_EQ(tds_last_failure(&conn).code, TDS_E_CANCELLED);
}

TEST(BrowserConnect, Ipv6Literals) {
    server srv(false);
    srv.listen_address = "::1";
    if (!srv.start()) GTEST_SKIP() << "no IPv6 loopback here";
    for (const std::string &host : std::vector<std::string>{"::1", "[::1]", "[::1]," + std::to_string(srv.port())}) {
        tds_conn conn;
        int port = host.find(',') == std::string::npos ? srv.port() : 0;
        EXPECT_EQ(tds_connect_ex(&conn, host.c_str(), port, "sa", "fixture-pass", nullptr, 10000, nullptr), 0)
            << host << ": " << conn.err;
        tds_close(&conn);
    }
}

}  // namespace
