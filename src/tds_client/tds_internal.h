// Internal declarations of the TDS client: constants named after MS-TDS, the
// transport, the text converters, the value decoder and the pure codecs.
// Nothing here is exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/utf8.h"
#include "tds_client.h"
#include "tds_client/tds_codes.h"
#include "tds_client/tds_trace.h"

#define TDS_API extern "C" __attribute__((visibility("default")))

namespace tds {

// MS-TDS 2.2.3.1.1: packet types.
constexpr uint8_t PKT_SQL_BATCH = 0x01;
constexpr uint8_t PKT_REPLY = 0x04;
constexpr uint8_t PKT_ATTENTION = 0x06;
constexpr uint8_t PKT_LOGIN7 = 0x10;
constexpr uint8_t PKT_SSPI = 0x11;  // a security token of a Windows login, raw
constexpr uint8_t PKT_PRELOGIN = 0x12;
constexpr uint8_t STATUS_EOM = 0x01;

constexpr size_t HEADER_LEN = 8;
constexpr size_t PACKET_SIZE = 4096;
constexpr size_t MAX_PAYLOAD = PACKET_SIZE - HEADER_LEN;  // 4088

// MS-TDS 2.2.7: token codes.
constexpr uint8_t TOKEN_RETURNSTATUS = 0x79;
constexpr uint8_t TOKEN_COLMETADATA = 0x81;
constexpr uint8_t TOKEN_ORDER = 0xA9;
constexpr uint8_t TOKEN_ERROR = 0xAA;
constexpr uint8_t TOKEN_INFO = 0xAB;
constexpr uint8_t TOKEN_RETURNVALUE = 0xAC;
constexpr uint8_t TOKEN_LOGINACK = 0xAD;
constexpr uint8_t TOKEN_ROW = 0xD1;
constexpr uint8_t TOKEN_NBCROW = 0xD2;
constexpr uint8_t TOKEN_ENVCHANGE = 0xE3;
constexpr uint8_t TOKEN_SSPI = 0xED;
constexpr uint8_t TOKEN_FEATUREEXTACK = 0xAE;
constexpr uint8_t TOKEN_DONE = 0xFD;
constexpr uint8_t TOKEN_DONEPROC = 0xFE;
constexpr uint8_t TOKEN_DONEINPROC = 0xFF;

// MS-TDS 2.2.5.4: data type codes.
constexpr uint8_t TYPE_IMAGE = 0x22;
constexpr uint8_t TYPE_TEXT = 0x23;
constexpr uint8_t TYPE_GUID = 0x24;
constexpr uint8_t TYPE_INTN = 0x26;
constexpr uint8_t TYPE_DATEN = 0x28;
constexpr uint8_t TYPE_TIMEN = 0x29;
constexpr uint8_t TYPE_DATETIME2N = 0x2A;
constexpr uint8_t TYPE_DATETIMEOFFSETN = 0x2B;
constexpr uint8_t TYPE_INT1 = 0x30;
constexpr uint8_t TYPE_BIT = 0x32;
constexpr uint8_t TYPE_INT2 = 0x34;
constexpr uint8_t TYPE_INT4 = 0x38;
constexpr uint8_t TYPE_DATETIM4 = 0x3A;
constexpr uint8_t TYPE_FLT4 = 0x3B;
constexpr uint8_t TYPE_MONEY = 0x3C;
constexpr uint8_t TYPE_DATETIME = 0x3D;
constexpr uint8_t TYPE_FLT8 = 0x3E;
constexpr uint8_t TYPE_SSVARIANT = 0x62;
constexpr uint8_t TYPE_NTEXT = 0x63;
constexpr uint8_t TYPE_BITN = 0x68;
constexpr uint8_t TYPE_DECIMALN = 0x6A;
constexpr uint8_t TYPE_NUMERICN = 0x6C;
constexpr uint8_t TYPE_FLTN = 0x6D;
constexpr uint8_t TYPE_MONEYN = 0x6E;
constexpr uint8_t TYPE_DATETIMN = 0x6F;
constexpr uint8_t TYPE_MONEY4 = 0x7A;
constexpr uint8_t TYPE_INT8 = 0x7F;
constexpr uint8_t TYPE_BIGVARBIN = 0xA5;
constexpr uint8_t TYPE_BIGVARCHR = 0xA7;
constexpr uint8_t TYPE_BIGBINARY = 0xAD;
constexpr uint8_t TYPE_BIGCHAR = 0xAF;
constexpr uint8_t TYPE_NVARCHAR = 0xE7;
constexpr uint8_t TYPE_NCHAR = 0xEF;
constexpr uint8_t TYPE_UDT = 0xF0;
constexpr uint8_t TYPE_XML = 0xF1;

constexpr int32_t MAX_KIND = 0xFFFF;  // declared length of the (MAX) kinds

// MS-TDS 2.2.6.5: PRELOGIN option tokens and encryption values.
constexpr uint8_t PRELOGIN_VERSION = 0x00;
constexpr uint8_t PRELOGIN_ENCRYPTION = 0x01;
constexpr uint8_t PRELOGIN_FEDAUTHREQUIRED = 0x06;
constexpr uint8_t PRELOGIN_NONCEOPT = 0x07;
constexpr uint8_t PRELOGIN_TERMINATOR = 0xFF;
constexpr uint8_t ENCRYPT_OFF = 0x00;
constexpr uint8_t ENCRYPT_ON = 0x01;
constexpr uint8_t ENCRYPT_NOT_SUP = 0x02;
constexpr uint8_t ENCRYPT_REQ = 0x03;

constexpr size_t PRELOGIN_LEN = 18;
constexpr size_t PRELOGIN_FEDAUTH_LEN = 24;  // with FEDAUTHREQUIRED
constexpr size_t LOGIN7_FIXED_LEN = 94;
// The longest LOGIN7 request: the fixed part and every block at its capacity
// (host name, user, password, application name twice, server, language,
// database).
constexpr size_t LOGIN7_MAX_LEN = LOGIN7_FIXED_LEN + 64 + 256 + 512 + 2 * 64 + 256 + 20 + 256;
constexpr int DEFAULT_LOGIN_TIMEOUT_MS = 15000;
constexpr int DEFAULT_PORT = 1433;
constexpr int POLL_SLICE_MS = 100;  // cancel is looked at between slices
constexpr int DEFAULT_CANCEL_TIMEOUT_MS = 5000;  // for the server's acknowledgement of a cancel
// A cancel flag of this value (a session being freed) closes at once,
// without waiting for the server's acknowledgement.
constexpr int32_t CANCEL_NO_WAIT = 2;

}  // namespace tds

