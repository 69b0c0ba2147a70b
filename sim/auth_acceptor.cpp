// The server's side of Windows logins and access tokens: one GSSAPI
// acceptor context per login under way, linked against the system's MIT
// GSSAPI (Kerberos, SPNEGO, and NTLM through the gss-ntlmssp mechanism).
// The tokens are the client's; nothing here shares code with the client.
#include "auth_acceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace tsrv {

namespace {

gss_OID_desc OID_KRB5 = {9, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc OID_NTLM = {10, const_cast<char *>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

bool same_oid(gss_OID a, const gss_OID_desc &b) {
    return a != GSS_C_NO_OID && a->length == b.length && memcmp(a->elements, b.elements, b.length) == 0;
}

std::string status_text(OM_uint32 major, OM_uint32 minor) {
    std::string out;
    auto add = [&](OM_uint32 v, int type) {
        OM_uint32 ctx = 0, m = 0;
        do {
            gss_buffer_desc b{0, nullptr};
            if (GSS_ERROR(gss_display_status(&m, v, type, GSS_C_NO_OID, &ctx, &b))) break;
            if (!out.empty()) out += "; ";
            out.append(static_cast<const char *>(b.value), b.length);
            gss_release_buffer(&m, &b);
        } while (ctx != 0);
    };
    add(major, GSS_C_GSS_CODE);
    if (minor != 0) add(minor, GSS_C_MECH_CODE);
    return out;
}

// ERROR 18452 and DONE with the error bit, then close: what a real server
// answers a security context it cannot accept.
plan untrusted() {
    plan p = answer(cat({error(18452,
                               "Login failed. The login is from an untrusted domain and cannot be used "
                               "with Integrated authentication.",
                               14, 1),
                         done(DONE_ERROR)}));
    p.push_back(do_close());
    return p;
}

plan refused(const std::string &user) {
    plan p = answer(login_failed(user));
    p.push_back(do_close());
    return p;
}


}  // namespace

struct auth_acceptor::context {
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    request login;  // the LOGIN7, for the success answer
    ~context() {
        OM_uint32 m = 0;
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
    }
};

std::string windows_login_name(const std::string &principal) {
    if (principal.find('\\') != std::string::npos) return principal;
    size_t at = principal.find('@');
    if (at == std::string::npos) return principal;
    std::string realm = principal.substr(at + 1);
    std::string domain = realm.substr(0, realm.find('.'));
    std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::toupper(c); });
    return domain + "\\" + principal.substr(0, at);
}

auth_acceptor::auth_acceptor(auth_settings s) : s_(std::move(s)) {}

void auth_acceptor::say(size_t conn, const std::string &what) const {
    if (s_.log) s_.log("connection " + std::to_string(conn) + ": " + what);
}
auth_acceptor::~auth_acceptor() = default;

std::vector<uint8_t> auth_acceptor::prelogin_nonce(size_t conn, bool fedauth_required) {
    std::vector<uint8_t> n(32);
    RAND_bytes(n.data(), 32);
    std::lock_guard<std::mutex> g(mu_);
    nonces_[conn] = n;
    fedauth_required_[conn] = fedauth_required;
    return n;
}

plan auth_acceptor::on_login(const request &r, const login_finisher &finish, bool &sql) {
    sql = false;
    if (r.fedauth) {
        // An access token: only inside TLS, and only one the server knows.
        auto it = s_.tokens.find(r.access_token);
        std::vector<uint8_t> sent;
        bool said_required = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto n = nonces_.find(r.conn);
            if (n != nonces_.end()) sent = n->second;
            auto q = fedauth_required_.find(r.conn);
            if (q != fedauth_required_.end()) said_required = q->second;
        }
        if (!r.encrypted || it == s_.tokens.end()) return refused("<token-identified principal>");
        // A client that sends a nonce must send the one it was given; tedious
        // sends none, which servers accept.
        if (!r.fedauth_nonce.empty() && r.fedauth_nonce != sent) {
            say(r.conn, "access token refused: not the nonce of the PRELOGIN answer");
            return refused("<token-identified principal>");
        }
        // The echo bit repeats the PRELOGIN answer's FEDAUTHREQUIRED.
        if (r.fedauth_echo != said_required) {
            say(r.conn, std::string("access token refused: FEDAUTH echo ") + (r.fedauth_echo ? "1" : "0") +
                            ", the PRELOGIN answer said FEDAUTHREQUIRED " + (said_required ? "1" : "0"));
            return refused("<token-identified principal>");
        }
        say(r.conn, std::string("FEDAUTH echo ") + (r.fedauth_echo ? "1" : "0") + " matches the PRELOGIN answer");
        {
            std::lock_guard<std::mutex> g(mu_);
            logins_[r.conn] = {it->second, "ACCESS_TOKEN"};
        }
        return finish(r, it->second, featureextack_fedauth(r.fedauth_nonce));
    }
    if ((r.option_flags2 & 0x80) == 0 || r.sspi.empty()) {
        if (s_.windows_only) return refused(r.user);
        sql = true;
        return {};
    }
    auto c = std::make_shared<context>();
    c->login = r;
    {
        std::lock_guard<std::mutex> g(mu_);
        pending_[r.conn] = c;
    }
    return step(r, c, finish);
}

