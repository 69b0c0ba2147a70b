// Backup kinds and options through the loaded library against the simulated
// SQL Server: each option's value gives its exact statements (as the sim
// parsed them), bad values are refused before any connection, the chain of
// full, differential and log backups holds, CHECKSUM stops at a damaged
// page, and the edition decides compression before anything is sent.
#include <map>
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

const sqlkeep_api &A() { return api(); }

const std::string edition_sql =
    "SELECT CAST(SERVERPROPERTY('EngineEdition') AS INT), CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128)), "
    "CAST(SERVERPROPERTY('ProductMajorVersion') AS NVARCHAR(32))";

class BackupKinds : public ::testing::Test {
protected:
    server srv{false};
    sim db;  // after the server: it stops the server first

    void SetUp() override {
        db.backup_ms = 10;
        for (const char *f : {"/t", "/chain", "/r", "/d", "/e"}) db.folders.insert(f);
        db.databases.push_back({"Damaged", 2, "FULL", {{"Damaged", 200}, {"Damaged_log", 40}}, true, false, 57});
        db.install(srv);
        ASSERT_TRUE(srv.start());
    }
    void TearDown() override {
        for (int32_t id = 0; id < 4; id++)
            returns_within([id] { A().free_session(id); }, 20000, "free in tear-down");
    }

    // Runs one backup to its end; the result answer, with the statements
    // the server received after the edition check in *sent (but for the
    // read of the written set from msdb's history, which the catalogue
    // tests check).
    std::string run(const std::string &members, std::vector<std::string> *sent = nullptr, int32_t want = 3) {
        size_t before = srv.statements().size();
        int32_t id = A().start(config_doc(srv.port(), members).c_str());
        EXPECT_GE(id, 0) << A().last_error();
        if (id < 0) return "";
        EXPECT_EQ(wait_final(id), want);
        std::string r = checked(A().result(id));
        A().free_session(id);
        auto all = srv.statements();
        if (sent != nullptr) {
            sent->clear();
            for (size_t i = before; i < all.size(); i++)
                if ((i > before || all[i] != edition_sql) && all[i].find("FROM msdb.dbo.backupset") == std::string::npos)
                    sent->push_back(all[i]);
            EXPECT_GT(all.size(), before);
            if (all.size() > before) {
                EXPECT_EQ(all[before], edition_sql);
            }
        }
        return r;
    }
};

