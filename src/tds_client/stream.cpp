// The byte streams beneath the packet framing: the one file (with tls.cpp,
// which carries its bytes through tcp_read_some / tcp_write_some) that calls
// the socket. Opening the TCP connection, waiting in short poll slices with
// the cancel flag and the deadline between them, plain reads and writes, and
// the table of streams attached to descriptors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tds_client/tds_internal.h"

int64_t tds_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// ---- the table of attached streams ------------------------------------------
//
// A short list (one entry per TLS connection), guarded by a lock. Plain
// connections have no entry, and while the list is empty a lookup takes no
// lock at all.

struct entry {
    tds_stream *stream;
    entry *next;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

// Every read and write of any connection looks its stream up under g_lock
// once a stream is attached, so another thread may hold it at any moment: a
// fork takes it first and gives it back in both processes, or the child's
// first lookup (closing a record, any read) would wait for a thread it does
// not have. The child keeps the parent's entries: their descriptors are
// inherited as well.
extern "C" void streams_before_fork() { pthread_mutex_lock(&g_lock); }
extern "C" void streams_after_fork() { pthread_mutex_unlock(&g_lock); }

void install_fork_handlers() { pthread_atfork(streams_before_fork, streams_after_fork, streams_after_fork); }

struct hold {
    hold() { pthread_mutex_lock(&g_lock); }
    ~hold() { pthread_mutex_unlock(&g_lock); }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;
};

entry *g_list = nullptr;
int g_count = 0;  // entries in g_list; read without the lock as a hint

tds_stream *take_locked(int fd) {
    for (entry **e = &g_list; *e != nullptr; e = &(*e)->next) {
        if ((*e)->stream->fd != fd) continue;
        entry *gone = *e;
        *e = gone->next;
        tds_stream *s = gone->stream;
        free(gone);
        __atomic_store_n(&g_count, g_count - 1, __ATOMIC_RELAXED);
        return s;
    }
    return nullptr;
}

void release(tds_stream *s) {
    if (s == nullptr) return;
    if (s->ops->release != nullptr) s->ops->release(s);
    free(s);
}

bool cancelled(const tds_conn *conn) {
    // Acquire: pairs with the release store of the thread that raises it.
    return conn->cancel != nullptr && __atomic_load_n(conn->cancel, __ATOMIC_ACQUIRE) != 0;
}

// Fails with the cancel or deadline text when one applies; else the time
// left in the slice to come (at most POLL_SLICE_MS).
int slice_or_fail(tds_conn *conn, const tds_deadline *dl, int *slice) {
    if (cancelled(conn)) {
        set_err(conn, TDS_E_CANCELLED, "cancelled");
        return -1;
    }
    int64_t ms = tds::POLL_SLICE_MS;
    if (dl != nullptr && dl->at_ms > 0) {
        int64_t left = dl->at_ms - tds_clock_ms();
        if (left <= 0) {
            set_err(conn, dl->code, dl->text);
            return -1;
        }
        if (left < ms) ms = left;
    }
    *slice = static_cast<int>(ms);
    return 0;
}

// Waits on fd (and extra_fd when not -1) for one slice at most. 0: fd is
// ready or in error, 1: extra_fd is readable, 2: the slice passed.
int poll_slice(int fd, short events, int extra_fd, int slice) {
    pollfd pfd[2] = {{fd, events, 0}, {extra_fd, POLLIN, 0}};
    int r = poll(pfd, extra_fd >= 0 ? 2 : 1, slice);
    if (r < 0 && errno != EINTR) return 0;  // let the I/O call report it
    if (r <= 0) return 2;
    if (pfd[0].revents != 0) return 0;
    return 1;
}

// ---- plain TCP --------------------------------------------------------------

int64_t plain_read(tds_conn *conn, tds_stream *s, uint8_t *dst, uint64_t cap, short *events) {
    return tcp_read_some(conn, s->fd, dst, cap, events);
}

int64_t plain_write(tds_conn *conn, tds_stream *s, const iovec *iov, int n, short *events) {
    return tcp_write_some(conn, s->fd, iov, n, events);
}

uint64_t plain_pending(const tds_stream *) { return 0; }

constexpr tds_stream_ops PLAIN_OPS = {plain_read, plain_write, plain_pending, nullptr};

// The stream to use for conn: the attached one, or a plain one in *tmp.
tds_stream *stream_for(const tds_conn *conn, tds_stream *tmp) {
    tds_stream *s = stream_of(conn);
    if (s != nullptr) return s;
    *tmp = tds_stream{conn->sock, &PLAIN_OPS, nullptr};
    return tmp;
}

int wait_on(tds_conn *conn, tds_stream *s, short events, const tds_deadline *dl, int extra_fd) {
    // A read of a connection with a wake-up descriptor waits on it as well,
    // with no slice (only the deadline bounds the wait): the descriptor
    // turns readable once the cancel flag is raised.
    const tds_conn_ext *x = events == POLLIN && extra_fd < 0 ? conn_ext(conn) : nullptr;
    int wake = x != nullptr && x->wake_fd > 0 ? x->wake_fd : -1;
    for (;;) {
        int slice = 0;
        if (slice_or_fail(conn, dl, &slice) < 0) return -1;
        if (events == POLLIN && s->ops->pending(s) > 0) return 0;
        if (wake >= 0) {
            int64_t left = dl != nullptr && dl->at_ms > 0 ? dl->at_ms - tds_clock_ms() : -1;
            int ms = left < 0 ? -1 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
            int r = poll_slice(s->fd, events, wake, ms);
            if (r == 0) return 0;
            // Readable without a raised flag is not a cancel of this
            // connection: go back to slices rather than spin.
            if (r == 1 && !cancelled(conn)) wake = -1;
            continue;
        }
        int r = poll_slice(s->fd, events, extra_fd, slice);
        if (r < 2) return r;
    }
}

}  // namespace

