// The bucket's region in the server's own statements: BACKUP_OPTIONS on the
// backup, RESTORE_OPTIONS on its verification and on the restore's
// statements, only when the s3 target names a region, and never a text that
// could leave its JSON or T-SQL quotes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sqlkeep/config.h"
#include "sqlkeep/s3_region.h"
#include "sqlkeep/s3_target.h"
#include "sqlkeep/statements.h"

namespace {

std::string doc(const std::string &extra_members,
                const std::string &rest = R"(,"checksum":false)") {
    return R"({"host":"h","user":"u","password":"p","database":"Sales","encrypt":"strict")" + rest +
           R"(,"s3":{"endpoint":"https://127.0.0.1:7480","bucket":"backups","access_key":"AKFIX",)"
           R"("secret_key":"fixture-secret")" +
           extra_members + "}}";
}

// A parsed document with its objects named as a session names them.
void named(backup_config &cfg, const std::string &text, int32_t stripes) {
    ASSERT_EQ(parse_config(text.c_str(), &cfg), 0);
    ASSERT_STREQ(cfg.refused, "");
    ASSERT_EQ(s3_urls(&cfg.s3, "SQL01", "Sales", 0, "20270102_093000", stripes, cfg.paths,
                      sizeof cfg.paths),
              0);
    cfg.stripe_count = stripes;
    cfg.url = 1;
}

TEST(S3Region, BackupAndVerifyNameTheRegionOnlyWhenGiven) {
    const std::string one =
        "URL = N's3://127.0.0.1:7480/backups/SQL01/Sales/FULL/Sales_FULL_20270102_093000";
    struct Case {
        const char *name;
        std::string doc;
        int32_t stripes;
        int32_t backup_set;
        std::string backup, verify;
    } cases[] = {
        {"a region", doc(R"(,"region":"eu-central-1")"), 1, 1,
         "BACKUP DATABASE [Sales] TO " + one +
             ".bak' WITH STATS = 5, "
             R"(BACKUP_OPTIONS = '{"s3": {"region":"eu-central-1"}}')",
         "RESTORE VERIFYONLY FROM " + one + ".bak' WITH " +
             R"(RESTORE_OPTIONS = '{"s3": {"region":"eu-central-1"}}')"},
        {"a region after the other options, stripes, a later set",
         doc(R"(,"region":"ap-south-2")", R"(,"checksum":true)"), 2, 3,
         "BACKUP DATABASE [Sales] TO " + one + "_1of2.bak', " + one +
             "_2of2.bak' WITH STATS = 5, CHECKSUM, " +
             R"(BACKUP_OPTIONS = '{"s3": {"region":"ap-south-2"}}')",
         "RESTORE VERIFYONLY FROM " + one + "_1of2.bak', " + one +
             "_2of2.bak' WITH FILE = 3, CHECKSUM, " +
             R"(RESTORE_OPTIONS = '{"s3": {"region":"ap-south-2"}}')"},
        // Without a region the server's own default (us-east-1) stands, as before.
        {"no region", doc(""), 1, 1, "BACKUP DATABASE [Sales] TO " + one + ".bak' WITH STATS = 5",
         "RESTORE VERIFYONLY FROM " + one + ".bak'"},
        {"an empty region", doc(R"(,"region":"")"), 1, 1,
         "BACKUP DATABASE [Sales] TO " + one + ".bak' WITH STATS = 5",
         "RESTORE VERIFYONLY FROM " + one + ".bak'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backup_config cfg;
        named(cfg, c.doc, c.stripes);
        char sql[SQL_CAP];
        ASSERT_EQ(build_backup_sql(&cfg, -1, sql, sizeof sql), 0);
        EXPECT_EQ(std::string(sql), c.backup);
        ASSERT_EQ(build_verify_sql(&cfg, c.backup_set, sql, sizeof sql), 0);
        EXPECT_EQ(std::string(sql), c.verify);
    }
    // A URL target that is not the s3 key's (a blob's, with a credential) gets no option.
    backup_config cfg;
    ASSERT_EQ(
        parse_config(R"({"database":"Sales","out_path":"https://a.blob/c/s.bak","credential":"c"})",
                     &cfg),
        0);
    char sql[SQL_CAP];
    ASSERT_EQ(build_backup_sql(&cfg, -1, sql, sizeof sql), 0);
    EXPECT_EQ(strstr(sql, "_OPTIONS"), nullptr) << sql;
}

// The region goes between the double quotes of a JSON text between the
// single quotes of a T-SQL literal: the key's rules keep out every character
// that could end either, and the statements refuse one that got past them.
TEST(S3Region, ARegionThatCouldLeaveItsQuotesIsNeverSent) {
    const char *bad[] = {"eu'west", "eu\"west", "eu\\west", "EU-WEST-1",
                         "eu west", "eu_west",  "eu}}'",    "eu\xc3\xa9"};
    for (const char *r : bad) {
        SCOPED_TRACE(r);
        std::string escaped;
        for (const char *p = r; *p; p++) {
            if (*p == '"' || *p == '\\') escaped += '\\';
            escaped += *p;
        }
        backup_config cfg;
        ASSERT_EQ(parse_config(doc(",\"region\":\"" + escaped + "\"").c_str(), &cfg), 0);
        EXPECT_STREQ(cfg.refused, "invalid s3 region");

        // Past the rules (a caller that fills the struct itself): nothing is built.
        backup_config direct;
        named(direct, doc(""), 1);
        snprintf(direct.s3.region, sizeof direct.s3.region, "%s", r);
        char sql[SQL_CAP];
        EXPECT_EQ(build_backup_sql(&direct, -1, sql, sizeof sql), -1);
        EXPECT_EQ(build_verify_sql(&direct, 1, sql, sizeof sql), -1);
        char option[128] = "x";
        EXPECT_EQ(s3_region_option(&direct.s3, 0, option, sizeof option), -1);
        EXPECT_STREQ(option, "");
        char stmt[256] = "RESTORE HEADERONLY FROM URL = N's3://h/b/k'";
        EXPECT_EQ(s3_add_restore_option(&direct.s3, 0, stmt, sizeof stmt), -1);
        EXPECT_STREQ(stmt, "RESTORE HEADERONLY FROM URL = N's3://h/b/k'");
    }
}

TEST(S3Region, RestoreStatementsGainTheOptionAfterTheirWith) {
    backup_config cfg;
    named(cfg, doc(R"(,"region":"us-west-2")"), 1);
    const std::string option = R"(RESTORE_OPTIONS = '{"s3": {"region":"us-west-2"}}')";
    struct Case {
        const char *statement;
        int has_with;
        std::string expected;
    } cases[] = {
        {"RESTORE LABELONLY FROM URL = N's3://h/b/k.bak'", 0,
         "RESTORE LABELONLY FROM URL = N's3://h/b/k.bak' WITH " + option},
        {"RESTORE FILELISTONLY FROM URL = N's3://h/b/k.bak' WITH FILE = 2", 1,
         "RESTORE FILELISTONLY FROM URL = N's3://h/b/k.bak' WITH FILE = 2, " + option},
        {"RESTORE LOG [D] FROM URL = N's3://h/b/k.trn' WITH FILE = 1, RECOVERY, STATS = 5", 1,
         "RESTORE LOG [D] FROM URL = N's3://h/b/k.trn' WITH FILE = 1, RECOVERY, STATS = 5, " +
             option},
    };
    for (const Case &c : cases) {
        char sql[512];
        snprintf(sql, sizeof sql, "%s", c.statement);
        ASSERT_EQ(s3_add_restore_option(&cfg.s3, c.has_with, sql, sizeof sql), 0) << c.statement;
        EXPECT_EQ(std::string(sql), c.expected);
    }
    // One that would not fit is left as it was, and the caller must not send it.
    const std::string head = "RESTORE HEADERONLY FROM URL = N's3://h/b/k.bak'";
    char small[96];
    snprintf(small, sizeof small, "%s", head.c_str());
    EXPECT_EQ(s3_add_restore_option(&cfg.s3, 0, small, sizeof small), -1);
    EXPECT_EQ(std::string(small), head);
    // No region, no option: the statement is untouched.
    backup_config plain;
    named(plain, doc(""), 1);
    char sql[512];
    snprintf(sql, sizeof sql, "%s", head.c_str());
    ASSERT_EQ(s3_add_restore_option(&plain.s3, 0, sql, sizeof sql), 0);
    EXPECT_EQ(std::string(sql), head);
}

}  // namespace
