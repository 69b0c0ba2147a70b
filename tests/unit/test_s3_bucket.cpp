// The bucket's answers read on byte buffers (listings, uploads, delete
// results, errors), the DeleteObjects body, and which URLs are the target's.
// Every answer ends at an unmapped page and is also read cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guarded.h"
#include "sqlkeep/config.h"
#include "sqlkeep/s3_bucket.h"
#include "sqlkeep/s3_xml.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

const char *b(const guarded_bytes &g) { return reinterpret_cast<const char *>(g.begin()); }
const char *e(const guarded_bytes &g) { return reinterpret_cast<const char *>(g.end()); }

// <Contents> of one object as a gateway writes it (ETag in escaped quotes).
std::string contents(const std::string &key, const std::string &size,
                     const std::string &etag = "&quot;0a1b&quot;") {
    return "<Contents><Key>" + key +
           "</Key><LastModified>2027-01-02T03:04:05.678Z</LastModified><ETag>" + etag +
           "</ETag><Size>" + size +
           "</Size><StorageClass>STANDARD</StorageClass><Owner><ID>u</ID>"
           "<DisplayName>u</DisplayName></Owner></Contents>";
}

std::string listing(const std::string &inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name><Prefix>p/</"
           "Prefix><KeyCount>2</KeyCount>"
           "<MaxKeys>1000</MaxKeys>" +
           inner + "</ListBucketResult>";
}

TEST(S3Xml, ListingPagesAreReadOrRefused) {
    struct Case {
        const char *name;
        std::string xml;
        int rc;
        std::vector<std::pair<std::string, int64_t>> objects;
        int truncated;
        std::string token;
        const char *why;
    } cases[] = {
        {"two objects, last page",
         listing("<IsTruncated>false</IsTruncated>" + contents("p/a.bak", "12") +
                 contents("p/b &amp; c.bak", "0")),
         0,
         {{"p/a.bak", 12}, {"p/b & c.bak", 0}},
         0,
         "",
         ""},
        {"truncated with its token",
         listing(contents("p/a.bak", "5") +
                 "<IsTruncated>true</IsTruncated>"
                 "<NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</"
                 "NextContinuationToken>"),
         0,
         {{"p/a.bak", 5}},
         1,
         "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=",
         ""},
        {"empty", listing("<IsTruncated>false</IsTruncated>"), 0, {}, 0, "", ""},
        {"character references",
         listing(contents("p/&#x4e2d;&#25991;&lt;&gt;&apos;.bak", "1") +
                 "<IsTruncated>false</IsTruncated>"),
         0,
         {{"p/\xe4\xb8\xad\xe6\x96\x87<>'.bak", 1}},
         0,
         "",
         ""},
        {"truncated without a token",
         listing(contents("p/a.bak", "5") + "<IsTruncated>true</IsTruncated>"),
         -1,
         {{"p/a.bak", 5}},
         1,
         "",
         "S3 listing: truncated without a continuation token"},
        {"an error answer",
         "<Error><Code>AccessDenied</Code></Error>",
         -1,
         {},
         0,
         "",
         "S3 listing: not a ListBucketResult"},
        {"size not a number",
         listing(contents("p/a.bak", "12x")),
         -1,
         {},
         0,
         "",
         "S3 listing: malformed Contents"},
        {"negative size",
         listing(contents("p/a.bak", "-1")),
         -1,
         {},
         0,
         "",
         "S3 listing: malformed Contents"},
        {"no key",
         listing("<Contents><Size>1</Size></Contents>"),
         -1,
         {},
         0,
         "",
         "S3 listing: malformed Contents"},
        {"unknown entity",
         listing(contents("p/&nbsp;.bak", "1")),
         -1,
         {},
         0,
         "",
         "S3 listing: malformed Contents"},
        {"NUL reference",
         listing(contents("p/&#0;.bak", "1")),
         -1,
         {},
         0,
         "",
         "S3 listing: malformed Contents"},
        {"unterminated",
         listing(contents("p/a.bak", "1")).substr(0, 200),
         -1,
         {},
         0,
         "",
         "S3 listing: not a ListBucketResult"},
    };
    for (const Case &c : cases) {
        guarded_bytes g(bytes_of(c.xml));
        s3_object_list l{};
        int truncated = -1;
        char token[S3_TOKEN_CAP], why[256] = "";
        EXPECT_EQ(
            s3_xml_list_page(b(g), e(g), &l, &truncated, token, sizeof token, why, sizeof why),
            c.rc)
            << c.name;
        EXPECT_STREQ(why, c.why) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(truncated, c.truncated) << c.name;
            EXPECT_EQ(token, c.token) << c.name;
        }
        std::vector<std::pair<std::string, int64_t>> got;
        for (size_t i = 0; i < l.n; i++) got.emplace_back(l.items[i].key, l.items[i].size);
        EXPECT_EQ(got, c.objects) << c.name;
        s3_object_list_free(&l);
    }
}

