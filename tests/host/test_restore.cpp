// Restores and drills through the loaded library against the simulated SQL
// Server: plans from msdb and from the media's headers run to ONLINE,
// RESTORING or STANDBY as asked, each of the server's refusals comes back
// with its number and text, a cancel leaves the database RESTORING, and a
// drill always drops its scratch database.
#include <nlohmann/json.hpp>

#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "sim.h"
#include "sqlkeep.h"
#include "tds_server.h"

namespace {

using namespace tsrv;
using nlohmann::json;

const sqlkeep_api &A() { return api(); }

// yyyy-mm-ddThh:mm:ss.mmm (UTC) and Unix milliseconds.
int64_t ms_of(const std::string &iso) {
    tm t{};
    strptime(iso.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    return static_cast<int64_t>(timegm(&t)) * 1000 + std::stoi(iso.substr(20, 3));
}
std::string iso_ms(int64_t ms) {
    time_t secs = static_cast<time_t>(ms / 1000);
    tm t{};
    gmtime_r(&secs, &t);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    char frac[8];
    snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
    return std::string(text) + frac;
}

class Restore : public ::testing::Test {
protected:
    server srv{false};
    sim db;  // after the server: it stops the server first

    void SetUp() override {
        db.backup_ms = 10;
        db.restore_ms = 10;
        db.checkdb_ms = 5;
        for (const char *f : {"/b", "/data", "/logs", "/drill"}) db.folders.insert(f);
        db.install(srv);
        ASSERT_TRUE(srv.start());
    }
    void TearDown() override {
        for (int32_t id = 0; id < 4; id++)
            returns_within([id] { A().free_session(id); }, 20000, "free in tear-down");
    }

    // Runs one session to its end: the result answer, parsed.
    json run(const std::string &members, int32_t want = 3) {
        int32_t id = A().start(config_doc(srv.port(), members).c_str());
        EXPECT_GE(id, 0) << A().last_error();
        if (id < 0) return json();
        EXPECT_EQ(wait_final(id), want) << A().result(id);
        std::string r = checked(A().result(id));
        A().free_session(id);
        return json::parse(r);
    }

    void backup(const std::string &database, const std::string &path, const std::string &type = "full",
                const std::string &more = "") {
        json r = run(",\"database\":\"" + database + "\",\"out_path\":\"" + path + "\",\"backup_type\":\"" + type +
                     "\"" + more);
        ASSERT_EQ(r["ok"], true) << r.dump();
    }

    // Sales: full, log, differential, log, log; one file each.
    void week() {
        backup("Sales", "/b/full.bak");
        backup("Sales", "/b/log1.trn", "log");
        backup("Sales", "/b/diff.bak", "differential");
        backup("Sales", "/b/log2.trn", "log");
        backup("Sales", "/b/log3.trn", "log");
    }

    // The database's state as the sim keeps it: "missing", "restoring", "standby" or "online".
    std::string state_of(const std::string &name) {
        database *d = db.find_database(name);
        if (d == nullptr) return "missing";
        return d->restoring ? "restoring" : d->standby ? "standby" : "online";
    }

    std::vector<std::string> kinds(const json &r) {
        std::vector<std::string> k;
        for (const auto &s : r["steps"]) k.push_back(s["kind"]);
        return k;
    }
};

TEST_F(Restore, FromHistoryToAnotherNameWithDataFolder) {
    week();
    json r = run(",\"operation\":\"restore\",\"database\":\"SalesCopy\",\"source_database\":\"Sales\","
                 "\"data_folder\":\"/data\",\"log_folder\":\"/logs\"");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(kinds(r), (std::vector<std::string>{"full", "differential", "log", "log"}));
    EXPECT_EQ(r["steps"][0]["files"], json::array({"/b/full.bak"}));
    EXPECT_EQ(r["steps"][3]["files"], json::array({"/b/log3.trn"}));
    EXPECT_EQ(r["steps_done"], 4);
    EXPECT_EQ(r["state"], "online");
    EXPECT_EQ(r["data_files"][0]["path"], "/data/SalesCopy.mdf");
    EXPECT_EQ(r["data_files"][1]["path"], "/logs/SalesCopy_log.ldf");
    EXPECT_EQ(r["reaches"]["lsn"], r["steps"][3]["last_lsn"]);
    EXPECT_EQ(state_of("SalesCopy"), "online");
    EXPECT_EQ(state_of("Sales"), "online");
    auto sent = db.statements();
    std::vector<std::string> restores;
    for (const auto &s : sent)
        if (s.rfind("RESTORE DATABASE", 0) == 0 || s.rfind("RESTORE LOG", 0) == 0) restores.push_back(s);
    ASSERT_EQ(restores.size(), 4u);
    EXPECT_EQ(restores[0],
              "RESTORE DATABASE [SalesCopy] FROM DISK = N'/b/full.bak' WITH FILE = 1, MOVE N'Sales' TO "
              "N'/data/SalesCopy.mdf', MOVE N'Sales_log' TO N'/logs/SalesCopy_log.ldf', NORECOVERY, STATS = 5, CHECKSUM");
    EXPECT_EQ(restores[3], "RESTORE LOG [SalesCopy] FROM DISK = N'/b/log3.trn' WITH FILE = 1, RECOVERY, STATS = 5, CHECKSUM");
    // msdb.dbo.restorehistory: one row per step, the last one recovered.
    auto history = db.restores();
    ASSERT_EQ(history.size(), 4u);
    std::string types;
    for (const auto &h : history) types += h.restore_type;
    EXPECT_EQ(types, "DILL");
    EXPECT_EQ(history[3].destination_database, "SalesCopy");
    EXPECT_TRUE(history[3].recovery);
    EXPECT_FALSE(history[2].recovery);
}

// The same plan from msdb and from the files' own headers, so that a
// restore on another server needs no history; a striped set is one step
// with both its files, restored from both.
TEST_F(Restore, HeadersGiveTheSamePlanAsHistoryAndStripesAreOneStep) {
    json striped_backup = run(",\"database\":\"Sales\",\"out_path\":[\"/b/s1.bak\",\"/b/s2.bak\"]");
    ASSERT_EQ(striped_backup["ok"], true) << striped_backup.dump();
    week();
    json from_history = run(",\"operation\":\"restore\",\"database\":\"Sales\",\"plan_only\":true");
    ASSERT_EQ(from_history["ok"], true) << from_history.dump();
    json from_files = run(",\"operation\":\"restore\",\"database\":\"Sales\",\"plan_only\":true,\"from\":["
                          "\"/b/log3.trn\",\"/b/full.bak\",\"/b/log1.trn\",\"/b/diff.bak\",\"/b/log2.trn\",\"/b/s1.bak\","
                          "\"/b/s2.bak\"]");
    ASSERT_EQ(from_files["ok"], true) << from_files.dump();
    EXPECT_EQ(from_files["steps"], from_history["steps"]);
    EXPECT_EQ(from_files["reaches"], from_history["reaches"]);
    EXPECT_EQ(from_files.count("state"), 0u) << "a plan restores nothing";

    // Only the striped full: one step, both files, in family order.
    json striped = run(",\"operation\":\"restore\",\"database\":\"Sales\",\"replace\":true,\"from\":[\"/b/s2.bak\",\"/b/s1.bak\"]");
    ASSERT_EQ(striped["ok"], true) << striped.dump();
    ASSERT_EQ(striped["steps"].size(), 1u);
    EXPECT_EQ(striped["steps"][0]["files"], json::array({"/b/s1.bak", "/b/s2.bak"}));
    EXPECT_EQ(striped["state"], "online");
    bool sent = false;
    for (const auto &st : db.statements())
        sent = sent || st == "RESTORE DATABASE [Sales] FROM DISK = N'/b/s1.bak', DISK = N'/b/s2.bak' WITH FILE = 1, "
                             "REPLACE, RECOVERY, STATS = 5, CHECKSUM";
    EXPECT_TRUE(sent);
}

// Each plan kind ends as asked, and the state is the server's.
TEST_F(Restore, EachPlanKindEndsOnlineRestoringOrStandbyAsAsked) {
    week();
    const struct {
        const char *name;
        std::string members;
        std::vector<std::string> kinds;
        std::string state;
    } cases[] = {
        {"full and logs to the end, recovered", "", {"full", "differential", "log", "log"}, "online"},
        {"left restoring", ",\"finish\":\"norecovery\"", {"full", "differential", "log", "log"}, "restoring"},
        {"standby", ",\"finish\":\"standby\",\"standby_file\":\"/data/undo.bak\"",
         {"full", "differential", "log", "log"}, "standby"},
        {"full only, from its file", ",\"from\":[\"/b/full.bak\"]", {"full"}, "online"},
        {"full and differential, from their files", ",\"from\":[\"/b/full.bak\",\"/b/diff.bak\"]",
         {"full", "differential"}, "online"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "Copy" + std::to_string(n++);
        json r = run(",\"operation\":\"restore\",\"database\":\"" + name + "\",\"source_database\":\"Sales\","
                     "\"data_folder\":\"/data\"" + c.members);
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(kinds(r), c.kinds);
        EXPECT_EQ(r["state"], c.state);
        EXPECT_EQ(state_of(name), c.state);
    }
}

// A point inside the last log: STOPAT on that step, recovered there. At
// the log's very end the server keeps the database RESTORING (4322), and
// the answer says so.
TEST_F(Restore, StopAtInsideALogAndAtItsEnd) {
    week();
    json plan = run(",\"operation\":\"restore\",\"database\":\"Sales\",\"plan_only\":true");
    ASSERT_EQ(plan["ok"], true) << plan.dump();
    std::string log2_end = plan["steps"][2]["finished_at"], log3_end = plan["steps"][3]["finished_at"];
    ASSERT_LT(log2_end, log3_end);
    // A time between the two ends.
    std::string inside = iso_ms((ms_of(log2_end) + ms_of(log3_end)) / 2);
    ASSERT_LT(log2_end, inside);
    json r = run(",\"operation\":\"restore\",\"database\":\"AtPoint\",\"source_database\":\"Sales\","
                 "\"data_folder\":\"/data\",\"stop_at\":\"" + inside + "\"");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(kinds(r), (std::vector<std::string>{"full", "differential", "log", "log"}));
    EXPECT_EQ(r["reaches"]["time"], inside);
    EXPECT_EQ(r["state"], "online");
    bool stopat = false;
    for (const auto &st : db.statements()) stopat = stopat || st.find("STOPAT = '" + inside + "'") != std::string::npos;
    EXPECT_TRUE(stopat);

    json end = run(",\"operation\":\"restore\",\"database\":\"AtEnd\",\"source_database\":\"Sales\","
                   "\"data_folder\":\"/data\",\"stop_at\":\"" + log3_end + "\"");
    ASSERT_EQ(end["ok"], true) << end.dump();
    EXPECT_EQ(end["state"], "restoring") << "4322: more roll forward can be performed";
    EXPECT_EQ(state_of("AtEnd"), "restoring");

    json before = run(",\"operation\":\"restore\",\"database\":\"X\",\"source_database\":\"Sales\","
                      "\"stop_at\":\"2000-01-01T00:00:00\"", 5);
    EXPECT_EQ(before["error"], "no restore plan for Sales: no full backup finished before the stop point");
    EXPECT_EQ(before["error_kind"], "config");
    EXPECT_EQ(state_of("X"), "missing");
}

// Every refusal of the server, one row each: its number and text, after
// which the database is as the server left it.
TEST_F(Restore, TheServersRefusalsKeepTheirNumbersAndTexts) {
    week();
    backup("Staging", "/b/staging.bak");
    db.damage_next_set("/b/damaged.bak");
    backup("AdventureWorks2022", "/b/damaged.bak", "full", ",\"verify\":false");
    // History that no longer matches the files: d.bak and l.trn overwritten WITH INIT.
    db.databases.push_back({"Ledger", 10, "FULL", {{"Ledger", 100}, {"Ledger_log", 20}}});
    backup("Ledger", "/b/ledger_full.bak");
    backup("Ledger", "/b/ledger_l.trn", "log");
    backup("Ledger", "/b/ledger_d.bak", "differential");
    backup("Ledger", "/b/ledger_l2.trn", "log");
    backup("Ledger", "/b/ledger_l.trn", "log", ",\"init\":true");
    backup("Ledger", "/b/ledger_d.bak", "differential", ",\"init\":true");
    // The Ledger sets in msdb: full, log 1, differential, log 2, log 3 (over
    // log 1's file), differential 2 (over the first one's file).
    std::vector<std::string> ledger_end;
    for (const auto &h : db.history())
        if (h.database_name == "Ledger") ledger_end.push_back(datetime_iso(h.backup_finish_date));
    ASSERT_EQ(ledger_end.size(), 6u);
    const struct {
        const char *name;
        std::function<void()> setup;
        std::string members;
        int32_t number;
        std::string text;  // the start of the error text
        size_t steps_done;
    } cases[] = {
        {"3101: in use", [&] { db.find_database("Sales")->in_use = true; },
         ",\"database\":\"Sales\",\"replace\":true", 3101,
         "Exclusive access could not be obtained because the database is in use.", 0},
        {"3154: another database's backup", nullptr,
         ",\"database\":\"Sales\",\"from\":[\"/b/staging.bak\"],\"source_database\":\"Staging\"", 3154,
         "The backup set holds a backup of a database other than the existing 'Sales' database.", 0},
        {"3159: the tail of the log", nullptr, ",\"database\":\"Sales\"", 3159,
         "The tail of the log for the database \"Sales\" has not been backed up.", 0},
        {"3234: a logical name the backup lacks", nullptr,
         ",\"database\":\"New1\",\"source_database\":\"Sales\",\"data_folder\":\"/data\",\"move\":{\"Nope\":\"/data/x.mdf\"}",
         3234, "Logical file 'Nope' is not part of database 'New1'.", 0},
        {"5133 and 3156: a folder that does not exist", nullptr,
         ",\"database\":\"New2\",\"source_database\":\"Sales\",\"data_folder\":\"/nowhere\"", 5133,
         "Directory lookup for the file \"/nowhere/New2.mdf\" failed with the operating system error 2", 0},
        {"3241: damaged media", nullptr, ",\"database\":\"AdventureWorks2022\",\"replace\":true", 3241,
         "The media family on device '/b/damaged.bak' is incorrectly formed.", 0},
        {"3201: no such file", nullptr, ",\"database\":\"New3\",\"from\":[\"/b/none.bak\"]", 3201,
         "Cannot open backup device '/b/none.bak'. Operating system error 2(The system cannot find the file specified.).",
         0},
        {"4305: a log too recent (log 1's file now holds log 3)", nullptr,
         ",\"database\":\"New4\",\"source_database\":\"Ledger\",\"data_folder\":\"/data\",\"stop_at\":\"" +
             ledger_end[1] + "\"",
         4305, "The log in this backup set begins at LSN ", 1},
        {"4326: a log too early (the differential's file now holds a later one)", nullptr,
         ",\"database\":\"New5\",\"source_database\":\"Ledger\",\"data_folder\":\"/data\",\"stop_at\":\"" +
             ledger_end[3] + "\"",
         4326, "The log in this backup set terminates at LSN ", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup();
        json r = run(",\"operation\":\"restore\"" + c.members, 5);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error_number"], c.number) << r.dump();
        EXPECT_EQ(r["error_kind"], "server");
        EXPECT_EQ(r["error"].get<std::string>().substr(0, c.text.size()), c.text) << r.dump();
        EXPECT_EQ(r["steps_done"], c.steps_done);
        db.find_database("Sales")->in_use = false;
    }
}

// A cancel during the second step: ATTENTION, the steps done, the
// database left RESTORING as the server reports it.
TEST_F(Restore, CancelMidPlanLeavesTheDatabaseRestoring) {
    week();
    db.restore_ms = 600;
    int32_t id = A().start(config_doc(srv.port(), ",\"operation\":\"restore\",\"database\":\"Slow\","
                                                  "\"source_database\":\"Sales\",\"data_folder\":\"/data\"").c_str());
    ASSERT_GE(id, 0) << A().last_error();
    json progress;
    ASSERT_TRUE(wait_for([&] {
        progress = json::parse(A().progress(id));
        return progress.value("step", 0) >= 2;
    }));
    EXPECT_EQ(progress["steps"], 4);
    EXPECT_EQ(progress["phase"], "restore");
    EXPECT_GE(progress["percent"].get<int>(), 25) << "the plan's percent: one step of four done";
    A().cancel(id);
    EXPECT_EQ(wait_final(id), 5);
    json r = json::parse(checked(A().result(id)));
    A().free_session(id);
    EXPECT_EQ(r["error"], "cancelled");
    EXPECT_EQ(r["error_kind"], "cancelled");
    EXPECT_EQ(r["steps_done"], 1);
    EXPECT_EQ(r["steps"][0]["done"], true);
    EXPECT_EQ(r["steps"][1]["done"], false);
    EXPECT_EQ(r["state"], "restoring");
    EXPECT_EQ(state_of("Slow"), "restoring");
}

// single_user ends the other sessions first, and only when asked.
TEST_F(Restore, SingleUserOnlyWhenAsked) {
    week();
    db.find_database("Sales")->in_use = true;
    json refused = run(",\"operation\":\"restore\",\"database\":\"Sales\",\"replace\":true", 5);
    EXPECT_EQ(refused["error_number"], 3101);
    json r = run(",\"operation\":\"restore\",\"database\":\"Sales\",\"replace\":true,\"single_user\":true");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["state"], "online");
    int alters = 0;
    for (const auto &st : db.statements()) alters += st == "ALTER DATABASE [Sales] SET SINGLE_USER WITH ROLLBACK IMMEDIATE";
    EXPECT_EQ(alters, 1);
}

TEST_F(Restore, BadKeysAreRefusedBeforeAnyConnection) {
    const struct {
        std::string members, error;
    } cases[] = {
        {",\"operation\":\"restor\",\"database\":\"A\"", "invalid operation"},
        {",\"operation\":\"restore\"", "user and database required"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"from\":\"files\"", "invalid from"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"from\":[]", "invalid from"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"from\":[\"a.bak\",\"https://x/b.bak\"]", "invalid from"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"stop_at\":\"yesterday\"", "invalid stop_at"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"stop_at_lsn\":\"12x\"", "invalid stop_at_lsn"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"stop_at\":\"2024-05-01T10:00:00\",\"stop_at_lsn\":\"5\"",
         "stop_at and stop_at_lsn exclude each other"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"move\":[\"a\"]", "invalid move"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"move\":{\"a\":5}", "invalid move"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"finish\":\"later\"", "invalid finish"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"finish\":\"standby\"", "standby_file required with finish standby"},
        {",\"operation\":\"restore\",\"database\":\"A\",\"replace\":\"yes\"", "invalid replace"},
        {",\"operation\":\"drill\",\"database\":\"A\",\"position\":2", "position needs out_path"},
        {",\"operation\":\"drill\",\"database\":\"A\",\"finish\":\"norecovery\"", "a drill finishes with recovery"},
    };
    server quiet{false};
    ASSERT_TRUE(quiet.start());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(A().start(config_doc(quiet.port(), c.members).c_str()), -1);
        EXPECT_STREQ(A().last_error(), c.error.c_str());
    }
    EXPECT_EQ(quiet.requests().size(), 0u) << "nothing is sent for a refused document";
}

// A drill of a good backup: restored as a scratch database, checked, dropped.
TEST_F(Restore, DrillOfAGoodBackupIsCleanAndDropped) {
    week();
    json r = run(",\"operation\":\"drill\",\"database\":\"Sales\",\"scratch_database\":\"Sales_drill\","
                 "\"data_folder\":\"/drill\"");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["restored"], true);
    EXPECT_EQ(r["checkdb_errors"], 0);
    EXPECT_EQ(r["checkdb_messages"], json::array());
    EXPECT_EQ(r["dropped"], true);
    EXPECT_EQ(r["data_files"][0]["path"], "/drill/Sales_drill.mdf");
    EXPECT_EQ(state_of("Sales_drill"), "missing");
    EXPECT_EQ(state_of("Sales"), "online");
    auto sent = db.statements();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "DBCC CHECKDB ([Sales_drill]) WITH NO_INFOMSGS, ALL_ERRORMSGS"),
              sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "DROP DATABASE [Sales_drill]"), sent.end());

    // The server's default folders and a scratch name of its own, from a named set.
    json named = run(",\"operation\":\"drill\",\"database\":\"Sales\",\"out_path\":\"/b/full.bak\",\"position\":1");
    ASSERT_EQ(named["ok"], true) << named.dump();
    EXPECT_EQ(kinds(named), std::vector<std::string>{"full"});
    std::string scratch = named["scratch_database"];
    EXPECT_EQ(scratch.rfind("Sales_drill_", 0), 0u) << scratch;
    EXPECT_EQ(named["data_files"][0]["path"], "/var/opt/mssql/data/" + scratch + ".mdf");
    EXPECT_EQ(state_of(scratch), "missing");
}

