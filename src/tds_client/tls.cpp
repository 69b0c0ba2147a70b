// TLS beneath the packet framing, with OpenSSL 3: a stream kind of
// tds_stream.h. One BIO of our own carries the records: while a TDS 7.x
// handshake runs, inside PRELOGIN packets (MS-TDS 2.2.6.5: the TLS payload
// rides as PRELOGIN payload in both directions); afterwards, and from the
// start in TDS 8.0 strict mode, as bytes on the raw TCP stream. The BIO never
// waits: it reads what the socket has and queues what is written, and the
// code here sends the queue, waiting in the seam's slices (cancel, deadline).
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tds_client/tds_internal.h"

namespace {

constexpr size_t MAX_RECORD_PLAIN = 16384;  // TLS plaintext record limit
// What one socket read may bring into OpenSSL's record buffer: four full
// records (each at most 16 KiB of plaintext and its overhead).
constexpr size_t READ_BUFFER_LEN = 4 * (MAX_RECORD_PLAIN + 256);
constexpr size_t CA_FILE_CAP = 4096;  // a path, NUL included
// "address port|server name|certificate name": the peer a kept session
// belongs to.
constexpr size_t PEER_KEY_CAP = 64 + 2 * 256 + 4;
constexpr int KEPT_SESSIONS = 8;  // per context, the most recent peers

// A growing byte queue.
struct queue {
    uint8_t *p = nullptr;
    size_t len = 0, cap = 0, sent = 0;

    bool add(const void *src, size_t n) {
        if (len + n > cap) {
            size_t c = cap != 0 ? cap : 4096;
            while (c < len + n) c *= 2;
            void *q = realloc(p, c);
            if (q == nullptr) return false;
            p = static_cast<uint8_t *>(q);
            cap = c;
        }
        memcpy(p + len, src, n);
        len += n;
        return true;
    }
    size_t left() const { return len - sent; }
    void clear() { len = sent = 0; }
    void release() {
        free(p);
        *this = queue{};
    }
};

struct tls_state {
    SSL *ssl = nullptr;  // holds its own reference to the shared context
    int fd = -1;
    bool framed = false;   // records inside PRELOGIN packets (the TDS 7.x handshake)
    bool oom = false;      // a queue could not grow
    bool read_failed = false;  // the socket closed or failed under a BIO read
    // The last read wanted the socket: bytes OpenSSL holds are only part of
    // a record, so they count as nothing pending.
    bool starved = false;
    bool broken = false;  // a read or write failed: the session is not to be resumed
    // Where a session the server hands out is kept for the next connection
    // to the same peer (see keep_session).
    struct context_entry *entry = nullptr;
    char peer[PEER_KEY_CAP] = {};
    // Reading framed records: the header of the current packet and what is
    // left of its payload.
    uint8_t hdr[tds::HEADER_LEN] = {};
    size_t hdr_got = 0, payload_left = 0;
    queue records;  // framed: records written since the last flush
    queue out;      // bytes for the socket, in order
    // The write operation: plaintext bytes already encrypted into out whose
    // ciphertext has not all gone yet (reported once it has).
    uint64_t taken = 0;
    uint8_t plain[MAX_RECORD_PLAIN];
};

// ---- the BIO ---------------------------------------------------------------

int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO *) { return 1; }

int bio_write(BIO *b, const char *data, int n) {
    auto *st = static_cast<tls_state *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    queue &q = st->framed ? st->records : st->out;
    if (!q.add(data, static_cast<size_t>(n))) {
        st->oom = true;
        return -1;
    }
    return n;
}

// Reads from the socket without waiting: > 0 bytes, 0 for "not now" (retry
// flag set), -1 when the socket closed or failed.
int raw_recv(BIO *b, tls_state *st, uint8_t *dst, size_t n) {
    ssize_t r;
    do {
        r = recv(st->fd, dst, n, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0) return static_cast<int>(r);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(b);
        return 0;
    }
    st->read_failed = true;
    return -1;
}

