// sqlkeep: the command-line host of quorvex-sqlkeep.so. Parses the command
// line (args), builds the library's configuration document (settings,
// password), loads the library and runs one command (commands, backup) with
// its progress view (progress). Every library call is made from this one
// thread. The exit statuses are in cli.h.
#include <signal.h>

#include <string>

#include "args.h"
#include "cli.h"
#include "commands.h"
#include "library.h"
#include "password.h"
#include "progress.h"
#include "settings.h"

namespace {

int run(int argc, char **argv, cli::secret &env_password) {
    using namespace cli;
    options o;
    if (int rc = parse_args(argc, argv, o); rc != 0) return rc;
    if (o.help) {
        print_help(o.cmd);
        return EXIT_OK;
    }
    if (o.version) o.cmd = CMD_VERSION;
    settings s;
    if (o.cmd != CMD_VERSION && o.cmd != CMD_RUN)
        if (int rc = build_settings(o, env_password, s); rc != 0) return rc;
    library lib;
    std::string err;
    if (!load_library(library_candidates(o.lib), lib, err)) {
        error_line(err);
        return EXIT_FAILED;
    }
    switch (o.cmd) {
    case CMD_VERSION: return cmd_version(lib, o);
    case CMD_TEST: return cmd_test(lib, o, s);
    case CMD_LIST: return cmd_list(lib, o, s);
    case CMD_BACKUP: return cmd_backup(lib, o, s);
    case CMD_RUN: return cmd_run(lib, o, env_password);
    case CMD_RESTORE: case CMD_DRILL: return cmd_restore(lib, o, s);
    case CMD_NONE: break;
    }
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace cli;
    guard_standard_descriptors();
    // Then the password and the S3 secret leave the environment before
    // anything else can read or pass them on.
    secret env_password;
    bool env_fits = take_env_password(env_password);
    const bool s3_fits = take_env_s3_secret();
    // A reader that went away is a write error like any other, not the end.
    signal(SIGPIPE, SIG_IGN);
    use_utf8_ctype();
    int rc = !env_fits  ? usage_error("SQLKEEP_PASSWORD is too long", CMD_NONE)
             : !s3_fits ? usage_error("SQLKEEP_S3_SECRET is too long", CMD_NONE)
                        : run(argc, argv, env_password);
    env_password.clear();
    env_s3_secret().clear();
    if (!output_reached() && rc == EXIT_OK) rc = EXIT_FAILED;
    return rc;
}
