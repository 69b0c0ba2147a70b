// RESTORE ... FROM URL = 's3://HOST:PORT/BUCKET/KEY' as SQL Server 2022
// reads it: signed ranged GETs through libcurl with the keys of the most
// specific S3 credential. HEADERONLY, FILELISTONLY and LABELONLY read the
// object's media header; VERIFYONLY and RESTORE read the whole object, one
// range per plan step (so a cancel stops the reading between two ranges),
// and compare every byte with what the backup wrote. The endpoint's
// answers become the same operating-system errors as for writes.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "s3_media.h"
#include "sim.h"
#include "sim_text.h"

namespace tsrv {

using namespace simtext;

namespace {

// What the first GET asks for: more than a header of a few sets needs.
constexpr int64_t header_range = 65536;
constexpr int64_t default_read_bytes = 10485760;

struct got {
    std::vector<uint8_t> *out;
    size_t cap;              // bytes the range holds at most
    std::string error_body;  // a non-2xx answer's XML (bounded)
    long status = 0;
    int64_t total = -1;  // the object's size, from Content-Range
};

size_t on_data(char *p, size_t size, size_t n, void *ud) {
    auto *g = static_cast<got *>(ud);
    const size_t len = size * n;
    if (g->status == 0) {
        // The status is known once the headers are in; a body before it is none of ours.
        return len;
    }
    if (g->status < 200 || g->status >= 300) {
        if (g->error_body.size() < 4096)
            g->error_body.append(p, std::min(len, 4096 - g->error_body.size()));
        return len;
    }
    // More than the range asked for is a server fault: stop the transfer.
    if (g->out->size() + len > g->cap) return 0;
    g->out->insert(g->out->end(), reinterpret_cast<uint8_t *>(p),
                   reinterpret_cast<uint8_t *>(p) + len);
    return len;
}

size_t on_head(char *p, size_t size, size_t n, void *ud) {
    auto *g = static_cast<got *>(ud);
    const size_t len = size * n;
    std::string line(p, len);
    if (line.compare(0, 5, "HTTP/") == 0) {
        const size_t sp = line.find(' ');
        g->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        g->total = -1;
    } else if (strncasecmp(line.c_str(), "content-range:", 14) == 0) {
        // Content-Range: bytes FIRST-LAST/TOTAL
        const size_t slash = line.rfind('/');
        if (slash != std::string::npos && slash + 1 < line.size() &&
            std::isdigit(static_cast<unsigned char>(line[slash + 1])))
            g->total = std::strtoll(line.c_str() + slash + 1, nullptr, 10);
    }
    return len;
}

// GET bytes [offset, offset + len) of the object: ok with out holding what
// came (fewer bytes at the object's end) and total its size; an offset at
// or past the end answers ok with nothing and total unknown (-1).
s3::outcome get_range(const s3::upload_request &r, int64_t offset, int64_t len,
                      std::vector<uint8_t> &out, int64_t &total, std::string &detail) {
    out.clear();
    total = -1;
    CURL *h = curl_easy_init();
    if (!h) {
        detail = "curl_easy_init failed";
        return s3::outcome::failed;
    }
    const std::string range =
        "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + len - 1);
    curl_slist *headers = s3::sign_request(h, r, "", nullptr, 0, {range});
    got g{&out, static_cast<size_t>(len), {}, 0, -1};
    char err[CURL_ERROR_SIZE] = {};
    out.reserve(static_cast<size_t>(len));
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &g);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_head);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &g);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    // 416: the range starts at or past the end (the object is shorter than its header says).
    if (code == CURLE_OK && status == 416) return s3::outcome::ok;
    const s3::outcome o = s3::outcome_of(code, err, status, g.error_body, detail);
    if (o != s3::outcome::ok) {
        out.clear();
        return o;
    }
    total = g.total >= 0 ? g.total : static_cast<int64_t>(out.size());
    return o;
}

std::vector<uint8_t> incorrectly_formed(const std::string &url) {
    return error(3241,
                 "The media family on device '" + url +
                     "' is incorrectly formed. SQL Server cannot process this media family.",
                 16, 1);
}

std::vector<uint8_t> read_failed(const std::string &url, const std::string &os_error) {
    return error(3203, "Read on \"" + url + "\" failed: " + os_error, 16, 1);
}

}  // namespace

// The reading of a media set's objects, range by range.
struct s3_reading {
    std::vector<s3_object> objects;
    int64_t range_bytes = default_read_bytes;
    size_t k = 0;    // the object being read
    int64_t at = 0;  // the next offset in it
    std::vector<uint8_t> failure;
    std::vector<uint8_t> want, buf;
};

