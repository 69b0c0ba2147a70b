// Restores and drills with an s3 target through the loaded library against
// the simulated SQL Server, without a gateway: what the session sends before
// its plan (the edition check, then the credential), what it leaves out of
// msdb's history, and a bucket it cannot list. The gateway's own answers are
// tested in tests/s3/test_s3_restore.py.
#include <nlohmann/json.hpp>
#include <string>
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

// No gateway listens on port 1 of the loopback.
const std::string S3 =
    R"(,"encrypt":"mandatory","trust_server_certificate":true,"s3":{"endpoint":"https://127.0.0.1:1",)"
    R"("bucket":"sqlkeep-host","prefix":"p","access_key":"AKFIX","secret_key":"host-fixture-secret"})";

class S3RestoreSession : public ::testing::Test {
   protected:
    server srv{false};
    sim db;  // after the server: it stops the server first

    void SetUp() override {
        db.backup_ms = 10;
        db.restore_ms = 10;
        db.folders.insert("/b");
        db.install(srv);
        srv.encryption = 1;  // TLS for the whole session
        ASSERT_TRUE(srv.start());
    }
    void TearDown() override {
        for (int32_t id = 0; id < 4; id++)
            returns_within([id] { A().free_session(id); }, 20000, "free in tear-down");
    }

    json run(const std::string &members, int32_t want) {
        int32_t id = A().start(config_doc(srv.port(), members).c_str());
        EXPECT_GE(id, 0) << A().last_error();
        if (id < 0) return json();
        EXPECT_EQ(wait_final(id), want) << A().result(id);
        std::string r = checked(A().result(id));
        A().free_session(id);
        return json::parse(r);
    }

    // That the statements from the first-th on begin with leads, one each.
    void expect_sent(size_t first, const std::vector<std::string> &leads) {
        const auto all = db.statements();
        ASSERT_EQ(all.size() - first, leads.size());
        for (size_t i = 0; i < leads.size(); i++)
            EXPECT_EQ(all[first + i].substr(0, leads[i].size()), leads[i]) << "statement " << i + 1;
    }
};

TEST_F(S3RestoreSession, AnOlderServerGetsNothingButTheEditionCheck) {
    db.version = "15.0.4345.5";
    for (const char *op : {"restore", "drill"}) {
        SCOPED_TRACE(op);
        const size_t before = db.statements().size();
        json r = run(std::string(",\"operation\":\"") + op + "\",\"database\":\"Sales\"" + S3, 5);
        EXPECT_EQ(r["error"], std::string("S3 ") + op +
                                  "s need SQL Server 2022 (version 16) or later; this server is "
                                  "version 15");
        EXPECT_EQ(r["error_code"], "not_for_this_server");
        EXPECT_EQ(r["plan_source"], "history");
        EXPECT_EQ(r["steps_done"], 0);
        expect_sent(before, {"SELECT CAST(SERVERPROPERTY('EngineEdition')"});
    }
}

// msdb holds only disk backups: none of them is the bucket's, so the plan
// is to come from the listing, which cannot be made. The credential was
// made first; nothing was restored.
TEST_F(S3RestoreSession, DiskSetsOfTheHistoryAreLeftOutAndAnUnreachableListingFails) {
    for (const char *type : {"full", "log"}) {
        json b = run(std::string(",\"database\":\"Sales\",\"out_path\":\"/b/sales_") + type +
                         ".bak\",\"backup_type\":\"" + type + "\"",
                     3);
        ASSERT_EQ(b["ok"], true) << b.dump();
    }
    const size_t before = db.statements().size();
    json r = run(
        ",\"operation\":\"restore\",\"database\":\"Copy\",\"source_database\":\"Sales\"" + S3, 5);
    EXPECT_EQ(r["plan_source"], "bucket");
    EXPECT_EQ(r["bucket_folder"], "s3://127.0.0.1:1/sqlkeep-host/p/SQLSIM01/Sales/");
    EXPECT_EQ(r["objects_listed"], 0);
    EXPECT_EQ(r["error_code"], "backup_metadata_malformed");
    EXPECT_EQ(r["error"].get<std::string>().rfind(
                  "S3 request failed: Failed to connect to 127.0.0.1 port 1", 0),
              0u)
        << r["error"];
    EXPECT_EQ(r.count("steps"), 0u);
    expect_sent(
        before,
        {"SELECT CAST(SERVERPROPERTY('EngineEdition')",
         "SELECT CAST(@@SERVERNAME AS NVARCHAR(128))",
         "CREATE CREDENTIAL [s3://127.0.0.1:1/sqlkeep-host] WITH IDENTITY = N'S3 Access Key'",
         "SELECT bs.backup_set_id, bs.position"});
    // The secret is in no answer.
    EXPECT_EQ(r.dump().find("host-fixture-secret"), std::string::npos);
    // The same document from named objects of another bucket is refused before a connection.
    const size_t connections = srv.connections();
    std::string doc = config_doc(srv.port(),
                                 ",\"operation\":\"restore\",\"database\":\"Copy\","
                                 "\"from\":[\"s3://127.0.0.1:1/other/p/x.bak\"]" +
                                     S3);
    EXPECT_EQ(A().start(doc.c_str()), -1);
    EXPECT_STREQ(A().last_error(), "from URLs must be objects of the s3 bucket below its prefix");
    EXPECT_EQ(srv.connections(), connections);
}

}  // namespace
