// drm_demo against a server that tries to make the engine hold without limit: more upload packages
// at 16 MiB chunks than the engine queues, one GET answer of 100,000 pings, one of 20,000 channel
// opens, and 1 MiB data frames without pause for a local service that never reads. Whatever the
// server sends, the program stays under 64 MB, opens no more connections than a session's cap,
// ends at the end of its run, and a data item posted in the middle of the attack still arrives.
//
// The flood lasts DRM_FLOOD_SECONDS (8 when unset); run it by hand with 30 to see the bound hold
// over a longer stretch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "drm_sim_support.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

constexpr long kPeakLimitKib = 64 * 1000;  // 64 MB
constexpr size_t kChannelCap = 64;

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A local service that accepts every connection and never reads from it (each is kept open).
class sink {
public:
    sink()
        : peer_([this](int fd, int) {
              std::lock_guard<std::mutex> lock(mutex_);
              held_.push_back(dup(fd));
          }) {}
    ~sink() {
        for (int c : held_) close(c);
    }
    int port() const { return peer_.port(); }
    size_t accepted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }

private:
    std::mutex mutex_;
    std::vector<int> held_;
    drm_sim::tcp_peer peer_;
};

long peak_rss_kib(const std::string &out) {
    const size_t at = out.find("peak_rss ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 9);
}

std::string upload_packages(int n, const std::string &url, const std::string &file) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += ",";
        out += R"({"jobId": "U)" + std::to_string(i) + R"(", "id": ")" + std::to_string(i) +
               R"(", "instructions": [{"name": "FileTransfer.Upload", "attributes": {"url": ")" + url +
               R"(", "sessionId": "u)" + std::to_string(i) + R"(", "chunkSize": "16777216", "retryCount": "1"}, "files": [")" +
               file + R"("]}]})";
    }
    return out + "]";
}

TEST(DrmHostileServer, NothingTheServerSendsIsHeldWithoutLimit) {
    const char *env_seconds = std::getenv("DRM_FLOOD_SECONDS");
    const int flood_seconds = env_seconds != nullptr && std::atoi(env_seconds) > 0 ? std::atoi(env_seconds) : 8;
    const std::string work = kvx_test::scratch_dir();
    const std::string file = work + "/upload.bin";
    {
        std::string bytes(256 * 1024, '\0');
        std::mt19937 gen(5);
        for (char &c : bytes) c = static_cast<char>(gen());
        std::ofstream(file, std::ios::binary) << bytes;
    }

    struct row {
        const char *what;
        bool session;                        // the first answer starts session S on the sink
        int packages;                        // upload packages in the first answer
        std::vector<std::string> commands;   // sent through session S once it runs
        int run;                             // seconds of drm_demo's run
    };
    const std::vector<row> rows = {
        {"100 uploads at 16 MiB chunks", false, 100, {}, 14},
        {"100,000 pings in one answer", true, 0, {"pings 100000"}, 10},
        {"20,000 opens in one answer", true, 0, {"opens 20000"}, 10},
        {"1 MiB data frames for a service that never reads", true, 0,
         {"open 1", "flood 1 1048576 " + std::to_string(flood_seconds)}, flood_seconds + 6},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        drm_sim::server server("server");
        sink service;
        std::string first = R"({"statuses": [{"code": 0}])";
        if (w.session) first += R"(, "remote_start": {"session": "S", "interface": "sink", "timeout": 10})";
        if (w.packages > 0) first += R"(, "upload_packages": )" + upload_packages(w.packages, server.url("/upload", "localhost"), file);
        server.plan(first + "}");

        const std::string out = work + "/demo.out", err = work + "/demo.err";
        unlink(out.c_str());
        unlink(err.c_str());
        const auto began = std::chrono::steady_clock::now();
        kvx_test::process demo = kvx_test::spawn(
            {kvx_test::bin("drm_demo"), "--url", server.url("/eMessage", "localhost"), "--ca", drm_sim::cert("ca.pem"),
             "--interface", "sink=127.0.0.1:" + std::to_string(service.port()), "--retry", "2", "--items", "1",
             "--post-at", std::to_string(w.run / 2), "--run", std::to_string(w.run), "--log-level", "2"},
            // Freed memory goes back at once in a sanitized build too.
            {"ASAN_OPTIONS=" + std::string(std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "") +
             ":quarantine_size_mb=0"},
            out, err);
        ASSERT_GT(demo.pid, 0);
        if (!w.commands.empty()) {
            const std::string port = server.dir() + "/tunnels/S.port";
            ASSERT_TRUE(kvx_test::eventually([&] { return !drm_sim::read_file(port).empty(); }, 20s))
                << drm_sim::read_file(err).substr(0, 2000);
            std::ofstream cmd(server.dir() + "/tunnels/S.cmd", std::ios::app);
            for (const std::string &c : w.commands) cmd << c << "\n";
        }
        const std::optional<int> status = kvx_test::wait_exit(demo.pid, std::chrono::seconds(w.run + 30));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (!status) demo.stop(9);
        ASSERT_TRUE(status.has_value()) << "drm_demo did not end";
        const std::string output = drm_sim::read_file(out);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
        // It ends at the end of its run (the last pass and the shut-down take a few seconds at most).
        EXPECT_LT(took, w.run + 8.0) << output;
        const long peak = peak_rss_kib(output);
        EXPECT_GT(peak, 0) << output;
        EXPECT_LT(peak, kPeakLimitKib) << output;
        EXPECT_LE(service.accepted(), kChannelCap);

        std::string bodies;
        for (const auto &r : server.records()) bodies += r.body;
        EXPECT_EQ(count(bodies, "n=\"Item0\""), 1u) << "the item posted during the attack";

        const std::string tunnel = drm_sim::read_file(server.dir() + "/records/tunnel");
        if (w.packages > 0) {
            // 64 queued, the rest answered as failed at once; the queued ones run.
            EXPECT_EQ(count(drm_sim::read_file(server.dir() + "/records/ps"), "\t3\t0\t"),
                      static_cast<size_t>(w.packages) - 64u);
            EXPECT_TRUE(std::ifstream(server.dir() + "/uploads/u0.done").good());
        } else if (w.commands[0] == "pings 100000") {
            // One reply stands for many pings.
            const size_t replies = count(tunnel, "\tS\t2\t0\t4\t0\t-\n");
            EXPECT_GE(replies, 1u);
            EXPECT_LE(replies, 20u);
        } else if (w.commands[0] == "opens 20000") {
            EXPECT_GE(service.accepted(), 1u);
            EXPECT_GE(count(tunnel, "\t7\t2\tSocket connection failed\n"), 1u);
        } else {
            // What the engine took from the server is bounded by what the service's socket and
            // the connection hold, not by the flood's length.
            const long taken = std::atol(drm_sim::read_file(server.dir() + "/tunnels/S.flooded").c_str());
            EXPECT_GT(taken, 0);
            EXPECT_LT(taken, 40L * 1024 * 1024) << "bytes the engine took from the flood";
            std::printf("flood of %d s: %ld bytes taken, peak %ld KiB\n", flood_seconds, taken, peak);
        }
        std::printf("%s: peak %ld KiB, %.1f s for a run of %d s, %zu connections\n", w.what, peak, took, w.run,
                    service.accepted());
    }
}

}  // namespace
