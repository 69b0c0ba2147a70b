// tds-test-server: the test server with the SQL Server simulation on
// 127.0.0.1, for interop tests with real TDS clients. Prints
// "listening on 127.0.0.1:PORT" first, serves until SIGTERM or SIGINT.
// Credentials: user "sa", password from TDS_TEST_PASSWORD (a test fixture).
// Backups go to the folders given with --folder and the default backup
// folder; any other folder does not exist for it. --database NAME adds a
// small user database (SIMPLE recovery) beside the simulation's own;
// --inconsistent NAME makes a database's backups restore to one that DBCC
// CHECKDB finds damaged.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"
#include "tds_server.h"

int main(int argc, char **argv) {
    long port = 0;
    std::vector<std::string> folders;  // beside the default backup folder
    std::vector<std::string> extra_databases, inconsistent;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char *end = nullptr;
            port = strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                fprintf(stderr, "tds-test-server: bad port '%s'\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
            folders.push_back(argv[++i]);
        } else if (strcmp(argv[i], "--database") == 0 && i + 1 < argc) {
            extra_databases.push_back(argv[++i]);
        } else if (strcmp(argv[i], "--inconsistent") == 0 && i + 1 < argc) {
            inconsistent.push_back(argv[++i]);
        } else {
            fprintf(stderr, "usage: tds-test-server [--port N] [--folder PATH]... [--database NAME]... "
                            "[--inconsistent NAME]...\n");
            return 2;
        }
    }
    const sigset_t stop_signals = tsrv::block_stop_signals();  // before any thread starts

    tsrv::sim simulation;  // declared first: it outlives the server's threads
    simulation.folders.insert(folders.begin(), folders.end());
    for (const std::string &name : extra_databases)
        simulation.databases.push_back({name, 1, "SIMPLE", {{name, 96}, {name + "_log", 32}}});
    for (const std::string &name : inconsistent)
        if (tsrv::database *d = simulation.find_database(name)) d->inconsistent = true;
    tsrv::server srv(false);
    srv.listen_port = static_cast<uint16_t>(port);
    srv.expected_user = "sa";
    const char *pw = getenv("TDS_TEST_PASSWORD");
    srv.expected_password = pw ? pw : "fixture-pass";
    simulation.install(srv);
    return tsrv::serve_until_stopped(srv, stop_signals);
}
