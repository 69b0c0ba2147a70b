// Scripted TDS test server: its own wire encoders and decoders, a loopback
// listener that records what clients send, and hooks that script the answers.
// It never includes or reuses the client library's code, so a fault in the
// client cannot hide behind the same fault in the server.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsrv {

// ---------------------------------------------------------------- wire bytes

// Little writer for wire bytes. Invalid UTF-8 input becomes U+FFFD.
struct writer {
    std::vector<uint8_t> b;
    writer &u8(uint8_t);
    writer &u16le(uint16_t);
    writer &u16be(uint16_t);
    writer &u32le(uint32_t);
    writer &u32be(uint32_t);
    writer &u64le(uint64_t);
    writer &raw(const std::vector<uint8_t> &);
    writer &raw(const void *, size_t);
    writer &ucs2(const std::string &utf8);        // UCS-2LE, surrogate pairs above U+FFFF
    writer &b_varchar(const std::string &utf8);   // 1-byte length in UCS-2 code units + UCS-2
    writer &us_varchar(const std::string &utf8);  // 2-byte length in UCS-2 code units + UCS-2
};

// UCS-2LE (with surrogate pairs) to UTF-8; n is in bytes, an odd last byte is
// ignored, a lone surrogate becomes U+FFFD.
std::string ucs2_to_string(const uint8_t *p, size_t n);
std::vector<uint8_t> ucs2(const std::string &utf8);

// ---------------------------------------------------------------- tokens
// MS-TDS 2.2.7; each function returns the token's bytes including its type byte.

constexpr uint16_t DONE_FINAL = 0x0000, DONE_MORE = 0x0001, DONE_ERROR = 0x0002,
                   DONE_INXACT = 0x0004, DONE_COUNT = 0x0010, DONE_ATTN = 0x0020;
constexpr uint16_t CURCMD_SELECT = 0x00C1;

// The server name that INFO and ERROR tokens carry.
inline const std::string default_server_name = "SQLSIM01";

// MS-TDS 2.2.7.13 INFO (0xAB) and 2.2.7.10 ERROR (0xAA).
std::vector<uint8_t> info(int32_t number, const std::string &text, uint8_t cls = 0,
                          uint8_t state = 1, const std::string &server_name = default_server_name,
                          const std::string &proc = "", uint32_t line = 1);
std::vector<uint8_t> error(int32_t number, const std::string &text, uint8_t cls = 16,
                           uint8_t state = 1, const std::string &server_name = default_server_name,
                           const std::string &proc = "", uint32_t line = 1);
// MS-TDS 2.2.7.6-2.2.7.8: 13 bytes each, 8-byte row count.
std::vector<uint8_t> done(uint16_t status = 0, uint16_t curcmd = 0, uint64_t rows = 0);      // 0xFD
std::vector<uint8_t> doneproc(uint16_t status = 0, uint16_t curcmd = 0, uint64_t rows = 0);  // 0xFE
std::vector<uint8_t> doneinproc(uint16_t status = 0, uint16_t curcmd = 0,
                                uint64_t rows = 0);  // 0xFF
// MS-TDS 2.2.7.14 LOGINACK: interface 1, the version most significant byte
// first, the program name padded with two NUL characters, then the server's
// major, minor and build number (build high byte first).
std::vector<uint8_t> loginack(uint32_t tds_version_be = 0x74000004,
                              const std::string &prog = "Microsoft SQL Server", uint8_t major = 16,
                              uint8_t minor = 0, uint16_t build = 4135);
// MS-TDS 2.2.7.9 ENVCHANGE.
std::vector<uint8_t> env_database(const std::string &new_db, const std::string &old_db);  // type 1
std::vector<uint8_t> env_language(const std::string &new_lang = "us_english",
                                  const std::string &old_lang = "");  // type 2
std::vector<uint8_t> env_packet_size(const std::string &new_size = "4096",
                                     const std::string &old_size = "4096");  // type 4