// ---- error text -----------------------------------------------------------

// Stores text as the record's error, cut to 511 bytes on a UTF-8 character
// boundary; always terminated. code (tds_codes.h) is what the failure is;
// the calling thread keeps it for the record (tds_last_failure), with no
// server error number: this failure is the client's own.
void set_err(tds_conn *conn, tds_code code, const char *text);

// set_err for a failure the server reported: number and class are those of
// its first ERROR token, kept for the calling thread.
void set_server_err(tds_conn *conn, tds_code code, const char *text, int32_t number, int32_t cls);

// Puts back a failure saved with tds_last_failure and its text, after
// reads that may have failed on their own (draining an answer).
void restore_failure(tds_conn *conn, const char *text, tds_failure f);

// ---- transport: packet framing over the streams of tds_stream.h ------------

// Monotonic milliseconds.
int64_t tds_clock_ms();

// The byte streams beneath the framing: tds_deadline, stream_* functions.
#include "tds_client/tds_stream.h"

// Reads exactly count bytes. Fails with "cancelled" while *cancel is set
// (looked at before every read and between poll slices of about 100 ms, so
// a silent server cannot hold a cancelled read), with the deadline's text
// once it has passed, and "socket read failed" on close or error. EINTR is
// retried. A count of 0 returns 0 at once.
int io_read_full_until(tds_conn *conn, uint8_t *dst, uint64_t count, const tds_deadline *dl);
int io_read_full(tds_conn *conn, uint8_t *dst, uint64_t count);