TEST(S3Xml, ListingKeepsEtagAndTimeAndAppendsPages) {
    s3_object_list l{};
    char token[S3_TOKEN_CAP], why[256];
    int truncated = 0;
    for (const std::string &xml :
         {listing(contents("k1", "1", "&quot;d41d8cd98f00b204e9800998ecf8427e&quot;") +
                  "<IsTruncated>false</IsTruncated>"),
          listing(contents("k2", "2", "\"abc-3\"") + "<IsTruncated>false</IsTruncated>")}) {
        guarded_bytes g(bytes_of(xml));
        ASSERT_EQ(
            s3_xml_list_page(b(g), e(g), &l, &truncated, token, sizeof token, why, sizeof why), 0)
            << why;
    }
    ASSERT_EQ(l.n, 2u);
    EXPECT_STREQ(l.items[0].etag, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_STREQ(l.items[1].etag, "abc-3");
    EXPECT_STREQ(l.items[1].key, "k2");
    EXPECT_STREQ(l.items[0].last_modified, "2027-01-02T03:04:05.678Z");
    s3_object_list_free(&l);
    EXPECT_EQ(l.n, 0u);
}

std::string uploads(const std::string &inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListMultipartUploadsResult "
           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>b</Bucket><KeyMarker></"
           "KeyMarker>"
           "<UploadIdMarker/><Prefix>p/</Prefix><MaxUploads>1000</MaxUploads>" +
           inner + "</ListMultipartUploadsResult>";
}

std::string upload(const std::string &key, const std::string &id) {
    return "<Upload><Key>" + key + "</Key><UploadId>" + id +
           "</UploadId><Initiator><ID>u</ID></Initiator><StorageClass>STANDARD</StorageClass>"
           "<Initiated>2027-01-02T03:04:05.000Z</Initiated></Upload>";
}

TEST(S3Xml, UploadPagesAreReadOrRefused) {
    struct Case {
        const char *name;
        std::string xml;
        int rc;
        std::vector<std::pair<std::string, std::string>> uploads;
        int truncated;
        std::string key_marker, id_marker;
        const char *why;
    } cases[] = {
        {"two uploads",
         uploads("<IsTruncated>false</IsTruncated>" + upload("p/a.bak", "2~x") +
                 upload("p/b.bak", "2~y")),
         0,
         {{"p/a.bak", "2~x"}, {"p/b.bak", "2~y"}},
         0,
         "",
         "",
         ""},
        {"none", uploads("<IsTruncated>false</IsTruncated>"), 0, {}, 0, "", "", ""},
        {"truncated with markers",
         uploads(upload("p/a.bak", "2~x") +
                 "<NextKeyMarker>p/a.bak</NextKeyMarker>"
                 "<NextUploadIdMarker>2~x</NextUploadIdMarker><IsTruncated>true</IsTruncated>"),
         0,
         {{"p/a.bak", "2~x"}},
         1,
         "p/a.bak",
         "2~x",
         ""},
        {"truncated without a key marker",
         uploads(upload("p/a.bak", "2~x") + "<IsTruncated>true</IsTruncated>"),
         -1,
         {{"p/a.bak", "2~x"}},
         1,
         "",
         "",
         "S3 upload listing: truncated without a next key marker"},
        {"no upload id",
         uploads("<Upload><Key>p/a.bak</Key></Upload>"),
         -1,
         {},
         0,
         "",
         "",
         "S3 upload listing: malformed Upload"},
        {"an object listing",
         listing(""),
         -1,
         {},
         0,
         "",
         "",
         "S3 upload listing: not a ListMultipartUploadsResult"},
    };
    for (const Case &c : cases) {
        guarded_bytes g(bytes_of(c.xml));
        s3_upload_list l{};
        int truncated = -1;
        char km[S3_TOKEN_CAP], im[S3_UPLOAD_ID_CAP], why[256] = "";
        EXPECT_EQ(s3_xml_uploads_page(b(g), e(g), &l, &truncated, km, sizeof km, im, sizeof im, why,
                                      sizeof why),
                  c.rc)
            << c.name;
        EXPECT_STREQ(why, c.why) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(truncated, c.truncated) << c.name;
            EXPECT_EQ(km, c.key_marker) << c.name;
            EXPECT_EQ(im, c.id_marker) << c.name;
        }
        std::vector<std::pair<std::string, std::string>> got;
        for (size_t i = 0; i < l.n; i++) got.emplace_back(l.items[i].key, l.items[i].upload_id);
        EXPECT_EQ(got, c.uploads) << c.name;
        s3_upload_list_free(&l);
    }
}

