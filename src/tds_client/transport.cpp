// Socket I/O and TDS packet framing (MS-TDS 2.2.3). The only file that calls
// the socket: a TLS layer would sit between these reads and writes and the
// framing above them. Reads happen only in answer to a request, wait in
// short poll slices and look at the cancel flag between them.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tds_client/tds_internal.h"

void *(*tds_realloc_hook)(void *ptr, size_t size) = nullptr;

int64_t tds_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

bool cancelled(const tds_conn *conn) {
    // Acquire: pairs with the release store of the thread that raises it.
    return conn->cancel != nullptr && __atomic_load_n(conn->cancel, __ATOMIC_ACQUIRE) != 0;
}

// Waits until fd is ready for events, in slices, failing on cancel or on the
// deadline. Returns 0 when ready (or in error: the next call will tell).
int wait_ready(tds_conn *conn, int fd, short events, const tds_deadline *dl) {
    for (;;) {
        if (cancelled(conn)) {
            set_err(conn, "cancelled");
            return -1;
        }
        int64_t slice = tds::POLL_SLICE_MS;
        if (dl != nullptr && dl->at_ms > 0) {
            int64_t left = dl->at_ms - tds_clock_ms();
            if (left <= 0) {
                set_err(conn, dl->text);
                return -1;
            }
            if (left < slice) slice = left;
        }
        pollfd pfd{fd, events, 0};
        int r = poll(&pfd, 1, static_cast<int>(slice));
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return 0;  // let the I/O call report it
    }
}

// Writes the whole of iov[0..n), continuing short writes; adjusts iov.
int writev_full(tds_conn *conn, iovec *iov, int n) {
    while (n > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t r = sendmsg(conn->sock, &msg, MSG_NOSIGNAL);  // no SIGPIPE for the host
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            set_err(conn, "socket write failed");
            return -1;
        }
        auto done = static_cast<size_t>(r);
        while (n > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

}  // namespace

int io_read_full_until(tds_conn *conn, uint8_t *dst, uint64_t count, const tds_deadline *dl) {
    uint64_t got = 0;
    while (got < count) {
        if (wait_ready(conn, conn->sock, POLLIN, dl) < 0) return -1;
        ssize_t r = recv(conn->sock, dst + got, count - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) {
            set_err(conn, "socket read failed");
            return -1;
        }
        got += static_cast<uint64_t>(r);
    }
    return 0;
}

int io_read_full(tds_conn *conn, uint8_t *dst, uint64_t count) {
    return io_read_full_until(conn, dst, count, nullptr);
}

int io_write_full(tds_conn *conn, const uint8_t *src, uint64_t count) {
    iovec iov{const_cast<uint8_t *>(src), count};
    return writev_full(conn, &iov, count > 0 ? 1 : 0);
}

namespace {

// The heap block of a receive buffer begins with the connection's private
// state; buf points just behind it.
uint8_t *block_of(const tds_conn *conn) {
    return conn->buf != nullptr ? conn->buf - sizeof(tds_conn_ext) : nullptr;
}

}  // namespace

tds_conn_ext *conn_ext(tds_conn *conn) {
    return conn->buf != nullptr ? reinterpret_cast<tds_conn_ext *>(block_of(conn)) : nullptr;
}

int buf_reserve(tds_conn *conn, uint64_t needed) {
    if (conn->cap >= needed) return 0;
    uint64_t cap = conn->cap != 0 ? conn->cap : 65536;
    while (cap < needed) {
        if (cap > UINT64_MAX / 4) {
            set_err(conn, "out of memory");
            return -1;
        }
        cap *= 2;
    }
    uint8_t *old = block_of(conn);
    size_t bytes = sizeof(tds_conn_ext) + cap;
    void *p = tds_realloc_hook != nullptr ? tds_realloc_hook(old, bytes) : realloc(old, bytes);
    if (p == nullptr) {
        set_err(conn, "out of memory");  // the old block stays valid
        return -1;
    }
    if (old == nullptr) memset(p, 0, sizeof(tds_conn_ext));
    conn->buf = static_cast<uint8_t *>(p) + sizeof(tds_conn_ext);
    conn->cap = cap;
    return 0;
}

void buf_release(tds_conn *conn) {
    free(block_of(conn));
    conn->buf = nullptr;
    conn->cap = conn->len = 0;
}

size_t packet_size_of(tds_conn *conn) {
    const tds_conn_ext *x = conn_ext(conn);
    return x != nullptr && x->packet_size != 0 ? x->packet_size : tds::PACKET_SIZE;
}

int tds_send(tds_conn *conn, uint8_t type, const uint8_t *data, uint64_t count) {
    uint64_t sent = 0;
    // The size the server set for the connection (ENVCHANGE type 4), else 4096.
    const uint64_t max_payload = packet_size_of(conn) - tds::HEADER_LEN;
    do {
        uint64_t chunk = count - sent < max_payload ? count - sent : max_payload;
        bool last = sent + chunk == count;
        auto length = static_cast<uint16_t>(chunk + tds::HEADER_LEN);
        // MS-TDS 2.2.3.1: type, status, length big-endian, SPID, packet id, window.
        uint8_t header[tds::HEADER_LEN] = {type,
                                           static_cast<uint8_t>(last ? tds::STATUS_EOM : 0),
                                           static_cast<uint8_t>(length >> 8),
                                           static_cast<uint8_t>(length & 0xFF),
                                           0, 0, 0, 0};
        iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t *>(data + sent), chunk}};
        if (writev_full(conn, iov, chunk > 0 ? 2 : 1) < 0) return -1;
        sent += chunk;
    } while (sent < count);
    return 0;
}

