// The simulator's batches and SELECTs as its dispatcher answers them: the
// statements of one batch answered in turn (DONE_MORE, the last DONE final,
// errors ending the statement, the batch or, at compile time, everything),
// SELECTs over the simulated catalogue with the column types a real server
// declares, and the errors a real server gives for what does not parse or
// bind. The answers are read by this file's own token reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"
#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// The wire bytes a plan sends, performed here without a socket.
void perform(const tsrv::plan &p, bytes &wire) {
    for (const tsrv::step &s : p) {
        switch (s.k) {
            case tsrv::step::send: {
                const bytes &b = s.shared ? *s.shared : s.bytes;
                wire.insert(wire.end(), b.begin(), b.end());
                break;
            }
            case tsrv::step::send_made: {
                bytes b = s.make();
                wire.insert(wire.end(), b.begin(), b.end());
                break;
            }
            case tsrv::step::expand: perform(s.more(), wire); break;
            case tsrv::step::call: s.fn(); break;
            default: break;
        }
    }
}

struct packet {
    uint8_t status = 0, id = 0;
};

// An answer read token by token: the events in order ("cols 2", "row",
// "E208", "I5703", "D11:1" for a DONE with status 0x11 and count 1), and the
// result sets' columns and cells as text.
struct answer_read {
    std::vector<std::string> events;
    struct result {
        std::vector<std::string> names, types;
        std::vector<std::vector<std::string>> rows;
    };
    std::vector<result> results;
    struct message {
        int number, cls, state;
        std::string text;
        uint32_t line = 0;
    };
    std::vector<message> errors, infos;
    std::vector<packet> packets;
    bool bad = false;

    std::string summary() const {
        std::string s;
        for (const std::string &e : events) s += (s.empty() ? "" : " ") + e;
        return s;
    }
};

struct col_info {
    uint8_t type = 0;
    int len = 0, prec = 0, scale = 0;
};

std::string datetime_text(int32_t days, uint32_t ticks) {
    int64_t z = days - 25567 + 719468;  // days since 1900 to a civil date
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y++;
    const int64_t ms = (static_cast<int64_t>(ticks) * 10 + 1) / 3;
    char b[160];
    std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld", (long long)y,
                  (long long)m, (long long)d, (long long)(ms / 3600000), (long long)(ms / 60000 % 60),
                  (long long)(ms / 1000 % 60), (long long)(ms % 1000));
    return b;
}

std::string decimal_text(const uint8_t *p, int n, int scale) {
    // MS-TDS 2.2.5.5.1.3: sign (1 positive), then the magnitude little-endian.
    unsigned __int128 v = 0;
    for (int k = n - 1; k >= 1; k--) v = v << 8 | p[k];
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
    if (scale > 0) digits.insert(digits.end() - scale, '.');
    return (p[0] == 0 ? "-" : "") + digits;
}

// One value of column c at p (with its length prefix); "NULL" for a null.
std::string read_value(const col_info &c, const uint8_t *&p, const uint8_t *end) {
    auto need = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
    switch (c.type) {
        case 0x30: return std::to_string(*p++);
        case 0x32: return std::to_string(*p++);
        case 0x34: {
            int16_t v = static_cast<int16_t>(le16(p));
            p += 2;
            return std::to_string(v);
        }
        case 0x38: {
            int32_t v = static_cast<int32_t>(le32(p));
            p += 4;
            return std::to_string(v);
        }
        case 0x7F: {
            int64_t v = static_cast<int64_t>(le64(p));
            p += 8;
            return std::to_string(v);
        }
        case 0x3D: {
            std::string v = datetime_text(static_cast<int32_t>(le32(p)), le32(p + 4));
            p += 8;
            return v;
        }
        case 0x3E: {
            uint64_t bits = le64(p);
            double d;
            std::memcpy(&d, &bits, 8);
            p += 8;
            char b[40];
            std::snprintf(b, sizeof b, "%g", d);
            return b;
        }
        case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x6C: case 0x6A: case 0x24:
        case 0x28: {
            const int n = *p++;
            if (n == 0) return "NULL";
            const uint8_t *v = p;
            p += n;
            if (c.type == 0x26) {
                int64_t x = n == 1 ? v[0] : n == 2 ? static_cast<int16_t>(le16(v)) : n == 4 ? static_cast<int32_t>(le32(v)) : static_cast<int64_t>(le64(v));
                return std::to_string(x);
            }
            if (c.type == 0x68) return std::to_string(v[0]);
            if (c.type == 0x6D) {
                double d;
                if (n == 8) {
                    uint64_t bits = le64(v);
                    std::memcpy(&d, &bits, 8);
                } else {
                    float f;
                    uint32_t bits = le32(v);
                    std::memcpy(&f, &bits, 4);
                    d = f;
                }
                char b[40];
                std::snprintf(b, sizeof b, "%g", d);
                return b;
            }
            if (c.type == 0x6F) return datetime_text(static_cast<int32_t>(le32(v)), le32(v + 4));
            if (c.type == 0x6C || c.type == 0x6A) return decimal_text(v, n, c.scale);
            if (c.type == 0x28) return "date:" + std::to_string(v[0] | v[1] << 8 | v[2] << 16);
            char b[40];
            std::snprintf(b, sizeof b, "guid:%02X%02X%02X%02X", v[3], v[2], v[1], v[0]);
            return b;
        }
        case 0xE7: case 0xEF: case 0xA7: case 0xAF: case 0xA5: {
            const uint16_t n = le16(p);
            p += 2;
            if (n == 0xFFFF) return "NULL";
            if (!need(n)) return "?";
            std::string s = c.type == 0xE7 || c.type == 0xEF ? tsrv::ucs2_to_string(p, n)
                                                             : std::string(p, p + n);
            p += n;
            return s;
        }
        case 0x62: {
            const uint32_t n = le32(p);
            p += 4;
            if (n == 0) return "NULL";
            const uint8_t base = p[0], props = p[1];
            const uint8_t *data = p + 2 + props;
            const size_t len = n - 2 - props;
            p += n;
            if (base == 0x38) return "int:" + std::to_string(static_cast<int32_t>(le32(data)));
            if (base == 0xE7) return "nvarchar:" + tsrv::ucs2_to_string(data, len);
            return "variant:" + std::to_string(base);
        }
    }
    return "?";
}

