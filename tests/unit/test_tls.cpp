// The client's three ways of encrypting against every server setting of the
// test server: the mode actually used, what travelled inside TLS, refusals
// before any credentials, and the certificate checks (trusted, untrusted,
// wrong name, expired, ca_file, trust_server_certificate). Then a server that
// stalls in the middle of a handshake: the login time-out and cancel hold.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "descriptors.h"
#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

constexpr const char *USER = "sa";
constexpr const char *PASSWORD = "fixture-pass";

// A test authority, the certificates it signs, and the CA file on disk.
struct pki {
    // ca signs good, wrong_name and expired. self_signed has no issuer, so handing the client
    // ca_file does not make it trusted.
    tls_identity ca, good, wrong_name, expired, self_signed;
    std::string dir, ca_file;
    pki() {
        identity_options ca_opts;
        // The authority carries no host names; it is there to sign, not to be presented by a
        // server.
        ca_opts.names = {};
        ca_opts.common_name = "sqlkeep test authority";
        ca_opts.ca = true;
        ca = make_identity(ca_opts);
        // One options object serves three certificates, and every change stays in force for the
        // next one, so the order of the steps below matters.
        identity_options s;
        s.issuer = &ca;
        good = make_identity(s);
        s.names = {"other.example"};
        wrong_name = make_identity(s);
        // The matching names are put back first, so that the dates are the sole reason to refuse
        // the expired certificate.
        s.names = {"localhost", "127.0.0.1"};
        // The certificate was valid from two days ago to one day ago, in seconds relative to now:
        // -172800 to -86400.
        s.not_before_s = -2 * 86400;
        s.not_after_s = -86400;
        expired = make_identity(s);
        self_signed = make_identity();
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        // If it fails, the CA file goes directly into /tmp.
        char tmpl[] = "/tmp/sqlkeep-tls-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        ca_file = dir + "/ca.pem";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a client opens it.
        std::ofstream(ca_file) << ca.cert_pem;
    }
    ~pki() {
        // The file goes first because rmdir removes only an empty directory.
        unlink(ca_file.c_str());
        rmdir(dir.c_str());
    }
};

// The keys and certificates are made on the first call and shared by later ones. The static object
// lives until the process exits, so pointers to its identities and to the ca_file text stay valid
// in the tests.
const pki &certs() {
    static pki p;
    return p;
}

// The obfuscated password as LOGIN7 carries it (MS-TDS 2.2.6.4).
std::vector<uint8_t> obfuscated(const std::string &pw) {
    std::vector<uint8_t> b = ucs2(pw);
    // Swaps the two halves of each byte, then applies XOR 0xA5. For 's', 0x73 becomes 0x37 and
    // then 0x92; the zero high byte of the same UCS-2 unit becomes 0xA5. The shift works on an
    // int, and the cast drops the bits above the eighth.
    for (uint8_t &x : b) x = static_cast<uint8_t>(((x << 4) | (x >> 4)) ^ 0xA5);
    return b;
}

// An empty needle counts as found in any non-empty hay, so a check with one would prove nothing.
bool contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The values index the id array in the test below, so both must keep the same order.
enum which_cert { GOOD, WRONG_NAME, EXPIRED, SELF_SIGNED };

// The table fills these fields by position; a field added or moved here shifts the meaning of
// every row.
struct mode_case {
    const char *name;
    int encrypt;           // tds_encrypt_mode
    int setting;           // server: 0 OFF, 1 ON, 2 NOT_SUP, 3 REQ
    bool strict_only;
    which_cert cert;
    // False leaves ca_file null, and trust then rests on the system store.
    bool use_ca_file;
    bool trust;
    const char *host;
    const char *cert_name;  // host_name_in_certificate, may be null
    int used;               // expected, or -1 for a refusal
    const char *err;        // the refusal's text
    const char *version;    // expected TLS version on success
};

