// Packet framing and socket I/O over a socket pair: how messages are cut
// into packets, how answers are joined, buffer growth, peer close, cancel.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "pair_conn.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes header(uint8_t type, uint8_t status, uint16_t length) {
    return {type, status, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, 0};
}

// One packet as a server would send it.
bytes packet(uint8_t status, const bytes &payload, uint8_t type = 0x04) {
    bytes b = header(type, status, static_cast<uint16_t>(payload.size() + 8));
    b[4] = 0;
    b[5] = 51;  // SPID
    b[6] = 1;   // packet id
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(Transport, SplitsMessagesIntoPacketsOfAtMost4096Bytes) {
    struct split_case {
        size_t count;
        std::vector<size_t> payloads;  // payload bytes of each packet, in order
    };
    const split_case cases[] = {
        {0, {0}}, {100, {100}}, {4088, {4088}}, {4089, {4088, 1}}, {8176, {4088, 4088}},
    };
    for (const auto &c : cases) {
        pair_conn pc;
        bytes msg(c.count);
        for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 7);
        // The peer must read concurrently: 8 KiB may exceed the pair's buffer.
        bytes wire;
        std::thread reader([&] {
            uint8_t tmp[4096];
            size_t want = c.count + 8 * c.payloads.size();
            while (wire.size() < want) {
                ssize_t r = recv(pc.peer, tmp, sizeof tmp, 0);
                if (r <= 0) break;
                wire.insert(wire.end(), tmp, tmp + r);
            }
        });
        ASSERT_EQ(tds_send(&pc.conn, 0x01, msg.data(), msg.size()), 0) << c.count;
        reader.join();
        size_t at = 0, body = 0;
        for (size_t i = 0; i < c.payloads.size(); i++) {
            ASSERT_LE(at + 8, wire.size()) << c.count;
            bool last = i + 1 == c.payloads.size();
            bytes want_header = header(0x01, last ? 1 : 0, static_cast<uint16_t>(c.payloads[i] + 8));
            EXPECT_EQ(bytes(wire.begin() + at, wire.begin() + at + 8), want_header)
                << c.count << " packet " << i;
            EXPECT_TRUE(std::equal(wire.begin() + at + 8, wire.begin() + at + 8 + c.payloads[i],
                                   msg.begin() + body))
                << c.count << " packet " << i;
            at += 8 + c.payloads[i];
            body += c.payloads[i];
        }
        EXPECT_EQ(at, wire.size()) << c.count << ": no packet beyond the expected ones";
    }
}