std::string type_text(const col_info &c, bool nullable) {
    std::string t;
    switch (c.type) {
        case 0x38: t = "int"; break;
        case 0x30: t = "tinyint"; break;
        case 0x34: t = "smallint"; break;
        case 0x7F: t = "bigint"; break;
        case 0x32: t = "bit"; break;
        case 0x3D: t = "datetime"; break;
        case 0x3E: t = "float"; break;
        case 0x26: t = c.len == 1 ? "tinyint" : c.len == 2 ? "smallint" : c.len == 4 ? "int" : "bigint"; break;
        case 0x68: t = "bit"; break;
        case 0x6D: t = c.len == 8 ? "float" : "real"; break;
        case 0x6E: t = "money"; break;
        case 0x6F: t = "datetime"; break;
        case 0x28: t = "date"; break;
        case 0x24: t = "uniqueidentifier"; break;
        case 0x6C: case 0x6A:
            t = "numeric(" + std::to_string(c.prec) + "," + std::to_string(c.scale) + ")";
            break;
        case 0xE7: t = "nvarchar(" + std::to_string(c.len / 2) + ")"; break;
        case 0xEF: t = "nchar(" + std::to_string(c.len / 2) + ")"; break;
        case 0xA7: t = "varchar(" + std::to_string(c.len) + ")"; break;
        case 0xAF: t = "char(" + std::to_string(c.len) + ")"; break;
        case 0xA5: t = "varbinary(" + std::to_string(c.len) + ")"; break;
        case 0x62: t = "sql_variant"; break;
        default: t = "type " + std::to_string(c.type);
    }
    // A column that cannot be NULL comes in the fixed-length form (INT4 for
    // an int); the nullable forms without the flag are marked.
    const bool var_form = c.type == 0x26 || c.type == 0x68 || c.type == 0x6D || c.type == 0x6E ||
                          c.type == 0x6F;
    if (var_form && !nullable) return t + "(n)";
    return nullable ? t + "?" : t;
}

