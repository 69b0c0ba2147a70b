// bench-replay: a lean server for the client comparison (bench/compare.py)
// that answers with prepared bytes and does nothing else, so that the
// clients' figures are not the server's. Prints "listening on
// 127.0.0.1:PORT" once it listens (port 0: the kernel's choice) and serves,
// one thread per connection, until SIGTERM or SIGINT.
//   bench-replay [--encryption N] [--port N]
// N: 2 (NOT_SUP, the default) clear; 0 (OFF) TLS for the login packet only;
// 1 (ON) TLS for the whole session. A connection whose first byte opens a
// TLS handshake is TLS from the first byte (the strict form) in any setting.
// The certificate is self-signed, made at start; clients do not check it.
// Inside PRELOGIN the server speaks TLS 1.2 at most, as TDS 7.x servers do.
//
// What it answers: PRELOGIN with the negotiated ENCRYPTION; LOGIN7 of "sa"
// with the password in BENCH_PASSWORD with a prepared login answer (any other
// login: the login error, then the connection closes); the batches of
// bench_answer.h with their prepared packets, every other batch with a DONE.
// Answers are prepared once in 4096-byte packets. In clear an answer is one
// send; inside TLS it goes out as records of 16 KiB, each encrypted and
// written as it is made (OpenSSL straight on the socket), so the client
// reads and decrypts one record while the next is encrypted. Pinning is the
// caller's (compare.py runs it on cores of its own).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_answer.h"
#include "tds_server.h"

namespace {

using bench::bytes;

constexpr uint8_t PKT_REPLY = 0x04, PKT_BATCH = 0x01, PKT_LOGIN7 = 0x10, PKT_PRELOGIN = 0x12;
constexpr size_t RECORD = 16384;

struct prepared {
    std::map<std::string, bytes> batches;  // SQL text -> wire bytes
    bytes done, login_ok, login_failed;
    std::string password;
    int encryption = 2;
    SSL_CTX *ctx = nullptr;
};

const prepared *g_prep = nullptr;

// One connection: the socket, and TLS once it is on.
struct link {
    int fd;
    SSL *ssl = nullptr;
    BIO *hs_in = nullptr, *hs_out = nullptr;  // memory BIOs while the handshake is in PRELOGIN packets
    bool tls_on = false;

    ~link() {
        if (ssl != nullptr) SSL_free(ssl);  // frees the BIOs it holds
        close(fd);
    }