// Writes exactly count bytes ("socket write failed"); never raises SIGPIPE.
int io_write_full(tds_conn *conn, const uint8_t *src, uint64_t count);

// State of a connection that the public record has no field for (its
// layout is fixed): it lives at the front of the receive buffer's heap
// block, just before buf, so it comes with the buffer of the login answer
// and goes with tds_close. 64 bytes, so buf keeps the block's alignment.
struct tds_conn_ext {
    uint32_t packet_size;  // set by the server at login (512..32767); 0: 4096
    int32_t wake_fd;       // above 0: readable once a cancel is raised (tds_set_wake_fd)
    uint64_t ahead_at;     // wire bytes read ahead of the framing: buf[ahead_at, ahead_end),
    uint64_t ahead_end;    // never below len; empty when equal
    uint32_t exact_values; // 1: batches render values exactly (value_ctx::exact)
    uint32_t unused_word;
    tds_msg_cb on_error;   // errors above class 10 as they are walked (tds_set_error_cb), may be null
    uint64_t unused[3];
};
static_assert(sizeof(tds_conn_ext) == 64);

// The connection's private state, or null while buf is absent.
tds_conn_ext *conn_ext(tds_conn *conn);

// Makes cap at least needed, doubling from 65536; keeps the first len bytes
// and the private state. "out of memory" leaves buf and cap as they were.
int buf_reserve(tds_conn *conn, uint64_t needed);

// Frees the receive buffer with the private state; buf null, cap and len 0.
void buf_release(tds_conn *conn);

// The packet size for what the connection sends: the server's, else 4096.
size_t packet_size_of(tds_conn *conn);

// Sends one message as packets of at most the connection's packet size
// (4096 until the server sets another), each one write of the stream
// (header and payload together). A write that has to wait watches the
// cancel flag and the deadline.
int tds_send_until(tds_conn *conn, uint8_t type, const uint8_t *data, uint64_t count,
                   const tds_deadline *dl);
int tds_send(tds_conn *conn, uint8_t type, const uint8_t *data, uint64_t count);

// Reads one packet and appends its payload to buf at len. *eom becomes 1 for
// the last packet of the message. "bad packet length" for a length below 8.
int tds_recv_packet(tds_conn *conn, int *eom, const tds_deadline *dl);

// Where the packet being read stands, so that a read that failed (on
// cancel, or a deadline) can go on where it stopped: the header bytes so far,
// and the payload bytes already read behind buf + len.
struct tds_packet_progress {
    uint8_t header[tds::HEADER_LEN];
    size_t header_got;
    uint64_t payload_got;
};

// tds_recv_packet that resumes the packet pr describes (zeroed for a new one).
int tds_recv_packet_r(tds_conn *conn, tds_packet_progress *pr, int *eom, const tds_deadline *dl);

// After a packet of a message that has not ended (*eom 0): appends the
// payloads of the whole packets already read ahead, up to and including an
// end of message (*eom then 1), without a read, so that one walk covers all
// that has arrived. The packets taken; a packet not yet whole (or with a
// bad length, which the next tds_recv_packet_r reports) stays read ahead.
int tds_take_ahead(tds_conn *conn, int *eom);

// Receives one whole message into buf/len (len reset first).
int tds_recv_until(tds_conn *conn, const tds_deadline *dl);
int tds_recv(tds_conn *conn);

// Opens the TCP connection: every address of host:port in turn, each connect
// bounded by the deadline and the cancel flag. Sets sock (never 0),
// TCP_NODELAY on. Texts: "cannot resolve host 'HOST': REASON" (see
// set_resolve_err), "socket() failed", "connect failed", the deadline's
// text, "cancelled".
int tcp_open(tds_conn *conn, const char *host, int port, const tds_deadline *dl);