answer_read read_answer(const bytes &wire) {
    answer_read a;
    bytes pl;
    for (size_t at = 0; at + 8 <= wire.size();) {
        const size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        a.packets.push_back({wire[at + 1], wire[at + 6]});
        pl.insert(pl.end(), wire.begin() + static_cast<long>(at) + 8, wire.begin() + static_cast<long>(at + len));
        at += len;
    }
    std::vector<col_info> cols;
    const uint8_t *p = pl.data(), *end = pl.data() + pl.size();
    while (p < end) {
        const uint8_t t = *p++;
        if (t == 0x81) {
            const uint16_t n = le16(p);
            p += 2;
            cols.clear();
            a.results.push_back({});
            for (uint16_t k = 0; k < n; k++) {
                p += 4;  // user type
                const uint16_t flags = le16(p);
                p += 2;
                col_info c;
                c.type = *p++;
                switch (c.type) {
                    case 0x38: case 0x30: case 0x34: case 0x7F: case 0x32: case 0x3D: case 0x3E: break;
                    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24: c.len = *p++; break;
                    case 0x28: break;
                    case 0x6C: case 0x6A: c.len = *p++; c.prec = *p++; c.scale = *p++; break;
                    case 0xE7: case 0xEF: case 0xA7: case 0xAF: c.len = le16(p); p += 7; break;
                    case 0xA5: c.len = le16(p); p += 2; break;
                    case 0x62: c.len = static_cast<int>(le32(p)); p += 4; break;
                    default: a.bad = true; return a;
                }
                const uint8_t name_len = *p++;
                a.results.back().names.push_back(tsrv::ucs2_to_string(p, 2u * name_len));
                p += 2u * name_len;
                a.results.back().types.push_back(type_text(c, flags & 1));
                cols.push_back(c);
            }
            a.events.push_back("cols" + std::to_string(n));
        } else if (t == 0xD1 || t == 0xD2) {
            std::vector<bool> null(cols.size(), false);
            if (t == 0xD2) {
                for (size_t k = 0; k < cols.size(); k++) null[k] = (p[k / 8] >> (k % 8)) & 1;
                p += (cols.size() + 7) / 8;
            }
            std::vector<std::string> r;
            for (size_t k = 0; k < cols.size(); k++) r.push_back(null[k] ? "NULL" : read_value(cols[k], p, end));
            a.results.back().rows.push_back(r);
            a.events.push_back("row");
        } else if (t == 0xAA || t == 0xAB || t == 0xE3) {
            const uint16_t len = le16(p);
            if (t != 0xE3) {
                answer_read::message m{static_cast<int>(le32(p + 2)), p[7], p[6],
                                       tsrv::ucs2_to_string(p + 10, le16(p + 8) * 2u),
                                       le32(p + 2 + len - 4)};
                a.events.push_back((t == 0xAA ? "E" : "I") + std::to_string(m.number));
                (t == 0xAA ? a.errors : a.infos).push_back(m);
            } else {
                a.events.push_back("env");
            }
            p += 2 + len;
        } else if (t == 0xFD || t == 0xFE || t == 0xFF) {
            char b[32];
            std::snprintf(b, sizeof b, "D%x:%llu", le16(p), static_cast<unsigned long long>(le64(p + 4)));
            a.events.push_back(b);
            p += 12;
        } else {
            a.bad = true;
            return a;
        }
    }
    return a;
}

struct sql_sim : ::testing::Test {
    tsrv::sim sim;
    tsrv::session_values who;
    void SetUp() override {
        sim.backup_ms = 0;
        sim.folders.insert("/b");
    }
    answer_read run(const std::string &sql) {
        bytes wire;
        perform(sim.answer_batch(sql, who), wire);
        answer_read a = read_answer(wire);
        EXPECT_FALSE(a.bad) << "unreadable answer to " << sql;
        return a;
    }
};

// ---------------------------------------------------------------- batches

TEST_F(sql_sim, BatchesAnswerEachStatementInTurn) {
    struct batch_case {
        const char *sql;
        std::string events;
    } cases[] = {
        {"SELECT 1; SELECT 2", "cols1 row D11:1 cols1 row D10:1"},
        // No terminators needed; CR LF and newlines are white space.
        {"SELECT 1\r\nSELECT 2 SELECT 3", "cols1 row D11:1 cols1 row D11:1 cols1 row D10:1"},
        // jTDS's first batch: the settings send no DONE of their own.
        {"SELECT @@MAX_PRECISION\r\nSET TRANSACTION ISOLATION LEVEL READ COMMITTED\r\n"
         "SET IMPLICIT_TRANSACTIONS OFF\r\nSET QUOTED_IDENTIFIER ON\r\nSET TEXTSIZE 2147483647",
         "cols1 row D11:1 D0:0"},
        // NOCOUNT ON: the DONE tokens carry no DONE_COUNT.
        {"SET NOCOUNT ON; SELECT 1; SET NOCOUNT OFF; SELECT 2", "cols1 row D1:1 cols1 row D10:1"},
        {"SET LANGUAGE us_english\nSELECT 1", "env I5703 cols1 row D10:1"},
        {"SELECT 1 UNION ALL SELECT 2", "cols1 row row D10:2"},
        // A missing object ends the batch where its statement runs.
        {"SELECT 1; SELECT * FROM nowhere; SELECT 2", "cols1 row D11:1 E208 D2:0"},
        // A missing procedure ends only its statement.
        {"SELECT 1; EXEC no_such_proc; SELECT 2", "cols1 row D11:1 E2812 D3:0 cols1 row D10:1"},
        // Compile errors anywhere in the batch: nothing of it runs.
        {"SELECT 1; SELECT nonsense FROM sys.databases", "E207 D2:0"},
        {"SELECT 1; SELECT 1 +", "E102 D2:0"},
        {"SELECT 1; SET NONSENSE ON", "E195 D2:0"},
        // GO is no statement on the wire: an alias here, a bad word after ';',
        // and a procedure's name at the start of a batch.
        {"SELECT 1\nGO\nSELECT 2", "cols1 row D11:1 cols1 row D10:1"},
        {"SELECT 1;\nGO", "E102 D2:0"},
        {"GO", "E2812 D2:0"},
        // A run-time error ends its statement after the rows before it.
        {"SELECT 1/0; SELECT 2", "cols1 E8134 D3:0 cols1 row D10:1"},
        // USE changes the database for what follows; a database it cannot
        // open ends only its statement.
        {"USE msdb; SELECT DB_NAME(), COUNT(*) FROM dbo.backupset",
         "env I5701 D1:0 cols2 row D10:1"},
        {"USE no_such_db; SELECT 1", "E911 D3:0 cols1 row D10:1"},
        {"USE OldArchive", "E942 D2:0"},
        // PRINT's text is an INFO without a DONE of its own.
        {"PRINT 'hello'; SELECT 1", "I0 cols1 row D10:1"},
        {"PRINT N'precision ' + CAST(@@MAX_PRECISION AS NVARCHAR(5))", "I0 D0:0"},
        {"PRINT 1/0; SELECT 1", "E8134 D3:0 cols1 row D10:1"},
        {"SELECT 1; PRINT nosuch", "E207 D2:0"},
        // ALTER DATABASE's SET and WITH ROLLBACK are its options, not statements.
        {"ALTER DATABASE Sales SET SINGLE_USER WITH ROLLBACK IMMEDIATE\nSELECT 1",
         "D1:0 cols1 row D10:1"},
        // What the simulator does not run ends the batch.
        {"CREATE TABLE t (a INT); SELECT 1", "E50000 D2:0"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.sql).summary(), c.events) << c.sql;
    EXPECT_EQ(run("SELECT 1\nGO\nSELECT 2").results[0].names[0], "GO");
    EXPECT_EQ(run("SELECT 1; GO").errors[0].text, "Incorrect syntax near 'GO'.");
    EXPECT_EQ(run("GO").errors[0].text, "Could not find stored procedure 'GO'.");
    answer_read printed = run("PRINT N'precision ' + CAST(@@MAX_PRECISION AS NVARCHAR(5))");
    ASSERT_EQ(printed.infos.size(), 1u);
    EXPECT_EQ(printed.infos[0].text, "precision 38");
    EXPECT_EQ(printed.infos[0].cls, 0);
    EXPECT_EQ(run("USE [MSDB]\nSELECT DB_NAME()").results.at(0).rows,
              (std::vector<std::vector<std::string>>{{"msdb"}}));
}

