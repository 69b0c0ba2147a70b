// Two sessions writing into one backup file at the same time, against the
// simulated SQL Server: a second backup of the same database waits for the
// first and appends after it, so the results, the verifications and msdb
// name sets 1 and 2; a backup of another database finds the file taken.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "sim.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

struct sim_server {
    server srv{false};
    sim db;
    // Backups hold their end (after "100 percent processed.") until this is
    // set: the first is still writing when the second arrives, however slow
    // the build.
    std::atomic<bool> release{false};
    sim_server() {
        db.backup_ms = 50;
        db.hold_end = [this] { return release.load(); };
        db.install(srv);
        srv.start();
    }
    // Waits until the server has received n backup statements.
    bool backups_arrived(size_t n) {
        return wait_for([&] {
            size_t k = 0;
            for (const auto &st : db.statements()) k += st.rfind("BACKUP ", 0) == 0;
            return k >= n;
        });
    }
    int32_t start(const std::string &database, const std::string &path) {
        std::string d = config_doc(srv.port(), ",\"database\":\"" + database + "\",\"out_path\":\"" + path + "\"");
        return api().start(d.c_str());
    }
};

// Waits until session id's server is inside its backup statement.
bool backup_under_way(int32_t id) {
    return wait_for([id] {
        auto m = json_members(checked(api().progress(id)));
        return m["phase"] == "backup" && m["percent"] != "0";
    });
}

std::map<std::string, std::string> finish(int32_t id) {
    wait_final(id);
    auto m = json_members(checked(api().result(id)));
    api().free_session(id);
    return m;
}

TEST(ConcurrentMedia, ASecondBackupOfTheDatabaseWaitsAndAppendsTheNextSet) {
    sim_server s;
    const std::string path = "/var/opt/mssql/data/shared.bak";
    int32_t first = s.start("Sales", path);
    ASSERT_GE(first, 0) << api().last_error();
    ASSERT_TRUE(backup_under_way(first));
    int32_t second = s.start("Sales", path);
    ASSERT_GE(second, 0) << api().last_error();
    ASSERT_TRUE(s.backups_arrived(2));
    s.release = true;
    auto a = finish(first), b = finish(second);
    for (auto *m : {&a, &b}) {
        ASSERT_EQ((*m)["ok"], "true") << (*m)["error"];
        EXPECT_EQ((*m)["verified"], "true");
    }
    // The first reads msdb's newest row after its backup: the second's set
    // when that one was quicker, which the first must then refuse.
    EXPECT_TRUE(a["history"] == "true" ||
                a["history_reason"] == "msdb's newest set is at position 2, the server's messages said 1")
        << a["history"] << " " << a["history_reason"];
    EXPECT_EQ(b["history"], "true") << b["history_reason"];
    EXPECT_EQ(a["position"], "1");
    EXPECT_EQ(b["position"], "2");
    EXPECT_EQ(s.db.sets_in(path), 2);
    auto h = s.db.history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].position, 1);
    EXPECT_EQ(h[1].position, 2);
    std::vector<std::string> verified;
    for (const auto &st : s.db.statements())
        if (st.rfind("RESTORE VERIFYONLY", 0) == 0) verified.push_back(st);
    std::sort(verified.begin(), verified.end());
    EXPECT_EQ(verified, (std::vector<std::string>{
                            "RESTORE VERIFYONLY FROM DISK = N'" + path + "' WITH CHECKSUM",
                            "RESTORE VERIFYONLY FROM DISK = N'" + path + "' WITH FILE = 2, CHECKSUM"}));
}

TEST(ConcurrentMedia, ABackupOfAnotherDatabaseFindsTheFileTaken) {
    sim_server s;
    const std::string path = "/var/opt/mssql/data/shared.bak";
    int32_t first = s.start("Sales", path);
    ASSERT_GE(first, 0) << api().last_error();
    ASSERT_TRUE(backup_under_way(first));
    int32_t second = s.start("Staging", path);
    ASSERT_GE(second, 0) << api().last_error();
    auto b = finish(second);
    s.release = true;
    auto a = finish(first);
    EXPECT_EQ(a["ok"], "true") << a["error"];
    EXPECT_EQ(a["position"], "1");
    EXPECT_EQ(b["ok"], "false");
    EXPECT_EQ(b["error"], "Cannot open backup device '" + path +
                              "'. Operating system error 32(The process cannot access the file because it is "
                              "being used by another process.). BACKUP DATABASE is terminating abnormally.");
    EXPECT_EQ(b["error_number"], "3201");
    EXPECT_EQ(s.db.sets_in(path), 1);
    // Once the first has ended the file is free again.
    int32_t third = s.start("Staging", path);
    ASSERT_GE(third, 0);
    auto c = finish(third);
    EXPECT_EQ(c["ok"], "true") << c["error"];
    EXPECT_EQ(c["position"], "2");
}

}  // namespace
