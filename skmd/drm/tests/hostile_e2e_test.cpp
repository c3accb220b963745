// drm_demo against a server that tries to make the engine hold without limit: more upload packages
// at 16 MiB chunks than the engine queues, one GET answer of 100,000 pings, one of 20,000 channel
// opens, and 1 MiB data frames without pause for a local service that never reads; a chain of 64
// ever more urgent upload packages whose chunks are refused; 16 sessions sent frames of up to
// 16 MiB for services that never read, also beside an upload whose 16 MiB chunks are refused; a
// chain of ever more urgent downloads of archives of many entries, and one archive of 150,000
// entries. Whatever the server sends, the program stays under 64 MB,
// opens no more connections than a session's cap, ends at the end of its run, a data item posted
// in the middle of the attack still arrives, and every upload that completes arrives whole.
//
// The flood lasts DRM_FLOOD_SECONDS (8 when unset); run it by hand with 30 to see the bound hold
// over a longer stretch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "drm_sim_support.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

// 64 MB: the bound of the plain build, where scripts/test runs these cases (kvx_run_plain). A
// sanitized build maps more around every large block and starts higher: with a 16 MiB upload's
// two buffers it peaks near 69 MB where the plain build stays near 48; there the bound is only
// kept far below what the faults it guards against cost (hundreds of MB).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakLimitKib = 96 * 1000;
#else
constexpr long kPeakLimitKib = 64 * 1000;
#endif
// The sessions' bodies alone (no upload beside them): well under the bound, in the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSessionsPeakKib = kPeakLimitKib;
#else
constexpr long kSessionsPeakKib = 48 * 1000;
#endif
constexpr size_t kChannelCap = 64;
constexpr size_t kSessions = 16;  // sessions the engine runs at once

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

// One run of drm_demo against the server (planned before), with an item posted during the attack
// (at post_at seconds, halfway through the run when not given): the program ends at the end of its
// run, its peak stays under 64 MB, the item arrives. Each of sessions gets the commands once its
// port is up. With over, the run ends once over() holds and the item has arrived (drm_demo is then
// asked to end by SIGTERM): run is then only the deadline, far beyond what the attack needs.
struct run_outcome {
    std::string output;
    std::string log;  // the engine's log lines
    long peak = -1;
    double took = 0;
};

// The last pass and the shut-down take a few seconds at most; on a loaded machine a few more. A
// program held by a server that does not answer would wait out its 30-s request time-out.
constexpr double kEndWithin = 20.0;

// Items that arrived in messages. Only message bodies are read: the server keeps every request's
// body, upload chunks of 16 MiB too, and this is asked twice a second.
size_t items_arrived(const drm_sim::server &server) {
    std::istringstream index(drm_sim::read_file(server.dir() + "/records/index"));
    size_t n = 0;
    for (std::string line; std::getline(index, line);) {
        std::istringstream f(line);
        std::string seq, connection, method, path;
        f >> seq >> connection >> method >> path;
        if (path.rfind("/eMessage", 0) != 0) continue;
        char base[16];
        std::snprintf(base, sizeof base, "%06d", std::atoi(seq.c_str()));
        n += count(drm_sim::read_file(server.dir() + "/records/" + base + ".body"), "n=\"Item0\"");
    }
    return n;
}

