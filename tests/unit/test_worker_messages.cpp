// The backup worker's message rules on a slot of its own (no server): which
// messages move percent, pages, the backup set position and the
// confirmations, how texts are cut, and the exact statements it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlkeep/api.h"
#include "sqlkeep/escape.h"
#include "sqlkeep/sessions.h"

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
    worker_fail(&slot, text.c_str(), own_failure(KIND_SERVER));
    EXPECT_EQ(slot.state.load(), STATE_FAILED);
    EXPECT_EQ(std::string(slot.error), "x" + repeat("\xE2\x82\xAC", 170));  // 511 bytes
}

struct SqlCase {
    std::string name;
    std::string database;
    std::string out_path;
    int compression;
    int copy_only;
    int32_t backup_set;
    std::string backup_sql;
    std::string verify_sql;
};

TEST(WorkerStatements, Table) {
    const std::vector<SqlCase> cases = {
        {"both options", "Sales", "/b/s.bak", 1, 1, 1,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, COMPRESSION, COPY_ONLY",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak'"},
        {"no options", "Sales", "/b/s.bak", 0, 0, 0, "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak'"},
        {"copy only", "Sales", "/b/s.bak", 0, 1, 0,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, COPY_ONLY",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak'"},
        {"a second set is verified by position", "Sales", "/b/s.bak", 1, 0, 2,
         "BACKUP DATABASE [Sales] TO DISK = N'/b/s.bak' WITH STATS = 5, COMPRESSION",
         "RESTORE VERIFYONLY FROM DISK = N'/b/s.bak' WITH FILE = 2"},
        {"bracket and quote stay quoted", "x]; DROP DATABASE y; --", "a'; SHUTDOWN; --", 0, 0, 0,
         "BACKUP DATABASE [x]]; DROP DATABASE y; --] TO DISK = N'a''; SHUTDOWN; --' WITH STATS = 5",
         "RESTORE VERIFYONLY FROM DISK = N'a''; SHUTDOWN; --'"},
        {"longest name and path, all doubled, are not cut", repeat("]", 384), repeat("'", 1023), 1, 1, 7,
         "BACKUP DATABASE [" + repeat("]", 768) + "] TO DISK = N'" + repeat("'", 2046) +
             "' WITH STATS = 5, COMPRESSION, COPY_ONLY",
         "RESTORE VERIFYONLY FROM DISK = N'" + repeat("'", 2046) + "' WITH FILE = 7"},
    };
    for (const SqlCase &c : cases) {
        SCOPED_TRACE(c.name);
        backup_config cfg{};
        snprintf(cfg.database, sizeof cfg.database, "%s", c.database.c_str());
        snprintf(cfg.out_path, sizeof cfg.out_path, "%s", c.out_path.c_str());
        cfg.compression = c.compression;
        cfg.copy_only = c.copy_only;
        char sql[SQL_CAP];
        build_backup_sql(&cfg, sql, sizeof sql);
        EXPECT_EQ(std::string(sql), c.backup_sql);
        build_verify_sql(&cfg, c.backup_set, sql, sizeof sql);
        EXPECT_EQ(std::string(sql), c.verify_sql);
    }
}

}  // namespace