// set_err with TDS_E_RESOLVE for a getaddrinfo of host that answered rc (0
// with no address, or an EAI_ code): "cannot resolve host 'db1': Name or
// service not known", the resolver's reason after the host. The text still
// begins "cannot resolve host", which callers may match.
void set_resolve_err(tds_conn *conn, const char *host, int rc);

// Closes sock when it holds a descriptor (above 0) and sets it to -1;
// releases the stream attached to it (stream_close).
void tcp_close(tds_conn *conn);

// Writes a packet header (MS-TDS 2.2.3.1): type, status (end of message on
// the last packet), length big-endian with the header, SPID, packet id and
// window 0.
void tds_put_header(uint8_t header[tds::HEADER_LEN], uint8_t type, bool last, uint64_t length);

// ---- TLS beneath the framing (tls.cpp) ---------------------------------------

struct tls_params {
    int strict;           // TDS 8.0: records on the raw stream from the start, ALPN
                          // tds/8.0, TLS 1.2-1.3; else inside PRELOGIN packets, TLS 1.2
    int verify;           // check the chain and the name
    const char *ca_file;  // PEM roots; null or empty: the system's store
    const char *host;     // server name indication (not sent for an address)
    const char *name;     // the name the certificate must carry
};

// Attaches a TLS stream to conn->sock and runs the handshake, bounded by the
// deadline and the cancel flag. Afterwards every byte of the connection
// goes through TLS until stream_detach. version (may be null) receives the
// protocol's name ("TLSv1.2"). Texts: "TLS handshake failed: ...", "server
// certificate not trusted: ...", "server certificate name mismatch:
// expected NAME", "TLS setup failed: ...", the deadline's, "cancelled".
int tls_start(tds_conn *conn, const tls_params *p, const tds_deadline *dl, char *version,
              size_t version_cap);

// The tls-unique channel binding (RFC 5929) of conn's TLS 1.2 stream into
// out: bytes written, 0 without TLS, with TLS 1.3 or when cap is too small.
size_t tls_unique_of(const tds_conn *conn, uint8_t *out, size_t cap);

// The number of shared client contexts the process holds now: one per
// combination of strict, certificate check and trusted roots in use.
int tls_shared_contexts();

// 1 when conn's TLS session was resumed from one kept from an earlier
// connection to the same peer, 0 when it was a full handshake, -1 without
// TLS.
int tls_session_resumed(const tds_conn *conn);

// The shared context a connection of conn's TLS stream uses (null without
// one), to tell which connections share.
const void *tls_context_of(const tds_conn *conn);

// Test hook: when set, buf_reserve asks it instead of realloc.
extern void *(*tds_realloc_hook)(void *ptr, size_t size);

// ---- text conversion --------------------------------------------------------

// utf8_decode and utf8_cut are in common/utf8.h.

// Well-formed UTF-8 to UCS-2LE; each malformed sequence becomes U+FFFD.
// Result: bytes written (even), never above cap.
uint64_t utf8_to_ucs2(const char *text, uint8_t *dst, uint64_t cap);

// UCS-2LE to UTF-8, cut at a character boundary, always terminated (cap >= 1).
// A lone surrogate becomes U+FFFD. Result: bytes written before the NUL.
uint64_t ucs2_to_utf8(const uint8_t *src, uint64_t count, char *dst, uint64_t cap);

// ---- server names and the SQL Server Browser ---------------------------------

// A server as named by the host key: HOST, HOST\INSTANCE, HOST,PORT or
// HOST\INSTANCE,PORT; an IPv6 host bare (::1) or in brackets ([::1]).
struct server_name {
    char host[256];     // without brackets
    char instance[64];  // empty when none was named
    int port;           // from ",PORT", 0 when none was named
};

// 0, or -1 for an empty host or instance, a bad port or a part too long.
int parse_server_name(const char *text, server_name *out);

