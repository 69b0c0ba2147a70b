// The msdb row a backup reads back must be of that very backup. A server
// whose newest row is another backup's (another session wrote into the same
// file, another kind, another copy-only flag, another device or database)
// must not make the library verify and report another set: the result then
// says "history":false with why, and the verification takes the position
// the server's 4035 messages gave.
#include <string>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

const std::string path = "/var/opt/mssql/data/Sales.bak";

// One row of the history query's answer, in its column order.
struct history_row {
    int32_t position = 3;
    std::string type = "D";
    bool copy_only = false;
    std::string database = "Sales";
    std::string device = path;
};

std::vector<uint8_t> history_answer(const history_row &h) {
    return cat({colmetadata({col_intn("backup_set_id"), col_intn("position"), col_char("type", 1),
                             col_numeric("first_lsn", 25, 0), col_numeric("last_lsn", 25, 0),
                             col_numeric("checkpoint_lsn", 25, 0), col_numeric("database_backup_lsn", 25, 0),
                             col_numeric("backup_size", 20, 0), col_numeric("compressed_backup_size", 20, 0),
                             col_nvarchar("", 46), col_nvarchar("", 46), col_bitn("has_backup_checksums"),
                             col_bitn("is_copy_only"), col_nvarchar("database_name", 256),
                             col_nvarchar("physical_device_name", 520)}),
                row({v_intn(7), v_intn(h.position), v_varchar(h.type), v_decimal(37000000034400001, 25),
                     v_decimal(37000000036000001, 25), v_decimal(37000000034400037, 25),
                     v_decimal(37000000028800037, 25), v_decimal(3416064, 20), v_decimal(598923, 20),
                     v_nvarchar("2026-12-23T21:04:05.123"), v_nvarchar("2026-12-23T21:04:07"), v_bitn(true),
                     v_bitn(h.copy_only), v_nvarchar(h.database), v_nvarchar(h.device)}),
                done(DONE_COUNT, CURCMD_SELECT, 1)});
}

// A server whose backups write the set at position 3 (4035 says so on
// both lines) and whose history answers `row`; it records the verification.
struct scripted {
    server srv;
    history_row row;
    std::string verify_sql;

    scripted() {
        srv.on_batch = [this](const request &r) {
            const std::string &sql = r.sql;
            if (sql.find("SERVERPROPERTY('EngineEdition')") != std::string::npos)
                return answer(cat({colmetadata({col_intn("", 4), col_nvarchar("", 256), col_nvarchar("", 64)}),
                                   row_of_edition(), done(DONE_COUNT, CURCMD_SELECT, 1)}));
            if (sql.rfind("BACKUP ", 0) == 0)
                return answer(cat({info(4035, "Processed 417 pages for database 'Sales', file 'Sales' on file 3.", 10),
                                   info(4035, "Processed 3 pages for database 'Sales', file 'Sales_log' on file 3.", 10),
                                   info(3014, "BACKUP DATABASE successfully processed 420 pages in 0.120 seconds "
                                              "(27.3 MB/sec).", 10),
                                   done()}));
            if (sql.find("FROM msdb.dbo.backupset") != std::string::npos) return answer(history_answer(row));
            if (sql.rfind("RESTORE VERIFYONLY", 0) == 0) {
                verify_sql = sql;
                return answer(cat({info(3262, "The backup set on file 3 is valid.", 10), done()}));
            }
            return answer(cat({error(102, "Incorrect syntax."), done(DONE_ERROR)}));
        };
        srv.start();
    }
    static std::vector<uint8_t> row_of_edition() {
        return tsrv::row({v_intn(3, 4), v_nvarchar("Developer Edition (64-bit)"), v_nvarchar("16")});
    }
};

TEST(HistoryRows, OnlyARowOfThisBackupIsTakenElseThePositionOfTheMessages) {
    const struct {
        std::string name;
        std::string extra;  // members of the document beyond database and out_path
        history_row row;
        std::string reason;  // empty: the row is taken
    } cases[] = {
        {"the row of this backup", "", {}, ""},
        {"the same names in other case", "", {3, "D", false, "SALES", "/VAR/opt/mssql/data/Sales.bak"}, ""},
        {"an older set of the file", "", {1, "D", false, "Sales", path},
         "msdb's newest set is at position 1, the server's messages said 3"},
        {"a log backup's row", "", {3, "L", false, "Sales", path},
         "msdb's newest set is of type L, the backup was of type D"},
        {"a differential's row for a log backup", ",\"backup_type\":\"log\"", {3, "I", false, "Sales", path},
         "msdb's newest set is of type I, the backup was of type L"},
        {"a copy-only row", "", {3, "D", true, "Sales", path},
         "msdb's newest set is copy-only, the backup was not"},
        {"a row that is not copy-only", ",\"copy_only\":true", {3, "D", false, "Sales", path},
         "msdb's newest set is not copy-only, the backup was copy-only"},
        {"another device", "", {3, "D", false, "Sales", "/var/opt/mssql/data/Other.bak"},
         "msdb's newest set is on another device"},
        {"another database", "", {3, "D", false, "Archive", path}, "msdb's newest set is of another database"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted s;
        s.row = c.row;
        std::string doc = config_doc(s.srv.port(), ",\"database\":\"Sales\",\"out_path\":\"" + path + "\"" + c.extra);
        int32_t id = api().start(doc.c_str());
        ASSERT_GE(id, 0) << api().last_error();
        ASSERT_EQ(wait_final(id), 3) << api().result(id);
        auto m = json_members(checked(api().result(id)));
        api().free_session(id);
        EXPECT_EQ(m["verified"], "true");
        EXPECT_EQ(m["position"], "3");
        // The verification checks the set this backup wrote, whatever msdb said.
        EXPECT_EQ(s.verify_sql, "RESTORE VERIFYONLY FROM DISK = N'" + path + "' WITH FILE = 3, CHECKSUM");
        if (c.reason.empty()) {
            EXPECT_EQ(m["history"], "true");
            EXPECT_EQ(m["backup_set_id"], "7");
            EXPECT_EQ(m.count("history_reason"), 0u);
        } else {
            EXPECT_EQ(m["history"], "false");
            EXPECT_EQ(m["history_reason"], c.reason);
            // Nothing of the other set reaches the answer.
            for (const char *k : {"backup_set_id", "first_lsn", "last_lsn", "backup_size", "is_copy_only"})
                EXPECT_EQ(m[k], "null") << k;
        }
    }
}

}  // namespace