TEST(S3Xml, DeleteResultsNameTheKeysNotDeleted) {
    const std::string xml =
        "<?xml version=\"1.0\"?><DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Deleted><Key>p/a.bak</Key></Deleted>"
        "<Error><Key>p/b&amp;.bak</Key><Code>AccessDenied</Code><Message>Access "
        "Denied</Message></Error>"
        "<Deleted><Key>p/c.bak</Key></Deleted>"
        "<Error><Key>p/d.bak</Key><Code>InternalError</Code><Message>later</Message></Error></"
        "DeleteResult>";
    guarded_bytes g(bytes_of(xml));
    s3_key_error errs[1];
    int deleted = 0, nerr = 0;
    char why[128] = "";
    ASSERT_EQ(s3_xml_delete_result(b(g), e(g), &deleted, errs, 1, &nerr, why, sizeof why), 0);
    EXPECT_EQ(deleted, 2);
    // Both errors counted; the one with room described.
    EXPECT_EQ(nerr, 2);
    EXPECT_STREQ(errs[0].key, "p/b&.bak");
    EXPECT_STREQ(errs[0].code, "AccessDenied");
    EXPECT_STREQ(errs[0].message, "Access Denied");
    // Quiet mode: an empty result is every key deleted.
    guarded_bytes quiet(bytes_of("<DeleteResult xmlns=\"x\"/>"));
    ASSERT_EQ(s3_xml_delete_result(b(quiet), e(quiet), &deleted, errs, 1, &nerr, why, sizeof why),
              0);
    EXPECT_EQ(deleted + nerr, 0);
    guarded_bytes err(
        bytes_of("<Error><Code>NoSuchBucket</Code><Message>no such bucket</Message></Error>"));
    EXPECT_EQ(s3_xml_delete_result(b(err), e(err), &deleted, errs, 1, &nerr, why, sizeof why), -1);
    EXPECT_STREQ(why, "S3 delete: not a DeleteResult");
    char code[64], message[128];
    ASSERT_EQ(s3_xml_error(b(err), e(err), code, sizeof code, message, sizeof message), 0);
    EXPECT_STREQ(code, "NoSuchBucket");
    EXPECT_STREQ(message, "no such bucket");
    EXPECT_EQ(s3_xml_error(b(quiet), e(quiet), code, sizeof code, message, sizeof message), -1);
    EXPECT_STREQ(code, "");
}

TEST(S3Xml, EveryCutOfAnAnswerIsRefusedWithinItsBytes) {
    // An answer cut anywhere (a connection that ended early) is refused, and
    // read without a byte past its end.
    const std::string list =
        listing(contents("p/a.bak", "12") + contents("p/b.bak", "7") +
                "<IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>");
    const std::string ups = uploads(upload("p/a.bak", "2~x") + "<IsTruncated>false</IsTruncated>");
    const std::string del =
        "<DeleteResult><Error><Key>k</Key><Code>C</Code></Error></DeleteResult>";
    for (size_t n = 0; n < list.size(); n++) {
        guarded_bytes g(bytes_of(list.substr(0, n)));
        s3_object_list l{};
        int truncated = 0;
        char token[S3_TOKEN_CAP], why[256];
        EXPECT_EQ(
            s3_xml_list_page(b(g), e(g), &l, &truncated, token, sizeof token, why, sizeof why), -1)
            << n;
        s3_object_list_free(&l);
    }
    for (size_t n = 0; n < ups.size(); n++) {
        guarded_bytes g(bytes_of(ups.substr(0, n)));
        s3_upload_list u{};
        int truncated = 0;
        char km[S3_TOKEN_CAP], im[S3_UPLOAD_ID_CAP], why[256];
        EXPECT_EQ(s3_xml_uploads_page(b(g), e(g), &u, &truncated, km, sizeof km, im, sizeof im, why,
                                      sizeof why),
                  -1)
            << n;
        s3_upload_list_free(&u);
    }
    for (size_t n = 0; n < del.size(); n++) {
        guarded_bytes g(bytes_of(del.substr(0, n)));
        s3_key_error errs[1];
        int deleted, nerr;
        char why[256];
        EXPECT_EQ(s3_xml_delete_result(b(g), e(g), &deleted, errs, 1, &nerr, why, sizeof why), -1)
            << n;
    }
}

