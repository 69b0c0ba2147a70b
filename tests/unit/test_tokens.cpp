// The token walk of a batch answer, on byte buffers built with the test
// server's own encoders. Each answer is walked whole and fed piece by piece
// (as packets arrive), and both must give the same result.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "guarded.h"
#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace tsrv;

struct walk_result {
    int rc = 0;
    std::string err;
    int ncols = 0;
    int64_t decoded = 0;
    std::vector<std::pair<int32_t, std::string>> msgs;
    bool operator==(const walk_result &o) const {
        return rc == o.rc && err == o.err && ncols == o.ncols && decoded == o.decoded && msgs == o.msgs;
    }
};

void collect(void *ctx, int32_t number, const char *text) {
    static_cast<walk_result *>(ctx)->msgs.emplace_back(number, text);
}

// A walk in progress: the connection collects its messages into r.
struct walker {
    walk_result r;
    tds_conn conn{};
    tds_meta meta{};
    std::unique_ptr<tds_row> scratch = std::make_unique<tds_row>();
    token_walk w;
    walker(tds_row *rows, int capacity, tds_meta *meta_out) {
        conn.on_msg = collect;
        conn.msg_ctx = &r;
        token_walk_init(&w, meta_out != nullptr ? meta_out : &meta, rows, capacity, scratch.get());
    }
    walker(const walker &) = delete;
    walker &operator=(const walker &) = delete;
};

// Walks answer as tds_exec does, with the bytes arriving `piece` at a time
// (0: all at once). Every call sees a buffer that ends at an unmapped page.
walk_result walk(const bytes &answer, tds_row *rows, int capacity, size_t piece = 0,
                 tds_meta *meta_out = nullptr) {
    walker wk(rows, capacity, meta_out);
    walk_result &r = wk.r;
    tds_conn &conn = wk.conn;
    token_walk &w = wk.w;
    size_t have = 0, pos = 0;
    int rc = 0;
    do {
        have = piece == 0 ? answer.size() : std::min(answer.size(), have + piece);
        bool final = have == answer.size();
        guarded_bytes g(bytes(answer.begin(), answer.begin() + have));
        int64_t used = walk_tokens(&w, &conn, g.begin() + pos, g.end(), final);
        if (used < 0) {
            rc = -1;
            break;
        }
        pos += static_cast<size_t>(used);
    } while (have < answer.size());
    r.rc = rc < 0 ? -1 : token_walk_finish(&w, &conn);
    r.err = conn.err;
    r.ncols = (meta_out != nullptr ? meta_out : &wk.meta)->ncols;
    r.decoded = w.decoded;
    return r;
}

// The same answer whole, byte by byte and in 7-byte pieces: one result.
walk_result walk_every_way(const bytes &answer, int capacity = 8) {
    auto rows = std::make_unique<tds_row[]>(capacity > 0 ? capacity : 1);
    walk_result whole = walk(answer, rows.get(), capacity);
    EXPECT_EQ(walk(answer, rows.get(), capacity, 1), whole) << "byte by byte";
    EXPECT_EQ(walk(answer, rows.get(), capacity, 7), whole) << "7-byte pieces";
    return whole;
}

std::vector<column> name_size_recovery() {
    return {col_nvarchar("name", 256), col_intn("", 4), col_nvarchar("recovery_model_desc", 120)};
}

bytes db_row(const std::string &name, int size, const std::string &recovery) {
    return row({v_nvarchar(name), v_intn(size), v_nvarchar(recovery)});
}

TEST(TokenWalk, StoresRowsAndMetadataOfARealListing) {
    bytes answer = cat({colmetadata(name_size_recovery()), db_row("app", 12, "FULL"),
                        nbcrow(3, {v_nvarchar("logs"), std::nullopt, v_nvarchar("SIMPLE")}),
                        done(0x10, 0xC1, 2)});
    auto rows = std::make_unique<tds_row[]>(4);
    tds_meta meta{};
    walk_result r = walk(answer, rows.get(), 4, 0, &meta);
    ASSERT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(meta.ncols, 3);
    EXPECT_STREQ(meta.cols[0].name, "name");
    EXPECT_EQ(meta.cols[0].type, tds::TYPE_NVARCHAR);
    EXPECT_EQ(meta.cols[0].size, 256);
    EXPECT_EQ(meta.cols[1].type, tds::TYPE_INTN);
    EXPECT_EQ(meta.cols[1].size, 4);
    EXPECT_STREQ(meta.cols[1].name, "");
    EXPECT_STREQ(rows[0].cells[0], "app");
    EXPECT_STREQ(rows[0].cells[1], "12");
    EXPECT_STREQ(rows[0].cells[2], "FULL");
    EXPECT_STREQ(rows[1].cells[0], "logs");
    EXPECT_EQ(rows[1].is_null[1], 1);
    EXPECT_STREQ(rows[1].cells[1], "");
    EXPECT_EQ(rows[1].is_null[2], 0);
    walk_every_way(answer);
}