TEST(Transport, EmptyBatchPacketBytes) {
    pair_conn pc;
    ASSERT_EQ(tds_send(&pc.conn, 0x01, nullptr, 0), 0);
    EXPECT_EQ(pc.peer_read_all(), (bytes{0x01, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
}

TEST(Transport, JoinsPacketsWhateverTheirTypeAndIds) {
    pair_conn pc;
    bytes a(3000, 0xAA), b(10, 0xBB);
    bytes first = packet(0x00, a, 0x04);
    bytes second = packet(0x00, {}, 0x12);  // a header-only packet in the middle
    bytes third = packet(0x09, b, 0x77);    // any status with bit 0x01 ends the message
    first[6] = 9;
    pc.peer_send(first);
    pc.peer_send(second);
    pc.peer_send(third);
    ASSERT_EQ(tds_recv(&pc.conn), 0) << pc.conn.err;
    bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(bytes(pc.conn.buf, pc.conn.buf + pc.conn.len), want);
}

TEST(Transport, HeaderOnlyMessageAllocatesNothing) {
    pair_conn pc;
    pc.peer_send(packet(0x01, {}));
    ASSERT_EQ(tds_recv(&pc.conn), 0);
    EXPECT_EQ(pc.conn.len, 0u);
    EXPECT_EQ(pc.conn.buf, nullptr);
    EXPECT_EQ(pc.conn.cap, 0u);
}

TEST(Transport, RejectsLengthsBelowTheHeaderAndReadsNoFurther) {
    for (uint16_t length = 0; length < 8; length++) {
        pair_conn pc;
        bytes h = header(0x04, 0x01, length);
        h.push_back(0x55);  // must stay unread
        pc.peer_send(h);
        EXPECT_EQ(tds_recv(&pc.conn), -1) << length;
        EXPECT_STREQ(pc.conn.err, "bad packet length") << length;
        uint8_t left = 0;
        EXPECT_EQ(recv(pc.conn.sock, &left, 1, MSG_DONTWAIT), 1) << length;
        EXPECT_EQ(left, 0x55);
    }
}

TEST(Transport, BufferStartsAt64KiBAndDoublesNeverShrinking) {
    pair_conn pc;
    pc.peer_send(packet(0x01, bytes(100, 1)));
    ASSERT_EQ(tds_recv(&pc.conn), 0);
    EXPECT_EQ(pc.conn.cap, 65536u);

    // 65537 bytes in packets of at most 4088 payload bytes, read as they come.
    std::thread sender([&] {
        size_t left = 65537;
        while (left > 0) {
            size_t n = left < 4088 ? left : 4088;
            left -= n;
            pc.peer_send(packet(left == 0 ? 1 : 0, bytes(n, 2)));
        }
    });
    ASSERT_EQ(tds_recv(&pc.conn), 0) << pc.conn.err;
    sender.join();
    EXPECT_EQ(pc.conn.len, 65537u);
    EXPECT_EQ(pc.conn.cap, 131072u);

    pc.peer_send(packet(0x01, bytes(10, 3)));
    ASSERT_EQ(tds_recv(&pc.conn), 0);
    EXPECT_EQ(pc.conn.len, 10u);
    EXPECT_EQ(pc.conn.cap, 131072u);
}

void *refuse_realloc(void *, size_t) { return nullptr; }

TEST(Transport, FailedGrowthKeepsTheOldBuffer) {
    pair_conn pc;
    pc.peer_send(packet(0x01, bytes(100, 1)));
    ASSERT_EQ(tds_recv(&pc.conn), 0);
    uint8_t *old = pc.conn.buf;
    tds_realloc_hook = refuse_realloc;
    pc.conn.len = 65530;  // as if most of the buffer were in use
    EXPECT_EQ(buf_reserve(&pc.conn, 70000), -1);
    tds_realloc_hook = nullptr;
    EXPECT_STREQ(pc.conn.err, "out of memory");
    EXPECT_EQ(pc.conn.buf, old);
    EXPECT_EQ(pc.conn.cap, 65536u);
    EXPECT_EQ(buf_reserve(&pc.conn, 0), 0);
}

TEST(Transport, PeerCloseFailsReadsAndWritesWithoutSignal) {
    pair_conn pc;
    pc.peer_send(bytes{0x04, 0x01, 0x00});  // part of a header, then close
    pc.close_peer();
    EXPECT_EQ(tds_recv(&pc.conn), -1);
    EXPECT_STREQ(pc.conn.err, "socket read failed");

    // Writing to a closed peer must fail cleanly, not raise SIGPIPE.
    bytes big(100000, 0x11);
    EXPECT_EQ(tds_send(&pc.conn, 0x01, big.data(), big.size()), -1);
    EXPECT_STREQ(pc.conn.err, "socket write failed");
}

TEST(Transport, RaisedCancelFailsBeforeAnyRead) {
    pair_conn pc;
    int32_t flag = 1;
    pc.conn.cancel = &flag;
    pc.peer_send(packet(0x01, bytes(4, 9)));
    EXPECT_EQ(tds_recv(&pc.conn), -1);
    EXPECT_STREQ(pc.conn.err, "cancelled");
    uint8_t first = 0;
    EXPECT_EQ(recv(pc.conn.sock, &first, 1, MSG_DONTWAIT), 1) << "the answer must be left unread";
    EXPECT_EQ(first, 0x04);
}

TEST(Transport, CancelEndsAReadWhileTheServerIsSilent) {
    pair_conn pc;
    int32_t flag = 0;
    pc.conn.cancel = &flag;
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
    });
    // A broken cancel would wait forever: the peer stays silent but open, so
    // give the read a generous deadline of its own to fail differently.
    tds_deadline dl{tds_clock_ms() + 20000, "deadline reached"};
    int rc = tds_recv_until(&pc.conn, &dl);
    raiser.join();
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(pc.conn.err, "cancelled");
}

TEST(Transport, DeadlineEndsAReadWithItsOwnText) {
    pair_conn pc;
    tds_deadline dl{tds_clock_ms() + 50, "query timed out"};
    EXPECT_EQ(tds_recv_until(&pc.conn, &dl), -1);
    EXPECT_STREQ(pc.conn.err, "query timed out");
}

void on_signal(int) {}

TEST(Transport, InterruptedReadsAreRetried) {
    pair_conn pc;
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: poll and recv return EINTR
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    pthread_t self = pthread_self();
    std::thread other([&] {
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(self, SIGUSR1);
        }
        pc.peer_send(packet(0x01, bytes(3, 7)));
    });
    int rc = tds_recv(&pc.conn);
    other.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, 0) << pc.conn.err;
    EXPECT_EQ(pc.conn.len, 3u);
}