// A damaged database's backup: CHECKDB's errors come back, and the scratch
// database is dropped all the same.
TEST_F(Restore, DrillOfADamagedBackupReportsItsErrorsAndStillDrops) {
    db.find_database("Sales")->inconsistent = true;
    backup("Sales", "/b/full.bak");
    json r = run(",\"operation\":\"drill\",\"database\":\"Sales\",\"scratch_database\":\"D1\",\"data_folder\":\"/drill\"", 5);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["restored"], true);
    EXPECT_EQ(r["checkdb_errors"], 2);
    ASSERT_EQ(r["checkdb_messages"].size(), 3u) << r.dump();
    EXPECT_EQ(r["checkdb_messages"][0]["number"], 8928);
    EXPECT_EQ(r["checkdb_messages"][1]["number"], 8939);
    EXPECT_EQ(r["checkdb_messages"][2]["text"],
              "CHECKDB found 0 allocation errors and 2 consistency errors in database 'D1'.");
    EXPECT_EQ(r["error"], "CHECKDB found 2 consistency errors in the restored database");
    EXPECT_EQ(r["error_number"], 8928);
    EXPECT_EQ(r["dropped"], true);
    EXPECT_EQ(state_of("D1"), "missing");

    // A restore that fails leaves nothing to drop, and says so.
    json none = run(",\"operation\":\"drill\",\"database\":\"Sales\",\"scratch_database\":\"D2\",\"data_folder\":\"/gone\"", 5);
    EXPECT_EQ(none["restored"], false);
    EXPECT_EQ(none["error_number"], 5133);
    EXPECT_EQ(none["dropped"], false);
    EXPECT_EQ(none["drop_error"], "the scratch database does not exist (never created)");
}

// A cancel during CHECKDB: the check stops, the scratch database goes.
TEST_F(Restore, DrillCancelledDuringCheckdbStillDrops) {
    backup("Sales", "/b/full.bak");
    db.checkdb_ms = 5000;
    int32_t id = A().start(config_doc(srv.port(), ",\"operation\":\"drill\",\"database\":\"Sales\","
                                                  "\"scratch_database\":\"C1\",\"data_folder\":\"/drill\"").c_str());
    ASSERT_GE(id, 0) << A().last_error();
    ASSERT_TRUE(wait_for([&] { return json::parse(A().progress(id))["phase"] == "checkdb"; }));
    A().cancel(id);
    EXPECT_EQ(wait_final(id), 5);
    json r = json::parse(checked(A().result(id)));
    A().free_session(id);
    EXPECT_EQ(r["error"], "cancelled");
    EXPECT_EQ(r["restored"], true);
    EXPECT_EQ(r["dropped"], true) << r.dump();
    EXPECT_EQ(state_of("C1"), "missing");
    EXPECT_LT(r["checkdb_ms"].get<int64_t>(), 5000) << "the check was cut short";
}

}  // namespace
