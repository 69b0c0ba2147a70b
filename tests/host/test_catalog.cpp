// What a backup catalogue reads from the library, against the simulated SQL
// Server with its msdb history: each result's set, LSNs and sizes as msdb
// recorded them, the set that verification checks, progress by phase, and
// the listing's last backup times, also from servers that cannot answer
// some of the questions.
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "sim.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

const sqlkeep_api &A() { return api(); }

// A simulated server on a loopback port of its own.
struct sim_server {
    server srv{false};
    sim db;
    sim_server() {
        db.backup_ms = 150;
        // A small database whose log file has 2 pages: a 4035 count that is
        // also the position of an older set in a file of three.
        db.databases.push_back({"Tiny", 1, "FULL", {{"Tiny", 118}, {"Tiny_log", 2}}});
        db.install(srv);
        srv.start();
    }
    std::string doc(const std::string &extra) { return config_doc(srv.port(), extra); }
};

// Runs one backup to the end; its result answer (freed afterwards).
std::string run_backup(sim_server &s, const std::string &database, const std::string &path,
                       const std::string &extra = "") {
    std::string d = s.doc(",\"database\":\"" + database + "\",\"out_path\":\"" + path + "\"" + extra);
    int32_t id = A().start(d.c_str());
    if (id < 0) return std::string("start failed: ") + A().last_error();
    wait_final(id);
    std::string r = checked(A().result(id));
    A().free_session(id);
    return r;
}

std::string digits(int64_t v) { return std::to_string(v); }

// The verification statements the server received, in order.
std::vector<std::string> verifications(const sim &db) {
    std::vector<std::string> out;
    for (const auto &s : db.statements())
        if (s.rfind("RESTORE VERIFYONLY", 0) == 0) out.push_back(s);
    return out;
}

TEST(BackupCatalog, VerifiesTheSetMsdbRecordsWhateverTheMessagesWording) {
    // In this wording the page count follows the names: the last number of
    // a 4035 text is a count, and the log file's count is 2.
    for (bool after : {false, true}) {
        SCOPED_TRACE(after ? "count after the names" : "count before the names");
        sim_server s;
        s.db.pages_after_names = after;
        const std::string path = "/var/opt/mssql/data/tiny.bak";
        for (int set = 1; set <= 3; set++) {
            SCOPED_TRACE(set);
            auto m = json_members(run_backup(s, "Tiny", path));
            ASSERT_EQ(m["ok"], "true") << m["error"];
            EXPECT_EQ(m["position"], std::to_string(set));
            EXPECT_EQ(m["history"], "true");
            EXPECT_EQ(m["verified"], "true");
        }
        auto v = verifications(s.db);
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ(v[2], "RESTORE VERIFYONLY FROM DISK = N'" + path + "' WITH FILE = 3, CHECKSUM");
        // The third set is damaged: only a verification of that set finds it.
        s.db.damage_next_set(path);
        auto m = json_members(run_backup(s, "Tiny", path));
        EXPECT_EQ(m["ok"], "false");
        EXPECT_NE(m["error"].find("incorrectly formed"), std::string::npos) << m["error"];
        EXPECT_EQ(verifications(s.db).back(), "RESTORE VERIFYONLY FROM DISK = N'" + path + "' WITH FILE = 4, CHECKSUM");
    }
}

TEST(BackupCatalog, WithoutMsdbThePositionComesFromTheMessageAndTheResultSaysSo) {
    sim_server s;
    s.db.msdb_unreadable = true;
    const std::string path = "/var/opt/mssql/data/s.bak";
    run_backup(s, "Sales", path);
    auto m = json_members(run_backup(s, "Sales", path));
    EXPECT_EQ(m["ok"], "true");
    EXPECT_EQ(m["history"], "false");
    EXPECT_EQ(m["position"], "2");
    EXPECT_EQ(m["verified"], "true");
    for (const char *k : {"backup_set_id", "first_lsn", "last_lsn", "checkpoint_lsn", "database_backup_lsn",
                          "backup_size", "compressed_backup_size", "started_at", "finished_at", "has_checksums",
                          "is_copy_only"})
        EXPECT_EQ(m[k], "null") << k;
    EXPECT_EQ(m["database"], "Sales");
    EXPECT_EQ(m["backup_type"], "full");
    EXPECT_EQ(verifications(s.db).back(), "RESTORE VERIFYONLY FROM DISK = N'" + path + "' WITH FILE = 2, CHECKSUM");
}

