// Windows logins and access tokens on the server side, as a real server
// takes them: a GSSAPI acceptor (Kerberos with the service keytab, NTLM
// through gss-ntlmssp and its account file, SPNEGO over both) stepped with
// the client's SSPI tokens, Extended Protection, FEDAUTH tokens; and the
// login name and scheme of each connection, for the catalogue (SUSER_SNAME(),
// sys.dm_exec_connections). No sockets here: the server performs the plans.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tds_server.h"

namespace tsrv {

// Extended Protection (channel binding), as the server's setting names it.
enum class extended_protection { off, allowed, required };

struct auth_settings {
    // The acceptor reads the keytab of KRB5_KTNAME and the NTLM accounts of
    // NTLM_USER_FILE (the process's environment, set before the first login).
    bool windows_only = false;  // "Windows Authentication mode": SQL logins fail with 18456
    extended_protection ep = extended_protection::off;
    // Accepted access tokens and the login name each stands for.
    std::map<std::string, std::string> tokens;
    // One line per refused context, with GSSAPI's words (never a token).
    std::function<void(const std::string &)> log;
};

// The end of a login that the acceptor authenticated: the success answer's
// payload for the login name (the database and packet size are the
// caller's), with before placed ahead of it; or a failure plan.
using login_finisher = std::function<plan(const request &login, const std::string &login_name,
                                          const std::vector<uint8_t> &before)>;

class auth_acceptor {
   public:
    explicit auth_acceptor(auth_settings s);
    ~auth_acceptor();
    auth_acceptor(const auth_acceptor &) = delete;
    auth_acceptor &operator=(const auth_acceptor &) = delete;

    // A LOGIN7 with a security token or FEDAUTH: the first step of the
    // context, a token refused, or (no security token and no FEDAUTH) an
    // empty plan with sql set: the caller checks the SQL login (unless
    // windows_only, which refuses it here with 18456).
    plan on_login(const request &r, const login_finisher &finish, bool &sql);
    // A packet 0x11 of a login under way.
    plan on_sspi(const request &r, const login_finisher &finish);
    // Records a SQL login the caller accepted.
    void sql_login(size_t conn, const std::string &user);

    // The login name and scheme of a connection ("" when none).
    std::string login_name(size_t conn) const;
    std::string auth_scheme(size_t conn) const;
    // Connection conn has ended: its login, a context under way and its
    // PRELOGIN nonce go. connections_held: how many it still holds.
    void forget(size_t conn);
    size_t connections_held() const;

    // A new 32-byte nonce for the PRELOGIN answer of a FEDAUTH client on
    // the connection, whose answer says FEDAUTHREQUIRED fedauth_required;
    // its LOGIN7 must send both back (the nonce, and the echo bit set
    // exactly when fedauth_required).
    std::vector<uint8_t> prelogin_nonce(size_t conn, bool fedauth_required);

    struct context;

   private:
    auth_settings s_;
    mutable std::mutex mu_;
    // Guarded by mu_: the contexts of logins under way and the logins done,
    // by connection index.
    std::map<size_t, std::shared_ptr<context>> pending_;
    std::map<size_t, std::pair<std::string, std::string>> logins_;  // name, scheme
    std::map<size_t, std::vector<uint8_t>> nonces_;                 // sent in PRELOGIN answers
    std::map<size_t, bool> fedauth_required_;                       // FEDAUTHREQUIRED said in them

    void say(size_t conn, const std::string &what) const;
    plan step(const request &r, const std::shared_ptr<context> &c, const login_finisher &finish);
};

// DOMAIN\user for a principal user@REALM (the realm's first label as the
// domain); a name already in DOMAIN\user form as it is.
std::string windows_login_name(const std::string &principal);

}  // namespace tsrv
