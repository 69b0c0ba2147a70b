// The simulated server's S3 writer: a multipart upload (CreateMultipartUpload,
// UploadPart per MAXTRANSFERSIZE, CompleteMultipartUpload) through libcurl,
// whose built-in AWS Signature Version 4 signs each request. The payload's
// SHA-256 goes in x-amz-content-sha256 (S3 wants it signed); queries are
// written already encoded and in sorted order, as the canonical request
// needs them. Only this file and s3_read.cpp (the reads) talk HTTP.
#include "s3_upload.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace tsrv::s3 {

namespace {

std::once_flag curl_once;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// RFC 3986 percent-encoding of everything but the unreserved characters
// (and '/' in a key's path), as the canonical request encodes them.
std::string encode(const std::string &s, bool keep_slash) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string sha256_hex(const uint8_t *p, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(p, len, md, &n, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned int i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        out += buf;
    }
    return out;
}

// The text between <tag> and </tag> in an S3 XML answer, or empty.
std::string xml_value(const std::string &body, const std::string &tag) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t a = body.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = body.find(close, a);
    return b == std::string::npos ? "" : body.substr(a, b - a);
}

struct answer {
    long status = 0;
    std::string body, etag;
    CURLcode code = CURLE_OK;
    char err[CURL_ERROR_SIZE] = {};
};

size_t on_body(char *p, size_t size, size_t n, void *ud) {
    auto *a = static_cast<answer *>(ud);
    const size_t len = size * n;
    if (a->body.size() < (1u << 20)) a->body.append(p, std::min(len, (size_t{1} << 20) - a->body.size()));
    return len;
}

size_t on_header(char *p, size_t size, size_t n, void *ud) {
    auto *a = static_cast<answer *>(ud);
    const size_t len = size * n;
    std::string line(p, len);
    if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
        std::string v = line.substr(5);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
        a->etag = v;
    }
    return len;
}

// libcurl's progress callback: a non-zero answer abandons the transfer.
int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto *cancelled = static_cast<const std::function<bool()> *>(ud);
    return (*cancelled)() ? 1 : 0;
}

// One signed request: method, the query (encoded, sorted), the body; with
// cancelled, stopped as soon as it answers true.
outcome perform(const upload_request &r, const char *method, const std::string &query, const uint8_t *body,
                size_t len, answer &a, std::string &detail, const std::function<bool()> *cancelled = nullptr) {
    CURL *h = curl_easy_init();
    if (!h) {
        detail = "curl_easy_init failed";
        return outcome::failed;
    }
    curl_slist *headers = sign_request(h, r, query, body, len, {"Content-Type: application/octet-stream"});
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? reinterpret_cast<const char *>(body) : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, a.err);
    if (cancelled != nullptr && *cancelled) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancelled);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    a.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    if (a.code == CURLE_ABORTED_BY_CALLBACK && cancelled != nullptr) {
        detail = "cancelled";
        return outcome::cancelled;
    }
    return outcome_of(a.code, a.err, a.status, a.body, detail);
}

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

curl_slist *sign_request(void *handle, const upload_request &r, const std::string &query, const uint8_t *body,
                         size_t len, const std::vector<std::string> &extra_headers) {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL *h = static_cast<CURL *>(handle);
    const std::string url = "https://" + r.where.host_port + "/" + encode(r.where.bucket, false) + "/" +
                            encode(r.where.key, true) + (query.empty() ? "" : "?" + query);
    const std::string sigv4 = "aws:amz:" + r.region + ":s3";
    const std::string sha = "x-amz-content-sha256: " + sha256_hex(body, len);
    curl_slist *headers = curl_slist_append(nullptr, sha.c_str());
    for (const std::string &line : extra_headers) headers = curl_slist_append(headers, line.c_str());
    // libcurl copies the strings it is given here.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, r.access_key.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, r.secret_key.c_str());
    if (!r.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The body follows the Expect: 100-continue header at once: waiting for
    // the 100 costs a round trip per part (a third of a loopback upload's time).
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    return headers;
}

outcome outcome_of(int curl_code, const char *curl_err, long status, const std::string &body,
                   std::string &detail) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_OK:
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            detail = curl_err;
            return outcome::untrusted;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_OPERATION_TIMEDOUT:
            detail = curl_err;
            return outcome::unreachable;
        default:
            detail = std::string(curl_easy_strerror(static_cast<CURLcode>(curl_code))) + ": " + curl_err;
            return outcome::failed;
    }
    // S3 may answer 200 with an <Error> body (CompleteMultipartUpload).
    const std::string code = xml_value(body, "Code");
    if (status >= 200 && status < 300 && body.find("<Error>") == std::string::npos) return outcome::ok;
    detail = "HTTP " + std::to_string(status) + (code.empty() ? "" : " " + code);
    if (status == 403) return outcome::access_denied;
    if (status == 404 && code == "NoSuchBucket") return outcome::no_bucket;
    if (status == 404 && code == "NoSuchKey") return outcome::no_object;
    return outcome::failed;
}