TEST(ConnectTls, EveryModeAgainstEveryServerSetting) {
    const pki &p = certs();
    const mode_case cases[] = {
        {"optional, server off", TDS_ENCRYPT_OPTIONAL, 0, false, SELF_SIGNED, false, false, "127.0.0.1", nullptr,
         TDS_USED_LOGIN, "", "TLSv1.2"},
        {"optional, server on", TDS_ENCRYPT_OPTIONAL, 1, false, SELF_SIGNED, false, false, "127.0.0.1", nullptr,
         TDS_USED_SESSION, "", "TLSv1.2"},
        {"optional, server required", TDS_ENCRYPT_OPTIONAL, 3, false, SELF_SIGNED, false, false, "127.0.0.1",
         nullptr, TDS_USED_SESSION, "", "TLSv1.2"},
        {"optional, server without TLS", TDS_ENCRYPT_OPTIONAL, 2, false, SELF_SIGNED, false, false, "127.0.0.1",
         nullptr, TDS_USED_NONE, "", ""},
        {"optional, server strict only", TDS_ENCRYPT_OPTIONAL, 0, true, GOOD, false, false, "127.0.0.1", nullptr, -1,
         "the server closed the connection after the pre-login; it may accept only strict encryption "
         "(encrypt \"strict\")",
         ""},
        {"mandatory, server off", TDS_ENCRYPT_MANDATORY, 0, false, GOOD, true, false, "127.0.0.1", nullptr,
         TDS_USED_SESSION, "", "TLSv1.2"},
        {"mandatory, server on", TDS_ENCRYPT_MANDATORY, 1, false, GOOD, true, false, "127.0.0.1", nullptr,
         TDS_USED_SESSION, "", "TLSv1.2"},
        {"mandatory, server required", TDS_ENCRYPT_MANDATORY, 3, false, GOOD, true, false, "localhost", nullptr,
         TDS_USED_SESSION, "", "TLSv1.2"},
        {"mandatory, server without TLS", TDS_ENCRYPT_MANDATORY, 2, false, GOOD, true, false, "127.0.0.1", nullptr,
         -1, "server does not support encryption", ""},
        {"mandatory, self-signed, system store", TDS_ENCRYPT_MANDATORY, 1, false, SELF_SIGNED, false, false,
         "127.0.0.1", nullptr, -1, "server certificate not trusted: self-signed certificate", ""},
        {"mandatory, self-signed, trusted", TDS_ENCRYPT_MANDATORY, 1, false, SELF_SIGNED, false, true, "127.0.0.1",
         nullptr, TDS_USED_SESSION, "", "TLSv1.2"},
        {"mandatory, other authority", TDS_ENCRYPT_MANDATORY, 1, false, SELF_SIGNED, true, false, "127.0.0.1",
         nullptr, -1, "server certificate not trusted: self-signed certificate", ""},
        {"mandatory, wrong name", TDS_ENCRYPT_MANDATORY, 1, false, WRONG_NAME, true, false, "127.0.0.1", nullptr,
         -1, "server certificate name mismatch: expected 127.0.0.1", ""},
        {"mandatory, wrong name for localhost", TDS_ENCRYPT_MANDATORY, 1, false, WRONG_NAME, true, false,
         "localhost", nullptr, -1, "server certificate name mismatch: expected localhost", ""},
        {"mandatory, the name given", TDS_ENCRYPT_MANDATORY, 1, false, WRONG_NAME, true, false, "127.0.0.1",
         "other.example", TDS_USED_SESSION, "", "TLSv1.2"},
        {"mandatory, another name given", TDS_ENCRYPT_MANDATORY, 1, false, GOOD, true, false, "127.0.0.1",
         "db.example", -1, "server certificate name mismatch: expected db.example", ""},
        {"mandatory, expired", TDS_ENCRYPT_MANDATORY, 1, false, EXPIRED, true, false, "127.0.0.1", nullptr, -1,
         "server certificate not trusted: certificate has expired", ""},
        {"strict, server off", TDS_ENCRYPT_STRICT, 0, false, GOOD, true, false, "127.0.0.1", nullptr,
         TDS_USED_STRICT, "", "TLSv1.3"},
        {"strict, server strict only", TDS_ENCRYPT_STRICT, 3, true, GOOD, true, false, "localhost", nullptr,
         TDS_USED_STRICT, "", "TLSv1.3"},
        {"strict, server without TLS in the pre-login", TDS_ENCRYPT_STRICT, 2, false, GOOD, true, false,
         "127.0.0.1", nullptr, TDS_USED_STRICT, "", "TLSv1.3"},
        {"strict, self-signed", TDS_ENCRYPT_STRICT, 0, true, SELF_SIGNED, false, false, "127.0.0.1", nullptr, -1,
         "server certificate not trusted: self-signed certificate", ""},
        {"strict, self-signed, trusted", TDS_ENCRYPT_STRICT, 0, true, SELF_SIGNED, false, true, "127.0.0.1",
         nullptr, TDS_USED_STRICT, "", "TLSv1.3"},
        {"strict, expired", TDS_ENCRYPT_STRICT, 0, true, EXPIRED, true, false, "127.0.0.1", nullptr, -1,
         "server certificate not trusted: certificate has expired", ""},
    };
    // The password is searched for in both forms, because LOGIN7 never carries the plain UCS-2
    // text, even without TLS.
    const std::vector<uint8_t> clear_pw = ucs2(PASSWORD), hidden_pw = obfuscated(PASSWORD);
    const std::vector<uint8_t> clear_sql = ucs2("SELECT 1");
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, so the recorded requests and bytes belong to this one
        // connection and can be addressed by fixed index.
        server srv(false);
        srv.encryption = c.setting;
        srv.strict_only = c.strict_only;
        // The order follows which_cert: GOOD is 0 and SELF_SIGNED is 3.
        const tls_identity *id[] = {&p.good, &p.wrong_name, &p.expired, &p.self_signed};
        srv.identity = *id[c.cert];
        ASSERT_TRUE(srv.start());
        // Counted after start(), so that the server's own listening socket is part of the
        // baseline.
        size_t before = open_descriptors();
        tds_security sec{};
        sec.encrypt = c.encrypt;
        sec.trust_server_certificate = c.trust;
        sec.ca_file = c.use_ca_file ? p.ca_file.c_str() : nullptr;
        sec.host_name_in_certificate = c.cert_name;
        tds_conn conn;
        // sec goes both ways: it brings the settings in, and on success the connect leaves the
        // mode used and the TLS version in it.
        int rc = tds_connect_ex(&conn, c.host, srv.port(), USER, PASSWORD, nullptr, 10000, nullptr, nullptr, &sec);
        // A refusal must leave nothing behind: the exact error text, no socket in the connection,
        // no extra descriptor, and no login seen by the server.
        if (c.used < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(conn.err, c.err);
            EXPECT_EQ(conn.sock, -1);
            EXPECT_EQ(descriptors_settle(before), before);
            EXPECT_FALSE(srv.saw_login()) << "credentials were sent";
            continue;
        }
        ASSERT_EQ(rc, 0) << conn.err;
        EXPECT_EQ(sec.used, c.used);
        EXPECT_STREQ(sec.tls_version, c.version);
        EXPECT_EQ(tds_exec(&conn, "SELECT 1", nullptr, nullptr, 0), 0) << conn.err;
        tds_close(&conn);
        // The server's records are read only after it has seen the connection close; before that,
        // they could still be growing.
        ASSERT_TRUE(srv.wait_closed_by_client(1, 10000));
        std::vector<request> reqs = srv.requests();
        // A successful case makes exactly three requests: pre-login, login and batch. The
        // assertion stops the test before the indexing below could run past the end.
        ASSERT_EQ(reqs.size(), 3u);
        // Strict mode starts TLS before the first TDS packet, so only there does the pre-login
        // itself arrive encrypted.
        EXPECT_EQ(reqs[0].encrypted, c.used == TDS_USED_STRICT) << "PRELOGIN";
        // This is what the client asked for, not what was agreed: an optional client sends 0x00
        // even to a server set to ON, and still ends with the whole session encrypted.
        EXPECT_EQ(reqs[0].encryption, c.encrypt == TDS_ENCRYPT_OPTIONAL ? 0x00 : 0x01);
        EXPECT_EQ(reqs[1].encrypted, c.used != TDS_USED_NONE) << "LOGIN7";
        EXPECT_EQ(reqs[1].password, PASSWORD);
        // TDS_USED_LOGIN is the mixed case: LOGIN7 travels inside TLS, but the batch after it is
        // in the clear.
        const bool whole = c.used == TDS_USED_SESSION || c.used == TDS_USED_STRICT;
        EXPECT_EQ(reqs[2].encrypted, whole) << "batch";
        // What crossed the wire, as the server received it.
        std::vector<uint8_t> wire = srv.received_bytes(0);
        EXPECT_FALSE(contains(wire, clear_pw));
        EXPECT_EQ(contains(wire, hidden_pw), c.used == TDS_USED_NONE);
        EXPECT_EQ(contains(wire, clear_sql), !whole);
        EXPECT_EQ(descriptors_settle(before), before);
    }
}

