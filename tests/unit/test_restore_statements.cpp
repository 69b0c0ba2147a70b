// The restore keys of a document, the statements of a restore plan and the
// places of its files, on texts, records and rows built here: no server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlkeep/restore.h"

namespace {

backup_set_info set(char kind, const char *key, bool checksums) {
    backup_set_info s{};
    s.kind = kind;
    s.position = kind == 'L' ? 3 : 1;
    s.has_checksums = checksums;
    snprintf(s.key, sizeof s.key, "%s", key);
    snprintf(s.first_lsn, sizeof s.first_lsn, "10");
    snprintf(s.last_lsn, sizeof s.last_lsn, "20");
    return s;
}

// FILELISTONLY's three columns that place_files reads, in another order than
// the server's, with a column it does not read between them.
struct filelist {
    tds_meta meta{};
    std::unique_ptr<tds_row[]> rows;
    int n = 0;
    explicit filelist(const std::vector<std::vector<std::string>> &files) : rows(new tds_row[files.size() + 1]) {
        const char *names[] = {"Type", "Size", "LogicalName", "PhysicalName"};
        meta.ncols = 4;
        for (int j = 0; j < 4; j++) snprintf(meta.cols[j].name, sizeof meta.cols[j].name, "%s", names[j]);
        for (const auto &f : files) {  // logical, physical, type
            snprintf(rows[n].cells[0], TDS_CELL_CAP, "%s", f[2].c_str());
            snprintf(rows[n].cells[1], TDS_CELL_CAP, "8192");
            snprintf(rows[n].cells[2], TDS_CELL_CAP, "%s", f[0].c_str());
            snprintf(rows[n].cells[3], TDS_CELL_CAP, "%s", f[1].c_str());
            n++;
        }
    }
};

TEST(RestoreStatements, EachStepAsTable) {
    backup_catalog c{};
    backup_set_info full = set('D', "full", true), log = set('L', "log", false);
    ASSERT_EQ(catalog_add(&c, &full, "/b/f1.bak", 1), 0);
    ASSERT_EQ(catalog_add(&c, &full, "/b/f2.bak", 2), 0);
    ASSERT_EQ(catalog_add(&c, &log, "/b/it's.trn", 1), 0);
    size_t steps[] = {0, 1};
    restore_plan plan{};
    plan.steps = steps;
    plan.nsteps = 2;
    plan.stop_step = -1;
    restore_file files[2] = {{"Sales", 'D', "/d/Sales.mdf", "/n/Copy.mdf"}, {"Sales_log", 'L', "/d/Sales_log.ldf", "/d/Sales_log.ldf"}};
    struct row {
        const char *name;
        std::function<void(restore_config &, restore_plan &)> change;
        const char *credential;
        std::string first, last;
    };
    const row cases[] = {
        {"the defaults", nullptr, "",
         "RESTORE DATABASE [Co]]py] FROM DISK = N'/b/f1.bak', DISK = N'/b/f2.bak' WITH FILE = 1, MOVE N'Sales' TO "
         "N'/n/Copy.mdf', NORECOVERY, STATS = 5, CHECKSUM",
         "RESTORE LOG [Co]]py] FROM DISK = N'/b/it''s.trn' WITH FILE = 3, RECOVERY, STATS = 5"},
        {"replace, standby, a move the backup lacks",
         [](restore_config &rc, restore_plan &) {
             rc.replace = 1;
             rc.finish = FINISH_STANDBY;
             snprintf(rc.standby_file, sizeof rc.standby_file, "/d/undo.bak");
             rc.nmoves = 1;
             snprintf(rc.moves[0].logical, sizeof rc.moves[0].logical, "Nope");
             snprintf(rc.moves[0].path, sizeof rc.moves[0].path, "/x/n.ndf");
         },
         "",
         "RESTORE DATABASE [Co]]py] FROM DISK = N'/b/f1.bak', DISK = N'/b/f2.bak' WITH FILE = 1, MOVE N'Sales' TO "
         "N'/n/Copy.mdf', MOVE N'Nope' TO N'/x/n.ndf', REPLACE, NORECOVERY, STATS = 5, CHECKSUM",
         "RESTORE LOG [Co]]py] FROM DISK = N'/b/it''s.trn' WITH FILE = 3, STANDBY = N'/d/undo.bak', STATS = 5"},
        {"norecovery and a stop at a time",
         [](restore_config &rc, restore_plan &p) {
             rc.finish = FINISH_NORECOVERY;
             rc.stop.kind = plan_stop::AT_TIME;
             snprintf(rc.stop.value, sizeof rc.stop.value, "2024-05-01T13:45:10.500");
             p.stop_step = 1;
         },
         "",
         "RESTORE DATABASE [Co]]py] FROM DISK = N'/b/f1.bak', DISK = N'/b/f2.bak' WITH FILE = 1, MOVE N'Sales' TO "
         "N'/n/Copy.mdf', NORECOVERY, STATS = 5, CHECKSUM",
         "RESTORE LOG [Co]]py] FROM DISK = N'/b/it''s.trn' WITH FILE = 3, NORECOVERY, STATS = 5, "
         "STOPAT = '2024-05-01T13:45:10.500'"},
        {"a stop at an LSN, URLs with their credential",
         [](restore_config &rc, restore_plan &p) {
             rc.url = 1;
             rc.stop.kind = plan_stop::AT_LSN;
             snprintf(rc.stop.value, sizeof rc.stop.value, "877107000062444000001");
             p.stop_step = 1;
         },
         "Blob's",
         "RESTORE DATABASE [Co]]py] FROM URL = N'/b/f1.bak', URL = N'/b/f2.bak' WITH FILE = 1, MOVE N'Sales' TO "
         "N'/n/Copy.mdf', NORECOVERY, STATS = 5, CHECKSUM, CREDENTIAL = N'Blob''s'",
         "RESTORE LOG [Co]]py] FROM URL = N'/b/it''s.trn' WITH FILE = 3, RECOVERY, STATS = 5, "
         "STOPATMARK = 'lsn:877107000062444000001', CREDENTIAL = N'Blob''s'"},
    };
    for (const auto &r : cases) {
        SCOPED_TRACE(r.name);
        restore_config rc{};
        restore_plan p = plan;
        if (r.change) r.change(rc, p);
        char sql[4096];
        ASSERT_EQ(build_restore_step_sql(&c, &p, 0, "Co]py", &rc, files, 2, 1, r.credential, sql, sizeof sql), 0);
        EXPECT_EQ(std::string(sql), r.first);
        ASSERT_EQ(build_restore_step_sql(&c, &p, 1, "Co]py", &rc, files, 2, 1, r.credential, sql, sizeof sql), 0);
        EXPECT_EQ(std::string(sql), r.last);
    }
    restore_config rc{};
    char small[40];
    EXPECT_EQ(build_restore_step_sql(&c, &plan, 0, "Co]py", &rc, files, 2, 1, "", small, sizeof small), -1)
        << "a statement that does not fit is refused whole";
    catalog_free(&c);
}

TEST(RestoreStatements, FilesArePlacedByMoveThenFoldersAndConflictsRefused) {
    filelist fl({{"Sales", "D:\\Data\\Sales.mdf", "D"},
                 {"Sales_2", "D:\\Data\\Sales_2.ndf", "D"},
                 {"Sales_log", "L:\\Logs\\Sales_log.ldf", "L"},
                 {"Sales_ft", "D:\\Data\\ft", "F"}});
    restore_file files[RESTORE_MAX_FILES];
    int n = 0;
    char why[256] = "";
    restore_config rc{};
    rc.nmoves = 1;
    snprintf(rc.moves[0].logical, sizeof rc.moves[0].logical, "sales_2");  // names compare without case
    snprintf(rc.moves[0].path, sizeof rc.moves[0].path, "E:\\Fast\\two.ndf");
    ASSERT_EQ(place_files(&fl.meta, fl.rows.get(), fl.n, "Copy", &rc, "F:\\New", "G:\\Log\\", files, &n, why, sizeof why), 0)
        << why;
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(files[0].path, "F:\\New\\Copy.mdf");
    EXPECT_STREQ(files[1].path, "E:\\Fast\\two.ndf");
    EXPECT_STREQ(files[2].path, "G:\\Log\\Copy_log.ldf");
    EXPECT_STREQ(files[3].path, "F:\\New\\Copy_2.ndf") << "other kinds of files count as data";
    EXPECT_EQ(files[2].type, 'L');

    // Without folders every file stays where it was.
    restore_config none{};
    ASSERT_EQ(place_files(&fl.meta, fl.rows.get(), fl.n, "Copy", &none, "", "", files, &n, why, sizeof why), 0);
    EXPECT_STREQ(files[2].path, "L:\\Logs\\Sales_log.ldf");

    // Two files sent to one place: refused.
    restore_config clash{};
    clash.nmoves = 1;
    snprintf(clash.moves[0].logical, sizeof clash.moves[0].logical, "Sales_log");
    snprintf(clash.moves[0].path, sizeof clash.moves[0].path, "/d/copy.MDF");
    EXPECT_EQ(place_files(&fl.meta, fl.rows.get(), fl.n, "copy", &clash, "/d", "", files, &n, why, sizeof why), -1);
    EXPECT_STREQ(why, "files Sales and Sales_log would both be restored to /d/copy.mdf");
}

TEST(RestoreConfig, KeysLandInTheirFieldsLaterMembersWinNullIsTheDefault) {
    restore_config rc;
    ASSERT_EQ(parse_restore_config(
                  R"({"operation":"restore","from":["a.bak","b.bak"],"from":["c.trn"],"move":{"x":"/1"},)"
                  R"("move":{"Sales":"/d/S.mdf","Sales_log":"/l/S.ldf"},"stop_at_lsn":877107000062444000001,)"
                  R"("replace":"true","finish":"standby","standby_file":"/d/u","plan_only":null,"position":null})",
                  &rc),
              0);
    EXPECT_STREQ(rc.refused, "");
    EXPECT_EQ(rc.operation, OP_RESTORE);
    EXPECT_EQ(rc.from_history, 0);
    ASSERT_EQ(rc.nfrom, 1);
    EXPECT_STREQ(rc.from, "c.trn");
    EXPECT_EQ(rc.from[strlen(rc.from) + 1], '\0') << "nothing of the first array is left";
    ASSERT_EQ(rc.nmoves, 2);
    EXPECT_STREQ(rc.moves[1].logical, "Sales_log");
    EXPECT_STREQ(rc.moves[1].path, "/l/S.ldf");
    EXPECT_EQ(rc.stop.kind, plan_stop::AT_LSN);
    EXPECT_STREQ(rc.stop.value, "877107000062444000001") << "a JSON number of 21 digits, kept as digits";
    EXPECT_EQ(rc.replace, 1);
    EXPECT_EQ(rc.finish, FINISH_STANDBY);
    EXPECT_EQ(rc.plan_only, 0);

    ASSERT_EQ(parse_restore_config(R"({"stop_at":"2024-05-01 13:45:10.1234567","from":"history"})", &rc), 0);
    EXPECT_EQ(rc.operation, OP_BACKUP);
    EXPECT_EQ(rc.from_history, 1);
    EXPECT_EQ(rc.stop.kind, plan_stop::AT_TIME);
    EXPECT_STREQ(rc.stop.value, "2024-05-01T13:45:10.123");
    EXPECT_EQ(parse_restore_config("[1]", &rc), -1);
}

}  // namespace