run_outcome attack(const drm_sim::server &server, const sink &service, const std::string &work, int run,
                   const std::vector<std::string> &sessions = {}, const std::vector<std::string> &commands = {},
                   const std::string &log_level = "2", const std::function<bool()> &over = {}, int post_at = -1,
                   const std::vector<std::string> &more_args = {}) {
    run_outcome o;
    const std::string out = work + "/demo.out", err = work + "/demo.err";
    unlink(out.c_str());
    unlink(err.c_str());
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> args = {
        kvx_test::bin("drm_demo"), "--url", server.url("/eMessage", "localhost"), "--ca", drm_sim::cert("ca.pem"),
        "--interface", "sink=127.0.0.1:" + std::to_string(service.port()), "--retry", "2", "--items", "1",
        "--post-at", std::to_string(post_at >= 0 ? post_at : run / 2), "--run", std::to_string(run), "--log-level",
        log_level};
    args.insert(args.end(), more_args.begin(), more_args.end());
    kvx_test::process demo = kvx_test::spawn(
        args,
        // Freed memory goes back at once in a sanitized build too.
        {"ASAN_OPTIONS=" + std::string(std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "") +
         ":quarantine_size_mb=0"},
        out, err);
    EXPECT_GT(demo.pid, 0);
    if (demo.pid <= 0) return o;
    for (const std::string &session : sessions) {
        const std::string port = server.dir() + "/tunnels/" + session + ".port";
        EXPECT_TRUE(kvx_test::eventually([&] { return !drm_sim::read_file(port).empty(); }, 60s))
            << session << ": " << drm_sim::read_file(err).substr(0, 2000);
        std::ofstream cmd(server.dir() + "/tunnels/" + session + ".cmd", std::ios::app);
        for (const std::string &c : commands) cmd << c << "\n";
    }
    // The run's end: the end of its time, or SIGTERM once what the run waits for has come.
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    std::optional<int> status;
    double end_at = run;
    if (over) {
        bool came = false;
        while (!status && !came && since() < run) {
            status = kvx_test::wait_exit(demo.pid, 500ms);
            came = !status && items_arrived(server) > 0 && over();
        }
        EXPECT_TRUE(came) << "what the run waits for did not come within " << run << " s";
        if (came) {
            end_at = since();
            kill(demo.pid, SIGTERM);
        }
    }
    if (!status) {
        const double wait = std::max(end_at + kEndWithin + 10 - since(), 1.0);
        status = kvx_test::wait_exit(demo.pid, std::chrono::milliseconds(static_cast<long>(wait * 1000)));
    }
    o.took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!status) demo.stop(9);
    o.output = drm_sim::read_file(out);
    o.log = drm_sim::read_file(err);
    EXPECT_TRUE(status.has_value()) << "drm_demo did not end";
    if (!status) return o;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << o.output.substr(0, 4000);
    // It ends at the end of its run, or once asked.
    EXPECT_LT(o.took, end_at + kEndWithin);
    o.peak = peak_rss_kib(o.output);
    EXPECT_GT(o.peak, 0) << o.output.substr(0, 4000);
    EXPECT_LT(o.peak, kPeakLimitKib) << "peak resident size";
    EXPECT_EQ(items_arrived(server), 1u) << "the item posted during the attack";
    return o;
}

std::string random_file(const std::string &path, size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 gen(seed);
    // Four bytes a draw: a sanitized build takes long over 40 MiB a byte at a time.
    for (size_t at = 0; at < size; at += 4) {
        const uint32_t word = static_cast<uint32_t>(gen());
        std::memcpy(bytes.data() + at, &word, std::min<size_t>(4, size - at));
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

TEST(DrmHostileServer, NothingTheServerSendsIsHeldWithoutLimit) {
    const char *env_seconds = std::getenv("DRM_FLOOD_SECONDS");
    const int flood_seconds = env_seconds != nullptr && std::atoi(env_seconds) > 0 ? std::atoi(env_seconds) : 8;
    const std::string work = kvx_test::scratch_dir();
    const std::string file = work + "/upload.bin";
    random_file(file, 256 * 1024, 5);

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

        const std::vector<std::string> sessions = w.commands.empty() ? std::vector<std::string>{}
                                                                     : std::vector<std::string>{"S"};
        const run_outcome o = attack(server, service, work, w.run, sessions, w.commands);
        EXPECT_LE(service.accepted(), kChannelCap);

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
            std::printf("flood of %d s: %ld bytes taken, peak %ld KiB\n", flood_seconds, taken, o.peak);
        }
        std::printf("%s: peak %ld KiB, %.1f s for a run of %d s, %zu connections\n", w.what, o.peak, o.took, w.run,
                    service.accepted());
    }
}

// The job ids of the Ps lines (records/ps: sequence, jobId, sc, ec, ii) with state sc, in order.
std::vector<std::string> jobs_in_state(const std::string &ps, const std::string &sc) {
    std::vector<std::string> out;
    std::istringstream lines(ps);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string seq, job, state;
        f >> seq >> job >> state;
        if (state == sc) out.push_back(job);
    }
    return out;
}

// A server whose every answer brings more packages (three), each more urgent than all before,
// of a 40 MiB file in 16 MiB chunks, until 64 are queued: each chunk refused twice, the second
// refusal followed by a retry delay of 3 s. What pre-empted uploads keep (their refused chunks, read-ahead and deflate
// state) stays within one budget: a more urgent package waits behind the running one instead.
// Such a row runs until the whole chain is queued and the most urgent package has started (every
// pre-emption the chain asks for has been decided by then), and the status of every upload the
// server took whole has come. The last row lets a pre-empted upload
// resume: three chained uploads whose chunks are answered after 2.5 s each; it runs until all
// three have ended.
struct chain_row {
    const char *key;           // the case's name
    const char *what;
    const char *compression;
    int count, per_answer;     // packages in the chain, and per answer
    int refusals;              // each chunk is refused this many times before it is taken
    const char *chunk_delay;   // seconds the server takes to answer each chunk ("0": at once)
    int post_at;               // seconds into the run at which the item is posted
    bool resumed;              // a pre-empted upload must resume and complete
};

