// The configuration keys of restores and drills: parse_config leaves them to
// parse_restore_config and never reports them as ignored, and the command
// line takes them from a config file. Plain data: the command line includes it.
#pragma once

inline constexpr const char *RESTORE_KEYS[] = {
    "operation", "source_database", "from", "stop_at", "stop_at_lsn", "move", "data_folder", "log_folder",
    "replace", "finish", "standby_file", "plan_only", "single_user", "scratch_database", "position", "source_server"};
