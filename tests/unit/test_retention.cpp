// Retention choices over a week of backup history: which files may go, and
// that the newest restorable chain and shared files always stay. No server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sqlkeep/config.h"
#include "sqlkeep/restore_plan.h"
#include "sqlkeep/retention.h"

namespace {

struct ev {
    int day, hour;
    char kind;
    std::vector<std::string> files = {};  // default: /b/NAME
    bool copy_only = false;
};

std::string when(int day, int hour) {
    char b[32];
    snprintf(b, sizeof b, "2026-03-%02dT%02d:00:00.000", day, hour);
    return b;
}

// A catalogue of the events in time order, LSNs as a server would give
// them: an unbroken log chain, differentials on the latest full.
struct week {
    backup_catalog c{};
    explicit week(const std::vector<ev> &events) {
        long t = 100, log_last = 50, full_checkpoint = 0;
        for (const ev &e : events) {
            backup_set_info s{};
            s.kind = e.kind;
            s.position = 1;
            s.copy_only = e.copy_only;
            long first = e.kind == 'L' ? log_last : t, last = t + 5, checkpoint = t + 2;
            snprintf(s.first_lsn, sizeof s.first_lsn, "%ld", first);
            snprintf(s.last_lsn, sizeof s.last_lsn, "%ld", last);
            snprintf(s.checkpoint_lsn, sizeof s.checkpoint_lsn, "%ld", e.kind == 'L' ? full_checkpoint : checkpoint);
            snprintf(s.database_backup_lsn, sizeof s.database_backup_lsn, "%ld", full_checkpoint);
            snprintf(s.finished_at, sizeof s.finished_at, "%s", when(e.day, e.hour).c_str());
            snprintf(s.fork, sizeof s.fork, "F");
            snprintf(s.key, sizeof s.key, "set%ld", t);
            if (e.kind == 'L') log_last = last;
            if (e.kind == 'D' && !e.copy_only) full_checkpoint = checkpoint;
            char name[64];
            snprintf(name, sizeof name, "/b/%c_%02d_%02d", e.kind, e.day, e.hour);
            std::vector<std::string> files = e.files.empty() ? std::vector<std::string>{name} : e.files;
            for (size_t k = 0; k < files.size(); k++)
                EXPECT_EQ(catalog_add(&c, &s, files[k].c_str(), static_cast<int>(k + 1)), 0);
            t += 10;
        }
    }
    ~week() { catalog_free(&c); }
};

// A week: a full at 01:00, a differential at 13:00, logs at 07:00 and 19:00.
std::vector<ev> daily(int days) {
    std::vector<ev> out;
    for (int d = 1; d <= days; d++) {
        out.push_back({d, 1, 'D'});
        out.push_back({d, 7, 'L'});
        out.push_back({d, 13, 'I'});
        out.push_back({d, 19, 'L'});
    }
    return out;
}

std::string chosen(const std::vector<ev> &events, char kind, const std::string &cutoff,
                   std::vector<const char *> folders = {"/b/"}, std::string *why = nullptr) {
    week w(events);
    retention_file files[RETENTION_MAX_FILES];
    int n = 0;
    char reason[256] = "";
    int rc = retention_choose(&w.c, kind, cutoff.c_str(), folders.data(), static_cast<int>(folders.size()), files,
                              RETENTION_MAX_FILES, &n, reason, sizeof reason);
    if (why) *why = reason;
    if (rc < 0) return "none";
    std::string out;
    for (int i = 0; i < n; i++) out += (out.empty() ? "" : " ") + std::string(files[i].path);
    return out;
}

TEST(Retention, AWeekOfHistory) {
    const struct {
        const char *name;
        std::vector<ev> events;
        char kind;
        std::string cutoff;
        std::string want;
    } cases[] = {
        {"fulls older than the cutoff, never the newest", daily(7), 'D', when(7, 0),
         "/b/D_01_01 /b/D_02_01 /b/D_03_01 /b/D_04_01 /b/D_05_01 /b/D_06_01"},
        {"the newest full stays even when older than the cutoff", daily(3), 'D', when(9, 0),
         "/b/D_01_01 /b/D_02_01"},
        {"differentials of older fulls only", daily(3), 'I', when(9, 0), "/b/I_01_13 /b/I_02_13"},
        {"logs after the newest full stay, also those its differential covers", daily(3), 'L', when(9, 0),
         "/b/L_01_07 /b/L_01_19 /b/L_02_07 /b/L_02_19"},
        {"a cutoff before everything deletes nothing", daily(7), 'L', when(1, 0), ""},
        {"a weekly full keeps the week's logs whatever their age",
         {{1, 1, 'D'}, {1, 7, 'L'}, {2, 7, 'L'}, {3, 7, 'L'}, {4, 7, 'L'}}, 'L', when(9, 0), ""},
        {"a file shared with a newer set stays",
         {{1, 1, 'D', {"/b/shared.bak"}}, {1, 5, 'D', {"/b/solo.bak"}}, {2, 1, 'D', {"/b/shared.bak"}}, {4, 1, 'D'}},
         'D', when(1, 12), "/b/solo.bak"},
        {"a file shared with the chain's full stays",
         {{1, 1, 'D'}, {2, 1, 'D', {"/b/x.bak"}}, {2, 7, 'L', {"/b/x.bak"}}, {3, 1, 'D'}}, 'L', when(9, 0), ""},
        {"every stripe of an old set, none of another folder or a URL",
         {{1, 1, 'D', {"/b/s1.bak", "/b/s2.bak", "/other/s3.bak"}},
          {2, 1, 'D', {"https://acct.example/c/x.bak"}},
          {3, 1, 'D'}},
         'D', when(9, 0), "/b/s1.bak /b/s2.bak"},
        {"folders compare without case", {{1, 1, 'D', {"C:\\Bak\\a.bak"}}, {2, 1, 'D', {"C:\\Bak\\b.bak"}}}, 'D',
         when(9, 0), "C:\\Bak\\a.bak"},
        {"copy-only fulls of the kind go when old, the chain is the regular full's",
         {{1, 1, 'D'}, {1, 9, 'D', {}, true}, {2, 1, 'D'}}, 'D', when(9, 0), "/b/D_01_01 /b/D_01_09"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char *> folders = {"/b/"};
        if (std::string(c.name).find("without case") != std::string::npos) folders = {"c:\\bak\\"};
        EXPECT_EQ(chosen(c.events, c.kind, c.cutoff, folders), c.want);
    }
}

TEST(Retention, NoChainDeletesNothing) {
    std::string why;
    // Logs without any full: no restorable chain, so nothing is known to be spare.
    EXPECT_EQ(chosen({{1, 7, 'L'}, {2, 7, 'L'}}, 'L', when(9, 0), {"/b/"}, &why), "none");
    EXPECT_NE(why.find("no restorable chain"), std::string::npos) << why;
}

TEST(Retention, FolderOfAPath) {
    const struct {
        const char *path, *want;
    } cases[] = {{"/b/x.bak", "/b/"}, {"C:\\B\\x.bak", "C:\\B\\"}, {"x.bak", ""}, {"/a\\b/c", "/a\\b/"},
                 {"D:\\a/b\\c", "D:\\a/b\\"}};
    for (const auto &c : cases) {
        char out[64];
        retention_folder(c.path, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.path;
    }
}

}  // namespace

namespace {

// The objects of an S3 target among the history's files: its bucket at its
// endpoint below its prefix, keys compared exactly; files and other
// buckets never.
std::string chosen_s3(const std::vector<ev> &events, char kind, const std::string &cutoff, const char *target) {
    backup_config cfg;
    EXPECT_EQ(parse_config(target, &cfg), 0);
    week w(events);
    retention_file files[RETENTION_MAX_FILES];
    int n = 0;
    char reason[256] = "";
    if (retention_choose_s3(&w.c, kind, cutoff.c_str(), &cfg.s3, files, RETENTION_MAX_FILES, &n, reason,
                            sizeof reason) < 0)
        return "none";
    std::string out;
    for (int i = 0; i < n; i++) out += (out.empty() ? "" : " ") + std::string(files[i].path);
    return out;
}

}  // namespace

TEST(Retention, ObjectsOfTheS3TargetOnly) {
    const char *target = R"({"encrypt":"strict","s3":{"endpoint":"https://s3.test:9000","bucket":"bk",
        "prefix":"night","access_key":"A","secret_key":"s"}})";
    const std::string u = "s3://s3.test:9000/bk/night/SRV/Sales/FULL/";
    const struct {
        const char *name;
        std::vector<ev> events;
        char kind;
        std::string want;
    } cases[] = {
        {"old fulls of the target, never the newest",
         {{1, 1, 'D', {u + "a.bak"}}, {2, 1, 'D', {u + "b.bak"}}, {3, 1, 'D', {u + "c.bak"}}}, 'D',
         u + "a.bak " + u + "b.bak"},
        {"every stripe of an old set",
         {{1, 1, 'D', {u + "a_1of2.bak", u + "a_2of2.bak"}}, {3, 1, 'D', {u + "c.bak"}}}, 'D',
         u + "a_1of2.bak " + u + "a_2of2.bak"},
        {"files, other buckets, ports and prefixes stay",
         {{1, 1, 'D', {"/b/file.bak"}},
          {1, 2, 'D', {"s3://s3.test:9000/other/night/x.bak"}},
          {1, 3, 'D', {"s3://s3.test:9001/bk/night/x.bak"}},
          {1, 4, 'D', {"s3://s3.test:9000/bk/nightly/x.bak"}},
          {1, 5, 'D', {"s3://s3.test:9000/bk/NIGHT/x.bak"}},
          {1, 6, 'D', {"https://acct.example/bk/night/x.bak"}},
          {1, 7, 'D', {"S3://S3.TEST:9000/bk/night/old.bak"}},
          {3, 1, 'D', {u + "c.bak"}}},
         'D', "S3://S3.TEST:9000/bk/night/old.bak"},
        {"logs after the newest full stay",
         {{1, 1, 'D', {u + "a.bak"}}, {1, 7, 'L', {u + "l1.bak"}}, {2, 1, 'D', {u + "b.bak"}},
          {2, 7, 'L', {u + "l2.bak"}}},
         'L', u + "l1.bak"},
        {"an object that also holds the newest full stays",
         {{1, 1, 'D', {u + "a.bak"}}, {2, 1, 'D', {u + "same.bak"}}, {3, 1, 'D', {u + "same.bak"}}}, 'D',
         u + "a.bak"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chosen_s3(c.events, c.kind, when(9, 0), target), c.want);
    }
}