int bio_read(BIO *b, char *dst, int n) {
    auto *st = static_cast<tls_state *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    auto *d = reinterpret_cast<uint8_t *>(dst);
    if (!st->framed) {
        int r = raw_recv(b, st, d, static_cast<size_t>(n));
        return r == 0 ? -1 : r;
    }
    // Framed: strip the packet headers (MS-TDS 2.2.3.1), skip empty packets.
    while (st->payload_left == 0) {
        int r = raw_recv(b, st, st->hdr + st->hdr_got, tds::HEADER_LEN - st->hdr_got);
        if (r <= 0) return -1;
        st->hdr_got += static_cast<size_t>(r);
        if (st->hdr_got < tds::HEADER_LEN) continue;
        st->hdr_got = 0;
        unsigned length = static_cast<unsigned>(st->hdr[2]) << 8 | st->hdr[3];
        if (length < tds::HEADER_LEN) {
            st->read_failed = true;
            return -1;
        }
        st->payload_left = length - tds::HEADER_LEN;
    }
    size_t want = static_cast<size_t>(n) < st->payload_left ? static_cast<size_t>(n) : st->payload_left;
    int r = raw_recv(b, st, d, want);
    if (r <= 0) return -1;
    st->payload_left -= static_cast<size_t>(r);
    return r;
}

// Framed: the records written since the last flush go out as one PRELOGIN
// message, cut into packets of at most 4096 bytes.
bool frame_records(tls_state *st) {
    size_t at = 0;
    do {
        size_t chunk = st->records.len - at < tds::MAX_PAYLOAD ? st->records.len - at : tds::MAX_PAYLOAD;
        uint8_t header[tds::HEADER_LEN];
        tds_put_header(header, tds::PKT_PRELOGIN, at + chunk == st->records.len,
                       chunk + tds::HEADER_LEN);
        if (!st->out.add(header, sizeof header) || !st->out.add(st->records.p + at, chunk))
            return false;
        at += chunk;
    } while (at < st->records.len);
    st->records.clear();
    return true;
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
    auto *st = static_cast<tls_state *>(BIO_get_data(b));
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            if (st->framed && st->records.len > 0 && !frame_records(st)) {
                st->oom = true;
                return 0;
            }
            return 1;
        case BIO_CTRL_WPENDING:
            return static_cast<long>(st->out.left() + st->records.len);
        case BIO_CTRL_PENDING:
            return 0;
        default:
            return 0;
    }
}

// The process's TLS state: made on first use, freed once by
// tds_client_release_tls (the library's ordered shutdown), after which no
// handshake starts.
//
// One client context per combination of the settings a context holds:
// strict or not (the protocol versions), whether certificates are checked,
// and the trusted roots (a ca_file or the system's store). The roots are read
// once per context, not per connection; each connection only checks that
// the file it names has not changed on disk (modification time, size,
// inode) and otherwise gets a new context read from the file as it is now.
// Connections hold their own reference (SSL_new), so a replaced or released
// context lives on until its last connection is freed. The name a
// certificate must carry is set per connection.
struct roots_stamp {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const roots_stamp &) const = default;
};

// A session a server handed out (a TLS 1.3 ticket, or a TLS 1.2 ticket or
// session id), for resuming the next connection to the same peer: the
// resumed handshake skips the key exchange and the certificate chain. It is
// only ever offered on the context whose checks made it (same roots, same
// check) and to the peer and names it was made with.
struct kept_session {
    char peer[PEER_KEY_CAP];
    SSL_SESSION *session;  // the entry's reference; null: free
};

struct context_entry {
    int strict = 0, verify = 0;
    char ca_file[CA_FILE_CAP] = {};  // empty: the system's store
    roots_stamp stamp;                   // of the roots file when they were read
    SSL_CTX *ctx = nullptr;              // the cache's reference
    kept_session kept[KEPT_SESSIONS] = {};  // guarded by g_tls_lock; for ctx only
    int kept_next = 0;                   // the slot the next new peer takes
    context_entry *next = nullptr;
};

pthread_mutex_t g_tls_lock = PTHREAD_MUTEX_INITIALIZER;
BIO_METHOD *g_method;       // guarded by g_tls_lock
context_entry *g_contexts;  // guarded by g_tls_lock
bool g_released;            // guarded by g_tls_lock

// A fork while another thread holds the lock would leave it held in the
// child for good.
extern "C" void tls_before_fork() { pthread_mutex_lock(&g_tls_lock); }
extern "C" void tls_after_fork() { pthread_mutex_unlock(&g_tls_lock); }

