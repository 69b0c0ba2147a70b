// TDS packet framing (MS-TDS 2.2.3) over the byte stream of tds_stream.h:
// no socket call here. Reads happen only in answer to a request; the stream
// waits in short slices and looks at the cancel flag between them. Once the
// connection has a receive buffer, each read takes as much as the stream
// has and the buffer's free room (kept at 32 KiB or more while the unwalked
// tail leaves it) takes, and packets are cut from those bytes; what
// arrives beyond a message stays read ahead for the next one, so every read
// of the connection goes through the framing.
#include <cstdlib>
#include <cstring>

#include "tds_client/tds_internal.h"

void *(*tds_realloc_hook)(void *ptr, size_t size) = nullptr;

int io_read_full_until(tds_conn *conn, uint8_t *dst, uint64_t count, const tds_deadline *dl) {
    return stream_read_full(conn, dst, count, dl);
}

int io_read_full(tds_conn *conn, uint8_t *dst, uint64_t count) {
    return io_read_full_until(conn, dst, count, nullptr);
}

int io_write_full(tds_conn *conn, const uint8_t *src, uint64_t count) {
    iovec iov{const_cast<uint8_t *>(src), count};
    return stream_write_full(conn, &iov, count > 0 ? 1 : 0, nullptr);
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
            set_err(conn, TDS_E_OUT_OF_MEMORY, "out of memory");
            return -1;
        }
        cap *= 2;
    }
    uint8_t *old = block_of(conn);
    size_t bytes = sizeof(tds_conn_ext) + cap;
    void *p = tds_realloc_hook != nullptr ? tds_realloc_hook(old, bytes) : realloc(old, bytes);
    if (p == nullptr) {
        set_err(conn, TDS_E_OUT_OF_MEMORY, "out of memory");  // the old block stays valid
        return -1;
    }
    if (old == nullptr) memset(p, 0, sizeof(tds_conn_ext));
    conn->buf = static_cast<uint8_t *>(p) + sizeof(tds_conn_ext);
    conn->cap = cap;
    return 0;
}

void tds_put_header(uint8_t header[tds::HEADER_LEN], uint8_t type, bool last, uint64_t length) {
    // MS-TDS 2.2.3.1: type, status, length big-endian, SPID, packet id, window.
    header[0] = type;
    header[1] = last ? tds::STATUS_EOM : 0;
    header[2] = static_cast<uint8_t>(length >> 8);
    header[3] = static_cast<uint8_t>(length & 0xFF);
    memset(header + 4, 0, 4);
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

int tds_send_until(tds_conn *conn, uint8_t type, const uint8_t *data, uint64_t count,
                   const tds_deadline *dl) {
    uint64_t sent = 0;
    // The size the server set for the connection (ENVCHANGE type 4), else 4096.
    const uint64_t max_payload = packet_size_of(conn) - tds::HEADER_LEN;
    do {
        uint64_t chunk = count - sent < max_payload ? count - sent : max_payload;
        bool last = sent + chunk == count;
        uint8_t header[tds::HEADER_LEN];
        tds_put_header(header, type, last, chunk + tds::HEADER_LEN);
        iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t *>(data + sent), chunk}};
        if (stream_write_full(conn, iov, chunk > 0 ? 2 : 1, dl) < 0) return -1;
        sent += chunk;
    } while (sent < count);
    return 0;
}

int tds_send(tds_conn *conn, uint8_t type, const uint8_t *data, uint64_t count) {
    return tds_send_until(conn, type, data, count, nullptr);
}