plan auth_acceptor::on_sspi(const request &r, const login_finisher &finish) {
    std::shared_ptr<context> c;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = pending_.find(r.conn);
        if (it != pending_.end()) c = it->second;
    }
    if (!c) return {do_close()};  // no login under way on this connection
    return step(r, c, finish);
}

plan auth_acceptor::step(const request &r, const std::shared_ptr<context> &c, const login_finisher &finish) {
    gss_buffer_desc in{r.sspi.size(), const_cast<uint8_t *>(r.sspi.data())};
    gss_buffer_desc out{0, nullptr};
    gss_name_t src = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID;
    OM_uint32 flags = 0, minor = 0;
    // Extended Protection: the channel's tls-unique bound into the context
    // when the setting asks for it and the login came over TLS.
    const std::vector<uint8_t> &tu = c->login.tls_unique;
    std::vector<uint8_t> app;
    gss_channel_bindings_struct cb{};
    bool bind = s_.ep != extended_protection::off && !tu.empty();
    if (bind) {
        static const char prefix[] = "tls-unique:";
        app.assign(prefix, prefix + sizeof prefix - 1);
        app.insert(app.end(), tu.begin(), tu.end());
        cb.initiator_addrtype = GSS_C_AF_UNSPEC;
        cb.acceptor_addrtype = GSS_C_AF_UNSPEC;
        cb.application_data.length = app.size();
        cb.application_data.value = app.data();
    }
    OM_uint32 major = gss_accept_sec_context(&minor, &c->ctx, GSS_C_NO_CREDENTIAL, &in,
                                             bind ? &cb : GSS_C_NO_CHANNEL_BINDINGS, &src, &mech, &out,
                                             &flags, nullptr, nullptr);
    std::vector<uint8_t> token(static_cast<uint8_t *>(out.value), static_cast<uint8_t *>(out.value) + out.length);
    OM_uint32 m = 0;
    if (out.value != nullptr) gss_release_buffer(&m, &out);
    auto forget = [&] {
        std::lock_guard<std::mutex> g(mu_);
        pending_.erase(r.conn);
    };
    if (GSS_ERROR(major)) {
        if (src != GSS_C_NO_NAME) gss_release_name(&m, &src);
        forget();
        say(r.conn, "security context refused (" + status_text(major, minor) + ")");
        return untrusted();
    }
    if (major & GSS_S_CONTINUE_NEEDED) {
        if (src != GSS_C_NO_NAME) gss_release_name(&m, &src);
        return answer(sspi_token(token));
    }
    std::string principal;
    gss_buffer_desc name{0, nullptr};
    if (src != GSS_C_NO_NAME && !GSS_ERROR(gss_display_name(&m, src, &name, nullptr))) {
        principal.assign(static_cast<const char *>(name.value), name.length);
        while (!principal.empty() && principal.back() == '\0') principal.pop_back();  // gss-ntlmssp counts its NUL
        gss_release_buffer(&m, &name);
    }
    if (src != GSS_C_NO_NAME) gss_release_name(&m, &src);
    std::string scheme = same_oid(mech, OID_NTLM) ? "NTLM" : same_oid(mech, OID_KRB5) ? "KERBEROS" : "NEGOTIATE";
    forget();
    std::string login = windows_login_name(principal);
    if (s_.ep == extended_protection::required && !tu.empty() && !(flags & GSS_C_CHANNEL_BOUND_FLAG)) {
        say(r.conn, "login of " + login + " refused: no channel binding where Extended Protection is required");
        return untrusted();
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        logins_[r.conn] = {login, scheme};
    }
    // The last token (Kerberos mutual authentication, SPNEGO's answer)
    // travels in the same answer as LOGINACK, ahead of it.
    return finish(c->login, login, token.empty() ? std::vector<uint8_t>{} : sspi_token(token));
}

void auth_acceptor::sql_login(size_t conn, const std::string &user) {
    std::lock_guard<std::mutex> g(mu_);
    logins_[conn] = {user, "SQL"};
}

std::string auth_acceptor::login_name(size_t conn) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = logins_.find(conn);
    return it == logins_.end() ? "" : it->second.first;
}

void auth_acceptor::forget(size_t conn) {
    std::shared_ptr<context> ending;  // its GSSAPI context is released outside the lock
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_.find(conn);
    if (it != pending_.end()) {
        ending = std::move(it->second);
        pending_.erase(it);
    }
    logins_.erase(conn);
    nonces_.erase(conn);
    fedauth_required_.erase(conn);
}

size_t auth_acceptor::connections_held() const {
    std::lock_guard<std::mutex> g(mu_);
    std::set<size_t> held;
    for (const auto &e : pending_) held.insert(e.first);
    for (const auto &e : logins_) held.insert(e.first);
    for (const auto &e : nonces_) held.insert(e.first);
    for (const auto &e : fedauth_required_) held.insert(e.first);
    return held.size();
}

std::string auth_acceptor::auth_scheme(size_t conn) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = logins_.find(conn);
    return it == logins_.end() ? "" : it->second.second;
}


}  // namespace tsrv
