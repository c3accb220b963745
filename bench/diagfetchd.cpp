// diagfetchd against the simulated appliance web server over loopback HTTPS:
//  1. a 1 MiB get_file_data through the daemon's request work beside a bare libcurl range GET
//     of the same bytes on one reused handle, in the same run (goal: at most 1.15 times);
//  2. the connections opened for 10 consecutive 1 MiB chunks (goal: 1);
//  3. a core walk's word reads per second beside the bound 500 / (500 * RTT + 5 s) that the
//     pause after every 500 reads allows (RTT: the mean time of one word read).
//
// Run inside the sandbox, from a build without sanitizers:
//   build-rel/bin/kvx_sandbox -- build-rel/bin/bench_diagfetchd [rounds, default 20]
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "diagfetchd/cd_work.h"
#include "diagfetchd/tests/cd_test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The bare GET writes its body into a file too, as the daemon does.
size_t to_file(char *data, size_t size, size_t n, void *fd) {
    return static_cast<size_t>(write(*static_cast<int *>(fd), data, size * n));
}

cd_file_data_rqst chunk_rq(long long offset, const std::string &destn) {
    cd_file_data_rqst rq{};
    std::snprintf(rq.path, sizeof rq.path, "/etc/log/big");
    rq.offset = offset;
    rq.length = 1048576;
    std::snprintf(rq.destn, sizeof rq.destn, "%s", destn.c_str());
    rq.destn_size = 1048576;
    return rq;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (std::getenv("KVX_ROOT") == nullptr) {
        std::fprintf(stderr, "run inside the sandbox: kvx_sandbox -- %s\n", argv[0]);
        return 2;
    }
    cd_test::appliance_web web;
    web.start({"127.0.0.2"}, true);
    std::string big(12 * 1048576, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 977);
    web.put("logs/big", big);
    cd_test::config cfg;
    cfg.port = web.port;
    cfg.https = true;
    cd_test::write_config(cfg);
    cd_test::ctrl k;
    const std::string dest = cd_test::skmd_file("buf1");

    // 1. The daemon's chunk beside a bare range GET, alternating, same server and handle reuse.
    CURL *bare = curl_easy_init();
    const std::string url = "https://127.0.0.2:" + std::to_string(web.port) + "/zw_admin/logs/big";
    const std::string ca = kvx_test::board(CD_CA_FILE);
    curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
    curl_easy_setopt(bare, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(bare, CURLOPT_USERPWD, "admin:secret");
    int bare_fd = -1;
    curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(bare, CURLOPT_WRITEDATA, &bare_fd);
    const std::string bare_path = kvx_test::board("/tmp/skmd/bare");
    std::vector<double> daemon_ms, bare_ms;
    for (int i = 0; i < rounds; ++i) {
        const long long offset = static_cast<long long>(i % 10) * 1048576;
        auto t0 = clock_type::now();
        int32_t count = 0;
        const int rc = process_file_data_rqst(&k.cb, chunk_rq(offset, dest), &count);
        daemon_ms.push_back(ms_since(t0));
        if (rc != 0 || count != 1048576) {
            std::fprintf(stderr, "chunk failed: %d (%d bytes)\n", rc, count);
            return 1;
        }
        const std::string range = std::to_string(offset) + "-" + std::to_string(offset + 1048575);
        curl_easy_setopt(bare, CURLOPT_RANGE, range.c_str());
        t0 = clock_type::now();
        bare_fd = open(bare_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const CURLcode res = curl_easy_perform(bare);
        close(bare_fd);
        if (res != CURLE_OK) {
            std::fprintf(stderr, "bare GET failed\n");
            return 1;
        }
        bare_ms.push_back(ms_since(t0));
    }
    curl_easy_cleanup(bare);
    const double d = median(daemon_ms), b = median(bare_ms);
    std::printf("1 MiB chunk: daemon %.2f ms, bare libcurl %.2f ms (median of %d), ratio %.3f (goal <= 1.15)\n", d, b,
                rounds, b > 0 ? d / b : 0);

    // 2. Connections for 10 consecutive chunks.
    web.clear_requests();
    for (int i = 0; i < 10; ++i) {
        int32_t count = 0;
        process_file_data_rqst(&k.cb, chunk_rq(static_cast<long long>(i) * 1048576, dest), &count);
    }
    std::set<std::string> connections;
    for (const auto &r : web.requests()) connections.insert(r.connection);
    std::printf("connections for 10 chunks: %zu (goal 1)\n", connections.size());

    // 3. A core walk with the real pause after 500 reads.
    std::string chunks;
    for (int i = 0; i < 600; ++i) chunks += "8,";
    const cd_test::core_facts f = cd_test::make_core(web, "core", {"--chunks", chunks});
    cd_path_rqst v{};
    std::snprintf(v.path, sizeof v.path, "/etc/crash/core");
    if (process_validate_core_rqst(&k.cb, v, 1, KVX_QKEY_SKMD, 1) != 0) {
        std::fprintf(stderr, "validation did not start\n");
        return 1;
    }
    const auto t0 = clock_type::now();
    int rc = 0;
    while ((rc = core_validation_step(&k.cb)) == 0) {
    }
    const double walk_s = ms_since(t0) / 1000.0;
    const uint32_t reads = k.cb.range_rqst_count;
    const double pauses = static_cast<double>(reads / CD_CORE_READS_PER_PAUSE) * CD_CORE_PAUSE_SECONDS;
    const double rtt = reads > 0 ? (walk_s - pauses) / reads : 0;
    const double bound = 500.0 / (500.0 * rtt + CD_CORE_PAUSE_SECONDS);
    std::printf("core walk: verdict %d (expected %d), %u reads in %.2f s: %.1f reads/s; RTT %.3f ms, bound %.1f reads/s\n",
                rc, f.verdict, reads, walk_s, reads / walk_s, rtt * 1000, bound);
    return 0;
}