TEST_F(sql_sim, NocountAndUseLastForTheConnection) {
    auto read_on = [&](const std::string &sql, size_t conn) {
        bytes wire;
        perform(sim.answer_batch(sql, conn), wire);
        return read_answer(wire);
    };
    auto on = [&](const std::string &sql, size_t conn) { return read_on(sql, conn).summary(); };
    EXPECT_EQ(on("USE Staging", 5), "env I5701 D0:0");
    EXPECT_EQ(read_on("SELECT DB_NAME()", 5).results.at(0).rows.at(0).at(0), "Staging");
    EXPECT_EQ(read_on("SELECT DB_NAME()", 6).results.at(0).rows.at(0).at(0), "master");
    EXPECT_EQ(on("SET NOCOUNT ON", 3), "D0:0");
    EXPECT_EQ(on("SELECT 1", 3), "cols1 row D0:1");
    EXPECT_EQ(on("SELECT 1", 4), "cols1 row D10:1") << "another connection keeps its own";
    EXPECT_EQ(on("SET ANSI_NULLS, NOCOUNT OFF\nSELECT 1", 3), "cols1 row D10:1");
}

// Messages name the batch's line: the line of the statement, or for a
// syntax error the line of the token the parser stopped on.
TEST_F(sql_sim, MessagesCarryTheLineOfTheBatch) {
    struct line_case {
        const char *sql;
        int number;
        uint32_t line;
    } cases[] = {
        {"SELECT 1\nSELECT 2\n\nSELECT * FROM nowhere", 208, 4},
        {"SELECT 1\r\nSELECT name\r\nFROM sys.databases\r\nWHERE", 156, 4},
        {"SELECT 1;\n\nSELECT nonsense FROM sys.databases", 207, 3},
        {"/* a comment\n over two lines */ EXEC no_such_proc", 2812, 2},
        {"SET NOCOUNT ON\nBACKUP DATABASE Nope TO DISK = N'/b/n.bak'", 911, 2},
        {"SELECT 1\n\nSELECT 1/0", 8134, 3},
        {"SELECT 1 +", 102, 1},
    };
    for (const auto &c : cases) {
        answer_read a = run(c.sql);
        ASSERT_FALSE(a.errors.empty()) << c.sql;
        EXPECT_EQ(a.errors[0].number, c.number) << c.sql;
        EXPECT_EQ(a.errors[0].line, c.line) << c.sql;
    }
    // Progress and the totals of a backup on line 2 say line 2 too.
    answer_read a = run("SET NOCOUNT ON\nBACKUP DATABASE Staging TO DISK = N'/b/l.bak' WITH STATS = 50");
    EXPECT_EQ(a.summary(), "I3211 D1:0 I3211 D1:0 I4035 I4035 I3014 D0:0");
    for (const auto &m : a.infos) EXPECT_EQ(m.line, 2u) << m.number;
}