namespace {

// sets old fulls of `stripes` objects each, then the newest full: what the
// chooser picks with room for cap, as "count first last".
std::string bounded(int sets, int stripes, int cap) {
    backup_config cfg;
    EXPECT_EQ(parse_config(R"({"encrypt":"strict","s3":{"endpoint":"https://s3.test","bucket":"bk",
        "access_key":"A","secret_key":"s"}})",
                           &cfg),
              0);
    std::vector<ev> events;
    for (int i = 0; i <= sets; i++) {
        ev e{1 + i / 24, i % 24, 'D'};
        for (int k = 1; k <= stripes; k++)
            e.files.push_back("s3://s3.test/bk/F" + std::to_string(i) + "_" + std::to_string(k) + ".bak");
        events.push_back(e);
    }
    week w(events);
    std::vector<retention_file> files(static_cast<size_t>(cap));
    int n = 0;
    char reason[256] = "";
    if (retention_choose_s3(&w.c, 'D', when(28, 0).c_str(), &cfg.s3, files.data(), cap, &n, reason,
                            sizeof reason) < 0)
        return std::string("none: ") + reason;
    if (n == 0) return "0";
    return std::to_string(n) + " " + files[0].path + " " + files[static_cast<size_t>(n) - 1].path;
}

}  // namespace

