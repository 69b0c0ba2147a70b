// The shared TLS contexts: connections with the same settings share one,
// other settings get their own, a renewed ca_file is read again while open
// connections keep the context they had, and the certificate checks of each
// connection hold on a shared context (its trust, its name).
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "pair_conn.h"
#include "tds_client/tds_bounded.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

constexpr const char *USER = "sa";
constexpr const char *PASSWORD = "fixture-pass";

// Two authorities, a server certificate of each, and a folder for CA files.
struct authorities {
    tls_identity ca_a, ca_b, by_a, by_b;
    std::string dir;
    authorities() {
        identity_options ca;
        ca.names = {};
        ca.ca = true;
        ca.common_name = "authority A";
        ca_a = make_identity(ca);
        ca.common_name = "authority B";
        ca_b = make_identity(ca);
        identity_options s;
        s.issuer = &ca_a;
        by_a = make_identity(s);
        s.issuer = &ca_b;
        by_b = make_identity(s);
        char tmpl[] = "/tmp/sqlkeep-ctx-XXXXXX";
        dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    ~authorities() { rmdir(dir.c_str()); }
};

// A CA file holding pem, removed at the end; write() replaces its content
// and moves its modification time by seconds_later.
struct ca_file {
    std::string path;
    ca_file(const std::string &dir, const std::string &name, const std::string &pem) : path(dir + "/" + name) {
        write(pem, 0);
    }
    ~ca_file() { unlink(path.c_str()); }
    void write(const std::string &pem, int seconds_later) const {
        std::ofstream(path, std::ios::trunc) << pem;
        if (seconds_later != 0) {
            struct stat sb;
            ASSERT_EQ(stat(path.c_str(), &sb), 0);
            timespec times[2] = {sb.st_atim, sb.st_mtim};
            times[1].tv_sec += seconds_later;
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    }
};

// A test server with the identity, encrypting the whole session (setting 1).
std::unique_ptr<server> tls_server(const tls_identity &id) {
    auto srv = std::make_unique<server>(false);
    srv->encryption = 1;
    srv->identity = id;
    EXPECT_TRUE(srv->start());
    return srv;
}

struct settings {
    int encrypt = TDS_ENCRYPT_MANDATORY;
    bool trust = false;
    const char *ca_file = nullptr;
    const char *name = nullptr;
};

// Connects with the settings; the connection's rc, and its err when it fails.
int connect_with(tds_conn *conn, const server &srv, const settings &s) {
    tds_security sec{};
    sec.encrypt = s.encrypt;
    sec.trust_server_certificate = s.trust;
    sec.ca_file = s.ca_file;
    sec.host_name_in_certificate = s.name;
    return tds_connect_ex(conn, "127.0.0.1", srv.port(), USER, PASSWORD, nullptr, 10000, nullptr, nullptr, &sec);
}

TEST(TlsContexts, SameSettingsShareOneContextOtherSettingsHaveTheirOwn) {
    authorities pki;
    ca_file roots(pki.dir, "a.pem", pki.ca_a.cert_pem);
    ca_file same_roots_elsewhere(pki.dir, "a-copy.pem", pki.ca_a.cert_pem);
    auto srv = tls_server(pki.by_a);
    struct conn_case {
        const char *name;
        settings s;
        int group;  // cases of one group share a context, other groups do not
    };
    const conn_case cases[] = {
        {"ca_file", {TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), nullptr}, 0},
        {"ca_file again", {TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), nullptr}, 0},
        {"ca_file, another name", {TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), "localhost"}, 0},
        {"the same roots in another file", {TDS_ENCRYPT_MANDATORY, false, same_roots_elsewhere.path.c_str(), nullptr},
         1},
        {"no certificate check", {TDS_ENCRYPT_MANDATORY, true, nullptr, nullptr}, 2},
        {"no certificate check, a ca_file named", {TDS_ENCRYPT_MANDATORY, true, roots.path.c_str(), nullptr}, 2},
        {"strict, ca_file", {TDS_ENCRYPT_STRICT, false, roots.path.c_str(), nullptr}, 3},
        {"strict, ca_file again", {TDS_ENCRYPT_STRICT, false, roots.path.c_str(), nullptr}, 3},
    };
    constexpr size_t N = sizeof cases / sizeof cases[0];
    tds_conn conns[N];
    const void *ctx[N] = {};
    for (size_t i = 0; i < N; i++) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(connect_with(&conns[i], *srv, cases[i].s), 0) << conns[i].err;
        ctx[i] = tls_context_of(&conns[i]);
        ASSERT_NE(ctx[i], nullptr);
        for (size_t j = 0; j < i; j++)
            EXPECT_EQ(ctx[i] == ctx[j], cases[i].group == cases[j].group) << "against " << cases[j].name;
    }
    for (tds_conn &c : conns) {
        EXPECT_EQ(tds_exec(&c, "SELECT 1", nullptr, nullptr, 0), 0) << c.err;
        tds_close(&c);
    }
}

