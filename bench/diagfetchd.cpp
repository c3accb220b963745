// diagfetchd through its queue against nginx as the appliance's web server (TLS, Basic
// authentication, a static 12 MiB file), in the same run:
//  1. a 1 MiB get_file_data from the send on queue key 24 to the reply, beside a bare libcurl
//     range GET of the same bytes on one reused handle writing them into a file as the daemon
//     does; medians over the rounds (goal: daemon / bare at most 1.15); and the round trip of a
//     sync request, the queue's share;
//  2. the TLS connections nginx saw for 10 consecutive chunks (goal 1);
//  3. a core walk of 603 word reads (validate_core to its reply), in reads per second beside
//     the bound 500 / (500 * RTT + 5 s) that the pause after every 500 reads allows (RTT: the
//     mean time of one read).
//
// Run inside the sandbox, from the Release tree:
//   build-release/bin/kvx_sandbox -- build-release/bin/bench_diagfetchd [rounds, default 100]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_msg.h"
#include "sim/appliance_nginx/appliance_nginx.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPort = 8443;
constexpr int kOwnKey = KVX_QKEY_PROBE;
constexpr const char *kSystemId = "0151234567";
// A chunk buffer as skmd makes it (from its template, in its directory closed to others).
std::string g_chunk;
constexpr long long kMiB = 1048576;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "bench_diagfetchd: %s\n", why.c_str());
    std::exit(1);
}

// The bare GET writes its body into a file too, as the daemon does.
size_t to_file(char *data, size_t size, size_t n, void *fd) {
    return static_cast<size_t>(write(*static_cast<int *>(fd), data, size * n));
}

template <typename T> T request(uint32_t type, uint32_t task) { return cd_request<T>(type, task, kOwnKey, getpid()); }

// Sends rq on key 24 and waits for the reply to its task: the code, and the reply's count.
template <typename T> int ask(const T &rq, int32_t *count = nullptr) {
    static const int cd = kvx_getqid(CD_QKEY, 0), own = kvx_getqid(kOwnKey, 0);
    if (kvx_sendmsgq(cd, &rq, 0) != 0) fail("cannot send on key 24");
    for (;;) {
        unsigned char buf[CD_REPLY_MAX] = {};
        auto *m = reinterpret_cast<cd_msg *>(buf);
        m->hdr.size = CD_REPLY_MAX - 4;
        if (kvx_readmsgq(own, buf, 0, 0) < 0) fail("no reply");
        if (m->task_id != rq.msg.task_id) continue;
        if (count != nullptr) *count = reinterpret_cast<cd_count_reply *>(buf)->count;
        return m->ret_code;
    }
}

// A request without payload.
struct plain_rqst {
    cd_msg msg;
};

