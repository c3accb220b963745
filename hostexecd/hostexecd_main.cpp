// hostexecd [-fg]: the node-exec daemon. "-fg" keeps it in the foreground, logging to standard
// error; only the first argument is looked at.
#include <cstring>

#include "common/kvx_log.h"
#include "hostexecd/hostexecd.h"
#include "hostexecd/ne_log.h"

int main(int argc, char **argv) {
    ne_install_signals();
    ne_foreground = argc > 1 && std::strcmp(argv[1], "-fg") == 0;
    if (!ne_foreground) kvx_daemonize("hostexecd", NE_PID_FILE);

    static ne_state s;
    const int rc = ne_start(s);
    if (rc != 0) return rc;
    int exit_code = 0;
    while (ne_serve_one(s, &exit_code)) {
    }
    return exit_code;
}