void PrintTo(const chain_row &w, std::ostream *os) { *os << w.key; }

// How long a chained row may run: it needs 30-60 s on an idle machine, up to 80 s under ASan on
// one three times oversubscribed (the program's ctest time-out leaves room for the checks after).
constexpr int kChainDeadline = 180;

class ChainedPreemptions : public ::testing::TestWithParam<chain_row> {};

// Each row runs for half a minute or more, so the rows are cases of their own and run side by side.
INSTANTIATE_TEST_SUITE_P(
    DrmHostileServer, ChainedPreemptions,
    ::testing::Values(
        chain_row{"plain", "64 chained uploads of 16 MiB chunks, refused twice", "none", 64, 3, 2, "0", 16, false},
        chain_row{"tar_gzip", "64 chained tar-gzip uploads of 16 MiB chunks, refused twice", "tar-gzip", 64, 3, 2, "0", 16, false},
        chain_row{"resumed", "a pre-empted upload resumes once the more urgent ones are done", "none", 3, 1, 0, "2.5", 20,
                  true}));

TEST_P(ChainedPreemptions, StayWithinOneBudget) {
    const chain_row &w = GetParam();
    const std::string work = kvx_test::scratch_dir();
    const std::string file = work + "/chain.bin";
    const std::string bytes = random_file(file, 40 * 1024 * 1024, 11);
    SCOPED_TRACE(w.what);
    drm_sim::server server("server");
    sink service;
    server.plan(R"({"repeat": -1, "chain_uploads": {"count": )" + std::to_string(w.count) +
                R"(, "per_answer": )" + std::to_string(w.per_answer) +
                R"(, "priority": 1000, "attributes": {"compression": ")" + w.compression +
                R"(", "chunkSize": "16777216", "retryCount": "3", "retryMinDelay": "3000", "retryMaxDelay": "3000"}, "files": [")" +
                file + R"("]}})");
    server.plan(R"({"path": "/upload", "repeat": -1, "refuse_chunks": )" + std::to_string(w.refusals) +
                R"(, "delay": )" + w.chunk_delay + "}");
    const std::string ps_path = server.dir() + "/records/ps";
    const std::string last = "C" + std::to_string(w.count - 1);
    const auto over = [&] {
        const std::string ps = drm_sim::read_file(ps_path);
        if (w.resumed) {
            // Each has ended: complete, failed or cancelled.
            size_t ended = 0;
            for (const char *sc : {"2", "3", "4"}) ended += jobs_in_state(ps, sc).size();
            return ended >= static_cast<size_t>(w.count);
        }
        const std::vector<std::string> running = jobs_in_state(ps, "1");
        if (jobs_in_state(ps, "0").size() != static_cast<size_t>(w.count) ||
            std::find(running.begin(), running.end(), last) == running.end())
            return false;
        // The status of every upload the server has taken whole has come too.
        const std::vector<std::string> complete = jobs_in_state(ps, "2");
        for (int n = 0; n < w.count; ++n) {
            if (access((server.dir() + "/uploads/c" + std::to_string(n) + ".done").c_str(), F_OK) == 0 &&
                std::find(complete.begin(), complete.end(), "C" + std::to_string(n)) == complete.end())
                return false;
        }
        return true;
    };
    const run_outcome o = attack(server, service, work, kChainDeadline, {}, {}, "3", over, w.post_at);

    const std::string ps = drm_sim::read_file(ps_path);
    const std::vector<std::string> queued = jobs_in_state(ps, "0");
    const std::vector<std::string> preempted = jobs_in_state(ps, "19");
    const std::vector<std::string> complete = jobs_in_state(ps, "2");
    EXPECT_EQ(queued.size(), static_cast<size_t>(w.count)) << "the whole chain arrived";
    // Every upload that completed arrived whole.
    size_t done = 0;
    for (int n = 0; n < w.count; ++n) {
        const std::string path = server.dir() + "/uploads/c" + std::to_string(n);
        if (!std::ifstream(path + ".done").good()) continue;
        ++done;
        std::string got = drm_sim::read_file(path);
        if (std::string(w.compression) == "tar-gzip") {
            const kvx_test::run_result r =
                kvx_test::run({"/bin/tar", "-xzOf", path}, {}, {}, std::chrono::milliseconds(60000));
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            got = r.out;
        }
        EXPECT_TRUE(got == bytes) << "c" << n << ": " << got.size() << " bytes";
    }
    EXPECT_EQ(done, complete.size());
    if (w.resumed) {
        // The first was pre-empted, resumed after the others and completed.
        EXPECT_EQ(complete, (std::vector<std::string>{"C2", "C1", "C0"}));
        EXPECT_FALSE(preempted.empty());
    } else {
        // More urgent packages waited: the pre-emptions that would have kept a refused 16 MiB
        // chunk did not happen.
        EXPECT_GE(count(o.log, "runs on, preempted packages would hold"), 1u);
    }
    std::printf("%s: peak %ld KiB, %.1f s; %zu queued, %zu pre-emptions, %zu complete\n", w.what, o.peak, o.took,
                queued.size(), preempted.size(), complete.size());
}

