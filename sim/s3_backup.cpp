// BACKUP ... TO URL = 's3://HOST:PORT/BUCKET/KEY' as SQL Server 2022 writes
// it: only from version 16 on and not on Express; signed with the keys of
// the most specific S3 credential; one multipart upload per device in parts
// of MAXTRANSFERSIZE (10 MiB by default), at most 10 000 parts each; the
// operating-system errors of 3201 and 3202 for what the endpoint answers.
// Builds errors; the HTTP is s3_upload.cpp's.
#include <algorithm>

#include "s3_media.h"
#include "sim.h"
#include "sim_text.h"

namespace tsrv {

using namespace simtext;

namespace {

constexpr int64_t default_part_bytes = 10485760;
constexpr int64_t max_parts = 10000;

const char *not_supported = "50(The request is not supported.)";

std::vector<uint8_t> cannot_open_s3(const std::string &url, const std::string &os_error) {
    return error(3201, "Cannot open backup device '" + url + "'. Operating system error " + os_error + ".", 16,
                 1);
}

std::vector<uint8_t> write_failed(const std::string &url, const std::string &os_error) {
    return error(3202, "Write on \"" + url + "\" failed: " + os_error, 16, 1);
}

uint64_t fnv1a(const std::string &s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

}  // namespace

std::string s3_os_error(s3::outcome o) {
    switch (o) {
        case s3::outcome::access_denied:
            return "5(Access is denied.)";
        case s3::outcome::no_bucket:
            return not_supported;
        case s3::outcome::no_object:
            return "2(The system cannot find the file specified.)";
        case s3::outcome::untrusted:
            return "12175(A security error occurred.)";
        case s3::outcome::unreachable:
            return "12029(A connection with the server could not be established.)";
        case s3::outcome::ok:
        case s3::outcome::failed:
        case s3::outcome::cancelled:
            break;
    }
    return "1117(The request could not be performed because of an I/O device error.)";
}

bool s3_url(const std::string &url) { return url.size() > 5 && lower(url.substr(0, 5)) == "s3://"; }

std::vector<uint8_t> sim::s3_prepare_locked(const backup_record &rec, const database &db,
                                            std::vector<s3::upload> &uploads) {
    uploads.clear();
    const int major = std::atoi(version.c_str());
    int64_t pages = 0;
    for (const auto &f : backup_files(rec, db)) pages += f.second;
    int64_t bytes = pages * 8192 + 65536;
    if (rec.compression) bytes /= 3;
    const int64_t n = static_cast<int64_t>(rec.devices.size());
    const int64_t per_device = (bytes + n - 1) / n;
    for (const std::string &url : rec.devices) {
        s3::upload up;
        up.url = url;
        // Before 2022, and on Express, no S3 connector: the URL is not one
        // the server can open.
        if (major < 16 || engine_edition() == 4 || !s3::parse_url(url, up.req.where))
            return cannot_open_s3(url, not_supported);
        if (!s3_keys_locked(url, up.req.access_key, up.req.secret_key)) return cannot_open_s3(url, not_supported);
        up.req.ca_file = url_ca_file;
        up.req.region = rec.s3_region;
        up.req.part_bytes = rec.max_transfer_size > 0 ? rec.max_transfer_size : default_part_bytes;
        up.req.bytes = std::max<int64_t>((per_device + url_size_divisor - 1) / std::max<int64_t>(url_size_divisor, 1), 1);
        up.req.seed = fnv1a(url);
        // The server learns of the part limit only when it reaches it; it is
        // counted on the reported size, whatever the divisor.
        up.too_many_parts = (per_device + up.req.part_bytes - 1) / up.req.part_bytes > max_parts;
        uploads.push_back(std::move(up));
    }
    return {};
}

std::vector<uint8_t> sim::s3_begin(std::vector<s3::upload> &uploads) {
    for (s3::upload &up : uploads) {
        if (s3_log) s3_log("s3 upload " + up.url + " signed for region " + up.req.region);
        const s3::outcome o = up.begin();
        if (o != s3::outcome::ok) return cannot_open_s3(up.url, s3_os_error(o));
    }
    return {};
}

void sim::s3_set_heads(std::vector<s3::upload> &uploads, const std::vector<std::vector<media_set>> &families) {
    for (size_t f = 0; f < uploads.size() && f < families.size(); f++) {
        s3::upload_request &req = uploads[f].req;
        s3::media_header h;
        h.seed = req.seed;
        h.sets = families[f];
        h.object_bytes = req.bytes;
        req.head = s3::format_header(h);
        // A divisor that leaves less than the header makes the object the
        // header's size (the size is part of the header: settle it).
        while (static_cast<int64_t>(req.head.size()) > h.object_bytes) {
            h.object_bytes = static_cast<int64_t>(req.head.size());
            req.head = s3::format_header(h);
        }
        req.bytes = h.object_bytes;
    }
}

std::vector<uint8_t> sim::s3_finish(std::vector<s3::upload> &uploads, const std::function<bool()> &cancelled,
                                    bool &stopped) {
    stopped = false;
    for (s3::upload &up : uploads) {
        const std::string &url = up.url;
        // Past 10 000 parts the write fails and the upload stays unfinished.
        if (up.too_many_parts) return write_failed(url, "87(The parameter is incorrect.)");
        const s3::outcome o = up.put_all(cancelled);
        if (o == s3::outcome::cancelled) {
            stopped = true;
            return {};
        }
        if (o != s3::outcome::ok) return write_failed(url, s3_os_error(o));
    }
    return {};
}

}  // namespace tsrv