std::vector<uint8_t> env_collation();  // type 7: 09 04 D0 00 34, no old value
// Type 20, routing (sent by cloud gateways in the login answer): TCP to
// server:port.
std::vector<uint8_t> env_routing(const std::string &server, uint16_t port);
// Types 8 (begin: the new descriptor), 9 (commit) and 10 (rollback: the
// descriptor that ended), each value an 8-byte B_VARBYTE.
std::vector<uint8_t> env_transaction(uint8_t type, uint64_t descriptor);
// MS-TDS 2.2.7.16 RETURNSTATUS (0x79).
std::vector<uint8_t> returnstatus(int32_t value);

// ---------------------------------------------------------------- result sets

// One column of a COLMETADATA (MS-TDS 2.2.7.4). type_info = type code + its
// TYPE_INFO bytes; flags 0x0001 = nullable.
struct column {
    std::string name;
    std::vector<uint8_t> type_info;
    uint16_t flags = 0x0001;
};
column col_nvarchar(const std::string &name,
                    uint16_t max_bytes = 256);  // 0xE7, collation 09 04 D0 00 34
column col_nchar(const std::string &name, uint16_t max_bytes = 20);             // 0xEF
column col_varchar(const std::string &name, uint16_t max_bytes = 256);          // 0xA7
column col_char(const std::string &name, uint16_t max_bytes = 10);              // 0xAF
column col_varbinary(const std::string &name, uint16_t max_bytes = 8000);      // 0xA5 (0xFFFF: MAX)
column col_binary(const std::string &name, uint16_t bytes = 16);               // 0xAD
column col_intn(const std::string &name, uint8_t len = 4);                      // 0x26
column col_int4(const std::string &name);                                       // 0x38
column col_decimal(const std::string &name, uint8_t precision, uint8_t scale);  // 0x6A
column col_numeric(const std::string &name, uint8_t precision, uint8_t scale);  // 0x6C
column col_bitn(const std::string &name);                                       // 0x68, length 1
column col_fltn(const std::string &name, uint8_t len = 8);                      // 0x6D
column col_moneyn(const std::string &name, uint8_t len = 8);                    // 0x6E
column col_datetimen(const std::string &name, uint8_t len = 8);                 // 0x6F
column col_guid(const std::string &name);                                       // 0x24, length 16
column col_date(const std::string &name);                                       // 0x28
column col_time(const std::string &name, uint8_t scale = 7);                    // 0x29
column col_datetime2(const std::string &name, uint8_t scale = 7);               // 0x2A
column col_datetimeoffset(const std::string &name, uint8_t scale = 7);          // 0x2B

std::vector<uint8_t> colmetadata(const std::vector<column> &);  // 0x81
std::vector<uint8_t> colmetadata_none();                        // 0x81 FF FF

// Values, encoded as they appear inside ROW (length prefix included).
std::vector<uint8_t> v_nvarchar(const std::string &utf8);
std::vector<uint8_t> v_null_nvarchar();                    // FF FF (also for varchar/char)
std::vector<uint8_t> v_varchar(const std::string &bytes);  // bytes as given (single-byte code page)
// A value of a (MAX) column as PLP (MS-TDS 2.2.5.2.3): the total length
// (or, with known_length false, the unknown length FFFFFFFFFFFFFFFE), the
// data in chunks of `chunk` bytes (the last may be shorter), a zero length.
std::vector<uint8_t> v_varbinary(const std::vector<uint8_t> &bytes);  // USHORTLEN, also binary
std::vector<uint8_t> v_plp(const std::vector<uint8_t> &data, size_t chunk, bool known_length = true);
std::vector<uint8_t> v_null_plp();  // FFFFFFFFFFFFFFFF
std::vector<uint8_t> v_intn(int64_t, uint8_t len = 4);
std::vector<uint8_t> v_null_intn();    // 00: every 1-byte-length type
std::vector<uint8_t> v_int4(int32_t);  // no length prefix
std::vector<uint8_t> v_bitn(bool);
std::vector<uint8_t> v_fltn(double, uint8_t len = 8);
// DECIMALN/NUMERICN: the unscaled value (value * 10^scale); the width follows
// from the column's precision (MS-TDS 2.2.5.5.1.3).
std::vector<uint8_t> v_decimal(int64_t unscaled, uint8_t precision);
std::vector<uint8_t> v_moneyn(int64_t ten_thousandths, uint8_t len = 8);
std::vector<uint8_t> v_datetimen(int32_t days_since_1900, uint32_t ticks_300ths);  // DATETIME
std::vector<uint8_t> v_guid(const std::vector<uint8_t> &sixteen_bytes);
std::vector<uint8_t> v_date(uint32_t days_since_0001);
std::vector<uint8_t> v_time(uint64_t units,
                            uint8_t scale = 7);  // units of 10^-scale s since midnight
