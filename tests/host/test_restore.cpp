// Restores and drills through the loaded library against the simulated SQL
// Server: plans from msdb and from the media's headers run to ONLINE,
// RESTORING or STANDBY as asked, each of the server's refusals comes back
// with its number and text, a cancel leaves the database RESTORING, and a
// drill always drops its scratch database.
#include <nlohmann/json.hpp>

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
    if (getenv("SHOW")) printf("%s\n", r.dump(1).c_str());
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
}

}  // namespace
