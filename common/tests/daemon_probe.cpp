// A minimal daemon for the start-up tests: detaches through kvx_daemonize with the pid file named
// on the command line, logs that it runs, then waits for a signal.
#include <csignal>
#include <unistd.h>

#include "common/kvx_log.h"

int main(int argc, char **argv) {
    if (argc != 3) return 64;
    kvx_daemonize(argv[1], argv[2]);
    kvx_log(LOG_INFO, "daemon probe running as %d", static_cast<int>(getpid()));
    for (;;) pause();
}