std::vector<uint8_t> v_datetime2(uint64_t time_units, uint32_t days_since_0001, uint8_t scale = 7);

std::vector<uint8_t> row(const std::vector<std::vector<uint8_t>> &values);  // 0xD1 + values
// 0xD2 + null bitmap + the non-null values; a missing value is NULL.
std::vector<uint8_t> nbcrow(size_t ncols,
                            const std::vector<std::optional<std::vector<uint8_t>>> &values);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>>);  // concatenate

// ---------------------------------------------------------------- answers of a real server

// PRELOGIN answer (MS-TDS 2.2.6.5): VERSION 16.0.4135.0, ENCRYPTION (0..3, or
// -1: no ENCRYPTION option), INSTOPT 00, THREADID (length 0), MARS 00, FF.
std::vector<uint8_t> prelogin_answer(int encryption);
// The same with FEDAUTHREQUIRED (0x06, 1 byte) when fedauth_required is 0 or
// 1, and NONCEOPT (0x07) when nonce holds 32 bytes.
std::vector<uint8_t> prelogin_answer_fedauth(int encryption, int fedauth_required,
                                             const std::vector<uint8_t> &nonce);
// MS-TDS 2.2.7.22 SSPI (0xED): 2-byte length, then the security token.
std::vector<uint8_t> sspi_token(const std::vector<uint8_t> &token);
// MS-TDS 2.2.7.11 FEATUREEXTACK (0xAE) for FEDAUTH (0x02): its data (the
// nonce or nothing), then the terminator.
std::vector<uint8_t> featureextack_fedauth(const std::vector<uint8_t> &data);
// ENVCHANGE db, INFO 5701, collation, language, INFO 5703, LOGINACK, packet size, DONE.
std::vector<uint8_t> login_ok(const std::string &db = "master");
// login_ok() with a LOGINACK of another TDS version (0x71000001 for 7.1).
std::vector<uint8_t> login_ok_version(uint32_t tds_version_be, const std::string &db = "master");
// ERROR 18456 class 14 "Login failed for user 'NAME'." + DONE(DONE_ERROR).
std::vector<uint8_t> login_failed(const std::string &user);

// Packets (MS-TDS 2.2.3): cut a payload into packets of at most packet_size
// bytes (header included), SPID 51, packet id counting from 1, EOM only on
// the last; an empty payload is one header-only packet.
std::vector<uint8_t> packets(const std::vector<uint8_t> &payload, size_t packet_size = 4096,
                             uint8_t type = 0x04);
// The payload of wire's whole packets cut again into packets of packet_size,
// the end-of-message bit as the last packet had it; bytes that are not whole
// packets come back unchanged.
std::vector<uint8_t> reframe(const std::vector<uint8_t> &wire, size_t packet_size);
// wire (whole packets) with the end-of-message bit of its last packet
// cleared: a message that later bytes go on with.
std::vector<uint8_t> without_eom(std::vector<uint8_t> wire);
// One message whose pieces each begin a new packet (a server flushing as it
// works): returns the packets one by one, ids counting on across pieces, EOM
// only on the very last packet.
std::vector<std::vector<uint8_t>> packet_list(const std::vector<std::vector<uint8_t>> &pieces,
                                              size_t packet_size = 4096, uint8_t type = 0x04);

// ---------------------------------------------------------------- TLS

// A certificate (followed by any chain certificates) and its private key, PEM.
struct tls_identity {
    std::string cert_pem, key_pem;
};
struct identity_options {
    // Subject alternative names: DNS names, or IP addresses as IP SANs.
    std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
    std::string common_name;  // empty: the first name
    long not_before_s = -3600;  // validity, in seconds from now
    long not_after_s = 365L * 86400;
    const tls_identity *issuer = nullptr;  // null: self-signed
    bool ca = false;                       // a certificate authority (signs others)
};
// A new P-256 key and its certificate; empty texts when OpenSSL failed.
tls_identity make_identity(const identity_options &opts = {});