std::vector<uint8_t> sim::s3_read_headers(const std::vector<std::string> &devices, uint8_t state,
                                          std::vector<std::vector<media_set>> &files,
                                          std::vector<s3_object> *objects,
                                          const std::string &region) {
    files.clear();
    const int major = std::atoi(version.c_str());
    for (const std::string &url : devices) {
        auto cannot_open = [&](const std::string &os_error) {
            return error(
                3201,
                "Cannot open backup device '" + url + "'. Operating system error " + os_error + ".",
                16, state);
        };
        s3_object o;
        o.url = url;
        // Before 2022, and on Express, no S3 connector (as for writes).
        if (major < 16 || engine_edition() == 4 || !s3_url(url) || !s3::parse_url(url, o.req.where))
            return cannot_open(s3_os_error(s3::outcome::no_bucket));
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!s3_keys_locked(url, o.req.access_key, o.req.secret_key))
                return cannot_open(s3_os_error(s3::outcome::no_bucket));
            o.req.ca_file = url_ca_file;
        }
        o.req.region = region;
        if (s3_log) s3_log("s3 read " + url + " signed for region " + region);
        // The header, in as many ranges as it takes.
        std::vector<uint8_t> bytes, more;
        int64_t total = -1;
        long used = 0;
        for (;;) {
            std::string detail;
            const s3::outcome got = get_range(o.req, static_cast<int64_t>(bytes.size()),
                                              header_range, more, total, detail);
            if (s3_log)
                s3_log("s3 read " + url + " header bytes " + std::to_string(bytes.size()) + "+" +
                       std::to_string(more.size()) + (got == s3::outcome::ok ? "" : ": " + detail));
            if (got != s3::outcome::ok) return cannot_open(s3_os_error(got));
            bytes.insert(bytes.end(), more.begin(), more.end());
            used = s3::parse_header(bytes.data(), bytes.data() + bytes.size(), o.header);
            if (used != 0 || more.empty() ||
                (total >= 0 && static_cast<int64_t>(bytes.size()) >= total))
                break;
        }
        if (used <= 0) return incorrectly_formed(url);
        o.head = s3::format_header(o.header);
        if (o.head.size() != static_cast<size_t>(used) ||
            std::memcmp(o.head.data(), bytes.data(), o.head.size()) != 0)
            return incorrectly_formed(url);
        o.req.bytes = o.header.object_bytes;
        o.req.seed = o.header.seed;
        files.push_back(o.header.sets);
        if (objects) objects->push_back(std::move(o));
    }
    return {};
}

plan sim::s3_read_step(std::shared_ptr<s3_reading> r, const std::string &abnormal,
                       const std::function<plan()> &then) {
    while (r->k < r->objects.size() && r->at >= r->objects[r->k].header.object_bytes)
        r->k++, r->at = 0;
    if (r->k == r->objects.size()) return then();
    const s3_object &o = r->objects[r->k];
    const int64_t len = std::min(r->range_bytes, o.header.object_bytes - r->at);
    int64_t total = -1;
    std::string detail;
    const s3::outcome got = get_range(o.req, r->at, len, r->buf, total, detail);
    if (s3_log)
        s3_log("s3 read " + o.url + " bytes " + std::to_string(r->at) + "+" +
               std::to_string(r->buf.size()) + (got == s3::outcome::ok ? "" : ": " + detail));
    std::vector<uint8_t> why;
    if (got != s3::outcome::ok) {
        why = read_failed(o.url, s3_os_error(got));
    } else if (total > o.header.object_bytes) {
        why = incorrectly_formed(o.url);  // more than the backup wrote
    } else if (static_cast<int64_t>(r->buf.size()) < len) {
        why = read_failed(o.url, "38(Reached the end of the file.)");
    } else {
        r->want.resize(r->buf.size());
        s3::expected_bytes(o.header, o.head, r->at, r->want.data(), r->want.size());
        if (r->want != r->buf) why = incorrectly_formed(o.url);
    }
    if (!why.empty()) return errors({why, error(3013, abnormal, 16, 1)});
    r->at += len;
    plan p;
    if (url_read_gap_ms > 0) p.push_back(do_sleep(url_read_gap_ms));
    p.push_back(do_expand([this, r, abnormal, then]() { return s3_read_step(r, abnormal, then); }));
    return p;
}

plan sim::s3_read_all(std::vector<s3_object> objects, int64_t range_bytes,
                      const std::string &abnormal, std::function<plan()> then) {
    auto r = std::make_shared<s3_reading>();
    r->objects = std::move(objects);
    if (range_bytes > 0) r->range_bytes = range_bytes;
    plan p;
    p.push_back(do_on_cut(cat({error(3204, "The backup or restore was aborted.", 16, 1),
                               error(3013, abnormal, 16, 1), done(DONE_ERROR)})));
    // One range per step: the step after it is made when it is reached, and
    // a cancel that came meanwhile ends the plan there.
    p.push_back(do_expand([this, r, abnormal, then]() { return s3_read_step(r, abnormal, then); }));
    return p;
}

}  // namespace tsrv