// A (MAX) value travels as PLP chunks and is read as they arrive, so a
// value of any length streams into its cell. Beside it in each row the
// first part of the same text as a value that is not PLP, long enough to
// overflow the cell: both cells must be the same, however the PLP value is
// cut into chunks and however its bytes arrive.
TEST(TokenWalk, PlpValuesGiveTheSameCellWhateverTheirChunksAndPackets) {
    std::string unit = "a\xC3\xBC\xF0\x9F\x98\x80" "b";  // 5 UCS-2 units, 8 UTF-8 bytes
    std::string text, prefix;
    for (int i = 0; i < 1200; i++) text += unit;
    for (int i = 0; i < 800; i++) prefix += unit;  // 8000 bytes of UCS-2
    const bytes doc = ucs2(text);
    const std::string narrow(5000, 'x');
    const bytes narrow_doc(narrow.begin(), narrow.end());
    const struct {
        const char *name;
        column plp_col, plain_col;
        bytes plp, plain;
    } cases[] = {
        {"nvarchar(max), one chunk", col_nvarchar("doc", 0xFFFF), col_nvarchar("same", 8000),
         v_plp(doc, doc.size()), v_nvarchar(prefix)},
        {"nvarchar(max), chunks of 1000 bytes", col_nvarchar("doc", 0xFFFF), col_nvarchar("same", 8000),
         v_plp(doc, 1000), v_nvarchar(prefix)},
        {"nvarchar(max), odd chunks split units and surrogate pairs", col_nvarchar("doc", 0xFFFF),
         col_nvarchar("same", 8000), v_plp(doc, 333), v_nvarchar(prefix)},
        {"nvarchar(max), unknown length", col_nvarchar("doc", 0xFFFF), col_nvarchar("same", 8000),
         v_plp(doc, 4001, false), v_nvarchar(prefix)},
        {"nvarchar(max), short value", col_nvarchar("doc", 0xFFFF), col_nvarchar("same", 8000),
         v_plp(ucs2("Z\xC3\xBCrich"), 2), v_nvarchar("Z\xC3\xBCrich")},
        {"varchar(max), chunks of 999 bytes", col_varchar("doc", 0xFFFF), col_varchar("same", 8000),
         v_plp(narrow_doc, 999), v_varchar(narrow)},
        {"varchar(max), unknown length", col_varchar("doc", 0xFFFF), col_varchar("same", 8000),
         v_plp(narrow_doc, 7, false), v_varchar(narrow)},
        {"varbinary(max), chunks of 999 bytes", col_varbinary("doc", 0xFFFF), col_varbinary("same", 8000),
         v_plp(narrow_doc, 999), v_varbinary(narrow_doc)},
        {"varbinary(max), unknown length", col_varbinary("doc", 0xFFFF), col_varbinary("same", 8000),
         v_plp(narrow_doc, 7, false), v_varbinary(narrow_doc)},
    };
    for (const auto &c : cases) {
        bytes answer = cat({colmetadata({c.plp_col, c.plain_col, col_intn("n", 4)}),
                            row({c.plp, c.plain, v_intn(7)}),
                            nbcrow(3, {c.plp, c.plain, std::nullopt}), done(0x10, 0xC1, 2)});
        for (size_t piece : {size_t(0), size_t(5), size_t(13), size_t(4088)}) {
            auto rows = std::make_unique<tds_row[]>(2);
            walk_result r = walk(answer, rows.get(), 2, piece);
            ASSERT_EQ(r.rc, 2) << c.name << ", pieces of " << piece << ": " << r.err;
            for (int i = 0; i < 2; i++) {
                EXPECT_GT(strlen(rows[i].cells[1]), 0u) << c.name;
                EXPECT_STREQ(rows[i].cells[0], rows[i].cells[1]) << c.name << ", row " << i << ", pieces of " << piece;
                EXPECT_EQ(rows[i].is_null[0], 0) << c.name;
            }
            EXPECT_STREQ(rows[0].cells[2], "7") << c.name << ", pieces of " << piece;
            EXPECT_EQ(rows[1].is_null[2], 1) << c.name << ", pieces of " << piece;
        }
    }
}

