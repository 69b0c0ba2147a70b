// The requests and answers of Windows logins and access tokens on byte
// buffers: LOGIN7 with a security token (cbSSPI and cbSSPILong) or the
// FEDAUTH feature, the PRELOGIN options they need, the SSPI token in the
// login answer whole and cut, and the service principal names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guarded.h"
#include "tds_client/auth_gss.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;

unsigned u16le(const uint8_t *p) { return p[0] | p[1] << 8; }
uint32_t u32le(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bytes build(const login7_fields &f) {
    bytes out(login7_cap(f));
    size_t n = build_login7(f, out.data(), out.size());
    out.resize(n);
    return out;
}

TEST(Login7Sspi, TokenLengthsAroundTheLongForm) {
    // cbSSPI holds lengths below 0xFFFF; from 0xFFFF on it is 0xFFFF and
    // cbSSPILong holds the length.
    for (size_t len : {size_t{1}, size_t{1200}, size_t{0xFFFE}, size_t{0xFFFF}, size_t{70000}}) {
        SCOPED_TRACE(len);
        bytes token(len);
        for (size_t i = 0; i < len; i++) token[i] = static_cast<uint8_t>(i * 7 + 3);
        login7_fields f{"db.example.net", "ignored", "not-sent", nullptr};
        f.sspi = token.data();
        f.sspi_len = len;
        bytes req = build(f);
        ASSERT_FALSE(req.empty());
        EXPECT_EQ(u32le(&req[0]), req.size());
        EXPECT_EQ(req[25] & 0x80, 0x80) << "fIntSecurity";
        EXPECT_EQ(u16le(&req[42]), 0u) << "no user name";
        EXPECT_EQ(u16le(&req[46]), 0u) << "no password";
        unsigned at = u16le(&req[78]);
        EXPECT_EQ(u16le(&req[80]), len < 0xFFFF ? len : 0xFFFFu);
        EXPECT_EQ(u32le(&req[90]), len < 0xFFFF ? 0u : len);
        ASSERT_LE(at + len, req.size());
        EXPECT_EQ(bytes(req.begin() + at, req.begin() + at + static_cast<long>(len)), token);
        // The token ends the message; every block's 2-byte offset points
        // inside it, the empty ones before a token too long to reach past.
        EXPECT_EQ(at + len, req.size());
        for (size_t entry : {36, 40, 44, 48, 52, 56, 60, 64, 68, 78, 82, 86})
            EXPECT_LE(u16le(&req[entry]), at) << "entry at " << entry;
    }
}

TEST(Login7Fedauth, FeatureBlockWithAndWithoutNonce) {
    uint8_t nonce[32];
    for (int i = 0; i < 32; i++) nonce[i] = static_cast<uint8_t>(0xA0 + i);
    for (bool with_nonce : {false, true}) {
        for (int echo : {0, 1}) {
            SCOPED_TRACE(std::string(with_nonce ? "nonce" : "no nonce") + (echo ? ", echo" : ""));
            login7_fields f{"srv", "u", "p", "db"};
            f.access_token = "eyJ.ab";
            f.fedauth_echo = echo;
            f.nonce = with_nonce ? nonce : nullptr;
            bytes req = build(f);
            ASSERT_FALSE(req.empty());
            EXPECT_EQ(u32le(&req[0]), req.size());
            EXPECT_EQ(req[27] & 0x10, 0x10) << "fExtension";
            EXPECT_EQ(req[25] & 0x80, 0x00) << "no fIntSecurity";
            EXPECT_EQ(u16le(&req[42]), 0u);
            EXPECT_EQ(u16le(&req[46]), 0u);
            // ibExtension: 4 bytes holding the FeatureExt block's offset.
            ASSERT_EQ(u16le(&req[58]), 4u);
            size_t at = u32le(&req[u16le(&req[56])]);
            bytes token_utf16 = {'e', 0, 'y', 0, 'J', 0, '.', 0, 'a', 0, 'b', 0};
            bytes want = {0x02};
            uint32_t data_len = 1 + 4 + 12 + (with_nonce ? 32 : 0);
            for (int i = 0; i < 4; i++) want.push_back(static_cast<uint8_t>(data_len >> (8 * i)));
            want.push_back(static_cast<uint8_t>(0x02 | echo));
            want.insert(want.end(), {12, 0, 0, 0});
            want.insert(want.end(), token_utf16.begin(), token_utf16.end());
            if (with_nonce) want.insert(want.end(), nonce, nonce + 32);
            want.push_back(0xFF);
            ASSERT_EQ(at + want.size(), req.size());
            EXPECT_EQ(bytes(req.begin() + static_cast<long>(at), req.end()), want);
        }
    }
}

TEST(PreloginFedauth, RequestAndAnswerOptions) {
    uint8_t out[tds::PRELOGIN_FEDAUTH_LEN];
    size_t n = build_prelogin_fedauth(out, tds::ENCRYPT_ON);
    const uint8_t *d = nullptr;
    ASSERT_EQ(prelogin_option(out, out + n, tds::PRELOGIN_ENCRYPTION, &d), 1);
    EXPECT_EQ(d[0], tds::ENCRYPT_ON);
    ASSERT_EQ(prelogin_option(out, out + n, tds::PRELOGIN_FEDAUTHREQUIRED, &d), 1);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(prelogin_option(out, out + n, tds::PRELOGIN_NONCEOPT, &d), -1);

    bytes nonce(32, 0x5A);
    bytes answer = tsrv::prelogin_answer_fedauth(1, 0, nonce);
    guarded_bytes g(answer);
    ASSERT_EQ(prelogin_option(g.begin(), g.end(), tds::PRELOGIN_NONCEOPT, &d), 32);
    EXPECT_EQ(bytes(d, d + 32), nonce);
    ASSERT_EQ(prelogin_option(g.begin(), g.end(), tds::PRELOGIN_FEDAUTHREQUIRED, &d), 1);
    EXPECT_EQ(d[0], 0);
    // An option whose data lies past the end is absent, not read.
    bytes bad = {0x07, 0x00, 0x06, 0x00, 0x20, 0xFF};
    guarded_bytes gb(bad);
    EXPECT_EQ(prelogin_option(gb.begin(), gb.end(), tds::PRELOGIN_NONCEOPT, &d), -1);
}

// The SSPI token before LOGINACK, as a Kerberos server's mutual
// authentication sends it: kept whole only once all of it has arrived.
TEST(LoginAnswerSspi, TokenKeptWholeAtEveryCut) {
    bytes token(300);
    for (size_t i = 0; i < token.size(); i++) token[i] = static_cast<uint8_t>(i);
    bytes answer = tsrv::cat({tsrv::sspi_token(token), tsrv::login_ok()});
    uint8_t kept[0xFFFF];
    for (size_t cut = 0; cut <= answer.size(); cut++) {
        SCOPED_TRACE(cut);
        tds_conn conn{};
        token_walk w;
        token_walk_init_login(&w);
        w.sspi = kept;
        w.sspi_cap = sizeof kept;
        guarded_bytes first(bytes(answer.begin(), answer.begin() + static_cast<long>(cut)));
        int64_t used = walk_tokens(&w, &conn, first.begin(), first.end(), 0);
        ASSERT_GE(used, 0) << conn.err;
        EXPECT_EQ(w.sspi_seen != 0, cut >= 3 + token.size());
        guarded_bytes rest(bytes(answer.begin() + used, answer.end()));
        ASSERT_GE(walk_tokens(&w, &conn, rest.begin(), rest.end(), 1), 0) << conn.err;
        ASSERT_TRUE(w.sspi_seen);
        EXPECT_EQ(bytes(kept, kept + w.sspi_len), token);
        EXPECT_EQ(token_walk_finish_login(&w, &conn), 0) << conn.err;
    }
}

TEST(LoginAnswerSspi, SteppedOverWithoutABufferAndRefusedBeyondIt) {
    bytes answer = tsrv::cat({tsrv::sspi_token(bytes(40, 0x11)), tsrv::login_ok()});
    {
        tds_conn conn{};
        guarded_bytes g(answer);
        EXPECT_EQ(walk_login_answer(&conn, g.begin(), g.end()), 0) << conn.err;
    }
    tds_conn conn{};
    token_walk w;
    token_walk_init_login(&w);
    uint8_t small[16];
    w.sspi = small;
    w.sspi_cap = sizeof small;
    guarded_bytes g(answer);
    EXPECT_EQ(walk_tokens(&w, &conn, g.begin(), g.end(), 1), -1);
    EXPECT_STREQ(conn.err, "security token too long");
}

TEST(ServicePrincipal, DerivedAndGivenNames) {
    const struct {
        const char *spn, *host;
        int port;
        const char *realm, *want;
    } cases[] = {
        {"", "db01.corp.example", 1433, "", "MSSQLSvc/db01.corp.example:1433"},
        {nullptr, "db01.corp.example", 50123, "CORP.EXAMPLE", "MSSQLSvc/db01.corp.example:50123@CORP.EXAMPLE"},
        {"MSSQLSvc/alias.example:1433", "db01", 1433, "CORP.EXAMPLE", "MSSQLSvc/alias.example:1433"},
    };
    for (const auto &c : cases) {
        char out[256];
        ASSERT_EQ(derive_spn(c.spn, c.host, c.port, c.realm, out, sizeof out), 0);
        EXPECT_STREQ(out, c.want);
    }
    char tiny[8];
    EXPECT_EQ(derive_spn("", "db01.corp.example", 1433, "", tiny, sizeof tiny), -1);

    const struct {
        const char *user, *realm, *want;
    } users[] = {
        {"alice@CORP.EXAMPLE", "", "alice@CORP.EXAMPLE"},
        {"CORP\\alice", "CORP.EXAMPLE", "alice@CORP.EXAMPLE"},
        {"CORP\\alice", "", "alice"},  // the default realm of krb5.conf
    };
    for (const auto &u : users) {
        char out[256];
        ASSERT_EQ(kerberos_user(u.user, u.realm, out, sizeof out), 0);
        EXPECT_STREQ(out, u.want);
    }
}

}  // namespace
