// The command table.
#include <cstdio>
#include <cstring>

#include "skmcli/skm_cli.h"

namespace {

// Looks the command name up in a fixed table, from top to bottom, and runs the handler of the
// first match. The schema is put back to its initial state just before the handler, so no answer
// or state carries over from an earlier command in the same process.
int skm_nothing(int, char **) { return 0; }

int skm_help(int, char **) {
    std::printf("SKM entered.\n");
    return 0;
}

struct skm_cmd {
    const char *name;
    int (*run)(int argc, char **argv);
};

constexpr skm_cmd skm_cmd_table[] = {
    {"setup", skm_cmd_setup},
    {"setup_proxy", skm_cmd_setup_proxy},
    {"setup_http", skm_cmd_setup_http},
    {"setup_brc", skm_cmd_setup_brc},
    {"setup_policy", skm_cmd_setup_policy},
    {"setup_poll", skm_cmd_setup_poll},
    {"setup_clear", skm_cmd_setup_clear},
    {"setup_help", skm_nothing},
    {"show_help", skm_nothing},
    {"show", skm_cmd_show},
    {"show_proxy", skm_cmd_show_proxy},
    {"show_http", skm_cmd_show_http},
    {"show_poll", skm_cmd_show_poll},
    {"show_brc", skm_cmd_show_brc},
    {"show_policy", skm_cmd_show_policy},
    {"test", skm_cmd_test},
    {"test_http", skm_cmd_test_http},
    {"test_brc", skm_cmd_test_brc},
    {"test_help", skm_help},
    {"help", skm_help},
    {"status", skm_cmd_status},
};

}  // namespace

int skm_dispatch(int argc, char **argv) {
    if (argc < 2 || argv[1] == nullptr) {
        std::printf("Missing required argument.\n");
        return -1;
    }
    for (const skm_cmd &cmd : skm_cmd_table) {
        if (std::strcmp(cmd.name, argv[1]) == 0) {
            skm_reset_items();
            // The vector is shifted by one: for "skmcli setup_poll -f 60" the handler gets argc 3
            // and argv[0] "setup_poll", so argc > 1 means that options were given.
            const int rc = cmd.run(argc - 1, argv + 1);
            std::fflush(stdout);
            return rc;
        }
    }
    std::printf("%s %s.\n", "Unrecognized command argument", argv[1]);
    return -2;
}
