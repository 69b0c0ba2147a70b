// The steps a session with an s3 target takes on the server before its
// backup or restore, shared by both workers (worker.cpp): the refusals
// before anything S3 is sent, the server's facts, and the credential the
// server reads the bucket with. Each returns 0, or -1 with the failure's
// text in why and what the answer tells of it in *info.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlkeep/sessions.h"

// Refused on a server before SQL Server 2022 ("WHAT need SQL Server 2022
// (version 16) or later; ..."), a session not wholly inside TLS (the secret
// travels in a batch), or an empty secret.
int s3_session_check(const backup_session *s, const server_edition *ed, const char *secret,
                     const char *what, char *why, size_t why_cap, failure_info *info);

// One SELECT: @@SERVERNAME into server (cfg->host when the server names
// none), the size of cfg->database's files in bytes (0 when it has none)
// and whether the credential of the target's bucket exists.
int s3_server_facts(const backup_config *cfg, tds_conn *conn, char *server, size_t server_cap,
                    int64_t *bytes, int *exists, char *why, size_t why_cap, failure_info *info);

// CREATE CREDENTIAL (exists 0) or ALTER CREDENTIAL (1) for the target's
// bucket with the access key and secret; the statement is wiped after.
int s3_set_credential(const backup_config *cfg, tds_conn *conn, const char *secret, int exists,
                      char *why, size_t why_cap, failure_info *info);