TEST(TlsContexts, RenewedCaFileIsReadAgainAndOpenConnectionsKeepTheirs) {
    authorities pki;
    ca_file roots(pki.dir, "roots.pem", pki.ca_a.cert_pem);
    auto by_a = tls_server(pki.by_a);
    auto by_b = tls_server(pki.by_b);
    const settings s{TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), nullptr};

    tds_conn old_conn, conn;
    ASSERT_EQ(connect_with(&old_conn, *by_a, s), 0) << old_conn.err;
    const void *old_ctx = tls_context_of(&old_conn);
    EXPECT_EQ(connect_with(&conn, *by_b, s), -1);
    EXPECT_STREQ(conn.err, "server certificate not trusted: unable to get local issuer certificate");
    int contexts = tls_shared_contexts();

    // The bundle is renewed in place: authority B only.
    roots.write(pki.ca_b.cert_pem, 10);
    ASSERT_EQ(connect_with(&conn, *by_b, s), 0) << conn.err;
    EXPECT_NE(tls_context_of(&conn), old_ctx);
    EXPECT_EQ(tls_shared_contexts(), contexts) << "the renewed context replaces the old one";
    tds_close(&conn);
    EXPECT_EQ(connect_with(&conn, *by_a, s), -1) << "authority A is no longer trusted";
    EXPECT_STREQ(conn.err, "server certificate not trusted: unable to get local issuer certificate");
    // The connection made before the renewal goes on with what it had.
    EXPECT_EQ(tds_exec(&old_conn, "SELECT 1", nullptr, nullptr, 0), 0) << old_conn.err;
    tds_close(&old_conn);

    // Removed: refused as unreadable, and no stale context answers for it.
    unlink(roots.path.c_str());
    EXPECT_EQ(connect_with(&conn, *by_b, s), -1);
    EXPECT_STREQ(conn.err, ("TLS setup failed: cannot read the trusted roots in " + roots.path).c_str());
}

TEST(TlsContexts, EachConnectionsChecksHoldOnASharedContext) {
    authorities pki;
    ca_file roots(pki.dir, "a.pem", pki.ca_a.cert_pem);
    auto good = tls_server(pki.by_a);
    auto foreign = tls_server(pki.by_b);
    auto self_signed = tls_server(make_identity());
    struct step {
        const char *name;
        const server &srv;
        settings s;
        const char *err;  // null: connects
    };
    // In this order: a check after a success on the same context, a trusted
    // connection before a checked one, a name rule after another.
    const step steps[] = {
        {"trusted authority", *good, {TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), nullptr}, nullptr},
        {"other authority, same context", *foreign, {TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), nullptr},
         "server certificate not trusted: unable to get local issuer certificate"},
        {"self-signed, not checked", *self_signed, {TDS_ENCRYPT_MANDATORY, true, nullptr, nullptr}, nullptr},
        {"self-signed, checked", *self_signed, {TDS_ENCRYPT_MANDATORY, false, nullptr, nullptr},
         "server certificate not trusted: self-signed certificate"},
        {"the name given", *good, {TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), "localhost"}, nullptr},
        {"another name given", *good, {TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), "db.example"},
         "server certificate name mismatch: expected db.example"},
        {"the host's name again", *good, {TDS_ENCRYPT_MANDATORY, false, roots.path.c_str(), nullptr}, nullptr},
        {"strict, other authority", *foreign, {TDS_ENCRYPT_STRICT, false, roots.path.c_str(), nullptr},
         "server certificate not trusted: unable to get local issuer certificate"},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.name);
        tds_conn conn;
        int rc = connect_with(&conn, st.srv, st.s);
        if (st.err == nullptr) {
            EXPECT_EQ(rc, 0) << conn.err;
            tds_close(&conn);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(conn.err, st.err);
        }
    }
}

