// A started test server on loopback with the SQL Server simulation behind
// it, for host tests that need a whole server rather than a scripted answer.
#pragma once

#include <gtest/gtest.h>

#include "sim.h"
#include "tds_server.h"

struct simulated_server {
    tsrv::server srv{false};
    tsrv::sim db;  // destroyed first: it stops the server before it goes

    explicit simulated_server(int backup_ms) {
        db.backup_ms = backup_ms;
        db.install(srv);
        EXPECT_TRUE(srv.start()) << "the test server did not start";
    }
    uint16_t port() const { return srv.port(); }
};
