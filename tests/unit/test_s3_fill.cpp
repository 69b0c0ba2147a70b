// The simulator's S3 object content (s3_upload.h, fill): its bytes are a
// format that the read-back of the objects checks, so they must not change
// with how they are made. Digests of known ranges pin the format; any
// range, cut anywhere, equals the same bytes of a whole fill.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "s3_upload.h"

namespace {

std::string sha256_hex(const std::vector<uint8_t> &b) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < n; i++) {
        snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

std::vector<uint8_t> filled(uint64_t seed, int64_t offset, size_t len) {
    std::vector<uint8_t> b(len);
    tsrv::s3::fill(seed, offset, b.data(), len);
    return b;
}

TEST(S3Fill, KnownRangesKeepTheirBytes) {
    // Made when the format was set: a megabyte from the start, a range
    // across a part boundary of 10 MiB at an odd offset, one inside the header.
    struct Case {
        uint64_t seed;
        int64_t offset;
        size_t len;
        const char *sha256;
    } cases[] = {
        {0x0123456789abcdefull, 0, 1048576 + 37,
         "611787c2e65e1ddc9a04a06fc93af22d0d09cf3f3a9cb3bd2eea890117ad3ba5"},
        {7, 3 * 10485760ll - 5, 4099,
         "cca1646c0cc3b9f1f1e904a203241c6cff43f66664d1972986706e9e3b8eea1d"},
        {~0ull, 1, 45, "f4add69d1045fdc7fa988535e576de5fa27205d1ca167fa5a25c4c7fcec704b4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(sha256_hex(filled(c.seed, c.offset, c.len)), c.sha256);
    }
    const std::vector<uint8_t> head = filled(0x0123456789abcdefull, 0, 38);
    EXPECT_EQ(std::string(head.begin(), head.end()), "SQLKEEP-SIM S3 MEDIA 0123456789abcdef\n");
}

TEST(S3Fill, EveryCutGivesTheBytesOfTheWhole) {
    // Starts in and after the header, on and off the 8-byte words, and
    // lengths from nothing to several words.
    const uint64_t seed = 0x5eed;
    const std::vector<uint8_t> whole = filled(seed, 0, 160);
    for (int64_t at = 0; at < 100; at++) {
        for (size_t len = 0; len <= 40; len++) {
            const std::vector<uint8_t> part = filled(seed, at, len);
            ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + at))
                << "at " << at << " len " << len;
        }
    }
    // Far offsets: the same bytes from one fill and from two halves.
    const int64_t far = 21474836480ll + 3;  // 20 GiB and an odd few
    const std::vector<uint8_t> one = filled(seed, far, 4096);
    std::vector<uint8_t> two = filled(seed, far, 1001),
                         rest = filled(seed, far + 1001, 4096 - 1001);
    two.insert(two.end(), rest.begin(), rest.end());
    EXPECT_EQ(one, two);
}

}  // namespace
