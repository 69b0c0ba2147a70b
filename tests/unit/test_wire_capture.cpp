// Wireshark's TDS dissector reads what the client sent during one login and
// one batch: the recorded bytes become a capture (text2pcap adds TCP
// headers on the test's port) and tshark must decode them without a
// malformed packet. A capture built from recorded bytes has no start-up
// race, and fails when nothing is decoded as TDS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <string>
#include <vector>

#include "tds_client/tds_internal.h"
#include "tds_server.h"

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// One text2pcap frame per TDS packet of the recorded stream.
void write_hexdump(const std::vector<uint8_t> &stream, const std::string &path) {
    std::ofstream f(path);
    size_t at = 0;
    while (at + 8 <= stream.size()) {
        size_t len = static_cast<size_t>(stream[at + 2]) << 8 | stream[at + 3];
        if (len < 8 || at + len > stream.size()) break;
        for (size_t i = 0; i < len; i++) {
            if (i % 16 == 0) f << (i ? "\n" : "") << std::hex << std::setw(6) << std::setfill('0') << i;
            f << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(stream[at + i]);
        }
        f << "\n";
        at += len;
    }
}

TEST(WireCapture, TsharkDecodesTheLoginAndTheBatch) {
    tsrv::server srv;
    tds_conn conn;
    ASSERT_EQ(tds_connect(&conn, "127.0.0.1", srv.port(), "sa", "fixture-pass", nullptr), 0) << conn.err;
    ASSERT_EQ(tds_exec(&conn, "SELECT name FROM sys.databases", nullptr, nullptr, 0), 0) << conn.err;
    tds_close(&conn);

    char dir[] = "/tmp/sqlkeep-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string hex = std::string(dir) + "/client.txt", pcap = std::string(dir) + "/client.pcap";
    write_hexdump(srv.received_bytes(0), hex);
    std::string port = std::to_string(srv.port());
    run("text2pcap -q -T 50123," + port + " " + hex + " " + pcap + " 2>&1");
    std::string decode = "tshark -n -r " + pcap + " -d tcp.port==" + port + ",tds ";
    std::string fields = run(decode + "-T fields -E separator='|' -e tds.7login.version -e tds.7login.username "
                                      "-e tds.7login.appname -e tds.7login.servername -e tds.7login.clientname -e tds.query 2>/dev/null");
    std::string verbose = run(decode + "-V 2>/dev/null");
    run(std::string("rm -rf ") + dir);

    EXPECT_NE(fields.find("sa"), std::string::npos) << fields;
    EXPECT_NE(fields.find("quorvex-sqlkeep"), std::string::npos) << fields;
    EXPECT_NE(fields.find("127.0.0.1"), std::string::npos) << fields;
    EXPECT_NE(fields.find("0x74000004"), std::string::npos) << "TDS 7.4 expected: " << fields;
    EXPECT_NE(fields.find("SELECT name FROM sys.databases"), std::string::npos) << fields;
    EXPECT_NE(verbose.find("Tabular Data Stream"), std::string::npos) << "nothing decoded as TDS";
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
}

}  // namespace
