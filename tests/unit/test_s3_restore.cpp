// Restores from an s3 bucket: the restore documents with an s3 target, the
// bucket folder and URLs of objects, the backup names read back from object
// keys, and which objects a plan from the bucket's listing reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlkeep/config.h"
#include "sqlkeep/restore.h"
#include "sqlkeep/s3_bucket.h"
#include "sqlkeep/s3_restore_source.h"
#include "sqlkeep/s3_target.h"

namespace {

const std::string S3 =
    R"("s3":{"endpoint":"https://127.0.0.1:7480/","bucket":"backups","prefix":"prod","access_key":"AKFIX",)"
    R"("secret_key_file":"/k"})";

std::string restore_doc(const std::string &keys, const std::string &s3 = S3) {
    return R"({"host":"h","user":"u","password":"p","database":"Sales","encrypt":"strict","operation":"restore")" +
           std::string(s3.empty() ? "" : ",") + s3 + (keys.empty() ? "" : ",") + keys + "}";
}

TEST(S3Restore, RestoreDocumentsWithAnS3TargetAreAcceptedOrRefused) {
    const std::string in_bucket =
        "s3://127.0.0.1:7480/backups/prod/SQL01/Sales/FULL/Sales_FULL_20270101_010000.bak";
    struct Case {
        const char *name;
        std::string doc;
        const char *refused;  // "" when it starts
    } cases[] = {
        {"from history", restore_doc(""), ""},
        {"from the bucket, another server's folder",
         restore_doc(R"("from":"bucket","source_server":"SQL01")"), ""},
        {"a drill from the bucket", restore_doc(R"("operation":"drill","from":"bucket")"), ""},
        {"from objects of the bucket", restore_doc(R"("from":[")" + in_bucket + R"("])"), ""},
        {"from an object, the host in capitals",
         restore_doc(
             R"("from":["s3://LOCALHOST:7480/backups/x.bak"])",
             R"("s3":{"endpoint":"https://localhost:7480","bucket":"backups","access_key":"A",)"
             R"("secret_key":"s"})"),
         ""},
        {"from another bucket", restore_doc(R"("from":["s3://127.0.0.1:7480/other/x.bak"])"),
         "from URLs must be objects of the s3 bucket below its prefix"},
        {"from a bucket of a longer name",
         restore_doc(R"("from":["s3://127.0.0.1:7480/backups2/x.bak"])"),
         "from URLs must be objects of the s3 bucket below its prefix"},
        {"from another endpoint", restore_doc(R"("from":["s3://127.0.0.1:7481/backups/x.bak"])"),
         "from URLs must be objects of the s3 bucket below its prefix"},
        {"from the bucket itself", restore_doc(R"("from":["s3://127.0.0.1:7480/backups/"])"),
         "from URLs must be objects of the s3 bucket below its prefix"},
        {"from an object outside the prefix",
         restore_doc(R"("from":["s3://127.0.0.1:7480/backups/test/x.bak"])"),
         "from URLs must be objects of the s3 bucket below its prefix"},
        {"from a file", restore_doc(R"("from":["/var/backups/Sales.bak"])"),
         "from URLs must be objects of the s3 bucket below its prefix"},
        {"from the bucket without s3", restore_doc(R"("from":"bucket")", ""),
         "from \"bucket\" needs s3"},
        {"source_server without s3", restore_doc(R"("source_server":"SQL01")", ""),
         "source_server needs s3"},
        {"source_server not a text", restore_doc(R"("source_server":7)"), "invalid source_server"},
        {"from something else", restore_doc(R"("from":"buckets")"), "invalid from"},
    };
    for (const Case &c : cases) {
        backup_config cfg;
        restore_config rc;
        ASSERT_EQ(parse_config(c.doc.c_str(), &cfg), 0) << c.name;
        ASSERT_STREQ(cfg.refused, "") << c.name;
        ASSERT_EQ(parse_restore_config(c.doc.c_str(), &rc), 0) << c.name;
        const char *why = restore_refusal(&cfg, &rc);
        EXPECT_STREQ(why != nullptr ? why : "", c.refused) << c.name;
    }
    restore_config rc;
    ASSERT_EQ(parse_restore_config(
                  restore_doc(R"("from":"bucket","source_server":"SQL01")").c_str(), &rc),
              0);
    EXPECT_EQ(rc.from_bucket, 1);
    EXPECT_EQ(rc.from_history, 0);
    EXPECT_STREQ(rc.source_server, "SQL01");
    // A later from wins: an array after "bucket" is no listing.
    ASSERT_EQ(parse_restore_config(
                  restore_doc(R"("from":"bucket","from":[")" + in_bucket + R"("])").c_str(), &rc),
              0);
    EXPECT_EQ(rc.from_bucket, 0);
    EXPECT_EQ(rc.nfrom, 1);
    // The backup rules hold for restores too.
    backup_config cfg;
    ASSERT_EQ(parse_config(restore_doc(R"("credential":"c")").c_str(), &cfg), 0);
    EXPECT_STREQ(cfg.refused, "s3 excludes credential");
    const std::string clear = R"({"encrypt":"optional","operation":"restore",)" + S3 + "}";
    ASSERT_EQ(parse_config(clear.c_str(), &cfg), 0);
    EXPECT_STREQ(cfg.refused,
                 "s3 needs encrypt \"mandatory\" or \"strict\": its secret travels in a batch");
}

s3_target target(const char *endpoint, const char *bucket, const char *prefix) {
    s3_target t{};
    t.given = 1;
    snprintf(t.endpoint, sizeof t.endpoint, "%s", endpoint);
    snprintf(t.bucket, sizeof t.bucket, "%s", bucket);
    snprintf(t.prefix, sizeof t.prefix, "%s", prefix);
    return t;
}

TEST(S3Restore, FoldersAndObjectUrlsAreNamedAsBackupsNameThem) {
    const s3_target t = target("https://s3.local:7480/", "backups", "prod/sql");
    struct Case {
        const char *server, *database, *folder;
    } cases[] = {
        {"SQL01", "Sales", "prod/sql/SQL01/Sales/"},
        {"HOST\\INST", "Sales Q1", "prod/sql/HOST_INST/Sales_Q1/"},
        {"SQL01", "..", "prod/sql/SQL01/__/"},
        {"SQL01", "Ümlaut", "prod/sql/SQL01/_mlaut/"},
    };
    for (const Case &c : cases) {
        char folder[512];
        ASSERT_EQ(s3_database_folder(&t, c.server, c.database, folder, sizeof folder), 0)
            << c.folder;
        EXPECT_STREQ(folder, c.folder);
        // The objects a backup names lie in that folder.
        char urls[2048], url[300];
        ASSERT_EQ(s3_urls(&t, c.server, c.database, 0, "20270101_010203", 1, urls, sizeof urls), 0);
        ASSERT_EQ(s3_object_url(&t, folder, url, sizeof url), 0);
        EXPECT_EQ(std::string(urls).rfind(url, 0), 0u) << urls << " is not under " << url;
        EXPECT_NE(s3_key_in_target(&t, urls), nullptr) << urls;
    }
    const s3_target bare = target("https://s3.local", "b-1", "");
    char folder[64], url[300];
    ASSERT_EQ(s3_database_folder(&bare, "S", "D", folder, sizeof folder), 0);
    EXPECT_STREQ(folder, "S/D/");
    EXPECT_EQ(s3_database_folder(&bare, "S", "D", folder, 4), -1);
    ASSERT_EQ(s3_object_url(&bare, "S/D/FULL/x.bak", url, sizeof url), 0);
    EXPECT_STREQ(url, "s3://s3.local/b-1/S/D/FULL/x.bak");
    EXPECT_EQ(s3_object_url(&bare, std::string(250, 'k').c_str(), url, sizeof url), -1)
        << "past 259 characters";
}

TEST(S3Restore, BackupNamesAreReadBackFromObjectKeys) {
    const char *folder = "prod/SQL01/Sales_Q1/";
    struct Case {
        const char *key;
        int ok;
        char kind;
        const char *stamp;
        int stripe, stripes;
    } cases[] = {
        {"prod/SQL01/Sales_Q1/FULL/Sales_Q1_FULL_20270101_010203.bak", 0, 'D', "20270101_010203", 1,
         1},
        {"prod/SQL01/Sales_Q1/DIFF/Sales_Q1_DIFF_20270101_010203_2of3.bak", 0, 'I',
         "20270101_010203", 2, 3},
        {"prod/SQL01/Sales_Q1/LOG/Sales_Q1_LOG_20270101_010203_64of64.bak", 0, 'L',
         "20270101_010203", 64, 64},
        // A database named like a type word.
        {"prod/SQL01/Sales_Q1/LOG/LOG_LOG_20270101_010203.bak", 0, 'L', "20270101_010203", 1, 1},
        {"prod/SQL01/Sales_Q1/FULL/Sales_Q1_LOG_20270101_010203.bak", -1, 0, "", 0,
         0},  // type words differ
        {"prod/SQL01/Sales_Q1/FULL/Sales_Q1_FULL_20270101_010203.trn", -1, 0, "", 0,
         0},  // not .bak
        {"prod/SQL01/Sales_Q1/FULL/Sales_Q1_FULL_2027010_010203.bak", -1, 0, "", 0,
         0},  // short stamp
        {"prod/SQL01/Sales_Q1/FULL/Sales_Q1_FULL_20270101_010203_3of2.bak", -1, 0, "", 0, 0},
        {"prod/SQL01/Sales_Q1/FULL/Sales_Q1_FULL_20270101_010203_0of2.bak", -1, 0, "", 0, 0},
        {"prod/SQL01/Sales_Q1/FULL/Sales_Q1_FULL_20270101_010203_1of65.bak", -1, 0, "", 0, 0},
        {"prod/SQL01/Sales_Q1/FULL/old/Sales_Q1_FULL_20270101_010203.bak", -1, 0, "", 0,
         0},  // a deeper folder
        {"prod/SQL01/Sales_Q1/COPY/Sales_Q1_COPY_20270101_010203.bak", -1, 0, "", 0, 0},
        {"prod/SQL01/Sales/FULL/Sales_FULL_20270101_010203.bak", -1, 0, "", 0,
         0},  // another database's folder
        {"prod/SQL01/Sales_Q1/FULL/FULL_20270101_010203.bak", -1, 0, "", 0,
         0},  // no name before the type
    };
    for (const Case &c : cases) {
        s3_backup_name n{};
        ASSERT_EQ(s3_parse_backup_key(folder, c.key, &n), c.ok) << c.key;
        if (c.ok != 0) continue;
        EXPECT_EQ(n.kind, c.kind) << c.key;
        EXPECT_STREQ(n.stamp, c.stamp) << c.key;
        EXPECT_EQ(n.stripe, c.stripe) << c.key;
        EXPECT_EQ(n.stripes, c.stripes) << c.key;
    }
}

// The keys s3_pick_keys picks, in its order, or its refusal.
std::vector<std::string> pick(const std::vector<std::string> &keys, int depth, size_t max_backups,
                              int *older, std::string *why) {
    std::vector<const char *> p;
    for (const auto &k : keys) p.push_back(k.c_str());
    std::vector<size_t> picked(keys.size() + 1);
    size_t n = 0;
    char text[512] = "";
    std::vector<std::string> out;
    if (s3_pick_keys("S/D/", p.data(), p.size(), depth, max_backups, picked.data(), &n, older, text,
                     sizeof text) < 0) {
        *why = text;
        return out;
    }
    for (size_t i = 0; i < n; i++) out.push_back(keys[picked[i]]);
    return out;
}

std::string key(const char *type, const char *stamp, const char *stripe = "") {
    return std::string("S/D/") + type + "/D_" + type + "_" + stamp + stripe + ".bak";
}

TEST(S3Restore, APlanFromTheListingReadsTheNewestFullBackupAndWhatFollowsIt) {
    // Two weeks: a full backup each Sunday (the second striped), a
    // differential midweek and logs; a log backup running beside the second
    // full one; an object of another shape.
    const std::vector<std::string> keys = {
        key("LOG", "20270110_003000"),           key("FULL", "20270103_000000"),
        key("LOG", "20270103_120000"),           key("FULL", "20270110_000000", "_2of2"),
        key("DIFF", "20270106_000000"),          key("LOG", "20270109_235900"),
        key("FULL", "20270110_000000", "_1of2"), "S/D/FULL/notes.txt",
        key("LOG", "20270109_120000"),           key("DIFF", "20270113_000000"),
    };
    int older = -1;
    std::string why;
    EXPECT_EQ(pick(keys, 1, 100, &older, &why),
              (std::vector<std::string>{
                  key("DIFF", "20270113_000000"), key("LOG", "20270110_003000"),
                  key("FULL", "20270110_000000", "_1of2"), key("FULL", "20270110_000000", "_2of2"),
                  key("LOG", "20270109_235900")}));
    EXPECT_EQ(older, 1);
    // One full backup further back: everything from the first one on.
    const auto deeper = pick(keys, 2, 100, &older, &why);
    EXPECT_EQ(deeper.size(), keys.size() - 1);
    EXPECT_EQ(deeper.back(), key("FULL", "20270103_000000"));
    EXPECT_EQ(older, 0);
    // Past the oldest full backup, and a folder without one.
    EXPECT_TRUE(pick(keys, 3, 100, &older, &why).empty());
    EXPECT_EQ(why, "no older full backup under S/D/");
    EXPECT_TRUE(pick({key("LOG", "20270109_120000")}, 1, 100, &older, &why).empty());
    EXPECT_EQ(why, "no full backup under S/D/");
    // The cap counts backups, a striped one once: four fit, three do not.
    EXPECT_EQ(pick(keys, 1, 4, &older, &why).size(), 5u);
    EXPECT_TRUE(pick(keys, 1, 3, &older, &why).empty());
    EXPECT_EQ(why,
              "S/D/ holds more than 3 backups from the full backup of 20270110_000000 on; a plan "
              "reads at most 3");
}

}  // namespace