TEST(BackupCatalog, ResultsCarryWhatMsdbRecordedForEachSet) {
    sim_server s;
    const std::string a = "/var/opt/mssql/data/a.bak", b = "/var/opt/mssql/data/b'c.bak";
    const struct {
        std::string database, path, extra;
    } runs[] = {
        {"Sales", a, ""},                                           // set 1 of a
        {"Sales", a, ",\"compression\":false,\"copy_only\":true"},  // another file, copy only
        {"Sales", b, ",\"compression\":false"},                     // set 1 of b
        {"Sales", a, ""},                                           // set 2 of a
    };
    std::vector<std::map<std::string, std::string>> results;
    for (const auto &r : runs) results.push_back(json_members(run_backup(s, r.database, r.path, r.extra)));
    // The copy-only run appends to a with another compression setting: the
    // server refuses it (3098), and msdb records nothing for it.
    EXPECT_EQ(results[1]["ok"], "false");
    auto h = s.db.history();
    ASSERT_EQ(h.size(), 3u);
    const size_t of[] = {0, 0, 1, 2};  // history row of each run
    for (size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        auto &m = results[i];
        const history_set &row = h[of[i]];
        ASSERT_EQ(m["ok"], "true") << m["error"];
        EXPECT_EQ(m["history"], "true");
        EXPECT_EQ(m["backup_set_id"], digits(row.backup_set_id));
        EXPECT_EQ(m["position"], digits(row.position));
        EXPECT_EQ(m["first_lsn"], digits(row.first_lsn));
        EXPECT_EQ(m["last_lsn"], digits(row.last_lsn));
        EXPECT_EQ(m["checkpoint_lsn"], digits(row.checkpoint_lsn));
        EXPECT_EQ(m["database_backup_lsn"], digits(row.database_backup_lsn));
        EXPECT_EQ(m["backup_size"], digits(row.backup_size));
        EXPECT_EQ(m["compressed_backup_size"], digits(row.compressed_backup_size));
        EXPECT_EQ(m["started_at"], datetime_iso(row.backup_start_date));
        EXPECT_EQ(m["finished_at"], datetime_iso(row.backup_finish_date));
        EXPECT_EQ(m["compressed"], row.compressed_backup_size < row.backup_size ? "true" : "false");
        EXPECT_EQ(m["is_copy_only"], "false");
        EXPECT_EQ(m["has_checksums"], "true");  // CHECKSUM is the default
        EXPECT_EQ(m["backup_type"], "full");
        EXPECT_EQ(m["database"], "Sales");
        EXPECT_EQ(m["out_paths"].front(), '[');
    }
    EXPECT_EQ(results[0]["position"], "1");
    EXPECT_EQ(results[2]["position"], "1");
    EXPECT_EQ(results[3]["position"], "2");
    EXPECT_EQ(verifications(s.db).back(), "RESTORE VERIFYONLY FROM DISK = N'" + a + "' WITH FILE = 2, CHECKSUM");
    // A full backup's database_backup_lsn is the previous full's checkpoint.
    EXPECT_EQ(results[0]["database_backup_lsn"], "0");
    EXPECT_EQ(results[2]["database_backup_lsn"], results[0]["checkpoint_lsn"]);
    EXPECT_EQ(results[3]["database_backup_lsn"], results[2]["checkpoint_lsn"]);
    // LSNs of 17 digits: a JSON number would have lost the last ones.
    EXPECT_GE(results[0]["first_lsn"].size(), 17u);
}