TEST_F(sql_sim, OneMessageWithPacketsNumberedAcrossTheStatements) {
    answer_read a = run("SELECT 1; SELECT 2; SELECT 3");
    ASSERT_EQ(a.packets.size(), 3u);
    for (size_t k = 0; k < a.packets.size(); k++) {
        EXPECT_EQ(a.packets[k].id, k + 1);
        EXPECT_EQ(a.packets[k].status & 1, k + 1 == a.packets.size() ? 1 : 0) << "EOM only last";
    }
}

TEST_F(sql_sim, StatementsSeeWhatTheOnesBeforeThemDid) {
    // The SELECT is answered after the backup has written its set.
    answer_read a = run(
        "BACKUP DATABASE Staging TO DISK = N'/b/s.bak'\n"
        "SELECT COUNT(*) FROM msdb.dbo.backupset WHERE database_name = 'staging'");
    EXPECT_EQ(a.summary(), "I4035 I4035 I3014 D1:0 cols1 row D10:1");
    EXPECT_EQ(a.results.at(0).rows.at(0).at(0), "1");
    // A log backup after a full one in the same batch finds the chain.
    a = run("BACKUP DATABASE Sales TO DISK = '/b/f.bak'; BACKUP LOG Sales TO DISK = '/b/l.bak'");
    EXPECT_EQ(a.summary(), "I4035 I4035 I3014 D1:0 I4035 I3014 D0:0");
    // A refused backup ends only its statement.
    a = run("BACKUP DATABASE Nope TO DISK = N'/b/n.bak'; SELECT 1");
    EXPECT_EQ(a.summary(), "E911 E3013 D3:0 cols1 row D10:1");
    // A path that holds a statement is a path: the backup goes there, and
    // what follows it is a statement of its own.
    a = run("BACKUP DATABASE [Sales] TO DISK = N'/b/x''; DROP TABLE t --.bak' WITH STATS = 50; SELECT 1");
    EXPECT_EQ(a.summary(), "I3211 D1:0 I3211 D1:0 I4035 I4035 I3014 D1:0 cols1 row D10:1");
    EXPECT_EQ(sim.backups().back().path, "/b/x'; DROP TABLE t --.bak");
    a = run("BACKUP DATABASE [Sales] TO DISK = N'/b/y'; DROP TABLE t --.bak' WITH STATS = 5");
    EXPECT_EQ(a.summary(), "I4035 I4035 I3014 D1:0 E50000 D2:0");
}

// ---------------------------------------------------------------- SELECT forms

