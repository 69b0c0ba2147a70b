// Socket side of the test server: a listener on 127.0.0.1, one thread per
// connection that reassembles request messages, decodes and records them,
// asks the hooks for a plan and performs it. Every blocking point polls the
// connection together with a wake-up pipe, so stop() ends all threads
// promptly and a client close is seen at any time, also in the middle of a plan.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "server_tls.h"
#include "tds71.h"
#include "tds_server.h"

namespace tsrv {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t max_message_bytes = 64u << 20;

int64_t ms_since(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

uint32_t rd32le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t rd16le(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t rd16be(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool known_type(uint8_t t) {
    // MS-TDS 2.2.3.1.1: the message types a client may send.
    return t == 0x01 || t == 0x03 || t == 0x06 || t == 0x07 || t == 0x0E || t == 0x10 ||
           t == 0x11 || t == 0x12;
}

// Takes one whole message from the front of in[0..n): 1 with type, payload,
// packet count and bytes consumed; 0 when it is not complete yet; -1 when the
// bytes cannot be a client message (length below 8, unknown type, packets of
// different types, or a message above 64 MiB), with the reason in why.
int take_message(const uint8_t *p, size_t n, uint8_t &type, std::vector<uint8_t> &payload,
                 size_t &npackets, size_t &consumed, std::string *why = nullptr) {
    size_t pos = 0, total = 0;
    npackets = 0;
    auto bad = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return -1;
    };
    // First pass: check that the message is complete without copying.
    for (;;) {
        if (n - pos < 8) return 0;
        uint16_t len = rd16be(p + pos + 2);  // MS-TDS 2.2.3.1.3: big-endian, header included
        char hex[8];
        snprintf(hex, sizeof hex, "0x%02X", p[pos]);
        if (!known_type(p[pos])) return bad(std::string("unknown packet type ") + hex);
        if (p[pos] != p[0]) return bad(std::string("packet type ") + hex + " inside a message");
        if (len < 8) return bad("packet length " + std::to_string(len) + " below the header's 8");
        total += len - 8u;
        if (total > max_message_bytes) return bad("message above 64 MiB");
        if (n - pos < len) return 0;
        bool eom = (p[pos + 1] & 0x01) != 0;
        pos += len;
        npackets++;
        if (eom) break;
    }
    type = p[0];
    payload.clear();
    payload.reserve(total);
    for (size_t q = 0; q < pos;) {
        uint16_t len = rd16be(p + q + 2);
        payload.insert(payload.end(), p + q + 8, p + q + len);
        q += len;
    }
    consumed = pos;
    return 1;
}

// MS-TDS 2.2.6.5: walks the option table; false when an entry or its data
// lies outside the payload or the terminator is missing.
bool decode_prelogin(request &r) {
    const std::vector<uint8_t> &b = r.payload;
    for (size_t pos = 0;; pos += 5) {
        if (pos >= b.size()) return false;
        if (b[pos] == 0xFF) return true;
        if (b.size() - pos < 5) return false;
        size_t off = rd16be(&b[pos + 1]), len = rd16be(&b[pos + 3]);
        if (off + len > b.size()) return false;
        if (b[pos] == 0x01 && len >= 1) r.encryption = b[off];
        if (b[pos] == 0x06 && len >= 1) r.fedauth_required = b[off];
    }
}

// MS-TDS 2.2.6.4: fixed part, offset/length table, variable part; false when
// the Length field disagrees with the message or a field lies outside it.
bool decode_login7(request &r) {
    const std::vector<uint8_t> &b = r.payload;
    // TDS 7.1 and earlier: an 86-byte fixed part, without ChangePassword and
    // cbSSPILong (added in TDS 7.2).
    if (b.size() < 86 || rd32le(&b[0]) != b.size()) return false;
    r.tds_version = rd32le(&b[4]);
    const bool before_72 = r.tds_version < 0x72000000;
    const size_t fixed = before_72 ? 86 : 94;
    if (b.size() < fixed) return false;
    r.packet_size = rd32le(&b[8]);
    r.option_flags1 = b[24];
    r.option_flags2 = b[25];
    r.type_flags = b[26];
    r.option_flags3 = b[27];
    bool ok = true;
    // Text fields count UCS-2 code units; Extension and SSPI count bytes.
    auto field = [&](size_t at, bool units) -> std::pair<size_t, size_t> {
        size_t off = rd16le(&b[at]), len = rd16le(&b[at + 2]) * (units ? 2u : 1u);
        if (off + len > b.size() || (len > 0 && off < fixed)) ok = false;
        return {off, len};
    };
    auto text = [&](size_t at) {
        auto [off, len] = field(at, true);
        return ok ? ucs2_to_string(b.data() + off, len) : std::string();
    };
    r.host_name = text(36);
    r.user = text(40);
    {
        auto [off, len] = field(44, true);
        if (ok) {
            // MS-TDS 2.2.6.4: each byte was nibble-swapped, then XORed with 0xA5.
            std::vector<uint8_t> plain(len);
            for (size_t i = 0; i < len; i++) {
                uint8_t x = static_cast<uint8_t>(b[off + i] ^ 0xA5);
                plain[i] = static_cast<uint8_t>(x << 4 | x >> 4);
            }
            r.password = ucs2_to_string(plain.data(), plain.size());
        }
    }
    r.app_name = text(48);
    r.server_name = text(52);
    field(56, false);
    r.client_interface = text(60);
    r.language = text(64);
    r.database = text(68);
    {
        // MS-TDS 2.2.6.4: cbSSPI 0xFFFF means the length is cbSSPILong (at 90,
        // TDS 7.2 and later).
        size_t off = rd16le(&b[78]), len = rd16le(&b[80]);
        if (len == 0xFFFF && !before_72) len = rd32le(&b[90]);
        if (off + len > b.size() || (len > 0 && off < fixed)) ok = false;
        if (ok) r.sspi.assign(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + len));
    }
    field(82, true);
    if (!before_72) field(86, true);
    if (ok && (r.option_flags3 & 0x10)) {
        // fExtension: ibExtension points at a 4-byte offset of the FeatureExt
        // block: features (id, 4-byte length, data) until 0xFF.
        auto [off, len] = field(56, false);
        if (!ok || len < 4) return false;
        size_t at = rd32le(&b[off]);
        for (;;) {
            if (at >= b.size()) return false;
            if (b[at] == 0xFF) break;
            if (b.size() - at < 5) return false;
            size_t flen = rd32le(&b[at + 1]);
            if (flen > b.size() - at - 5) return false;
            const uint8_t *d = &b[at + 5];
            if (b[at] == 0x02 && flen >= 1 && (d[0] >> 1) == 0x01) {
                // FEDAUTH, security token library: options, token length, token, nonce.
                if (flen < 5) return false;
                size_t tl = rd32le(d + 1);
                if (tl > flen - 5) return false;
                r.fedauth = true;
                r.fedauth_echo = (d[0] & 1) != 0;
                r.access_token = ucs2_to_string(d + 5, tl);
                if (flen - 5 - tl == 32) r.fedauth_nonce.assign(d + 5 + tl, d + 5 + tl + 32);
            }
            at += 5 + flen;
        }
    }
    return ok;
}

// MS-TDS 2.2.6.7 and 2.2.5.3: ALL_HEADERS (total length, then headers each
// with its own length), then the UCS-2LE text; false when the headers do not
// add up or the text has an odd byte count. TDS 7.1 batches (no_headers)
// have no ALL_HEADERS, which came with TDS 7.2: the text alone.
bool decode_batch(request &r, bool no_headers) {
    const std::vector<uint8_t> &b = r.payload;
    if (no_headers) {
        if (b.size() % 2 != 0) return false;
        r.sql = ucs2_to_string(b.data(), b.size());
        return true;
    }
    if (b.size() < 4) return false;
    size_t total = rd32le(&b[0]);
    if (total < 4 || total > b.size()) return false;
    for (size_t pos = 4; pos < total;) {
        if (total - pos < 6) return false;
        size_t hl = rd32le(&b[pos]);
        if (hl < 6 || hl > total - pos) return false;
        pos += hl;
    }
    if ((b.size() - total) % 2 != 0) return false;
    r.sql = ucs2_to_string(b.data() + total, b.size() - total);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- shared state

struct conn_state {
    size_t index = 0;
    int fd = -1;
    std::string peer;  // ADDR:PORT of the client
    std::thread th;
    bool finished = false;  // guarded by impl::mu
};

struct server::impl {
    server *owner = nullptr;
    int listen_fd = -1;
    int wake[2] = {-1, -1};  // stop() writes one byte that is never read: readable for good
    uint16_t bound_port = 0;
    std::string bound_address;
    std::thread acceptor;
    std::atomic<bool> stopping{false};      // relaxed is enough: the pipe carries the wake-up
    std::mutex life_mu;                     // serializes start() and stop()
    bool started = false, stopped = false;  // guarded by life_mu

    tls_contexts tls;  // loaded by start(), read-only afterwards

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // All guarded by mu:
    std::vector<request> reqs;
    std::vector<std::vector<uint8_t>> received;      // per connection (empty without keep_records)
    std::vector<std::shared_ptr<conn_state>> conns;  // running, and finished ones not yet joined
    size_t n_conns = 0, n_reqs = 0, n_closed_by_client = 0, n_plans_cut = 0;
    bool any_login = false;

    void log(const std::string &line) const {
        if (owner->on_log) owner->on_log(line);
    }
    void accept_loop(const std::shared_ptr<impl> &self);
    void serve(const std::shared_ptr<conn_state> &c);
    void do_stop();
};

namespace {

// One connection's byte streams, as seen by its thread.
class session {
   public:
    session(server::impl &s, conn_state &c) : s_(s), c_(c) {}
    ~session() { SSL_free(ssl_); }
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    enum outcome { finished, client_closed, stopping, attention, server_closes };

    void run();
    bool client_closed_it() const { return eof_; }
    // An ATTENTION is waiting in what has arrived (read now, not taken), or the client is gone.
    bool attention_waiting();

   private:
    server::impl &s_;
    conn_state &c_;
    std::vector<uint8_t> in_;  // received, not yet taken as a message
    bool eof_ = false, stop_ = false;
    bool logged_in_ = false;  // the login answer has gone: answers use the packet size
    // Where our own outgoing bytes stand in the packet framing, so an
    // interrupted answer can be ended as a well-formed message.
    uint8_t out_hdr_[8] = {};
    size_t out_hdr_len_ = 0, out_left_ = 0;
    bool out_last_eom_ = true;
    uint8_t out_last_id_ = 0;  // packet id of the last packet header sent
    // The tokens that end the current plan's answer when an ATTENTION cuts
    // it (its on_cut step); empty: a bare DONE where a message was begun.
    std::vector<uint8_t> cut_tail_;
    // TLS: where the connection stands. wrapped: the handshake runs inside
    // PRELOGIN packets (taken as messages by run); handshake: a strict
    // handshake runs on the raw bytes; active: every byte goes through TLS.
    enum class tls_stage { none, wrapped, handshake, active };
    tls_stage tls_ = tls_stage::none;
    tls_kind kind_ = tls_kind::none;
    SSL *ssl_ = nullptr;
    // tls-unique and the protocol of the channel the LOGIN7 came in, kept
    // for the requests after it (login-only TLS ends with the LOGIN7).
    std::vector<uint8_t> tls_unique_;
    std::string tls_version_;
    // A client that logged in with TDS 7.1 gets every answer from the login
    // answer on in 7.1's token forms.
    std::unique_ptr<tds71_rewriter> tds71_;
    bool capture_ = false;               // keep what send_all sends in captured_
    std::vector<uint8_t> captured_;

    bool pump(int timeout_ms);
    void take_in(const uint8_t *p, size_t n);
    bool decrypt();
    bool send_raw(const std::vector<uint8_t> &b);
    bool flush_tls();
    bool start_ssl(SSL_CTX *ctx);
    bool strict_handshake();
    bool wrapped_handshake(const std::vector<uint8_t> &payload);
    void say(const std::string &what) const { s_.log("connection " + std::to_string(c_.index) + ": " + what); }
    void refuse(const std::string &why) const { s_.log("closing connection " + std::to_string(c_.index) + ": " + why); }
    std::vector<uint8_t> framed(const std::vector<uint8_t> &b) const {
        size_t n = s_.owner->answer_packet_size;
        return logged_in_ && n > 0 ? reframe(b, n) : b;
    }
    bool send_all(const std::vector<uint8_t> &b);
    void track_out(const std::vector<uint8_t> &b);
    bool mid_message() const { return out_hdr_len_ != 0 || out_left_ != 0 || !out_last_eom_; }
    bool at_packet_boundary() const { return out_hdr_len_ == 0 && out_left_ == 0; }
    bool take_attention();
    bool end_cut_answer();
    outcome check();
    outcome perform(const plan &p);
    // The steps of one plan; a last step that expands is left in then.
    outcome perform_steps(const plan &p, std::function<plan()> &then);
    void record(request r);
    plan choose(const request &r, int &phase, bool &close_after);
};

// Waits up to timeout_ms (-1: no limit) for client bytes and appends them to
// in_. False once the client has closed (EOF or an error such as a reset) or
// the server is stopping.
bool session::pump(int timeout_ms) {
    if (eof_ || stop_) return false;
    pollfd fds[2] = {{c_.fd, POLLIN, 0}, {s_.wake[0], POLLIN, 0}};
    int rc = poll(fds, 2, timeout_ms);
    if (rc < 0) return errno == EINTR;
    if (fds[1].revents) {
        stop_ = true;
        return false;
    }
    if (fds[0].revents == 0) return true;
    uint8_t buf[65536];
    ssize_t n = recv(c_.fd, buf, sizeof buf, 0);
    if (n > 0) {
        if (s_.owner->keep_records) {
            std::lock_guard<std::mutex> g(s_.mu);
            auto &r = s_.received[c_.index];
            r.insert(r.end(), buf, buf + n);
        }
        take_in(buf, static_cast<size_t>(n));
        return !eof_;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    eof_ = true;  // counted when the session ends, after the plan it cut is accounted for
    return false;
}

// Raw bytes received: the TDS stream itself, or TLS records for OpenSSL.
void session::take_in(const uint8_t *p, size_t n) {
    if (tls_ == tls_stage::none || tls_ == tls_stage::wrapped) {
        in_.insert(in_.end(), p, p + n);
        return;
    }
    BIO_write(SSL_get_rbio(ssl_), p, static_cast<int>(n));
    if (tls_ == tls_stage::active) decrypt();
}

// Moves what TLS can decrypt now into in_. False (and the connection ends)
// on bytes that are not TLS records or on the client's close_notify.
bool session::decrypt() {
    uint8_t buf[16384];
    for (;;) {
        size_t got = 0;
        if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
            in_.insert(in_.end(), buf, buf + got);
            continue;
        }
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_WANT_READ) return true;
        if (e != SSL_ERROR_ZERO_RETURN) {
            std::string why = tls_error_text();
            refuse("bytes that are not TLS records where TLS was due (" + why + ")");
        }
        eof_ = true;
        return false;
    }
}

// Sends what TLS has written: inside PRELOGIN packets while the handshake
// is wrapped, else as raw records.
bool session::flush_tls() {
    BIO *w = SSL_get_wbio(ssl_);
    size_t n = BIO_ctrl_pending(w);
    if (n == 0) return true;
    std::vector<uint8_t> records(n);
    BIO_read(w, records.data(), static_cast<int>(n));
    return send_raw(tls_ == tls_stage::wrapped ? packets(records, 4096, 0x12) : records);
}

bool session::start_ssl(SSL_CTX *ctx) {
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
    if (ssl_ == nullptr) return false;
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
    return true;
}

// TDS 8.0: the client's first bytes (in in_) are a TLS record.
bool session::strict_handshake() {
    if (!start_ssl(s_.tls.strict)) return false;
    tls_ = tls_stage::handshake;
    kind_ = tls_kind::strict;
    BIO_write(SSL_get_rbio(ssl_), in_.data(), static_cast<int>(in_.size()));
    in_.clear();
    for (;;) {
        int r = SSL_do_handshake(ssl_);
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (!flush_tls()) return false;
        if (r == 1) break;
        if (e != SSL_ERROR_WANT_READ) {
            refuse("TLS handshake failed (" + tls_error_text() + ")");
            return false;
        }
        if (!pump(-1)) return false;
    }
    tls_ = tls_stage::active;
    const unsigned char *alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    say(std::string("TDS 8.0 handshake done (") + SSL_get_version(ssl_) + ", ALPN " +
        (alpn_len ? std::string(reinterpret_cast<const char *>(alpn), alpn_len) : "none") + ")");
    return decrypt();
}

// One PRELOGIN message of the wrapped handshake. False ends the connection.
bool session::wrapped_handshake(const std::vector<uint8_t> &payload) {
    BIO_write(SSL_get_rbio(ssl_), payload.data(), static_cast<int>(payload.size()));
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (!flush_tls()) return false;
    if (r != 1) {
        if (e == SSL_ERROR_WANT_READ) return true;
        refuse("TLS handshake failed (" + tls_error_text() + ")");
        return false;
    }
    // Done: from here records travel raw; what followed the last handshake
    // packet already is one.
    tls_ = tls_stage::active;
    if (!in_.empty()) {
        BIO_write(SSL_get_rbio(ssl_), in_.data(), static_cast<int>(in_.size()));
        in_.clear();
    }
    return decrypt();
}

bool session::send_all(const std::vector<uint8_t> &plain) {
    std::vector<uint8_t> rewritten;
    if (tds71_) rewritten = framed(tds71_->packets_of(plain));
    const std::vector<uint8_t> &b = tds71_ ? rewritten : plain;
    if (b.empty()) return true;
    if (capture_) captured_.insert(captured_.end(), b.begin(), b.end());
    if (tls_ == tls_stage::active) {
        if (!b.empty() && SSL_write(ssl_, b.data(), static_cast<int>(b.size())) <= 0) return false;
        if (!flush_tls()) return false;
    } else if (!send_raw(b)) {
        return false;
    }
    track_out(b);
    return true;
}

bool session::send_raw(const std::vector<uint8_t> &b) {
    size_t pos = 0;
    while (pos < b.size()) {
        ssize_t n = ::send(c_.fd, b.data() + pos, b.size() - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pos += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The client is not reading: wait for room, still noticing a close or a stop.
            pollfd fds[2] = {{c_.fd, POLLOUT, 0}, {s_.wake[0], POLLIN, 0}};
            if (poll(fds, 2, 50) > 0 && fds[1].revents) {
                stop_ = true;
                return false;
            }
            if (!pump(0)) return false;
            continue;
        }
        // EPIPE or ECONNRESET: the client has gone. Read to the EOF so it is recorded.
        while (pump(50)) {
        }
        return false;
    }
    return true;
}

void session::track_out(const std::vector<uint8_t> &b) {
    for (size_t i = 0; i < b.size();) {
        if (out_left_ > 0) {
            size_t k = std::min(out_left_, b.size() - i);
            out_left_ -= k;
            i += k;
            continue;
        }
        out_hdr_[out_hdr_len_++] = b[i++];
        if (out_hdr_len_ == 8) {
            uint16_t len = rd16be(out_hdr_ + 2);
            out_left_ = len >= 8 ? len - 8u : 0;
            out_last_eom_ = (out_hdr_[1] & 0x01) != 0;
            out_last_id_ = out_hdr_[6];
            out_hdr_len_ = 0;
        }
    }
}

// The session whose send_made maker runs on this thread, for attention_sent().
thread_local session *t_making = nullptr;

bool session::attention_waiting() {
    pump(0);
    return stop_ || eof_ || (!in_.empty() && in_[0] == 0x06);
}

// An ATTENTION at the front of the unread bytes is taken and recorded.
bool session::take_attention() {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    size_t np = 0, used = 0;
    if (in_.empty() || in_[0] != 0x06) return false;
    if (take_message(in_.data(), in_.size(), type, payload, np, used) != 1) return false;
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(used));
    request r;
    r.type = type;
    r.payload = std::move(payload);
    r.npackets = np;
    record(std::move(r));
    return true;
}

// After an ATTENTION cut a plan: the plan's on_cut tokens end its answer
// (continuing a message it began, or as the whole answer when nothing was
// sent yet); without them a begun message ends with a DONE. False when the
// answer stopped inside a packet (it cannot be ended well: the connection
// closes) or the send failed.
bool session::end_cut_answer() {
    if (mid_message() && !at_packet_boundary()) return false;
    std::vector<uint8_t> tail = cut_tail_;
    if (tail.empty()) {
        if (!mid_message()) return true;
        tail = done();
    }
    std::vector<uint8_t> wire = framed(packets(tail));
    if (mid_message()) {
        // The packet ids count on from the message's last packet (MS-TDS 2.2.3.1.5).
        uint8_t id = out_last_id_;
        for (size_t at = 0; at + 8 <= wire.size();) {
            wire[at + 6] = ++id;
            at += static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        }
    }
    return send_all(wire);
}

session::outcome session::check() {
    pump(0);
    if (stop_) return stopping;
    if (eof_) return client_closed;
    if (take_attention()) return attention;
    return finished;
}

// A plan whose last step is an expand goes on with the steps it makes in
// place of the plan, not inside it: a batch of many statements does not
// nest one call per statement.
session::outcome session::perform(const plan &first) {
    plan rest;
    const plan *p = &first;
    for (;;) {
        std::function<plan()> then;
        outcome o = perform_steps(*p, then);
        if (o != finished || !then) return o;
        plan next = then();
        rest = std::move(next);
        p = &rest;
    }
}

session::outcome session::perform_steps(const plan &p, std::function<plan()> &then) {
    for (const step &st : p) {
        outcome o = check();
        if (o != finished) return o;
        switch (st.k) {
            case step::send:
            {
                // A prepared answer is sent as it is unless it must be cut
                // to another packet size: no copy per request.
                const std::vector<uint8_t> &b = st.shared ? *st.shared : st.bytes;
                bool sent = logged_in_ && s_.owner->answer_packet_size > 0 ? send_all(framed(b)) : send_all(b);
                if (!sent) return stop_ ? stopping : client_closed;
            }
                break;
            case step::sleep:
            case step::wait: {
                auto t0 = clock_type::now();
                for (;;) {
                    if (st.k == step::wait && st.until && st.until()) break;
                    int64_t left = st.ms - ms_since(t0);
                    if (left <= 0) break;
                    pump(static_cast<int>(std::min<int64_t>(left, st.k == step::wait ? 5 : 50)));
                    o = check();
                    if (o != finished) return o;
                }
                break;
            }
            case step::close:
                return server_closes;
            case step::silent:
                while (pump(-1)) in_.clear();
                return stop_ ? stopping : client_closed;
            case step::call:
                if (st.fn) st.fn();
                break;
            case step::send_made: {
                if (!st.make) break;
                session *outer = t_making;
                t_making = this;
                std::vector<uint8_t> made = st.make();
                t_making = outer;
                // A maker that stopped for an ATTENTION made nothing: the cut follows now.
                if (made.empty()) {
                    o = check();
                    if (o != finished) return o;
                    break;
                }
                if (!send_all(framed(made))) return stop_ ? stopping : client_closed;
                break;
            }
            case step::expand:
                if (st.more && &st == &p.back()) {
                    then = st.more;
                } else if (st.more) {
                    o = perform(st.more());
                    if (o != finished) return o;
                }
                break;
            case step::on_cut:
                cut_tail_ = st.bytes;
                break;
        }
    }
    return finished;
}

void session::record(request r) {
    r.conn = c_.index;
    {
        std::lock_guard<std::mutex> g(s_.mu);
        if (r.type == 0x10) s_.any_login = true;
        s_.n_reqs++;
        if (s_.owner->keep_records) s_.reqs.push_back(std::move(r));
    }
    s_.cv.notify_all();
}

// Picks the hook for a decoded request. phase: 0 before anything, 1 after a
// PRELOGIN, 2 after a LOGIN7. Requests out of that order close the
// connection, as a real server does (close_after set, the reason logged).
plan session::choose(const request &r, int &phase, bool &close_after) {
    server &o = *s_.owner;
    auto use = [&](const std::function<plan(const request &)> &hook,
                   plan (*fallback)(server &, const request &)) {
        return hook ? hook(r) : fallback(o, r);
    };
    switch (r.type) {
        case 0x12:
            if (phase != 0) break;  // a second PRELOGIN would carry a TLS handshake: not served
            phase = 1;
            return use(o.on_prelogin, [](server &sv, const request &rq) {
                return answer(prelogin_answer(negotiate_encryption(rq.encryption, sv.encryption)));
            });
        case 0x10: {
            if (phase == 2) break;
            phase = 2;
            return use(o.on_login, [](server &sv, const request &rq) {
                if (rq.user == sv.expected_user && rq.password == sv.expected_password)
                    return answer(login_ok());
                plan p = answer(login_failed(rq.user));
                p.push_back(do_close());
                return p;
            });
        }
        case 0x11:
            if (phase != 2 || !o.on_sspi) break;
            return o.on_sspi(r);
        case 0x01:
            if (phase != 2) break;
            return use(o.on_batch, [](server &, const request &) { return answer(done(0, 0, 0)); });
        case 0x06:
            if (phase != 2) break;
            return use(o.on_attention,
                       [](server &, const request &) { return answer(done(DONE_ATTN)); });
        default:
            if (phase != 2) break;
            return use(o.on_other, [](server &, const request &) { return answer(done()); });
    }
    close_after = true;
    char hex[8];
    snprintf(hex, sizeof hex, "0x%02X", r.type);
    const char *why = r.type == 0x12   ? "PRELOGIN after the pre-login phase"
                      : r.type == 0x10 ? "LOGIN7 after a login"
                                       : nullptr;
    s_.log("closing connection " + std::to_string(c_.index) + ": " +
           (why ? std::string(why) : std::string("message type ") + hex + " before the login"));
    return {};
}

void session::run() {
    int phase = 0;
    // A connection that opens with a TLS handshake record is TDS 8.0.
    while (in_.empty())
        if (!pump(-1)) return;
    if (in_[0] == 0x16) {
        if (!strict_handshake()) return;
    } else if (s_.owner->strict_only) {
        refuse("a clear PRELOGIN to a server that accepts only strict (TDS 8.0) encryption");
        return;
    }
    for (;;) {
        uint8_t type = 0;
        request r;
        size_t used = 0;
        int got;
        std::string why;
        while ((got = take_message(in_.data(), in_.size(), type, r.payload, r.npackets, used,
                                   &why)) == 0)
            if (!pump(-1)) return;
        if (got < 0) {  // malformed framing: close
            s_.log("closing connection " + std::to_string(c_.index) + ": " + why);
            return;
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(used));
        if (tls_ == tls_stage::wrapped || kind_ == tls_kind::due) {
            // TLS was due: the handshake inside PRELOGIN packets, nothing else.
            if (type == 0x12 && tls_ == tls_stage::wrapped) {
                if (!wrapped_handshake(r.payload)) return;
                continue;
            }
            refuse(type == 0x10 ? "LOGIN7 in clear where TLS was due"
                                : "a clear message where the TLS handshake was due");
            return;
        }
        r.type = type;
        r.conn = c_.index;
        r.encrypted = tls_ == tls_stage::active;
        if (type == 0x10 && ssl_ != nullptr && tls_ == tls_stage::active) {
            // RFC 5929 3.1: the first Finished of the handshake; the
            // client's in a full one, ours in a resumed one. TLS 1.2 only.
            tls_version_ = SSL_get_version(ssl_);
            if (SSL_version(ssl_) == TLS1_2_VERSION) {
                uint8_t fin[64];
                size_t n = SSL_session_reused(ssl_) ? SSL_get_finished(ssl_, fin, sizeof fin)
                                                    : SSL_get_peer_finished(ssl_, fin, sizeof fin);
                if (n <= sizeof fin) tls_unique_.assign(fin, fin + n);
            }
        }
        r.tls_unique = tls_unique_;
        r.tls_version = tls_version_;
        const char *bad = nullptr;
        if (type == 0x12 && !decode_prelogin(r)) bad = "malformed PRELOGIN option table";
        if (type == 0x10 && !decode_login7(r)) bad = "malformed LOGIN7 (lengths or offsets)";
        if (type == 0x01 && !decode_batch(r, tds71_ != nullptr)) bad = "malformed SQL batch (headers or text)";
        if (type == 0x11) r.sspi = r.payload;
        record(r);
        if (bad) {
            s_.log("closing connection " + std::to_string(c_.index) + ": " + bad);
            return;
        }
        bool close_after = false;
        plan p = choose(r, phase, close_after);
        if (close_after) return;
        if (type == 0x10 && r.tds_version < 0x72000000) {
            tds71_ = std::make_unique<tds71_rewriter>();
            say("TDS 7.1 login: answers in TDS 7.1's token forms");
        }
        if (type == 0x10) {
            say(std::string("encryption ") + tls_kind_name(kind_) +
                (ssl_ ? std::string(" (") + SSL_get_version(ssl_) + ")" : std::string()) +
                (r.encrypted ? ", LOGIN7 encrypted" : ", LOGIN7 in clear"));
            if (kind_ == tls_kind::login) {
                // Login only: the answer and everything after it are clear.
                SSL_free(ssl_);
                ssl_ = nullptr;
                tls_ = tls_stage::none;
            }
        }
        const bool prelogin = type == 0x12 && kind_ != tls_kind::strict;
        cut_tail_.clear();
        capture_ = prelogin;
        captured_.clear();
        outcome out = perform(p);
        capture_ = false;
        if (prelogin && out == finished) {
            // Our own answer's ENCRYPTION value decides, as on a real server.
            kind_ = tls_for_answer(r.encryption, answer_encryption(captured_));
            if (kind_ == tls_kind::login || kind_ == tls_kind::session) {
                if (!start_ssl(s_.tls.prelogin)) return;
                tls_ = tls_stage::wrapped;
            }
        }
        if (type == 0x10) logged_in_ = true;
        if (out == attention || out == client_closed) {
            std::lock_guard<std::mutex> g(s_.mu);
            s_.n_plans_cut++;
        }
        if (out == attention) {
            // End the interrupted answer, then acknowledge in a message of its own.
            if (!end_cut_answer()) return;
            request a;
            a.type = 0x06;
            a.conn = c_.index;
            server &o = *s_.owner;
            out = perform(o.on_attention ? o.on_attention(a) : answer(done(DONE_ATTN)));
        }
        if (out != finished) return;
    }
}

}  // namespace

bool attention_sent() { return t_making != nullptr && t_making->attention_waiting(); }

void server::impl::serve(const std::shared_ptr<conn_state> &c) {
    bool by_client;
    {
        session ss(*this, *c);
        ss.run();
        by_client = ss.client_closed_it();
    }
    if (owner->on_close) owner->on_close(c->index);
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
    log("connection " + std::to_string(c->index) +
        (by_client ? " closed by the client" : " closed"));
    {
        std::lock_guard<std::mutex> g(mu);
        if (by_client) n_closed_by_client++;
        c->finished = true;
    }
    cv.notify_all();
}

namespace {

std::string address_text(const sockaddr_storage &a, bool with_port) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return with_port ? std::string(host) + ":" + std::to_string(port) : host;
    }
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return with_port ? "[" + std::string(host) + "]:" + std::to_string(port) : host;
}

}  // namespace