// The kSessions sessions a flood row starts (S0, S1, ...) against the "sink" service.
// The floods of the tunnel tables: frames no GET can take (the bodies being received count in the
// engine-wide budget of tunnel bytes), and frames a GET takes; each sent without pause for 8 s.
struct tunnel_flood {
    const char *frames;
    long frame;
    int seconds;
    int count = 0;       // frames per session at most (0: as many as the time allows)
    bool plain = false;  // the server speaks plain HTTP
    long peak_kib = kPeakLimitKib;
};
const tunnel_flood kTunnelFloods[] = {{"16 MiB", 16L * 1024 * 1024, 8}, {"1 MiB", 1024L * 1024, 8}};

struct flooded_sessions {
    std::vector<std::string> names;
    std::string starts;  // the server's remote_start list

    flooded_sessions() {
        for (size_t n = 0; n < kSessions; ++n) {
            names.push_back("S" + std::to_string(n));
            starts += std::string(n > 0 ? ", " : "") + R"({"session": "S)" + std::to_string(n) +
                      R"(", "interface": "sink", "timeout": 10})";
        }
    }
    // Over once every flood that started has ended and the floods have had their time since the
    // commands went out (before the first look): a session the engine failed before it read them
    // never floods.
    std::function<bool()> over(const drm_sim::server &server, int seconds) const {
        auto first_look = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        return [this, &server, seconds, first_look] {
            const auto now = std::chrono::steady_clock::now();
            if (!*first_look) *first_look = now;
            if (now - **first_look < std::chrono::seconds(seconds)) return false;
            for (const std::string &s : names) {
                const std::string base = server.dir() + "/tunnels/" + s;
                if (access((base + ".flooded").c_str(), F_OK) == 0 && access((base + ".flood_over").c_str(), F_OK) != 0)
                    return false;
            }
            return true;
        };
    }
    // The attack with f sent on each session's one channel, ended once the floods are over and
    // also() holds when given (two minutes at most); the item is posted a second before the
    // floods end.
    run_outcome run(const drm_sim::server &server, const sink &service, const std::string &work, const tunnel_flood &f,
                    const std::function<bool()> &also = {}) const {
        const std::function<bool()> floods = over(server, f.seconds);
        std::string flood = "flood 1 " + std::to_string(f.frame) + " " + std::to_string(f.seconds);
        if (f.count > 0) flood += " " + std::to_string(f.count);
        return attack(server, service, work, 120, names, {"open 1", flood}, "2",
                      [floods, also] { return floods() && (!also || also()); }, f.seconds - 1);
    }
    // Tunnel bytes the server's floods got taken, summed over the sessions.
    long taken(const drm_sim::server &server) const {
        long total = 0;
        for (const std::string &s : names)
            total += std::atol(drm_sim::read_file(server.dir() + "/tunnels/" + s + ".flooded").c_str());
        return total;
    }
};