TEST_F(sql_sim, SelectsOverTheCatalogueWithTheServersColumnTypes) {
    sim.databases.push_back({"nofiles", 1, "FULL", {}, true, true});
    who.login = "alice";
    who.spid = 57;
    who.database = "Sales";
    struct select_case {
        const char *sql;
        std::vector<std::string> names, types;
        std::vector<std::vector<std::string>> rows;
    } cases[] = {
        {"SELECT name, state_desc FROM sys.databases WHERE database_id > 4 ORDER BY name",
         {"name", "state_desc"},
         {"nvarchar(128)", "nvarchar(60)?"},
         {{"AdventureWorks2022", "ONLINE"}, {"nofiles", "ONLINE"}, {"OldArchive", "OFFLINE"},
          {"Sales", "ONLINE"}, {"Staging", "ONLINE"}}},
        {"SELECT TOP 2 [name], database_id FROM master.sys.databases ORDER BY database_id DESC",
         {"name", "database_id"},
         {"nvarchar(128)", "int"},
         {{"nofiles", "9"}, {"OldArchive", "8"}}},
        {"SELECT d.name, mf.name AS logical, mf.type_desc, mf.size FROM sys.databases AS d "
         "INNER JOIN sys.master_files mf ON mf.database_id = d.database_id "
         "WHERE d.name = N'SALES' ORDER BY mf.file_id",
         {"name", "logical", "type_desc", "size"},
         {"nvarchar(128)", "nvarchar(128)", "nvarchar(60)?", "int"},
         {{"Sales", "Sales", "ROWS", "131072"}, {"Sales", "Sales_log", "LOG", "16384"}}},
        {"SELECT d.name, mf.size FROM sys.databases d LEFT JOIN sys.master_files mf ON "
         "mf.database_id = d.database_id AND mf.type = 1 WHERE d.name IN ('nofiles', 'Staging') "
         "ORDER BY d.name",
         {"name", "size"},
         {"nvarchar(128)", "int?"},
         {{"nofiles", "NULL"}, {"Staging", "128"}}},
        {"SELECT recovery_model_desc, COUNT(*) AS n, MAX(database_id) FROM sys.databases "
         "GROUP BY recovery_model_desc HAVING COUNT(*) > 1 ORDER BY 2 DESC, 1",
         {"recovery_model_desc", "n", ""},
         {"nvarchar(60)?", "int", "int?"},
         {{"FULL", "4", "9"}, {"SIMPLE", "4", "5"}}},
        {"SELECT @@MAX_PRECISION, @@SPID, @@SERVERNAME, DB_NAME(), SUSER_SNAME(), @@TRANCOUNT",
         {"", "", "", "", "", ""},
         {"tinyint?", "smallint?", "nvarchar(128)?", "nvarchar(128)?", "nvarchar(128)?", "int?"},
         {{"38", "57", "SQLSIM01", "Sales", "alice", "0"}}},
        {"SELECT ISNULL(NULL, 5) AS a, LEN(N'abc  '), UPPER('x'), CAST(1.5 AS INT), "
         "CONVERT(NVARCHAR(19), CAST('2024-03-05 10:11:12' AS DATETIME), 120), "
         "DATEDIFF(day, '2024-12-31T23:59:59', '2025-01-01'), 7 / 2, 7 % 3, N'a' + 'bc', 1.50",
         {"a", "", "", "", "", "", "", "", "", ""},
         {"int", "int", "varchar(1)", "int?", "nvarchar(19)?", "int", "int", "int", "nvarchar(3)",
          "numeric(3,2)"},
         {{"5", "3", "X", "1", "2024-03-05 10:11:12", "1", "3", "1", "abc", "1.50"}}},
        {"SELECT SERVERPROPERTY('EngineEdition'), SERVERPROPERTY('Edition'), "
         "CAST(SERVERPROPERTY('ProductMajorVersion') AS INT), "
         "DATABASEPROPERTYEX('Staging', 'Recovery'), SERVERPROPERTY('NoSuchProperty')",
         {"", "", "", "", ""},
         {"sql_variant?", "sql_variant?", "int?", "sql_variant?", "sql_variant?"},
         {{"int:3", "nvarchar:Developer Edition (64-bit)", "16", "nvarchar:BULK_LOGGED", "NULL"}}},
        {"SELECT 10.0 / 3, 1.5 * 2, 2 + 0.25",
         {"", "", ""},
         {"numeric(8,6)", "numeric(4,1)", "numeric(4,2)"},
         {{"3.333333", "3.0", "2.25"}}},
        {"SELECT 2147483648, -2147483648, CAST(NULL AS BIT), CAST(3 AS BIT), "
         "CAST('2024-02-29' AS DATETIME) + 1, DATEADD(month, 1, '2024-01-31')",
         {"", "", "", "", "", ""},
         {"numeric(10,0)", "int", "bit?", "bit?", "datetime?", "datetime"},
         {{"2147483648", "-2147483648", "NULL", "1", "2024-03-01 00:00:00.000",
           "2024-02-29 00:00:00.000"}}},
        {"SELECT CASE WHEN database_id <= 4 THEN 'system' ELSE 'user' END AS kind, COUNT(*) "
         "FROM sys.databases GROUP BY CASE WHEN database_id <= 4 THEN 'system' ELSE 'user' END "
         "ORDER BY kind",
         {"kind", ""},
         {"varchar(6)", "int"},
         {{"system", "4"}, {"user", "5"}}},
        {"SELECT q.name FROM (SELECT name, database_id FROM sys.databases) AS q "
         "WHERE q.database_id = (SELECT MIN(database_id) FROM sys.databases WHERE name LIKE 's%')",
         {"name"},
         {"nvarchar(128)"},
         {{"Sales"}}},
        {"SELECT auth_scheme, session_id FROM sys.dm_exec_connections WHERE session_id = @@SPID",
         {"auth_scheme", "session_id"},
         {"nvarchar(40)", "int?"},
         {{"SQL", "57"}}},
        {"SELECT name, ROW_NUMBER() OVER (ORDER BY name DESC) AS rn FROM sys.databases "
         "WHERE database_id BETWEEN 5 AND 6",
         {"name", "rn"},
         {"nvarchar(128)", "bigint?"},
         {{"Sales", "1"}, {"AdventureWorks2022", "2"}}},
        // AND binds before OR: read from the left alone, this would find nothing.
        {"SELECT name FROM sys.databases WHERE database_id = 1 OR database_id = 5 AND database_id = 6",
         {"name"},
         {"nvarchar(128)"},
         {{"master"}}},
    };
    for (const auto &c : cases) {
        answer_read a = run(c.sql);
        ASSERT_EQ(a.results.size(), 1u) << c.sql << "\n" << a.summary();
        EXPECT_EQ(a.results[0].names, c.names) << c.sql;
        EXPECT_EQ(a.results[0].types, c.types) << c.sql;
        EXPECT_EQ(a.results[0].rows, c.rows) << c.sql;
        EXPECT_EQ(a.events.back(), "D10:" + std::to_string(c.rows.size())) << c.sql;
    }
}