// MS-TDS 2.2.6.5: the ENCRYPTION value a server with the setting (0 OFF, 1 ON,
// 2 NOT_SUP, 3 REQ) answers to a client's offer (-1: none).
int negotiate_encryption(int client_offer, int server_setting);
// The ENCRYPTION value of a PRELOGIN answer given as wire bytes (packets), or -1.
int answer_encryption(const std::vector<uint8_t> &wire);

// ---------------------------------------------------------------- scripts

// What the server does, step by step, to answer one request.
struct step {
    enum kind { send, sleep, wait, close, silent, call, send_made, on_cut, expand } k = send;
    // send: raw wire bytes (already in packets). on_cut: the tokens (not in
    // packets) that end this request's answer when an ATTENTION cuts the
    // plan after this step, as a real server ends a statement it aborts.
    std::vector<uint8_t> bytes;
    int ms = 0;                   // sleep: milliseconds; wait: deadline in ms (then go on anyway)
    std::function<bool()> until;  // wait: polled every few ms until true or the deadline
    std::function<void()> fn;     // call: run on the connection's thread (recording, state changes)
    // send_made: run on the connection's thread when the step is reached; its
    // result (wire bytes, already in packets) is sent. For answers that depend
    // on what happened while the plan ran.
    std::function<std::vector<uint8_t>()> make;
    // expand: run on the connection's thread when the step is reached; the
    // steps it returns are performed in its place (a batch's next statement,
    // answered only once the statements before it have run).
    std::function<std::vector<step>()> more;
    // send: when set, these bytes are sent instead of `bytes`; one prepared
    // answer then serves every request without a copy.
    std::shared_ptr<const std::vector<uint8_t>> shared;
};
using plan = std::vector<step>;

step do_send(std::vector<uint8_t> wire);
step do_send_shared(std::shared_ptr<const std::vector<uint8_t>> wire);
step do_sleep(int ms);
step do_wait(std::function<bool()> until, int deadline_ms);
step do_close();
step do_silent();
step do_call(std::function<void()> fn);
step do_send_made(std::function<std::vector<uint8_t>()> make);
// While a send_made step's maker runs on a connection's thread: whether the
// client has sent an ATTENTION (or closed the connection) meanwhile. The
// ATTENTION is left for the plan: a maker that stops for it returns no
// bytes, and the plan is then cut and acknowledged as anywhere else, only
// after the maker has returned. False on any other thread.
bool attention_sent();
step do_expand(std::function<std::vector<step>()> more);
step do_on_cut(std::vector<uint8_t> tokens);

plan answer(const std::vector<uint8_t> &payload,
            size_t packet_size = 4096);  // one send step per packet
// The wire bytes up to the cut (a cut beyond the end sends everything), then close.
plan answer_cut(const std::vector<uint8_t> &payload, size_t cut_after_bytes,
                size_t packet_size = 4096);
// The wire bytes in TCP writes of `chunk` bytes with gap_ms between them
// (chunk 1 = one byte at a time): tests reassembly across partial reads.
plan answer_dribble(const std::vector<uint8_t> &payload, size_t chunk, int gap_ms = 1,
                    size_t packet_size = 4096);
// One message flushed piece by piece: each piece begins a new packet and
// gap_ms passes before every piece after the first.
plan answer_flushed(const std::vector<std::vector<uint8_t>> &pieces, int gap_ms,
                    size_t packet_size = 4096);
// Append the steps of b to a.
plan &operator+=(plan &a, const plan &b);

// ---------------------------------------------------------------- the server