pthread_once_t g_init_once = PTHREAD_ONCE_INIT;

void init_once() {
    OPENSSL_init_ssl(0, nullptr);
    pthread_atfork(tls_before_fork, tls_after_fork, tls_after_fork);
}

BIO_METHOD *make_method() {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tds stream");
    if (m == nullptr) return nullptr;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
}

// The file the system's store is read from: SSL_CERT_FILE when set, as
// OpenSSL itself does, else OpenSSL's built-in path.
const char *system_roots_file() {
    const char *env = getenv(X509_get_default_cert_file_env());
    return env != nullptr && env[0] != '\0' ? env : X509_get_default_cert_file();
}

// The stamp of path now; an absent file has the zero stamp.
roots_stamp stamp_of(const char *path) {
    struct stat sb;
    roots_stamp r;
    if (stat(path, &sb) != 0) return r;
    r.mtime_ns = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    r.size = static_cast<int64_t>(sb.st_size);
    r.inode = static_cast<uint64_t>(sb.st_ino);
    return r;
}

// The key-exchange groups a client offers, in order: X25519 first (fast
// everywhere), then the NIST curves. Not the machine's default order, which
// may put a slow curve first.
constexpr const char *GROUPS = "X25519:P-256:P-384:P-521";

void drop_kept(context_entry *e) {
    for (kept_session &k : e->kept) {
        SSL_SESSION_free(k.session);
        k = kept_session{};
    }
}

// OpenSSL's call when the server has handed out a session: kept for the
// connection's peer, in place of an older one of that peer, on the entry
// of the context it was made on (a replaced context's sessions are not
// kept). 1: the session's reference is the library's now.
int keep_session(SSL *ssl, SSL_SESSION *session) {
    auto *st = static_cast<tls_state *>(BIO_get_data(SSL_get_rbio(ssl)));
    if (st == nullptr || st->entry == nullptr || st->peer[0] == '\0' || SSL_SESSION_is_resumable(session) != 1)
        return 0;
    pthread_mutex_lock(&g_tls_lock);
    context_entry *e = st->entry;
    if (g_released || e->ctx != SSL_get_SSL_CTX(ssl)) {
        pthread_mutex_unlock(&g_tls_lock);
        return 0;
    }
    kept_session *slot = nullptr;
    for (kept_session &k : e->kept)
        if (k.session != nullptr && strcmp(k.peer, st->peer) == 0) slot = &k;
    if (slot == nullptr) {
        slot = &e->kept[e->kept_next];
        e->kept_next = (e->kept_next + 1) % KEPT_SESSIONS;
    }
    SSL_SESSION_free(slot->session);
    memcpy(slot->peer, st->peer, sizeof slot->peer);
    slot->session = session;
    pthread_mutex_unlock(&g_tls_lock);
    return 1;
}

// A new reference to the session kept for peer on e, or null.
SSL_SESSION *kept_for(context_entry *e, const char *peer) {
    SSL_SESSION *found = nullptr;
    pthread_mutex_lock(&g_tls_lock);
    for (kept_session &k : e->kept) {
        if (k.session != nullptr && strcmp(k.peer, peer) == 0 && SSL_SESSION_is_resumable(k.session) == 1) {
            SSL_SESSION_up_ref(k.session);
            found = k.session;
        }
    }
    pthread_mutex_unlock(&g_tls_lock);
    return found;
}

// The peer key of a connection: the socket's peer address and port, the
// server name sent and the name the certificate must carry.
void peer_key(int fd, const tls_params *p, char *out, size_t cap) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[INET6_ADDRSTRLEN] = "local";
    unsigned port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        if (a.ss_family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
            port = ntohs(v6->sin6_port);
        }
    }
    int n = snprintf(out, cap, "%s %u|%s|%s", host, port, p->host != nullptr ? p->host : "",
                     p->verify && p->name != nullptr ? p->name : "");
    if (n < 0 || static_cast<size_t>(n) >= cap) out[0] = '\0';  // cut: not kept, never confused
}

