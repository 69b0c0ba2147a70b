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
        cat({colmetadata({col_varbinary("b", 0xFFFF), col_varbinary("v", 20), col_binary("g", 4),
                          {"x", {0xF1, 0}}, {"s", {0x62, 0x50, 0x1F, 0, 0}}}),
             row({v_plp(bytes(40, 0xAB), 16), v_varbinary({1, 2, 3}), v_varbinary({9, 9, 9, 9}), v_plp(ucs2("<a/>"), 3),
                  {6, 0, 0, 0, 0x38, 0, 42, 0, 0, 0}}),
             done(DONE_COUNT, CURCMD_SELECT, 1)}),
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
        {0xA7, 0, 0, 3, 0, 'x', 'y', 'z'}, {0x2A, 7, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8},
        // Exact forms: datetime, datetimeoffset(0), a GUID, money.
        {0x6F, 0, 2, 8, 0x63, 0xB1, 0, 0, 0xAD, 0xA3, 0xE2, 0}, {0x2B, 0, 2, 8, 0x78, 0x4A, 0x01, 0xBE, 0x46, 0x0B, 0x78, 0},
        {0x24, 0, 2, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {0x6E, 0, 2, 8, 0, 0, 0, 0, 0x40, 0xE2, 1, 0},
        // varbinary, varbinary(max), XML, a CLR value, text, ntext, image.
        {0xA5, 0, 0x40, 3, 0, 0, 0xAB, 0x7F}, {0xA5, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 2, 1, 0, 0, 0, 3, 0, 0, 0, 0},
        {0xF1, 0, 1, 8, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, '<', 0, '/', 0, 0, 0, 0, 0},
        {0xF0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x58, 1, 0, 0, 0, 0},
        with_prefix({0x23, 0, 4}, cat({{16}, bytes(16, 1), bytes(8, 2), {3, 0, 0, 0, 'a', 0xE9, 'c'}})),
        with_prefix({0x63, 0, 0}, cat({{16}, bytes(16, 1), bytes(8, 2), {2, 0, 0, 0, 'a', 0}})),
        with_prefix({0x22, 0, 0}, cat({{16}, bytes(16, 1), bytes(8, 2), {1, 0, 0, 0, 0xFF}})),
        // sql_variant: an int, an nvarchar with its collation, a datetime2(3).
        {0x62, 0, 2, 6, 0, 0, 0, 0x38, 0, 42, 0, 0, 0},
        {0x62, 0, 2, 11, 0, 0, 0, 0xE7, 7, 9, 4, 0xD0, 0, 0x34, 20, 0, 'h', 0},
        {0x62, 0, 2, 10, 0, 0, 0, 0x2A, 1, 3, 0xEB, 0x76, 0xF3, 0x02, 0xBE, 0x46, 0x0B},
        // varchar in code page 932 with a double-byte character.
        {0xA7, 0, 0x08, 3, 0, 'x', 0x93, 0xFA}};
    for (size_t i = 0; i < values.size(); i++) write(dir, "fuzz_values", static_cast<int>(i), values[i]);
    const char *docs[] = {
        R"({"host":"db1","port":1433,"user":"sa","password":"p","database":"app","out_path":"D:\\bak\\a.bak","compression":true,"copy_only":false,"verify":true})",
        R"({"user":"M\u00fcller","database":"x]y","out_path":"it's","login_timeout":5,"query_timeout":0})",
        R"({"user":{"database":"x"},"a":[1,2,{"host":"x"}]} "port" 5)",
        R"({"user":"sa","database":"Copy","operation":"restore","source_database":"Sales","from":["a.bak","b.trn"],"stop_at":"2024-05-01T13:45:10.5","move":{"Sales":"/d/x.mdf","Sales_log":"/l/x.ldf"},"finish":"standby","standby_file":"/d/u.bak","replace":true})",
        R"({"user":"sa","database":"S","operation":"drill","out_path":"/b/f.bak","position":2,"scratch_database":"S_d","data_folder":"C:\d","stop_at_lsn":"877107000062444000001"})"};
    for (size_t i = 0; i < sizeof docs / sizeof *docs; i++) {
        std::string d = docs[i];
        write(dir, "fuzz_config", static_cast<int>(i), bytes(d.begin(), d.end()));
    }
    // Batches as clients send them: catalogue SELECTs, settings, several statements.
    const char *batches[] = {
        "SELECT d.name, mf.size FROM sys.databases d JOIN sys.master_files mf ON mf.database_id = "
        "d.database_id WHERE d.database_id > 4 ORDER BY d.name",
        "SELECT @@MAX_PRECISION\r\nSET TRANSACTION ISOLATION LEVEL READ COMMITTED\r\nSET TEXTSIZE 2147483647",
        "SELECT TOP (2) recovery_model_desc, COUNT(*) AS n FROM sys.databases GROUP BY "
        "recovery_model_desc HAVING COUNT(*) > 1 ORDER BY n DESC",
        "SELECT CAST(SERVERPROPERTY('EngineEdition') AS INT), DATEDIFF(day, GETDATE(), '2024-01-01'), "
        "ISNULL(NULL, N'x') + 'y', CASE WHEN 1 = 1 THEN 1.5 ELSE 2 END",
        "BACKUP DATABASE Staging TO DISK = N'/b/s.bak'; SELECT COUNT(*) FROM msdb.dbo.backupset; "
        "USE msdb; SELECT * FROM dbo.backupmediafamily",
        "SELECT q.name FROM (SELECT name FROM sys.databases) q WHERE q.name IN (SELECT "
        "database_name FROM msdb..backupset) UNION ALL SELECT 'x'"};
    for (size_t i = 0; i < sizeof batches / sizeof *batches; i++) {
        std::string b = batches[i];
        write(dir, "fuzz_sim_sql", static_cast<int>(i), bytes(b.begin(), b.end()));
    }
    return 0;
}