TEST_F(sql_sim, TheBackupHistoryHasItsColumnsTypes) {
    run("BACKUP DATABASE Sales TO DISK = N'/b/a.bak', DISK = N'/b/b.bak' WITH COPY_ONLY");
    answer_read a = run(
        "SELECT bs.backup_set_id, bs.type, bs.first_lsn, bs.backup_start_date, bs.is_copy_only, "
        "bs.database_name, mf.family_sequence_number, mf.physical_device_name, bs.name "
        "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = "
        "bs.media_set_id ORDER BY mf.family_sequence_number DESC");
    ASSERT_EQ(a.results.size(), 1u) << a.summary();
    EXPECT_EQ(a.results[0].types,
              (std::vector<std::string>{"int", "char(1)?", "numeric(25,0)?", "datetime?", "bit?",
                                        "nvarchar(128)?", "tinyint", "nvarchar(260)?",
                                        "nvarchar(128)?"}));
    ASSERT_EQ(a.results[0].rows.size(), 2u);
    const auto &r = a.results[0].rows[0];
    const tsrv::backup_record b = sim.backups().back();
    EXPECT_EQ(r[0], std::to_string(b.backup_set_id));
    EXPECT_EQ(r[1], "D");
    EXPECT_EQ(r[2], std::to_string(b.first_lsn));
    EXPECT_EQ(r[4], "1");
    EXPECT_EQ(r[5], "Sales");
    EXPECT_EQ(r[6], "2");
    EXPECT_EQ(r[7], "/b/b.bak");
    EXPECT_EQ(r[8], "NULL");
    // The history's own reader keeps answering the library's questions.
    a = run("SELECT COUNT(*) FROM msdb.dbo.restorehistory");
    EXPECT_EQ(a.results.at(0).rows.at(0).at(0), "0");
    sim.msdb_unreadable = true;
    a = run("SELECT COUNT(*) FROM msdb.dbo.backupmediafamily");
    ASSERT_EQ(a.errors.size(), 1u);
    EXPECT_EQ(a.errors[0].number, 229);
}

TEST_F(sql_sim, RestoresShowInTheCatalogue) {
    run("BACKUP DATABASE Staging TO DISK = N'/b/r.bak'");
    answer_read a = run(
        "RESTORE DATABASE Staging FROM DISK = N'/b/r.bak' WITH REPLACE, NORECOVERY\n"
        "SELECT d.state_desc, h.restore_type, h.destination_database_name, h.backup_set_id, "
        "h.recovery FROM sys.databases d JOIN msdb.dbo.restorehistory h ON "
        "h.destination_database_name = d.name");
    ASSERT_EQ(a.results.size(), 1u) << a.summary();
    EXPECT_EQ(a.results[0].types,
              (std::vector<std::string>{"nvarchar(60)?", "char(1)?", "nvarchar(128)?", "int",
                                        "bit?"}));
    EXPECT_EQ(a.results[0].rows,
              (std::vector<std::vector<std::string>>{
                  {"RESTORING", "D", "Staging", std::to_string(sim.backups().back().backup_set_id), "0"}}));
}

// ---------------------------------------------------------------- what a real server refuses

TEST_F(sql_sim, WhatDoesNotParseOrBindFailsAsOnARealServer) {
    struct refusal {
        std::string sql;
        int number, cls, state;
        std::string text;
    } cases[] = {
        {"SELECT 1 +", 102, 15, 1, "Incorrect syntax near '+'."},
        {"SELECT name FROM sys.databases WHERE", 156, 15, 1,
         "Incorrect syntax near the keyword 'WHERE'."},
        {"SELECT FROM sys.databases", 156, 15, 1, "Incorrect syntax near the keyword 'FROM'."},
        {"SELECT name, FROM sys.databases", 156, 15, 1,
         "Incorrect syntax near the keyword 'FROM'."},
        {"SELECT (1", 102, 15, 1, "Incorrect syntax near '1'."},
        {"SELECT 1 = 1", 102, 15, 1, "Incorrect syntax near '='."},
        {"SELECT * FROM msdb.dbo.nosuch", 208, 16, 1, "Invalid object name 'msdb.dbo.nosuch'."},
        {"SELECT name FROM sys.databases WHERE database_id IN (SELECT x FROM nowhere)", 208, 16,
         1, "Invalid object name 'nowhere'."},
        {"SELECT nosuch FROM sys.databases", 207, 16, 1, "Invalid column name 'nosuch'."},
        {"SELECT d.nosuch FROM sys.databases d", 207, 16, 1, "Invalid column name 'nosuch'."},
        {"SELECT x.name FROM sys.databases d", 4104, 16, 1,
         "The multi-part identifier \"x.name\" could not be bound."},
        {"SELECT name FROM sys.databases d JOIN sys.master_files mf ON mf.database_id = "
         "d.database_id",
         209, 16, 1, "Ambiguous column name 'name'."},
        {"SELECT name, COUNT(*) FROM sys.databases", 8120, 16, 1,
         "Column 'sys.databases.name' is invalid in the select list because it is not contained "
         "in either an aggregate function or the GROUP BY clause."},
        {"SELECT NOSUCHFUNC(1)", 195, 15, 1,
         "'NOSUCHFUNC' is not a recognized built-in function name."},
        {"SELECT LEN()", 174, 15, 1, "The len function requires 1 argument(s)."},
        {"SELECT @@NOSUCH", 137, 15, 2, "Must declare the scalar variable \"@@NOSUCH\"."},
        {"SELECT DATEADD(fortnight, 1, GETDATE())", 155, 15, 1,
         "'fortnight' is not a recognized dateadd option."},
        {"SELECT CAST(1 AS NOSUCHTYPE)", 243, 16, 2, "Type NOSUCHTYPE is not a defined system type."},
        {("SELECT " + std::string(5000, '(') + "1" + std::string(5000, ')')), 191, 15, 1,
         "Some part of your SQL statement is nested too deeply. Rewrite the query or break it up "
         "into smaller queries."},
        // Run-time errors: after the result's metadata, as a server sends them.
        {"SELECT CAST('abc' AS INT)", 245, 16, 1,
         "Conversion failed when converting the varchar value 'abc' to data type int."},
        {"SELECT name FROM sys.databases WHERE name = 1", 245, 16, 1,
         "Conversion failed when converting the nvarchar value 'master' to data type int."},
        {"SELECT CAST('2024-02-30' AS DATETIME)", 241, 16, 1,
         "Conversion failed when converting date and/or time from character string."},
        {"SELECT CAST(300 AS TINYINT)", 8115, 16, 1,
         "Arithmetic overflow error converting expression to data type tinyint."},
        // Valid T-SQL outside the simulation.
        {"SELECT name FROM sys.databases FOR XML AUTO", 50000, 16, 1,
         "This statement is not simulated: SELECT name FROM sys.databases FOR XML AUTO"},
    };
    for (const auto &c : cases) {
        answer_read a = run(c.sql);
        ASSERT_EQ(a.errors.size(), 1u) << c.sql << "\n" << a.summary();
        EXPECT_EQ(a.errors[0].number, c.number) << c.sql;
        EXPECT_EQ(a.errors[0].cls, c.cls) << c.sql;
        EXPECT_EQ(a.errors[0].state, c.state) << c.sql;
        EXPECT_EQ(a.errors[0].text, c.text) << c.sql;
        EXPECT_EQ(a.events.back(), "D2:0") << c.sql;
    }
}

}  // namespace

