// skmcli: the skm command family. "skmcli <command> [options]"; the exit status is the
// command's result (-1 shows as 255).
#include <cstdio>
#include <cstring>

#include "common/kvx_user_lock.h"
#include "skmcli/skm_cli.h"

int main(int argc, char **argv) {
    if (get_user_lock_retry("skmcli", 10) != 0) return -1;
    const int rc = skm_dispatch(argc, argv);
    std::fflush(stdout);
    release_user_lock();
    return rc;
}
