// The limits of the client comparison (bench/compare.py): what a client
// costs at the least, measured on the same machine and the same answers.
//   bench-floor PORT LATENCY_ITERATIONS ROWS REPS
//     a raw replay: the library's own request bytes (pre-login, login, the
//     batch) sent in one write each, and each answer read with large reads
//     until its last packet, with no decoding at all.
//   bench-floor tls PORT LATENCY_ITERATIONS ROWS REPS
//     the same raw replay inside TLS from the first byte (the strict form,
//     TLS 1.3 with ALPN tds/8.0, X25519 first, no certificate check): the
//     least a TLS client costs, beside the library's TLS figures.
//   bench-floor memory ROWS REPS
//     in memory: a memcpy of the ROWS answer's payload, the library's token
//     walk over the same payload (every value decoded to text), and a lean
//     decoder written for exactly these rows (the reference: what a walk of
//     them costs at the least), whose last row must read as the walk's.
// Prints "key value" lines: latency_us, rows_ms, memcpy_ms, walk_ms,
// reference_ms (medians), payload_bytes and peak_kb (VmHWM at the end).
// Password from BENCH_PASSWORD.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_answer.h"
#include "bench_util.h"
#include "tds_client/tds_internal.h"

namespace {

using bench::bytes;
using bench::clock_type;
using bench::median;
using bench::peak_rss_kb;
using bench::since_us;

// One message in 4096-byte packets, in one buffer (MS-TDS 2.2.3.1).
bytes framed(uint8_t type, const uint8_t *p, size_t n) {
    bytes out;
    size_t sent = 0;
    do {
        size_t chunk = std::min(n - sent, tds::MAX_PAYLOAD);
        bool last = sent + chunk == n;
        size_t len = chunk + tds::HEADER_LEN;
        uint8_t h[8] = {type, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(len >> 8),
                        static_cast<uint8_t>(len), 0, 0, 0, 0};
        out.insert(out.end(), h, h + 8);
        out.insert(out.end(), p + sent, p + sent + chunk);
        sent += chunk;
    } while (sent < n);
    return out;
}

bytes batch(const std::string &sql) {
    static constexpr uint8_t all_headers[22] = {22, 0, 0, 0, 18, 0, 0, 0, 2, 0, 0,
                                                0,  0, 0, 0, 0,  0, 0, 1, 0, 0, 0};
    bytes payload(22 + 2 * sql.size());
    memcpy(payload.data(), all_headers, 22);
    uint64_t n = utf8_to_ucs2(sql.c_str(), payload.data() + 22, 2 * sql.size());
    return framed(tds::PKT_SQL_BATCH, payload.data(), 22 + n);
}

struct raw_client {
    int fd = -1;
    SSL_CTX *ctx = nullptr;  // set: every connection is TLS from its first byte
    SSL *ssl = nullptr;
    std::vector<uint8_t> in = std::vector<uint8_t>(1 << 18);

    ssize_t read_some(uint8_t *dst, size_t n) {
        if (ssl == nullptr) return recv(fd, dst, n, 0);
        size_t got = 0;
        return SSL_read_ex(ssl, dst, n, &got) == 1 ? static_cast<ssize_t>(got) : -1;
    }