// One request message as the server received it (packets joined).
struct request {
    uint8_t type = 0;  // 0x12, 0x10, 0x01, 0x06 ...
    std::vector<uint8_t> payload;
    size_t conn = 0;      // index of the connection, in accept order
    size_t npackets = 0;  // packets the message came in
    std::string sql;      // SQL batch: the UCS-2 text behind ALL_HEADERS
    int encryption = -1;  // PRELOGIN: the client's ENCRYPTION option value, -1 when absent
    bool encrypted = false;  // the message arrived inside TLS
    // LOGIN7 (MS-TDS 2.2.6.4), the password decoded from its obfuscation.
    std::string user, password, app_name, server_name, host_name, database, client_interface,
        language;
    uint32_t tds_version = 0;  // as the client sent it, read little-endian (0x74000004 for 7.4)
    uint32_t packet_size = 0;  // the packet size the client asks for
    uint8_t option_flags1 = 0, option_flags2 = 0, type_flags = 0, option_flags3 = 0;
    // LOGIN7 with fIntSecurity: the security token (ibSSPI, cbSSPI or
    // cbSSPILong); SSPI (0x11): the raw token.
    std::vector<uint8_t> sspi;
    // LOGIN7 FeatureExt FEDAUTH (security token library): the token, the
    // echo bit, the nonce when one was sent.
    bool fedauth = false, fedauth_echo = false;
    std::string access_token;
    std::vector<uint8_t> fedauth_nonce;
    int fedauth_required = -1;  // PRELOGIN: the client's FEDAUTHREQUIRED, -1 when absent
    // The connection's TLS channel as the login saw it: the tls-unique bytes
    // (RFC 5929; TLS 1.2 only) and the protocol ("TLSv1.2"); empty without TLS.
    std::vector<uint8_t> tls_unique;
    std::string tls_version;
};

// Listener on 127.0.0.1 (or listen_address). Set the hooks and fields before
// clients connect.
// Each connection gets a thread that reads whole messages, records them,
// asks the hook for a plan and performs it. A client close is noticed at
// any time, also in the middle of a plan; malformed client bytes close the
// connection; an ATTENTION during a plan cuts the plan short, ends the
// interrupted answer (with the plan's on_cut tokens when it has them, else a
// DONE when a message was begun) and is acknowledged in a message of its own.
// Message order enforced per connection: PRELOGIN (optional), LOGIN7, then
// batches; a LOGIN7 after a login, or a batch before it, closes the connection.
//
// TLS (OpenSSL), as a real server does it: the ENCRYPTION value of the
// PRELOGIN answer that was sent (whatever the hook made) decides with the
// client's offer. ENCRYPT_OFF to a client that can encrypt: the handshake
// inside PRELOGIN packets, the LOGIN7 inside TLS, then clear. ENCRYPT_ON or
// ENCRYPT_REQ: the same handshake, then TLS for every packet. A LOGIN7 in
// clear where TLS was due is refused (logged, the connection closed). A
// connection that opens with a TLS record is TDS 8.0 (strict): TLS first,
// ALPN tds/8.0, then PRELOGIN and LOGIN7 inside it. One log line per login
// says which way it came: "connection N: encryption MODE (TLSv1.2), LOGIN7
// encrypted" or "connection N: encryption none, LOGIN7 in clear".
struct server {
    std::function<plan(const request &)>
        on_prelogin;  // default: answer(prelogin_answer(negotiate_encryption(offer, encryption)))
    std::function<plan(const request &)>
        on_login;  // default: login_ok() for expected_user with
                   // expected_password, else login_failed(user), close
    std::function<plan(const request &)> on_batch;  // default: answer(done(0,0,0)) for any batch
    std::function<plan(const request &)> on_attention;  // default: answer(done(DONE_ATTN))
    std::function<plan(const request &)>
        on_other;  // RPC, transaction manager, bulk: answer(done())
    // A security token (0x11) of a login under way: null closes the
    // connection as an out-of-order message.
    std::function<plan(const request &)> on_sspi;
    // A connection has ended (closed by the client, by the server, or by
    // stop()): called once per connection with its index, on the
    // connection's thread after its last plan and before its socket is
    // closed, so a client that has seen the close finds the state dropped.
    // Per-connection tables forget the connection here, as a real server
    // rolls back the open transaction of a session that ends. Several
    // tables share it by wrapping the one already set (sim::install does).
    std::function<void(size_t conn)> on_close;
    std::string expected_user = "sa", expected_password = "fixture-pass";  // fixture credentials
    uint16_t listen_port = 0;                  // read by start(): 0 = the kernel's choice
    std::string listen_address = "127.0.0.1";  // read by start(): a numeric IPv4 or IPv6 address
    // Connection events, one line each, called from the server's threads (at
    // the same time from several): "connection N accepted from ADDR:PORT",
    // "closing connection N: WHY" when the client's bytes are malformed or out
    // of order, "connection N closed by the client", "connection N closed".
    std::function<void(const std::string &line)> on_log;
    // The server's encryption setting, answered by the default on_prelogin
    // through negotiate_encryption: 0 OFF, 1 ON, 2 NOT_SUP (the default), 3 REQ.
    int encryption = 0x02;
    bool strict_only = false;  // TDS 8.0 only: a clear PRELOGIN closes the connection
    tls_identity identity;     // read by start(); empty: a self-signed one (tls_identity{})
    // Above 0: every answer after the login answer goes out in packets of this
    // size (the size the login answer's ENVCHANGE announced), whatever the
    // plans' packets were.
    size_t answer_packet_size = 0;
    // false: requests and received bytes are not kept (a long-running server);
    // requests(), statements() and received_bytes() then answer empty.
    bool keep_records = true;

