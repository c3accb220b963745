// diagfetchd as a program, through a raw queue peer on key 24: framing of every request type,
// junk on the queue, the policy and the reports to vitald, the start counter; and the daemon
// attacked by a hostile appliance web server and hostile queue peers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "diagfetchd/tests/cd_test_support.h"

using namespace cd_test;
using namespace std::chrono_literals;

namespace {

constexpr int kReplyKey = KVX_QKEY_SKMCLI;

void zero_stats() { kvx_test::board_write(CD_STATS_FILE, std::string(sizeof(cd_stats), '\0')); }

cd_stats read_stats() {
    cd_stats s{};
    const std::string r = kvx_test::board_read(CD_STATS_FILE).value_or("");
    EXPECT_EQ(sizeof s, r.size());
    std::memcpy(&s, r.data(), std::min(r.size(), sizeof s));
    return s;
}

// The statistics record once done holds (or the last one read after the wait): the daemon
// rewrites it after the reply has gone out.
cd_stats stats_when(const std::function<bool(const cd_stats &)> &done) {
    cd_stats s{};
    kvx_test::eventually([&] {
        s = read_stats();
        return done(s);
    });
    return s;
}

// A request of type and length (the rest of the 440 bytes zero), as a requester builds it.
std::vector<unsigned char> request(uint32_t type, size_t len, uint32_t task = 101, uint32_t kind = 0,
                                   uint32_t kvx_type = KVX_MSG_TYPE_CD) {
    std::vector<unsigned char> b(len, 0);
    cd_msg m{};
    m.hdr.priority = 1;
    m.hdr.type = kvx_type;
    m.hdr.pid = getpid();
    m.hdr.sender_key = kReplyKey;
    m.hdr.size = static_cast<uint32_t>(len - 4);
    m.kind = kind;
    m.task_id = task;
    m.rqst_type = type;
    std::memcpy(b.data(), &m, std::min(len, sizeof m));
    return b;
}

bool send(const std::vector<unsigned char> &b) { return kvx_test::raw_send_record(CD_QKEY, b.data(), b.size()); }

// The next reply on the reply key, as a board record (priority word first).
std::optional<std::vector<unsigned char>> reply(int key = kReplyKey, std::chrono::milliseconds wait = 5000ms) {
    auto m = kvx_test::raw_recv(key, wait);
    if (!m) return std::nullopt;
    std::vector<unsigned char> rec(4, 0);
    rec[3] = static_cast<unsigned char>(m->mtype);
    rec.insert(rec.end(), m->body.begin(), m->body.end());
    return rec;
}

cd_msg head_of(const std::vector<unsigned char> &r) {
    cd_msg m{};
    std::memcpy(&m, r.data(), std::min(r.size(), sizeof m));
    return m;
}

// Writes the configuration and starts the daemon: its pid once a sync is answered (the daemon
// empties its queue once after the pid file), with the replies so far drained; -1 on failure.
// answered: how many of the warm-up syncs the daemon answered.
pid_t start_daemon(const config &cfg, uint32_t *answered = nullptr, const std::vector<std::string> &env = {}) {
    zero_stats();
    write_config(cfg);
    kvx_test::board_mkdir("/var/run");
    auto r = kvx_test::run({kvx_test::bin("diagfetchd")}, env);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    const pid_t pid = kvx_test::wait_pid_file(CD_PID_FILE, 10s);
    // Numbered syncs: replies come in order, and once one came the last one sent was not
    // emptied away either, so the drain ends at its reply.
    uint32_t sent = 9000, got = 0, count = 0;
    const bool ready = pid > 0 && kvx_test::eventually([&] {
        if (!send(request(CD_RQST_SYNC, 164, ++sent))) return false;
        const auto first = reply(kReplyKey, 200ms);
        if (first) {
            got = head_of(*first).task_id.get();
            ++count;
        }
        return first.has_value();
    }, 20s);
    EXPECT_TRUE(ready) << "the daemon did not answer";
    while (ready && got != sent) {
        const auto next = reply(kReplyKey, 20s);
        if (!next) break;
        got = head_of(*next).task_id.get();
        ++count;
    }
    EXPECT_EQ(sent, got) << "the last warm-up sync was not answered";
    if (answered != nullptr) *answered = count;
    return ready ? pid : -1;
}

class CdProgram : public ::testing::Test {
  protected:
    void start(const std::string &policy) {
        cfg.policy = policy;
        cfg.port = 8080;
        uint32_t answered = 0;
        pid = start_daemon(cfg, &answered);
        ASSERT_GT(pid, 0);
        // Each report goes out before its reply: the warm-up syncs' reports when the policy is
        // off are all there.
        while (reply(KVX_QKEY_VITALD, 100ms)) {
        }
        // The record is rewritten after the reply.
        const cd_stats s = stats_when([&](const cd_stats &t) { return t.sync.count.value.get() >= answered; });
        base_syncs = s.sync.count.value.get();
        EXPECT_EQ(answered, base_syncs);
    }
    config cfg;
    pid_t pid = -1;
    uint32_t base_syncs = 0;
};

TEST_F(CdProgram, UnsupportedTypesJunkAndThePolicySwitch) {
    start("no");
    for (uint32_t type : {0u, 10u}) {
        ASSERT_TRUE(send(request(type, 164, 300 + type)));
        auto r = reply();
        ASSERT_TRUE(r);
        ASSERT_EQ(164u, r->size());
        const cd_msg m = head_of(*r);
        EXPECT_EQ(CD_UNSUPPORTED_RQST, m.ret_code.get());
        EXPECT_STREQ("Internal error - unsupported request", m.text);
        EXPECT_EQ(300 + type, m.task_id.get());
        EXPECT_EQ(type, m.rqst_type.get());
    }
    cd_stats s = stats_when([](const cd_stats &t) { return t.invalid.count.value.get() >= 2; });
    EXPECT_EQ(2u, s.invalid.count.value.get());
    const uint32_t stamped = s.invalid.time;
    EXPECT_NE(0u, stamped);

    // A reply-kind message and another daemon's type: dropped without an answer or a time.
    ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 1, CD_MSG_KIND_REPLY)));
    ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 2, 0, KVX_MSG_TYPE_SKM)));
    // A message far over the largest request: dropped whole, not left at the head.
    auto big = request(CD_RQST_SYNC, 2000, 3);
    ASSERT_TRUE(send(big));
    // A get_file_data of 300 bytes: refused as malformed.
    ASSERT_TRUE(send(request(CD_RQST_GET_FILE_DATA, 300, 4)));
    ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 5)));
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(4u, head_of(*r).task_id.get());
    EXPECT_EQ(CD_INVALID_PARAMS, head_of(*r).ret_code.get());
    EXPECT_EQ(168u, r->size());
    r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(5u, head_of(*r).task_id.get());
    EXPECT_EQ(CD_POLICY_DISABLED, head_of(*r).ret_code.get());
    EXPECT_STREQ("Remote Support policy not enabled", head_of(*r).text);
    EXPECT_EQ(0, kvx_test::raw_qnum(CD_QKEY));
    s = stats_when([&](const cd_stats &t) {
        return t.invalid.count.value.get() >= 5 && t.sync.count.value.get() >= base_syncs + 1;
    });
    EXPECT_EQ(5u, s.invalid.count.value.get());
    EXPECT_EQ(stamped, s.invalid.time.get());
    EXPECT_EQ(base_syncs + 1, s.sync.count.value.get());
    EXPECT_EQ(1u, s.file_data.count.value.get());

    // The policy turned on takes effect with an update request; a cancel while idle: nothing.
    cfg.policy = "yes";
    write_config(cfg);
    ASSERT_TRUE(send(request(CD_RQST_UPDATE_CONFIG, 164, 6)));
    ASSERT_TRUE(send(request(CD_RQST_CANCEL_CORE_VALIDATION, 164, 0)));
    ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 7)));
    r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(7u, head_of(*r).task_id.get());
    EXPECT_EQ(0, head_of(*r).ret_code.get());
    EXPECT_STREQ("Success", head_of(*r).text);
    EXPECT_FALSE(reply(kReplyKey, 300ms));
    s = stats_when([&](const cd_stats &t) { return t.sync.count.value.get() >= base_syncs + 2; });
    EXPECT_EQ(1u, s.update_config.count.value.get());
    EXPECT_EQ(1u, s.cancel_validation.count.value.get());
    EXPECT_EQ(base_syncs + 2, s.sync.count.value.get());
}