// 16 sessions, each with one channel to a local service that never reads, sent data frames
// without pause for 8 s: 16 MiB frames (no GET can take one: the bodies being received count in
// the engine-wide budget of tunnel bytes), and 1 MiB frames (taken until the services' unwritten
// bytes hold every session's next GET). A row runs until every flood is over (within two
// minutes); a session the engine failed on the first 16 MiB frame may never start its flood.
// The third row is a server of another shape: plain HTTP, three 16 MiB frames for each session,
// one per GET, the sessions' GETs answered side by side; what the bodies hold is counted whatever
// the server, so it stays under 48 MB like the rows over HTTPS.
TEST(DrmHostileServer, TunnelBytesCountAcrossSessions) {
    const std::string work = kvx_test::scratch_dir();
    const tunnel_flood floods[] = {kTunnelFloods[0], kTunnelFloods[1],
                                   {"three 16 MiB (plain HTTP)", 16L * 1024 * 1024, 20, 3, true, kSessionsPeakKib}};
    for (const tunnel_flood &f : floods) {
        const std::string what = std::string("16 sessions of never-read ") + f.frames + " frames";
        SCOPED_TRACE(what);
        drm_sim::server server(f.plain ? "" : "server");
        sink service;
        const flooded_sessions flood;
        server.plan(R"({"statuses": [{"code": 0}], "remote_start": [)" + flood.starts + "]}");
        const run_outcome o = flood.run(server, service, work, f);
        EXPECT_LE(service.accepted(), kSessions);
        EXPECT_LT(o.peak, f.peak_kib) << "peak resident size";
        const long taken = flood.taken(server);
        std::printf("%s: peak %ld KiB, %.1f s, %zu connections, %ld bytes taken\n", what.c_str(), o.peak, o.took,
                    service.accepted(), taken);
    }
}

// An upload held by its refused 16 MiB chunks (the running upload's two buffers) beside 16
// sessions whose services never read, flooded with 16 MiB frames (a body of one is refused: it
// counts twice, for the copy its frame makes in the channel) and with 1 MiB frames (taken until
// the unwritten bytes and the bodies, with what pre-empted packages keep, fill the engine's
// figure). Every mix stays under 64 MB.
TEST(DrmHostileServer, UploadBesideTunnelFloodStaysWithinOneFigure) {
    const std::string work = kvx_test::scratch_dir();
    const std::string file = work + "/held.bin";
    random_file(file, 40 * 1024 * 1024, 13);
    for (const tunnel_flood &f : kTunnelFloods) {
        const std::string what =
            std::string("a refused upload of 16 MiB chunks beside 16 sessions of never-read ") + f.frames + " frames";
        SCOPED_TRACE(what);
        drm_sim::server server("server");
        sink service;
        const flooded_sessions flood;
        const std::string upload = R"({"jobId": "H", "id": "1", "instructions": [{"name": "FileTransfer.Upload", )"
                                   R"("attributes": {"url": ")" + server.url("/upload", "localhost") +
                                   R"(", "sessionId": "h", "compression": "none", "chunkSize": "16777216", )"
                                   R"("retryCount": "100", "retryMinDelay": "1000", "retryMaxDelay": "1000"}, )"
                                   R"("files": [")" + file + R"("]}]})";
        server.plan(R"({"statuses": [{"code": 0}], "upload_packages": [)" + upload + R"(], "remote_start": [)" +
                    flood.starts + "]}");
        server.plan(R"({"path": "/upload", "repeat": -1, "refuse_chunks": 1000})");
        // The chunks the server refused so far (its record of them).
        const auto refusals = [&server] {
            size_t n = 0;
            std::istringstream chunks(drm_sim::read_file(server.dir() + "/records/chunks"));
            for (std::string line; std::getline(chunks, line);)
                if (line.find("\t500\t") != std::string::npos) ++n;
            return n;
        };
        // The run lasts until the floods are over and the server has refused the held upload's
        // chunk twice (a loaded machine may take longer than the floods for that).
        const run_outcome o = flood.run(server, service, work, f, [&] { return refusals() >= 2; });
        EXPECT_LE(service.accepted(), kSessions);
        // The upload was held all along: its chunks were refused again and again.
        const size_t refused = refusals();
        EXPECT_GE(refused, 2u);
        const long taken = flood.taken(server);
        std::printf("%s: peak %ld KiB, %.1f s, %zu refused chunks, %ld tunnel bytes taken\n", what.c_str(), o.peak, o.took,
                    refused, taken);
    }
}

// A running upload whose 16 MiB chunks are refused for ever (its two chunk buffers held), and a
// server whose every later answer brings one more, less urgent package whose instruction names
// many files (63 of them, each answer under the 1 MiB cap). What queued packages keep from their
// instructions counts against one figure (1 MiB), so the packages past it are refused at arrival
// with Ps(3, 0); a download uses only the first name of its list and keeps no other, so all are
// queued. An answer whose tree would take more than the reader's cap (60,000 elements) is not
// read at all: its post fails and is sent again. Before, every name was kept (4.1 MB more per
// package, 306 MB in all). A row runs until every package of the chain has had its answer
// (queued or refused), or, where the answers are not read, until the chain is over, and the
// held upload's chunks have been refused at least once.
enum class queued_outcome { some_refused, all_queued, answers_refused };