    bool open(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (ctx == nullptr) return true;
        ssl = SSL_new(ctx);
        static constexpr unsigned char alpn[] = {7, 't', 'd', 's', '/', '8', '.', '0'};
        return ssl != nullptr && SSL_set_alpn_protos(ssl, alpn, sizeof alpn) == 0 && SSL_set_fd(ssl, fd) == 1 &&
               SSL_connect(ssl) == 1;
    }
    void close_fd() {
        if (ssl != nullptr) SSL_free(ssl);
        ssl = nullptr;
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool send_all(const bytes &b) {
        if (ssl != nullptr) {
            size_t written = 0;
            return SSL_write_ex(ssl, b.data(), b.size(), &written) == 1 && written == b.size();
        }
        for (size_t at = 0; at < b.size();) {
            ssize_t r = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (r <= 0) return false;
            at += static_cast<size_t>(r);
        }
        return true;
    }
    // Reads one whole answer in reads as large as the buffer, stepping over
    // packet headers in the stream; the payload bytes, or -1. Nothing
    // follows an answer's last packet until the next request, so a large
    // read never takes bytes of the next answer.
    long read_answer() {
        long payload = 0;
        uint8_t header[8];
        size_t hlen = 0, left = 0;
        bool last = false;
        for (;;) {
            ssize_t r = read_some(in.data(), in.size());
            if (r <= 0) return -1;
            for (size_t i = 0; i < static_cast<size_t>(r);) {
                if (left > 0) {
                    size_t k = std::min(left, static_cast<size_t>(r) - i);
                    left -= k;
                    payload += static_cast<long>(k);
                    i += k;
                } else {
                    header[hlen++] = in[i++];
                    if (hlen == 8) {
                        left = (static_cast<size_t>(header[2]) << 8 | header[3]) - 8;
                        last = (header[1] & 1) != 0;
                        hlen = 0;
                    }
                }
                if (left == 0 && hlen == 0 && last) return payload;
            }
        }
    }
};

int fail(const char *what) {
    fprintf(stderr, "bench-floor: %s failed\n", what);
    return 1;
}

// ---- the reference decoder ------------------------------------------------------
// The rows' own layout, known in advance: COLMETADATA of (NVARCHAR, INTN,
// DECIMALN, NVARCHAR), ROW tokens, a DONE. Each value is written to its
// cell as text, as the walk renders it; no checks beyond the bounds.

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Unsigned decimal digits of v at out (counted first, then written from
// the end: no temporary); the length.
size_t put_digits(uint64_t v, char *out) {
    size_t n = 1;
    for (uint64_t t = v; t >= 10; t /= 10) n++;
    char *p = out + n;
    while (v >= 100) {
        unsigned k = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--p = DIGIT_PAIRS[k + 1];
        *--p = DIGIT_PAIRS[k];
    }
    if (v >= 10) {
        *--p = DIGIT_PAIRS[v * 2 + 1];
        *--p = DIGIT_PAIRS[v * 2];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return n;
}

// UCS-2LE (n code units) to UTF-8 at out, NUL-terminated.
void put_ucs2(const uint8_t *p, size_t n, char *out) {
    for (size_t i = 0; i < n; i++) {
        unsigned c = p[2 * i] | static_cast<unsigned>(p[2 * i + 1]) << 8;
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | c >> 6);
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
            unsigned d = p[2 * i + 2] | static_cast<unsigned>(p[2 * i + 3]) << 8;
            unsigned cp = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
            i++;
            *out++ = static_cast<char>(0xF0 | cp >> 18);
            *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out++ = static_cast<char>(0xE0 | c >> 12);
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *out = '\0';
}

// Rows decoded, or -1.
long reference_decode(const uint8_t *p, const uint8_t *end, tds_row *row) {
    if (p >= end || *p++ != 0x81) return -1;
    unsigned ncols = p[0] | p[1] << 8;
    p += 2;
    uint8_t scale[4] = {};
    for (unsigned c = 0; c < ncols && c < 4; c++) {
        p += 6;  // user type, flags
        uint8_t type = *p++;
        if (type == 0xE7) p += 2 + 5;     // max length, collation
        else if (type == 0x26) p += 1;    // length
        else if (type == 0x6A) {          // length, precision, scale
            scale[c] = p[2];
            p += 3;
        } else return -1;
        p += 1 + 2 * static_cast<size_t>(*p);  // the name
    }
    if (scale[2] != 2) return -1;  // the rows' decimal(18, 2)
    long rows = 0;
    while (p < end) {
        uint8_t token = *p++;
        if (token == 0xFD) return rows;  // DONE
        if (token != 0xD1) return -1;
        // customer: NVARCHAR
        unsigned n = p[0] | p[1] << 8;
        put_ucs2(p + 2, n / 2, row->cells[0]);
        p += 2 + n;
        // id: INTN(4)
        if (*p++ == 4) {
            int32_t v;
            memcpy(&v, p, 4);
            p += 4;
            char *o = row->cells[1];
            if (v < 0) *o++ = '-';
            o += put_digits(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), o);
            *o = '\0';
        }
        // amount: DECIMALN(18, 2), sign then an 8-byte magnitude
        uint8_t len = *p++;
        if (len == 9) {
            bool negative = p[0] == 0;
            uint64_t m;
            memcpy(&m, p + 1, 8);
            p += len;
            char *o = row->cells[2];
            if (negative) *o++ = '-';
            // The scale is 2 (checked at the metadata).
            o += put_digits(m / 100, o);
            *o++ = '.';
            memcpy(o, DIGIT_PAIRS + m % 100 * 2, 2);
            o += 2;
            *o = '\0';
        }
        // city: NVARCHAR
        n = p[0] | p[1] << 8;
        put_ucs2(p + 2, n / 2, row->cells[3]);
        p += 2 + n;
        rows++;
    }
    return -1;
}

int run_memory(long nrows, int reps) {
    const bytes payload = bench::rows_answer(nrows);
    std::vector<uint8_t> copy(payload.size());
    auto scratch = std::make_unique<tds_row>();
    auto meta = std::make_unique<tds_meta>();
    tds_conn conn{};
    auto reference = std::make_unique<tds_row>();
    std::vector<double> copy_ms, walk_ms, reference_ms;
    for (int r = 0; r < reps; r++) {
        auto t0 = clock_type::now();
        memcpy(copy.data(), payload.data(), payload.size());
        copy_ms.push_back(since_us(t0) / 1000);
        token_walk w;
        t0 = clock_type::now();
        token_walk_init(&w, meta.get(), nullptr, 0, scratch.get());
        int64_t used = walk_tokens(&w, &conn, copy.data(), copy.data() + copy.size(), 1);
        walk_ms.push_back(since_us(t0) / 1000);
        if (used < 0 || w.decoded != nrows) return fail("walk");
        t0 = clock_type::now();
        long decoded = reference_decode(copy.data(), copy.data() + copy.size(), reference.get());
        reference_ms.push_back(since_us(t0) / 1000);
        if (decoded != nrows) return fail("reference decoder");
        for (int c = 0; c < 4; c++) {
            if (strcmp(reference->cells[c], scratch->cells[c]) != 0) return fail("reference against the walk");
        }
    }
    printf("memcpy_ms %.3f\nwalk_ms %.3f\nreference_ms %.3f\npayload_bytes %zu\n", median(copy_ms),
           median(walk_ms), median(reference_ms), payload.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "memory") == 0) return run_memory(atol(argv[2]), atoi(argv[3]));
    const char *password = getenv("BENCH_PASSWORD");
    const bool tls = argc == 6 && strcmp(argv[1], "tls") == 0;
    if (tls) {
        argc--;
        argv++;
    }
    if (argc != 5 || password == nullptr) {
        fprintf(stderr, "usage: bench-floor [tls] PORT LATENCY_ITERATIONS ROWS REPS | memory ROWS REPS\n"
                        "(password in BENCH_PASSWORD)\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int iterations = atoi(argv[2]);
    long nrows = atol(argv[3]);
    int reps = atoi(argv[4]);

    uint8_t pre[tds::PRELOGIN_LEN];
    build_prelogin(pre);
    const bytes prelogin = framed(tds::PKT_PRELOGIN, pre, sizeof pre);
    std::vector<uint8_t> l7(tds::LOGIN7_MAX_LEN);
    login7_fields fields{"127.0.0.1", "sa", password, nullptr};
    size_t n = build_login7(fields, l7.data(), l7.size());
    const bytes login = framed(tds::PKT_LOGIN7, l7.data(), n);
    const bytes select1 = batch(bench::LATENCY_SQL);

    raw_client c;
    if (tls) {
        c.ctx = SSL_CTX_new(TLS_client_method());
        if (c.ctx == nullptr || SSL_CTX_set1_groups_list(c.ctx, "X25519:P-256:P-384:P-521") != 1) return fail("TLS setup");
        SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(c.ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_read_ahead(c.ctx, 1);
    }
    auto log_in = [&] {
        return c.open(port) && c.send_all(prelogin) && c.read_answer() >= 0 && c.send_all(login) &&
               c.read_answer() > 0;
    };
    std::vector<double> latency;
    for (int i = 0; i < iterations; i++) {
        auto t0 = clock_type::now();
        bool ok = log_in() && c.send_all(select1) && c.read_answer() > 0;
        c.close_fd();
        latency.push_back(since_us(t0));
        if (!ok) return fail("login and SELECT 1");
    }
    if (iterations > 0) printf("latency_us %.1f\n", median(latency));

    if (nrows > 0 && reps > 0) {
        if (!log_in()) return fail("login");
        const bytes query = batch(bench::rows_sql(nrows));
        std::vector<double> ms;
        long got = 0;
        for (int r = 0; r < reps; r++) {
            auto t0 = clock_type::now();
            got = c.send_all(query) ? c.read_answer() : -1;
            ms.push_back(since_us(t0) / 1000);
            if (got <= 0) return fail("rows");
        }
        c.close_fd();
        printf("rows_ms %.3f\npayload_bytes %ld\n", median(ms), got);
    }
    printf("peak_kb %ld\n", peak_rss_kb());
    return 0;
}