// Once the connection has a buffer, reads take what the stream has and the
// framing cuts packets from it: the bytes of later packets and messages that
// came in the same read must give the same messages, whatever the split.
TEST(Transport, PacketsReadAheadGiveTheSameMessages) {
    // Three messages: one of three packets (the middle one header-only), one
    // of one packet, one header-only.
    std::vector<bytes> want = {bytes(5000 + 30, 0), bytes(77, 0), bytes()};
    for (size_t m = 0; m < want.size(); m++)
        for (size_t i = 0; i < want[m].size(); i++) want[m][i] = static_cast<uint8_t>(i * 7 + m);
    bytes wire = packet(0x00, bytes(want[0].begin(), want[0].begin() + 4088));
    bytes empty = packet(0x00, {});
    bytes rest = packet(0x01, bytes(want[0].begin() + 4088, want[0].end()));
    wire.insert(wire.end(), empty.begin(), empty.end());
    wire.insert(wire.end(), rest.begin(), rest.end());
    bytes second = packet(0x01, want[1]), third = packet(0x01, want[2]);
    wire.insert(wire.end(), second.begin(), second.end());
    wire.insert(wire.end(), third.begin(), third.end());
    // Whole, then in pieces that split headers and payloads at odd places.
    for (size_t piece : {wire.size(), size_t{4097}, size_t{1000}, size_t{7}, size_t{1}}) {
        pair_conn pc;
        pc.peer_send(packet(0x01, bytes(10, 1)));  // gives the connection its buffer
        ASSERT_EQ(tds_recv(&pc.conn), 0);
        std::thread sender([&] {
            for (size_t at = 0; at < wire.size(); at += piece)
                pc.peer_send(bytes(wire.begin() + static_cast<long>(at),
                                   wire.begin() + static_cast<long>(std::min(wire.size(), at + piece))));
        });
        for (size_t m = 0; m < want.size(); m++) {
            ASSERT_EQ(tds_recv(&pc.conn), 0) << "piece " << piece << ": " << pc.conn.err;
            EXPECT_EQ(bytes(pc.conn.buf, pc.conn.buf + pc.conn.len), want[m]) << "piece " << piece << ", message " << m;
        }
        sender.join();
        EXPECT_LE(pc.conn.len, pc.conn.cap);
    }
}