TEST_F(CdProgram, PolicyOffAnswersAndReportsToVitald) {
    start("no");
    ASSERT_TRUE(send(request(CD_RQST_GET_FILE_DATA, 440, 120)));
    auto r = reply();
    ASSERT_TRUE(r);
    ASSERT_EQ(168u, r->size());
    cd_msg m = head_of(*r);
    EXPECT_EQ(CD_POLICY_DISABLED, m.ret_code.get());
    EXPECT_EQ(getpid(), m.hdr.pid.get());
    EXPECT_EQ(24u, m.hdr.sender_key.get());
    EXPECT_EQ(164u, m.hdr.size.get());
    EXPECT_EQ(1u, m.kind.get());
    EXPECT_EQ(1u, m.rqst_type.get());
    auto report = reply(KVX_QKEY_VITALD);
    ASSERT_TRUE(report);
    ASSERT_EQ(700u, report->size());
    m = head_of(*report);
    EXPECT_EQ(-1, m.hdr.pid.get());
    EXPECT_EQ(0xffffffffu, m.task_id.get());
    EXPECT_EQ(7u, m.rqst_type.get());
    EXPECT_EQ(CD_POLICY_DISABLED, m.ret_code.get());
    EXPECT_FALSE(reply(KVX_QKEY_VITALD, 200ms)) << "one report";

    ASSERT_TRUE(send(request(CD_RQST_DO_HEALTH_CHK, 164, 9)));
    r = reply();
    ASSERT_TRUE(r);
    ASSERT_EQ(700u, r->size());
    m = head_of(*r);
    EXPECT_EQ(CD_POLICY_DISABLED, m.ret_code.get());
    cd_health_reply h{};
    std::memcpy(&h, r->data(), sizeof h);
    EXPECT_EQ(7u, h.config.cfg_id.get());
    EXPECT_STREQ("127.0.0.2", h.config.http_host);
    EXPECT_STREQ("admin", h.config.username);
    for (size_t i = 562; i < 690; ++i) EXPECT_EQ(0, (*r)[i]) << i;
    EXPECT_FALSE(reply(KVX_QKEY_VITALD, 300ms)) << "a health reply is its own report";
    const cd_stats s = stats_when([](const cd_stats &t) { return t.health_chk.count.value.get() >= 1; });
    EXPECT_EQ(1u, s.health_chk.count.value.get());
    EXPECT_EQ(0u, s.health_failed.value.get());
}