    explicit server(
        bool start_now = true);  // binds 127.0.0.1:listen_port, starts the accept thread
    ~server();                   // stop()
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    bool start();  // false (with a line on stderr) when binding failed; once only
    void stop();   // closes everything and joins the threads (bounded); idempotent
    // A callable that stops this server if it still exists (for owners of hooks
    // that may outlive or be outlived by it).
    std::function<void()> stop_handle() const;
    uint16_t port() const;
    std::string address() const;  // the bound address as text ("127.0.0.1", "::1")
    std::string certificate_pem() const;  // the certificate in use, after start()

    // Recorded, thread-safe accessors:
    std::vector<request> requests() const;        // every request of every connection, in order
    std::vector<std::string> statements() const;  // SQL texts of batches, in order
    std::vector<uint8_t> received_bytes(size_t conn_index) const;  // raw bytes the client sent
    size_t connections() const;                                    // accepted so far
    size_t closed_by_client() const;  // connections the client closed (EOF/reset seen)
    bool wait_closed_by_client(size_t n, int deadline_ms) const;
    bool wait_requests(size_t n, int deadline_ms) const;  // at least n requests received
    bool saw_login() const;                               // any LOGIN7 received
    size_t plans_cut() const;  // plans ended early by a client close or ATTENTION

    struct impl;

   private:
    std::shared_ptr<impl> d_;
};

// ---------------------------------------------------------------- SQL Server Browser

// SVR_RESP (MS-SQLR 2.2.5) for one instance: 0x05, 2-byte length, then
// "ServerName;S;InstanceName;I;IsClustered;No;Version;16.0.4135.4;tcp;PORT;;".
std::vector<uint8_t> browser_answer(const std::string &server, const std::string &instance, uint16_t port);

// A SQL Server Browser on UDP listen_address:listen_port (0: the kernel's
// choice): CLNT_UCAST_INST for a known instance (names compared without
// case) gets its SVR_RESP, CLNT_UCAST_EX the records of all; an unknown
// instance gets no answer. Set the fields before start().
class browser_responder {
   public:
    std::string server_name = "SQLSIM01";
    uint16_t listen_port = 0;
    std::string listen_address = "127.0.0.1";

    explicit browser_responder(std::map<std::string, uint16_t> instances, bool start_now = true);
    ~browser_responder();
    browser_responder(const browser_responder &) = delete;
    browser_responder &operator=(const browser_responder &) = delete;
    bool start();  // false (with a line on stderr) when binding failed
    void stop();   // idempotent
    uint16_t port() const { return port_; }
    size_t requests() const;  // datagrams received

   private:
    std::map<std::string, uint16_t> instances_;
    int fd_ = -1, wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread th_;
    mutable std::mutex mu_;
    size_t requests_ = 0;
    void serve();
};

// Blocks SIGTERM and SIGINT in the calling thread and returns that set for
// sigwait. Called before any thread starts, so every thread inherits the mask
// and only the sigwait of a server program sees the stop signals.
sigset_t block_stop_signals();

// Starts srv, prints "listening on 127.0.0.1:PORT" (the line test harnesses
// wait for), waits for one of stop_signals and stops it: the exit status of
// a server program (1 when it could not start).
int serve_until_stopped(server &srv, const sigset_t &stop_signals);

}  // namespace tsrv
