// What the node-exec tests share: the board (environment tool, configuration, statistics
// record), the scripted telnet appliance on a loopback port, its journal, and a clock that
// records every sleep and moves the monotonic clock by it: short sleeps (the reads' waits) last
// their real time unless a test shortens them, longer ones (retry delays) none.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <unistd.h>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/kvx_clock.h"
#include "hostexecd/ne_msg.h"
#include "tests/harness/kvx_testsupport.h"

namespace ne_test {

using namespace std::chrono_literals;

inline constexpr int kPort = 2323;
inline constexpr const char *kPassword = "s3cr3t-Pw";

// ---- the recording clock ----

// The monotonic clock moves only by the sleeps (so a wait computes exactly the time it was
// given, however loaded the machine); the wall clock is the host's.
struct clock_state {
    std::vector<long> sleeps_ms;
    long long mono_ms = 1000000;
    // Real time a short sleep lasts: the full wait, so a loaded machine gets the daemon's own
    // patience; tests that run a stage into its pass limit make it 1 ms.
    long short_real_ms = 10;
};
inline clock_state clk;

inline const kvx_clock_ops recording_clock = {
    [](struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); },
    [](struct timespec *ts) {
        ts->tv_sec = clk.mono_ms / 1000;
        ts->tv_nsec = (clk.mono_ms % 1000) * 1000000;
        return 0;
    },
    [](const struct timespec *req, struct timespec *) {
        const long ms = req->tv_sec * 1000 + req->tv_nsec / 1000000;
        clk.sleeps_ms.push_back(ms);
        clk.mono_ms += ms;
        if (ms <= 20) {
            struct timespec real {0, std::min<long>(ms, clk.short_real_ms) * 1000000};
            nanosleep(&real, nullptr);
        }
        return 0;
    },
    [](const struct timespec *) { return -1; },
};

inline size_t sleeps_of(long ms) {
    size_t n = 0;
    for (long s : clk.sleeps_ms) n += s == ms ? 1 : 0;
    return n;
}

// ---- board ----

inline void prepare_board() {
    kvx_test::board_mkdir("/tmp");
    kvx_test::board_mkdir("/mnt/logs/etc");
    kvx_test::board_mkdir("/var/run");
    kvx_test::board_mkdir("/usr/local/bin");
    kvx_test::board_write("/proc/kvx/ne", std::string(sizeof(ne_stats), '\0'));
    kvx_test::board_write("/sim/fw_env", "serial#=KVX0123456789\nethaddr=00:a0:b8:3c:5d:7e\n");
    ASSERT_EQ(0, symlink(kvx_test::bin("fw_printenv").c_str(),
                         kvx_test::board("/usr/local/bin/fw_printenv").c_str()));
}

// Stores settings through the telnet-keys tool ("--policy", "no", ...).
inline void store_keys(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kvx_test::bin("sim_telnet_keys")};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = kvx_test::run(argv);
    ASSERT_EQ(0, r.exit_code()) << r.err;
}

// A whole good configuration for the appliance on kPort.
inline void store_config(int cfg_id = 7) {
    store_keys({"--host", "127.0.0.1", "--port", std::to_string(kPort), "--user", "root",
                "--password", kPassword, "--policy", "yes", "--cfg-id", std::to_string(cfg_id),
                "--system-id", "1234567", "--host-name", "london"});
}

// ---- the appliance ----

inline std::string work() { return std::getenv("KVX_TEST_WORK"); }
inline std::string config_path() { return work() + "/appliance.json"; }
inline std::string journal_path() { return work() + "/appliance.journal"; }

