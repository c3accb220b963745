// Round trip through the module's queue layer against plain msgsnd/msgrcv, for the message sizes
// the system uses most (a bare header, an event-log record, a mid-size reply, a full packet).
// Both are measured in the same run, alternating in rounds so that drift hits both alike.
//
// Run inside the sandbox so that it gets a queue namespace of its own:
//   build/bin/kvx_sandbox -- build/bin/bench_queue [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "common/kvx_queue.h"

namespace {

using clock_type = std::chrono::steady_clock;

double module_round_trips(int qid, size_t len, int n) {
    std::vector<unsigned char> msg(len, 0x5a), buf(len + 64);
    auto *h = reinterpret_cast<kvx_hdr *>(msg.data());
    h->priority = 1;
    h->type = KVX_MSG_TYPE_PKT;
    h->size = static_cast<uint32_t>(len - 4);
    auto start = clock_type::now();
    for (int i = 0; i < n; ++i) {
        reinterpret_cast<kvx_hdr *>(buf.data())->size = static_cast<uint32_t>(buf.size() - 4);
        if (kvx_sendmsgq(qid, msg.data(), 0) != 0 || kvx_readmsgq(qid, buf.data(), 1, 0) < 0) {
            std::fprintf(stderr, "module round trip failed\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / n;
}

double raw_round_trips(int qid, size_t len, int n) {
    std::vector<unsigned char> msg(sizeof(long) + len, 0x5a), buf(sizeof(long) + len + 64);
    long one = 1;
    std::memcpy(msg.data(), &one, sizeof one);
    auto start = clock_type::now();
    for (int i = 0; i < n; ++i) {
        if (msgsnd(qid, msg.data(), len - 4, 0) != 0 ||
            msgrcv(qid, buf.data(), len + 60, 1, 0) < 0) {
            std::fprintf(stderr, "raw round trip failed\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / n;
}

}  // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int rounds = 5;
    int qid = kvx_getqid(KVX_QKEY_LOOPBACKD, 0);
    if (qid < 0) return 1;
    std::printf("%-8s %14s %14s %8s\n", "bytes", "module ns/rt", "raw ns/rt", "ratio");
    for (size_t len : {20u, 84u, 560u, 1048u}) {
        std::vector<double> mod, raw;
        for (int r = 0; r < rounds; ++r) {
            raw.push_back(raw_round_trips(qid, len, n / rounds));
            mod.push_back(module_round_trips(qid, len, n / rounds));
        }
        // The best round of each is the least disturbed by the rest of the machine.
        double m = *std::min_element(mod.begin(), mod.end());
        double w = *std::min_element(raw.begin(), raw.end());
        std::printf("%-8zu %14.1f %14.1f %8.3f\n", len, m, w, m / w);
    }
    return 0;
}
