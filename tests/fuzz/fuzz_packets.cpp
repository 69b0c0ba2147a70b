// Packet reassembly over any byte stream: the peer writes the input and
// closes; the client receives messages until it fails. Every failure must
// carry one of the transport's texts, and len never passes cap.
//
// The peer is one writer thread for the whole run, handed each input in
// turn: a thread created and joined per input leaves a little of the
// sanitizer runtime's per-thread bookkeeping behind every time, and over
// millions of inputs that alone reaches the fuzzer's memory limit.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tds_client/tds_internal.h"

namespace {

struct feed {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    int fd = -1;  // guarded by lock: the socket to write the input to, -1 when none
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool written = false;  // guarded by lock: the input went out and fd is closed
};

feed g_feed;

void *writer(void *) {
    for (;;) {
        pthread_mutex_lock(&g_feed.lock);
        while (g_feed.fd < 0) pthread_cond_wait(&g_feed.changed, &g_feed.lock);
        int fd = g_feed.fd;
        const uint8_t *data = g_feed.data;
        size_t size = g_feed.size;
        pthread_mutex_unlock(&g_feed.lock);
        size_t off = 0;
        while (off < size) {
            ssize_t r = send(fd, data + off, size - off, MSG_NOSIGNAL);
            if (r <= 0) break;  // the client stopped reading and closed its end
            off += static_cast<size_t>(r);
        }
        close(fd);
        pthread_mutex_lock(&g_feed.lock);
        g_feed.fd = -1;
        g_feed.written = true;
        pthread_cond_broadcast(&g_feed.changed);
        pthread_mutex_unlock(&g_feed.lock);
    }
    return nullptr;
}

bool start_writer() {
    pthread_t t;
    if (pthread_create(&t, nullptr, writer, nullptr) != 0) return false;
    pthread_detach(t);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool have_writer = start_writer();
    if (!have_writer) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    pthread_mutex_lock(&g_feed.lock);
    g_feed.data = data;
    g_feed.size = size;
    g_feed.written = false;
    g_feed.fd = fds[1];
    pthread_cond_broadcast(&g_feed.changed);
    pthread_mutex_unlock(&g_feed.lock);

    tds_conn conn{};
    conn.sock = fds[0];
    for (int messages = 0; messages <= static_cast<int>(size); messages++) {
        if (tds_recv(&conn) < 0) break;
        if (conn.len > conn.cap) __builtin_trap();
    }
    if (strcmp(conn.err, "socket read failed") != 0 && strcmp(conn.err, "bad packet length") != 0)
        __builtin_trap();
    tds_close(&conn);  // a writer still sending now fails and closes its end

    pthread_mutex_lock(&g_feed.lock);
    while (!g_feed.written) pthread_cond_wait(&g_feed.changed, &g_feed.lock);
    pthread_mutex_unlock(&g_feed.lock);
    return 0;
}
