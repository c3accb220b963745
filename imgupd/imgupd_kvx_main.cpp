// imgupd_kvx: detaches, holds /var/run/imgupd_kvx.pid and serves queue key 21.
#include "common/kvx_log.h"
#include "imgupd/imgupd_kvx.h"

int main() {
    kvx_daemonize("imgupd_kvx", "/var/run/imgupd_kvx.pid");
    imgupd_kvx_loop();
}
