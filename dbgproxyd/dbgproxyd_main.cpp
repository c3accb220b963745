// dbgproxyd [-i] [-x] [-m] [-s] [-h]: the debugger proxy (see dbgproxyd.h and docs/dbgproxyd.md).
#include "dbgproxyd/dbgproxyd.h"

int main(int argc, char **argv) {
    const dbgproxyd_options o = dbgproxyd_parse(argc, argv);
    if (o.help) dbgproxyd_usage(argv[0]);
    return dbgproxyd_run(o);
}
