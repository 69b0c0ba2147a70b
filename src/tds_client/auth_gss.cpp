// The security context of a Windows login: MIT GSSAPI loaded with dlopen on
// the first Windows login (a host that never asks for one does not need the
// library), Kerberos and SPNEGO from it, NTLM from the gss-ntlmssp mechanism
// it loads. No hand-written NTLM or Kerberos here, and no socket calls.
#include "tds_client/auth_gss.h"

#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <krb5/krb5.h>
#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tds_client/tds_codes.h"

namespace {

// The library's functions, resolved once.
struct gss_api {
    decltype(&gss_import_name) import_name;
    decltype(&gss_release_name) release_name;
    decltype(&gss_acquire_cred) acquire_cred;
    decltype(&gss_acquire_cred_with_password) acquire_cred_with_password;
    decltype(&gss_release_cred) release_cred;
    decltype(&gss_inquire_cred) inquire_cred;
    decltype(&gss_set_neg_mechs) set_neg_mechs;
    decltype(&gss_init_sec_context) init_sec_context;
    decltype(&gss_delete_sec_context) delete_sec_context;
    decltype(&gss_release_buffer) release_buffer;
    decltype(&gss_display_status) display_status;
};

constexpr const char *GSS_LIBRARY = "libgssapi_krb5.so.2";
// A host whose MIT GSSAPI is installed elsewhere (its own Kerberos build
// under /opt, say) names that library here: a path, or a name the loader
// searches for.
constexpr const char *GSS_LIBRARY_ENV = "SQLKEEP_GSSAPI_LIBRARY";

pthread_once_t g_once = PTHREAD_ONCE_INIT;
gss_api g_api;
bool g_loaded = false;
char g_load_error[600];  // why the library could not be had, when !g_loaded

template <typename F>
bool resolve(void *lib, const char *name, F *out, const char **missing) {
    if (*missing != nullptr) return false;
    void *sym = dlsym(lib, name);
    if (sym == nullptr) {
        *missing = name;
        return false;
    }
    *out = reinterpret_cast<F>(sym);
    return true;
}

// The library stays loaded for the life of the process: its mechanisms keep
// state that unloading would leave dangling, and a second login reuses it.
// The variable is read here, at the first Windows login, and not by a
// privileged (set-user-ID) process.
void load_library() {
    const char *named = secure_getenv(GSS_LIBRARY_ENV);
    bool from_env = named != nullptr && named[0] != '\0';
    const char *file = from_env ? named : GSS_LIBRARY;
    void *lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        if (from_env)
            snprintf(g_load_error, sizeof g_load_error,
                     "Windows logins need the GSSAPI library %s, named by %s, and it cannot be loaded "
                     "(MIT Kerberos's %s is in the Debian package libgssapi-krb5-2)",
                     file, GSS_LIBRARY_ENV, GSS_LIBRARY);
        else
            snprintf(g_load_error, sizeof g_load_error,
                     "Windows logins need the GSSAPI library %s (Debian package libgssapi-krb5-2)", GSS_LIBRARY);
        return;
    }
    gss_api a{};
    const char *missing = nullptr;
    resolve(lib, "gss_import_name", &a.import_name, &missing);
    resolve(lib, "gss_release_name", &a.release_name, &missing);
    resolve(lib, "gss_acquire_cred", &a.acquire_cred, &missing);
    resolve(lib, "gss_acquire_cred_with_password", &a.acquire_cred_with_password, &missing);
    resolve(lib, "gss_release_cred", &a.release_cred, &missing);
    resolve(lib, "gss_inquire_cred", &a.inquire_cred, &missing);
    resolve(lib, "gss_set_neg_mechs", &a.set_neg_mechs, &missing);
    resolve(lib, "gss_init_sec_context", &a.init_sec_context, &missing);
    resolve(lib, "gss_delete_sec_context", &a.delete_sec_context, &missing);
    resolve(lib, "gss_release_buffer", &a.release_buffer, &missing);
    resolve(lib, "gss_display_status", &a.display_status, &missing);
    if (missing != nullptr) {
        snprintf(g_load_error, sizeof g_load_error,
                 "the library %s has no %s: Windows logins need MIT Kerberos's GSSAPI %s "
                 "(Debian package libgssapi-krb5-2)",
                 file, missing, GSS_LIBRARY);
        dlclose(lib);
        return;
    }
    g_api = a;
    g_loaded = true;
}