// After one packet, tds_take_ahead appends the whole packets already read
// ahead up to the end of the message and no further: a packet not yet
// whole, the next message and a bad length stay for the reads after it.
TEST(Transport, TakeAheadJoinsTheWholePacketsOfTheMessageOnly) {
    bytes first(6000), next = {9, 8, 7};
    for (size_t i = 0; i < first.size(); i++) first[i] = static_cast<uint8_t>(i * 13);
    bytes wire = packet(0x00, bytes(first.begin(), first.begin() + 1000));
    bytes middle = packet(0x00, bytes(first.begin() + 1000, first.begin() + 3000));
    bytes last = packet(0x01, bytes(first.begin() + 3000, first.end()));
    bytes second = packet(0x01, next);
    wire.insert(wire.end(), middle.begin(), middle.end());
    const size_t last_at = wire.size();
    wire.insert(wire.end(), last.begin(), last.end());
    wire.insert(wire.end(), second.begin(), second.end());
    struct cut_case {
        size_t sent_first;  // bytes there before the first read
        int taken, eom;     // what tds_take_ahead gives then
    } cases[] = {{wire.size(), 2, 1}, {last_at + 100, 1, 0}, {last_at, 1, 0}};
    for (const cut_case &c : cases) {
        pair_conn pc;
        pc.peer_send(packet(0x01, bytes(10, 1)));  // gives the connection its buffer
        ASSERT_EQ(tds_recv(&pc.conn), 0);
        pc.peer_send(bytes(wire.begin(), wire.begin() + static_cast<long>(c.sent_first)));
        pc.conn.len = 0;
        int eom = 0;
        ASSERT_EQ(tds_recv_packet(&pc.conn, &eom, nullptr), 0) << pc.conn.err;
        ASSERT_EQ(eom, 0);
        EXPECT_EQ(tds_take_ahead(&pc.conn, &eom), c.taken) << "cut at " << c.sent_first;
        EXPECT_EQ(eom, c.eom);
        if (c.sent_first < wire.size())
            pc.peer_send(bytes(wire.begin() + static_cast<long>(c.sent_first), wire.end()));
        // A read that took more than its message would wait for bytes that
        // never come: the deadline ends it.
        tds_deadline dl{tds_clock_ms() + 5000, "deadline reached"};
        while (eom == 0) ASSERT_EQ(tds_recv_packet(&pc.conn, &eom, &dl), 0) << pc.conn.err;
        EXPECT_EQ(bytes(pc.conn.buf, pc.conn.buf + pc.conn.len), first) << "cut at " << c.sent_first;
        ASSERT_EQ(tds_recv_until(&pc.conn, &dl), 0) << pc.conn.err;
        EXPECT_EQ(bytes(pc.conn.buf, pc.conn.buf + pc.conn.len), next);
    }
    // A bad length is left to the read after it, which reports it.
    pair_conn pc;
    pc.peer_send(packet(0x01, bytes(10, 1)));
    ASSERT_EQ(tds_recv(&pc.conn), 0);
    bytes bad = packet(0x00, bytes(3, 2)), wrong = header(0x04, 0x01, 5);
    bad.insert(bad.end(), wrong.begin(), wrong.end());
    pc.peer_send(bad);
    pc.conn.len = 0;
    int eom = 0;
    ASSERT_EQ(tds_recv_packet(&pc.conn, &eom, nullptr), 0);
    EXPECT_EQ(tds_take_ahead(&pc.conn, &eom), 0);
    EXPECT_EQ(eom, 0);
    EXPECT_EQ(pc.conn.len, 3u);
    EXPECT_EQ(tds_recv_packet(&pc.conn, &eom, nullptr), -1);
    EXPECT_STREQ(pc.conn.err, "bad packet length");
}

TEST(Transport, ReadAheadBadLengthFails) {
    pair_conn pc;
    pc.peer_send(packet(0x01, bytes(10, 1)));
    ASSERT_EQ(tds_recv(&pc.conn), 0);
    bytes wire = packet(0x01, bytes(3, 2));
    bytes bad = header(0x04, 0x01, 5);
    wire.insert(wire.end(), bad.begin(), bad.end());
    pc.peer_send(wire);
    ASSERT_EQ(tds_recv(&pc.conn), 0);
    EXPECT_EQ(pc.conn.len, 3u);
    EXPECT_EQ(tds_recv(&pc.conn), -1);
    EXPECT_STREQ(pc.conn.err, "bad packet length");
}

