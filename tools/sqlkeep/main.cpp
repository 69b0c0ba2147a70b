// sqlkeep: the command-line host of quorvex-sqlkeep.so. Parses the command
// line (args), builds the library's configuration document (settings,
// password), loads the library and runs one command (commands, backup) with
// its progress view (progress). Every library call is made from this one
// thread.
#include <string>

#include "args.h"
#include "cli.h"
#include "commands.h"
#include "library.h"
#include "settings.h"

int main(int argc, char **argv) {
    using namespace cli;
    options o;
    if (int rc = parse_args(argc, argv, o); rc != 0) return rc;
    if (o.help) {
        print_help(o.cmd);
        return EXIT_OK;
    }
    settings s;
    if (o.cmd != CMD_VERSION)
        if (int rc = build_settings(o, s); rc != 0) return rc;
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
    case CMD_NONE: break;
    }
    return EXIT_USAGE;
}