// The TCP port of instance in a Browser answer (SVR_RESP, MS-SQLR 2.2.5):
// the port, 0 when the answer does not list the instance over TCP, -1 when
// the bytes are not such an answer.
int browser_answer_port(const uint8_t *p, size_t n, const char *instance);

// Asks the SQL Server Browser of host (UDP tds_browser_port) for the TCP port
// of instance, retrying within the deadline and the cancel flag. The port,
// or -1 with err: "SQL Server Browser on HOST did not answer for instance X
// (UDP 1434)", "instance X not found on HOST", "cancelled".
int browser_lookup(tds_conn *conn, const char *host, const char *instance, const tds_deadline *dl);

// The Browser's UDP port (1434) and the wait for each of its answers; tests
// point them at a responder of their own.
extern uint16_t tds_browser_port;
extern int tds_browser_wait_ms;

// ---- login codec (pure) -----------------------------------------------------

struct token_walk;

// Writes the 18-byte PRELOGIN payload offering the encryption value.
void build_prelogin(uint8_t out[tds::PRELOGIN_LEN], uint8_t encryption = tds::ENCRYPT_NOT_SUP);

// The PRELOGIN payload of a login with an access token: PRELOGIN_FEDAUTH_LEN
// bytes, FEDAUTHREQUIRED 1 beside the encryption value. Returns the length.
size_t build_prelogin_fedauth(uint8_t out[tds::PRELOGIN_FEDAUTH_LEN], uint8_t encryption);

// The data of one option of a PRELOGIN message: its length with *data set,
// or -1 when the option is absent or lies outside [p, end).
int prelogin_option(const uint8_t *p, const uint8_t *end, uint8_t token, const uint8_t **data);

// The server's ENCRYPTION setting from a PRELOGIN answer, or -1 when none.
int prelogin_encryption(const uint8_t *p, const uint8_t *end);

// What a PRELOGIN answer's ENCRYPTION value (or -1) means for a TDS 7.x
// login in the mode (TDS_ENCRYPT_OPTIONAL or _MANDATORY; MS-TDS 2.2.6.5 and
// 3.3.5.1): TDS_USED_NONE, _LOGIN or _SESSION, or -1 with *refusal set when
// the login must stop before any credentials ("server does not support
// encryption", "unknown pre-login encryption value").
int tls_after_prelogin(int mode, int answer, const char **refusal);

struct login7_fields {
    const char *host;      // ServerName
    const char *user;
    const char *password;
    const char *database;  // may be null or empty
    // Integrated security: the first security token (fIntSecurity set, the
    // user name and password left empty), or null for a SQL login.
    const uint8_t *sspi = nullptr;
    size_t sspi_len = 0;
    // An access token (UTF-8) sent as the FEDAUTH feature, or null; echo
    // when the server's PRELOGIN said FEDAUTHREQUIRED 1; nonce (32 bytes)
    // when it sent one.
    const char *access_token = nullptr;
    int fedauth_echo = 0;
    const uint8_t *nonce = nullptr;
};

// The buffer a LOGIN7 of these fields needs at most: LOGIN7_MAX_LEN, the
// security token and the FEDAUTH feature.
size_t login7_cap(const login7_fields &f);

// Writes the LOGIN7 request into out (cap >= login7_cap(f)). Returns the
// bytes written, or 0 when cap is too small.
size_t build_login7(const login7_fields &f, uint8_t *out, size_t cap);

// Walks a whole login answer on the token walker: 0 when it logs in, -1 with
// err set (token_walk_finish_login). routed (may be null) receives the walk,
// for its packet size and routing.
int walk_login_answer(tds_conn *conn, const uint8_t *p, const uint8_t *end,
                      token_walk *routed = nullptr);

// The code page of a collation (MS-TDS 2.2.5.1.2: LCID and flags in 4 bytes
// little-endian, then the sort id): that of a SQL collation's sort id, else
// that of the locale; 65001 for a UTF-8 collation.
uint16_t collation_codepage(const uint8_t collation[5]);