// PLP values without data, and a PLP value cut by the end of the answer.
TEST(TokenWalk, EmptyNullAndCutPlpValues) {
    const struct {
        const char *name;
        bytes value;
        bool cut;  // the answer ends inside the value
        int32_t is_null;
    } cases[] = {
        {"NULL", v_null_plp(), false, 1},
        {"zero length", v_plp({}, 1), false, 0},
        {"unknown length, no chunk", v_plp({}, 1, false), false, 0},
        {"cut inside a chunk", v_plp(ucs2("abcdef"), 4), true, 0},
    };
    for (const auto &c : cases) {
        bytes answer = cat({colmetadata({col_nvarchar("doc", 0xFFFF), col_intn("n", 4)}), row({c.value, v_intn(5)}),
                            done(0x10, 0xC1, 1)});
        if (c.cut) answer.resize(colmetadata({col_nvarchar("doc", 0xFFFF), col_intn("n", 4)}).size() + 1 + 8 + 4 + 3);
        auto rows = std::make_unique<tds_row[]>(1);
        for (size_t piece : {size_t(0), size_t(1), size_t(5)}) {
            walk_result r = walk(answer, rows.get(), 1, piece);
            if (c.cut) {
                EXPECT_EQ(r.rc, -1) << c.name;
                EXPECT_EQ(r.err, "row parse failed") << c.name << ", pieces of " << piece;
                continue;
            }
            ASSERT_EQ(r.rc, 1) << c.name << ", pieces of " << piece << ": " << r.err;
            EXPECT_STREQ(rows[0].cells[0], "") << c.name;
            EXPECT_EQ(rows[0].is_null[0], c.is_null) << c.name << ", pieces of " << piece;
            EXPECT_STREQ(rows[0].cells[1], "5") << c.name << ", pieces of " << piece;
        }
    }
}

TEST(TokenWalk, FixedAndTimeColumnsTakeTheirWidthsFromTheMetadata) {
    // Fixed-length types carry no length prefix in a row and the time types
    // a width that follows from their scale: a wrong width in the metadata
    // would shift every later value of the row.
    auto fixed = [](const char *name, uint8_t type) { return tsrv::column{name, {type}}; };
    bytes float_one_and_a_half = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
    bytes answer = cat({colmetadata({fixed("tiny", 0x30), fixed("small", 0x34), fixed("big", 0x7F),
                                     fixed("dbl", 0x3E), col_time("t", 7),
                                     col_datetimeoffset("dto", 0), col_time("t0", 0), fixed("last", 0x38)}),
                        row({{200}, {0x38, 0xFF}, bytes(8, 0xFF), float_one_and_a_half, v_time(1, 7),
                             v_null_intn(), v_time(59, 0), v_int4(-7)}),
                        done(0x10, 0xC1, 1)});
    auto rows = std::make_unique<tds_row[]>(1);
    tds_meta meta{};
    walk_result r = walk(answer, rows.get(), 1, 0, &meta);
    ASSERT_EQ(r.rc, 1) << r.err;
    ASSERT_EQ(meta.ncols, 8);
    const struct {
        int32_t size;
        uint8_t scale;
        const char *cell;
        int is_null;
    } want[] = {{1, 0, "200", 0},  {2, 0, "-200", 0},         {8, 0, "-1", 0}, {8, 0, "1.5", 0},
                {5, 7, "(datetime)", 0}, {8, 0, "", 1}, {3, 0, "(datetime)", 0}, {4, 0, "-7", 0}};
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(meta.cols[i].name);
        EXPECT_EQ(meta.cols[i].size, want[i].size);
        EXPECT_EQ(meta.cols[i].scale, want[i].scale);
        EXPECT_STREQ(rows[0].cells[i], want[i].cell);
        EXPECT_EQ(rows[0].is_null[i], want[i].is_null);
    }
    walk_every_way(answer);
}