int tds_recv_packet(tds_conn *conn, int *eom, const tds_deadline *dl) {
    uint8_t header[tds::HEADER_LEN];
    if (io_read_full_until(conn, header, sizeof header, dl) < 0) return -1;
    // MS-TDS 2.2.3.1.3: the length counts the header, big-endian.
    unsigned length = static_cast<unsigned>(header[2]) << 8 | header[3];
    if (length < tds::HEADER_LEN) {
        set_err(conn, "bad packet length");
        return -1;
    }
    uint64_t payload = length - tds::HEADER_LEN;
    if (buf_reserve(conn, conn->len + payload) < 0) return -1;
    if (payload > 0 && io_read_full_until(conn, conn->buf + conn->len, payload, dl) < 0) return -1;
    conn->len += payload;
    *eom = (header[1] & tds::STATUS_EOM) != 0;
    return 0;
}

int tds_recv_until(tds_conn *conn, const tds_deadline *dl) {
    conn->len = 0;
    int eom = 0;
    while (!eom) {
        if (tds_recv_packet(conn, &eom, dl) < 0) return -1;
    }
    return 0;
}

int tds_recv(tds_conn *conn) { return tds_recv_until(conn, nullptr); }

namespace {

// Connects fd to addr without blocking past the deadline or a cancel.
int connect_bounded(tds_conn *conn, int fd, const addrinfo *ai, const tds_deadline *dl) {
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return 1;
    if (wait_ready(conn, fd, POLLOUT, dl) < 0) return -1;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0 || so_error != 0) return 1;
    return 0;
}

}  // namespace

int tcp_open(tds_conn *conn, const char *host, int port, const tds_deadline *dl) {
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (host == nullptr || getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr) {
        if (list != nullptr) freeaddrinfo(list);
        set_err(conn, "cannot resolve host");
        return -1;
    }
    const char *failure = "connect failed";
    bool any_socket = false;
    int result = -1;
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        if (fd == 0) {
            // Descriptor 0 is free only when the host closed its stdin; keep
            // the socket above it so that 0 can mean "never connected".
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            if (moved < 0) continue;
            fd = moved;
        }
        any_socket = true;
        int r = connect_bounded(conn, fd, ai, dl);
        if (r == 0) {
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // failure is harmless
            conn->sock = fd;
            result = 0;
            break;
        }
        close(fd);
        if (r < 0) {  // cancelled or timed out: err is set, try no further
            freeaddrinfo(list);
            return -1;
        }
    }
    freeaddrinfo(list);
    if (result < 0) set_err(conn, any_socket ? failure : "socket() failed");
    return result;
}

void tcp_close(tds_conn *conn) {
    if (conn->sock > 0) close(conn->sock);
    conn->sock = -1;
}