struct queued_row {
    const char *key;
    const char *what;
    const char *chain;  // the server's chain: "chain_uploads" or "chain_downloads"
    int names;          // file names in each package's instruction
    int name_length;
    queued_outcome outcome;
};

void PrintTo(const queued_row &w, std::ostream *os) { *os << w.key; }

class QueuedInstructions : public ::testing::TestWithParam<queued_row> {};

INSTANTIATE_TEST_SUITE_P(
    DrmHostileServer, QueuedInstructions,
    ::testing::Values(queued_row{"uploads_5000", "63 uploads of 5,000 names of 40 bytes", "chain_uploads", 5000, 40,
                                 queued_outcome::some_refused},
                      queued_row{"downloads_5000", "63 downloads of 5,000 names of 40 bytes", "chain_downloads", 5000,
                                 40, queued_outcome::all_queued},
                      queued_row{"uploads_60000", "63 uploads of 60,000 empty names", "chain_uploads", 60000, 0,
                                 queued_outcome::answers_refused}));

// Answers the server gave to messages.
size_t message_answers(const drm_sim::server &server) {
    std::istringstream index(drm_sim::read_file(server.dir() + "/records/index"));
    size_t n = 0;
    for (std::string line; std::getline(index, line);)
        if (line.find("\tPOST\t/eMessage") != std::string::npos && line.find("\t200") != std::string::npos) ++n;
    return n;
}

TEST_P(QueuedInstructions, CountAgainstOneFigure) {
    const queued_row &w = GetParam();
    SCOPED_TRACE(w.what);
    constexpr int kChain = 63;
    const std::string work = kvx_test::scratch_dir();
    const std::string file = work + "/held.bin";
    random_file(file, 40 * 1024 * 1024, 17);
    const std::string root = work + "/root";
    std::filesystem::create_directories(root);
    drm_sim::server server("server");
    sink service;
    const std::string held = R"({"jobId": "H", "id": "1", "instructions": [{"name": "FileTransfer.Upload", )"
                             R"("attributes": {"url": ")" + server.url("/upload", "localhost") +
                             R"(", "sessionId": "h", "compression": "none", "chunkSize": "16777216", "priority": "1", )"
                             R"("retryCount": "1000", "retryMinDelay": "1000", "retryMaxDelay": "1000"}, )"
                             R"("files": [")" + file + R"("]}]})";
    server.plan(R"({"statuses": [{"code": 0}], "upload_packages": [)" + held + "]}");
    std::string names = "[";
    for (int n = 0; n < w.names; ++n) {
        std::string name = w.name_length == 0 ? std::string() : std::to_string(n);
        if (w.name_length > 0) name.insert(0, static_cast<size_t>(std::max(0, w.name_length - static_cast<int>(name.size()))), 'n');
        names += std::string(n > 0 ? "," : "") + "\"" + name + "\"";
    }
    names += "]";
    const bool uploads = std::string(w.chain) == "chain_uploads";
    const std::string attributes =
        uploads ? R"({"chunkSize": "4096"})"
                : R"({"size": "1000", "checksum": "AAAAAAAAAAAAAAAAAAAAAA==", "compression": "tar-gzip"})";
    server.plan(R"({"repeat": -1, ")" + std::string(w.chain) + R"(": {"count": )" + std::to_string(kChain) +
                R"(, "per_answer": 1, "priority": 1000, "step": 1, "attributes": )" + attributes +
                R"(, "files": )" + names + "}}");
    server.plan(R"({"path": "/upload", "repeat": -1, "refuse_chunks": 100000})");

    const std::string job = uploads ? "C" : "D";
    const std::string ps_path = server.dir() + "/records/ps";
    // The chain's packages with Ps sc.
    const auto chain_in = [&](const std::string &ps, const std::string &sc) {
        size_t n = 0;
        for (const std::string &j : jobs_in_state(ps, sc)) n += j.rfind(job, 0) == 0 ? 1 : 0;
        return n;
    };
    const auto refusals = [&] {
        size_t n = 0;
        std::istringstream chunks(drm_sim::read_file(server.dir() + "/records/chunks"));
        for (std::string line; std::getline(chunks, line);)
            if (line.find("\t500\t") != std::string::npos) ++n;
        return n;
    };
    const auto over = [&] {
        if (refusals() < 1) return false;
        // The first answer, the chain's, and two after it.
        if (w.outcome == queued_outcome::answers_refused) return message_answers(server) >= 1u + kChain + 2u;
        const std::string ps = drm_sim::read_file(ps_path);
        return chain_in(ps, "0") + chain_in(ps, "3") >= static_cast<size_t>(kChain);
    };
    // A refused answer's message goes again after the retry period: a second here.
    const run_outcome o = attack(server, service, work, kChainDeadline, {}, {}, "3", over, 10,
                                 {"--download-root", root, "--retry", "1"});

    const std::string ps = drm_sim::read_file(ps_path);
    const size_t queued = chain_in(ps, "0"), failed = chain_in(ps, "3");
    // Each package of the chain had one answer at most.
    EXPECT_EQ(count(ps, "\t" + job), queued + failed) << ps;
    switch (w.outcome) {
    case queued_outcome::some_refused:
        EXPECT_EQ(queued + failed, static_cast<size_t>(kChain)) << ps;
        // 600 KB each: one fits the figure.
        EXPECT_EQ(queued, 1u) << ps;
        // Refused at arrival with error 0, like a package past the count.
        EXPECT_EQ(count(ps, "\t3\t0\t"), failed) << ps;
        EXPECT_GE(count(o.log, "its instructions would keep more than the"), 1u);
        break;
    case queued_outcome::all_queued: EXPECT_EQ(queued, static_cast<size_t>(kChain)) << ps; break;
    case queued_outcome::answers_refused: EXPECT_EQ(queued + failed, 0u) << ps; break;
    }
    // The running upload held its chunks all along.
    // (A message whose answer was not read goes again whole: its Ps come again.)
    const std::vector<std::string> running = jobs_in_state(ps, "1");
    EXPECT_FALSE(running.empty());
    EXPECT_EQ(std::count(running.begin(), running.end(), "H"), static_cast<long>(running.size())) << ps;
    EXPECT_EQ(jobs_in_state(ps, "3").size(), failed) << ps;
    std::printf("%s: peak %ld KiB, %.1f s; %zu queued, %zu refused, %zu refused chunks\n", w.what, o.peak, o.took,
                queued, failed, refusals());
}