namespace {

// Room behind the read-ahead below which it moves down to len first, so
// that reads take 32 KiB or more while the buffer stays at the size the
// longest packet and the unwalked tail need.
constexpr uint64_t READ_ROOM = 32768;

// Makes the read-ahead hold at least need bytes, reading as much as the
// stream has (one read per call of stream_read_some, which waits only when
// a non-blocking read finds nothing) into the buffer behind len. The buffer
// grows only when the bytes needed do not fit.
int fill_ahead(tds_conn *conn, tds_conn_ext **x, uint64_t need, const tds_deadline *dl) {
    for (;;) {
        tds_conn_ext *e = *x;
        uint64_t have = e->ahead_end - e->ahead_at;
        if (have >= need) return 0;
        if (have == 0) e->ahead_at = e->ahead_end = conn->len;
        if (conn->cap - e->ahead_end < READ_ROOM && e->ahead_at > conn->len) {
            memmove(conn->buf + conn->len, conn->buf + e->ahead_at, have);
            e->ahead_at = conn->len;
            e->ahead_end = conn->len + have;
        }
        if (conn->cap - e->ahead_end < need - have) {
            if (buf_reserve(conn, e->ahead_end + (need - have)) < 0) return -1;
            *x = e = conn_ext(conn);  // the block may have moved
        }
        int64_t r = stream_read_some(conn, conn->buf + e->ahead_end, conn->cap - e->ahead_end, dl);
        if (r < 0) return -1;
        e->ahead_end += static_cast<uint64_t>(r);
    }
}

// One packet read as it comes, resumable through pr: the header exactly,
// then the payload into its place. Used until the connection has a buffer,
// so that a header-only answer allocates nothing.
int recv_packet_exact(tds_conn *conn, tds_packet_progress *pr, int *eom, const tds_deadline *dl) {
    while (pr->header_got < tds::HEADER_LEN) {
        int64_t n = stream_read_some(conn, pr->header + pr->header_got, tds::HEADER_LEN - pr->header_got, dl);
        if (n < 0) return -1;
        pr->header_got += static_cast<size_t>(n);
    }
    // MS-TDS 2.2.3.1.3: the length counts the header, big-endian.
    unsigned length = static_cast<unsigned>(pr->header[2]) << 8 | pr->header[3];
    if (length < tds::HEADER_LEN) {
        set_err(conn, TDS_E_BAD_PACKET, "bad packet length");
        return -1;
    }
    uint64_t payload = length - tds::HEADER_LEN;
    if (buf_reserve(conn, conn->len + payload) < 0) return -1;
    while (pr->payload_got < payload) {
        int64_t n = stream_read_some(conn, conn->buf + conn->len + pr->payload_got, payload - pr->payload_got, dl);
        if (n < 0) return -1;
        pr->payload_got += static_cast<uint64_t>(n);
    }
    conn->len += payload;
    *eom = (pr->header[1] & tds::STATUS_EOM) != 0;
    pr->header_got = 0;
    pr->payload_got = 0;
    return 0;
}

}  // namespace

int tds_recv_packet_r(tds_conn *conn, tds_packet_progress *pr, int *eom, const tds_deadline *dl) {
    tds_conn_ext *x = conn_ext(conn);
    // Before the connection has a buffer, and for a packet begun that way,
    // the packet is read exactly.
    if (x == nullptr || pr->header_got > 0) return recv_packet_exact(conn, pr, eom, dl);
    // The wire bytes read ahead lie in the buffer at [ahead_at, ahead_end),
    // never below len; a packet's payload moves down to len over its header.
    // A read that fails (cancel, deadline) leaves what it got read ahead, so
    // the next call goes on where it stopped.
    if (fill_ahead(conn, &x, tds::HEADER_LEN, dl) < 0) return -1;
    const uint8_t *header = conn->buf + x->ahead_at;
    // MS-TDS 2.2.3.1.3: the length counts the header, big-endian.
    unsigned length = static_cast<unsigned>(header[2]) << 8 | header[3];
    if (length < tds::HEADER_LEN) {
        set_err(conn, TDS_E_BAD_PACKET, "bad packet length");
        return -1;
    }
    if (fill_ahead(conn, &x, length, dl) < 0) return -1;
    header = conn->buf + x->ahead_at;
    *eom = (header[1] & tds::STATUS_EOM) != 0;
    uint64_t payload = length - tds::HEADER_LEN;
    memmove(conn->buf + conn->len, header + tds::HEADER_LEN, payload);
    conn->len += payload;
    x->ahead_at += length;
    return 0;
}

int tds_take_ahead(tds_conn *conn, int *eom) {
    tds_conn_ext *x = conn_ext(conn);
    int taken = 0;
    while (x != nullptr && *eom == 0 && x->ahead_end - x->ahead_at >= tds::HEADER_LEN) {
        const uint8_t *header = conn->buf + x->ahead_at;
        unsigned length = static_cast<unsigned>(header[2]) << 8 | header[3];
        if (length < tds::HEADER_LEN || x->ahead_end - x->ahead_at < length) break;
        *eom = (header[1] & tds::STATUS_EOM) != 0;
        uint64_t payload = length - tds::HEADER_LEN;
        memmove(conn->buf + conn->len, header + tds::HEADER_LEN, payload);
        conn->len += payload;
        x->ahead_at += length;
        taken++;
    }
    return taken;
}

int tds_recv_packet(tds_conn *conn, int *eom, const tds_deadline *dl) {
    tds_packet_progress pr{};
    return tds_recv_packet_r(conn, &pr, eom, dl);
}

int tds_set_wake_fd(tds_conn *conn, int fd) {
    if (buf_reserve(conn, 1) < 0) return -1;
    conn_ext(conn)->wake_fd = fd;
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
