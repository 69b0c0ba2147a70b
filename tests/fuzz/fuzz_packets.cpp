// Packet reassembly over any byte stream: the peer writes the input and
// closes; the client receives messages until it fails. Every failure must
// carry one of the transport's texts, and len never passes cap.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tds_client/tds_internal.h"

namespace {

struct feed {
    int fd;
    const uint8_t *data;
    size_t size;
};

void *writer(void *arg) {
    auto *f = static_cast<feed *>(arg);
    size_t off = 0;
    while (off < f->size) {
        ssize_t r = send(f->fd, f->data + off, f->size - off, MSG_NOSIGNAL);
        if (r <= 0) break;
        off += static_cast<size_t>(r);
    }
    close(f->fd);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    feed f{fds[1], data, size};
    pthread_t t;
    if (pthread_create(&t, nullptr, writer, &f) != 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    tds_conn conn{};
    conn.sock = fds[0];
    for (int messages = 0; messages <= static_cast<int>(size); messages++) {
        if (tds_recv(&conn) < 0) break;
        if (conn.len > conn.cap) __builtin_trap();
    }
    if (strcmp(conn.err, "socket read failed") != 0 && strcmp(conn.err, "bad packet length") != 0)
        __builtin_trap();
    tds_close(&conn);
    pthread_join(t, nullptr);
    return 0;
}