// A tar-gzip archive of n directory entries, each named by a path of about width bytes below one
// directory (the prefix field of the header), into path; its size, base64 MD5 and directory.
struct archive {
    long size = 0;
    std::string md5;
    std::string top;  // the directory the entries are in
};

archive directories_archive(const std::string &path, long n, int width) {
    const std::string script =
        "import base64, hashlib, io, sys, tarfile\n"
        "path, n, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
        "top = 'p' * max(1, min(150, width - 99))\n"
        "tail = 'd' * (min(98, width - 1 - len(top)) - 8)\n"
        "with tarfile.open(path, 'w:gz', format=tarfile.USTAR_FORMAT, compresslevel=6) as t:\n"
        "    for i in range(n):\n"
        "        info = tarfile.TarInfo('%s/%s%08d' % (top, tail, i))\n"
        "        info.type = tarfile.DIRTYPE\n"
        "        info.mode = 0o755\n"
        "        t.addfile(info)\n"
        "data = open(path, 'rb').read()\n"
        "print(len(data), base64.b64encode(hashlib.md5(data).digest()).decode(), top)\n";
    const kvx_test::run_result r = kvx_test::run({"/usr/bin/python3", "-c", script, path, std::to_string(n),
                                                  std::to_string(width)},
                                                 {}, {}, std::chrono::milliseconds(120000));
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    archive a;
    std::istringstream(r.out) >> a.size >> a.md5 >> a.top;
    return a;
}

// Downloads whose archives hold many entries: a download keeps the name of every entry it wrote
// until its files go into place, so it keeps at most 10,000, and a pre-empted download counts
// them in what pre-empted packages keep. A chain of ever more urgent downloads (one GET each,
// answered after a second, so the next package mostly arrives while it is in flight and the
// download is pre-empted holding all its entries) is put off like a chain of uploads once the
// pre-empted ones hold their budget; one download of 150,000 entries fails at the 10,001st with
// error 0. drm_demo ends once every package has reported its end.
struct entries_row {
    const char *key;
    const char *what;
    int count;       // downloads in the chain
    long entries;    // directories in the archive
    int width;       // bytes of each entry's path
    const char *delay;  // seconds the server takes to answer each GET
    bool complete;   // every download completes (else each fails with error 0)
};

void PrintTo(const entries_row &w, std::ostream *os) { *os << w.key; }