void server::impl::accept_loop(const std::shared_ptr<impl> &self) {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int rc = poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || fds[1].revents) return;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &plen,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: let the backlog wait a little rather than spin.
            if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 50);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<conn_state>();
        c->fd = fd;
        c->peer = address_text(peer, true);
        std::vector<std::shared_ptr<conn_state>> done_conns;
        {
            std::lock_guard<std::mutex> g(mu);
            // Finished connections are joined here, so a long-running server
            // does not keep one ended thread per client it ever had.
            for (auto it = conns.begin(); it != conns.end();) {
                if ((*it)->finished) {
                    done_conns.push_back(*it);
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            c->index = n_conns++;
            conns.push_back(c);
            if (owner->keep_records) received.emplace_back();
        }
        for (auto &d : done_conns) d->th.join();  // they have set finished: only returning
        log("connection " + std::to_string(c->index) + " accepted from " + c->peer);
        std::lock_guard<std::mutex> g(mu);
        try {
            c->th = std::thread([self, c] { self->serve(c); });
        } catch (const std::system_error &) {
            // No thread for it: refuse the client instead of ending the process.
            conns.pop_back();
            close(fd);
            log("closing connection " + std::to_string(c->index) + ": no thread to serve it");
            continue;
        }
        cv.notify_all();
    }
}