TEST_F(CdProgram, EveryStartCountsAndASaturatedCounterStays) {
    start("yes");
    auto r = kvx_test::run({kvx_test::bin("diagfetchd")});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_TRUE(kvx_test::eventually([] { return read_stats().starts.value.get() == 2; }));
    EXPECT_EQ(pid, kvx_test::wait_pid_file(CD_PID_FILE, 1s));
    EXPECT_EQ(1u, kvx_test::syslog_grep("diagfetchd started").size() >= 2 ? 1u : 0u);

    ASSERT_EQ(0, kill(pid, SIGKILL));
    cd_stats s{};
    s.starts.value = 0xffffffffu;
    kvx_test::board_write(CD_STATS_FILE, std::string(reinterpret_cast<const char *>(&s), sizeof s));
    ASSERT_TRUE(kvx_test::eventually([&] { return kill(pid, 0) != 0; }));
    r = kvx_test::run({kvx_test::bin("diagfetchd")});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_TRUE(kvx_test::eventually([] { return read_stats().starts.overflow.get() == 1; }));
    EXPECT_EQ(0xffffffffu, read_stats().starts.value.get());
}

// ---- attacks ----

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when unreadable.
long status_kb(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

bool sanitized(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);)
        if (line.find("libasan") != std::string::npos) return true;
    return false;
}

// Bytes held by the files of a directory.
long long dir_bytes(const std::string &dir) {
    long long total = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            struct stat st {};
            if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0)
                total += std::max<long long>(st.st_size, static_cast<long long>(st.st_blocks) * 512);
        }
        closedir(d);
    }
    return total;
}

// The largest size a directory reached while the watcher ran (polled every 2 ms).
struct dir_watch {
    explicit dir_watch(std::string d) : dir(std::move(d)), t([this] {
        while (!stop) {
            max = std::max(max.load(), dir_bytes(dir));
            std::this_thread::sleep_for(2ms);
        }
    }) {}
    ~dir_watch() {
        stop = true;
        t.join();
    }
    std::string dir;
    std::atomic<bool> stop{false};
    std::atomic<long long> max{0};
    std::thread t;
};

template <typename T> std::vector<unsigned char> bytes_of(const T &rq) {
    const auto *p = reinterpret_cast<const unsigned char *>(&rq);
    return {p, p + sizeof rq};
}

template <typename T> T typed_request(uint32_t type, uint32_t task) {
    T rq{};
    const auto head = request(type, sizeof rq, task);
    std::memcpy(&rq, head.data(), head.size() < sizeof rq ? head.size() : sizeof rq);
    return rq;
}

std::vector<unsigned char> file_data(const std::string &path, int64_t offset, uint32_t length,
                                     const std::string &destn, uint32_t task = 500) {
    auto rq = typed_request<cd_file_data_rqst>(CD_RQST_GET_FILE_DATA, task);
    std::snprintf(rq.path, sizeof rq.path, "%s", path.c_str());
    rq.offset = offset;
    rq.length = length;
    std::snprintf(rq.destn, sizeof rq.destn, "%s", destn.c_str());
    rq.destn_size = 1048576;
    return bytes_of(rq);
}

std::vector<unsigned char> listing_request(const std::string &names, const std::string &destn, uint32_t size) {
    auto rq = typed_request<cd_dir_listing_rqst>(CD_RQST_GET_DIR_LISTING, 500);
    std::snprintf(rq.names_file, sizeof rq.names_file, "%s", names.c_str());
    std::snprintf(rq.destn, sizeof rq.destn, "%s", destn.c_str());
    rq.destn_size = size;
    return bytes_of(rq);
}

std::vector<unsigned char> path_request(uint32_t type, const std::string &path, uint32_t task = 500) {
    auto rq = typed_request<cd_path_rqst>(type, task);
    std::snprintf(rq.path, sizeof rq.path, "%s", path.c_str());
    return bytes_of(rq);
}

// 3000 messages no requester sends, their replies going to a queue nobody reads (it fills, and
// the sends fail): requests of unsupported types; or, mixed, foreign priorities and types, wrong
// kinds and lengths, unsupported types, refused paths and destinations.
void junk_flood(bool mixed) {
    for (int i = 0; i < 3000; ++i) {
        std::vector<unsigned char> m;
        long mtype = 1;
        switch (mixed ? i % 10 : 0) {
        case 0: m = request(1000u + static_cast<uint32_t>(i), 164, static_cast<uint32_t>(i)); break;
        case 1: m = request(CD_RQST_SYNC, 164, 1, CD_MSG_KIND_REPLY); break;
        case 2: m = request(CD_RQST_SYNC, 164, 1, 0, KVX_MSG_TYPE_SKM); break;
        case 3: m = request(CD_RQST_SYNC, 3000); break;
        case 4: m = request(CD_RQST_GET_FILE_DATA, 200); break;
        case 5: m = file_data("/etc/passwd", 0, 10, "/tmp/skmd/skmd_buf_1"); break;
        case 6: m = file_data("/etc/log/messages", 0, 10, "/tmp/skmd/skmd_job_stats"); break;
        case 7: m = path_request(CD_RQST_GET_FILE_STATS, "/etc/log/../x"); break;
        case 8: m = request(CD_RQST_SYNC, 164); mtype = 7; break;
        default: m = request(0, 164); break;
        }
        cd_msg h{};
        std::memcpy(&h, m.data(), std::min(m.size(), sizeof h));
        h.hdr.sender_key = KVX_QKEY_MCUCLI;
        std::memcpy(m.data(), &h, std::min(m.size(), sizeof h));
        ASSERT_TRUE(kvx_test::eventually([&] { return kvx_test::raw_send(CD_QKEY, mtype, m.data() + 4, m.size() - 4); }, 10s));
    }
}

class CdHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        web.start({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
        web.put("logs/messages", std::string(300000, 'm'));
        skmd_file("");  // skmd's directory, closed to other users
    }
    // Starts the daemon on the configuration (with env: its environment besides, such as a faster
    // clock), lets it verify the appliance, and takes its peak memory so far as the idle figure.
    // A daemon on a faster clock verifies the appliance at its first request instead: its health
    // check's 10 s would shrink with its clock.
    void start(bool clustered, const std::vector<std::string> &env = {}) {
        cfg.port = web.port;
        cfg.clustered = clustered;
        pid = start_daemon(cfg, nullptr, env);
        ASSERT_GT(pid, 0);
        if (!env.empty()) {
            idle_kb = status_kb(pid, "VmHWM");
            return;
        }
        ASSERT_TRUE(send(request(CD_RQST_DO_HEALTH_CHK, 164, 9998)));
        auto h = reply(kReplyKey, 15s);
        ASSERT_TRUE(h);
        ASSERT_EQ(0, head_of(*h).ret_code.get()) << "the appliance must pass before it is attacked";
        idle_kb = status_kb(pid, "VmHWM");
    }
    void stop() {
        if (pid > 0) kill(pid, SIGKILL);
        kvx_test::eventually([&] { return kill(pid, 0) != 0; }, 5s);
        pid = -1;
    }
    void TearDown() override { stop(); }
    appliance_web web;
    config cfg;
    pid_t pid = -1;
    long idle_kb = 0;
};

