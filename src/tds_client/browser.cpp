// Server names and the SQL Server Browser (MS-SQLR). A server is named as
// HOST, HOST\INSTANCE, HOST,PORT or HOST\INSTANCE,PORT, with an IPv6 literal
// bare (::1) or in brackets ([::1]); a named instance's TCP port comes from
// the Browser on UDP port 1434 of its host: one CLNT_UCAST_INST datagram,
// retried, then one CLNT_UCAST_EX that tells an unknown instance from a
// silent Browser. The parsers are pure; browser_lookup is the only socket
// code, bounded by the login's deadline and the cancel flag.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tds_client/tds_internal.h"

uint16_t tds_browser_port = 1434;
int tds_browser_wait_ms = 700;

namespace {

// A decimal port 1 to 65535 of exactly n characters, or -1.
int parse_port(const char *s, size_t n) {
    if (n == 0 || n > 5) return -1;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v >= 1 && v <= 65535 ? v : -1;
}

bool copy_part(char *dst, size_t cap, const char *s, size_t n) {
    if (n == 0 || n >= cap) return false;
    memcpy(dst, s, n);
    dst[n] = '\0';
    return true;
}

}  // namespace

int parse_server_name(const char *text, server_name *out) {
    memset(out, 0, sizeof *out);
    if (text == nullptr) return -1;
    size_t n = strlen(text);
    const char *comma = static_cast<const char *>(memchr(text, ',', n));
    size_t name_len = comma != nullptr ? static_cast<size_t>(comma - text) : n;
    if (comma != nullptr) {
        out->port = parse_port(comma + 1, n - name_len - 1);
        if (out->port < 0) return -1;
    }
    const char *slash = static_cast<const char *>(memchr(text, '\\', name_len));
    size_t host_len = slash != nullptr ? static_cast<size_t>(slash - text) : name_len;
    if (slash != nullptr && !copy_part(out->instance, sizeof out->instance, slash + 1, name_len - host_len - 1))
        return -1;
    if (host_len >= 2 && text[0] == '[' && text[host_len - 1] == ']')  // [v6]
        return copy_part(out->host, sizeof out->host, text + 1, host_len - 2) ? 0 : -1;
    return copy_part(out->host, sizeof out->host, text, host_len) ? 0 : -1;
}

int browser_answer_port(const uint8_t *p, size_t n, const char *instance) {
    // SVR_RESP: 0x05, a 2-byte little-endian length, then records of
    // "key;value;" pairs, each record closed by an empty key (";;").
    if (n < 3 || p[0] != 0x05) return -1;
    size_t len = p[1] | static_cast<size_t>(p[2]) << 8;
    if (len > n - 3) return -1;
    const char *s = reinterpret_cast<const char *>(p + 3);
    const char *end = s + len;
    bool ours = false;
    int tcp = 0;
    while (s < end) {
        const char *k_end = static_cast<const char *>(memchr(s, ';', static_cast<size_t>(end - s)));
        if (k_end == nullptr) break;
        if (k_end == s) {  // end of a record
            if (ours && tcp > 0) return tcp;
            ours = false;
            tcp = 0;
            s = k_end + 1;
            continue;
        }
        const char *v = k_end + 1;
        const char *v_end = static_cast<const char *>(memchr(v, ';', static_cast<size_t>(end - v)));
        if (v_end == nullptr) v_end = end;
        size_t kn = static_cast<size_t>(k_end - s), vn = static_cast<size_t>(v_end - v);
        if (kn == 12 && strncasecmp(s, "InstanceName", 12) == 0)
            ours = vn == strlen(instance) && strncasecmp(v, instance, vn) == 0;
        else if (kn == 3 && strncasecmp(s, "tcp", 3) == 0)
            tcp = parse_port(v, vn) > 0 ? parse_port(v, vn) : 0;
        s = v_end + 1;
    }
    return ours && tcp > 0 ? tcp : 0;
}

namespace {

bool cancelled(const tds_conn *conn) {
    return conn->cancel != nullptr && __atomic_load_n(conn->cancel, __ATOMIC_ACQUIRE) != 0;
}

// Sends one request and waits up to wait_ms for an answer of the instance:
// its port, 0 when none came (or one without it), -1 on cancel or deadline.
int ask(tds_conn *conn, int fd, const uint8_t *req, size_t req_len, const char *instance, int wait_ms,
        const tds_deadline *dl, bool *answered) {
    if (send(fd, req, req_len, MSG_NOSIGNAL) < 0) return 0;  // ICMP errors surface here: no answer
    int64_t until = tds_clock_ms() + wait_ms;
    for (;;) {
        if (cancelled(conn)) {
            set_err(conn, TDS_E_CANCELLED, "cancelled");
            return -1;
        }
        int64_t now = tds_clock_ms();
        if (dl != nullptr && dl->at_ms > 0 && now >= dl->at_ms) return 0;
        if (now >= until) return 0;
        int64_t slice = until - now < tds::POLL_SLICE_MS ? until - now : tds::POLL_SLICE_MS;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(slice)) <= 0) continue;
        uint8_t buf[65535];
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) continue;  // a refused datagram or nothing: keep waiting
        int port = browser_answer_port(buf, static_cast<size_t>(r), instance);
        if (port < 0) continue;  // not an answer of the Browser
        *answered = true;
        return port;
    }
}

}  // namespace

int browser_lookup(tds_conn *conn, const char *host, const char *instance, const tds_deadline *dl) {
    char what[400];
    snprintf(what, sizeof what, "SQL Server Browser on %s did not answer for instance %s (UDP %u)", host,
             instance, static_cast<unsigned>(tds_browser_port));
    char service[8];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(tds_browser_port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0 || list == nullptr) {
        if (list != nullptr) freeaddrinfo(list);
        set_resolve_err(conn, host, rc);
        return -1;
    }
    int fd = socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
        if (fd >= 0) close(fd);
        freeaddrinfo(list);
        set_err(conn, TDS_E_BROWSER_SILENT, what);
        return -1;
    }
    freeaddrinfo(list);
    // CLNT_UCAST_INST: 0x04, the instance name (ANSI), NUL. CLNT_UCAST_EX:
    // 0x03 alone; it lists every instance, so an answer without ours means
    // that the instance does not exist (the Browser never answers for one).
    uint8_t inst_req[2 + sizeof(server_name::instance)];
    size_t n = strlen(instance);
    inst_req[0] = 0x04;
    memcpy(inst_req + 1, instance, n + 1);
    const uint8_t ex_req[1] = {0x03};
    bool answered = false;
    int port = 0;
    for (int attempt = 0; attempt < 3 && port == 0; attempt++) {
        bool ex = attempt == 2;
        port = ask(conn, fd, ex ? ex_req : inst_req, ex ? 1 : n + 2, instance, tds_browser_wait_ms, dl, &answered);
        if (port < 0) break;
        if (dl != nullptr && dl->at_ms > 0 && tds_clock_ms() >= dl->at_ms) break;
    }
    close(fd);
    if (port < 0) return -1;
    if (port > 0) {
        if (tds_trace_on()) tds_trace("browser %s: instance %s at TCP port %d", host, instance, port);
        return port;
    }
    if (answered) {
        snprintf(what, sizeof what, "instance %s not found on %s", instance, host);
    }
    set_err(conn, answered ? TDS_E_INSTANCE_NOT_FOUND : TDS_E_BROWSER_SILENT, what);
    return -1;
}