namespace {

// 3201's state says where the device failed: 1 when a backup creates the
// file, 2 when a verification opens it.
TEST_F(sql_sim, CannotOpenBackupDeviceIsNumberedByWhereItFailed) {
    struct device_case {
        const char *sql;
        int state;
    } cases[] = {
        {"BACKUP DATABASE Sales TO DISK = N'/no/such/x.bak'", 1},
        {"RESTORE VERIFYONLY FROM DISK = N'/b/none.bak'", 2},
        {"RESTORE VERIFYONLY FROM DISK = N'/no/such/x.bak'", 2},
    };
    for (const auto &c : cases) {
        answer_read a = run(c.sql);
        ASSERT_EQ(a.errors.size(), 2u) << c.sql;
        EXPECT_EQ(a.errors[0].number, 3201) << c.sql;
        EXPECT_EQ(a.errors[0].state, c.state) << c.sql;
        EXPECT_EQ(a.errors[1].number, 3013) << c.sql;
    }
}

}  // namespace

// ---------------------------------------------------------------- statement readers

TEST_F(sql_sim, CredentialAndMediaReadsStopAtTheTokenTheyCannotTake) {
    struct reader_case {
        const char *sql;
        const char *text;  // the one error's text
    } cases[] = {
        {"CREATE CREDENTIAL c IDENTITY = 'i'", "Incorrect syntax near 'IDENTITY'."},
        {"CREATE CREDENTIAL c WITH IDENTITY = 'i', SECRET 's'", "Incorrect syntax near 's'."},
        {"ALTER CREDENTIAL c WITH IDENTITY 'i'", "Incorrect syntax near 'i'."},
        {"ALTER CREDENTIAL nobody WITH IDENTITY = 'i'",
         "Cannot alter the credential 'nobody', because it does not exist or you do not have permission."},
        {"RESTORE HEADERONLY DISK = '/b/a.bak'", "Incorrect syntax near 'DISK'."},
        {"RESTORE FILELISTONLY FROM DISK = '/b/a.bak' WITH FILE = 1 extra", "Incorrect syntax near 'extra'."},
        {"RESTORE LABELONLY FROM DISK = '/b/a.bak', DISK = '/b/b.bak'", "Incorrect syntax near '/b/b.bak'."},
    };
    for (const reader_case &k : cases) {
        answer_read a = run(k.sql);
        ASSERT_EQ(a.errors.size(), 1u) << k.sql << ": " << a.summary();
        EXPECT_EQ(a.errors[0].text, k.text) << k.sql;
    }
    // What the readers take, the statements act on: the second CREATE finds the first's name.
    EXPECT_TRUE(run("CREATE CREDENTIAL c WITH IDENTITY = 'i', SECRET = 's'").errors.empty());
    EXPECT_TRUE(run("ALTER CREDENTIAL c WITH IDENTITY = 'j'").errors.empty());
    answer_read again = run("CREATE CREDENTIAL c WITH IDENTITY = 'i'");
    ASSERT_EQ(again.errors.size(), 1u) << again.summary();
    EXPECT_EQ(again.errors[0].number, 15025);
}