// The appliance's settings for the next connections (a JSON object's members).
inline void appliance_config(const std::string &members) {
    std::string all = "{\"password\": \"" + std::string(kPassword) + "\"";
    if (!members.empty()) all += ", " + members;
    all += "}";
    const std::string tmp = config_path() + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(all.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(0, std::rename(tmp.c_str(), config_path().c_str()));
}

inline kvx_test::process start_appliance(int port = kPort) {
    const std::string ready = work() + "/appliance.ready";
    std::remove(ready.c_str());  // left by an appliance started earlier in this sandbox
    auto p = kvx_test::spawn({"/usr/bin/python3",
                              KVX_SOURCE_DIR "/sim/appliance_telnet/appliance_telnet.py",
                              "--port", std::to_string(port), "--config", config_path(),
                              "--journal", journal_path(), "--ready", ready},
                             {}, work() + "/appliance.out", work() + "/appliance.out");
    EXPECT_GT(p.pid, 0);
    EXPECT_TRUE(kvx_test::eventually([&] { return access(ready.c_str(), F_OK) == 0; }, 20s))
        << "the appliance did not come up";
    return p;
}

// The journal's lines, in order.
inline std::vector<std::string> journal() {
    std::vector<std::string> lines;
    std::ifstream in(journal_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of a string member of one journal line ("" when absent), its escapes undone.
inline std::string member(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\": \"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    std::string value;
    for (size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char c = line[++i];
            value += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            value += line[i];
        }
    }
    return value;
}

// Journal entries of one event (their lines).
inline std::vector<std::string> events(const std::string &event) {
    std::vector<std::string> out;
    for (const auto &line : journal()) {
        if (member(line, "event") == event) out.push_back(line);
    }
    return out;
}

// Waits until the appliance has seen every connection end, so the journal is complete.
inline void settled() {
    EXPECT_TRUE(kvx_test::eventually(
        [] { return events("close").size() == events("connect").size(); }, 10s));
}

// The option sequences the client sent after its nine-byte opening, as hex.
inline std::vector<std::string> client_answers() {
    std::vector<std::string> out;
    for (const auto &line : events("options")) out.push_back(member(line, "hex"));
    if (out.size() >= 3) out.erase(out.begin(), out.begin() + 3);
    return out;
}

// The non-empty lines typed on the appliance.
inline std::vector<std::string> typed() {
    std::vector<std::string> out;
    for (const auto &line : events("command")) {
        const std::string l = member(line, "line");
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// ---- records ----

inline uint32_t word_at(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A counter of /proc/kvx/ne by index.
inline uint32_t counter(int index) {
    const std::string r = kvx_test::board_read("/proc/kvx/ne").value_or("");
    if (r.size() != sizeof(ne_stats)) return 0xdeadbeef;
    return word_at(reinterpret_cast<const unsigned char *>(r.data()) + index * 8);
}

// A request as the board lays it out.
inline ne_msg_buf request(int command, const std::string &data = "", int reply_key = 27,
                          int seq = 42) {
    ne_msg_buf b{};
    b.msg.hdr.priority = 1;
    b.msg.hdr.type = KVX_MSG_TYPE_NE;
    b.msg.hdr.pid = 4321;
    b.msg.hdr.sender_key = static_cast<uint32_t>(reply_key);
    b.msg.seq = seq;
    b.msg.msg_type = NE_MSG_REQUEST;
    b.msg.command = command;
    std::memcpy(b.msg.data, data.data(), std::min<size_t>(data.size(), NE_DATA_MAX));
    b.msg.data_len = static_cast<int32_t>(data.size());
    b.msg.hdr.size = static_cast<uint32_t>(NE_HEAD_SIZE - 4 + data.size());
    return b;
}

inline bool post(const ne_msg_buf &b) {
    return kvx_test::raw_send_record(KVX_QKEY_HOSTEXECD, &b, b.msg.hdr.size + 4);
}

// A reply read back: the body after the priority word laid into a record.
struct reply {
    size_t size = 0;  // bytes after the priority word
    ne_msg_buf m{};
};

inline std::optional<reply> read_reply(int key = 27, std::chrono::milliseconds wait = 5000ms) {
    auto raw = kvx_test::raw_recv(key, wait);
    if (!raw) return std::nullopt;
    reply r;
    r.size = raw->body.size();
    const int32_t prio = static_cast<int32_t>(raw->mtype);
    r.m.msg.hdr.priority = prio;
    std::memcpy(reinterpret_cast<unsigned char *>(&r.m) + 4, raw->body.data(),
                std::min(raw->body.size(), sizeof r.m - 4));
    return r;
}

}  // namespace ne_test