TEST(ConnectTls, UnreadableCaFileIsRefusedBeforeTheLogin) {
    server srv(false);
    srv.encryption = 1;
    ASSERT_TRUE(srv.start());
    tds_security sec{};
    sec.encrypt = TDS_ENCRYPT_MANDATORY;
    // The server is willing to encrypt, so the unreadable file is the one reason to fail, and the
    // error has to name its path.
    sec.ca_file = "/nonexistent/ca.pem";
    tds_conn conn;
    EXPECT_EQ(tds_connect_ex(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr, 10000, nullptr, nullptr, &sec),
              -1);
    EXPECT_STREQ(conn.err, "TLS setup failed: cannot read the trusted roots in /nonexistent/ca.pem");
    EXPECT_FALSE(srv.saw_login());
}

TEST(ConnectTls, LargeAnswersAndRequestsCrossTheSession) {
    // Many packets each way inside TLS: a batch of many records, sent through
    // a small socket buffer so that writes come back short or would block,
    // and an answer that fills several records and packets.
    server srv(false);
    srv.encryption = 3;
    // With the quotes and the keyword the batch has 600009 characters, or 1200018 bytes of UCS-2.
    // A TLS record holds at most 16384 bytes of data, so at least 74 records are needed.
    std::string big(600000, 'x');
    srv.on_batch = [&](const request &r) {
        EXPECT_TRUE(r.encrypted);
        std::vector<uint8_t> rows;
        // Row i repeats one letter 2000 times, 4000 bytes of UCS-2, which just fills the declared
        // column size. The 40 values together come to 160000 bytes.
        for (int i = 0; i < 40; i++) rows = cat({rows, row({v_nvarchar(std::string(2000, 'a' + i % 26))})});
        return answer(cat({colmetadata({col_nvarchar("v", 4000)}), rows, done(DONE_COUNT, CURCMD_SELECT, 40)}));
    };
    ASSERT_TRUE(srv.start());
    tds_conn conn;
    // No security settings are passed here, yet the server requires encryption and the batch
    // handler checks that the batch arrived encrypted.
    ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr), 0) << conn.err;
    int small = 4096;
    // Set once the login is over, so the small buffer affects the batch and not the handshake.
    ASSERT_EQ(setsockopt(conn.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Static storage keeps the 40 rows off the stack; a single cell has room for at least 2000
    // characters and the terminator.
    static tds_row rows[40];
    tds_meta meta;
    std::string sql = "SELECT '" + big + "'";
    EXPECT_EQ(tds_exec(&conn, sql.c_str(), &meta, rows, 40), 40) << conn.err;
    // The last row is the one to check, since a byte lost anywhere earlier would shift it. Its
    // letter is 'a' + 13, which is 'n'.
    EXPECT_EQ(std::string(rows[39].cells[0]), std::string(2000, 'a' + 39 % 26));
    tds_close(&conn);
    ASSERT_TRUE(srv.wait_requests(3, 10000));
    EXPECT_EQ(srv.requests()[2].sql, sql);
}

// A listener that accepts and never answers: a strict handshake stalls at
// its first flight.
struct mute_listener {
    int fd = -1;
    uint16_t port = 0;
    mute_listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays 0 from the zeroed address, so bind picks a free one, and getsockname
        // below reads it back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // accept() is never called: the kernel completes connections from the listen queue, so the
        // client connects and then waits for bytes that do not come. Any failed step aborts,
        // because the test means nothing without the listener.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            abort();
        port = ntohs(a.sin_port);
    }
    ~mute_listener() { close(fd); }
};

