// The s3 target of a backup document: the refusals before anything is sent,
// the stripes and part size for a database's size, the object names and
// the credential statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlkeep/codes.h"
#include "sqlkeep/config.h"
#include "sqlkeep/s3_target.h"

namespace {

// A document with an s3 object whose members are `members` (JSON text).
std::string doc(const std::string &members, const std::string &rest = R"("encrypt":"mandatory")") {
    return R"({"host":"h","user":"u","password":"p","database":"d",)" + rest + R"(,"s3":{)" + members + "}}";
}

const std::string good =
    R"("endpoint":"https://127.0.0.1:7480","bucket":"backups","access_key":"AKFIX","secret_key":"fixture-secret")";

TEST(S3Target, DocumentsAreAcceptedOrRefusedWithTheirReason) {
    struct Case {
        const char *name;
        std::string doc;
        const char *refused;  // "" when accepted
        int32_t code;
    } cases[] = {
        {"complete", doc(good + R"(,"prefix":"prod/sql","region":"eu-west-1","ca_file":"/ca.pem")"), "", 0},
        {"secret from a file",
         doc(R"("endpoint":"https://s3.local","bucket":"b.k-1","access_key":"A","secret_key_file":"/k")"), "", 0},
        {"not an object", R"({"encrypt":"strict","s3":"https://x"})", "invalid s3", SK_E_INVALID_VALUE},
        {"unknown member", doc(good + R"(,"acl":"private")"), "unknown s3 member", SK_E_INVALID_VALUE},
        {"member of the wrong kind", doc(good + R"(,"region":7)"), "invalid s3 region", SK_E_INVALID_VALUE},
        {"no endpoint", doc(R"("bucket":"backups","access_key":"A","secret_key":"s")"), "s3 endpoint required",
         SK_E_REQUIRED},
        {"no secret", doc(R"("endpoint":"https://h","bucket":"backups","access_key":"A")"),
         "s3 secret_key or secret_key_file required", SK_E_REQUIRED},
        {"http endpoint", doc(R"("endpoint":"http://h:80","bucket":"backups","access_key":"A","secret_key":"s")"),
         "invalid s3 endpoint (https://HOST[:PORT])", SK_E_INVALID_VALUE},
        {"endpoint with a path",
         doc(R"("endpoint":"https://h/x","bucket":"backups","access_key":"A","secret_key":"s")"),
         "invalid s3 endpoint (https://HOST[:PORT])", SK_E_INVALID_VALUE},
        {"endpoint port out of range",
         doc(R"("endpoint":"https://h:70000","bucket":"backups","access_key":"A","secret_key":"s")"),
         "invalid s3 endpoint (https://HOST[:PORT])", SK_E_INVALID_VALUE},
        {"bucket with capitals", doc(R"("endpoint":"https://h","bucket":"Backups","access_key":"A","secret_key":"s")"),
         "invalid s3 bucket", SK_E_INVALID_VALUE},
        {"bucket too short", doc(R"("endpoint":"https://h","bucket":"ab","access_key":"A","secret_key":"s")"),
         "invalid s3 bucket", SK_E_INVALID_VALUE},
        {"prefix climbing out", doc(good + R"(,"prefix":"a/../b")"), "invalid s3 prefix", SK_E_INVALID_VALUE},
        {"prefix with a quote", doc(good + R"(,"prefix":"a'b")"), "invalid s3 prefix", SK_E_INVALID_VALUE},
        {"access key with a colon",
         doc(R"("endpoint":"https://h","bucket":"backups","access_key":"A:B","secret_key":"s")"),
         "invalid s3 access_key", SK_E_INVALID_VALUE},
        {"both secrets", doc(good + R"(,"secret_key_file":"/k")"),
         "s3 secret_key and secret_key_file exclude each other", SK_E_OPTIONS_CONFLICT},
        {"with out_path", doc(good, R"("encrypt":"mandatory","out_path":"/x.bak")"), "s3 excludes out_path",
         SK_E_OPTIONS_CONFLICT},
        {"with credential", doc(good, R"("encrypt":"strict","credential":"c")"), "s3 excludes credential",
         SK_E_OPTIONS_CONFLICT},
        // A login-only TLS session would send the CREATE CREDENTIAL in clear.
        {"optional encryption", doc(good, R"("encrypt":"optional")"),
         "s3 needs encrypt \"mandatory\" or \"strict\": its secret travels in a batch", SK_E_OPTIONS_CONFLICT},
    };
    for (const Case &c : cases) {
        backup_config cfg;
        ASSERT_EQ(parse_config(c.doc.c_str(), &cfg), 0) << c.name;
        EXPECT_STREQ(cfg.refused, c.refused) << c.name;
        EXPECT_EQ(cfg.refused_code, c.code) << c.name;
        EXPECT_EQ(cfg.s3.given, 1) << c.name;
    }
    // null is the key's absence.
    backup_config cfg;
    ASSERT_EQ(parse_config(R"({"s3":{"bucket":"x"},"s3":null})", &cfg), 0);
    EXPECT_EQ(cfg.s3.given, 0);
    EXPECT_STREQ(cfg.refused, "");
    // The secret goes with the password.
    ASSERT_EQ(parse_config(doc(good).c_str(), &cfg), 0);
    EXPECT_STREQ(cfg.s3.secret_key, "fixture-secret");
    wipe_secrets(&cfg);
    EXPECT_STREQ(cfg.s3.secret_key, "");
}

TEST(S3Target, LayoutKeepsEveryUrlUnderTenThousandParts) {
    const int64_t GiB = 1073741824;
    struct Case {
        int64_t bytes;
        int32_t stripes, transfer;
    } cases[] = {
        {0, 1, S3_DEFAULT_TRANSFER},
        {50 * GiB, 1, S3_DEFAULT_TRANSFER},
        {100 * GiB, 1, 11993088},  // past 90 % of 10 000 x 10 MiB: larger parts (183 x 64 KiB)
        {170 * GiB, 1, 20316160},
        {200 * GiB, 2, S3_MAX_TRANSFER},
        {1000 * GiB, 6, S3_MAX_TRANSFER},
    };
    for (const Case &c : cases) {
        int32_t stripes = 0, transfer = 0;
        ASSERT_EQ(s3_layout(c.bytes, 64, &stripes, &transfer), 0) << c.bytes;
        EXPECT_EQ(stripes, c.stripes) << c.bytes;
        EXPECT_EQ(transfer, c.transfer) << c.bytes;
        EXPECT_EQ(transfer % 65536, 0);
        // Each URL's share fits 10 000 parts.
        EXPECT_LE((c.bytes / stripes + transfer - 1) / transfer, S3_MAX_PARTS) << c.bytes;
    }
    int32_t stripes = 0, transfer = 0;
    EXPECT_EQ(s3_layout(64 * 200 * GiB, 64, &stripes, &transfer), -1);
}

TEST(S3Target, ObjectNamesAndTheCredentialStatement) {
    backup_config cfg;
    ASSERT_EQ(parse_config(doc(good + R"(,"prefix":"prod/sql")").c_str(), &cfg), 0);
    char paths[4096];
    ASSERT_EQ(s3_urls(&cfg.s3, "SQL01\\INST", "Web Shop's", 2, "20270102_093000", 2, paths, sizeof paths), 0);
    std::vector<std::string> urls = {paths, paths + strlen(paths) + 1};
    EXPECT_EQ(urls[0], "s3://127.0.0.1:7480/backups/prod/sql/SQL01_INST/Web_Shop_s/LOG/"
                       "Web_Shop_s_LOG_20270102_093000_1of2.bak");
    EXPECT_EQ(urls[1], "s3://127.0.0.1:7480/backups/prod/sql/SQL01_INST/Web_Shop_s/LOG/"
                       "Web_Shop_s_LOG_20270102_093000_2of2.bak");
    ASSERT_EQ(s3_urls(&cfg.s3, "S", "D", 0, "20270102_093000", 1, paths, sizeof paths), 0);
    EXPECT_STREQ(paths, "s3://127.0.0.1:7480/backups/prod/sql/S/D/FULL/D_FULL_20270102_093000.bak");
    // A server takes URLs of at most 259 characters.
    EXPECT_EQ(s3_urls(&cfg.s3, "S", std::string(200, 'd').c_str(), 0, "20270102_093000", 1, paths, sizeof paths), -1);

    char sql[1024];
    ASSERT_EQ(s3_credential_sql(&cfg.s3, "se'cr]et", 0, sql, sizeof sql), 0);
    EXPECT_STREQ(sql, "CREATE CREDENTIAL [s3://127.0.0.1:7480/backups] WITH IDENTITY = N'S3 Access Key', "
                      "SECRET = N'AKFIX:se''cr]et'");
    ASSERT_EQ(s3_credential_sql(&cfg.s3, "s", 1, sql, sizeof sql), 0);
    EXPECT_EQ(std::string(sql).rfind("ALTER CREDENTIAL [s3://127.0.0.1:7480/backups] ", 0), 0u);
    EXPECT_EQ(s3_credential_sql(&cfg.s3, "s", 1, sql, 40), -1);
}

}  // namespace