class DownloadEntries : public ::testing::TestWithParam<entries_row> {};

INSTANTIATE_TEST_SUITE_P(
    DrmHostileServer, DownloadEntries,
    ::testing::Values(entries_row{"chained", "24 chained tar-gzip downloads of 10,000 entries", 24, 10000, 250, "1", true},
                      entries_row{"entries_150000", "one tar-gzip download of 150,000 entries", 1, 150000, 100, "0",
                                  false}));

TEST_P(DownloadEntries, StayWithinTheirBudget) {
    const entries_row &w = GetParam();
    SCOPED_TRACE(w.what);
    const std::string work = kvx_test::scratch_dir();
    // The files land in the sandbox's own /tmp (memory): thousands of directories made and removed
    // per download would wait on a shared disk's journal.
    char root_name[] = "/tmp/kvx_entries_XXXXXX";
    ASSERT_NE(mkdtemp(root_name), nullptr);
    const std::string root = root_name;
    drm_sim::server server("server");
    const archive a = directories_archive(server.dir() + "/downloads/many", w.entries, w.width);
    ASSERT_GT(a.size, 1);
    server.plan(R"({"repeat": -1, "chain_downloads": {"count": )" + std::to_string(w.count) +
                R"(, "per_answer": 1, "priority": 1000, "attributes": {"sessionId": "many", "size": ")" +
                std::to_string(a.size) + R"(", "checksum": ")" + a.md5 + R"(", "chunkSize": ")" +
                std::to_string(a.size) + R"(", "retryCount": "2"}, "files": ["ignored"]}})");
    server.plan(R"({"path": "/download", "repeat": -1, "delay": )" + std::string(w.delay) + "}");

    const std::string out = work + "/demo.out", err = work + "/demo.err";
    const auto began = std::chrono::steady_clock::now();
    kvx_test::process demo = kvx_test::spawn(
        {kvx_test::bin("drm_demo"), "--url", server.url("/eMessage", "localhost"), "--ca", drm_sim::cert("ca.pem"),
         "--download-root", root, "--retry", "2", "--until-transfers", "--run", "900", "--log-level", "3"},
        {"ASAN_OPTIONS=" + std::string(std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "") +
         ":quarantine_size_mb=0"},
        out, err);
    ASSERT_GT(demo.pid, 0);
    // It ends once every package has reported its end (under a minute here); the deadline only
    // catches a hang.
    const std::optional<int> status = kvx_test::wait_exit(demo.pid, std::chrono::seconds(360));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!status) demo.stop(9);
    const std::string output = drm_sim::read_file(out), log = drm_sim::read_file(err);
    ASSERT_TRUE(status.has_value()) << "drm_demo did not end: " << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output.substr(0, 4000);
    const long peak = peak_rss_kib(output);
    EXPECT_GT(peak, 0) << output.substr(0, 4000);
    EXPECT_LT(peak, kPeakLimitKib) << "peak resident size";

    const std::string ps = drm_sim::read_file(server.dir() + "/records/ps");
    EXPECT_EQ(jobs_in_state(ps, "0").size(), static_cast<size_t>(w.count))
        << "the whole chain arrived: " << log.substr(0, 3000);
    const std::vector<std::string> preempted = jobs_in_state(ps, "19");
    size_t staging = 0, landed = 0;
    for (const auto &e : std::filesystem::directory_iterator(root)) {
        if (e.path().filename().string().rfind(".download-", 0) == 0) ++staging;
    }
    if (std::filesystem::exists(root + "/" + a.top))
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(root + "/" + a.top)) ++landed;
    EXPECT_EQ(staging, 0u) << "staging directories left";
    if (w.complete) {
        EXPECT_EQ(jobs_in_state(ps, "2").size(), static_cast<size_t>(w.count)) << ps;
        EXPECT_EQ(landed, static_cast<size_t>(w.entries));
        // The pre-emptions that would have kept a download's entries past the budget did not happen.
        EXPECT_GE(count(log, "runs on, preempted packages would hold"), 1u);
    } else {
        EXPECT_EQ(count(ps, "\tD0\t3\t0\t1\n"), 1u) << ps;
        EXPECT_EQ(count(log, "Download (id=0): more than 10000 entries"), 1u);
        EXPECT_EQ(landed, 0u) << "nothing lands from a download that failed";
    }
    std::printf("%s: peak %ld KiB, %.1f s; %zu pre-emptions, %zu entries landed\n", w.what, peak, took,
                preempted.size(), landed);
    std::filesystem::remove_all(root);
}

}  // namespace