// Text of a code page (0: the bytes as they are; 65001: UTF-8, cut on a
// character) to UTF-8, cut to whole characters, always terminated (cap >= 1).
// A byte the code page does not define becomes U+FFFD; a character cut by
// the end of the bytes is left out. Result: bytes written before the NUL.
uint64_t codepage_to_utf8(const uint8_t *src, uint64_t count, uint16_t codepage, char *dst, uint64_t cap);

// Closes the converters codepage_to_utf8 keeps open (tds_client_unload, when
// no batch runs any more).
void codepage_unload();

// ---- values and the token walk (pure) ----------------------------------------

// How values become text beside their column: the code page of a
// single-byte string column (0: its bytes as they are), and whether dates,
// times, GUIDs and money are written exactly (ISO 8601, the canonical GUID,
// the decimal amount) or as the placeholders tds_exec has always given.
struct value_ctx {
    uint16_t codepage;
    bool exact;
};

// Decodes one column value at p into cell/is_null. Result: bytes consumed,
// or -1 when the value runs past end or the type is unknown. read_value
// gives the placeholders and single-byte strings unconverted.
int read_value_ex(const uint8_t *p, const uint8_t *end, const tds_column *col, const value_ctx *ctx,
                  char *cell, size_t cell_cap, int32_t *is_null);
int read_value(const uint8_t *p, const uint8_t *end, const tds_column *col, char *cell,
               size_t cell_cap, int32_t *is_null);

// A decoder of one column's values, chosen when the metadata arrives: the
// bytes the value at p takes, -1 while it has not all arrived, or
// VALUE_MALFORMED (the cell left alone) when its length prefix cannot belong
// to the column. Exactly what the generic path (the prefix check, then
// read_value) gives.
using value_decoder = int (*)(const tds_column *col, const value_ctx *ctx, const uint8_t *p, const uint8_t *end,
                              char *cell, int32_t *is_null);
constexpr int VALUE_MALFORMED = -2;

// The decoder of its own for col's type (decoders.cpp), or null where the
// generic path serves: a type added to read_value without one here is
// decoded the generic way.
value_decoder choose_decoder(const tds_column *col);

// The generic path as a value_decoder (tokens.cpp): the length prefix
// checked against the column, then read_value_ex into a cell of TDS_CELL_CAP.
int decode_generic(const tds_column *col, const value_ctx *ctx, const uint8_t *p, const uint8_t *end, char *cell,
                   int32_t *is_null);

// Bytes a value of the time types takes for a fractional-second scale
// (MS-TDS 2.2.5.4.2): 3 to 5 for the time, plus 3 for a date, plus 2 for
// an offset.
inline int32_t time_value_size(uint8_t type, uint8_t scale) {
    int32_t t = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
    if (type == tds::TYPE_DATETIME2N) return t + 3;
    if (type == tds::TYPE_DATETIMEOFFSETN) return t + 5;
    return t;
}

// Whether values of col travel as PLP (MS-TDS 2.2.5.2.3): the (MAX) kinds of
// the string and binary types, XML and CLR types.
inline bool plp_column(const tds_column *col) {
    if (col->type == tds::TYPE_XML || col->type == tds::TYPE_UDT) return true;
    return col->size == tds::MAX_KIND &&
           (col->type == tds::TYPE_BIGVARCHR || col->type == tds::TYPE_BIGCHAR ||
            col->type == tds::TYPE_NVARCHAR || col->type == tds::TYPE_NCHAR ||
            col->type == tds::TYPE_BIGVARBIN);
}

