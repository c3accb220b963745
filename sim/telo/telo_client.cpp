// Stand-in for the daemons that order telo mail: sends an order to telod as they do.
//   sim_telo_client send <telo type>
//   sim_telo_client cancel
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/kvx_log.h"
#include "telod/telo_order.h"

int main(int argc, char **argv) {
    kvx_openlog("sim_telo_client", KVX_LOG_OPTIONS, LOG_USER);
    if (argc == 3 && std::strcmp(argv[1], "send") == 0)
        return send_telo_order(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    if (argc == 2 && std::strcmp(argv[1], "cancel") == 0) return cancel_reminder();
    std::fprintf(stderr, "usage: %s send <telo type> | cancel\n", argv[0]);
    return 2;
}
