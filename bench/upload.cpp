// skmd's upload pipeline end to end: a 64 MiB log file of the appliance, served by the queue
// peer standing in for diagfetchd (sim_queue_peer --key 24 --appliance), through skmd's own loop
// (a one-second pass while an upload is current) and the real engine to sim/drm_server over
// loopback HTTPS, in 1 MiB chunks. Prints the data phase's MiB/s beside the pipeline's bound of one
// 1 MiB chunk per 1-s pass (goal at least 0.9 of it), the passes per chunk and skmd's CPU seconds
// per MiB (this process: skmd's modules and the engine).
//
// Run inside the sandbox, from a build without sanitizers:
//   build-release/bin/kvx_sandbox -- build-release/bin/bench_upload [MiB, default 64]
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kvx_path.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_ae_file.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A missing file and an empty one both give an empty string, which is what lets main poll for the
// port file and the first upload without checking that they exist.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the data is in the file before
// the caller's next step reads it or starts a process that does.
void write_file(const std::string &path, const std::string &data) { std::ofstream(path, std::ios::binary) << data; }

// Forks and replaces the child with args[0], which must be a path because execv does not search
// PATH. Output is appended to log, or inherited when log is empty. The child leaves with _exit,
// 126 if the log cannot be opened and 127 if the program cannot be run, so it never returns into
// the benchmark's own code.
pid_t start(const std::vector<std::string> &args, const std::string &log) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (!log.empty()) {
            if (std::freopen(log.c_str(), "a", stdout) == nullptr || std::freopen(log.c_str(), "a", stderr) == nullptr) _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the program to end and gives its exit code; a child ended by a signal gives -1, so
// callers can treat every nonzero result as failure.
int run(const std::vector<std::string> &args) {
    const pid_t pid = start(args, "");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out the children, so
// the server and the queue peer do not count towards the printed cost.
double cpu_seconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string self_dir() {
    char buf[4096];
    // readlink does not end the text with a NUL, so one byte of the buffer is kept back for it.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string path(buf);
    return path.substr(0, path.rfind('/'));
}

}  // namespace

int main(int argc, char **argv) {
    // Text that is not a number reads as 0 and is raised to 1.
    const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
    if (std::getenv("KVX_ROOT") == nullptr) {
        std::fprintf(stderr, "run inside the sandbox: kvx_sandbox -- %s\n", argv[0]);
        return 2;
    }
    const std::string source = KVX_SOURCE_DIR;
    const std::string bin = self_dir();
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char work_template[] = "/tmp/bench-upload.XXXXXX";
    const std::string work = mkdtemp(work_template);
    const std::string appliance = work + "/appliance";
    const std::string server_dir = work + "/server";
    // Parents come before their children in the list, because mkdir makes only one level at a
    // time.
    for (const std::string &d : {appliance, appliance + "/etc", appliance + "/etc/log", server_dir, work + "/certs"}) {
        mkdir(d.c_str(), 0755);
    }
    // The appliance's log file.
    {
        std::string block(1048576, '\0');
        // The pattern repeats every 251 bytes: index 8 gives 248, index 9 gives 279 % 251 = 28.
        // Every 1 MiB block of the file is the same.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
        std::ofstream out(appliance + "/etc/log/big.log", std::ios::binary);
        for (int i = 0; i < mib; ++i) out << block;
    }
    // Has to finish before the server starts, which is given server.pem and server.key; ca.pem
    // from the same directory later becomes the board's CA file.
    if (run({"/usr/bin/python3", source + "/sim/drm_server/make_test_certs.py", work + "/certs"}) != 0) {
        std::fprintf(stderr, "could not make the test certificates\n");
        return 1;
    }
    const pid_t server = start({"/usr/bin/python3", source + "/sim/drm_server/drm_server.py", "--dir", server_dir, "--cert",
                                work + "/certs/server.pem", "--key", work + "/certs/server.key"},
                               work + "/server.log");
    const pid_t peer = start({bin + "/sim_queue_peer", "--key", "24", "--script", "/dev/null", "--journal",
                              work + "/cd.journal", "--appliance", appliance},
                             work + "/peer.log");
    // Waits at most 400 times 50 ms, 20 seconds, for the server to write its port. If it never
    // does, the empty text reads as port 0 and the run ends below.
    for (int i = 0; i < 400 && read_file(server_dir + "/port").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int port = std::atoi(read_file(server_dir + "/port").c_str());
    if (port <= 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    // The board: skmd's directory, the CA, the appliance facts and skm_conf.
    for (const char *d : {"/tmp", "/tmp/skmd", "/etc", "/mnt", "/mnt/logs", "/mnt/logs/etc"}) mkdir(kvx_board_path(d).c_str(), 0755);
    write_file(kvx_board_path("/etc/skm_cert.txt"), read_file(work + "/certs/ca.pem"));
    write_file(kvx_board_path("/mnt/logs/etc/kvx_config_from_tarmo"),
               "HOSTNAME bench\nMODEL T2-9000\nSYSTEM_ID SYS-BENCH\nSYS_SERIAL_NUM SN1\ntelo_enabled on\n");
    const std::string url = "https://localhost:" + std::to_string(port);
    // The URL carries the port the server reported, so this file can be written only after the
    // wait above, and must be there before skmd_read_config runs.
    write_file(kvx_board_path("/mnt/logs/etc/skm_conf"), "skm_cfg_key_policy_enable yes\nskm_cfg_key_brc_url " + url + "/eMessage\n");
    // The server asks for the file in 1 MiB chunks, uncompressed.
    write_file(server_dir + "/script",
               "{\"package\": {\"jobId\": \"B1\", \"id\": \"1\", \"instructions\": [{\"name\": \"FileTransfer.Upload\", "
               "\"attributes\": {\"url\": \"" + url + "/upload\", \"sessionId\": \"bench\", \"compression\": \"none\", "
               "\"chunkSize\": \"1048576\", \"retryCount\": \"3\"}, \"files\": [\"/etc/log/big.log\"]}]}}\n");

    skmd_set_log_mode(3);
    skmd_config *c = skmd_get_config();
    // Here 1 means success, while skmd_apply_config below reports success with 0.
    if (skmd_read_config() != 1) {
        std::fprintf(stderr, "skm_conf was not read\n");
        return 1;
    }
    skmd_init_tarmo_info();
    skmd_msgq_init();
    if (skmd_apply_config() != 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    skmd_reg_callback();
    skmd_ae_file_install();
    skmd_set_loop_hooks({skmd_chk_msg, nullptr});
    // The benchmark sets policy, time state and flags itself before the first pass, so the loop
    // begins with them already good.
    c->policy_enabled = 1;
    c->time_state = SKMD_TIME_GOOD;
    c->flags = SKMD_FLAG_TARMO_OK | SKMD_FLAG_CONFIG_OK | SKMD_FLAG_ENGINE_OK;

    skmd_loop_state state;
    skmd_loop_begin(state);
    const std::string done = server_dir + "/uploads/bench.done";
    // Allows 120 seconds plus four per MiB, 376 seconds for the default 64 MiB; at the bound of
    // one chunk a second the data itself needs about 64.
    const auto deadline = clock_type::now() + std::chrono::seconds(120 + 4 * mib);
    bool started = false;
    clock_type::time_point t0;
    double cpu0 = 0;
    long passes = 0;
    while (clock_type::now() < deadline) {
        skmd_process_pass(state);
        // Once started is set the file is no longer read, which keeps rereading a growing upload
        // out of the measured time and CPU.
        if (!started && !read_file(server_dir + "/uploads/bench").empty()) {
            // The first chunk has arrived: the data phase runs from here.
            started = true;
            t0 = clock_type::now();
            cpu0 = cpu_seconds();
        }
        // The pass that shows the first chunk is counted as well. If 64 chunks arrived one per
        // pass, 64 passes over 63 chunks would print as 1.02.
        if (started) ++passes;
        if (access(done.c_str(), F_OK) == 0) break;
    }
    // Looked up again after the loop, so an upload that completes in the last pass before the
    // deadline still counts.
    const bool ok = access(done.c_str(), F_OK) == 0;
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    // Both children are stopped and reaped whether or not the upload finished, so neither outlives
    // this run. The times were taken above and do not include this.
    kill(peer, SIGTERM);
    kill(server, SIGTERM);
    waitpid(peer, nullptr, 0);
    waitpid(server, nullptr, 0);
    // t0 is set only once started is true, so this return also keeps a meaningless duration from
    // being used. The work directory stays, with server.log and peer.log in it.
    if (!ok || !started) {
        std::fprintf(stderr, "the upload did not finish (work directory %s)\n", work.c_str());
        return 1;
    }
    const long long size = static_cast<long long>(mib) * 1048576;
    // Compares the byte count the server recorded, not the content; 64 MiB must read as 67108864.
    const bool same = std::stoll(read_file(done)) == size;
    // The first chunk arrived before the clock started: the rest are mib - 1 chunks.
    const double rate = static_cast<double>(mib - 1) / seconds;
    std::printf("upload of %d MiB through skmd (1 MiB chunks, one-second passes): %s\n", mib,
                same ? "received whole" : "SIZE DIFFERS");
    std::printf("  data phase       %.1f s for %d chunks: %.3f MiB/s\n", seconds, mib - 1, rate);
    // The bound is 1 MiB/s, so rate and ratio are the same number: 63 chunks in 66 seconds give
    // 0.955.
    std::printf("  pipeline bound   1.000 MiB/s (one 1 MiB chunk per 1-s pass); ratio %.3f (goal >= 0.9)\n", rate);
    std::printf("  passes per chunk %.2f\n", static_cast<double>(passes) / (mib - 1));
    std::printf("  skmd CPU         %.4f s/MiB\n", cpu / (mib - 1));
    skmd_ae_shutdown();
    // Exit status 0 needs both the right size and the goal rate, so a script can use the benchmark
    // as a check.
    return same && rate >= 0.9 ? 0 : 1;
}