// ---- the seam ---------------------------------------------------------------

int64_t tcp_read_some(tds_conn *conn, int fd, uint8_t *dst, uint64_t cap, short *events) {
    for (;;) {
        ssize_t r = recv(fd, dst, cap, MSG_DONTWAIT);
        if (r > 0) return r;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *events = POLLIN;
            return 0;
        }
        set_err(conn, TDS_E_READ, "socket read failed");  // closed by the peer, or an error
        return -1;
    }
}

int64_t tcp_write_some(tds_conn *conn, int fd, const iovec *iov, int n, short *events) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
        ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);  // no SIGPIPE for the host
        if (r > 0) return r;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *events = POLLOUT;
            return 0;
        }
        set_err(conn, TDS_E_WRITE, "socket write failed");
        return -1;
    }
}

int stream_attach(tds_conn *conn, tds_stream *s) {
    // Before the first entry: until then no lookup takes the lock.
    pthread_once(&g_fork_once, install_fork_handlers);
    auto *e = static_cast<entry *>(malloc(sizeof(entry)));
    tds_stream *old = nullptr;
    {
        hold locked;
        old = take_locked(conn->sock);
        if (e != nullptr) {
            s->fd = conn->sock;
            *e = entry{s, g_list};
            g_list = e;
            __atomic_store_n(&g_count, g_count + 1, __ATOMIC_RELAXED);
        }
    }
    release(old);
    if (e != nullptr) return 0;
    // No room in the table: later reads on the descriptor would be plain,
    // so shut it rather than talk in clear.
    release(s);
    shutdown(conn->sock, SHUT_RDWR);
    set_err(conn, TDS_E_OUT_OF_MEMORY, "out of memory");
    return -1;
}

void stream_detach(tds_conn *conn) {
    if (__atomic_load_n(&g_count, __ATOMIC_RELAXED) == 0) return;
    tds_stream *s = nullptr;
    {
        hold locked;
        s = take_locked(conn->sock);
    }
    release(s);
}

tds_stream *stream_of(const tds_conn *conn) {
    // Only the record's own thread attaches or detaches its descriptor, so a
    // count of 0 seen here cannot hide an entry for it.
    if (__atomic_load_n(&g_count, __ATOMIC_RELAXED) == 0) return nullptr;
    hold locked;
    for (entry *e = g_list; e != nullptr; e = e->next)
        if (e->stream->fd == conn->sock) return e->stream;
    return nullptr;
}

int stream_wait(tds_conn *conn, short events, const tds_deadline *dl, int extra_fd) {
    tds_stream tmp;
    return wait_on(conn, stream_for(conn, &tmp), events, dl, extra_fd);
}