// The first sync: diagfetchd empties key 24 once after it wrote its pid file, so a sync sent
// before that is lost. It is sent again every half second until one is answered (20 s at most).
void first_sync(uint32_t *task) {
    static const int cd = kvx_getqid(CD_QKEY, 0), own = kvx_getqid(kOwnKey, 0);
    const auto give_up = clock_type::now() + 20s;
    while (clock_type::now() < give_up) {
        const auto rq = request<plain_rqst>(CD_RQST_SYNC, (*task)++);
        if (kvx_sendmsgq(cd, &rq, 0) != 0) fail("cannot send on key 24");
        const auto resend = clock_type::now() + 500ms;
        while (clock_type::now() < resend) {
            unsigned char buf[CD_REPLY_MAX] = {};
            auto *m = reinterpret_cast<cd_msg *>(buf);
            m->hdr.size = CD_REPLY_MAX - 4;
            if (kvx_readmsgq(own, buf, 0, IPC_NOWAIT) < 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (m->rqst_type != CD_RQST_SYNC) continue;
            if (m->ret_code != 0) fail("sync refused");
            // Replies to the syncs sent before it may still come: drained.
            std::this_thread::sleep_for(100ms);
            while (kvx_readmsgq(own, buf, 0, IPC_NOWAIT) >= 0) {
            }
            return;
        }
    }
    fail("no answer to a sync within 20 s");
}

uint32_t g_task = 1;

// A chunk buffer as skmd makes one for every chunk request (diagfetchd fills a buffer once).
void new_chunk_buffer() {
    if (!g_chunk.empty()) unlink(kvx_test::board(g_chunk).c_str());
    std::string buf = kvx_test::board("/tmp/skmd/skmd_buf.XXXXXX");
    const int fd = mkstemp(buf.data());
    if (fd < 0) fail("cannot make the chunk buffer");
    close(fd);
    g_chunk = "/tmp/skmd/" + buf.substr(buf.rfind('/') + 1);
}

int chunk(long long offset, int32_t *count) {
    auto rq = request<cd_file_data_rqst>(CD_RQST_GET_FILE_DATA, g_task++);
    std::snprintf(rq.path, sizeof rq.path, "/etc/log/big");
    rq.offset = offset;
    rq.length = kMiB;
    new_chunk_buffer();
    std::snprintf(rq.destn, sizeof rq.destn, "%s", g_chunk.c_str());
    rq.destn_size = kMiB;
    return ask(rq, count);
}

// The board as diagfetchd needs it: the boot loader's tool for the password key, the
// configuration (through the stand-in requester's set-up, then HTTPS), the appliance's CA.
void prepare_board(const sim::appliance_nginx &nginx) {
    kvx_test::board_mkdir("/usr/local/bin");
    if (symlink(kvx_test::bin("fw_printenv").c_str(), kvx_test::board("/usr/local/bin/fw_printenv").c_str()) != 0)
        fail("cannot install fw_printenv");
    kvx_test::board_write("/sim/fw_env", "serial#=KVX0123456789\nethaddr=00:a0:b8:3c:5d:7e\nrev#=3\n");
    kvx_test::board_mkdir("/mnt/logs/etc");
    kvx_test::board_mkdir("/var/run");
    kvx_test::board_mkdir("/tmp/skmd");
    if (chmod(kvx_test::board("/tmp/skmd").c_str(), 0700) != 0) fail("cannot close /tmp/skmd");
    auto r = kvx_test::run({kvx_test::bin("sim_cd_client"), "--setup", "127.0.0.2", std::to_string(kPort), kSystemId});
    if (r.exit_code() != 0) fail("set-up: " + r.err);
    if (set_tuple_prop("skm_cfg_key_http_ssl", "yes", kvx_board_path("/mnt/logs/etc/skm_conf").c_str(), 1) != 0)
        fail("cannot set https");
    kvx_test::board_mkdir("/etc/kvx");
    kvx_test::board_write("/etc/kvx/appliance_ca.pem", read_file(nginx.ca()));
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    if (std::getenv("KVX_ROOT") == nullptr) {
        std::fprintf(stderr, "run inside the sandbox: kvx_sandbox -- %s\n", argv[0]);
        return 2;
    }
    alarm(600);  // a daemon that stops answering ends the run
    sim::appliance_nginx nginx;
    std::string error;
    if (!nginx.start("127.0.0.2", kPort, kSystemId, &error)) fail(error);
    std::string big(12 * kMiB, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 977);
    std::ofstream(nginx.logs() + "/big", std::ios::binary) << big;
    prepare_board(nginx);

    auto started = kvx_test::run({kvx_test::bin("diagfetchd")});
    if (started.exit_code() != 0) fail("diagfetchd: " + started.err);
    const pid_t pid = kvx_test::wait_pid_file("/var/run/diagfetchd.pid", 10s);
    if (pid <= 0) fail("diagfetchd did not start");
    // Started once its queue answers; the first chunks verify the appliance and warm the handle.
    first_sync(&g_task);
    for (int i = 0; i < 3; ++i) {
        int32_t count = 0;
        if (const int rc = chunk(0, &count); rc != 0 || count != kMiB) fail("warm-up chunk: " + std::to_string(rc));
    }

    // 1. The daemon's chunk beside a bare range GET, alternating, same server, handles reused.
    CURL *bare = curl_easy_init();
    const std::string url = "https://127.0.0.2:" + std::to_string(kPort) + "/zw_admin/logs/big";
    curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
    curl_easy_setopt(bare, CURLOPT_CAINFO, nginx.ca().c_str());
    curl_easy_setopt(bare, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(bare, CURLOPT_USERPWD, "admin:secret");
    int bare_fd = -1;
    curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(bare, CURLOPT_WRITEDATA, &bare_fd);
    const std::string bare_path = kvx_test::board("/tmp/skmd/bare");
    std::vector<double> daemon_ms, bare_ms;
    for (int i = 0; i < rounds + 3; ++i) {
        const long long offset = static_cast<long long>(i % 10) * kMiB;
        auto t0 = clock_type::now();
        int32_t count = 0;
        const int rc = chunk(offset, &count);
        const double d = ms_since(t0);
        if (rc != 0 || count != kMiB) fail("chunk failed: " + std::to_string(rc));
        const std::string range = std::to_string(offset) + "-" + std::to_string(offset + kMiB - 1);
        curl_easy_setopt(bare, CURLOPT_RANGE, range.c_str());
        t0 = clock_type::now();
        bare_fd = open(bare_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const CURLcode res = curl_easy_perform(bare);
        close(bare_fd);
        const double b = ms_since(t0);
        if (res != CURLE_OK) fail("bare GET failed");
        if (i < 3) continue;  // the bare handle's first connection
        daemon_ms.push_back(d);
        bare_ms.push_back(b);
    }
    curl_easy_cleanup(bare);
    std::vector<double> sync_ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = clock_type::now();
        ask(request<plain_rqst>(CD_RQST_SYNC, g_task++));
        sync_ms.push_back(ms_since(t0));
    }
    const size_t last = static_cast<size_t>((rounds + 2) % 10) * kMiB;
    if (read_file(kvx_test::board(g_chunk)) != big.substr(last, kMiB) || read_file(bare_path) != big.substr(last, kMiB))
        fail("the last chunk differs");
    const double d = median(daemon_ms), b = median(bare_ms);
    std::printf("1 MiB get_file_data, queue send to reply: daemon %.2f ms, bare libcurl %.2f ms "
                "(medians of %d), ratio %.3f (goal <= 1.15)\n",
                d, b, rounds, b > 0 ? d / b : 0);
    std::printf("queue round trip of a sync: %.3f ms (median of %d)\n", median(sync_ms), rounds);

    // 2. Connections for 10 consecutive chunks, from nginx's access log (connection number last).
    const size_t logged = read_file(nginx.work + "/access.log").size();
    for (int i = 0; i < 10; ++i) {
        int32_t count = 0;
        chunk(static_cast<long long>(i) * kMiB, &count);
    }
    std::set<std::string> connections;
    std::istringstream log(read_file(nginx.work + "/access.log").substr(logged));
    for (std::string line; std::getline(log, line);) connections.insert(line.substr(line.rfind(' ') + 1));
    std::printf("connections for 10 chunks: %zu (goal 1)\n", connections.size());

    // 3. A core walk with the real pause after 500 reads.
    std::string chunks;
    for (int i = 0; i < 600; ++i) chunks += "8,";
    auto made = kvx_test::run({"/usr/bin/python3", KVX_SOURCE_DIR "/sim/appliance_web/make_core.py",
                               nginx.work + "/root/zw_admin/cores/core", "--chunks", chunks});
    int verdict = 0, reads = 0;
    std::istringstream(made.out) >> verdict >> reads;
    if (made.exit_code() != 0 || reads == 0) fail("core: " + made.err);
    auto v = request<cd_path_rqst>(CD_RQST_VALIDATE_CORE, g_task++);
    std::snprintf(v.path, sizeof v.path, "/etc/crash/core");
    const auto t0 = clock_type::now();
    const int rc = ask(v);
    const double walk_s = ms_since(t0) / 1000.0;
    const double pauses = static_cast<double>(reads / 500) * 5.0;
    const double rtt = (walk_s - pauses) / reads;
    std::printf("core walk: verdict %d (expected %d), %d reads in %.2f s: %.1f reads/s; RTT %.3f ms, bound "
                "%.1f reads/s\n",
                rc, verdict, reads, walk_s, reads / walk_s, rtt * 1000, 500.0 / (500.0 * rtt + 5.0));
    kill(pid, SIGTERM);
    return 0;
}