// The types whose metadata carries more than a length: TEXT with its
// collation and a table name in parts, XML bound to a schema collection, a
// CLR type with its names, sql_variant, and a varchar whose collation is
// Cyrillic. The walk steps over every part and decodes each value.
TEST(TokenWalk, MetadataOfTextXmlUdtAndVariantColumns) {
    auto with_names = [](std::initializer_list<bytes> parts) { return cat(parts); };
    auto b_varchar = [](const std::string &s) { return cat({{static_cast<uint8_t>(s.size())}, ucs2(s)}); };
    auto us_varchar = [](const std::string &s) {
        return cat({{static_cast<uint8_t>(s.size()), static_cast<uint8_t>(s.size() >> 8)}, ucs2(s)});
    };
    const bytes cyrillic = {0x19, 0x04, 0xD0, 0x00, 0x00};
    std::vector<column> cols = {
        {"t", with_names({{0x23, 0xFF, 0xFF, 0xFF, 0x7F, 0x09, 0x04, 0xD0, 0x00, 0x34, 2}, us_varchar("dbo"),
                          us_varchar("notes")})},
        {"x", with_names({{0xF1, 1}, b_varchar("app"), b_varchar("dbo"), us_varchar("schemas")})},
        {"u", with_names({{0xF0, 0xFF, 0xFF}, b_varchar("app"), b_varchar("sys"), b_varchar("hierarchyid"),
                          us_varchar("Microsoft.SqlServer.Types.SqlHierarchyId")})},
        {"v", {0x62, 0x50, 0x1F, 0, 0}},
        {"c", cat({{0xA7, 20, 0}, cyrillic})},
    };
    bytes text_value = cat({{16}, bytes(16, 1), bytes(8, 2), {3, 0, 0, 0, 'a', 'b', 'c'}});
    bytes variant_value = {6, 0, 0, 0, 0x38, 0, 42, 0, 0, 0};
    bytes answer = cat({colmetadata(cols),
                        row({text_value, v_plp(ucs2("<r/>"), 3), v_plp({0x58, 0x01}, 1), variant_value,
                             v_varchar("\xC4\xE0")}),
                        nbcrow(5, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
                        done(0x10, 0xC1, 2)});
    auto rows = std::make_unique<tds_row[]>(2);
    tds_meta meta{};
    walk_result r = walk(answer, rows.get(), 2, 0, &meta);
    ASSERT_EQ(r.rc, 2) << r.err;
    EXPECT_STREQ(meta.cols[0].name, "t");
    EXPECT_STREQ(meta.cols[4].name, "c");
    const char *want[] = {"abc", "<r/>", "0x5801", "42", "\xD0\x94\xD0\xB0"};
    for (int j = 0; j < 5; j++) {
        EXPECT_STREQ(rows[0].cells[j], want[j]) << "column " << j;
        EXPECT_EQ(rows[1].is_null[j], 1) << "column " << j;
    }
    walk_every_way(answer);
    // Each part of the metadata cut short fails as metadata, never as a row.
    bytes meta_only = colmetadata(cols);
    for (size_t cut = 4; cut < meta_only.size(); cut += 5) {
        walk_result c = walk_every_way(bytes(meta_only.begin(), meta_only.begin() + cut));
        EXPECT_EQ(c.err, "bad colmeta") << "cut at " << cut;
    }
}

TEST(TokenWalk, TwoResultSetsAreCountedTogether) {
    bytes answer = cat({colmetadata({col_intn("a")}), row({v_intn(1)}), done(0x11),
                        colmetadata({col_intn("b"), col_intn("c")}), row({v_intn(2), v_intn(3)}),
                        done(0x10, 0xC1, 1)});
    auto rows = std::make_unique<tds_row[]>(4);
    tds_meta meta{};
    walk_result r = walk(answer, rows.get(), 4, 0, &meta);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(meta.ncols, 2);
    EXPECT_STREQ(meta.cols[0].name, "b");
    EXPECT_STREQ(rows[0].cells[0], "1");
    EXPECT_STREQ(rows[1].cells[1], "3");
    walk_every_way(answer);
}

TEST(TokenWalk, CapacityLimitsStoredRowsButEveryRowIsDecoded) {
    bytes three = cat({colmetadata({col_intn("n")}), row({v_intn(1)}), row({v_intn(2)}), row({v_intn(3)}), done()});
    auto rows = std::make_unique<tds_row[]>(2);
    EXPECT_EQ(walk(three, rows.get(), 2).rc, 2);
    EXPECT_EQ(walk(three, rows.get(), 2).decoded, 3);
    EXPECT_EQ(walk(three, rows.get(), 0).rc, 0);
    EXPECT_EQ(walk(three, nullptr, 5).rc, 0);
    // A malformed row still fails the call when it is not stored.
    bytes bad = cat({colmetadata({col_intn("n")}), bytes{0xD1, 4, 1, 0}});
    walk_result r = walk(bad, rows.get(), 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "row parse failed");
}

TEST(TokenWalk, AllNullNbcrowTakesNoValueBytes) {
    bytes answer = cat({colmetadata(name_size_recovery()),
                        nbcrow(3, {std::nullopt, std::nullopt, std::nullopt}), done()});
    auto rows = std::make_unique<tds_row[]>(1);
    strcpy(rows[0].cells[1], "stale");
    walk_result r = walk_every_way(answer, 1);
    ASSERT_EQ(r.rc, 1) << r.err;
    walk(answer, rows.get(), 1);
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(rows[0].is_null[j], 1) << j;
        EXPECT_STREQ(rows[0].cells[j], "") << j;
    }
}

