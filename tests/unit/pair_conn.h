// A connection record on one end of a socket pair; the test plays the peer.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tds_client.h"

struct pair_conn {
    tds_conn conn{};
    int peer = -1;
    pair_conn() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        conn.sock = fds[0];
        peer = fds[1];
    }
    ~pair_conn() {
        tds_close(&conn);
        if (peer >= 0) close(peer);
    }
    void close_peer() {
        close(peer);
        peer = -1;
    }
    void peer_send(const std::vector<uint8_t> &b) const {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t r = send(peer, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(r, 0);
            off += static_cast<size_t>(r);
        }
    }
    // Everything the client wrote so far (the peer end is read without waiting).
    std::vector<uint8_t> peer_read_all() const {
        std::vector<uint8_t> out;
        uint8_t tmp[65536];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            ssize_t r = recv(peer, tmp, sizeof tmp, 0);
            if (r <= 0) break;
            out.insert(out.end(), tmp, tmp + r);
        }
        return out;
    }
};