// Object identifiers, as DER contents (RFC 2743; the mechanisms' own RFCs).
gss_OID_desc OID_KRB5 = {9, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};  // 1.2.840.113554.1.2.2
gss_OID_desc OID_SPNEGO = {6, const_cast<char *>("\x2b\x06\x01\x05\x05\x02")};            // 1.3.6.1.5.5.2
gss_OID_desc OID_NTLM = {10, const_cast<char *>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};  // 1.3.6.1.4.1.311.2.2.10
gss_OID_desc OID_NT_USER = {10, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
gss_OID_desc OID_NT_HOSTBASED = {10, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
gss_OID_desc OID_NT_KRB5_PRINCIPAL = {10, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};

bool same_oid(const gss_OID_desc *a, const gss_OID_desc *b) {
    return a != nullptr && b != nullptr && a->length == b->length &&
           memcmp(a->elements, b->elements, a->length) == 0;
}

// The texts a failing login names its cause with.
constexpr const char *NO_TICKET =
    "no Kerberos ticket for the process: run kinit, use a keytab, or give user and password";
constexpr const char *NO_NTLM = "NTLM is not available: install the gss-ntlmssp package";

}  // namespace

struct gss_login {
    int kind;
    int scheme;       // SCHEME_KERBEROS or SCHEME_NTLM while it runs; from the mechanism once complete
    int complete;
    gss_OID mech;     // what init_sec_context is asked for
    gss_name_t target;
    gss_cred_id_t cred;
    gss_ctx_id_t ctx;
    gss_channel_bindings_struct bindings;
    uint8_t *binding_data;  // "tls-unique:" + the Finished bytes, or null
    uint8_t *out;           // the last token made
    size_t out_len;
    char spn[512];
    char user[256];
};

const char *tds_auth_scheme_name(int scheme) {
    switch (scheme) {
        case SCHEME_KERBEROS: return "KERBEROS";
        case SCHEME_NTLM: return "NTLM";
        case SCHEME_TOKEN: return "ACCESS_TOKEN";
        default: return "SQL";
    }
}

int derive_spn(const char *spn, const char *host, int port, const char *realm, char *out, size_t cap) {
    int n;
    if (spn != nullptr && spn[0] != '\0')
        n = snprintf(out, cap, "%s", spn);
    else if (realm != nullptr && realm[0] != '\0')
        n = snprintf(out, cap, "MSSQLSvc/%s:%d@%s", host, port, realm);
    else
        n = snprintf(out, cap, "MSSQLSvc/%s:%d", host, port);
    return n < 0 || static_cast<size_t>(n) >= cap ? -1 : 0;
}

int kerberos_user(const char *user, const char *realm, char *out, size_t cap) {
    const char *slash = strchr(user, '\\');
    int n;
    if (slash == nullptr)
        n = snprintf(out, cap, "%s", user);
    else if (realm != nullptr && realm[0] != '\0')
        n = snprintf(out, cap, "%s@%s", slash + 1, realm);
    else
        n = snprintf(out, cap, "%s", slash + 1);  // the default realm of krb5.conf
    return n < 0 || static_cast<size_t>(n) >= cap ? -1 : 0;
}

namespace {

enum class cause { other, no_ticket, expired, kdc_down, spn_unknown, user_unknown, password, skew, no_ntlm };

// What a failed call's status means for the login.
cause cause_of(OM_uint32 major, OM_uint32 minor) {
    int32_t code = static_cast<int32_t>(minor);
    if (GSS_ROUTINE_ERROR(major) == GSS_S_CREDENTIALS_EXPIRED || code == KRB5KRB_AP_ERR_TKT_EXPIRED)
        return cause::expired;
    if (GSS_ROUTINE_ERROR(major) == GSS_S_BAD_MECH) return cause::no_ntlm;
    switch (code) {
        case KRB5_FCC_NOFILE: case KRB5_CC_NOTFOUND: case KRB5_CC_NOSUPP: case KRB5_KT_NOTFOUND:
        case KRB5_KT_END: case KRB5_NO_TKT_SUPPLIED:
            return cause::no_ticket;
        case KRB5_KDC_UNREACH: case KRB5_REALM_CANT_RESOLVE: case KRB5_REALM_UNKNOWN:
            return cause::kdc_down;
        case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN: return cause::spn_unknown;
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN: return cause::user_unknown;
        case KRB5KDC_ERR_PREAUTH_FAILED: case KRB5KRB_AP_ERR_BAD_INTEGRITY: return cause::password;
        case KRB5KRB_AP_ERR_SKEW: return cause::skew;
        default: break;
    }
    if (GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED) return cause::no_ticket;
    return cause::other;
}

// GSSAPI's own words for a status: the major text, then the minor's.
void status_text(OM_uint32 major, OM_uint32 minor, const gss_OID mech, char *out, size_t cap) {
    size_t len = 0;
    out[0] = '\0';
    auto add = [&](OM_uint32 value, int type, gss_OID m) {
        OM_uint32 ctx = 0, ignored = 0;
        for (int i = 0; i < 4; i++) {  // a status has a few lines at most
            gss_buffer_desc msg{0, nullptr};
            if (GSS_ERROR(g_api.display_status(&ignored, value, type, m, &ctx, &msg))) break;
            int n = snprintf(out + len, cap - len, "%s%.*s", len > 0 ? "; " : "", static_cast<int>(msg.length),
                             static_cast<const char *>(msg.value));
            g_api.release_buffer(&ignored, &msg);
            if (n > 0) len += static_cast<size_t>(n) < cap - len ? static_cast<size_t>(n) : cap - len - 1;
            if (ctx == 0) break;
        }
    };
    add(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (minor != 0) add(minor, GSS_C_MECH_CODE, mech);
}

// The code of a failure of this cause.
int32_t code_of(cause k) {
    switch (k) {
        case cause::no_ticket: return TDS_E_NO_TICKET;
        case cause::expired: return TDS_E_TICKET_EXPIRED;
        case cause::kdc_down: return TDS_E_KDC_UNREACHABLE;
        case cause::spn_unknown: return TDS_E_SPN_UNKNOWN;
        case cause::user_unknown: return TDS_E_KERBEROS_USER_UNKNOWN;
        case cause::password: return TDS_E_PASSWORD_REFUSED;
        case cause::skew: return TDS_E_CLOCK_SKEW;
        default: return TDS_E_WINDOWS_LOGIN;
    }
}

// Writes the failure text for a status seen while doing what (a few words)
// and its code.
void explain(const gss_login *c, OM_uint32 major, OM_uint32 minor, const char *what, char *err, size_t cap,
             int32_t *code) {
    *code = code_of(cause_of(major, minor));
    switch (cause_of(major, minor)) {
        case cause::no_ticket:
            snprintf(err, cap, "%s", NO_TICKET);
            return;
        case cause::expired:
            snprintf(err, cap, "the Kerberos ticket has expired: run kinit again, or renew it");
            return;
        case cause::kdc_down:
            snprintf(err, cap, "the Kerberos KDC cannot be reached: check the realm's kdc in krb5.conf and the network");
            return;
        case cause::spn_unknown:
            snprintf(err, cap, "the service principal %s is unknown to the KDC: register it or give spn", c->spn);
            return;
        case cause::user_unknown:
            snprintf(err, cap, "the Kerberos user %s is unknown to the KDC", c->user[0] ? c->user : "(of the process)");
            return;
        case cause::password:
            snprintf(err, cap, "the KDC refused the password of %s", c->user);
            return;
        case cause::skew:
            snprintf(err, cap, "the clocks of this host and the KDC differ too much for Kerberos (clock skew)");
            return;
        case cause::no_ntlm:
            if (c->mech == &OID_NTLM || c->scheme == SCHEME_NTLM) {
                *code = TDS_E_NTLM_MISSING;
                snprintf(err, cap, "%s", NO_NTLM);
                return;
            }
            break;
        default: break;
    }
    char text[400];
    status_text(major, minor, c->mech, text, sizeof text);
    snprintf(err, cap, "%s failed: %s", what, text);
}

bool wipe_copy(uint8_t **dst, size_t *dst_len, const gss_buffer_desc &src) {
    if (*dst != nullptr) {
        explicit_bzero(*dst, *dst_len);
        free(*dst);
    }
    *dst = nullptr;
    *dst_len = 0;
    if (src.length == 0) return true;
    *dst = static_cast<uint8_t *>(malloc(src.length));
    if (*dst == nullptr) return false;
    memcpy(*dst, src.value, src.length);
    *dst_len = src.length;
    return true;
}

void drop_context(gss_login *c) {
    OM_uint32 minor = 0;
    if (c->ctx != GSS_C_NO_CONTEXT) g_api.delete_sec_context(&minor, &c->ctx, GSS_C_NO_BUFFER);
    if (c->cred != GSS_C_NO_CREDENTIAL) g_api.release_cred(&minor, &c->cred);
    if (c->target != GSS_C_NO_NAME) g_api.release_name(&minor, &c->target);
    c->ctx = GSS_C_NO_CONTEXT;
    c->cred = GSS_C_NO_CREDENTIAL;
    c->target = GSS_C_NO_NAME;
}

// One call of init_sec_context with the server's token (none at first).
// 1 complete, 0 continue, -1 with the status in *major/*minor.
int init_step(gss_login *c, const uint8_t *in, size_t in_len, OM_uint32 *major, OM_uint32 *minor) {
    gss_buffer_desc input{in_len, const_cast<uint8_t *>(in)};
    gss_buffer_desc output{0, nullptr};
    gss_OID actual = GSS_C_NO_OID;
    OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_REPLAY_FLAG;
    *major = g_api.init_sec_context(minor, c->cred, &c->ctx, c->target, c->mech, flags, GSS_C_INDEFINITE,
                                    c->binding_data != nullptr ? &c->bindings : GSS_C_NO_CHANNEL_BINDINGS,
                                    in_len > 0 ? &input : GSS_C_NO_BUFFER, &actual, &output, nullptr, nullptr);
    bool copied = wipe_copy(&c->out, &c->out_len, output);
    OM_uint32 ignored = 0;
    if (output.value != nullptr) g_api.release_buffer(&ignored, &output);
    if (GSS_ERROR(*major)) return -1;
    if (!copied) {
        *major = GSS_S_FAILURE;
        *minor = 0;
        return -1;
    }
    if (*major & GSS_S_CONTINUE_NEEDED) return 0;
    c->complete = 1;
    if (same_oid(actual, &OID_NTLM)) c->scheme = SCHEME_NTLM;
    else if (same_oid(actual, &OID_KRB5)) c->scheme = SCHEME_KERBEROS;
    return 1;
}

// Credentials and target for one mechanism (Kerberos or NTLM), the first
// token made. spnego: the token is wrapped in SPNEGO, which negotiates that
// mechanism only. 0, or -1 with the status.
int start(gss_login *c, const gss_login_params *p, bool ntlm, bool spnego, OM_uint32 *major,
          OM_uint32 *minor) {
    drop_context(c);
    c->scheme = ntlm ? SCHEME_NTLM : SCHEME_KERBEROS;
    gss_OID inner = ntlm ? &OID_NTLM : &OID_KRB5;
    c->mech = spnego ? &OID_SPNEGO : inner;
    gss_OID_set_desc mechs{1, c->mech};
    bool named = p->user != nullptr && p->user[0] != '\0';
    gss_name_t who = GSS_C_NO_NAME;
    if (named) {
        char principal[256];
        const char *as = p->user;
        if (!ntlm) {
            if (kerberos_user(p->user, p->realm, principal, sizeof principal) < 0) {
                *major = GSS_S_BAD_NAME;
                *minor = 0;
                return -1;
            }
            as = principal;
        }
        snprintf(c->user, sizeof c->user, "%s", as);
        gss_buffer_desc nb{strlen(as), const_cast<char *>(as)};
        *major = g_api.import_name(minor, &nb, &OID_NT_USER, &who);
        if (GSS_ERROR(*major)) return -1;
    }
    if (named && p->password != nullptr && p->password[0] != '\0') {
        // The password is read here and not kept: Kerberos turns it into a
        // ticket held in memory (no cache file), NTLM into its key.
        gss_buffer_desc pw{strlen(p->password), const_cast<char *>(p->password)};
        *major = g_api.acquire_cred_with_password(minor, who, &pw, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                                  &c->cred, nullptr, nullptr);
    } else {
        *major = g_api.acquire_cred(minor, who, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &c->cred, nullptr,
                                    nullptr);
    }
    OM_uint32 ignored = 0;
    if (who != GSS_C_NO_NAME) g_api.release_name(&ignored, &who);
    if (GSS_ERROR(*major)) return -1;
    if (!ntlm) {
        // A ticket cache whose ticket has run out still gives a credential
        // (and a KDC still takes the ticket within its clock skew): the
        // lifetime tells.
        OM_uint32 lifetime = 1;
        OM_uint32 asked = g_api.inquire_cred(&ignored, c->cred, nullptr, &lifetime, nullptr, nullptr);
        if (GSS_ROUTINE_ERROR(asked) == GSS_S_CREDENTIALS_EXPIRED || (!GSS_ERROR(asked) && lifetime == 0)) {
            *major = GSS_S_CREDENTIALS_EXPIRED;
            *minor = 0;
            return -1;
        }
    }
    if (spnego) {
        gss_OID_set_desc only{1, inner};
        *major = g_api.set_neg_mechs(minor, c->cred, &only);
        if (GSS_ERROR(*major)) return -1;
    }
    // Kerberos: the principal name form keeps the port (a host-based name
    // would drop it, and the KDC would not know the service). NTLM cannot
    // import that form: it gets the host-based service name.
    char name[600];
    gss_OID type = &OID_NT_KRB5_PRINCIPAL;
    if (ntlm) {
        snprintf(name, sizeof name, "MSSQLSvc@%s", p->host);
        type = &OID_NT_HOSTBASED;
    } else {
        snprintf(name, sizeof name, "%s", c->spn);
    }
    gss_buffer_desc tb{strlen(name), name};
    *major = g_api.import_name(minor, &tb, type, &c->target);
    if (GSS_ERROR(*major)) return -1;
    return init_step(c, nullptr, 0, major, minor) < 0 ? -1 : 0;
}

// Whether a Kerberos failure means Kerberos cannot be had here (so SPNEGO
// may go on with NTLM), rather than a refusal to report.
bool kerberos_unavailable(cause k) {
    return k == cause::no_ticket || k == cause::kdc_down || k == cause::spn_unknown || k == cause::expired;
}

}  // namespace

int gss_login_begin(const gss_login_params *p, gss_login **out, const uint8_t **tok, size_t *tok_len,
                    char *err, size_t cap, int32_t *code) {
    *out = nullptr;
    *code = TDS_OK;
    pthread_once(&g_once, load_library);
    if (!g_loaded) {
        snprintf(err, cap, "%s", g_load_error);
        *code = TDS_E_GSSAPI_MISSING;
        return -1;
    }
    auto *c = static_cast<gss_login *>(calloc(1, sizeof(gss_login)));
    if (c == nullptr) {
        snprintf(err, cap, "out of memory");
        *code = TDS_E_OUT_OF_MEMORY;
        return -1;
    }
    c->kind = p->kind;
    if (derive_spn(p->spn, p->host, p->port, p->realm, c->spn, sizeof c->spn) < 0) {
        snprintf(err, cap, "spn too long");
        *code = TDS_E_WINDOWS_SETUP;
        free(c);
        return -1;
    }
    if (p->tls_unique != nullptr && p->tls_unique_len > 0) {
        // RFC 5929 and RFC 5056: application data "tls-unique:" + the bytes;
        // no addresses.
        static constexpr char prefix[] = "tls-unique:";
        size_t n = sizeof prefix - 1 + p->tls_unique_len;
        c->binding_data = static_cast<uint8_t *>(malloc(n));
        if (c->binding_data == nullptr) {
            snprintf(err, cap, "out of memory");
            *code = TDS_E_OUT_OF_MEMORY;
            free(c);
            return -1;
        }
        memcpy(c->binding_data, prefix, sizeof prefix - 1);
        memcpy(c->binding_data + sizeof prefix - 1, p->tls_unique, p->tls_unique_len);
        c->bindings.initiator_addrtype = GSS_C_AF_UNSPEC;
        c->bindings.acceptor_addrtype = GSS_C_AF_UNSPEC;
        c->bindings.application_data.length = n;
        c->bindings.application_data.value = c->binding_data;
    }
    OM_uint32 major = 0, minor = 0;
    int rc = -1;
    if (p->kind == TDS_AUTH_NTLM) {
        if (p->user == nullptr || p->user[0] == '\0') {
            snprintf(err, cap, "authentication \"ntlm\" needs user (DOMAIN\\name) and password");
            *code = TDS_E_WINDOWS_SETUP;
            gss_login_free(c);
            return -1;
        }
        rc = start(c, p, true, false, &major, &minor);
        if (rc < 0) explain(c, major, minor, "NTLM", err, cap, code);
    } else {
        // Kerberos tokens go as they are, also for "windows" (a server's
        // Negotiate package takes them so): a SPNEGO credential would
        // acquire one of every mechanism, NTLM's too, for nothing, and
        // SPNEGO reports what its Kerberos could not do in words of its own
        // ("cannot find mechanisms to negotiate"). SPNEGO carries the NTLM
        // fall-back below.
        rc = start(c, p, false, false, &major, &minor);
        if (rc < 0) {
            explain(c, major, minor, "Kerberos", err, cap, code);
            if (p->kind == TDS_AUTH_WINDOWS && kerberos_unavailable(cause_of(major, minor))) {
                // Kerberos cannot be had: SPNEGO goes on with NTLM, which
                // needs a user and a password of its own.
                char why[300];
                snprintf(why, sizeof why, "%s", err);
                if (p->user == nullptr || p->user[0] == '\0' || p->password == nullptr || p->password[0] == '\0') {
                    snprintf(err, cap, "%s (NTLM, the fall-back, needs user and password)", why);
                } else {
                    rc = start(c, p, true, true, &major, &minor);
                    if (rc < 0) {
                        char ntlm[300];
                        explain(c, major, minor, "NTLM", ntlm, sizeof ntlm, code);
                        snprintf(err, cap, "%s; NTLM: %s", why, ntlm);
                    }
                }
            } else if (p->kind == TDS_AUTH_KERBEROS && kerberos_unavailable(cause_of(major, minor)) &&
                       p->user != nullptr && p->user[0] != '\0' && p->password != nullptr &&
                       p->password[0] != '\0') {
                // With a user and a password SPNEGO would go on with NTLM here.
                char why[300];
                snprintf(why, sizeof why, "%s", err);
                snprintf(err, cap, "%s (authentication \"kerberos\" does not fall back to NTLM)", why);
                *code = TDS_E_KERBEROS_REQUIRED;
            }
        }
    }
    if (rc < 0) {
        gss_login_free(c);
        return -1;
    }
    *out = c;
    *tok = c->out;
    *tok_len = c->out_len;
    return 0;
}

int gss_login_step(gss_login *c, const uint8_t *in, size_t in_len, const uint8_t **tok, size_t *tok_len,
                   char *err, size_t cap, int32_t *code) {
    *tok = nullptr;
    *tok_len = 0;
    if (c->complete) {
        snprintf(err, cap, "the server sent a security token after the Windows login was complete");
        *code = TDS_E_WINDOWS_LOGIN;
        return -1;
    }
    OM_uint32 major = 0, minor = 0;
    int rc = init_step(c, in, in_len, &major, &minor);
    if (rc < 0) {
        explain(c, major, minor, c->scheme == SCHEME_NTLM ? "NTLM" : "Kerberos", err, cap, code);
        return -1;
    }
    *tok = c->out;
    *tok_len = c->out_len;
    return rc;
}

int gss_login_complete(const gss_login *c) { return c != nullptr && c->complete; }

int gss_login_scheme(const gss_login *c) { return c != nullptr ? c->scheme : SCHEME_SQL; }

void gss_login_free(gss_login *c) {
    if (c == nullptr) return;
    drop_context(c);
    if (c->out != nullptr) {
        explicit_bzero(c->out, c->out_len);
        free(c->out);
    }
    if (c->binding_data != nullptr) {
        explicit_bzero(c->binding_data, c->bindings.application_data.length);
        free(c->binding_data);
    }
    explicit_bzero(c, sizeof *c);
    free(c);
}