void server::impl::do_stop() {
    std::lock_guard<std::mutex> life(life_mu);
    if (!started || stopped) return;
    stopped = true;
    stopping.store(true, std::memory_order_relaxed);
    ssize_t w = write(wake[1], "x", 1);
    (void)w;
    if (acceptor.joinable()) acceptor.join();
    // Every connection thread polls the wake-up pipe, so this is quick; the
    // deadline only keeps a hook that never returns from hanging the caller.
    std::vector<std::shared_ptr<conn_state>> cs;
    {
        std::unique_lock<std::mutex> g(mu);
        cs = conns;
        cv.wait_for(g, std::chrono::seconds(10), [&] {
            for (auto &c : cs)
                if (!c->finished) return false;
            return true;
        });
    }
    bool all_done = true;
    for (auto &c : cs) {
        bool fin;
        {
            std::lock_guard<std::mutex> g(mu);
            fin = c->finished;
        }
        if (fin) {
            c->th.join();
        } else {
            fprintf(stderr, "tds test server: connection %zu did not stop in time; left running\n",
                    c->index);
            c->th.detach();
            all_done = false;
        }
    }
    close(listen_fd);
    listen_fd = -1;
    if (all_done) {
        close(wake[0]);
        close(wake[1]);
        wake[0] = wake[1] = -1;
    }
}