bool parse_url(const std::string &url, location &out) {
    if (url.size() < 5 || strncasecmp(url.c_str(), "s3://", 5) != 0) return false;
    const std::string rest = url.substr(5);
    const size_t a = rest.find('/');
    if (a == std::string::npos || a == 0) return false;
    const size_t b = rest.find('/', a + 1);
    if (b == std::string::npos || b == a + 1 || b + 1 >= rest.size()) return false;
    out.host_port = rest.substr(0, a);
    out.bucket = rest.substr(a + 1, b - a - 1);
    out.key = rest.substr(b + 1);
    return true;
}

// Byte pos after the header is byte pos % 8 (least significant first) of
// the word splitmix64(seed ^ (pos / 8 * 0x100000001B3)): whole words are
// made once and stored, only the ends of the range go byte by byte.
void fill(uint64_t seed, int64_t offset, uint8_t *out, size_t len) {
    char head[64];
    const int head_len = std::snprintf(head, sizeof head, "SQLKEEP-SIM S3 MEDIA %016llx\n",
                                       static_cast<unsigned long long>(seed));
    uint64_t pos = static_cast<uint64_t>(offset);
    const uint64_t end = pos + len;
    auto word = [seed](uint64_t w) { return splitmix64(seed ^ (w * 0x100000001B3ull)); };
    for (; pos < end && pos < static_cast<uint64_t>(head_len); pos++) *out++ = static_cast<uint8_t>(head[pos]);
    for (; pos < end && pos % 8 != 0; pos++) *out++ = static_cast<uint8_t>(word(pos / 8) >> (8 * (pos % 8)));
    for (; end - pos >= 8; pos += 8, out += 8) {
        const uint64_t v = word(pos / 8);
        for (int k = 0; k < 8; k++) out[k] = static_cast<uint8_t>(v >> (8 * k));
    }
    for (; pos < end; pos++) *out++ = static_cast<uint8_t>(word(pos / 8) >> (8 * (pos % 8)));
}

outcome upload::begin() {
    answer a;
    const outcome o = perform(req, "POST", "uploads=", nullptr, 0, a, detail);
    if (o != outcome::ok) return o;
    upload_id = xml_value(a.body, "UploadId");
    if (upload_id.empty()) {
        detail = "no UploadId in the answer";
        return outcome::failed;
    }
    return outcome::ok;
}

outcome upload::put_all(const std::function<bool()> &cancelled) {
    const int64_t part = std::max<int64_t>(req.part_bytes, 1);
    const int64_t parts = std::max<int64_t>((req.bytes + part - 1) / part, 1);
    std::vector<std::string> etags;
    std::vector<uint8_t> buf;
    const std::string id = encode(upload_id, false);
    for (int64_t n = 1; n <= parts; n++) {
        if (cancelled && cancelled()) {
            detail = "cancelled";
            return outcome::cancelled;
        }
        const int64_t off = (n - 1) * part;
        const int64_t len = std::min(part, req.bytes - off);
        buf.resize(static_cast<size_t>(std::max<int64_t>(len, 0)));
        fill(req.seed, off, buf.data(), buf.size());
        for (int64_t i = off; i < off + len && i < static_cast<int64_t>(req.head.size()); i++)
            buf[static_cast<size_t>(i - off)] = static_cast<uint8_t>(req.head[static_cast<size_t>(i)]);
        answer a;
        // partNumber sorts before uploadId.
        const outcome o = perform(req, "PUT", "partNumber=" + std::to_string(n) + "&uploadId=" + id,
                                  buf.data(), buf.size(), a, detail, &cancelled);
        if (o != outcome::ok) return o;
        etags.push_back(a.etag);
    }
    std::string xml = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); i++)
        xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    answer a;
    const outcome o = perform(req, "POST", "uploadId=" + id, reinterpret_cast<const uint8_t *>(xml.data()),
                              xml.size(), a, detail);
    if (o != outcome::ok) return o;
    etag = xml_value(a.body, "ETag");
    return outcome::ok;
}

}  // namespace tsrv::s3