// A restore chain from the results alone: full, copy-only full,
// differential, log, copy-only log, log. Each result is the row msdb holds,
// the differential rests on the last full that was not COPY_ONLY, the logs
// follow each other, and a COPY_ONLY backup moves neither link.
TEST(BackupCatalog, FullDifferentialAndLogResultsFormTheChain) {
    sim_server s;
    const std::string dir = "/var/opt/mssql/data/";
    // Before any full backup the server refuses both other kinds.
    auto early_diff = json_members(run_backup(s, "Sales", dir + "d0.bak", ",\"backup_type\":\"differential\""));
    EXPECT_NE(early_diff["error"].find("Cannot perform a differential backup"), std::string::npos) << early_diff["error"];
    auto early_log = json_members(run_backup(s, "Sales", dir + "l0.trn", ",\"backup_type\":\"log\""));
    EXPECT_NE(early_log["error"].find("BACKUP LOG cannot be performed"), std::string::npos) << early_log["error"];
    const struct {
        std::string path, extra, type;
    } runs[] = {
        {dir + "f.bak", "", "full"},
        {dir + "c.bak", ",\"copy_only\":true", "full"},
        {dir + "d.bak", ",\"backup_type\":\"differential\"", "differential"},
        {dir + "l.trn", ",\"backup_type\":\"log\"", "log"},
        {dir + "cl.trn", ",\"backup_type\":\"log\",\"copy_only\":true", "log"},
        {dir + "l.trn", ",\"backup_type\":\"log\"", "log"},
    };
    std::vector<std::map<std::string, std::string>> r;
    for (const auto &run : runs) r.push_back(json_members(run_backup(s, "Sales", run.path, run.extra)));
    auto h = s.db.history();
    ASSERT_EQ(h.size(), std::size(runs));
    for (size_t i = 0; i < std::size(runs); i++) {
        SCOPED_TRACE(runs[i].path + runs[i].extra);
        ASSERT_EQ(r[i]["ok"], "true") << r[i]["error"];
        EXPECT_EQ(r[i]["verified"], "true");
        EXPECT_EQ(r[i]["history"], "true");
        EXPECT_EQ(r[i]["backup_type"], runs[i].type);
        EXPECT_EQ(r[i]["backup_set_id"], digits(h[i].backup_set_id));
        EXPECT_EQ(r[i]["position"], digits(h[i].position));
        EXPECT_EQ(r[i]["first_lsn"], digits(h[i].first_lsn));
        EXPECT_EQ(r[i]["last_lsn"], digits(h[i].last_lsn));
        EXPECT_EQ(r[i]["checkpoint_lsn"], digits(h[i].checkpoint_lsn));
        EXPECT_EQ(r[i]["database_backup_lsn"], digits(h[i].database_backup_lsn));
        EXPECT_EQ(r[i]["is_copy_only"], runs[i].extra.find("copy_only") != std::string::npos ? "true" : "false");
    }
    auto &full = r[0], &diff = r[2], &log1 = r[3], &log2 = r[5];
    EXPECT_EQ(diff["database_backup_lsn"], full["checkpoint_lsn"]);  // not the copy-only full's
    EXPECT_NE(diff["database_backup_lsn"], r[1]["checkpoint_lsn"]);
    EXPECT_EQ(log1["first_lsn"], full["first_lsn"]);  // the first log starts at the full
    EXPECT_EQ(log2["first_lsn"], log1["last_lsn"]);   // the copy-only log in between left the chain alone
    EXPECT_EQ(log2["position"], "2");
    EXPECT_EQ(verifications(s.db).back(), "RESTORE VERIFYONLY FROM DISK = N'" + dir + "l.trn' WITH FILE = 2, CHECKSUM");
    // A database in SIMPLE recovery has no log backups.
    auto simple = json_members(run_backup(s, "AdventureWorks2022", dir + "aw.trn", ",\"backup_type\":\"log\""));
    EXPECT_NE(simple["error"].find("while the recovery model is SIMPLE"), std::string::npos) << simple["error"];
}