// A PLP value read as its bytes arrive: the chunks are gathered as far as a
// cell of cap bytes can show them and stepped over after that, so a value
// of any length takes no more memory than this. plp_end gives the same cell
// as read_value gives for the value whole.
struct plp_stream {
    enum : uint8_t { LENGTH, CHUNK, DONE } stage;
    enum : uint8_t { UCS2, CODEPAGE, BINARY } kind;  // how the bytes become text
    uint16_t codepage;    // CODEPAGE: the column's (0: the bytes as they are)
    bool is_null;
    uint64_t chunk_left;  // data bytes of the current chunk still to come
    size_t have, want;    // bytes gathered, bytes the cell can use
    uint8_t gathered[2 * TDS_CELL_CAP + 2];
};

// A stream for a value of col (a plp_column) into a cell of cap bytes.
void plp_begin(plp_stream *s, const tds_column *col, const value_ctx *ctx, size_t cap);
// Reads what it can of [p, end): whole length fields only (a field cut by
// end is left for the next call), data as it comes. Result: bytes consumed;
// stage is DONE once the terminator (or NULL) has been read.
uint64_t plp_feed(plp_stream *s, const uint8_t *p, const uint8_t *end);
// Writes the value gathered so far to cell and is_null.
void plp_end(const plp_stream *s, char *cell, size_t cap, int32_t *is_null);

// State of one token walk that may be fed an answer piece by piece. One
// walker serves the login answer and every batch answer: it knows how long
// each token is (MS-TDS 2.2.4), steps over the ones it does not use and
// fails on bytes that are not a token ("unexpected token 0xNN").
struct token_walk {
    tds_meta *meta;       // null while walking a login answer (no result sets there)
    value_decoder decode[TDS_MAX_COLS];  // per column of meta, set with the metadata
    tds_row *rows;        // caller's array or null
    int capacity;
    tds_row *scratch;     // receives rows not stored; may be null (then cell below)
    char cell[TDS_CELL_CAP];  // without scratch: each value of a row not stored
    int32_t cell_null;
    int stored;           // rows stored in the caller's array
    int64_t decoded;      // rows decoded, stored or not
    int failed;           // an ERROR of class above 10 was seen
    int started;          // the first bytes have been walked (meta cleared)
    int login;            // a login answer: the first error text is kept, not a chain
    int discard;          // after a cancel: messages and rows are read and not handed out
    int acknowledged;     // a LOGINACK was seen
    uint32_t tds_version; // the LOGINACK's, most significant byte first
    uint16_t done_status; // the bits of every DONE, DONEPROC and DONEINPROC, or-ed
    int attention;        // a DONE-family token with the attention bit was walked
    uint32_t packet_size; // set by an ENVCHANGE of type 4, 0 when none came
    uint16_t route_port;  // set by an ENVCHANGE of type 20 (routing), 0 when none came
    char route_host[256]; // its server name, UTF-8
    uint64_t skip_left;   // bytes of a long token still to step over as they arrive
    uint8_t skip_code;    // that token's code, for the cut-short text
    // A row whose values are read as they arrive, once one of its PLP values
    // did not arrive whole: its code, the next column, its null bitmap, whether
    // it goes to the caller's array, and the PLP value being read.
    int row_open;
    int row_keep;
    uint8_t row_code;
    int row_next;
    uint8_t row_bitmap[(TDS_MAX_COLS + 7) / 8];
    int plp_open;
    plp_stream plp;
    size_t chain_len;     // bytes of the error chain in chain
    char chain[TDS_ERR_CAP];
    int32_t first_number;  // number and class of the first ERROR above class 10
    int32_t first_class;
    int exact;            // values rendered exactly (value_ctx::exact)
    uint16_t codepage[TDS_MAX_COLS];  // of each column of meta, from its collation
    // When set: each row decoded into scratch (not stored in rows) is handed
    // to it whole, with the metadata, as soon as it is complete.
    void (*on_row)(void *ctx, const tds_meta *meta, const tds_row *row);
    void *row_ctx;
    // SSPI (0xED) of a Windows login: with sspi set (sspi_cap bytes, by the
    // login) the token's bytes are kept there and sspi_seen set; without,
    // the token is stepped over.
    uint8_t *sspi;
    size_t sspi_cap;
    size_t sspi_len;
    int sspi_seen;
    int fedauth_acked;  // a FEATUREEXTACK acknowledged FEDAUTH (feature 0x02)
};