    bool raw_read(uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool raw_write(const uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool read_exact(uint8_t *p, size_t n) {
        if (!tls_on) return raw_read(p, n);
        while (n > 0) {
            size_t got = 0;
            if (SSL_read_ex(ssl, p, n, &got) != 1) return false;
            p += got;
            n -= got;
        }
        return true;
    }
    // The whole of p, in records of at most 16 KiB inside TLS.
    bool write_all(const uint8_t *p, size_t n) {
        if (!tls_on) return raw_write(p, n);
        while (n > 0) {
            size_t k = n < RECORD ? n : RECORD, put = 0;
            if (SSL_write_ex(ssl, p, k, &put) != 1) return false;
            p += put;
            n -= put;
        }
        return true;
    }
    // One message: its type and payload (packets joined), or false.
    bool read_message(uint8_t *type, bytes *payload) {
        payload->clear();
        for (;;) {
            uint8_t h[8];
            if (!read_exact(h, 8)) return false;
            size_t len = static_cast<size_t>(h[2]) << 8 | h[3];
            if (len < 8) return false;
            size_t at = payload->size();
            payload->resize(at + len - 8);
            if (!read_exact(payload->data() + at, len - 8)) return false;
            *type = h[0];
            if (h[1] & 1) return true;
        }
    }

    // The handshake inside PRELOGIN packets (MS-TDS 2.2.6.5): the client's
    // records arrive as packet payloads, the server's go out as packets.
    bool handshake_in_prelogin() {
        ssl = SSL_new(g_prep->ctx);
        hs_in = BIO_new(BIO_s_mem());
        hs_out = BIO_new(BIO_s_mem());
        if (ssl == nullptr || hs_in == nullptr || hs_out == nullptr) return false;
        SSL_set_bio(ssl, hs_in, hs_out);
        // TLS 1.2 at most inside PRELOGIN, as servers of TDS 7.x have it.
        SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
        SSL_set_accept_state(ssl);
        bytes payload;
        for (;;) {
            int r = SSL_do_handshake(ssl);
            char *out = nullptr;
            long pending = BIO_get_mem_data(hs_out, &out);
            if (pending > 0) {
                bytes wire = tsrv::packets(bytes(out, out + pending), 4096, PKT_PRELOGIN);
                (void)BIO_reset(hs_out);
                if (!raw_write(wire.data(), wire.size())) return false;
            }
            if (r == 1) break;
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
            uint8_t type = 0;
            if (!read_message(&type, &payload) || type != PKT_PRELOGIN) return false;
            BIO_write(hs_in, payload.data(), static_cast<int>(payload.size()));
        }
        if (BIO_ctrl_pending(hs_in) != 0) return false;
        // From here the records go straight over the socket.
        BIO *sock = BIO_new_socket(fd, BIO_NOCLOSE);
        if (sock == nullptr) return false;
        SSL_set_bio(ssl, sock, sock);  // frees the memory BIOs
        hs_in = hs_out = nullptr;
        tls_on = true;
        return true;
    }
};

// The ENCRYPTION option of a PRELOGIN payload (MS-TDS 2.2.6.5), or -1.
int client_offer(const bytes &p) {
    for (size_t i = 0; i + 5 <= p.size() && p[i] != 0xFF; i += 5) {
        size_t off = static_cast<size_t>(p[i + 1]) << 8 | p[i + 2];
        if (p[i] == 0x01 && off < p.size()) return p[off];
    }
    return -1;
}

// The password of a LOGIN7 payload (MS-TDS 2.2.6.4), its obfuscation undone.
std::string login_password(const bytes &p) {
    if (p.size() < 48) return {};
    size_t off = p[44] | static_cast<size_t>(p[45]) << 8, n = p[46] | static_cast<size_t>(p[47]) << 8;
    if (off + 2 * n > p.size()) return {};
    bytes plain(2 * n);
    for (size_t i = 0; i < 2 * n; i++) {
        uint8_t b = p[off + i] ^ 0xA5;
        plain[i] = static_cast<uint8_t>(b << 4 | b >> 4);
    }
    return tsrv::ucs2_to_string(plain.data(), plain.size());
}

// The SQL text of a batch payload: behind ALL_HEADERS, UCS-2.
std::string batch_sql(const bytes &p) {
    if (p.size() < 4) return {};
    size_t skip = p[0] | static_cast<size_t>(p[1]) << 8 | static_cast<size_t>(p[2]) << 16 |
                  static_cast<size_t>(p[3]) << 24;
    if (skip > p.size()) return {};
    return tsrv::ucs2_to_string(p.data() + skip, p.size() - skip);
}

void serve(int fd) {
    const prepared &prep = *g_prep;
    link c{fd};
    uint8_t first = 0;
    if (recv(fd, &first, 1, MSG_PEEK) != 1) return;
    bytes payload;
    uint8_t type = 0;
    bool login_only = false;
    if (first == 0x16) {  // a TLS handshake from the first byte
        c.ssl = SSL_new(prep.ctx);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1 || SSL_accept(c.ssl) != 1) return;
        c.tls_on = true;
        if (!c.read_message(&type, &payload) || type != PKT_PRELOGIN) return;
        bytes answer = tsrv::packets(tsrv::prelogin_answer(2), 4096, PKT_REPLY);
        if (!c.write_all(answer.data(), answer.size())) return;
    } else {
        if (!c.read_message(&type, &payload) || type != PKT_PRELOGIN) return;
        int agreed = tsrv::negotiate_encryption(client_offer(payload), prep.encryption);
        bytes answer = tsrv::packets(tsrv::prelogin_answer(agreed), 4096, PKT_REPLY);
        if (!c.raw_write(answer.data(), answer.size())) return;
        if (agreed == 0 || agreed == 1 || agreed == 3) {
            if (!c.handshake_in_prelogin()) return;
            login_only = agreed == 0;
        }
    }
    if (!c.read_message(&type, &payload) || type != PKT_LOGIN7) return;
    if (login_only) c.tls_on = false;  // only the login packet was encrypted
    bool ok = login_password(payload) == prep.password && !prep.password.empty();
    const bytes &login = ok ? prep.login_ok : prep.login_failed;
    if (!c.write_all(login.data(), login.size()) || !ok) return;
    while (c.read_message(&type, &payload)) {
        if (type != PKT_BATCH) return;
        auto it = prep.batches.find(batch_sql(payload));
        const bytes &answer = it != prep.batches.end() ? it->second : prep.done;
        if (!c.write_all(answer.data(), answer.size())) return;
    }
    if (c.tls_on) SSL_shutdown(c.ssl);
}

bool load_identity(SSL_CTX *ctx) {
    const tsrv::tls_identity id = tsrv::make_identity();
    BIO *cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
    BIO *kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
    X509 *cert = cb != nullptr ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = kb != nullptr ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    long port = 0, encryption = 2;
    bool usage = argc % 2 != 1;
    for (int i = 1; i + 1 < argc && !usage; i += 2) {
        char *end = nullptr;
        long v = strtol(argv[i + 1], &end, 10);
        usage = *end != '\0';
        if (strcmp(argv[i], "--port") == 0) port = v;
        else if (strcmp(argv[i], "--encryption") == 0) encryption = v;
        else usage = true;
    }
    if (usage || port < 0 || port > 65535 || encryption < 0 || encryption > 2) {
        fprintf(stderr, "usage: bench-replay [--encryption 0|1|2] [--port N] (password in BENCH_PASSWORD)\n");
        return 2;
    }
    const char *pw = getenv("BENCH_PASSWORD");
    if (pw == nullptr || *pw == '\0') {
        fprintf(stderr, "bench-replay: BENCH_PASSWORD is not set\n");
        return 2;
    }
    static prepared prep;
    prep.password = pw;
    prep.encryption = static_cast<int>(encryption);
    prep.batches[bench::LATENCY_SQL] = tsrv::packets(bench::latency_answer());
    for (long n : {100000L, 1000000L}) prep.batches[bench::rows_sql(n)] = tsrv::packets(bench::rows_answer(n));
    prep.done = tsrv::packets(tsrv::done());
    prep.login_ok = tsrv::packets(tsrv::login_ok());
    prep.login_failed = tsrv::packets(tsrv::login_failed("sa"));
    prep.ctx = SSL_CTX_new(TLS_server_method());
    if (prep.ctx == nullptr || !load_identity(prep.ctx) ||
        SSL_CTX_set1_groups_list(prep.ctx, "X25519:P-256:P-384:P-521") != 1) {
        fprintf(stderr, "bench-replay: TLS setup failed\n");
        return 1;
    }
    SSL_CTX_set_min_proto_version(prep.ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(prep.ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(prep.ctx, SSL_SESS_CACHE_OFF);
    g_prep = &prep;

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(lfd, 64) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen) < 0) {
        perror("bench-replay: listen");
        return 1;
    }
    printf("listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
    fflush(stdout);
    // SIGTERM and SIGINT end the process as they do by default.
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("bench-replay: accept");
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
}