uint64_t stream_pending(const tds_conn *conn) {
    tds_stream *s = stream_of(conn);
    return s != nullptr ? s->ops->pending(s) : 0;
}

int64_t stream_read_some(tds_conn *conn, uint8_t *dst, uint64_t cap, const tds_deadline *dl) {
    tds_stream tmp;
    tds_stream *s = stream_for(conn, &tmp);
    for (;;) {
        int slice = 0;
        if (slice_or_fail(conn, dl, &slice) < 0) return -1;
        short events = POLLIN;
        int64_t r = s->ops->read(conn, s, dst, cap, &events);
        if (r != 0) return r;
        if (wait_on(conn, s, events, dl, -1) < 0) return -1;
    }
}

int stream_read_full(tds_conn *conn, uint8_t *dst, uint64_t count, const tds_deadline *dl) {
    uint64_t got = 0;
    while (got < count) {
        int64_t r = stream_read_some(conn, dst + got, count - got, dl);
        if (r < 0) return -1;
        got += static_cast<uint64_t>(r);
    }
    return 0;
}

int stream_write_full(tds_conn *conn, iovec *iov, int n, const tds_deadline *dl) {
    tds_stream tmp;
    tds_stream *s = stream_for(conn, &tmp);
    while (n > 0 && iov->iov_len == 0) {
        iov++;
        n--;
    }
    while (n > 0) {
        short events = POLLOUT;
        int64_t r = s->ops->write(conn, s, iov, n, &events);
        if (r < 0) return -1;
        if (r == 0) {
            if (wait_on(conn, s, events, dl, -1) < 0) return -1;
            continue;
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

void stream_close(tds_conn *conn) {
    if (conn->sock > 0) {
        stream_detach(conn);
        close(conn->sock);
    }
    conn->sock = -1;
}

// ---- opening the connection -------------------------------------------------

namespace {

// Connects fd to addr without blocking past the deadline or a cancel.
int connect_bounded(tds_conn *conn, int fd, const addrinfo *ai, const tds_deadline *dl) {
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return 1;
    tds_stream s{fd, &PLAIN_OPS, nullptr};
    if (wait_on(conn, &s, POLLOUT, dl, -1) < 0) return -1;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0 || so_error != 0) return 1;
    return 0;
}

}  // namespace

void set_resolve_err(tds_conn *conn, const char *host, int rc) {
    char text[TDS_ERR_CAP];
    const char *why = rc == 0 ? "no address" : rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
    snprintf(text, sizeof text, "cannot resolve host '%s': %s", host != nullptr ? host : "", why);
    set_err(conn, TDS_E_RESOLVE, text);
}

int tcp_open(tds_conn *conn, const char *host, int port, const tds_deadline *dl) {
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = host == nullptr ? EAI_NONAME : getaddrinfo(host, service, &hints, &list);
    if (rc != 0 || list == nullptr) {
        if (list != nullptr) freeaddrinfo(list);
        set_resolve_err(conn, host, rc);
        return -1;
    }
    bool any_socket = false;
    int result = -1;
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        // The socket stays non-blocking: every read and write of the streams
        // waits in poll slices itself.
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        if (fd == 0) {
            // Descriptor 0 is free only when the host closed its stdin; keep
            // the socket above it so that 0 can mean "never connected".
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            if (moved < 0) continue;
            int flags = fcntl(moved, F_GETFL);
            if (flags >= 0) fcntl(moved, F_SETFL, flags | O_NONBLOCK);
            fd = moved;
        }
        any_socket = true;
        int r = connect_bounded(conn, fd, ai, dl);
        if (tds_trace_on()) {
            char addr[64] = "?";
            getnameinfo(ai->ai_addr, ai->ai_addrlen, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST);
            tds_trace("address %s: %s", addr, r == 0 ? "connected" : r < 0 ? "stopped" : "refused or unreachable");
        }
        if (r == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // failure is harmless
            conn->sock = fd;
            stream_detach(conn);  // nothing of an earlier holder of the number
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
    if (result < 0) {
        if (any_socket) set_err(conn, TDS_E_CONNECT, "connect failed");
        else set_err(conn, TDS_E_SOCKET, "socket() failed");
    }
    return result;
}

void tcp_close(tds_conn *conn) { stream_close(conn); }