// MS-TDS 2.2.7.6: DONE status bits.
namespace tds {
constexpr uint16_t DONE_MORE = 0x0001;
constexpr uint16_t DONE_ERROR = 0x0002;
constexpr uint16_t DONE_ATTN = 0x0020;
constexpr uint16_t DONE_SRVERROR = 0x0100;
constexpr uint32_t MIN_TDS_VERSION = 0x72000000;  // TDS 7.2, SQL Server 2005
constexpr uint32_t MIN_PACKET_SIZE = 512, MAX_PACKET_SIZE = 32767;
constexpr uint64_t MAX_TOKEN_BYTES = 16u << 20;   // a longer pending token is "answer too large"
}  // namespace tds

void token_walk_init(token_walk *w, tds_meta *meta, tds_row *rows, int capacity, tds_row *scratch);
// A walk of a login answer: no result sets, LOGINACK and ENVCHANGE are read.
void token_walk_init_login(token_walk *w);

// Walks whole tokens of [p, end). When final is 0, a token that is not
// complete yet stops the walk before it (nothing consumed of it); when final
// is 1 the bytes are the whole rest of the answer, and a token cut short
// fails it. Result: bytes consumed (>= 0), or -1 on a decoding failure with
// err set. Messages reach conn->on_msg as they are walked (not while
// discarding); the error chain is kept in w and written to err by
// token_walk_finish.
int64_t walk_tokens(token_walk *w, tds_conn *conn, const uint8_t *p, const uint8_t *end,
                    int final);

// Receives one answer message and walks it as its packets arrive. Before
// each read the consumed front of buf is dropped, so buf holds the
// unconsumed tail and one packet ("answer too large" beyond 16 MiB of
// pending token). After a walk failure, drain_on_failure reads the rest of
// the message so that the connection stays in step. A raised cancel flag
// (with cancel_timeout_ms 0 or more) sends an ATTENTION and reads on,
// discarding, until the server's acknowledgement: then -1 "cancelled" with
// the connection in step; without one within cancel_timeout_ms (or when the
// flag becomes CANCEL_NO_WAIT) the socket is closed, -1 "cancelled; the
// server did not acknowledge". A passed deadline of code TDS_E_QUERY_TIMEOUT
// does the same and fails with "query timed out" either way. 0; -1 with err set when the transport failed
// or on cancel; -2 when the answer did not decode.
int recv_walk(tds_conn *conn, token_walk *w, const tds_deadline *dl, int drain_on_failure,
              int cancel_timeout_ms);

// Result of a finished batch walk: -1 with the error chain in err when an
// error of class above 10 was seen, "server reported an error" when a DONE
// carried the error bit without one, "statement cancelled by the server"
// for an attention bit nobody asked for; else the rows stored.
int token_walk_finish(token_walk *w, tds_conn *conn);

// Result of a finished login walk: 0 when the login was acknowledged by a
// server of TDS 7.2 or later and no error of class above 10 came; -1 with
// err set otherwise.
int token_walk_finish_login(token_walk *w, tds_conn *conn);

#include "tds_bounded.h"

// Sends the LOGIN7 of base as sec->authentication asks and walks the login
// answer into *w: for a Windows login the first security token rides in the
// LOGIN7, each SSPI token of the server is answered with a packet 0x11
// until LOGINACK, and the context must be complete by then; for an access
// token the FEDAUTH feature (refused before sending without TLS) must be
// acknowledged. host and port derive the service principal name;
// prelogin_answer holds the server's PRELOGIN answer. Fills sec->auth_scheme
// on success. 0, or -1 with err and its code set.
int login_exchange(tds_conn *conn, const login7_fields &base, tds_security *sec, const char *host, int port,
                   const uint8_t *prelogin_answer, size_t prelogin_len, const tds_deadline *dl, token_walk *w);