TEST(TokenWalk, MessagesOfClassTenAndBelowReachTheCallbackOnly) {
    // INFO is a message whatever class it carries (real servers send 0).
    bytes answer = cat({info(3211, "5 percent processed."), info(3014, "an INFO marked class 16", 16),
                        error(50000, "just a warning", 10),
                        info(5, ""), bytes{0xAB, 8, 0, 1, 0, 0, 0, 1, 0, 0, 0},  // body of 8 bytes
                        error(50001, "real trouble", 11), info(3014, "after the error"), done()});
    walk_result r = walk_every_way(answer);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "real trouble");
    const std::vector<std::pair<int32_t, std::string>> want = {
        {3211, "5 percent processed."}, {3014, "an INFO marked class 16"}, {50000, "just a warning"},
        {3014, "after the error"}};
    EXPECT_EQ(r.msgs, want);
}

TEST(TokenWalk, ErrorChainKeepsEveryCauseInOrder) {
    bytes answer = cat({error(3201, "Cannot open backup device 'x'. Operating system error 5(Access is denied.)."),
                        error(3013, "BACKUP DATABASE is terminating abnormally."), done(2)});
    walk_result r = walk_every_way(answer);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err,
              "Cannot open backup device 'x'. Operating system error 5(Access is denied.). "
              "BACKUP DATABASE is terminating abnormally.");
    EXPECT_EQ(walk_every_way(cat({error(1, "", 16), done()})).err, "sql error");

    // The chain is cut to 511 bytes, never inside a character.
    std::string long_text(300, 'a');
    std::string accents;
    for (int i = 0; i < 150; i++) accents += "\xC3\xA9";
    walk_result cut = walk(cat({error(1, long_text), error(2, accents), done()}), nullptr, 0);
    EXPECT_LE(cut.err.size(), 511u);
    EXPECT_EQ(cut.err.substr(0, 301), long_text + " ");
    EXPECT_EQ((cut.err.size() - 301) % 2, 0u) << "a character was split";
}

