// The media header an S3 backup object of the simulator begins with, on
// byte buffers: what format_header writes parse_header reads back whole,
// asks for more bytes while the header is cut, and refuses when a byte of
// it changed or a line breaks its rules; the object's bytes after it are
// fill()'s.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "guarded.h"
#include "s3_media.h"

namespace {

using tsrv::media_set;
using tsrv::s3::media_header;

media_header sample() {
    media_header h;
    h.seed = 0x0123456789abcdefull;
    h.object_bytes = 1 << 20;
    media_set a;
    a.database = "Sales 2024 = 100% ü";  // spaces, '=', '%' and UTF-8 in a value
    a.type = 'D';
    a.families = 2;
    a.family = 2;
    a.media_id = 7920;
    a.pages = 147456;
    a.first_lsn = 37000000011400001;
    a.last_lsn = 37000000011401001;
    a.checkpoint_lsn = 37000000011400101;
    a.started_ms = 1704067200123;
    a.finished_ms = 1704067201456;
    a.set_guid = "0A1B2C3D-0000-4000-8000-000000000001";
    a.family_guid = "0A1B2C3D-0000-4000-8000-000000000002";
    a.fork_guid = "0A1B2C3D-0000-4000-8000-000000000003";
    a.checksum = true;
    a.files = {{"Sales", "C:\\Data\\Sales file.mdf", 'D', 131072},
               {"Sales_log", "/var/opt/mssql/data/Sales_log.ldf", 'L', 16384}};
    media_set b = a;
    b.type = 'L';
    b.database_backup_lsn = a.checkpoint_lsn;
    b.copy_only = true;
    b.files = {{"Sales_log", "/var/opt/mssql/data/Sales_log.ldf", 'L', 4096}};
    h.sets = {a, b};
    return h;
}

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

long parse(const std::string &text, media_header &out) {
    guarded_bytes g(bytes_of(text));
    return tsrv::s3::parse_header(g.begin(), g.end(), out);
}

// The header's lines with the end line's checksum made again, so a test
// reaches the rules behind the checksum.
std::string resealed(const std::string &text) {
    const std::string body = text.substr(0, text.rfind("end fnv="));
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : body) h = (h ^ c) * 0x100000001b3ull;
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(h));
    return body + "end fnv=" + sum + "\n";
}