TEST_F(CdHostile, AttacksFailCleanlyAndStayBounded) {
    // A chunk buffer serves one request: one each.
    const std::string job_stats = "/tmp/skmd/skmd_job_stats", buf = skmd_buffer(), buf_past = skmd_buffer(),
                      buf_loop = skmd_buffer(), buf_400 = skmd_buffer(), buf_405 = skmd_buffer(),
                      buf_501 = skmd_buffer(), buf_short = skmd_buffer(), buf_cut = skmd_buffer(),
                      buf_back = skmd_buffer(), buf_list = skmd_buffer();
    const std::string listing = "/tmp/skmd/skmd_dst_file_list.Zz09aB", names = "/tmp/skmd/skmd_src_file_list.Qq12rS";
    make_core(web, "native.core", {"--chunks", "16,16,16"});
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE orvane [<!ENTITY a \"";
    for (int i = 0; i < 1000; ++i) bomb += "<x/>";
    bomb += "\"><!ENTITY b \"";
    for (int i = 0; i < 100; ++i) bomb += "&a;";
    bomb += "\">]><orvane>";
    while (bomb.size() < 480000) bomb += "&b;";
    bomb += "</orvane>";
    std::string flood = "<orvane>";
    while (flood.size() < 480000) flood += "<a/>";
    flood += "</orvane>";
    std::string missing;
    for (int i = 0; i < 50000; ++i) missing += "/etc/nothere/d" + std::to_string(i) + "/\n";
    // Answers nested far deeper than real ones (about 6): 100,000 start tags never closed (300 kB),
    // and a well-formed answer 72,000 deep.
    std::string unclosed = "<orvane>";
    for (int i = 0; i < 100000; ++i) unclosed += "<a>";
    std::string deep = "<orvane>";
    for (int i = 0; i < 72000; ++i) deep += "<a>";
    for (int i = 0; i < 72000; ++i) deep += "</a>";
    deep += "</orvane>";
    const bool root = geteuid() == 0;

    struct row {
        const char *name;
        bool clustered;
        std::string script;                            // the server's script
        std::function<void()> before;                  // files and mounts
        std::vector<unsigned char> rq;                 // the request (none: the junk flood)
        int code;                                      // its reply's code
        std::function<void(const cd_msg &, const std::vector<unsigned char> &)> check;
        std::chrono::milliseconds within = 10s;        // the reply comes within
        int junk = 0;                                  // no request: 1 the junk flood, 2 mixed
        size_t max_lines = 40;                         // log lines of the daemon
        long peak_kb = 0;                              // peak memory above idle at most (0: the usual bound)
        std::chrono::milliseconds sync_within = 10s;   // the sync after it is answered within
        std::vector<std::string> env = {};             // the daemon's environment besides
    };
    auto dorq = [](const std::string &element, const std::string &answer) {
        std::string j = "\"dorq\": {\"" + element + "\": \"";
        for (char c : answer) {
            if (c == '"' || c == '\\') j += '\\';
            j += c;
        }
        return j + "\"}";
    };
    auto count_of = [](const std::vector<unsigned char> &r) {
        cd_count_reply c{};
        std::memcpy(&c, r.data(), std::min(r.size(), sizeof c));
        return c.count.get();
    };
    const std::string silent_nodes =
        R"("node_ips": ["127.0.0.3", "127.0.0.4", "127.0.0.5"], "faults": [)"
        R"({"address": "127.0.0.3", "kind": "hang"}, {"address": "127.0.0.4", "kind": "hang"},)"
        R"({"address": "127.0.0.5", "kind": "hang"}])";
    // Nodes .3 .4 .5, all silent or .3 answering, and a read on the cluster host answered 404.
    auto nodes_back = [](bool three_silent) {
        return std::string(R"("node_ips": ["127.0.0.3", "127.0.0.4", "127.0.0.5"], "faults": [)") +
               (three_silent ? R"({"address": "127.0.0.3", "kind": "hang"}, )" : "") +
               R"({"address": "127.0.0.4", "kind": "hang"}, {"address": "127.0.0.5", "kind": "hang"},)"
               R"({"address": "127.0.0.2", "method": "GET", "path": "/qvi/node-1/etc/log/messages", "kind": "status", "status": 404}])";
    };
    // A read of 100 bytes whose range the node at addr served.
    auto served_by = [&](const std::string &addr) {
        return [&, addr](const cd_msg &, const std::vector<unsigned char> &r) {
            EXPECT_EQ(100, count_of(r));
            const auto reqs = web.requests();
            ASSERT_FALSE(reqs.empty());
            EXPECT_EQ(addr, reqs.back().local) << "read on the node found";
            EXPECT_EQ("206", reqs.back().answer);
        };
    };
    auto final_fault = [](const std::string &fault) {
        return R"("faults": [{"path": "/zw_admin/logs/messages", )" + fault + "}]";
    };
    const std::vector<std::string> rate10 = {"KVX_CLOCK_RATE=10"};
    // GETs of path the server got (a daemon on a faster clock verifies the appliance first).
    auto gets_of = [&](const std::string &path) {
        size_t n = 0;
        for (const auto &r : web.requests())
            if (r.method == "GET" && r.path == path) ++n;
        return n;
    };
    auto one_request = [&](const cd_msg &, const std::vector<unsigned char> &) {
        EXPECT_EQ(1u, web.requests().size()) << "one attempt";
    };
    const row rows[] = {
        {"a newline in a core path: the URL ends before it", false, "", nullptr,
         path_request(CD_RQST_VALIDATE_CORE, "/etc/crash/native.core\nzz"), CD_CORE_VALID,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             for (const auto &r : web.requests()) EXPECT_EQ(std::string::npos, r.path.find("zz")) << r.path;
         }},
        {"a newline in a missing core's path: one request, no retry", false, "", nullptr,
         path_request(CD_RQST_VALIDATE_CORE, "/etc/crash/gone\n/x"), CD_HTTP_404, nullptr},
        {"a 480 kB entity bomb for system-get-info", false, dorq("system-get-info", bomb), nullptr,
         request(CD_RQST_DO_HEALTH_CHK, 164), CD_PELOXI_NOT_PARSED,
         [](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_FALSE(kvx_test::syslog_grep("XML answer refused: entity declaration").empty());
         }},
        {"100000 start tags never closed for system-get-info", false, dorq("system-get-info", unclosed), nullptr,
         request(CD_RQST_DO_HEALTH_CHK, 164), CD_PELOXI_NOT_PARSED,
         [](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_FALSE(kvx_test::syslog_grep("XML answer refused: nested too deep").empty());
         },
         10s, 0, 40, 4096},
        {"a well-formed system-get-info answer 72000 deep", false, dorq("system-get-info", deep), nullptr,
         request(CD_RQST_DO_HEALTH_CHK, 164), CD_PELOXI_NOT_PARSED,
         [](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_FALSE(kvx_test::syslog_grep("XML answer refused: nested too deep").empty());
         },
         10s, 0, 40, 4096},
        {"120000 elements for system-get-info", false, dorq("system-get-info", flood), nullptr,
         request(CD_RQST_DO_HEALTH_CHK, 164), CD_PELOXI_NOT_PARSED,
         [](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_FALSE(kvx_test::syslog_grep("XML answer refused: too many elements").empty());
         }},
        {"an endless health page", false, R"("faults": [{"path": "/zw_admin/logs/", "kind": "endless"}])", nullptr,
         request(CD_RQST_DO_HEALTH_CHK, 164), CD_TIMEOUT, nullptr, 14000ms},
        {"an endless cluster index", true,
         R"("node_ips": ["127.0.0.2"], "faults": [{"path": "/qvi/", "kind": "endless"}])", nullptr,
         request(CD_RQST_DO_HEALTH_CHK, 164), 0,
         [](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_FALSE(kvx_test::syslog_grep("CD ret_code 48").empty());
         }},
        {"a range answered with the rest of the file", false,
         R"("faults": [{"path": "/zw_admin/logs/messages", "kind": "long_range"}])",
         nullptr, file_data("/etc/log/messages", 0, 100, buf),
         CD_NO_RANGE_SUPPORT,
         [&](const cd_msg &, const std::vector<unsigned char> &r) {
             EXPECT_EQ(0, count_of(r));
             EXPECT_EQ("", kvx_test::board_read(buf).value_or("<missing>"));
         }},
        // Answers that cannot improve are answered at once, not asked again 29 times a minute apart.
        {"a read past the end of a file", false, "", nullptr, file_data("/etc/log/messages", 1000000000, 100, buf_past),
         CD_HTTP_416,
         [&](const cd_msg &m, const std::vector<unsigned char> &r) {
             EXPECT_STREQ("HTTP error 416 - invalid range received", m.text);
             EXPECT_EQ(0, count_of(r));
             EXPECT_EQ(1u, web.requests().size());
         },
         3s},
        {"a range read into a redirect loop", false,
         R"("faults": [{"path": "/zw_admin/logs/messages", "kind": "redirect", "location": "/zw_admin/logs/messages"}])",
         nullptr, file_data("/etc/log/messages", 0, 100, buf_loop), CD_UNKNOWN_ERROR,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_EQ(1u + CD_MAX_REDIRECTS, web.requests().size()) << "one attempt";
         },
         3s},
        // Three node addresses that take the probe and never answer, then a configuration update:
        // the sync behind it waits one probe deadline, not a minute per address.
        {"three silent node addresses, then update_config and a sync", true,
         silent_nodes, [&] { ASSERT_TRUE(send(request(CD_RQST_UPDATE_CONFIG, 164, 4000))); }, request(CD_RQST_SYNC, 164, 4001), 0,
         nullptr, std::chrono::milliseconds(CD_PROBE_DEADLINE * 1000 + 3000)},
        // Six configuration updates while the listed nodes stay silent: the first one's search
        // finds none and stands for the others, so the sync behind them waits one probe
        // deadline, not one per update.
        {"three silent node addresses, then six update_config and a sync", true, silent_nodes,
         [&] {
             for (uint32_t task = 4100; task < 4106; ++task) ASSERT_TRUE(send(request(CD_RQST_UPDATE_CONFIG, 164, task)));
         },
         request(CD_RQST_SYNC, 164, 4106), 0,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             size_t probes = 0;
             for (const auto &r : web.requests())
                 if (r.local != "127.0.0.2") ++probes;
             EXPECT_LE(probes, 3u) << "the silent addresses are searched once";
         },
         20s},
        // Nodes .3 .4 .5 silent, .3 answering again from 15 s, a read every 10 s whose answer on
        // the cluster host fails over: each silent address stands on its own, so .3 is probed
        // again once its own hold ends and reached within 30 s of answering (the whole list used
        // to stand a minute after every search that ran out of time on one address: 226 s).
        {"a node that comes back", true, nodes_back(true),
         [&] {
             ASSERT_TRUE(send(request(CD_RQST_UPDATE_CONFIG, 164, 4300)));  // reads the list
             const auto t0 = std::chrono::steady_clock::now();
             std::chrono::steady_clock::time_point answering{}, reached{};
             auto next_read = t0;
             uint32_t task = 4310;
             std::vector<int32_t> codes;
             while (reached == std::chrono::steady_clock::time_point{} &&
                    std::chrono::steady_clock::now() - t0 < 90s) {
                 const auto now = std::chrono::steady_clock::now();
                 if (answering == std::chrono::steady_clock::time_point{} && now - t0 >= 15s) {
                     web.script(nodes_back(false));
                     answering = std::chrono::steady_clock::now();
                 }
                 if (now >= next_read) {
                     ASSERT_TRUE(send(file_data("/etc/log/messages", 0, 100, skmd_buffer(), task++)));
                     next_read += 10s;
                 }
                 if (const auto m = reply(kReplyKey, 100ms)) {
                     codes.push_back(head_of(*m).ret_code.get());
                     if (codes.back() == 0) reached = std::chrono::steady_clock::now();
                 }
             }
             ASSERT_NE(std::chrono::steady_clock::time_point{}, reached) << "127.0.0.3 never reached";
             const double after = std::chrono::duration<double>(reached - answering).count();
             std::printf("127.0.0.3 reached %.1f s after it answered, after %zu failed reads\n", after,
                         codes.size() - 1);
             EXPECT_LE(after, 30.0);
             for (size_t i = 0; i + 1 < codes.size(); ++i) EXPECT_EQ(CD_HTTP_404, codes[i]) << i;
         },
         file_data("/etc/log/messages", 0, 100, buf_back, 4399), 0,
         served_by("127.0.0.3"), 10s, 0, 40},
        // A new list [.5 silent, .4 good]: the configuration update finds .4, and the read after
        // it, whose host verification reads the list again, keeps .4 instead of waiting on .5.
        {"the changed list: .5 silent, .4 good", true,
         R"("node_ips": ["127.0.0.5", "127.0.0.4"], "faults": [{"address": "127.0.0.5", "kind": "hang"},)"
         R"({"address": "127.0.0.2", "method": "GET", "path": "/qvi/node-1/etc/log/messages", "kind": "status", "status": 404}])",
         [&] { ASSERT_TRUE(send(request(CD_RQST_UPDATE_CONFIG, 164, 4400))); },
         file_data("/etc/log/messages", 0, 100, buf_list, 4401), 0,
         served_by("127.0.0.4"), std::chrono::milliseconds(CD_PROBE_DEADLINE * 1000 + 5000)},
        // On a node, with the cluster host silent: six reads of missing files (anyone may post
        // them) each fail over towards the cluster host; the first one's probe finds it silent and
        // the others answer at once, so the sync behind them waits one probe deadline, not six.
        {"six failovers with a silent cluster host, then a sync", true,
         R"("node_ips": ["127.0.0.3"], "faults": [{"path": "/qvi/", "kind": "status", "status": 404}])",
         [&] {
             // The cluster index refused: the host verification moves to the node and stays there.
             // Then the node's index answers again, so a failover from it turns to the cluster host.
             ASSERT_TRUE(send(request(CD_RQST_UPDATE_CONFIG, 164, 4500)));
             ASSERT_TRUE(send(request(CD_RQST_DO_HEALTH_CHK, 164, 4501)));
             const auto h = reply(kReplyKey, 30s);
             ASSERT_TRUE(h);
             ASSERT_EQ(0, head_of(*h).ret_code.get());
             web.script(R"("node_ips": ["127.0.0.3"], "faults": [{"address": "127.0.0.2", "kind": "hang"}])");
             web.clear_requests();
             const auto t0 = std::chrono::steady_clock::now();
             for (uint32_t task = 4510; task < 4516; ++task)
                 ASSERT_TRUE(send(file_data("/etc/log/missing" + std::to_string(task), 0, 100, skmd_buffer(), task)));
             ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 4516)));
             std::vector<int32_t> codes;
             std::optional<std::vector<unsigned char>> m;
             while ((m = reply(kReplyKey, 30s)) && head_of(*m).task_id.get() != 4516)
                 codes.push_back(head_of(*m).ret_code.get());
             ASSERT_TRUE(m) << "no answer to the sync";
             const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
             std::printf("six failovers and a sync answered in %.1f s\n", took);
             EXPECT_LT(took, 20.0);
             EXPECT_EQ(std::vector<int32_t>(6, CD_HTTP_404), codes);
             size_t probes = 0;
             for (const auto &r : web.requests())
                 if (r.method == "POST" && r.local == "127.0.0.2" && r.body.find("system-get-version") != std::string::npos)
                     ++probes;
             EXPECT_EQ(1u, probes) << "the silent cluster host probed once";
         },
         request(CD_RQST_SYNC, 164, 4520), 0, nullptr, 5s},
        // Answers that cannot improve on a retry: the request is answered after one attempt, and
        // the sync behind it at once.
        {"a 400 for a range read", false, final_fault("\"kind\": \"status\", \"status\": 400"), nullptr,
         file_data("/etc/log/messages", 0, 100, buf_400), CD_HTTP_ERROR, one_request, 5s, 0, 40, 0, 5s},
        {"a 405 for a range read", false, final_fault("\"kind\": \"status\", \"status\": 405"), nullptr,
         file_data("/etc/log/messages", 0, 100, buf_405), CD_HTTP_ERROR, one_request, 5s, 0, 40, 0, 5s},
        {"a 501 for a range read", false, final_fault("\"kind\": \"status\", \"status\": 501"), nullptr,
         file_data("/etc/log/messages", 0, 100, buf_501), CD_HTTP_ERROR, one_request, 5s, 0, 40, 0, 5s},
        // A body cut short of its stated length (the connection closed mid-body): asked once more
        // after the pause (6 s on the daemon's clock ten times faster), so a web server that
        // restarted is served, and a faulty one costs one pause, not 29.
        {"a range read whose connection closes mid-body once", false,
         final_fault("\"kind\": \"short_range\", \"times\": 1"), nullptr,
         file_data("/etc/log/messages", 0, 100, buf_cut), 0,
         [&](const cd_msg &, const std::vector<unsigned char> &r) {
             EXPECT_EQ(2u, gets_of("/zw_admin/logs/messages")) << "the cut answer, then the whole one";
             EXPECT_EQ(100, count_of(r));
             EXPECT_EQ(std::string(100, 'm'), kvx_test::board_read(buf_cut).value_or("<missing>"));
             EXPECT_FALSE(kvx_test::syslog_grep("cut short of its stated length: asked once more after the pause").empty());
         },
         20s, 0, 40, 0, 5s, rate10},
        {"a range read whose connection always closes mid-body", false, final_fault("\"kind\": \"short_range\""),
         nullptr, file_data("/etc/log/messages", 0, 100, buf_short), CD_RECV_ERROR,
         [&](const cd_msg &, const std::vector<unsigned char> &r) {
             EXPECT_EQ(2u, gets_of("/zw_admin/logs/messages")) << "final on the second";
             EXPECT_EQ(0, count_of(r));
             EXPECT_EQ("", kvx_test::board_read(buf_short).value_or("<missing>")) << "the half chunk is not kept";
             EXPECT_FALSE(kvx_test::syslog_grep("cut short of its stated length 2 times: not asked again").empty());
         },
         20s, 0, 40, 0, 5s, rate10},
        // Only skmd's own files are filled: names anybody can guess, a hard link or another
        // user's file under an accepted name are refused and left as they were.
        {"a chunk into the old fixed name of a buffer", false, "", nullptr,
         file_data("/etc/log/messages", 0, 100, "/tmp/skmd/skmd_buf_1"), CD_BUF_OPEN,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_FALSE(kvx_test::board_exists("/tmp/skmd/skmd_buf_1")) << "made";
             EXPECT_TRUE(web.requests().empty());
         }},
        {"a hard link to another file under a buffer's name", false, "",
         [&] {
             kvx_test::board_write("/etc/linked", "keep");
             ASSERT_EQ(0, link(kvx_test::board("/etc/linked").c_str(), kvx_test::board("/tmp/skmd/skmd_buf.Hard01").c_str()));
         },
         file_data("/etc/log/messages", 0, 100, "/tmp/skmd/skmd_buf.Hard01"), CD_BUF_OPEN,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_EQ("keep", kvx_test::board_read("/etc/linked").value_or(""));
             EXPECT_TRUE(web.requests().empty());
         }},
        {"another user's file under a buffer's name", false, "",
         [&] {
             kvx_test::board_write("/tmp/skmd/skmd_buf.Other1", "keep");
             if (root) {
                 ASSERT_EQ(0, chown(kvx_test::board("/tmp/skmd/skmd_buf.Other1").c_str(), 65534, 65534));
             }
         },
         file_data("/etc/log/messages", 0, 100, "/tmp/skmd/skmd_buf.Other1"), root ? CD_BUF_OPEN : 0,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             if (root) {
                 EXPECT_EQ("keep", kvx_test::board_read("/tmp/skmd/skmd_buf.Other1").value_or(""));
             }
         }},
        {"skmd's job statistics as a destination", false, "",
         [&] { kvx_test::board_write(job_stats, "Ping_rate 60\n"); },
         file_data("/etc/log/nothere", 0, 100, job_stats), CD_BUF_OPEN,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_EQ("Ping_rate 60\n", kvx_test::board_read(job_stats).value_or(""));
             EXPECT_TRUE(web.requests().empty());
         }},
        {"a listing file skmd never made as a chunk destination", false, "",
         [&] { unlink(kvx_test::board(listing).c_str()); }, file_data("/etc/log/messages", 0, 100, listing),
         CD_BUF_OPEN, [&](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_FALSE(kvx_test::board_exists(listing)) << "made";
         }},
        {"an offset of 2^63 - 10", false, "", nullptr,
         file_data("/etc/log/messages", INT64_MAX - 9, 1048576, buf), CD_INVALID_PARAMS, nullptr},
        {"50000 missing directories in a listing of at most 1000 bytes", false, "",
         [&] {
             kvx_test::board_write(names, missing);
             kvx_test::board_write(listing, "");
         },
         listing_request(names, listing, 1000),
         CD_BUF_SPACE,
         [&](const cd_msg &, const std::vector<unsigned char> &r) {
             const size_t size = kvx_test::board_read(listing).value_or("").size();
             EXPECT_LE(size, 1000u);
             EXPECT_EQ(static_cast<int32_t>(size), count_of(r));
         }},
        {"a listing into skmd's job statistics", false, "",
         [&] {
             kvx_test::board_write(names, "/etc/log/\n");
             kvx_test::board_write(job_stats, "Ping_rate 60\n");
         },
         listing_request(names, job_stats, 1048576),
         CD_BUF_OPEN,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_EQ("Ping_rate 60\n", kvx_test::board_read(job_stats).value_or(""));
         }},
        {"a full disk under the chunk buffer", false, "",
         [&] {
             ASSERT_EQ(0, mount("tmpfs", kvx_test::board("/tmp/skmd").c_str(), "tmpfs", 0, "size=64k,mode=0700"))
                 << std::strerror(errno);
             kvx_test::board_write("/tmp/skmd/skmd_buf.Full01", "");
         },
         file_data("/etc/log/messages", 0, 300000, "/tmp/skmd/skmd_buf.Full01"), CD_FILE_WRITE,
         [&](const cd_msg &, const std::vector<unsigned char> &) {
             EXPECT_EQ("", kvx_test::board_read("/tmp/skmd/skmd_buf.Full01").value_or("<missing>"))
                 << "the disk is given back";
             umount(kvx_test::board("/tmp/skmd").c_str());
         }},
        {"3000 requests of unsupported types", false, "", nullptr, {}, 0, nullptr, 10s, 1, 40},
        // A few lines for each kind of refusal (3000 messages unbounded: over 12000).
        {"3000 junk messages of every kind", false, "", nullptr, {}, 0, nullptr, 10s, 2, 160},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        web.script(r.clustered ? R"("node_ips": ["127.0.0.2"])" : "");
        start(r.clustered, r.env);
        if (HasFatalFailure()) return;
        web.script(r.script);
        if (r.before) r.before();
        web.clear_requests();
        kvx_test::syslog_clear();
        dir_watch tmp(kvx_test::board(CD_TMP_DIR));
        double answered_s = 0;
        if (r.junk != 0) {
            junk_flood(r.junk == 2);
        } else {
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(send(r.rq));
            auto m = reply(kReplyKey, 30s);
            ASSERT_TRUE(m);
            answered_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (head_of(*m).rqst_type.get() != CD_RQST_VALIDATE_CORE || r.code != CD_CORE_VALID) {
                EXPECT_LT(std::chrono::steady_clock::now() - t0, r.within);
            }
            EXPECT_EQ(r.code, head_of(*m).ret_code.get());
            if (r.check) r.check(head_of(*m), *m);
        }
        // The daemon answers at once afterwards, and held little while it was attacked.
        const auto t1 = std::chrono::steady_clock::now();
        ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 4242)));
        std::optional<std::vector<unsigned char>> sync;
        while ((sync = reply(kReplyKey, 10s)) && head_of(*sync).task_id.get() != 4242) {
        }
        ASSERT_TRUE(sync) << "no answer to a sync";
        EXPECT_LT(std::chrono::steady_clock::now() - t1, r.sync_within);
        const long peak = status_kb(pid, "VmHWM");
        // A sanitized daemon keeps shadow memory and redzones for every allocation besides.
        const long bound_kb = r.peak_kb != 0 ? r.peak_kb : sanitized(pid) ? 64 * 1024 : 16 * 1024;
        EXPECT_LE(peak - idle_kb, bound_kb) << "idle " << idle_kb << " kB, peak " << peak << " kB";
        EXPECT_LE(tmp.max.load(), 1048576) << "bytes under /tmp/diagfetchd";
        size_t lines = 0;
        for (const auto &l : kvx_test::syslog_lines()) {
            if (l.pid != pid) continue;
            ++lines;
            if (r.junk != 0) {
                EXPECT_EQ(std::string::npos, l.text.find(" times)")) << "written as it stands: " << l.text;
            }
        }
        EXPECT_LE(lines, r.max_lines) << "log lines";
        std::printf("%-64s answered in %.1f s, peak +%ld kB, tmp %lld B, %zu lines\n", r.name, answered_s,
                    peak - idle_kb, tmp.max.load(), lines);
        stop();
    }
}

}  // namespace