TEST(BackupCatalog, ProgressGoesThroughThePhasesAndNeverBackwards) {
    sim_server s;
    s.db.backup_ms = 600;
    int32_t id = A().start(s.doc(",\"database\":\"Sales\",\"out_path\":\"/var/opt/mssql/data/p.bak\"").c_str());
    ASSERT_GE(id, 0);
    std::vector<std::string> phases;
    int last_percent = 0, last_verify = 0;
    bool saw_eta = false;
    for (int polls = 0; polls < 4000; polls++) {
        auto m = json_members(checked(A().progress(id)));
        int percent = std::stoi(m["percent"]), verify = std::stoi(m["verify_percent"]);
        EXPECT_GE(percent, last_percent);
        EXPECT_GE(verify, last_verify);
        last_percent = percent, last_verify = verify;
        if (phases.empty() || phases.back() != m["phase"]) phases.push_back(m["phase"]);
        long long eta = std::stoll(m["eta_ms"]);
        if (m["phase"] == "backup" && percent > 0 && percent < 100) saw_eta = saw_eta || eta >= 0;
        if (m["phase"] == "backup" && percent == 0) {
            EXPECT_EQ(eta, -1);
        }
        if (std::stoi(m["state"]) >= SQLKEEP_STATE_DONE) {
            EXPECT_EQ(m["eta_ms"], "0");
            EXPECT_NE(m["pages"], "0");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(A().status(id), SQLKEEP_STATE_DONE);
    EXPECT_TRUE(saw_eta) << "no time left while the backup ran";
    // Polls may miss the short phases, never see them out of order.
    const std::vector<std::string> order = {"login", "backup", "history", "verify"};
    size_t at = 0;
    for (const auto &p : phases) {
        while (at < order.size() && order[at] != p) at++;
        EXPECT_LT(at, order.size()) << "phase " << p << " out of order";
    }
    EXPECT_EQ(phases.back(), "verify");
    EXPECT_EQ(last_verify, 100);
    A().free_session(id);
}

// The entry of one database in a listing answer, as its members.
std::map<std::string, std::string> entry(const std::string &listing, const std::string &name) {
    size_t at = listing.find("{\"name\":\"" + name + "\"");
    if (at == std::string::npos) return {};
    return json_members(listing.substr(at, listing.find('}', at) - at + 1));
}

TEST(BackupCatalog, ListingShowsLastBackupsAndStandsWithoutMsdbOrAvailabilityGroups) {
    const struct {
        std::string name;
        std::string version;
        bool msdb_unreadable;
    } cases[] = {
        {"current server", "16.0.4135.4", false},
        {"SQL Server 2008 R2: no fn_hadr", "10.50.6000.34", false},
        {"msdb unreadable", "16.0.4135.4", true},
        {"both", "10.50.6000.34", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_server s;
        s.db.version = c.version;
        s.db.not_preferred = {"staging"};
        s.db.databases[0].read_only = true;  // AdventureWorks2022
        auto m = json_members(run_backup(s, "Sales", "/var/opt/mssql/data/l.bak", ",\"verify\":false"));
        ASSERT_EQ(m["ok"], "true");
        s.db.msdb_unreadable = c.msdb_unreadable;
        std::string listing = checked(A().list_databases(s.doc("").c_str()));
        EXPECT_EQ(json_members(listing)["ok"], "true") << listing;
        auto sales = entry(listing, "Sales"), staging = entry(listing, "Staging"),
             aw = entry(listing, "AdventureWorks2022");
        EXPECT_EQ(sales["recovery"], "FULL");
        EXPECT_EQ(sales["state"], "ONLINE");
        EXPECT_EQ(aw["is_read_only"], "true");
        EXPECT_EQ(sales["is_read_only"], "false");
        EXPECT_EQ(sales["last_full_backup"], c.msdb_unreadable ? "null" : m["finished_at"]);
        EXPECT_EQ(sales["last_differential_backup"], "null");
        EXPECT_EQ(sales["last_log_backup"], "null");
        EXPECT_EQ(staging["last_full_backup"], "null");
        const bool hadr = c.version[0] != '1' || c.version[1] != '0';
        EXPECT_EQ(sales["preferred_replica"], hadr ? "true" : "null");
        EXPECT_EQ(staging["preferred_replica"], hadr ? "false" : "null");
    }
}

TEST(BackupCatalog, OnlyPreferredReplicaSkipsOnTheSimulatedSecondary) {
    sim_server s;
    s.db.not_preferred = {"staging"};
    auto skipped = json_members(run_backup(s, "Staging", "/var/opt/mssql/data/x.bak", ",\"only_preferred_replica\":true"));
    EXPECT_EQ(skipped["ok"], "true");
    EXPECT_EQ(skipped["skipped"], "not the preferred backup replica");
    EXPECT_TRUE(s.db.backups().empty()) << "a backup statement was sent";
    auto done = json_members(run_backup(s, "Sales", "/var/opt/mssql/data/x.bak", ",\"only_preferred_replica\":true"));
    EXPECT_EQ(done["ok"], "true");
    EXPECT_EQ(done.count("skipped"), 0u);
    EXPECT_EQ(s.db.backups().size(), 1u);
}

}  // namespace
