// Test driver for the trap library: runs its arguments as steps, in order, and prints one line
// per step ("<step> <arg> -> <result>").
//
//   trapsend step...
//     load                 both settings (trap_load_config 0 and 1)
//     id <n>               trap_set_test_id
//     snmp <r>             snmp_trap_send          takeover <r>   takeover_trap_send
//     build-snmp <r>       snmp_trap_build         send-snmp <r>  snmp_trap_send_hosts
//     build-takeover <r>   takeover_trap_build     send-takeover <r> takeover_trap_send_partner
//     every <seconds> <count> snmp <r>   sends a reason count times, seconds apart
// Exits 0 when every step ran (results are printed, not judged), 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/kvx_log.h"
#include "mcucli/trap.h"

namespace {

int usage() {
    fprintf(stderr, "usage: trapsend load | id N | snmp R | takeover R | build-snmp R | send-snmp R |"
                    " build-takeover R | send-takeover R | every S N snmp|takeover R ...\n");
    return 2;
}

int run_one(const char *step, int r) {
    if (strcmp(step, "snmp") == 0) return snmp_trap_send(r);
    if (strcmp(step, "takeover") == 0) return takeover_trap_send(r);
    if (strcmp(step, "build-snmp") == 0) return snmp_trap_build(r);
    if (strcmp(step, "send-snmp") == 0) return snmp_trap_send_hosts(r);
    if (strcmp(step, "build-takeover") == 0) return takeover_trap_build(r);
    if (strcmp(step, "send-takeover") == 0) return takeover_trap_send_partner(r);
    return -2;
}

}  // namespace

int main(int argc, char **argv) {
    kvx_openlog("trapsend", KVX_LOG_OPTIONS, LOG_USER);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        const char *step = argv[i];
        if (strcmp(step, "load") == 0) {
            int s = trap_load_config(0);
            int t = trap_load_config(1);
            printf("load -> snmp %d takeover %d\n", s, t);
            continue;
        }
        if (strcmp(step, "every") == 0) {
            if (i + 4 >= argc) return usage();
            int secs = atoi(argv[i + 1]), count = atoi(argv[i + 2]), r = atoi(argv[i + 4]);
            const char *what = argv[i + 3];
            for (int n = 0; n < count; n++) {
                if (n > 0) sleep(static_cast<unsigned>(secs));
                int rc = run_one(what, r);
                if (rc == -2) return usage();
                printf("%s %d -> %d\n", what, r, rc);
            }
            i += 4;
            continue;
        }
        if (i + 1 >= argc) return usage();
        int r = atoi(argv[++i]);
        if (strcmp(step, "id") == 0) {
            trap_set_test_id(r);
            printf("id %d -> 0\n", r);
            continue;
        }
        int rc = run_one(step, r);
        if (rc == -2) return usage();
        printf("%s %d -> %d\n", step, r, rc);
    }
    return 0;
}
