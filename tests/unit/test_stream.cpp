// The byte-stream seam beneath the framing: bytes a stream holds itself count
// as readable, the framing reads through the attached stream, an extra
// descriptor ends a wait, writes that must wait obey cancel and deadlines,
// and closing releases the stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pair_conn.h"
#include "tds_client/tds_internal.h"

namespace {

using bytes = std::vector<uint8_t>;

// A stream kind that holds bytes of its own (as TLS holds decrypted ones)
// and serves them before the socket.
struct held_state {
    bytes held;
    size_t at = 0;
    std::atomic<int> *released = nullptr;
};

int64_t held_read(tds_conn *conn, tds_stream *s, uint8_t *dst, uint64_t cap, short *events) {
    auto *st = static_cast<held_state *>(s->state);
    if (st->at < st->held.size()) {
        size_t n = std::min<size_t>(cap, st->held.size() - st->at);
        memcpy(dst, st->held.data() + st->at, n);
        st->at += n;
        return static_cast<int64_t>(n);
    }
    return tcp_read_some(conn, s->fd, dst, cap, events);
}

int64_t held_write(tds_conn *conn, tds_stream *s, const iovec *iov, int n, short *events) {
    return tcp_write_some(conn, s->fd, iov, n, events);
}

uint64_t held_pending(const tds_stream *s) {
    auto *st = static_cast<const held_state *>(s->state);
    return st->held.size() - st->at;
}

void held_release(tds_stream *s) {
    auto *st = static_cast<held_state *>(s->state);
    if (st->released != nullptr) (*st->released)++;
    delete st;
}

constexpr tds_stream_ops HELD_OPS = {held_read, held_write, held_pending, held_release};

void attach_held(tds_conn *conn, bytes held, std::atomic<int> *released) {
    auto *s = static_cast<tds_stream *>(malloc(sizeof(tds_stream)));
    ASSERT_NE(s, nullptr);
    auto *st = new held_state;
    st->held = std::move(held);
    st->released = released;
    *s = tds_stream{-1, &HELD_OPS, st};
    ASSERT_EQ(stream_attach(conn, s), 0);
}


tds_deadline in_ms(int ms, const char *text) { return {tds_clock_ms() + ms, text}; }

TEST(TransportStream, HeldBytesAreReadableWhileTheSocketIsSilent) {
    // A whole answer already inside the stream: a wait that looked at the
    // socket alone would run into the deadline.
    pair_conn pc;
    bytes answer = {0x04, 0x01, 0x00, 0x0B, 0x00, 0x33, 0x01, 0x00, 'a', 'b', 'c'};
    attach_held(&pc.conn, answer, nullptr);
    EXPECT_EQ(stream_pending(&pc.conn), answer.size());
    tds_deadline dl = in_ms(2000, "query timed out");
    EXPECT_EQ(stream_wait(&pc.conn, POLLIN, &dl, -1), 0) << pc.conn.err;
    ASSERT_EQ(tds_recv_until(&pc.conn, &dl), 0) << pc.conn.err;
    EXPECT_EQ(bytes(pc.conn.buf, pc.conn.buf + pc.conn.len), (bytes{'a', 'b', 'c'}));
    EXPECT_EQ(stream_pending(&pc.conn), 0u);
    // Once the held bytes are gone, the socket is read again.
    bytes more = {0x04, 0x01, 0x00, 0x09, 0x00, 0x33, 0x01, 0x00, 'z'};
    ASSERT_EQ(send(pc.peer, more.data(), more.size(), 0), static_cast<ssize_t>(more.size()));
    ASSERT_EQ(tds_recv_until(&pc.conn, &dl), 0) << pc.conn.err;
    EXPECT_EQ(bytes(pc.conn.buf, pc.conn.buf + pc.conn.len), (bytes{'z'}));
}

TEST(TransportStream, WaitEndsOnTheExtraDescriptorOrTheDeadline) {
    struct wait_case {
        bool wake;     // the extra descriptor becomes readable
        int want;      // stream_wait's result
        const char *err;
    };
    const wait_case cases[] = {{true, 1, ""}, {false, -1, "query timed out"}};
    for (const auto &c : cases) {
        pair_conn pc;
        int wake[2];
        ASSERT_EQ(pipe(wake), 0);
        if (c.wake) {
            ASSERT_EQ(write(wake[1], "x", 1), 1);
        }
        tds_deadline dl = in_ms(300, "query timed out");
        EXPECT_EQ(stream_wait(&pc.conn, POLLIN, &dl, wake[0]), c.want) << c.wake;
        EXPECT_STREQ(pc.conn.err, c.err) << c.wake;
        close(wake[0]);
        close(wake[1]);
    }
}

TEST(TransportStream, WriteThatMustWaitEndsOnCancelOrDeadline) {
    // The peer never reads: once the socket buffer is full the write waits,
    // and only the cancel flag or the deadline ends it.
    struct write_case {
        bool cancel;
        const char *err;
    };
    const write_case cases[] = {{true, "cancelled"}, {false, "login timed out"}};
    for (const auto &c : cases) {
        pair_conn pc;
        int32_t flag = 0;
        pc.conn.cancel = &flag;
        int size = 4096;
        setsockopt(pc.conn.sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        std::vector<uint8_t> big(8 << 20, 0x5A);
        std::thread raiser;
        if (c.cancel) {
            raiser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
            });
        }
        tds_deadline dl = in_ms(c.cancel ? 20000 : 300, "login timed out");
        EXPECT_EQ(tds_send_until(&pc.conn, 0x01, big.data(), big.size(), &dl), -1) << c.err;
        EXPECT_STREQ(pc.conn.err, c.err);
        if (raiser.joinable()) raiser.join();
    }
}

TEST(TransportStream, CloseAndReattachReleaseTheStream) {
    std::atomic<int> released{0};
    pair_conn pc;
    int fd = pc.conn.sock;
    attach_held(&pc.conn, {1}, &released);
    attach_held(&pc.conn, {2}, &released);  // replaces the first
    EXPECT_EQ(released.load(), 1);
    stream_detach(&pc.conn);  // back to plain, descriptor still open
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(stream_of(&pc.conn), nullptr);
    EXPECT_EQ(pc.conn.sock, fd);
    attach_held(&pc.conn, {3}, &released);
    tds_close(&pc.conn);
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(pc.conn.sock, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

}  // namespace
