// What the heartbeat and event-relay tests share: a fake wall clock that records what would be
// set, readers of the messages that leave for the event log (key 7) and the appliance (key 1),
// and packet senders that stand in for the link reader.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "common/kvx_sel.h"
#include "tests/harness/kvx_testsupport.h"

namespace beat_test {

// ---- fake wall clock ----

// The wall clock stands at `wall` until a test or a sleep moves it; setting it is recorded and,
// when set_fails, refused with EPERM as on a board without the right.
struct fake_clock_state {
    time_t wall = 1700000000;
    bool set_fails = false;
    std::vector<time_t> set_calls;
    std::vector<time_t> sleeps;
    // Called after every sleep with the number of sleeps so far.
    void (*after_sleep)(size_t count) = nullptr;
};
inline fake_clock_state fake;

inline const kvx_clock_ops fake_ops = {
    [](struct timespec *ts) {
        ts->tv_sec = fake.wall;
        ts->tv_nsec = 0;
        return 0;
    },
    [](struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); },
    [](const struct timespec *req, struct timespec *) {
        fake.sleeps.push_back(req->tv_sec);
        fake.wall += req->tv_sec;
        if (fake.after_sleep != nullptr) fake.after_sleep(fake.sleeps.size());
        return 0;
    },
    [](const struct timespec *ts) {
        if (fake.set_fails) {
            errno = EPERM;
            return -1;
        }
        fake.set_calls.push_back(ts->tv_sec);
        fake.wall = ts->tv_sec;
        return 0;
    },
};

// Installs a fresh fake clock standing at wall.
inline void install_fake_clock(time_t wall) {
    fake = fake_clock_state{};
    fake.wall = wall;
    kvx_clock_install(&fake_ops);
}

// ---- bytes ----

inline uint32_t word_at(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t half_at(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline std::string hex(const void *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// ---- event-log messages (key 7) ----

// One record of a message to the event-log daemon, with the message's priority.
struct sel_sent {
    long priority = 0;
    int32_t count = 0;
    std::vector<unsigned char> record;  // the first record's 60 bytes

    uint32_t time() const { return word_at(record.data()); }
    uint32_t severity() const { return word_at(record.data() + 4); }
    uint16_t source() const { return half_at(record.data() + 8); }
    uint16_t type() const { return half_at(record.data() + 10); }
    uint32_t word(size_t record_offset) const { return word_at(record.data() + record_offset); }
};

// The next message on key 7, checked to be a one-record sel_msg; nullopt when none comes.
inline std::optional<sel_sent> next_sel(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    auto raw = kvx_test::raw_recv(KVX_QKEY_EVLOGD, timeout);
    if (!raw) return std::nullopt;
    sel_sent s;
    s.priority = raw->mtype;
    // Body: the header after its priority word (16 bytes), the count, the record.
    EXPECT_EQ(80u, raw->body.size()) << "one record per message";
    if (raw->body.size() < 80) return std::nullopt;
    EXPECT_EQ(KVX_MSG_TYPE_SEL, word_at(raw->body.data()));
    EXPECT_EQ(80u, word_at(raw->body.data() + 12)) << "size field";
    s.count = static_cast<int32_t>(word_at(raw->body.data() + 16));
    s.record.assign(raw->body.begin() + 20, raw->body.begin() + 80);
    return s;
}

// Every message waiting on key 7 now.
inline std::vector<sel_sent> drain_sel() {
    std::vector<sel_sent> out;
    while (auto s = next_sel(std::chrono::milliseconds(0))) out.push_back(*s);
    return out;
}

// ---- packets ----

// A packet from the appliance as the link reader queues it on key.
inline bool send_packet(int key, const void *payload, size_t len) {
    std::vector<unsigned char> msg(KVX_PKT_HDR_SIZE + len, 0);
    link_msg m{};
    m.hdr.priority = 1;
    m.hdr.type = KVX_MSG_TYPE_PKT;
    m.hdr.size = static_cast<uint32_t>(len + 20);
    m.dest = static_cast<uint8_t>(key);
    std::memcpy(msg.data(), &m, KVX_PKT_HDR_SIZE);
    if (len > 0) std::memcpy(msg.data() + KVX_PKT_HDR_SIZE, payload, len);
    return kvx_test::raw_send_record(key, msg.data(), msg.size());
}

// A packet toward the appliance as it waits on key 1 for the link writer.
struct pkt_sent {
    int dest = -1;
    std::vector<unsigned char> payload;
};
inline std::optional<pkt_sent> next_link_packet(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    auto raw = kvx_test::raw_recv(KVX_QKEY_LINKD, timeout);
    if (!raw) return std::nullopt;
    EXPECT_EQ(1, raw->mtype);
    if (raw->body.size() < 20) return std::nullopt;
    EXPECT_EQ(KVX_MSG_TYPE_PKT, word_at(raw->body.data()));
    EXPECT_EQ(raw->body.size(), word_at(raw->body.data() + 12)) << "size field";
    pkt_sent p;
    p.dest = raw->body[16];
    p.payload.assign(raw->body.begin() + 20, raw->body.end());
    return p;
}

// ---- processes ----

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Field 3 of /proc/<pid>/stat: 'S' while the process waits (on its queue, in a sleep).
inline char proc_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Whether sig waits to be taken by the process.
inline bool signal_pending(pid_t pid, int sig) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    const unsigned long long bit = 1ULL << (sig - 1);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
        }
    }
    return false;
}

// ctime text of t, as the daemons log it.
inline std::string ctime_of(time_t t) {
    char buf[64];
    return ctime_r(&t, buf) != nullptr ? buf : "";
}

}  // namespace beat_test
