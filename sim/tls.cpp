// The server side of TLS, with OpenSSL: certificates made on the spot (a
// self-signed one at start, and any a test asks for: other names, expired,
// signed by a test authority), the server contexts, and the ENCRYPTION
// negotiation of the pre-login (MS-TDS 2.2.6.5).
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <vector>

#include "server_tls.h"
#include "tds_server.h"

namespace tsrv {

namespace {

// Copies the bytes out of the memory BIO, which keeps its own buffer, so the string outlives
// BIO_free. An empty BIO gives an empty string.
std::string bio_text(BIO *b) {
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Tries IPv4, then IPv6, leaving 4 or 16 address bytes in out and that count in len. On false, len
// is not written.
bool is_ip(const std::string &s, unsigned char out[16], int &len) {
    if (inet_pton(AF_INET, s.c_str(), out) == 1) {
        len = 4;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
        len = 16;
        return true;
    }
    return false;
}

bool add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives OpenSSL the certificates that some values are worked out from: "hash" for
    // the subject key identifier digests the public key of cert.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy, so ext is freed here whether or not the call worked.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

// Makes a P-256 key and a certificate for it, signed by opts.issuer if given, else by its own key.
// When ok turns false both PEM texts stay empty, and tls_contexts::load tests for that.
tls_identity make_identity(const identity_options &opts) {
    tls_identity out;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    EVP_PKEY *issuer_key = nullptr;
    X509 *issuer_cert = nullptr;
    bool ok = key != nullptr && cert != nullptr;
    if (ok && opts.issuer != nullptr) {
        BIO *kb = BIO_new_mem_buf(opts.issuer->key_pem.data(), static_cast<int>(opts.issuer->key_pem.size()));
        BIO *cb = BIO_new_mem_buf(opts.issuer->cert_pem.data(), static_cast<int>(opts.issuer->cert_pem.size()));
        issuer_key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
        issuer_cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(kb);
        BIO_free(cb);
        ok = issuer_key != nullptr && issuer_cert != nullptr;
    }
    static long serial = 1;
    if (ok) {
        X509_set_version(cert, 2);
        // The counter is shared by all calls and raised atomically, so threads making certificates
        // at once get different serials; the first is 2.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), __atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED));
        // Both limits are offsets in seconds from now, so a negative not_after_s gives a
        // certificate that has already expired.
        X509_gmtime_adj(X509_getm_notBefore(cert), opts.not_before_s);
        X509_gmtime_adj(X509_getm_notAfter(cert), opts.not_after_s);
        // The key must be set before the extensions are added, because the subject key identifier
        // is a hash of it.
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        std::string cn = opts.common_name.empty() ? (opts.names.empty() ? "SQLSIM01" : opts.names[0])
                                                  : opts.common_name;
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
        // A self-signed certificate names itself as issuer, so this has to follow the CN entry.
        // name points into cert and is not freed separately.
        X509_set_issuer_name(cert, issuer_cert ? X509_get_subject_name(issuer_cert) : name);
        std::string san;
        for (const std::string &n : opts.names) {
            unsigned char a[16];
            int len = 0;
            san += (san.empty() ? "" : ",") + std::string(is_ip(n, a, len) ? "IP:" : "DNS:") + n;
        }
        X509 *signer = issuer_cert ? issuer_cert : cert;
        // The chain stops at the first failure. Signing comes last because the signature covers
        // the extensions.
        ok = (san.empty() || add_ext(cert, signer, NID_subject_alt_name, san)) &&
             add_ext(cert, signer, NID_basic_constraints, opts.ca ? "critical,CA:TRUE" : "CA:FALSE") &&
             add_ext(cert, signer, NID_subject_key_identifier, "hash") &&
             (opts.ca ? add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                      : add_ext(cert, signer, NID_ext_key_usage, "serverAuth")) &&
             X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
    }
    if (ok) {
        BIO *cb = BIO_new(BIO_s_mem());
        BIO *kb = BIO_new(BIO_s_mem());
        // The key is written without a passphrase, so make_ctx can read it with no password
        // callback. Both writes must succeed before either text is stored.
        if (cb && kb && PEM_write_bio_X509(cb, cert) == 1 &&
            PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
            out.cert_pem = bio_text(cb);
            out.key_pem = bio_text(kb);
        }
        BIO_free(cb);
        BIO_free(kb);
    }
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// client_offer is the option's byte, negative when absent. With the server at OFF, offers 0, 1, 2
// and 3 get 0, 1, 2 and 1. ON and REQ ignore the offer, so a client that offered 2 still gets 1 or
// 3.
int negotiate_encryption(int client_offer, int server_setting) {
    // MS-TDS 2.2.6.5: the server's answer to each offer. An absent option
    // counts as ENCRYPT_OFF; ENCRYPT_REQ offered counts as ENCRYPT_ON.
    int c = client_offer < 0 ? 0x00 : client_offer == 0x03 ? 0x01 : client_offer;
    switch (server_setting) {
        case 0x00:  // OFF: TLS for the login; ON if the client asks for it
            return c == 0x02 ? 0x02 : c == 0x01 ? 0x01 : 0x00;
        case 0x01:  // ON
            return 0x01;
        case 0x03:  // REQ (Force Encryption)
            return 0x03;
        default:    // NOT_SUP: no certificate, no TLS
            return 0x02;
    }
}

// Finds the ENCRYPTION byte in a framed pre-login message, or returns -1. Option offsets count
// from the start of the joined payload, so the packet headers have to go first.
int answer_encryption(const std::vector<uint8_t> &wire) {
    // Join the packets' payloads, then walk the option table.
    std::vector<uint8_t> p;
    for (size_t at = 0; at + 8 <= wire.size();) {
        size_t len = static_cast<size_t>(wire[at + 2]) << 8 | wire[at + 3];
        // A length below 8 cannot cover the header, and zero would keep the loop in place. The
        // payload joined so far is still searched.
        if (len < 8 || at + len > wire.size()) break;
        p.insert(p.end(), wire.begin() + static_cast<long>(at + 8), wire.begin() + static_cast<long>(at + len));
        at += len;
    }
    int value = -1;
    for (size_t at = 0; at + 5 <= p.size() && p[at] != 0xFF; at += 5) {
        size_t off = static_cast<size_t>(p[at + 1]) << 8 | p[at + 2];
        size_t len = static_cast<size_t>(p[at + 3]) << 8 | p[at + 4];
        // An entry 01 00 20 00 01 means one byte at offset 32, so value becomes p[32].
        if (p[at] == 0x01 && len >= 1 && off < p.size()) value = p[off];
    }
    return value;
}

tls_kind tls_for_answer(int client_offer, int answer) {
    bool client_can = client_offer != 0x02;
    // due keeps the case where the answer demands TLS but the client offered NOT_SUP apart from
    // none.
    if (answer == 0x01 || answer == 0x03) return client_can ? tls_kind::session : tls_kind::due;
    if (answer == 0x00 && client_can) return tls_kind::login;
    return tls_kind::none;
}

const char *tls_kind_name(tls_kind k) {
    switch (k) {
        case tls_kind::login:
            return "login";
        case tls_kind::session:
            return "session";
        case tls_kind::strict:
            return "strict";
        // due has no case of its own, so it also reads "none".
        default:
            return "none";
    }
}

// Reports the oldest queued error and drops the rest, so they cannot be blamed on a later call.
// OpenSSL keeps the queue per thread, so call this on the thread that failed.
std::string tls_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char *r = e ? ERR_reason_error_string(e) : nullptr;
    return r ? r : "connection closed";
}

namespace {

int select_alpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *) {
    // ALPN form: a length byte, then that many characters. It is static because the selected
    // pointer leads into it after the return.
    static const unsigned char tds8[] = {7, 't', 'd', 's', '/', '8', '.', '0'};
    unsigned char *sel = nullptr;
    if (SSL_select_next_proto(&sel, outlen, tds8, sizeof tds8, in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
    }
    // NOACK lets the handshake go on without ALPN instead of ending it.
    return SSL_TLSEXT_ERR_NOACK;
}

SSL_CTX *make_ctx(const tls_identity &id, bool strict, std::string &why) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        why = "no TLS context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Inside the pre-login a server speaks TLS 1.2; 1.3 only to TDS 8.0.
    SSL_CTX_set_max_proto_version(ctx, strict ? TLS1_3_VERSION : TLS1_2_VERSION);
    // Without tickets or a session cache each connection makes a full handshake.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (strict) {
        SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
        // In TLS 1.3 SSL_OP_NO_TICKET still lets stateful tickets out; a count of zero stops them.
        SSL_CTX_set_num_tickets(ctx, 0);
    }
    BIO *cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    BIO *kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    X509 *cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    // The context takes its own references, so cert and key are freed below on success too.
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    // Any further certificates of the PEM text form the chain.
    while (ok) {
        // Reading resumes in cb after the first certificate, so the server's own certificate must
        // lead the PEM text.
        X509 *extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        if (extra == nullptr) break;
        // On success the context owns extra, so it is freed only on failure.
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
    ERR_clear_error();  // the end of the PEM text
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) {
        why = "the certificate or its key cannot be used";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

bool tls_contexts::load(const tls_identity &given, std::string &why) {
    identity = given.cert_pem.empty() ? make_identity() : given;
    if (identity.cert_pem.empty()) {
        why = "cannot make a certificate";
        return false;
    }
    prelogin = make_ctx(identity, false, why);
    // strict is tried only after prelogin worked, so why keeps the first reason. If strict fails,
    // prelogin stays set until the destructor frees it.
    strict = prelogin ? make_ctx(identity, true, why) : nullptr;
    return prelogin != nullptr && strict != nullptr;
}

tls_contexts::~tls_contexts() {
    SSL_CTX_free(prelogin);
    SSL_CTX_free(strict);
}

}  // namespace tsrv