// Every token of MS-TDS 2.2.7 that a batch answer may carry, placed between
// the messages of a backup answer: the walk steps over the ones it does not
// use, so the error after them still fails the answer; the ones whose length
// cannot be known without metadata the walker does not keep fail it.
TEST(TokenWalk, EveryTokenTypeBetweenTheMessagesOfABackup) {
    const bytes meta = colmetadata({col_intn("n")});
    const struct {
        const char *name;
        bytes token;
        const char *err;  // what the answer fails with
    } cases[] = {
        {"TABNAME", {0xA4, 0x03, 0x00, 0x01, 0x01, 0x00}, "BACKUP DATABASE is terminating abnormally."},
        {"COLINFO", {0xA5, 0x03, 0x00, 0x01, 0x01, 0x00}, "BACKUP DATABASE is terminating abnormally."},
        {"ORDER", {0xA9, 0x02, 0x00, 0x01, 0x00}, "BACKUP DATABASE is terminating abnormally."},
        {"OFFSET", {0x78, 0x01, 0x00, 0x04, 0x00}, "BACKUP DATABASE is terminating abnormally."},
        {"RETURNSTATUS", returnstatus(0), "BACKUP DATABASE is terminating abnormally."},
        {"RETURNVALUE", {0xAC, 0x01, 0x00, 0x01, '@', 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x26, 0x04, 0x04,
                         0x2A, 0, 0, 0},
         "BACKUP DATABASE is terminating abnormally."},
        {"ENVCHANGE", env_database("Sales", "master"), "BACKUP DATABASE is terminating abnormally."},
        {"LOGINACK", loginack(), "BACKUP DATABASE is terminating abnormally."},
        {"FEATUREEXTACK", {0xAE, 0x04, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFF}, "BACKUP DATABASE is terminating abnormally."},
        {"SESSIONSTATE", {0xE4, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "BACKUP DATABASE is terminating abnormally."},
        {"FEDAUTHINFO", {0xEE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, "BACKUP DATABASE is terminating abnormally."},
        {"SSPI", {0xED, 0x02, 0x00, 0xAB, 0xCD}, "BACKUP DATABASE is terminating abnormally."},
        {"DONEINPROC", doneinproc(DONE_MORE | DONE_COUNT, 0xC1, 3), "BACKUP DATABASE is terminating abnormally."},
        {"DONEPROC", doneproc(DONE_MORE), "BACKUP DATABASE is terminating abnormally."},
        {"COLMETADATA none", colmetadata_none(), "BACKUP DATABASE is terminating abnormally."},
        {"result set", cat({meta, row({v_intn(1)}), nbcrow(1, {std::nullopt})}), "BACKUP DATABASE is terminating abnormally."},
        {"unknown of the zero-length class", {0x1F}, "BACKUP DATABASE is terminating abnormally."},
        {"unknown of the fixed-length class", {0x38, 1, 2, 3, 4}, "BACKUP DATABASE is terminating abnormally."},
        {"unknown of the variable-length class", {0x6B, 0x01, 0x00, 0x09}, "BACKUP DATABASE is terminating abnormally."},
        {"ALTMETADATA", {0x88, 0x01, 0x00, 0x01, 0x00, 0x00}, "unexpected token 0x88"},
        {"ALTROW", {0xD3, 0x01, 0x00}, "unexpected token 0xD3"},
        {"DATACLASSIFICATION", {0xA3, 0x00, 0x00}, "unexpected token 0xA3"},
        {"TVP_ROW", {0x01, 0x00}, "unexpected token 0x01"},
        {"unknown of the variable-count class", {0x42, 0x00}, "unexpected token 0x42"},
    };
    for (const auto &c : cases) {
        bytes answer = cat({info(3211, "100 percent processed.", 10), c.token,
                            info(3014, "BACKUP DATABASE successfully processed 420 pages in 0.120 seconds (27.3 MB/sec).", 10),
                            error(3013, "BACKUP DATABASE is terminating abnormally."), done(DONE_ERROR)});
        walk_result r = walk_every_way(answer);
        EXPECT_EQ(r.rc, -1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // Without the error, the tokens that are stepped over leave a success.
        if (std::string(c.err).rfind("unexpected", 0) == 0) continue;
        bytes clean = cat({info(3211, "100 percent processed.", 10), c.token, info(3014, "done", 10), done()});
        walk_result ok = walk_every_way(clean);
        EXPECT_GE(ok.rc, 0) << c.name << ": " << ok.err;
        ASSERT_EQ(ok.msgs.size(), 2u) << c.name;
        EXPECT_EQ(ok.msgs[1].first, 3014) << c.name;
    }
}

// The DONE status of each statement kind: the error bit fails the answer
// even when no ERROR token came, and an attention bit that no cancel asked
// for is no success either.
TEST(TokenWalk, DoneStatusBitsOfEachStatementKind) {
    const bytes backup_done = info(3014, "BACKUP DATABASE successfully processed 420 pages in 0.120 seconds (27.3 MB/sec).", 10);
    const bytes verify_done = info(3262, "The backup set on file 1 is valid.", 10);
    const bytes select = cat({colmetadata({col_intn("n")}), row({v_intn(7)})});
    const struct {
        const char *kind;
        bytes before;
    } kinds[] = {{"backup", backup_done}, {"verification", verify_done}, {"select", select}};
    using make = bytes (*)(uint16_t, uint16_t, uint64_t);
    const struct {
        const char *name;
        make token;
    } dones[] = {{"DONE", done}, {"DONEPROC", doneproc}, {"DONEINPROC", doneinproc}};
    const struct {
        uint16_t status;
        const char *err;
    } bits[] = {{0, ""},
                {DONE_MORE, ""},
                {DONE_COUNT, ""},
                {DONE_ERROR, "server reported an error"},
                {0x0100, "server reported an error"},
                {DONE_ATTN, "statement cancelled by the server"}};
    for (const auto &k : kinds)
        for (const auto &d : dones)
            for (const auto &b : bits) {
                bytes answer = cat({k.before, d.token(b.status, 0, 0), done()});
                walk_result r = walk_every_way(answer);
                EXPECT_EQ(r.err, b.err) << k.kind << " " << d.name << " " << b.status;
                EXPECT_EQ(r.rc, b.err[0] == '\0' ? (k.before == select ? 1 : 0) : -1)
                    << k.kind << " " << d.name << " " << b.status;
            }
}

// A value whose length prefix cannot belong to its column means the bytes
// are out of step with the metadata: the row fails instead of passing cut.
TEST(TokenWalk, ValueLengthsThatDoNotFitTheirColumnFailTheRow) {
    auto nv = [](size_t declared_bytes, std::vector<uint8_t> value) {
        return cat({colmetadata({col_nvarchar("v", static_cast<uint16_t>(declared_bytes)), col_intn("n")}),
                    row({value, v_intn(1)}), done()});
    };
    bytes short_length = v_nvarchar("16.0.4135.4");
    short_length[0] = 8;  // "16.0" and the rest read as the next value
    const struct {
        const char *name;
        bytes answer;
        int rc;
    } cases[] = {
        {"nvarchar as declared", nv(256, v_nvarchar("16.0.4135.4")), 1},
        {"nvarchar length shorter than its bytes", nv(256, short_length), -1},
        {"nvarchar longer than declared", nv(8, v_nvarchar("16.0.4135.4")), -1},
        {"nvarchar of an odd byte count", nv(256, {3, 0, 'a', 0, 'b'}), -1},
        {"intn of length 3", cat({colmetadata({col_intn("n")}), row({{3, 1, 2, 3}}), done()}), -1},
        {"intn longer than declared", cat({colmetadata({col_intn("n", 2)}), row({v_intn(1, 4)}), done()}), -1},
        {"bitn of length 2", cat({colmetadata({col_bitn("b")}), row({{2, 1, 0}}), done()}), -1},
        {"guid of length 8", cat({colmetadata({col_guid("g")}), row({{8, 1, 2, 3, 4, 5, 6, 7, 8}}), done()}), -1},
        {"time of the wrong width", cat({colmetadata({col_time("t", 7)}), row({{3, 1, 2, 3}}), done()}), -1},
        {"date of length 4", cat({colmetadata({col_date("d")}), row({{4, 1, 2, 3, 4}}), done()}), -1},
    };
    for (const auto &c : cases) {
        walk_result r = walk_every_way(c.answer);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        if (c.rc < 0) {
            EXPECT_EQ(r.err, "row parse failed") << c.name;
        }
    }
}

TEST(TokenWalk, ColumnCountLimitsAndMissingMetadata) {
    std::vector<column> cols64(64, col_intn("c")), cols65(65, col_intn("c"));
    EXPECT_EQ(walk_every_way(cat({colmetadata(cols64), done()})).ncols, 64);
    EXPECT_EQ(walk_every_way(cat({colmetadata(cols65), done()})).err, "too many columns");
    EXPECT_EQ(walk_every_way(cat({bytes{0x81, 0xFF, 0xFF}, row({v_intn(1)})})).err, "row before metadata");
    EXPECT_EQ(walk_every_way(cat({bytes{0x81, 0x00, 0x00}, row({v_intn(1)})})).err, "row before metadata");
    EXPECT_EQ(walk_every_way(row({v_intn(1)})).err, "row before metadata");
    bytes unknown_type = {0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0x99 /* no such type */, 0};
    EXPECT_EQ(walk_every_way(unknown_type).err, "unsupported column type");
    walk_result empty = walk_every_way({});
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.ncols, 0);
}

// An answer cut inside each kind of token, as the final bytes of an answer.
TEST(TokenWalk, AnswersCutInsideEachKindOfToken) {
    bytes meta = colmetadata({col_nvarchar("name", 256), col_intn("n")});
    bytes one_row = row({v_nvarchar("abc"), v_intn(5)});
    bytes nbc = nbcrow(2, {std::nullopt, v_intn(5)});
    bytes stored = cat({meta, one_row});  // one row stored before the cut
    struct cut_case {
        const char *name;
        bytes answer;
        int want_rc;
        const char *want_err;
    };
    auto cut = [](const bytes &prefix, const bytes &token, size_t keep) {
        bytes b = prefix;
        b.insert(b.end(), token.begin(), token.begin() + keep);
        return b;
    };
    const cut_case cases[] = {
        {"inside a row value", cut(stored, one_row, 4), -1, "row parse failed"},
        {"inside the last row value", cut(stored, one_row, one_row.size() - 1), -1, "row parse failed"},
        {"inside an nbcrow bitmap", cut(stored, nbcrow(2, {std::nullopt, v_intn(5)}), 1), -1, "bad nbcrow"},
        {"inside an nbcrow value", cut(stored, nbc, nbc.size() - 1), -1, "nbcrow parse failed"},
        {"inside a column entry start", cut({}, meta, 6), -1, "bad colmeta"},
        {"inside a column type info", cut({}, meta, 3 + 7 + 1), -1, "bad colmeta"},
        {"inside a column name", cut({}, meta, 3 + 7 + 7 + 1 + 3), -1, "bad colmeta"},
        {"inside the column count", cut(stored, meta, 2), -1, "answer cut short inside token 0x81"},
        {"inside an error", cut(stored, error(1, "boom"), 10), -1, "answer cut short inside token 0xAA"},
        {"inside an error length", cut(stored, error(1, "boom"), 2), -1, "answer cut short inside token 0xAA"},
        {"inside an info", cut(stored, info(1, "note"), 12), -1, "answer cut short inside token 0xAB"},
        {"inside an envchange", cut(stored, env_database("a", "b"), 5), -1, "answer cut short inside token 0xE3"},
        {"inside an order", cut(stored, bytes{0xA9, 2, 0, 1, 0}, 4), -1, "answer cut short inside token 0xA9"},
        {"inside a done", cut(stored, done(), 12), -1, "answer cut short inside token 0xFD"},
        {"inside a returnstatus", cut(stored, bytes{0x79, 0, 0, 0, 0}, 3), -1, "answer cut short inside token 0x79"},
        {"inside a sessionstate", cut(stored, bytes{0xE4, 4, 0, 0, 0, 1, 2, 3, 4}, 7), -1,
         "answer cut short inside token 0xE4"},
        {"inside a featureextack", cut(stored, bytes{0xAE, 1, 2, 0, 0, 0, 7, 7, 0xFF}, 8), -1,
         "answer cut short inside token 0xAE"},
        {"error then cut done", cut(cat({stored, error(1, "first")}), done(), 5), -1,
         "answer cut short inside token 0xFD"},
    };
    for (const auto &c : cases) {
        auto rows = std::make_unique<tds_row[]>(4);
        walk_result r = walk(c.answer, rows.get(), 4);
        EXPECT_EQ(r.rc, c.want_rc) << c.name;
        EXPECT_EQ(r.err, c.want_err) << c.name;
        EXPECT_EQ(walk(c.answer, rows.get(), 4, 1), r) << c.name << " (byte by byte)";
    }
}

TEST(TokenWalk, MessagesArriveBeforeTheRestOfTheAnswer) {
    // The first message is complete in the first piece: the walk reports it
    // at once and stops before the incomplete second one.
    bytes first = info(3211, "5 percent processed.");
    bytes second = info(3211, "10 percent processed.");
    bytes answer = cat({first, second, done()});
    walker wk(nullptr, 0, nullptr);
    walk_result &r = wk.r;
    tds_conn &conn = wk.conn;
    token_walk &w = wk.w;
    guarded_bytes part(bytes(answer.begin(), answer.begin() + first.size() + 5));
    EXPECT_EQ(walk_tokens(&w, &conn, part.begin(), part.end(), 0), static_cast<int64_t>(first.size()));
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(r.msgs[0].second, "5 percent processed.");
    guarded_bytes rest(bytes(answer.begin() + first.size(), answer.end()));
    EXPECT_EQ(walk_tokens(&w, &conn, rest.begin(), rest.end(), 1), static_cast<int64_t>(rest.end() - rest.begin()));
    EXPECT_EQ(r.msgs.size(), 2u);
}

}  // namespace