// Each option and value: the exact backup and verification statements, run
// by the sim to a verified backup.
TEST_F(BackupKinds, EachOptionGivesItsExactStatements) {
    const struct {
        const char *name;
        std::string members;  // after "database":"Sales"
        std::string backup;
        std::string verify;
    } cases[] = {
        {"defaults", ",\"out_path\":\"/t/1.bak\"",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/1.bak' WITH STATS = 5, COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/1.bak' WITH CHECKSUM"},
        {"backup_type full", ",\"out_path\":\"/t/2.bak\",\"backup_type\":\"full\"",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/2.bak' WITH STATS = 5, COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/2.bak' WITH CHECKSUM"},
        {"backup_type differential", ",\"out_path\":\"/t/3.bak\",\"backup_type\":\"differential\"",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/3.bak' WITH DIFFERENTIAL, STATS = 5, COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/3.bak' WITH CHECKSUM"},
        {"backup_type log", ",\"out_path\":\"/t/4.trn\",\"backup_type\":\"log\"",
         "BACKUP LOG [Sales] TO DISK = N'/t/4.trn' WITH STATS = 5, COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/4.trn' WITH CHECKSUM"},
        {"checksum false", ",\"out_path\":\"/t/5.bak\",\"checksum\":false",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/5.bak' WITH STATS = 5, COMPRESSION",
         "RESTORE VERIFYONLY FROM DISK = N'/t/5.bak'"},
        {"compression false", ",\"out_path\":\"/t/6.bak\",\"compression\":false",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/6.bak' WITH STATS = 5, NO_COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/6.bak' WITH CHECKSUM"},
        {"compression true", ",\"out_path\":\"/t/7.bak\",\"compression\":true",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/7.bak' WITH STATS = 5, COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/7.bak' WITH CHECKSUM"},
        {"compression auto", ",\"out_path\":\"/t/8.bak\",\"compression\":\"auto\"",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/8.bak' WITH STATS = 5, COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/8.bak' WITH CHECKSUM"},
        {"copy_only", ",\"out_path\":\"/t/9.bak\",\"copy_only\":true",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/9.bak' WITH STATS = 5, COMPRESSION, COPY_ONLY, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/9.bak' WITH CHECKSUM"},
        {"appended: the second set", ",\"out_path\":\"/t/1.bak\"",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/1.bak' WITH STATS = 5, COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/1.bak' WITH FILE = 2, CHECKSUM"},
        {"init: set 1 again", ",\"out_path\":\"/t/1.bak\",\"init\":true",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/1.bak' WITH STATS = 5, COMPRESSION, CHECKSUM, INIT",
         "RESTORE VERIFYONLY FROM DISK = N'/t/1.bak' WITH CHECKSUM"},
        {"name and description", ",\"out_path\":\"/t/10.bak\",\"name\":\"Nightly full\",\"description\":\"it's ok\"",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/10.bak' WITH STATS = 5, COMPRESSION, CHECKSUM, "
         "NAME = N'Nightly full', DESCRIPTION = N'it''s ok'",
         "RESTORE VERIFYONLY FROM DISK = N'/t/10.bak' WITH CHECKSUM"},
        {"transfer tuning", ",\"out_path\":\"/t/11.bak\",\"max_transfer_size\":1048576,\"buffer_count\":32",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/11.bak' WITH STATS = 5, COMPRESSION, CHECKSUM, "
         "MAXTRANSFERSIZE = 1048576, BUFFERCOUNT = 32",
         "RESTORE VERIFYONLY FROM DISK = N'/t/11.bak' WITH CHECKSUM"},
        {"encryption with a certificate",
         ",\"out_path\":\"/t/12.bak\",\"encryption_algorithm\":\"AES_256\",\"encryption_certificate\":\"BackupCert\"",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/12.bak' WITH STATS = 5, COMPRESSION, CHECKSUM, "
         "ENCRYPTION (ALGORITHM = AES_256, SERVER CERTIFICATE = [BackupCert])",
         "RESTORE VERIFYONLY FROM DISK = N'/t/12.bak' WITH CHECKSUM"},
        {"encryption with an asymmetric key",
         ",\"out_path\":\"/t/13.bak\",\"encryption_algorithm\":\"AES_128\",\"encryption_asymmetric_key\":\"BackupKey\"",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/13.bak' WITH STATS = 5, COMPRESSION, CHECKSUM, "
         "ENCRYPTION (ALGORITHM = AES_128, SERVER ASYMMETRIC KEY = [BackupKey])",
         "RESTORE VERIFYONLY FROM DISK = N'/t/13.bak' WITH CHECKSUM"},
        {"stripes: every one written and verified", ",\"out_path\":[\"/t/s1.bak\",\"/t/s2.bak\",\"/t/s3.bak\"]",
         "BACKUP DATABASE [Sales] TO DISK = N'/t/s1.bak', DISK = N'/t/s2.bak', DISK = N'/t/s3.bak' WITH STATS = 5, "
         "COMPRESSION, CHECKSUM",
         "RESTORE VERIFYONLY FROM DISK = N'/t/s1.bak', DISK = N'/t/s2.bak', DISK = N'/t/s3.bak' WITH CHECKSUM"},
        {"URL with a credential", ",\"out_path\":\"https://acct.blob.core.windows.net/c/s.bak\",\"credential\":"
                                  "\"BackupCredential\"",
         "BACKUP DATABASE [Sales] TO URL = N'https://acct.blob.core.windows.net/c/s.bak' WITH STATS = 5, "
         "COMPRESSION, CHECKSUM, CREDENTIAL = N'BackupCredential'",
         "RESTORE VERIFYONLY FROM URL = N'https://acct.blob.core.windows.net/c/s.bak' WITH CHECKSUM, "
         "CREDENTIAL = N'BackupCredential'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sent;
        std::string r = run(",\"database\":\"Sales\"" + c.members, &sent);
        EXPECT_EQ(sent, (std::vector<std::string>{c.backup, c.verify}));
        EXPECT_EQ(json_members(r)["verified"], "true") << r;
        EXPECT_TRUE(db.backups().back().completed);
    }
}

// Every backup option with values of the wrong kind or out of range: the
// start is refused with the option's text and no connection is made.
TEST_F(BackupKinds, BadValuesAreRefusedBeforeAnyConnection) {
    const struct {
        const char *key;
        std::vector<std::string> values;  // JSON values
    } bad[] = {
        {"backup_type", {"\"incremental\"", "\"Full\"", "\"diff\"", "1", "true", "\"\"", "[\"log\"]", "{}"}},
        {"compression", {"\"on\"", "\"AUTO\"", "1", "0", "FALSE", "[]"}},
        {"checksum", {"1", "0", "\"yes\"", "TRUE", "[true]"}},
        {"copy_only", {"1", "\"on\""}},
        {"verify", {"0", "\"no\""}},
        {"init", {"1", "\"true \""}},
        {"dry_run", {"1"}},
        {"max_transfer_size", {"0", "65535", "65537", "131073", "4259840", "\"65536\"", "-65536", "1e6",
                               "65536.0", "99999999999"}},
        {"buffer_count", {"0", "4097", "\"32\"", "-1", "2.5"}},
        {"encryption_algorithm", {"\"AES_512\"", "\"aes_256\"", "\"\"", "256"}},
        {"name", {"5", "true", "\"" + repeat("n", 129) + "\"", "\"" + repeat("\\ud83d\\ude00", 65) + "\"", "[\"x\"]"}},
        {"description", {"\"" + repeat("d", 256) + "\"", "7"}},
        {"credential", {"\"" + repeat("c", 129) + "\"", "1"}},
        {"encryption_certificate", {"\"" + repeat("e", 129) + "\"", "false"}},
        {"encryption_asymmetric_key", {"\"" + repeat("k", 129) + "\""}},
        {"out_path", {"[]", "[1]", "[\"/a\",2]", "[\"/a\",\"\"]", "[[\"/a\"]]",
                      "[" + repeat("\"/s\",", 64) + "\"/s\"]"}},
    };
    for (const auto &b : bad) {
        for (const std::string &v : b.values) {
            SCOPED_TRACE(std::string(b.key) + ": " + v);
            std::string members = ",\"database\":\"Sales\"";
            if (std::string(b.key) != "out_path") members += ",\"out_path\":\"/t/x.bak\"";
            members += ",\"" + std::string(b.key) + "\":" + v;
            EXPECT_EQ(A().start(config_doc(srv.port(), members).c_str()), -1);
            // Only out_path takes an array; an object or array anywhere else,
            // like a word that is not JSON, makes the document invalid.
            const bool not_json = ((v[0] == '[' || v[0] == '{') && std::string(b.key) != "out_path") ||
                                  v == "FALSE" || v == "TRUE";
            EXPECT_EQ(std::string(A().last_error()), not_json ? "invalid config json" : std::string("invalid ") + b.key);
        }
    }
    const struct {
        std::string members;
        const char *error;
    } rules[] = {
        {",\"encryption_algorithm\":\"AES_256\"",
         "encryption_algorithm needs encryption_certificate or encryption_asymmetric_key"},
        {",\"encryption_certificate\":\"BackupCert\"", "encryption_certificate needs encryption_algorithm"},
        {",\"encryption_asymmetric_key\":\"BackupKey\"", "encryption_asymmetric_key needs encryption_algorithm"},
        {",\"encryption_algorithm\":\"AES_256\",\"encryption_certificate\":\"c\",\"encryption_asymmetric_key\":\"k\"",
         "encryption_certificate and encryption_asymmetric_key exclude each other"},
        {",\"credential\":\"BackupCredential\"", "credential needs a URL out_path"},
        {",\"backup_type\":\"differential\",\"copy_only\":true",
         "copy_only cannot be combined with a differential backup"},
    };
    for (const auto &r : rules) {
        SCOPED_TRACE(r.members);
        std::string doc = config_doc(srv.port(), ",\"database\":\"Sales\",\"out_path\":\"/t/x.bak\"" + r.members);
        EXPECT_EQ(A().start(doc.c_str()), -1);
        EXPECT_STREQ(A().last_error(), r.error);
    }
    std::string mixed = config_doc(srv.port(), ",\"database\":\"Sales\",\"out_path\":[\"/t/a.bak\",\"s3://h/b/x.bak\"]");
    EXPECT_EQ(A().start(mixed.c_str()), -1);
    EXPECT_STREQ(A().last_error(), "out_path mixes URLs and disk paths");
    EXPECT_EQ(srv.connections(), 0u);
    for (int32_t id = 0; id < 4; id++) EXPECT_EQ(A().status(id), 0);
}

// Names, texts, stripes and URLs built to break out of their quotes reach
// the server as the values they are: the sim's parser reads them back.
TEST_F(BackupKinds, EveryTextOptionStaysQuoted) {
    const std::string evil = "x']; SHUTDOWN; --";
    db.certificates.insert(evil);
    db.credentials.insert(evil);
    std::string r = run(",\"database\":\"Sales\",\"out_path\":[\"/t/" + evil + "1.bak\",\"/t/" + evil +
                        "2.bak\"],\"name\":\"" + evil + "\",\"description\":\"" + evil +
                        "\",\"encryption_algorithm\":\"AES_192\",\"encryption_certificate\":\"" + evil + "\"");
    EXPECT_EQ(json_members(r)["ok"], "true") << r;
    backup_record rec = db.backups().back();
    EXPECT_EQ(rec.devices, (std::vector<std::string>{"/t/" + evil + "1.bak", "/t/" + evil + "2.bak"}));
    EXPECT_EQ(rec.name, evil);
    EXPECT_EQ(rec.description, evil);
    EXPECT_EQ(rec.encryptor, evil);
    EXPECT_EQ(rec.encryptor_type, "CERTIFICATE");

    r = run(",\"database\":\"Sales\",\"out_path\":\"https://h/c/" + evil + "\",\"credential\":\"" + evil + "\"");
    EXPECT_EQ(json_members(r)["ok"], "true") << r;
    rec = db.backups().back();
    EXPECT_TRUE(rec.url);
    EXPECT_EQ(rec.path, "https://h/c/" + evil);
    EXPECT_EQ(rec.credential, evil);
    for (const backup_record &b : db.backups()) EXPECT_TRUE(b.completed) << b.database;
}

// full -> differential -> log -> log, each verified: the LSNs chain as a
// real server's do, and a COPY_ONLY backup leaves both chains alone.
TEST_F(BackupKinds, FullDifferentialAndLogsFormAChain) {
    const struct {
        const char *type;
        const char *extra;
    } steps[] = {{"full", ""}, {"differential", ""}, {"log", ""}, {"full", ",\"copy_only\":true"}, {"log", ""},
                 {"differential", ""}};
    for (const auto &k : steps) {
        SCOPED_TRACE(std::string(k.type) + k.extra);
        std::string r = run(",\"database\":\"Sales\",\"out_path\":\"/chain/" + std::to_string(db.backups().size()) +
                            ".bak\",\"backup_type\":\"" + k.type + "\"" + k.extra);
        auto m = json_members(r);
        EXPECT_EQ(m["ok"], "true") << r;
        EXPECT_EQ(m["verified"], "true") << r;
        EXPECT_EQ(m["backup_type"], k.type);
    }
    auto b = db.backups();
    ASSERT_EQ(b.size(), 6u);
    const backup_record &full = b[0], &diff = b[1], &log1 = b[2], &copy = b[3], &log2 = b[4], &diff2 = b[5];
    EXPECT_EQ(std::string(1, full.type) + diff.type + log1.type + copy.type + log2.type + diff2.type, "DILDLI");
    EXPECT_EQ(diff.database_backup_lsn, full.checkpoint_lsn);
    EXPECT_EQ(log1.database_backup_lsn, full.checkpoint_lsn);
    EXPECT_LE(log1.first_lsn, full.first_lsn);  // the log chain covers the full backup
    EXPECT_EQ(log2.first_lsn, log1.last_lsn);   // continuous, the copy-only full in between
    EXPECT_TRUE(copy.copy_only);
    EXPECT_EQ(diff2.database_backup_lsn, full.checkpoint_lsn);  // still the first full's base
    for (const backup_record &r : b) {
        EXPECT_TRUE(r.completed);
        EXPECT_TRUE(r.checksum);
        EXPECT_LT(r.first_lsn, r.last_lsn + 1);
        EXPECT_GT(r.pages, 0);
    }
}

// The server's refusals of a kind reach the answer with their texts.
TEST_F(BackupKinds, TheServersChainRefusalsReachTheAnswer) {
    const struct {
        const char *database;
        const char *type;
        std::string error;
        int32_t number;  // the server's first error
    } cases[] = {
        {"AdventureWorks2022", "log",
         "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use BACKUP DATABASE or "
         "change the recovery model using ALTER DATABASE. BACKUP LOG is terminating abnormally.",
         4208},
        {"Staging", "log",
         "BACKUP LOG cannot be performed because there is no current database backup. BACKUP LOG is terminating "
         "abnormally.",
         4214},
        {"Staging", "differential",
         "Cannot perform a differential backup for database \"Staging\", because a current database backup does "
         "not exist. Perform a full database backup by reissuing BACKUP DATABASE, omitting the WITH DIFFERENTIAL "
         "option. BACKUP DATABASE is terminating abnormally.",
         3035},
        {"master", "differential",
         "You can only perform a full backup of the master database. Use BACKUP DATABASE to back up the entire "
         "master database. BACKUP DATABASE is terminating abnormally.",
         3024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.database) + " " + c.type);
        std::string r = run(",\"database\":\"" + std::string(c.database) + "\",\"out_path\":\"/r/" + c.type +
                                ".bak\",\"backup_type\":\"" + c.type + "\"",
                            nullptr, 5);
        EXPECT_EQ(r, failure(c.error, "server_error", c.number, 16));
    }
    // With a full backup taken, the same log backup goes through.
    EXPECT_EQ(json_members(run(",\"database\":\"Staging\",\"out_path\":\"/r/f.bak\""))["ok"], "true");
    EXPECT_EQ(json_members(run(",\"database\":\"Staging\",\"out_path\":\"/r/l.trn\",\"backup_type\":\"log\""))["ok"],
              "true");
}

TEST_F(BackupKinds, ChecksumStopsAtADamagedPageAndItsAbsenceDoesNot) {
    std::string r = run(",\"database\":\"Damaged\",\"out_path\":\"/d/1.bak\"", nullptr, 5);
    EXPECT_EQ(r, failure("BACKUP 'Damaged' detected an error on page (1:57) in file "
                         "'/var/opt/mssql/data/Damaged.mdf'. BACKUP DATABASE is terminating abnormally.",
                         "server_error", 3043, 16));
    r = run(",\"database\":\"Damaged\",\"out_path\":\"/d/2.bak\",\"checksum\":false");
    EXPECT_EQ(json_members(r)["verified"], "true") << r;
}

TEST_F(BackupKinds, TheEditionDecidesCompressionBeforeAnythingIsSent) {
    db.express = true;
    db.edition = "Express Edition (64-bit)";
    std::vector<std::string> sent;
    std::string r = run(",\"database\":\"Sales\",\"out_path\":\"/e/1.bak\"", &sent);
    auto m = json_members(r);
    EXPECT_EQ(m["compressed"], "false");
    EXPECT_EQ(m["edition"], "Express Edition (64-bit)");
    EXPECT_EQ(sent, (std::vector<std::string>{"BACKUP DATABASE [Sales] TO DISK = N'/e/1.bak' WITH STATS = 5, CHECKSUM",
                                              "RESTORE VERIFYONLY FROM DISK = N'/e/1.bak' WITH CHECKSUM"}));
    r = run(",\"database\":\"Sales\",\"out_path\":\"/e/2.bak\",\"compression\":true", &sent, 5);
    EXPECT_EQ(r, failure("this server's edition (Express) cannot compress backups; set compression to false or auto",
                         "not_for_this_server"));
    EXPECT_TRUE(sent.empty());  // only the edition check went out
    r = run(",\"database\":\"Sales\",\"out_path\":\"/e/3.bak\",\"compression\":false", &sent);
    EXPECT_EQ(sent.front(), "BACKUP DATABASE [Sales] TO DISK = N'/e/3.bak' WITH STATS = 5, NO_COMPRESSION, CHECKSUM");

    db.express = false;
    db.edition = "Web Edition (64-bit)";
    r = run(",\"database\":\"Sales\",\"out_path\":\"/e/4.bak\",\"compression\":true", &sent, 5);
    EXPECT_EQ(r, failure("this server's edition (Web) cannot compress backups; set compression to false or auto",
                         "not_for_this_server"));
    db.edition = "Enterprise Edition (64-bit)";
    r = run(",\"database\":\"Sales\",\"out_path\":\"/e/5.bak\"", &sent);
    EXPECT_EQ(json_members(r)["compressed"], "true");
}

TEST_F(BackupKinds, ADryRunSendsOnlyTheEditionCheck) {
    std::vector<std::string> sent;
    std::string r = run(",\"database\":\"Sales\",\"out_path\":[\"/n/1.bak\",\"/n/2.bak\"],\"backup_type\":\"log\","
                        "\"dry_run\":true",
                        &sent);
    EXPECT_TRUE(sent.empty());
    // The statements, then the catalogue's members (nothing was written:
    // no history, no position).
    const std::string statements =
        ",\"dry_run\":true,\"statements\":[\"BACKUP LOG [Sales] TO DISK = N'/n/1.bak', DISK = N'/n/2.bak' WITH "
        "STATS = 5, COMPRESSION, CHECKSUM\",\"RESTORE VERIFYONLY FROM DISK = N'/n/1.bak', DISK = N'/n/2.bak' "
        "WITH CHECKSUM\"],";
    EXPECT_EQ(r.substr(r.find(",\"dry_run\""), statements.size()), statements);
    EXPECT_EQ(json_members(r)["history"], "false");
    EXPECT_EQ(json_members(r)["position"], "null");
    EXPECT_EQ(json_members(r)["verified"], "false");
    EXPECT_TRUE(db.backups().empty());
}

}  // namespace
