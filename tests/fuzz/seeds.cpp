// Writes the seed corpora of the fuzz harnesses from real answers of the
// test server's own encoders: fuzz-seeds DIR creates DIR/fuzz_NAME/seed-N.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tds_server.h"

namespace {

using bytes = std::vector<uint8_t>;

void write(const std::string &dir, const std::string &name, int n, const bytes &b) {
    mkdir(dir.c_str(), 0755);
    std::string d = dir + "/" + name;
    mkdir(d.c_str(), 0755);
    std::string path = d + "/seed-" + std::to_string(n);
    if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(b.data(), 1, b.size(), f);
        fclose(f);
    }
}

bytes with_prefix(std::initializer_list<uint8_t> prefix, const bytes &b) {
    bytes out(prefix);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz-seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    using namespace tsrv;
    std::vector<bytes> answers = {
        cat({colmetadata({col_nvarchar("name", 256), col_intn("", 4), col_nvarchar("recovery_model_desc", 120)}),
             row({v_nvarchar("accounts"), v_intn(120), v_nvarchar("FULL")}),
             nbcrow(3, {v_nvarchar("archive"), std::nullopt, v_nvarchar("SIMPLE")}), done(DONE_COUNT, CURCMD_SELECT, 2)}),
        cat({colmetadata({col_nvarchar("", 128)}), row({v_nvarchar("16.0.4135.4 Developer Edition (64-bit)")}), done()}),
        cat({info(3211, "5 percent processed.", 10), done(DONE_MORE),
             info(4035, "Processed 360 pages for database 'app', file 'app' on file 1.", 10),
             info(3014, "BACKUP DATABASE successfully processed 362 pages in 0.100 seconds (28.281 MB/sec).", 10), done()}),
        cat({error(3201, "Cannot open backup device 'x'. Operating system error 5(Access is denied.)."),
             error(3013, "BACKUP DATABASE is terminating abnormally."), done(DONE_ERROR)}),
        cat({colmetadata({col_decimal("d", 38, 4), col_fltn("f"), col_bitn("b"), col_guid("g"), col_datetime2("t", 3),
                          col_varchar("v", 100), col_moneyn("m")}),
             row({v_decimal(-123456789, 38), v_fltn(2.5), v_bitn(true), v_guid(bytes(16, 1)),
                  v_datetime2(100, 700000, 3), v_varchar("abc"), v_moneyn(12345)}),
             done()}),
        cat({colmetadata({col_nvarchar("doc", 0xFFFF), col_varchar("v", 0xFFFF), col_intn("n", 4)}),
             row({v_plp(ucs2("a \xC3\xBC \xF0\x9F\x98\x80 z"), 3), v_plp(bytes(40, 'x'), 16, false), v_intn(1)}),
             nbcrow(3, {v_null_plp(), v_plp({}, 1), std::nullopt}), done(DONE_COUNT, CURCMD_SELECT, 2)}),
    };
    int n = 0;
    for (const auto &a : answers) {
        write(dir, "fuzz_tokens", n, with_prefix({0}, a));
        write(dir, "fuzz_tokens", n + 100, with_prefix({5}, a));
        write(dir, "fuzz_packets", n, packets(a, 512));
        n++;
    }
    write(dir, "fuzz_login", 0, login_ok());
    write(dir, "fuzz_login", 1, login_failed("sa"));
    write(dir, "fuzz_login", 2, prelogin_answer(2));
    // The login harness skips its first byte (the piece size of the split walk).
    write(dir, "fuzz_login", 3, cat({{7}, doneinproc(1), {0xE4, 2, 0, 0, 0, 1, 2}, loginack(),
                                     {0xAE, 1, 1, 0, 0, 0, 9, 0xFF}, env_packet_size("512", "4096"), done()}));
    write(dir, "fuzz_login", 4, cat({{3}, loginack(), env_routing("db7.example.net", 11001), done()}));
    write(dir, "fuzz_login", 5, cat({{5}, login_ok_version(0x71000001)}));
    write(dir, "fuzz_login", 6, prelogin_answer(0));
    write(dir, "fuzz_login", 7, prelogin_answer(3));
    write(dir, "fuzz_login", 8, prelogin_answer(-1));
    write(dir, "fuzz_packets", 90, cat({packets(prelogin_answer(2)), packets(login_ok(), 64)}));
    const std::vector<bytes> values = {
        {0x26, 0, 0, 4, 1, 2, 3, 4}, {0x6A, 2, 0, 5, 1, 0x39, 0x30, 0, 0}, {0xE7, 0, 0, 4, 0, 'a', 0, 'b', 0},
        {0xE7, 0, 1, 8, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0, 0, 0}, {0x6D, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
        {0xA7, 0, 0, 3, 0, 'x', 'y', 'z'}, {0x2A, 7, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}};
    for (size_t i = 0; i < values.size(); i++) write(dir, "fuzz_values", static_cast<int>(i), values[i]);
    const char *docs[] = {
        R"({"host":"db1","port":1433,"user":"sa","password":"p","database":"app","out_path":"D:\\bak\\a.bak","compression":true,"copy_only":false,"verify":true})",
        R"({"user":"M\u00fcller","database":"x]y","out_path":"it's","login_timeout":5,"query_timeout":0})",
        R"({"user":{"database":"x"},"a":[1,2,{"host":"x"}]} "port" 5)"};
    for (size_t i = 0; i < sizeof docs / sizeof *docs; i++) {
        std::string d = docs[i];
        write(dir, "fuzz_config", static_cast<int>(i), bytes(d.begin(), d.end()));
    }
    return 0;
}
