// Inside the test server: what TLS a connection uses and the contexts that
// serve it. Not part of the server's interface (tds_server.h).
#pragma once

#include <string>

#include "tds_server.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tsrv {

enum class tls_kind {
    none,     // clear text
    login,    // TLS for the LOGIN7 only (the answer was ENCRYPT_OFF)
    session,  // TLS for every packet after the pre-login
    strict,   // TDS 8.0: TLS from the first byte
    due,      // the answer demanded TLS of a client that offered none: a clear LOGIN7 is refused
};

// The TLS a PRELOGIN answer's ENCRYPTION value sets up for a client's offer.
tls_kind tls_for_answer(int client_offer, int answer);
const char *tls_kind_name(tls_kind k);
// The reason of the last OpenSSL failure (and the error queue cleared).
std::string tls_error_text();

struct tls_contexts {
    tls_identity identity;
    SSL_CTX *prelogin = nullptr;  // TLS 1.2, for handshakes inside PRELOGIN packets
    SSL_CTX *strict = nullptr;    // TLS 1.2-1.3, ALPN tds/8.0
    bool load(const tls_identity &given, std::string &why);  // given empty: self-signed
    tls_contexts() = default;
    tls_contexts(const tls_contexts &) = delete;
    tls_contexts &operator=(const tls_contexts &) = delete;
    ~tls_contexts();
};

}  // namespace tsrv