std::string replaced(std::string s, const std::string &from, const std::string &to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(S3MediaHeader, ReadsBackWhatItWroteAndStopsAtItsEnd) {
    const media_header h = sample();
    const std::string text = tsrv::s3::format_header(h);
    // The first line is the one fill() writes for the seed.
    const size_t line = text.find('\n') + 1;
    std::vector<uint8_t> start(line);
    tsrv::s3::fill(h.seed, 0, start.data(), line);
    EXPECT_EQ(text.substr(0, line), std::string(start.begin(), start.end()));

    // The object's start: the header, then content it must not read into.
    std::vector<uint8_t> object = bytes_of(text);
    std::vector<uint8_t> rest(300);
    tsrv::s3::fill(h.seed, static_cast<int64_t>(text.size()), rest.data(), rest.size());
    object.insert(object.end(), rest.begin(), rest.end());
    guarded_bytes g(object);
    media_header got;
    ASSERT_EQ(tsrv::s3::parse_header(g.begin(), g.end(), got), static_cast<long>(text.size()));
    EXPECT_EQ(got.seed, h.seed);
    EXPECT_EQ(got.object_bytes, h.object_bytes);
    ASSERT_EQ(got.sets.size(), 2u);
    for (size_t k = 0; k < 2; k++) {
        const media_set &w = h.sets[k], &s = got.sets[k];
        EXPECT_EQ(s.database, w.database);
        EXPECT_EQ(s.type, w.type);
        EXPECT_EQ((std::vector<int>{s.families, s.family}),
                  (std::vector<int>{w.families, w.family}));
        EXPECT_EQ(s.media_id, w.media_id);
        EXPECT_EQ((std::vector<uint64_t>{s.first_lsn, s.last_lsn, s.checkpoint_lsn,
                                         s.database_backup_lsn}),
                  (std::vector<uint64_t>{w.first_lsn, w.last_lsn, w.checkpoint_lsn,
                                         w.database_backup_lsn}));
        EXPECT_EQ(s.started_ms, w.started_ms);
        EXPECT_EQ(s.finished_ms, w.finished_ms);
        EXPECT_EQ(s.set_guid + s.family_guid + s.fork_guid + s.recovery,
                  w.set_guid + w.family_guid + w.fork_guid + w.recovery);
        EXPECT_EQ(
            (std::vector<bool>{s.compressed, s.copy_only, s.checksum, s.damaged, s.inconsistent}),
            (std::vector<bool>{w.compressed, w.copy_only, w.checksum, w.damaged, w.inconsistent}));
        ASSERT_EQ(s.files.size(), w.files.size());
        for (size_t i = 0; i < s.files.size(); i++) {
            EXPECT_EQ(s.files[i].logical, w.files[i].logical);
            EXPECT_EQ(s.files[i].physical, w.files[i].physical);
            EXPECT_EQ(s.files[i].type, w.files[i].type);
            EXPECT_EQ(s.files[i].pages, w.files[i].pages);
        }
    }
    EXPECT_EQ(tsrv::s3::format_header(got), text);
}

TEST(S3MediaHeader, ACutHeaderAsksForMore) {
    const std::string text = tsrv::s3::format_header(sample());
    for (size_t n = 0; n < text.size(); n++) {
        media_header got;
        ASSERT_EQ(parse(text.substr(0, n), got), 0) << "cut after " << n << " bytes";
    }
}

TEST(S3MediaHeader, RefusesWhatIsNoHeaderOfAnObject) {
    const std::string text = tsrv::s3::format_header(sample());
    struct Case {
        const char *name;
        std::function<std::string()> make;
    };
    const Case cases[] = {
        {"another file", [] { return std::string("SQLKEEP-SIM MEDIA 1\nset ...\n"); }},
        {"an LSN's digit changed",
         [&] {
             return replaced(text, "last_lsn=37000000011401001", "last_lsn=37000000011401002");
         }},
        {"the checksum changed", [&] { return replaced(text, "end fnv=", "end fnv=0"); }},
        {"a seed that is no number",
         [&] { return resealed(replaced(text, "0123456789abcdef", "0123456789abcdeg")); }},
        {"a key out of its order",
         [&] { return resealed(replaced(text, "type=D database=", "database=")); }},
        {"an unknown kind of set",
         [&] { return resealed(replaced(text, "type=D database=", "type=X database=")); }},
        {"a family past the count",
         [&] { return resealed(replaced(text, "families=2 family=2", "families=2 family=3")); }},
        {"positions out of order",
         [&] { return resealed(replaced(text, "set position=1", "set position=2")); }},
        {"a file missing", [&] { return resealed(replaced(text, "files=1", "files=2")); }},
        {"a broken escape", [&] { return resealed(replaced(text, "100%25", "100%2")); }},
        {"an object smaller than its header",
         [&] { return resealed(replaced(text, "bytes=1048576", "bytes=100")); }},
        {"no set at all",
         [&] {
             return resealed(replaced(text.substr(0, text.find("set ")), "sets=2", "sets=0") +
                             "end fnv=0\n");
         }},
    };
    for (const Case &c : cases) {
        media_header got;
        EXPECT_EQ(parse(c.make(), got), -1) << c.name;
    }
    // Resealing alone keeps a header good: the cases fail on their rule.
    media_header got;
    EXPECT_EQ(parse(resealed(text), got), static_cast<long>(text.size()));
}

TEST(S3MediaHeader, TheObjectHoldsTheHeaderThenTheSeedsContent) {
    const media_header h = sample();
    const std::string head = tsrv::s3::format_header(h);
    // A range across the header's end, and one after it.
    for (int64_t offset :
         {static_cast<int64_t>(head.size()) - 10, static_cast<int64_t>(head.size()) + 4096}) {
        std::vector<uint8_t> got(64), content(64);
        tsrv::s3::expected_bytes(h, head, offset, got.data(), got.size());
        tsrv::s3::fill(h.seed, offset, content.data(), content.size());
        for (size_t i = 0; i < got.size(); i++) {
            const int64_t pos = offset + static_cast<int64_t>(i);
            EXPECT_EQ(got[i], pos < static_cast<int64_t>(head.size())
                                  ? static_cast<uint8_t>(head[pos])
                                  : content[i])
                << "at " << pos;
        }
    }
}

}  // namespace
