// The SQL Server Browser of the test server (MS-SQLR): one UDP socket and a
// thread that answers CLNT_UCAST_INST (0x04) for the instances it knows and
// CLNT_UCAST_EX (0x03) with all of them, as SVR_RESP (0x05) records; an
// unknown instance gets no answer at all, as from a real Browser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tds_server.h"

namespace tsrv {

namespace {

// The closing ";;" ends one instance's record, so serve() can append several records into a single
// answer text.
std::string record(const std::string &server, const std::string &instance, uint16_t port) {
    return "ServerName;" + server + ";InstanceName;" + instance + ";IsClustered;No;Version;16.0.4135.4;tcp;" +
           std::to_string(port) + ";;";
}

// The length field counts the text alone, without the three bytes in front of it: a 100-byte text
// carries length 100 in a 103-byte datagram.
std::vector<uint8_t> svr_resp(const std::string &text) {
    writer w;
    w.u8(0x05).u16le(static_cast<uint16_t>(text.size())).raw(text.data(), text.size());
    return w.b;
}

}  // namespace

std::vector<uint8_t> browser_answer(const std::string &server, const std::string &instance, uint16_t port) {
    return svr_resp(record(server, instance, port));
}

// With start_now false no socket is opened yet; listen_address and listen_port are read only when
// start() runs.
browser_responder::browser_responder(std::map<std::string, uint16_t> instances, bool start_now)
    : instances_(std::move(instances)) {
    if (start_now) start();
}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// first.
browser_responder::~browser_responder() { stop(); }

// Returns true at once when already running. fd_ is set only after every step has succeeded, so
// stop() after a failed start does nothing.
bool browser_responder::start() {
    if (fd_ >= 0) return true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_port);
    if (inet_pton(AF_INET, listen_address.c_str(), &a.sin_addr) != 1) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof a;
    // getsockname must follow bind: with listen_port 0 the kernel picks the port, and this call
    // reads it back for port_. The pipe comes last, so a failure leaves at most fd to close.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        fprintf(stderr, "browser responder: cannot listen on UDP %s port %u: %s\n", listen_address.c_str(),
                listen_port, strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    fd_ = fd;
    port_ = ntohs(a.sin_port);
    // The thread polls fd_ and wake_, so both must be set before it starts.
    th_ = std::thread([this] { serve(); });
    return true;
}

void browser_responder::stop() {
    if (fd_ < 0) return;
    ssize_t w = write(wake_[1], "x", 1);
    (void)w;
    // Joining comes before the closes; otherwise serve() could poll a descriptor number that has
    // been closed or reused.
    if (th_.joinable()) th_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    // The -1 makes a second stop() a no-op and lets start() open a new socket.
    fd_ = wake_[0] = wake_[1] = -1;
}

size_t browser_responder::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

void browser_responder::serve() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so a stop wins over a datagram that arrived at the same
        // time.
        if (fds[1].revents) return;
        uint8_t buf[1024];
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
        if (n <= 0) continue;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Counts every non-empty datagram, including those that get no answer.
            requests_++;
        }
        std::string text;
        if (buf[0] == 0x04 && n >= 2) {  // CLNT_UCAST_INST: the name up to its NUL
            // The name may arrive without its NUL, so the scan is bounded by the bytes received:
            // for n = 4 it reads at most 3.
            std::string want(reinterpret_cast<const char *>(buf + 1), strnlen(reinterpret_cast<const char *>(buf + 1), static_cast<size_t>(n - 1)));
            for (const auto &[name, port] : instances_)
                if (strcasecmp(name.c_str(), want.c_str()) == 0) text = record(server_name, name, port);
        } else if (buf[0] == 0x03 || buf[0] == 0x02) {  // CLNT_UCAST_EX, CLNT_BCAST_EX
            for (const auto &[name, port] : instances_) text += record(server_name, name, port);
        }
        // Also reached for other request codes, a lone 0x04 byte, or an empty instance map.
        if (text.empty()) continue;  // unknown instance: no answer
        std::vector<uint8_t> out = svr_resp(text);
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&peer), plen);
    }
}

}  // namespace tsrv