// ---------------------------------------------------------------- server

server::server(bool start_now) : d_(std::make_shared<impl>()) {
    d_->owner = this;
    on_prelogin = [this](const request &r) {
        return answer(prelogin_answer(negotiate_encryption(r.encryption, encryption)));
    };
    on_login = [this](const request &r) {
        if (r.user == expected_user && r.password == expected_password) return answer(login_ok());
        plan p = answer(login_failed(r.user));
        p.push_back(do_close());
        return p;
    };
    on_batch = [](const request &) { return answer(done(0, 0, 0)); };
    on_attention = [](const request &) { return answer(done(DONE_ATTN)); };
    on_other = [](const request &) { return answer(done()); };
    if (start_now) start();
}

server::~server() { stop(); }

bool server::start() {
    std::lock_guard<std::mutex> life(d_->life_mu);
    if (d_->started) return d_->listen_fd >= 0;
    d_->started = true;
    sockaddr_storage a{};
    socklen_t alen = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    if (inet_pton(AF_INET, listen_address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(listen_port);
        alen = sizeof *v4;
    } else if (inet_pton(AF_INET6, listen_address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(listen_port);
        alen = sizeof *v6;
    } else {
        fprintf(stderr, "tds test server: '%s' is not a numeric IPv4 or IPv6 address\n",
                listen_address.c_str());
        return false;
    }
    int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || pipe2(d_->wake, O_CLOEXEC) != 0) {
        perror("tds test server: socket/pipe");
        if (fd >= 0) close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), alen) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        fprintf(stderr, "tds test server: cannot listen on %s port %u: %s\n",
                listen_address.c_str(), listen_port, strerror(errno));
        close(fd);
        close(d_->wake[0]);
        close(d_->wake[1]);
        d_->wake[0] = d_->wake[1] = -1;
        return false;
    }
    std::string why;
    if (!d_->tls.load(identity, why)) {
        fprintf(stderr, "tds test server: TLS: %s\n", why.c_str());
        close(fd);
        close(d_->wake[0]);
        close(d_->wake[1]);
        d_->wake[0] = d_->wake[1] = -1;
        return false;
    }
    d_->listen_fd = fd;
    d_->bound_port = a.ss_family == AF_INET ? ntohs(v4->sin_port) : ntohs(v6->sin6_port);
    d_->bound_address = address_text(a, false);
    auto self = d_;
    d_->acceptor = std::thread([self] { self->accept_loop(self); });
    return true;
}