TEST(ConnectTls, StalledHandshakeEndsOnTimeOutAndCancel) {
    // (strict, cancel): the stall comes in the strict handshake (a listener
    // that never answers) or in the handshake inside the pre-login (the server
    // answers ENCRYPT_OFF, then reads and drops everything).
    for (bool strict : {false, true}) {
        for (bool cancel : {false, true}) {
            SCOPED_TRACE(std::string(strict ? "strict" : "inside the pre-login") + (cancel ? ", cancel" : ", time-out"));
            mute_listener mute;
            server srv(false);
            // The pre-login gets a valid answer first, so that the client goes on to start its
            // handshake and stalls there, not earlier.
            srv.on_prelogin = [](const request &) {
                plan p = answer(prelogin_answer(0x00));
                p.push_back(do_silent());
                return p;
            };
            ASSERT_TRUE(srv.start());
            // The raiser thread holds a reference to this flag, so the thread has to be joined
            // before the flag goes out of scope.
            int32_t flag = 0;
            std::thread raiser;
            if (cancel) {
                raiser = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
                });
            }
            tds_security sec{};
            sec.encrypt = strict ? TDS_ENCRYPT_STRICT : TDS_ENCRYPT_OPTIONAL;
            tds_conn conn;
            // Both listeners are open by now and belong to the baseline, whichever of them is
            // dialled.
            size_t before = open_descriptors();
            // Each case has a single way out: a time-out of 300 with no flag, or a time-out of 0
            // with the flag raised after 200 ms. The error text then shows which one ended the
            // wait.
            int rc = tds_connect_ex(&conn, "127.0.0.1", strict ? mute.port : srv.port(), USER, PASSWORD,
                                        nullptr, cancel ? 0 : 300, cancel ? &flag : nullptr, nullptr, &sec);
            // Destroying a thread that is still joinable would terminate the program.
            if (raiser.joinable()) raiser.join();
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(conn.err, cancel ? "cancelled" : "login timed out");
            EXPECT_EQ(conn.sock, -1);
            EXPECT_EQ(descriptors_settle(before), before);
            EXPECT_FALSE(srv.saw_login());
        }
    }
}

}  // namespace