TEST(TlsContexts, LongAnswerOfSmallRecordsReadAhead) {
    // Many small records arrive together and are read ahead in one socket
    // read: each must reach the walk without another read of the socket
    // (the server is silent after the answer), in both kinds of session.
    for (int encrypt : {TDS_ENCRYPT_MANDATORY, TDS_ENCRYPT_STRICT}) {
        SCOPED_TRACE(encrypt);
        server srv(false);
        srv.encryption = 1;
        srv.answer_packet_size = 512;
        srv.on_batch = [](const request &) {
            std::vector<uint8_t> rows;
            for (int i = 0; i < 2000; i++) {
                std::vector<uint8_t> r = row({v_int4(i)});
                rows.insert(rows.end(), r.begin(), r.end());
            }
            return answer(cat({colmetadata({col_int4("n")}), rows, done(DONE_COUNT, CURCMD_SELECT, 2000)}));
        };
        ASSERT_TRUE(srv.start());
        tds_conn conn;
        ASSERT_EQ(connect_with(&conn, srv, {encrypt, true, nullptr, nullptr}), 0) << conn.err;
        static tds_row rows[2000];
        tds_meta meta;
        int64_t decoded = 0;
        EXPECT_EQ(tds_exec_ex(&conn, "SELECT n", &meta, rows, 2000, 10000, &decoded), 2000) << conn.err;
        EXPECT_STREQ(rows[1999].cells[0], "1999");
        tds_close(&conn);
    }
}

// A TLS server on the far end of socket pairs that hands out session
// tickets (TLS 1.3), as servers that offer resumption do: per connection a
// handshake, then "ok", then it waits for the client to close.
struct ticket_server {
    SSL_CTX *ctx = nullptr;
    explicit ticket_server(const tls_identity &id) {
        signal(SIGPIPE, SIG_IGN);  // its writes to a client that has gone fail instead
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        BIO *cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
        BIO *kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
        X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cb);
        BIO_free(kb);
    }
    ~ticket_server() { SSL_CTX_free(ctx); }
    void serve(int fd) const {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            SSL_write(ssl, "ok", 2);
            char b[64];
            while (SSL_read(ssl, b, sizeof b) > 0) {
            }
        }
        SSL_free(ssl);
    }
};

// A strict TLS connection on a socket pair served by srv: 1 resumed, 0 a
// full handshake, -1 failed (err in pc).
int strict_connection(const ticket_server &srv, const tls_params &p) {
    pair_conn pc;
    std::thread t([&srv, fd = pc.peer] { srv.serve(fd); });
    tds_deadline dl{tds_clock_ms() + 10000, "login timed out"};
    int resumed = -1;
    uint8_t ok[2];
    // The first read also takes in the tickets that came before the data.
    if (tls_start(&pc.conn, &p, &dl, nullptr, 0) == 0 && stream_read_full(&pc.conn, ok, 2, &dl) == 0 &&
        ok[0] == 'o')
        resumed = tls_session_resumed(&pc.conn);
    EXPECT_GE(resumed, 0) << pc.conn.err;
    tds_close(&pc.conn);  // the server's read ends
    t.join();
    return resumed;
}

TEST(TlsContexts, SessionsResumeOnlyForTheirPeerNamesAndRoots) {
    authorities pki;
    ca_file roots(pki.dir, "roots.pem", pki.ca_a.cert_pem);
    ticket_server srv(pki.by_a);
    tls_params checked{1, 1, roots.path.c_str(), "localhost", "localhost"};
    tls_params unchecked{1, 0, nullptr, "localhost", nullptr};
    tls_params other_name{1, 1, roots.path.c_str(), "localhost", "127.0.0.1"};
    struct step {
        const char *name;
        const tls_params *p;
        int resumed;
    };
    const step steps[] = {
        {"first checked connection", &checked, 0},
        {"again: resumed", &checked, 1},
        {"unchecked: another context", &unchecked, 0},
        {"unchecked again: resumed", &unchecked, 1},
        {"another certificate name: not the checked session", &other_name, 0},
        {"checked again: still its own session", &checked, 1},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(strict_connection(srv, *s.p), s.resumed);
    }
    // Renewed roots: what was checked against the old ones is not resumed.
    roots.write(pki.ca_a.cert_pem + pki.ca_b.cert_pem, 10);
    EXPECT_EQ(strict_connection(srv, checked), 0) << "after the renewal";
    EXPECT_EQ(strict_connection(srv, checked), 1) << "after the renewal, again";
}

}  // namespace