// A connection with a wake-up descriptor waits on it instead of in slices:
// the raised flag with the descriptor readable ends a read on a silent
// server with "cancelled"; a readable descriptor without the flag is no
// cancel (the read goes on and takes the answer when it comes).
TEST(Transport, WakeDescriptorEndsAReadOnlyWithTheCancelFlag) {
    for (bool raise : {true, false}) {
        pair_conn pc;
        pc.peer_send(packet(0x01, bytes(10, 1)));
        ASSERT_EQ(tds_recv(&pc.conn), 0);
        int32_t flag = 0;
        pc.conn.cancel = &flag;
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GT(wake, 0);
        ASSERT_EQ(tds_set_wake_fd(&pc.conn, wake), 0);
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (raise) __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
            uint64_t one = 1;
            EXPECT_EQ(write(wake, &one, sizeof one), 8);
            if (!raise) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                pc.peer_send(packet(0x01, bytes(4, 5)));
            }
        });
        // A wait that never ended would fail differently, by the deadline.
        tds_deadline dl{tds_clock_ms() + 20000, "deadline reached"};
        int rc = tds_recv_until(&pc.conn, &dl);
        other.join();
        if (raise) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(pc.conn.err, "cancelled");
        } else {
            EXPECT_EQ(rc, 0) << pc.conn.err;
            EXPECT_EQ(pc.conn.len, 4u);
        }
        tds_close(&pc.conn);
        close(wake);
    }
}

TEST(Transport, CloseIsHarmlessTwiceAndOnAZeroedRecord) {
    tds_conn zeroed{};
    tds_close(&zeroed);  // sock 0 is "never connected": stdin must stay open
    EXPECT_EQ(zeroed.sock, -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
    pair_conn pc;
    tds_close(&pc.conn);
    tds_close(&pc.conn);
    EXPECT_EQ(pc.conn.sock, -1);
    EXPECT_EQ(pc.conn.buf, nullptr);
}

// A cancel that stops a read in the middle of a packet: the ATTENTION goes
// out, and the walk resumes inside that packet, reads the rest of the
// interrupted answer and the acknowledgement, and leaves the connection in
// step (the bytes after the acknowledgement are the next answer's).
TEST(Transport, CancelInsideAPacketResumesWhereTheReadStopped) {
    pair_conn pc;
    bytes first = tsrv::cat({tsrv::info(3211, "5 percent processed.", 10), tsrv::done(tsrv::DONE_MORE)});
    bytes whole = packet(0x01, tsrv::cat({first, tsrv::done()}));
    bytes ack = packet(0x01, tsrv::done(tsrv::DONE_ATTN));
    int32_t flag = 0;
    pc.conn.cancel = &flag;
    pc.peer_send(bytes(whole.begin(), whole.begin() + 20));  // the header and 12 payload bytes
    std::thread peer([&] {
        // Waits for the ATTENTION (bounded), then sends the rest and the acknowledgement.
        bytes got;
        for (int i = 0; i < 500 && got.size() < 8; i++) {
            if (i == 5) __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
            bytes b = pc.peer_read_all();
            got.insert(got.end(), b.begin(), b.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(got, header(0x06, 0x01, 8));
        pc.peer_send(tsrv::cat({bytes(whole.begin() + 20, whole.end()), ack}));
    });
    tds_meta meta{};
    auto scratch = std::make_unique<tds_row>();
    token_walk w;
    token_walk_init(&w, &meta, nullptr, 0, scratch.get());
    tds_deadline none{0, ""};
    EXPECT_EQ(recv_walk(&pc.conn, &w, &none, 1, 5000), -1);
    peer.join();
    EXPECT_STREQ(pc.conn.err, "cancelled");
    EXPECT_GT(pc.conn.sock, 0) << "the connection was closed";
    EXPECT_EQ(pc.conn.len, 0u);
}

}  // namespace
