// Wire encoders of the test server: text, tokens, values, packets and plan
// helpers. Pure byte building, no sockets; written independently of the
// client library so both sides are checked against MS-TDS, not each other.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tds_server.h"

namespace tsrv {

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i; invalid input gives U+FFFD
// and consumes one byte.
uint32_t next_code_point(const std::string &s, size_t &i) {
    auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = at(i);
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (c < 0x80) {
        i++;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3, cp = c & 0x07, min = 0x10000;
    } else {
        i++;
        return 0xFFFD;
    }
    if (i + n >= s.size()) {
        i++;
        return 0xFFFD;
    }
    for (size_t k = 1; k <= n; k++) {
        if ((at(i + k) & 0xC0) != 0x80) {
            i++;
            return 0xFFFD;
        }
        cp = cp << 6 | (at(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        i++;
        return 0xFFFD;
    }
    i += n + 1;
    return cp;
}

void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const uint8_t collation_bytes[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// A token with a 2-byte little-endian body length (MS-TDS 2.2.4.2.1.3).
std::vector<uint8_t> with_len16(uint8_t type, const std::vector<uint8_t> &body) {
    if (body.size() > 0xFFFF) throw std::length_error("token body above 65535 bytes");
    writer w;
    w.u8(type).u16le(static_cast<uint16_t>(body.size())).raw(body);
    return w.b;
}

std::vector<uint8_t> message_token(uint8_t type, int32_t number, const std::string &text,
                                   uint8_t cls, uint8_t state, const std::string &server_name,
                                   const std::string &proc, uint32_t line) {
    writer body;
    body.u32le(static_cast<uint32_t>(number)).u8(state).u8(cls).us_varchar(text);
    body.b_varchar(server_name).b_varchar(proc).u32le(line);
    return with_len16(type, body.b);
}

std::vector<uint8_t> done_token(uint8_t type, uint16_t status, uint16_t curcmd, uint64_t rows) {
    writer w;
    w.u8(type).u16le(status).u16le(curcmd).u64le(rows);
    return w.b;
}

std::vector<uint8_t> env_text(uint8_t kind, const std::string &nv, const std::string &ov) {
    writer body;
    body.u8(kind).b_varchar(nv).b_varchar(ov);
    return with_len16(0xE3, body.b);
}

column text_col(const std::string &name, uint8_t code, uint16_t max_bytes) {
    writer w;
    w.u8(code).u16le(max_bytes).raw(collation_bytes, sizeof collation_bytes);
    return {name, w.b};
}

column simple_col(const std::string &name, std::vector<uint8_t> ti) {
    return {name, std::move(ti)};
}

uint8_t decimal_len(uint8_t precision) {
    if (precision <= 9) return 5;
    if (precision <= 19) return 9;
    if (precision <= 28) return 13;
    return 17;
}

uint8_t time_len(uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

void put_le(writer &w, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) w.u8(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// ---------------------------------------------------------------- writer

writer &writer::u8(uint8_t v) {
    b.push_back(v);
    return *this;
}
writer &writer::u16le(uint16_t v) {
    return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8));
}
writer &writer::u16be(uint16_t v) {
    return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v));
}
writer &writer::u32le(uint32_t v) {
    return u16le(static_cast<uint16_t>(v)).u16le(static_cast<uint16_t>(v >> 16));
}
writer &writer::u32be(uint32_t v) {
    return u16be(static_cast<uint16_t>(v >> 16)).u16be(static_cast<uint16_t>(v));
}
writer &writer::u64le(uint64_t v) {
    return u32le(static_cast<uint32_t>(v)).u32le(static_cast<uint32_t>(v >> 32));
}
writer &writer::raw(const std::vector<uint8_t> &v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
}
writer &writer::raw(const void *p, size_t n) {
    const uint8_t *q = static_cast<const uint8_t *>(p);
    b.insert(b.end(), q, q + n);
    return *this;
}
writer &writer::ucs2(const std::string &utf8) { return raw(tsrv::ucs2(utf8)); }
writer &writer::b_varchar(const std::string &utf8) {
    std::vector<uint8_t> u = tsrv::ucs2(utf8);
    if (u.size() / 2 > 0xFF) throw std::length_error("B_VARCHAR above 255 characters");
    return u8(static_cast<uint8_t>(u.size() / 2)).raw(u);
}
writer &writer::us_varchar(const std::string &utf8) {
    std::vector<uint8_t> u = tsrv::ucs2(utf8);
    if (u.size() / 2 > 0xFFFF) throw std::length_error("US_VARCHAR above 65535 characters");
    return u16le(static_cast<uint16_t>(u.size() / 2)).raw(u);
}

std::vector<uint8_t> ucs2(const std::string &utf8) {
    std::vector<uint8_t> out;
    out.reserve(utf8.size() * 2);
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = next_code_point(utf8, i);
        auto unit = [&](uint32_t u) {
            out.push_back(static_cast<uint8_t>(u));
            out.push_back(static_cast<uint8_t>(u >> 8));
        };
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | cp >> 10);
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::string ucs2_to_string(const uint8_t *p, size_t n) {
    std::string out;
    size_t units = n / 2;
    for (size_t i = 0; i < units; i++) {
        uint32_t u = static_cast<uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t lo = static_cast<uint32_t>(p[2 * i + 2] | p[2 * i + 3] << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i++;
                continue;
            }
        }
        put_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

// ---------------------------------------------------------------- tokens

std::vector<uint8_t> info(int32_t number, const std::string &text, uint8_t cls, uint8_t state,
                          const std::string &server_name, const std::string &proc, uint32_t line) {
    return message_token(0xAB, number, text, cls, state, server_name, proc, line);
}
std::vector<uint8_t> error(int32_t number, const std::string &text, uint8_t cls, uint8_t state,
                           const std::string &server_name, const std::string &proc, uint32_t line) {
    return message_token(0xAA, number, text, cls, state, server_name, proc, line);
}
std::vector<uint8_t> done(uint16_t status, uint16_t curcmd, uint64_t rows) {
    return done_token(0xFD, status, curcmd, rows);
}
std::vector<uint8_t> doneproc(uint16_t status, uint16_t curcmd, uint64_t rows) {
    return done_token(0xFE, status, curcmd, rows);
}
std::vector<uint8_t> doneinproc(uint16_t status, uint16_t curcmd, uint64_t rows) {
    return done_token(0xFF, status, curcmd, rows);
}

std::vector<uint8_t> loginack(uint32_t tds_version_be, const std::string &prog, uint8_t major,
                              uint8_t minor, uint16_t build) {
    writer body;
    // Real servers pad the program name with two NUL characters.
    body.u8(0x01).u32be(tds_version_be).b_varchar(prog + std::string(2, '\0'));
    body.u8(major).u8(minor).u16be(build);
    return with_len16(0xAD, body.b);
}

std::vector<uint8_t> env_database(const std::string &new_db, const std::string &old_db) {
    return env_text(1, new_db, old_db);
}
std::vector<uint8_t> env_language(const std::string &new_lang, const std::string &old_lang) {
    return env_text(2, new_lang, old_lang);
}
std::vector<uint8_t> env_packet_size(const std::string &new_size, const std::string &old_size) {
    return env_text(4, new_size, old_size);
}
std::vector<uint8_t> env_collation() {
    // MS-TDS 2.2.7.9: SQL collation, B_VARBYTE new value, empty old value.
    writer body;
    body.u8(7).u8(5).raw(collation_bytes, sizeof collation_bytes).u8(0);
    return with_len16(0xE3, body.b);
}
std::vector<uint8_t> env_routing(const std::string &server, uint16_t port) {
    // MS-TDS 2.2.7.9, type 20: RoutingDataValueLength, protocol 0 (TCP), the
    // port, the server name as US_VARCHAR; the old value is two zero bytes.
    writer data;
    data.u8(0).u16le(port).us_varchar(server);
    writer body;
    body.u8(20).u16le(static_cast<uint16_t>(data.b.size())).raw(data.b).u16le(0);
    return with_len16(0xE3, body.b);
}
std::vector<uint8_t> login_ok_version(uint32_t tds_version_be, const std::string &db) {
    return cat({env_database(db, "master"), info(5701, "Changed database context to '" + db + "'.", 0, 2),
                env_collation(), env_language("us_english", ""),
                info(5703, "Changed language setting to us_english.", 0, 1), loginack(tds_version_be),
                env_packet_size("4096", "4096"), done()});
}
std::vector<uint8_t> returnstatus(int32_t value) {
    writer w;
    w.u8(0x79).u32le(static_cast<uint32_t>(value));
    return w.b;
}

// ---------------------------------------------------------------- columns

column col_nvarchar(const std::string &name, uint16_t max_bytes) {
    return text_col(name, 0xE7, max_bytes);
}
column col_nchar(const std::string &name, uint16_t max_bytes) {
    return text_col(name, 0xEF, max_bytes);
}
column col_varchar(const std::string &name, uint16_t max_bytes) {
    return text_col(name, 0xA7, max_bytes);
}
column col_char(const std::string &name, uint16_t max_bytes) {
    return text_col(name, 0xAF, max_bytes);
}
column col_varbinary(const std::string &name, uint16_t max_bytes) {
    return simple_col(name, {0xA5, static_cast<uint8_t>(max_bytes), static_cast<uint8_t>(max_bytes >> 8)});
}
column col_binary(const std::string &name, uint16_t bytes) {
    return simple_col(name, {0xAD, static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8)});
}
column col_intn(const std::string &name, uint8_t len) { return simple_col(name, {0x26, len}); }
column col_int4(const std::string &name) {
    column c = simple_col(name, {0x38});
    c.flags = 0x0000;  // fixed-length types are never nullable
    return c;
}
column col_decimal(const std::string &name, uint8_t precision, uint8_t scale) {
    return simple_col(name, {0x6A, decimal_len(precision), precision, scale});
}
column col_numeric(const std::string &name, uint8_t precision, uint8_t scale) {
    return simple_col(name, {0x6C, decimal_len(precision), precision, scale});
}
column col_bitn(const std::string &name) { return simple_col(name, {0x68, 1}); }
column col_fltn(const std::string &name, uint8_t len) { return simple_col(name, {0x6D, len}); }
column col_moneyn(const std::string &name, uint8_t len) { return simple_col(name, {0x6E, len}); }
column col_datetimen(const std::string &name, uint8_t len) { return simple_col(name, {0x6F, len}); }
column col_guid(const std::string &name) { return simple_col(name, {0x24, 16}); }
column col_date(const std::string &name) { return simple_col(name, {0x28}); }
column col_time(const std::string &name, uint8_t scale) { return simple_col(name, {0x29, scale}); }
column col_datetime2(const std::string &name, uint8_t scale) {
    return simple_col(name, {0x2A, scale});
}
column col_datetimeoffset(const std::string &name, uint8_t scale) {
    return simple_col(name, {0x2B, scale});
}

std::vector<uint8_t> colmetadata(const std::vector<column> &cols) {
    // MS-TDS 2.2.7.4: count, then per column UserType (4), Flags (2),
    // TYPE_INFO, ColName (B_VARCHAR).
    writer w;
    w.u8(0x81).u16le(static_cast<uint16_t>(cols.size()));
    for (const column &c : cols) w.u32le(0).u16le(c.flags).raw(c.type_info).b_varchar(c.name);
    return w.b;
}
std::vector<uint8_t> colmetadata_none() { return {0x81, 0xFF, 0xFF}; }

// ---------------------------------------------------------------- values

std::vector<uint8_t> v_nvarchar(const std::string &utf8) {
    std::vector<uint8_t> u = ucs2(utf8);
    if (u.size() >= 0xFFFF) throw std::length_error("nvarchar value too long");
    writer w;
    w.u16le(static_cast<uint16_t>(u.size())).raw(u);
    return w.b;
}
std::vector<uint8_t> v_null_nvarchar() { return {0xFF, 0xFF}; }
std::vector<uint8_t> v_varchar(const std::string &bytes) {
    if (bytes.size() >= 0xFFFF) throw std::length_error("varchar value too long");
    writer w;
    w.u16le(static_cast<uint16_t>(bytes.size())).raw(bytes.data(), bytes.size());
    return w.b;
}
std::vector<uint8_t> v_varbinary(const std::vector<uint8_t> &bytes) {
    if (bytes.size() >= 0xFFFF) throw std::length_error("varbinary value too long");
    writer w;
    w.u16le(static_cast<uint16_t>(bytes.size())).raw(bytes);
    return w.b;
}
std::vector<uint8_t> v_plp(const std::vector<uint8_t> &data, size_t chunk, bool known_length) {
    if (chunk == 0) throw std::invalid_argument("plp chunk of zero bytes");
    writer w;
    w.u64le(known_length ? data.size() : 0xFFFFFFFFFFFFFFFEull);
    for (size_t at = 0; at < data.size(); at += chunk) {
        size_t n = std::min(chunk, data.size() - at);
        w.u32le(static_cast<uint32_t>(n)).raw(data.data() + at, n);
    }
    w.u32le(0);
    return w.b;
}
std::vector<uint8_t> v_null_plp() { return std::vector<uint8_t>(8, 0xFF); }
std::vector<uint8_t> v_intn(int64_t v, uint8_t len) {
    writer w;
    w.u8(len);
    put_le(w, static_cast<uint64_t>(v), len);
    return w.b;
}
std::vector<uint8_t> v_null_intn() { return {0x00}; }
std::vector<uint8_t> v_int4(int32_t v) {
    writer w;
    w.u32le(static_cast<uint32_t>(v));
    return w.b;
}
std::vector<uint8_t> v_bitn(bool v) { return {0x01, static_cast<uint8_t>(v ? 1 : 0)}; }
std::vector<uint8_t> v_fltn(double v, uint8_t len) {
    writer w;
    w.u8(len);
    if (len == 4) {
        float f = static_cast<float>(v);
        uint32_t bits;
        memcpy(&bits, &f, 4);
        w.u32le(bits);
    } else {
        uint64_t bits;
        memcpy(&bits, &v, 8);
        w.u64le(bits);
    }
    return w.b;
}
std::vector<uint8_t> v_decimal(int64_t unscaled, uint8_t precision) {
    // MS-TDS 2.2.5.5.1.3: length, sign (1 = positive), magnitude little-endian.
    uint8_t len = decimal_len(precision);
    uint64_t mag =
        unscaled < 0 ? 0 - static_cast<uint64_t>(unscaled) : static_cast<uint64_t>(unscaled);
    writer w;
    w.u8(len).u8(unscaled < 0 ? 0 : 1);
    put_le(w, mag, len - 1u > 8 ? 8 : len - 1u);
    for (size_t i = 8; i < static_cast<size_t>(len - 1); i++) w.u8(0);
    return w.b;
}
std::vector<uint8_t> v_moneyn(int64_t v, uint8_t len) {
    writer w;
    w.u8(len);
    if (len == 4) {
        w.u32le(static_cast<uint32_t>(static_cast<int32_t>(v)));
    } else {
        // MS-TDS 2.2.5.5.1.4: MONEY is the high 4 bytes first, then the low 4.
        uint64_t u = static_cast<uint64_t>(v);
        w.u32le(static_cast<uint32_t>(u >> 32)).u32le(static_cast<uint32_t>(u));
    }
    return w.b;
}
std::vector<uint8_t> v_datetimen(int32_t days, uint32_t ticks) {
    writer w;
    w.u8(8).u32le(static_cast<uint32_t>(days)).u32le(ticks);
    return w.b;
}
std::vector<uint8_t> v_guid(const std::vector<uint8_t> &sixteen) {
    writer w;
    w.u8(16).raw(sixteen);
    return w.b;
}
std::vector<uint8_t> v_date(uint32_t days) {
    writer w;
    w.u8(3);
    put_le(w, days, 3);
    return w.b;
}
std::vector<uint8_t> v_time(uint64_t units, uint8_t scale) {
    writer w;
    uint8_t n = time_len(scale);
    w.u8(n);
    put_le(w, units, n);
    return w.b;
}
std::vector<uint8_t> v_datetime2(uint64_t time_units, uint32_t days, uint8_t scale) {
    writer w;
    uint8_t n = time_len(scale);
    w.u8(static_cast<uint8_t>(n + 3));
    put_le(w, time_units, n);
    put_le(w, days, 3);
    return w.b;
}

std::vector<uint8_t> row(const std::vector<std::vector<uint8_t>> &values) {
    writer w;
    w.u8(0xD1);
    for (const auto &v : values) w.raw(v);
    return w.b;
}
std::vector<uint8_t> nbcrow(size_t ncols,
                            const std::vector<std::optional<std::vector<uint8_t>>> &values) {
    // MS-TDS 2.2.7.17: bit j of the bitmap set = column j is NULL.
    writer w;
    w.u8(0xD2);
    std::vector<uint8_t> bitmap((ncols + 7) / 8, 0);
    for (size_t j = 0; j < ncols; j++)
        if (j >= values.size() || !values[j])
            bitmap[j / 8] = static_cast<uint8_t>(bitmap[j / 8] | 1u << (j % 8));
    w.raw(bitmap);
    for (size_t j = 0; j < ncols && j < values.size(); j++)
        if (values[j]) w.raw(*values[j]);
    return w.b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------- answers

std::vector<uint8_t> prelogin_answer(int encryption) { return prelogin_answer_fedauth(encryption, -1, {}); }

std::vector<uint8_t> sspi_token(const std::vector<uint8_t> &token) {
    writer w;
    w.u8(0xED).u16le(static_cast<uint16_t>(token.size())).raw(token);
    return w.b;
}

std::vector<uint8_t> featureextack_fedauth(const std::vector<uint8_t> &data) {
    writer w;
    w.u8(0xAE).u8(0x02).u32le(static_cast<uint32_t>(data.size())).raw(data).u8(0xFF);
    return w.b;
}

std::vector<uint8_t> prelogin_answer_fedauth(int encryption, int fedauth_required,
                                             const std::vector<uint8_t> &nonce) {
    // MS-TDS 2.2.6.5: option table (token, offset BE, length BE), FF, data.
    struct opt {
        uint8_t token;
        std::vector<uint8_t> data;
    };
    std::vector<opt> opts;
    opts.push_back({0x00, {16, 0, 0x10, 0x27, 0, 0}});  // VERSION 16.0.4135, sub-build 0
    if (encryption >= 0) opts.push_back({0x01, {static_cast<uint8_t>(encryption)}});
    opts.push_back({0x02, {0x00}});  // INSTOPT: instance name matched
    opts.push_back({0x03, {}});      // THREADID: empty in server answers
    opts.push_back({0x04, {0x00}});  // MARS off
    if (fedauth_required == 0 || fedauth_required == 1)
        opts.push_back({0x06, {static_cast<uint8_t>(fedauth_required)}});
    if (nonce.size() == 32) opts.push_back({0x07, nonce});
    writer head, data;
    size_t offset = opts.size() * 5 + 1;
    for (const opt &o : opts) {
        head.u8(o.token).u16be(static_cast<uint16_t>(offset + data.b.size()));
        head.u16be(static_cast<uint16_t>(o.data.size()));
        data.raw(o.data);
    }
    head.u8(0xFF).raw(data.b);
    return head.b;
}

std::vector<uint8_t> login_ok(const std::string &db) { return login_ok_version(0x74000004, db); }

std::vector<uint8_t> login_failed(const std::string &user) {
    return cat({error(18456, "Login failed for user '" + user + "'.", 14, 1), done(DONE_ERROR)});
}

// ---------------------------------------------------------------- packets

std::vector<std::vector<uint8_t>> packet_list(const std::vector<std::vector<uint8_t>> &pieces,
                                              size_t packet_size, uint8_t type) {
    if (packet_size <= 8 || packet_size > 0xFFFF) throw std::invalid_argument("packet size");
    const size_t room = packet_size - 8;
    std::vector<std::vector<uint8_t>> out;
    uint8_t id = 1;
    for (size_t pi = 0; pi < pieces.size() || (pi == 0 && pieces.empty()); pi++) {
        static const std::vector<uint8_t> empty;
        const std::vector<uint8_t> &p = pieces.empty() ? empty : pieces[pi];
        const bool last_piece = pieces.empty() || pi + 1 == pieces.size();
        size_t pos = 0;
        do {
            size_t chunk = std::min(room, p.size() - pos);
            bool eom = last_piece && pos + chunk == p.size();
            writer w;
            // MS-TDS 2.2.3.1: type, status, length (big-endian), SPID (big-endian), packet id,
            // window.
            w.u8(type)
                .u8(eom ? 0x01 : 0x00)
                .u16be(static_cast<uint16_t>(chunk + 8))
                .u16be(51)
                .u8(id++)
                .u8(0);
            w.raw(p.data() + pos, chunk);
            out.push_back(std::move(w.b));
            pos += chunk;
        } while (pos < p.size());
        if (pieces.empty()) break;
    }
    return out;
}

std::vector<uint8_t> packets(const std::vector<uint8_t> &payload, size_t packet_size,
                             uint8_t type) {
    std::vector<uint8_t> out;
    for (const auto &p : packet_list({payload}, packet_size, type))
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------- plans

step do_send(std::vector<uint8_t> wire) {
    step s;
    s.k = step::send;
    s.bytes = std::move(wire);
    return s;
}
step do_send_shared(std::shared_ptr<const std::vector<uint8_t>> wire) {
    step s;
    s.k = step::send;
    s.shared = std::move(wire);
    return s;
}
step do_sleep(int ms) {
    step s;
    s.k = step::sleep;
    s.ms = ms;
    return s;
}
step do_wait(std::function<bool()> until, int deadline_ms) {
    step s;
    s.k = step::wait;
    s.until = std::move(until);
    s.ms = deadline_ms;
    return s;
}
step do_close() {
    step s;
    s.k = step::close;
    return s;
}
step do_silent() {
    step s;
    s.k = step::silent;
    return s;
}
step do_call(std::function<void()> fn) {
    step s;
    s.k = step::call;
    s.fn = std::move(fn);
    return s;
}
step do_send_made(std::function<std::vector<uint8_t>()> make) {
    step s;
    s.k = step::send_made;
    s.make = std::move(make);
    return s;
}
step do_on_cut(std::vector<uint8_t> tokens) {
    step s;
    s.k = step::on_cut;
    s.bytes = std::move(tokens);
    return s;
}

step do_expand(std::function<std::vector<step>()> more) {
    step s;
    s.k = step::expand;
    s.more = std::move(more);
    return s;
}

std::vector<uint8_t> reframe(const std::vector<uint8_t> &wire, size_t packet_size) {
    // Whole packets only; anything else (a cut or hostile plan) goes as it is.
    std::vector<uint8_t> payload;
    bool eom = false;
    uint8_t type = 0x04;
    for (size_t at = 0; at < wire.size();) {
        if (wire.size() - at < 8) return wire;
        size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        if (len < 8 || len > wire.size() - at) return wire;
        type = wire[at];
        payload.insert(payload.end(), wire.begin() + static_cast<long>(at) + 8, wire.begin() + static_cast<long>(at + len));
        eom = (wire[at + 1] & 0x01) != 0;
        at += len;
    }
    if (wire.empty()) return wire;
    std::vector<uint8_t> out = packets(payload, packet_size, type);
    return eom ? out : without_eom(std::move(out));  // the message goes on in a later step
}

std::vector<uint8_t> without_eom(std::vector<uint8_t> wire) {
    size_t at = 0, last = wire.size();
    while (wire.size() >= 8 && at + 8 <= wire.size()) {
        last = at;
        size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        if (len < 8) break;
        at += len;
    }
    if (last < wire.size()) wire[last + 1] = static_cast<uint8_t>(wire[last + 1] & ~0x01);
    return wire;
}

plan answer(const std::vector<uint8_t> &payload, size_t packet_size) {
    plan p;
    for (auto &pk : packet_list({payload}, packet_size)) p.push_back(do_send(std::move(pk)));
    return p;
}

plan answer_cut(const std::vector<uint8_t> &payload, size_t cut_after_bytes, size_t packet_size) {
    std::vector<uint8_t> wire = packets(payload, packet_size);
    if (cut_after_bytes < wire.size()) wire.resize(cut_after_bytes);
    plan p;
    if (!wire.empty()) p.push_back(do_send(std::move(wire)));
    p.push_back(do_close());
    return p;
}

plan answer_dribble(const std::vector<uint8_t> &payload, size_t chunk, int gap_ms,
                    size_t packet_size) {
    if (chunk == 0) chunk = 1;
    std::vector<uint8_t> wire = packets(payload, packet_size);
    plan p;
    for (size_t pos = 0; pos < wire.size(); pos += chunk) {
        if (pos > 0 && gap_ms > 0) p.push_back(do_sleep(gap_ms));
        size_t n = std::min(chunk, wire.size() - pos);
        p.push_back(do_send(std::vector<uint8_t>(wire.begin() + static_cast<long>(pos),
                                                 wire.begin() + static_cast<long>(pos + n))));
    }
    return p;
}

plan answer_flushed(const std::vector<std::vector<uint8_t>> &pieces, int gap_ms,
                    size_t packet_size) {
    // Each piece may span several packets; the gap goes before the first
    // packet of every piece after the first.
    plan p;
    const size_t room = packet_size - 8;
    auto list = packet_list(pieces, packet_size);
    size_t k = 0;
    for (size_t pi = 0; pi < pieces.size() || (pi == 0 && pieces.empty()); pi++) {
        size_t n = pieces.empty() ? 1 : std::max<size_t>(1, (pieces[pi].size() + room - 1) / room);
        if (pi > 0 && gap_ms > 0) p.push_back(do_sleep(gap_ms));
        for (size_t j = 0; j < n && k < list.size(); j++)
            p.push_back(do_send(std::move(list[k++])));
        if (pieces.empty()) break;
    }
    return p;
}

plan &operator+=(plan &a, const plan &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace tsrv