void server::stop() { d_->do_stop(); }

std::function<void()> server::stop_handle() const {
    std::weak_ptr<impl> w = d_;
    return [w] {
        if (auto s = w.lock()) s->do_stop();
    };
}

uint16_t server::port() const { return d_->bound_port; }

std::string server::address() const { return d_->bound_address; }

std::string server::certificate_pem() const { return d_->tls.identity.cert_pem; }

std::vector<request> server::requests() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->reqs;
}

std::vector<std::string> server::statements() const {
    std::lock_guard<std::mutex> g(d_->mu);
    std::vector<std::string> out;
    for (const request &r : d_->reqs)
        if (r.type == 0x01) out.push_back(r.sql);
    return out;
}

std::vector<uint8_t> server::received_bytes(size_t conn_index) const {
    std::lock_guard<std::mutex> g(d_->mu);
    return conn_index < d_->received.size() ? d_->received[conn_index] : std::vector<uint8_t>{};
}

size_t server::connections() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->n_conns;
}

size_t server::closed_by_client() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->n_closed_by_client;
}

bool server::wait_closed_by_client(size_t n, int deadline_ms) const {
    std::unique_lock<std::mutex> g(d_->mu);
    return d_->cv.wait_for(g, std::chrono::milliseconds(deadline_ms),
                           [&] { return d_->n_closed_by_client >= n; });
}

bool server::wait_requests(size_t n, int deadline_ms) const {
    std::unique_lock<std::mutex> g(d_->mu);
    return d_->cv.wait_for(g, std::chrono::milliseconds(deadline_ms),
                           [&] { return d_->n_reqs >= n; });
}

bool server::saw_login() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->any_login;
}

size_t server::plans_cut() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->n_plans_cut;
}

sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

int serve_until_stopped(server &srv, const sigset_t &stop_signals) {
    if (!srv.start()) return 1;
    printf("listening on 127.0.0.1:%u\n", srv.port());
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    srv.stop();
    return 0;
}

}  // namespace tsrv