TEST(S3Xml, DeleteBodyEscapesKeysAndRespectsItsRoom) {
    const char *keys[] = {"p/a.bak", "p/<b> & 'c\".bak", "p/tab\t.bak"};
    char out[512];
    ASSERT_GT(s3_xml_delete_body(keys, 3, out, sizeof out), 0);
    EXPECT_STREQ(out,
                 "<Delete><Quiet>true</Quiet><Object><Key>p/a.bak</Key></Object>"
                 "<Object><Key>p/&lt;b&gt; &amp; &apos;c&quot;.bak</Key></Object>"
                 "<Object><Key>p/tab&#9;.bak</Key></Object></Delete>");
    // Too little room, by any amount, is refused.
    const long whole = s3_xml_delete_body(keys, 3, out, sizeof out);
    for (long cap = 0; cap <= whole; cap++)
        EXPECT_EQ(s3_xml_delete_body(keys, 3, out, static_cast<size_t>(cap)), -1) << cap;
    const char *bad[] = {"p/\x01.bak"};
    EXPECT_EQ(s3_xml_delete_body(bad, 1, out, sizeof out), -1);
}

TEST(S3Bucket, UrlsOfTheTargetGiveTheirKeys) {
    backup_config cfg;
    ASSERT_EQ(parse_config(
                  R"({"encrypt":"strict","s3":{"endpoint":"https://S3.example:9000","bucket":"bk",
        "prefix":"nightly/prod","access_key":"A","secret_key":"s"}})",
                  &cfg),
              0);
    backup_config bare;
    ASSERT_EQ(
        parse_config(R"({"encrypt":"strict","s3":{"endpoint":"https://s3.example","bucket":"bk",
        "access_key":"A","secret_key":"s"}})",
                     &bare),
        0);
    struct Case {
        const s3_target *t;
        const char *url;
        const char *key;  // null: not the target's
    } cases[] = {
        {&cfg.s3, "s3://s3.example:9000/bk/nightly/prod/SRV/db/FULL/db_FULL_20270101_000000.bak",
         "nightly/prod/SRV/db/FULL/db_FULL_20270101_000000.bak"},
        {&cfg.s3, "S3://S3.EXAMPLE:9000/bk/nightly/prod/x.bak", "nightly/prod/x.bak"},
        {&cfg.s3, "s3://s3.example:9000/bk/nightly/prodx/x.bak", nullptr},    // another prefix
        {&cfg.s3, "s3://s3.example:9000/bk/nightly/x.bak", nullptr},          // above the prefix
        {&cfg.s3, "s3://s3.example:9000/bk/nightly/prod/", nullptr},          // no object
        {&cfg.s3, "s3://s3.example:9000/bkx/nightly/prod/x.bak", nullptr},    // another bucket
        {&cfg.s3, "s3://s3.example:9001/bk/nightly/prod/x.bak", nullptr},     // another port
        {&cfg.s3, "s3://s3.example/bk/nightly/prod/x.bak", nullptr},          // no port
        {&cfg.s3, "https://s3.example:9000/bk/nightly/prod/x.bak", nullptr},  // not s3://
        {&cfg.s3, "/var/opt/mssql/backup/x.bak", nullptr},
        {&cfg.s3, "s3://s3.example:9000/bk/NIGHTLY/prod/x.bak", nullptr},  // keys keep their case
        {&bare.s3, "s3://s3.example/bk/SRV/db/LOG/x.bak", "SRV/db/LOG/x.bak"},
        {&bare.s3, "s3://s3.example/bk/", nullptr},
        {&bare.s3, "s3://s3.example/bk", nullptr},
    };
    for (const Case &c : cases) {
        const char *key = s3_key_in_target(c.t, c.url);
        if (c.key == nullptr)
            EXPECT_EQ(key, nullptr) << c.url;
        else
            EXPECT_STREQ(key, c.key) << c.url;
    }
}

}  // namespace
