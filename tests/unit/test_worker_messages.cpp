// The backup worker's message rules on a slot of its own (no server): which
// messages move percent, pages, the backup set position and the
// confirmations, how texts are cut, and the exact statements it sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sqlkeep/api.h"
#include "sqlkeep/codes.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/sessions.h"
#include "sqlkeep/statements.h"
#include <cstring>

namespace {

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

struct Msg {
    int32_t number;
    std::string text;
};

struct Case {
    std::string name;
    std::vector<Msg> msgs;
    int32_t percent;
    int64_t pages;
    std::string message;
    int32_t backup_set;
    int32_t saw_backup;
    int32_t saw_verify;
};

backup_session slot;  // static: the slot holds a mutex and large buffers

TEST(WorkerMessages, Table) {
    const std::string u_uml = "\xC3\xBC";
    const std::vector<Case> cases = {
        {"3211 sets percent", {{3211, "5 percent processed."}}, 5, 0, "5 percent processed.", 0, 0, 0},
        {"3211 of 100", {{3211, "100 percent processed."}}, 100, 0, "100 percent processed.", 0, 0, 0},
        {"3211 of 0 leaves percent", {{3211, "40 percent processed."}, {3211, "0 percent processed."}}, 40, 0,
         "0 percent processed.", 0, 0, 0},
        {"3211 of 101 leaves percent", {{3211, "40 percent processed."}, {3211, "101 percent processed."}}, 40, 0,
         "101 percent processed.", 0, 0, 0},
        {"3211 without a leading number leaves percent", {{3211, "percent 7"}}, 0, 0, "percent 7", 0, 0, 0},
        {"4035 sets pages and the set position",
         {{4035, "Processed 5 pages for database 'a 7 b', file 'f''9' on file 3."}}, 0, 5,
         "Processed 5 pages for database 'a 7 b', file 'f''9' on file 3.", 3, 0, 0},
        {"4035 without digits leaves pages",
         {{4035, "Processed 9 pages for database 'd', file 'f' on file 1."}, {4035, "no numbers here"}}, 0, 9,
         "no numbers here", 1, 0, 0},
        {"3014 sets pages and confirms the backup",
         {{4035, "Processed 417 pages for database 'db', file 'db' on file 2."},
          {4035, "Processed 3 pages for database 'db', file 'db_log' on file 2."},
          {3014, "BACKUP DATABASE successfully processed 420 pages in 0.120 seconds (27.3 MB/sec)."}},
         0, 420, "BACKUP DATABASE successfully processed 420 pages in 0.120 seconds (27.3 MB/sec).", 2, 1, 0},
        {"4035 lines naming different positions leave none (the count comes last in this wording)",
         {{4035, "For database 'db', file 'db' on file 3: 118 pages processed."},
          {4035, "For database 'db', file 'db_log' on file 3: 2 pages processed."},
          {4035, "For database 'db', file 'db_ft' on file 3: 3 pages processed."}},
         0, 3, "For database 'db', file 'db_ft' on file 3: 3 pages processed.", 0, 0, 0},
        {"3014 without digits still confirms", {{3014, "done"}}, 0, 0, "done", 0, 1, 0},
        {"3262 confirms the verification", {{3262, "The backup set on file 1 is valid."}}, 0, 0,
         "The backup set on file 1 is valid.", 0, 0, 1},
        {"other numbers only become the message", {{5701, "Changed database context to 'master'."}}, 0, 0,
         "Changed database context to 'master'.", 0, 0, 0},
        {"300 ASCII bytes keep 255", {{5701, repeat("x", 300)}}, 0, 0, repeat("x", 255), 0, 0, 0},
        {"300 bytes of two-byte characters keep 254", {{5701, repeat(u_uml, 150)}}, 0, 0, repeat(u_uml, 127), 0,
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_session(&slot);
        slot.start_ms.store(now_ms() - 1000);
        for (const Msg &m : c.msgs) on_info_cb(&slot, m.number, m.text.c_str());
        EXPECT_EQ(slot.percent.load(), c.percent);
        EXPECT_EQ(slot.pages.load(), c.pages);
        EXPECT_EQ(std::string(slot.message), c.message);
        EXPECT_TRUE(utf8_valid(slot.message, strlen(slot.message)));
        EXPECT_EQ(slot.backup_set, c.backup_set);
        EXPECT_EQ(slot.saw_backup, c.saw_backup);
        EXPECT_EQ(slot.saw_verify, c.saw_verify);
        EXPECT_GE(slot.elapsed_ms.load(), 1000);  // every message records the time
        EXPECT_EQ(slot.state.load(), STATE_FREE);  // messages never move the state
    }
}

TEST(WorkerMessages, BackupSetPositionIsTheLastNumberAfterTheNames) {
    const struct {
        const char *text;
        int32_t want;
    } cases[] = {
        {"Processed 5 pages for database 'a 7 b', file 'f''9' on file 3.", 3},
        {"Processed 1 pages for database 'x', file 'y' on file 1.", 1},
        {"Traite 12 pages pour la base 'v 2', fichier 'w' sur le fichier 14.", 14},
        {"'12' '34'", 0},
        {"no digits", 0},
        {"Processed 5 pages for database 'it''s 8', file 'f' on file 99999999999.", 0},
        // Names arrive as they are: an odd number of quotes in them.
        {"Processed 417 pages for database 'it's', file 'Sales' on file 2.", 2},
        {"Processed 3 pages for database 'it's', file 'Sales_log' on file 2.", 2},
        {"Processed 8 pages for database 'x', file 'o'brien 5' on file 4.", 4},
        {"Se procesaron 417 paginas para la base de datos 'x', archivo 'y' en el archivo 6.", 6},
        {"Processed 417 pages for database x on file 2.", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(backup_set_position(c.text), c.want);
    }
}

TEST(WorkerMessages, FailureTextIsCutOnACharacterAndEndsTheSession) {
    clear_session(&slot);
    slot.start_ms.store(now_ms());
    slot.state.store(STATE_RUNNING);
    std::string text = "x" + repeat("\xE2\x82\xAC", 200);  // 601 bytes
    worker_fail(&slot, text.c_str(), own_failure(SK_E_BACKUP_UNCONFIRMED));
    EXPECT_EQ(slot.state.load(), STATE_FAILED);
    EXPECT_EQ(std::string(slot.error), "x" + repeat("\xE2\x82\xAC", 170));  // 511 bytes
}

struct SqlCase {
    std::string name;
    std::string doc;  // the document's members after database and out_path
    std::string database;
    std::string out_path;  // a JSON value: a string or an array of them
    int compress;          // as check_server decided: 1, 0, -1
    int32_t backup_set;
    std::string backup_sql;
    std::string verify_sql;
};

std::string q(const std::string &s) { return "\"" + s + "\""; }

// The statements of a parsed document, without a server: each shape the
// table of options can give, and the longest texts, which must fit.
TEST(WorkerStatements, Table) {
    const std::vector<SqlCase> cases = {
        {"both options", ",\"copy_only\":true,\"checksum\":false", "Sales", q("/b/s.bak"), 1, 1,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, COMPRESSION, COPY_ONLY",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak'"},
        {"no options", ",\"checksum\":false", "Sales", q("/b/s.bak"), -1, 0,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5", "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak'"},
        {"compression off is said", ",\"checksum\":false", "Sales", q("/b/s.bak"), 0, 0,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, NO_COMPRESSION",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak'"},
        {"copy only", ",\"copy_only\":true,\"checksum\":false", "Sales", q("/b/s.bak"), -1, 0,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, COPY_ONLY",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak'"},
        {"a second set is verified by position", ",\"checksum\":false", "Sales", q("/b/s.bak"), 1, 2,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, COMPRESSION",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak' WITH FILE = 2"},
        {"checksum by default, in both", "", "Sales", q("/b/s.bak"), 1, 3,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak' WITH FILE = 3, CHECKSUM"},
        {"differential", ",\"backup_type\":\"differential\"", "Sales", q("/b/d.bak"), -1, 1,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/d.bak' WITH DIFFERENTIAL, STATS = 5, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/b/d.bak' WITH CHECKSUM"},
        {"log", ",\"backup_type\":\"log\",\"init\":true", "Sales", q("/b/l.trn"), 1, 1,
         "BACKUP LOG [Sales] TO DISK = N'/b/l.trn' WITH STATS = 5, COMPRESSION, CHECKSUM, INIT",
         "RESTORE VERIFYONLY FROM DISK = N'/b/l.trn' WITH CHECKSUM"},
        {"every text option, in table order",
         ",\"name\":\"Nightly\",\"description\":\"it's full\",\"max_transfer_size\":4194304,\"buffer_count\":64,"
         "\"encryption_algorithm\":\"AES_256\",\"encryption_certificate\":\"Backup]Cert\"",
         "Sales", q("/b/s.bak"), 1, 1,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, COMPRESSION, CHECKSUM, NAME = N'Nightly', "
         "DESCRIPTION = N'it''s full', MAXTRANSFERSIZE = 4194304, BUFFERCOUNT = 64, ENCRYPTION (ALGORITHM = AES_256, "
         "SERVER CERTIFICATE = [Backup]]Cert])",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak' WITH CHECKSUM"},
        {"asymmetric key", ",\"encryption_algorithm\":\"TRIPLE_DES_3KEY\",\"encryption_asymmetric_key\":\"k\"",
         "Sales", q("/b/s.bak"), -1, 1,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, CHECKSUM, ENCRYPTION (ALGORITHM = "
         "TRIPLE_DES_3KEY, SERVER ASYMMETRIC KEY = [k])",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak' WITH CHECKSUM"},
        {"stripes", "", "Sales", "[\"/b/1.bak\",\"/b/it's 2.bak\"]", -1, 2,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/1.bak', DISK = N'/b/it''s 2.bak' WITH STATS = 5, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/b/1.bak', DISK = N'/b/it''s 2.bak' WITH FILE = 2, CHECKSUM"},
        {"URL with a credential", ",\"credential\":\"it's\"", "Sales", q("https://a.blob/c/s.bak"), -1, 1,
         "BACKUP DATABASE [Sales] TO URL = N'https://a.blob/c/s.bak' WITH STATS = 5, CHECKSUM, CREDENTIAL = N'it''s'",
         "RESTORE VERIFYONLY FROM URL = N'https://a.blob/c/s.bak' WITH CHECKSUM, CREDENTIAL = N'it''s'"},
        {"bracket and quote stay quoted", ",\"checksum\":false", "x]; DROP DATABASE y; --", q("a'; SHUTDOWN; --"), -1, 0,
         "BACKUP DATABASE [x]]; DROP DATABASE y; --] TO DISK = N'a''; SHUTDOWN; --' WITH STATS = 5",
         "RESTORE VERIFYONLY FROM DISK = N'a''; SHUTDOWN; --'"},
        {"longest name and path, all doubled, are not cut", ",\"copy_only\":true,\"checksum\":false", repeat("]", 384),
         q(repeat("'", 1023)), 1, 7,
         "BACKUP DATABASE [" + repeat("]", 768) + "] TO DISK = N'" + repeat("'", 2046) +
             "' WITH STATS = 5, COMPRESSION, COPY_ONLY",
         "RESTORE VERIFYONLY FROM DISK = N'" + repeat("'", 2046) + "' WITH FILE = 7"},
    };
    for (const SqlCase &c : cases) {
        SCOPED_TRACE(c.name);
        backup_config cfg;
        std::string doc = "{\"database\":" + q(c.database) + ",\"out_path\":" + c.out_path + c.doc + "}";
        ASSERT_EQ(parse_config(doc.c_str(), &cfg), 0);
        ASSERT_STREQ(cfg.refused, "");
        char sql[SQL_CAP];
        ASSERT_EQ(build_backup_sql(&cfg, c.compress, sql, sizeof sql), 0);
        EXPECT_EQ(std::string(sql), c.backup_sql);
        ASSERT_EQ(build_verify_sql(&cfg, c.backup_set, sql, sizeof sql), 0);
        EXPECT_EQ(std::string(sql), c.verify_sql);
    }
}


// The history and replica questions carry the name and the path as string
// literals; the longest ones, every character doubled, are never cut.
TEST(WorkerStatements, HistoryAndReplicaQueriesQuoteAndNeverCut) {
    backup_config cfg{};
    snprintf(cfg.database, sizeof cfg.database, "%s", repeat("'", 384).c_str());
    snprintf(cfg.out_path, sizeof cfg.out_path, "%s", repeat("'", 1023).c_str());
    char sql[SQL_CAP];
    build_history_sql(&cfg, sql, sizeof sql);
    std::string h = sql;
    EXPECT_NE(h.find("WHERE bs.database_name = N'" + repeat("'", 768) + "' AND mf.physical_device_name = N'" +
                     repeat("'", 2046) + "' ORDER BY bs.backup_set_id DESC"),
              std::string::npos)
        << h;
    EXPECT_EQ(h.substr(h.size() - 4), "DESC");
    build_preferred_sql(&cfg, sql, sizeof sql);
    EXPECT_EQ(std::string(sql), "SELECT sys.fn_hadr_backup_is_preferred_replica(N'" + repeat("'", 768) + "')");
}

// One step of a session as the worker sees it: a message, or the start of
// the next phase.
struct Step {
    int32_t phase;  // -1: a message
    int32_t number;
    std::string text;
};

Step phase(int32_t p) { return {p, 0, ""}; }
Step pct(int v) { return {-1, 3211, std::to_string(v) + " percent processed."}; }

TEST(WorkerMessages, PercentNeverGoesBackwardsWhateverTheServerSends) {
    const struct {
        std::string name;
        std::vector<Step> steps;
        int32_t percent, verify_percent;
    } cases[] = {
        {"backup then verification with its own percent",
         {phase(PHASE_BACKUP), pct(30), pct(60), pct(100), {-1, 3014, "BACKUP DATABASE successfully processed 9 pages"},
          phase(PHASE_HISTORY), phase(PHASE_VERIFY), pct(10), pct(50), pct(100)},
         100, 100},
        {"a lower percent from the server is ignored", {phase(PHASE_BACKUP), pct(40), pct(30), pct(35)}, 40, 0},
        {"a percent above 100 is ignored", {phase(PHASE_BACKUP), pct(40), pct(101), pct(1000)}, 40, 0},
        {"0 percent is ignored", {phase(PHASE_BACKUP), pct(20), pct(0)}, 20, 0},
        {"verification percent never moves the backup's", {phase(PHASE_BACKUP), pct(70), phase(PHASE_VERIFY), pct(10)},
         70, 10},
        {"verification percent does not go backwards either",
         {phase(PHASE_BACKUP), pct(100), phase(PHASE_VERIFY), pct(50), pct(20), pct(150)}, 100, 50},
        {"messages of the history query move nothing", {phase(PHASE_BACKUP), pct(100), phase(PHASE_HISTORY), pct(5)},
         100, 0},
        {"pages of a verification do not replace the backup's",
         {phase(PHASE_BACKUP), {-1, 3014, "BACKUP DATABASE successfully processed 420 pages"}, phase(PHASE_VERIFY),
          {-1, 4035, "Processed 7 pages for database 'x', file 'y' on file 1."}},
         0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_session(&slot);
        slot.start_ms.store(now_ms());
        int32_t last_pct = 0, last_verify = 0;
        for (const Step &st : c.steps) {
            if (st.phase >= 0) {
                slot.phase.store(st.phase);
                continue;
            }
            on_info_cb(&slot, st.number, st.text.c_str());
            EXPECT_GE(slot.percent.load(), last_pct) << st.text;
            EXPECT_GE(slot.verify_percent.load(), last_verify) << st.text;
            last_pct = slot.percent.load();
            last_verify = slot.verify_percent.load();
        }
        EXPECT_EQ(slot.percent.load(), c.percent);
        EXPECT_EQ(slot.verify_percent.load(), c.verify_percent);
    }
    EXPECT_EQ(slot.pages.load(), 420);  // the last case: the backup's count stays
}

TEST(WorkerMessages, TimeLeftFromPercentAndPhaseTime) {
    const struct {
        int32_t phase, percent;
        int64_t elapsed, want;
    } cases[] = {
        {PHASE_BACKUP, 25, 1000, 3000}, {PHASE_BACKUP, 50, 800, 800},  {PHASE_BACKUP, 100, 5000, 0},
        {PHASE_VERIFY, 10, 100, 900},   {PHASE_BACKUP, 0, 1000, -1},   {PHASE_LOGIN, 50, 1000, -1},
        {PHASE_HISTORY, 100, 10, -1},   {PHASE_BACKUP, 101, 1000, -1}, {PHASE_BACKUP, 30, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.phase) + " " + std::to_string(c.percent) + " " + std::to_string(c.elapsed));
        EXPECT_EQ(eta_ms(c.phase, c.percent, c.elapsed), c.want);
    }
}

tds_row history_row;

// History rows as a server sends them, one cell per column of the query
// ("@" is NULL): a row is taken whole or not at all.
TEST(WorkerHistory, RowsBecomeTheSetOrNothing) {
    const std::vector<std::string> good = {"41",
                                           "3",
                                           "I",
                                           "37000000034400001",
                                           "37000000036000001",
                                           "37000000034400037",
                                           "37000000028800037",
                                           "3416064",
                                           "598923",
                                           "2026-12-23T21:04:05.123",
                                           "2026-12-23T21:04:07",
                                           "1",
                                           "0",
                                           "Sales",
                                           "/var/opt/mssql/data/Sales.bak"};
    auto with = [&](size_t i, const std::string &v) {
        auto c = good;
        c[i] = v;
        return c;
    };
    const struct {
        std::string name;
        std::vector<std::string> cells;
        int rc;
    } cases[] = {
        {"a differential", good, 0},
        {"LSN of 25 digits", with(4, std::string(25, '9')), 0},
        {"no checkpoint LSN", with(5, "@"), 0},
        {"no compressed size (before compression existed)", with(8, "@"), 0},
        {"LSN with a sign", with(3, "-37"), -1},
        {"LSN rendered as a fraction", with(3, "37.5"), -1},
        {"first LSN missing", with(3, "@"), -1},
        {"size with a quote", with(7, "1\",\"x\":\"1"), -1},
        {"type of another kind", with(2, "F"), -1},
        {"type of two letters", with(2, "DD"), -1},
        {"position 0", with(1, "0"), -1},
        {"position beyond an int", with(1, "2147483648"), -1},
        {"time not ISO 8601", with(9, "Dec 23 2026  9:04PM"), -1},
        {"time as the client's placeholder", with(10, "(datetime)"), -1},
        {"bit of another value", with(11, "2"), -1},
        {"no database name", with(13, "@"), -1},
        {"no device", with(14, "@"), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        memset(&history_row, 0, sizeof history_row);
        for (size_t i = 0; i < c.cells.size(); i++) {
            history_row.is_null[i] = c.cells[i] == "@";
            if (!history_row.is_null[i]) snprintf(history_row.cells[i], TDS_CELL_CAP, "%s", c.cells[i].c_str());
        }
        backup_history h;
        EXPECT_EQ(read_history_row(&history_row, 15, &h), c.rc);
        EXPECT_EQ(h.found, c.rc == 0 ? 1 : 0);
        if (c.rc != 0) {
            EXPECT_EQ(h.position, 0);
            EXPECT_STREQ(h.first_lsn, "");
            continue;
        }
        EXPECT_EQ(h.backup_set_id, 41);
        EXPECT_EQ(h.position, 3);
        EXPECT_EQ(h.type, 'I');
        EXPECT_EQ(std::string(h.last_lsn), c.cells[4]);
        EXPECT_EQ(std::string(h.checkpoint_lsn), c.cells[5] == "@" ? "" : c.cells[5]);
        EXPECT_STREQ(h.database_backup_lsn, "37000000028800037");
        EXPECT_STREQ(h.started_at, "2026-12-23T21:04:05.123");
        EXPECT_STREQ(h.finished_at, "2026-12-23T21:04:07");
        EXPECT_EQ(h.has_checksums, 1);
        EXPECT_EQ(h.is_copy_only, 0);
        EXPECT_STREQ(h.database_name, "Sales");
        EXPECT_STREQ(h.device, "/var/opt/mssql/data/Sales.bak");
    }
    backup_history h;
    EXPECT_EQ(read_history_row(&history_row, 14, &h), -1);  // a column short
}

// Every option at its longest, every character doubled, 64 stripes filling
// their room: the statement still fits, and a buffer one byte short is
// refused rather than cut.
TEST(WorkerStatements, TheLongestStatementFitsAndAShortBufferIsRefused) {
    std::string paths = "[";
    const size_t each = PATHS_CAP / MAX_STRIPES - 1;
    for (int k = 0; k < MAX_STRIPES; k++) paths += std::string(k ? "," : "") + q(repeat("'", static_cast<int>(each)));
    paths += "]";
    std::string doc = "{\"database\":" + q(repeat("]", 128)) + ",\"out_path\":" + paths +
                      ",\"backup_type\":\"differential\",\"init\":true,\"name\":" + q(repeat("\\u20ac", 128)) +
                      ",\"description\":" + q(repeat("\\u20ac", 255)) +
                      ",\"max_transfer_size\":4194304,\"buffer_count\":4096,\"encryption_algorithm\":"
                      "\"TRIPLE_DES_3KEY\",\"encryption_asymmetric_key\":" + q(repeat("]", 128)) + "}";
    backup_config cfg;
    ASSERT_EQ(parse_config(doc.c_str(), &cfg), 0);
    ASSERT_STREQ(cfg.refused, "");
    ASSERT_EQ(cfg.stripe_count, MAX_STRIPES);
    std::vector<char> sql(SQL_CAP);
    ASSERT_EQ(build_backup_sql(&cfg, 0, sql.data(), sql.size()), 0);
    size_t len = strlen(sql.data());
    EXPECT_NE(std::string(sql.data()).find("ASYMMETRIC KEY = [" + repeat("]", 256) + "])"), std::string::npos);
    std::vector<char> short_buf(len);
    EXPECT_EQ(build_backup_sql(&cfg, 0, short_buf.data(), short_buf.size()), -1);
    ASSERT_EQ(build_verify_sql(&cfg, 9, sql.data(), sql.size()), 0);
}

}  // namespace
