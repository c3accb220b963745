// Shared pieces of the link daemons' tests: a pty line with the simulated appliance on its
// master side and /dev/ttyS0 of the board root pointing at its slave, the daemons started in
// the foreground, their statistics records and the packets that arrive on queues.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <unistd.h>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/kvx_be.h"
#include "link/link_stats.h"
#include "sim/appliance/sim_appliance.h"
#include "tests/harness/kvx_testsupport.h"

namespace link_test {

using namespace std::chrono_literals;
using bytes = std::vector<unsigned char>;

class line_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_test::board_mkdir("/proc/kvx");
        kvx_test::board_mkdir("/var/run");
        kvx_test::board_mkdir("/dev");
        ASSERT_EQ(0, sim_link_open(line, kvx_test::board("/dev/ttyS0"))) << std::strerror(errno);
    }
    void TearDown() override {
        for (auto &p : daemons) p.stop();
        sim_link_close(line);
    }

    // Starts a link daemon in the foreground with args and waits until it has logged its start.
    kvx_test::process &start(const std::string &name, std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {kvx_test::bin(name), "-f"};
        argv.insert(argv.end(), args.begin(), args.end());
        daemons.push_back(kvx_test::spawn(argv));
        EXPECT_TRUE(kvx_test::wait_syslog(name + " started")) << name << " did not start";
        return daemons.back();
    }

    void send_raw(const bytes &b) { ASSERT_EQ(0, sim_write_bytes(line, b.data(), b.size())); }
    void send_full(int dest, const bytes &payload) {
        ASSERT_EQ(0, sim_send_full(line, dest, payload.data(), payload.size()));
    }

    // Exactly n bytes from the module's side of the line, or fewer after the time-out.
    bytes line_bytes(size_t n, std::chrono::milliseconds timeout = 5s) {
        bytes got;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            struct pollfd pfd {line.master, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            unsigned char buf[4096];
            const ssize_t r = read(line.master, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    sim_link line;
    std::vector<kvx_test::process> daemons;
};

// A statistics record as the daemon last wrote it.
template <typename Record>
std::optional<Record> read_record(const std::string &board_path) {
    auto text = kvx_test::board_read(board_path);
    if (!text || text->size() != sizeof(Record)) return std::nullopt;
    Record r;
    std::memcpy(&r, text->data(), sizeof r);
    return r;
}

inline std::optional<linkd_reader_stats> reader_record() {
    return read_record<linkd_reader_stats>("/proc/kvx/linkd_reader");
}
inline std::optional<linkd_writer_stats> writer_record() {
    return read_record<linkd_writer_stats>("/proc/kvx/linkd_writer");
}

// A link_msg taken off a queue.
struct queued_packet {
    long mtype = 0;
    uint32_t type = 0, pid = 0, sender_key = 0, size = 0;
    int dest = 0, console_tag = 0;
    bytes payload;
};

inline std::optional<queued_packet> take_packet(int key, std::chrono::milliseconds timeout = 5s) {
    auto m = kvx_test::raw_recv(key, timeout);
    if (!m || m->body.size() < 20) return std::nullopt;
    queued_packet p;
    p.mtype = m->mtype;
    auto word = [&](size_t at) {
        be32 w;
        std::memcpy(&w, m->body.data() + at, 4);
        return static_cast<uint32_t>(w);
    };
    p.type = word(0);
    p.pid = word(4);
    p.sender_key = word(8);
    p.size = word(12);
    p.dest = m->body[16];
    p.console_tag = m->body[17];
    p.payload.assign(m->body.begin() + 20, m->body.end());
    return p;
}

// A link_msg in the board's layout, for queue key 1.
inline bytes link_msg_record(int dest, const bytes &payload, int size_field = -1) {
    bytes r(24 + payload.size());
    const bei32 priority = 1;
    const be32 type = 2, zero = 0;
    const be32 size = static_cast<uint32_t>(size_field < 0 ? static_cast<int>(payload.size()) + 20
                                                           : size_field);
    std::memcpy(r.data(), &priority, 4);
    std::memcpy(r.data() + 4, &type, 4);
    std::memcpy(r.data() + 8, &zero, 4);
    std::memcpy(r.data() + 12, &zero, 4);
    std::memcpy(r.data() + 16, &size, 4);
    r[20] = static_cast<unsigned char>(dest);
    if (!payload.empty()) std::memcpy(r.data() + 24, payload.data(), payload.size());
    return r;
}

}  // namespace link_test