// A new context for the settings; null with text set (cap TDS_ERR_CAP).
SSL_CTX *make_context(int strict, int verify, const char *ca_file, char *text) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        snprintf(text, TDS_ERR_CAP, "TLS setup failed: out of memory");
        return nullptr;
    }
    // TLS 1.2 and 1.3; a TDS 7.x handshake (inside PRELOGIN) stays at 1.2,
    // as servers offer 1.3 only to strict connections.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, strict ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Sessions are kept by the library (keep_session), not in OpenSSL's
    // cache, which a client never looks up by itself.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
    // Whole records read at once, several per socket read when they are there.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, READ_BUFFER_LEN);
    if (SSL_CTX_set1_groups_list(ctx, GROUPS) != 1) {
        SSL_CTX_free(ctx);
        snprintf(text, TDS_ERR_CAP, "TLS setup failed: key-exchange groups refused");
        return nullptr;
    }
    if (verify) {
        const bool own = ca_file[0] != '\0';
        if (own ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1
                : SSL_CTX_set_default_verify_paths(ctx) != 1) {
            snprintf(text, TDS_ERR_CAP, "TLS setup failed: cannot read the trusted roots%s%s",
                     own ? " in " : "", own ? ca_file : "");
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

// The shared context for p, with a reference of the caller's own (free it
// with SSL_CTX_free); null with err set. A context whose roots file has
// changed since it was read is replaced.
SSL_CTX *acquire_context(tds_conn *conn, const tls_params *p, context_entry **entry) {
    char text[TDS_ERR_CAP];
    const int strict = p->strict ? 1 : 0, verify = p->verify ? 1 : 0;
    const char *ca_file = verify && p->ca_file != nullptr ? p->ca_file : "";
    if (strlen(ca_file) >= CA_FILE_CAP) {
        set_err(conn, TDS_E_TLS_SETUP, "TLS setup failed: ca_file too long");
        return nullptr;
    }
    // Without a check no roots are read, so nothing on disk matters.
    roots_stamp now;
    if (verify) now = stamp_of(ca_file[0] != '\0' ? ca_file : system_roots_file());
    pthread_mutex_lock(&g_tls_lock);
    if (g_released) {
        pthread_mutex_unlock(&g_tls_lock);
        set_err(conn, TDS_E_TLS_SETUP, "TLS setup failed: the client is shut down");
        return nullptr;
    }
    context_entry *e = g_contexts;
    while (e != nullptr && (e->strict != strict || e->verify != verify || strcmp(e->ca_file, ca_file) != 0))
        e = e->next;
    if (e != nullptr && e->stamp == now) {
        SSL_CTX_up_ref(e->ctx);
        SSL_CTX *ctx = e->ctx;
        *entry = e;
        pthread_mutex_unlock(&g_tls_lock);
        return ctx;
    }
    // Read under the lock: connections with the same settings wait for the
    // one reading of the roots instead of each reading them.
    SSL_CTX *ctx = make_context(strict, verify, ca_file, text);
    if (ctx == nullptr) {
        pthread_mutex_unlock(&g_tls_lock);
        set_err(conn, TDS_E_TLS_SETUP, text);
        return nullptr;
    }
    if (e == nullptr) {
        e = static_cast<context_entry *>(calloc(1, sizeof *e));
        if (e == nullptr) {
            pthread_mutex_unlock(&g_tls_lock);
            SSL_CTX_free(ctx);
            set_err(conn, TDS_E_TLS_SETUP, "TLS setup failed: out of memory");
            return nullptr;
        }
        new (e) context_entry;
        e->strict = strict;
        e->verify = verify;
        memcpy(e->ca_file, ca_file, strlen(ca_file) + 1);
        e->next = g_contexts;
        g_contexts = e;
    } else {
        drop_kept(e);          // made under the old roots
        SSL_CTX_free(e->ctx);  // connections on it keep their references
    }
    e->ctx = ctx;
    e->stamp = now;
    SSL_CTX_up_ref(ctx);
    *entry = e;
    pthread_mutex_unlock(&g_tls_lock);
    return ctx;
}

// ---- sending the queue ---------------------------------------------------------

// Sends what out holds without waiting. 1 when all has gone, 0 when the
// socket is full, -1 with err set.
int try_send(tds_conn *conn, tls_state *st) {
    while (st->out.left() > 0) {
        iovec iov{st->out.p + st->out.sent, st->out.left()};
        short events = POLLOUT;
        int64_t r = tcp_write_some(conn, st->fd, &iov, 1, &events);
        if (r < 0) return -1;
        if (r == 0) return 0;
        st->out.sent += static_cast<size_t>(r);
    }
    st->out.clear();
    return 1;
}

// Sends all of out, waiting in slices.
int send_all(tds_conn *conn, tls_state *st, const tds_deadline *dl) {
    for (;;) {
        int r = try_send(conn, st);
        if (r != 0) return r > 0 ? 0 : -1;
        if (stream_wait(conn, POLLOUT, dl, -1) < 0) return -1;
    }
}

// The reason of the last OpenSSL failure, or fallback. The thread's error
// queue is left empty, so that a host that uses OpenSSL itself never finds
// our failures in it.
const char *ssl_reason(const char *fallback) {
    unsigned long e = ERR_peek_last_error();
    const char *r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return r != nullptr ? r : fallback;
}

// ---- the stream operations ------------------------------------------------------

// Reads as many records as the socket has ready, up to cap bytes: OpenSSL
// reads ahead into its own buffer (several records per socket read), and
// each record read from it comes straight into dst.
int64_t tls_read(tds_conn *conn, tds_stream *s, uint8_t *dst, uint64_t cap, short *events) {
    auto *st = static_cast<tls_state *>(s->state);
    uint64_t got = 0;
    int e = SSL_ERROR_NONE;
    while (got < cap) {
        ERR_clear_error();
        size_t n = 0;
        if (SSL_read_ex(st->ssl, dst + got, cap - got, &n) != 1) {
            e = SSL_get_error(st->ssl, 0);
            // What is buffered is part of a record at most: the socket decides.
            if (e == SSL_ERROR_WANT_READ) st->starved = true;
            break;
        }
        got += n;
        st->starved = false;
        // Nothing buffered: the next record needs the socket, and a poll.
        if (SSL_has_pending(st->ssl) != 1) break;
    }
    // Whatever the read made TLS write (an alert, a key update) goes first.
    if (st->out.left() > 0 && try_send(conn, st) < 0) return -1;
    if (got > 0) {
        ERR_clear_error();
        return static_cast<int64_t>(got);
    }
    if (st->read_failed || e == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        st->broken = true;
        set_err(conn, TDS_E_READ, "socket read failed");
        return -1;
    }
    if (e == SSL_ERROR_WANT_READ) {
        *events = POLLIN;
        return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        *events = POLLOUT;
        return 0;
    }
    char text[TDS_ERR_CAP];
    st->broken = true;
    snprintf(text, sizeof text, "TLS read failed: %s", ssl_reason("protocol error"));
    set_err(conn, TDS_E_TLS, text);
    return -1;
}

int64_t tls_write(tds_conn *conn, tds_stream *s, const iovec *iov, int n, short *events) {
    auto *st = static_cast<tls_state *>(s->state);
    if (st->taken == 0) {
        // One record for what the caller hands at once (a whole TDS packet:
        // header and payload), not one per piece.
        size_t got = 0;
        for (int i = 0; i < n && got < sizeof st->plain; i++) {
            size_t k = iov[i].iov_len < sizeof st->plain - got ? iov[i].iov_len : sizeof st->plain - got;
            memcpy(st->plain + got, iov[i].iov_base, k);
            got += k;
        }
        ERR_clear_error();
        size_t written = 0;
        int ok = SSL_write_ex(st->ssl, st->plain, got, &written);
        explicit_bzero(st->plain, got);  // it may hold a LOGIN7
        if (ok != 1 || st->oom) {
            st->broken = true;
            char text[TDS_ERR_CAP];
            snprintf(text, sizeof text, "TLS write failed: %s",
                     st->oom ? "out of memory" : ssl_reason("protocol error"));
            set_err(conn, TDS_E_TLS, text);
            return -1;
        }
        st->taken = written;
    }
    int r = try_send(conn, st);
    if (r < 0) return -1;
    if (r == 0) {
        *events = POLLOUT;
        return 0;
    }
    auto done = static_cast<int64_t>(st->taken);
    st->taken = 0;
    return done;
}

// Decrypted bytes, or (1) records read ahead and not yet decrypted: a
// poll on the socket sees neither.
uint64_t tls_pending(const tds_stream *s) {
    auto *st = static_cast<const tls_state *>(s->state);
    int n = SSL_pending(st->ssl);
    if (n > 0) return static_cast<uint64_t>(n);
    return !st->starved && SSL_has_pending(st->ssl) == 1 ? 1 : 0;
}

void tls_release(tds_stream *s) {
    auto *st = static_cast<tls_state *>(s->state);
    if (st == nullptr) return;
    // A connection the library closes with its session intact counts as
    // shut down, so that its session stays resumable (OpenSSL spoils the
    // session of a connection freed in any other state); nothing is sent.
    if (st->ssl != nullptr && SSL_is_init_finished(st->ssl) && !st->broken && !st->read_failed && !st->oom)
        SSL_set_shutdown(st->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(st->ssl);  // frees the BIO and drops its context reference
    st->records.release();
    st->out.release();
    explicit_bzero(st, sizeof *st);
    free(st);
    s->state = nullptr;
}

constexpr tds_stream_ops TLS_OPS = {tls_read, tls_write, tls_pending, tls_release};

bool is_ip(const char *text) {
    unsigned char a[16];
    return inet_pton(AF_INET, text, a) == 1 || inet_pton(AF_INET6, text, a) == 1;
}

// Builds the connection for p on its shared context; false with err set.
bool setup(tds_conn *conn, tls_state *st, const tls_params *p) {
    tds_client_init();
    pthread_mutex_lock(&g_tls_lock);
    if (g_method == nullptr && !g_released) g_method = make_method();
    BIO_METHOD *m = g_method;
    pthread_mutex_unlock(&g_tls_lock);
    context_entry *entry = nullptr;
    SSL_CTX *ctx = acquire_context(conn, p, &entry);
    if (ctx == nullptr) return false;
    if (m == nullptr) {
        SSL_CTX_free(ctx);
        set_err(conn, TDS_E_TLS_SETUP, "TLS setup failed: out of memory");
        return false;
    }
    st->ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the connection holds its own reference
    BIO *b = st->ssl != nullptr ? BIO_new(m) : nullptr;
    if (b == nullptr) {
        set_err(conn, TDS_E_TLS_SETUP, "TLS setup failed: out of memory");
        return false;
    }
    BIO_set_data(b, st);
    SSL_set_bio(st->ssl, b, b);
    SSL_set_connect_state(st->ssl);
    // A session kept from an earlier connection to this peer, if any.
    st->entry = entry;
    peer_key(st->fd, p, st->peer, sizeof st->peer);
    if (st->peer[0] != '\0') {
        if (SSL_SESSION *kept = kept_for(entry, st->peer)) {
            SSL_set_session(st->ssl, kept);
            SSL_SESSION_free(kept);
        }
    }
    if (p->host != nullptr && p->host[0] != '\0' && !is_ip(p->host))
        SSL_set_tlsext_host_name(st->ssl, p->host);
    if (p->strict) {
        static constexpr unsigned char alpn[] = {7, 't', 'd', 's', '/', '8', '.', '0'};
        SSL_set_alpn_protos(st->ssl, alpn, sizeof alpn);
    }
    if (p->verify && p->name != nullptr && p->name[0] != '\0') {
        int ok = is_ip(p->name) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(st->ssl), p->name)
                                : SSL_set1_host(st->ssl, p->name);
        if (ok != 1) {
            set_err(conn, TDS_E_TLS_SETUP, "TLS setup failed: bad host_name_in_certificate");
            return false;
        }
    }
    return true;
}

// Why a handshake failed, in the words of the answers.
void handshake_error(tds_conn *conn, tls_state *st, const tls_params *p) {
    char text[TDS_ERR_CAP];
    tds_code code = TDS_E_TLS;
    long v = SSL_get_verify_result(st->ssl);
    if (p->verify && v != X509_V_OK) {
        code = v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH ? TDS_E_CERT_NAME
                                                                                          : TDS_E_CERT_UNTRUSTED;
        if (code == TDS_E_CERT_NAME)
            snprintf(text, sizeof text, "server certificate name mismatch: expected %s", p->name);
        else
            snprintf(text, sizeof text, "server certificate not trusted: %s",
                     X509_verify_cert_error_string(v));
    } else if (st->read_failed) {
        snprintf(text, sizeof text, "TLS handshake failed: the server closed the connection");
    } else {
        snprintf(text, sizeof text, "TLS handshake failed: %s",
                 st->oom ? "out of memory" : ssl_reason("protocol error"));
    }
    ERR_clear_error();
    set_err(conn, code, text);
}

}  // namespace

int tls_start(tds_conn *conn, const tls_params *p, const tds_deadline *dl, char *version,
              size_t version_cap) {
    auto *s = static_cast<tds_stream *>(malloc(sizeof(tds_stream)));
    auto *st = static_cast<tls_state *>(calloc(1, sizeof(tls_state)));
    if (s == nullptr || st == nullptr) {
        free(s);
        free(st);
        set_err(conn, TDS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    new (st) tls_state;
    st->fd = conn->sock;
    st->framed = !p->strict;
    *s = tds_stream{conn->sock, &TLS_OPS, st};
    if (stream_attach(conn, s) < 0) return -1;  // from here the table owns both
    if (!setup(conn, st, p)) {
        ERR_clear_error();
        return -1;
    }
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(st->ssl);
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(st->ssl, r);
        // What the handshake wrote goes out whether or not it is done.
        if (!st->oom && send_all(conn, st, dl) < 0) return -1;
        if (r == 1) break;
        if (e == SSL_ERROR_WANT_READ && !st->read_failed && !st->oom) {
            if (stream_wait(conn, POLLIN, dl, -1) < 0) return -1;
            continue;
        }
        if (e == SSL_ERROR_WANT_WRITE && !st->oom) {
            if (stream_wait(conn, POLLOUT, dl, -1) < 0) return -1;
            continue;
        }
        handshake_error(conn, st, p);
        return -1;
    }
    // The records of the session travel on the raw stream.
    st->framed = false;
    if (st->payload_left != 0 || st->hdr_got != 0) {
        set_err(conn, TDS_E_TLS, "TLS handshake failed: bytes after the handshake inside the pre-login");
        return -1;
    }
    if (version != nullptr && version_cap > 0)
        snprintf(version, version_cap, "%s", SSL_get_version(st->ssl));
    if (tds_trace_on()) tds_trace("tls %s, cipher %s", SSL_get_version(st->ssl), SSL_get_cipher_name(st->ssl));
    ERR_clear_error();
    return 0;
}

size_t tls_unique_of(const tds_conn *conn, uint8_t *out, size_t cap) {
    const tds_stream *s = stream_of(conn);
    if (s == nullptr || s->ops != &TLS_OPS) return 0;
    const SSL *ssl = static_cast<const tls_state *>(s->state)->ssl;
    // RFC 5929 3.1: the first Finished message of the latest handshake: the
    // client's own in a full handshake, the server's in a resumed one.
    // TLS 1.3 defines no tls-unique.
    if (ssl == nullptr || SSL_version(ssl) != TLS1_2_VERSION) return 0;
    size_t n = SSL_session_reused(ssl) ? SSL_get_peer_finished(ssl, out, cap) : SSL_get_finished(ssl, out, cap);
    return n <= cap ? n : 0;
}

void tds_client_init() { pthread_once(&g_init_once, init_once); }

void tds_client_release_tls() {
    pthread_mutex_lock(&g_tls_lock);
    g_released = true;
    while (g_contexts != nullptr) {
        context_entry *e = g_contexts;
        g_contexts = e->next;
        drop_kept(e);
        SSL_CTX_free(e->ctx);
        free(e);
    }
    BIO_meth_free(g_method);
    g_method = nullptr;
    pthread_mutex_unlock(&g_tls_lock);
}

const void *tls_context_of(const tds_conn *conn) {
    const tds_stream *s = stream_of(conn);
    if (s == nullptr || s->ops != &TLS_OPS) return nullptr;
    return SSL_get_SSL_CTX(static_cast<const tls_state *>(s->state)->ssl);
}

int tls_session_resumed(const tds_conn *conn) {
    const tds_stream *s = stream_of(conn);
    if (s == nullptr || s->ops != &TLS_OPS) return -1;
    return SSL_session_reused(static_cast<const tls_state *>(s->state)->ssl) == 1 ? 1 : 0;
}

int tls_shared_contexts() {
    pthread_mutex_lock(&g_tls_lock);
    int n = 0;
    for (const context_entry *e = g_contexts; e != nullptr; e = e->next) n++;
    pthread_mutex_unlock(&g_tls_lock);
    return n;
}
