// Restore plans from tables of backup histories: which sets, in which order,
// and why none when the sets cannot reach the stop point. No server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlkeep/restore_plan.h"

namespace {

// A set of the history: kind, LSNs, finish time (hh:mm on one day).
struct rec {
    std::string name;
    char kind;
    std::string first, last, checkpoint, base;  // base: database_backup_lsn
    std::string finished;                      // "hh:mm"
    bool copy_only = false;
    std::string fork = "F1";
    std::vector<std::string> files = {};  // default: name.bak
};

std::string at(const std::string &hhmm) { return "2024-05-01T" + hhmm + ":00.000"; }

struct catalog {
    backup_catalog c{};
    std::vector<std::string> names;  // by set index
    explicit catalog(const std::vector<rec> &recs) {
        for (const rec &r : recs) {
            backup_set_info s{};
            s.kind = r.kind;
            s.position = 1;
            s.copy_only = r.copy_only;
            snprintf(s.first_lsn, sizeof s.first_lsn, "%s", r.first.c_str());
            snprintf(s.last_lsn, sizeof s.last_lsn, "%s", r.last.c_str());
            snprintf(s.checkpoint_lsn, sizeof s.checkpoint_lsn, "%s", r.checkpoint.c_str());
            snprintf(s.database_backup_lsn, sizeof s.database_backup_lsn, "%s", r.base.c_str());
            snprintf(s.finished_at, sizeof s.finished_at, "%s", at(r.finished).c_str());
            snprintf(s.fork, sizeof s.fork, "%s", r.fork.c_str());
            snprintf(s.key, sizeof s.key, "%s", r.name.c_str());
            std::vector<std::string> files = r.files.empty() ? std::vector<std::string>{r.name + ".bak"} : r.files;
            // Families added last first: the step must still list them in order.
            for (size_t k = files.size(); k-- > 0;)
                EXPECT_EQ(catalog_add(&c, &s, files[k].c_str(), static_cast<int>(k + 1)), 0);
            if (names.size() < c.nsets) names.push_back(r.name);
        }
    }
    ~catalog() { catalog_free(&c); }
};

// The usual week of a database: a full, logs, a differential, more logs.
const rec F1{"F1", 'D', "100", "200", "150", "0", "01:00"};
const rec L1{"L1", 'L', "90", "300", "150", "150", "02:00"};
const rec D1{"D1", 'I', "350", "400", "380", "150", "03:00"};
const rec L2{"L2", 'L', "300", "500", "380", "150", "04:00"};
const rec L3{"L3", 'L', "500", "600", "380", "150", "05:00"};
const rec F2{"F2", 'D', "510", "520", "515", "380", "04:30"};

struct plan_case {
    const char *name;
    std::vector<rec> history;
    plan_stop::stop_kind stop_kind;
    std::string stop;
    std::vector<std::string> want_steps;  // empty: no plan
    int want_stop_step;
    std::string want_lsn, want_time, want_why;
};

TEST(RestorePlan, ChainsAsTable) {
    rec copy_only{"C", 'D', "310", "320", "315", "150", "02:30", true};
    rec empty_log{"E", 'L', "300", "300", "150", "150", "02:30"};
    rec D2{"D2", 'I', "570", "580", "575", "515", "04:45"};
    rec other_fork{"X", 'L', "300", "700", "150", "150", "03:30", false, "F2"};
    rec on_copy_only{"DC", 'I', "330", "340", "335", "150", "02:40"};  // based on F1: COPY_ONLY moved no base
    // LSNs of 20 and 21 digits, above 2^64: as text, "1..." sorts before "9...".
    rec wide_full{"WF", 'D', "99999999999999999990", "99999999999999999999", "99999999999999999995", "0", "01:00"};
    rec wide_log1{"WL1", 'L', "99999999999999999980", "100000000000000000005", "0", "0", "02:00"};
    rec wide_log2{"WL2", 'L', "100000000000000000005", "100000000000000000010", "0", "0", "03:00"};
    rec striped{"S", 'D', "100", "200", "150", "0", "01:00", false, "F1", {"s1.bak", "s2.bak", "s3.bak"}};
    const auto LATEST = plan_stop::LATEST, AT_TIME = plan_stop::AT_TIME, AT_LSN = plan_stop::AT_LSN;
    const plan_case cases[] = {
        {"full only", {F1}, LATEST, "", {"F1"}, -1, "200", at("01:00"), ""},
        {"full and differential", {F1, D1}, LATEST, "", {"F1", "D1"}, -1, "400", at("03:00"), ""},
        {"full, differential and the logs after it", {F1, L1, D1, L2, L3}, LATEST, "", {"F1", "D1", "L2", "L3"}, -1,
         "600", at("05:00"), ""},
        {"full and logs, no differential", {F1, L1, L2, L3}, LATEST, "", {"F1", "L1", "L2", "L3"}, -1, "600",
         at("05:00"), ""},
        {"logs across a second full", {F1, L1, D1, L2, F2, L3}, LATEST, "", {"F2", "L3"}, -1, "600", at("05:00"), ""},
        {"a point before the second full uses the first", {F1, L1, D1, L2, F2, L3}, AT_TIME, at("03:30"),
         {"F1", "D1", "L2"}, 2, "", at("03:30"), ""},
        {"a missing log breaks the chain", {F1, L1, L3}, LATEST, "", {}, -1, "", "",
         "the log chain breaks at LSN 300: no log backup holds it, so no later point can be reached"},
        {"empty logs are skipped", {F1, L1, empty_log, L2, L3}, LATEST, "", {"F1", "L1", "L2", "L3"}, -1, "600",
         at("05:00"), ""},
        {"a COPY_ONLY full is no base", {F1, L1, copy_only, L2, L3}, LATEST, "", {"F1", "L1", "L2", "L3"}, -1, "600",
         at("05:00"), ""},
        {"a differential after a COPY_ONLY full belongs to the full before", {F1, L1, copy_only, on_copy_only, L2},
         LATEST, "", {"F1", "DC", "L2"}, -1, "500", at("04:00"), ""},
        {"the differential of the second base", {F1, L1, D1, L2, F2, D2, L3}, LATEST, "", {"F2", "D2", "L3"}, -1,
         "600", at("05:00"), ""},
        {"a differential after the stop point is left out", {F1, L1, D1, L2, F2, D2, L3}, AT_TIME, at("04:40"),
         {"F2", "L3"}, 1, "", at("04:40"), ""},
        {"a striped full is one step", {striped}, LATEST, "", {"S"}, -1, "200", at("01:00"), ""},
        {"stop inside a log", {F1, L1, D1, L2, L3}, AT_TIME, at("04:30"), {"F1", "D1", "L2", "L3"}, 3, "", at("04:30"),
         ""},
        {"stop at the end of a differential needs no log", {F1, L1, D1, L2}, AT_TIME, at("03:00"), {"F1", "D1"}, -1,
         "400", at("03:00"), ""},
        {"stop before the full", {F1, L1, D1, L2, L3}, AT_TIME, at("00:30"), {}, -1, "", "",
         "no full backup finished before the stop point"},
        {"stop after the last log", {F1, L1, D1, L2, L3}, AT_TIME, at("06:00"), {}, -1, "", "",
         "the newest log backup ends at LSN 600 (2024-05-01T05:00:00.000), before the stop point"},
        {"stop at an LSN inside a log", {F1, L1, D1, L2, L3}, AT_LSN, "450", {"F1", "D1", "L2"}, 2, "450", "", ""},
        {"stop at the LSN a log ends at", {F1, L1, D1, L2, L3}, AT_LSN, "500", {"F1", "D1", "L2"}, -1, "500",
         at("04:00"), ""},
        {"LSNs of unequal length above 2^64", {wide_log2, wide_full, wide_log1}, LATEST, "", {"WF", "WL1", "WL2"}, -1,
         "100000000000000000010", at("03:00"), ""},
        {"a log of another recovery fork is ignored", {F1, L1, other_fork, L2, L3}, LATEST, "",
         {"F1", "L1", "L2", "L3"}, -1, "600", at("05:00"), ""},
        {"only a COPY_ONLY full", {copy_only}, LATEST, "", {}, -1, "", "",
         "no full backup other than COPY_ONLY ones to start from"},
        {"only logs", {L1, L2}, LATEST, "", {}, -1, "", "", "no full backup to start from"},
    };
    for (const plan_case &c : cases) {
        SCOPED_TRACE(c.name);
        catalog cat(c.history);
        plan_stop stop{};
        stop.kind = c.stop_kind;
        snprintf(stop.value, sizeof stop.value, "%s", c.stop.c_str());
        restore_plan p;
        int rc = plan_restore(&cat.c, &stop, &p);
        if (c.want_steps.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(std::string(p.why), c.want_why);
            EXPECT_EQ(p.nsteps, 0u);
            continue;
        }
        ASSERT_EQ(rc, 0) << p.why;
        std::vector<std::string> got;
        for (size_t i = 0; i < p.nsteps; i++) got.push_back(cat.names[p.steps[i]]);
        EXPECT_EQ(got, c.want_steps);
        EXPECT_EQ(p.stop_step, c.want_stop_step);
        EXPECT_EQ(std::string(p.reaches_lsn), c.want_lsn);
        EXPECT_EQ(std::string(p.reaches_time), c.want_time);
        plan_free(&p);
    }
}

TEST(RestorePlan, StripesOfOneSetAreOneStepInFamilyOrder) {
    rec s{"S", 'D', "100", "200", "150", "0", "01:00", false, "F1", {"a.bak", "b.bak", "c.bak"}};
    catalog cat({s, L1});
    ASSERT_EQ(cat.c.nsets, 2u);
    const backup_set_info &set = cat.c.sets[0];
    ASSERT_EQ(set.nfiles, 3);
    EXPECT_STREQ(catalog_file(&cat.c, &set, 0), "a.bak");
    EXPECT_STREQ(catalog_file(&cat.c, &set, 2), "c.bak");
    // The same family named again (history and a header both list it) stays one file.
    backup_set_info again = set;
    EXPECT_EQ(catalog_add(&cat.c, &again, "b.bak", 2), 0);
    EXPECT_EQ(cat.c.sets[0].nfiles, 3);

    // Many sets, their second stripes after all the first ones (as the
    // headers of two files come): each set finds its own, through growth.
    backup_catalog many{};
    for (int pass = 1; pass <= 2; pass++)
        for (int i = 0; i < 3000; i++) {
            backup_set_info s{};
            s.kind = 'L';
            snprintf(s.key, sizeof s.key, "set-%d", i);
            std::string path = "stripe" + std::to_string(pass) + "-" + std::to_string(i);
            ASSERT_EQ(catalog_add(&many, &s, path.c_str(), pass), 0);
        }
    ASSERT_EQ(many.nsets, 3000u);
    EXPECT_STREQ(many.sets[1234].key, "set-1234");
    ASSERT_EQ(many.sets[1234].nfiles, 2);
    EXPECT_STREQ(catalog_file(&many, &many.sets[1234], 1), "stripe2-1234");
    catalog_free(&many);
}

TEST(RestorePlan, LsnsCompareAsNumbersAndTimesNormalize) {
    const struct {
        const char *a, *b;
        int want;
    } lsns[] = {{"877107000062444000001", "877107000062444000001", 0},
                {"99999999999999999999", "100000000000000000000", -1},
                {"0042", "42", 0},
                {"877107000062444000002", "877107000062444000001", 1},
                {"0", "00", 0}};
    for (const auto &c : lsns) EXPECT_EQ(lsn_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_TRUE(lsn_valid("877107000062444000001"));
    EXPECT_FALSE(lsn_valid(""));
    EXPECT_FALSE(lsn_valid("12a"));
    EXPECT_FALSE(lsn_valid(std::string(39, '9').c_str()));

    const struct {
        const char *in, *want;
    } times[] = {{"2024-05-01T13:45:10", "2024-05-01T13:45:10.000"},
                 {"2024-05-01 13:45:10.5", "2024-05-01T13:45:10.500"},
                 {"2024-05-01T13:45:10.1234567", "2024-05-01T13:45:10.123"},
                 {"2024-05-01", nullptr},
                 {"2024-05-01T13:45:10.", nullptr},
                 {"2024-05-01T13:45:10Z", nullptr},
                 {"2024-05-01T13:45:10.12345678", nullptr},
                 {"24-05-01T13:45:10", nullptr}};
    for (const auto &c : times) {
        char out[TIME_CAP] = "";
        int rc = time_normalize(c.in, out);
        if (c.want == nullptr) {
            EXPECT_EQ(rc, -1) << c.in;
        } else {
            EXPECT_EQ(rc, 0) << c.in;
            EXPECT_STREQ(out, c.want) << c.in;
        }
    }
}

}  // namespace