// A cleanup of a long-neglected bucket: the oldest objects up to the room,
// whole sets first, and never the newest full's.
TEST(Retention, TheOldestObjectsUpToTheBound) {
    const struct {
        const char *name;
        int sets, stripes, cap;
        std::string want;
    } cases[] = {
        {"room for all", 3, 2, 16, "6 s3://s3.test/bk/F0_1.bak s3://s3.test/bk/F2_2.bak"},
        {"exactly the room", 3, 2, 6, "6 s3://s3.test/bk/F0_1.bak s3://s3.test/bk/F2_2.bak"},
        {"the oldest when more remain", 3, 2, 3, "3 s3://s3.test/bk/F0_1.bak s3://s3.test/bk/F1_1.bak"},
        {"a cut inside a set's stripes", 2, 4, 3, "3 s3://s3.test/bk/F0_1.bak s3://s3.test/bk/F0_3.bak"},
        // The bound of one cleanup and the one more a cleanup asks for to
        // tell that more remain, over 157 sets of 64 objects (10 048).
        {"one more than a cleanup's bound", 157, 64, RETENTION_MAX_OBJECTS + 1,
         std::to_string(RETENTION_MAX_OBJECTS + 1) + " s3://s3.test/bk/F0_1.bak s3://s3.test/bk/F156_17.bak"},
        {"fewer than the bound: all of them", 100, 64, RETENTION_MAX_OBJECTS + 1,
         "6400 s3://s3.test/bk/F0_1.bak s3://s3.test/bk/F99_64.bak"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounded(c.sets, c.stripes, c.cap), c.want);
    }
}
