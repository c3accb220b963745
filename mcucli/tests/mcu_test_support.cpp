/*
 * Lets tests run the library without real waiting and read back what it put on the message queues.
 * The clock state is one global: install_fake_clock resets it and hands over the function table,
 * fake_sleep advances it and notes the wait, and long_sleeps filters those notes. next_sel and
 * next_rsp rebuild structs from raw message bodies, and all_sel repeats next_sel until nothing is
 * left. Unread records stay in next_sel between calls, so a test that wants only new ones must
 * drain the old first.
 */
#include "mcucli/tests/mcu_test_support.h"

#include <cstring>

#include "common/kvx_clock.h"
#include "tests/harness/kvx_testsupport.h"

namespace mcu_test {

fake_clock_state fake;

namespace {

int fake_wall(struct timespec *ts) {
    ts->tv_sec = fake.wall;
    ts->tv_nsec = 0;
    return 0;
}
int fake_mono(struct timespec *ts) {
    ts->tv_sec = static_cast<time_t>(fake.mono_ns / 1'000'000'000LL);
    ts->tv_nsec = static_cast<long>(fake.mono_ns % 1'000'000'000LL);
    return 0;
}
// Returns at once. Wall time gains only the whole seconds of each call: two 600 ms sleeps move
// mono_ns by 1.2 s and leave wall unchanged.
int fake_sleep(const struct timespec *req, struct timespec *rem) {
    const long long ns = req->tv_sec * 1'000'000'000LL + req->tv_nsec;
    fake.mono_ns += ns;
    fake.wall += static_cast<time_t>(ns / 1'000'000'000LL);
    fake.sleeps_ms.push_back(ns / 1'000'000LL);
    if (rem != nullptr) *rem = {0, 0};
    return 0;
}
int fake_set(const struct timespec *) { return -1; }
const kvx_clock_ops kFake = {fake_wall, fake_mono, fake_sleep, fake_set};

}  // namespace

void install_fake_clock() {
    fake = fake_clock_state{};
    kvx_clock_install(&kFake);
}
void remove_fake_clock() { kvx_clock_install(nullptr); }

std::vector<long long> long_sleeps() {
    std::vector<long long> out;
    for (long long ms : fake.sleeps_ms) {
        if (ms >= 1) out.push_back(ms);
    }
    return out;
}

std::unique_ptr<sim_hw::board> start_board() {
    auto hw = std::make_unique<sim_hw::board>(kvx_test::board_root());
    if (!hw->start()) return nullptr;
    return hw;
}

std::optional<sel_record> next_sel(std::chrono::milliseconds timeout) {
    static std::vector<sel_record> pending;
    if (pending.empty()) {
        const auto m = kvx_test::raw_recv(KVX_QKEY_EVLOGD, timeout);
        if (!m) return std::nullopt;
        // body: the header after the priority word (16 bytes), the count, then the records.
        if (m->body.size() < 20) return std::nullopt;
        // The count is big-endian. The loop also stops at the end of the body, so a count of 3
        // with room for two records yields two.
        int32_t count = 0;
        for (int i = 0; i < 4; ++i) count = (count << 8) | m->body[16 + i];
        for (int32_t i = 0; i < count && 20 + (i + 1) * sizeof(sel_record) <= m->body.size(); ++i) {
            sel_record r;
            std::memcpy(&r, m->body.data() + 20 + i * sizeof(sel_record), sizeof(r));
            pending.push_back(r);
        }
    }
    if (pending.empty()) return std::nullopt;
    const sel_record r = pending.front();
    pending.erase(pending.begin());
    return r;
}

std::vector<sel_record> all_sel() {
    std::vector<sel_record> out;
    while (auto r = next_sel()) out.push_back(*r);
    return out;
}

std::optional<agent_rsp> next_rsp(int key, pid_t pid, std::chrono::milliseconds timeout) {
    const auto m = kvx_test::raw_recv(key, timeout, pid);
    // The priority word travels as the message type, so the body is four bytes short of the struct
    // and is copied in behind it.
    if (!m || m->body.size() != sizeof(agent_rsp) - 4) return std::nullopt;
    agent_rsp r{};
    r.hdr.priority = static_cast<int32_t>(m->mtype);
    std::memcpy(reinterpret_cast<unsigned char *>(&r) + 4, m->body.data(), m->body.size());
    return r;
}

agent_req make_req(uint32_t type, int code, int hi, int lo, int key, pid_t pid) {
    agent_req r{};
    r.hdr.priority = 1;
    r.hdr.type = type;
    r.hdr.pid = pid;
    r.hdr.sender_key = static_cast<uint32_t>(key);
    r.hdr.size = 20;
    r.code = static_cast<uint8_t>(code);
    r.par_hi = static_cast<uint8_t>(hi);
    r.par_lo = static_cast<uint8_t>(lo);
    // Covers code, par_hi and par_lo, so it must come after all three are set.
    r.checksum = agent_checksum(&r.code, 3);
    return r;
}

std::vector<std::string> log_lines(sim_hw::board &hw, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &l : hw.log()) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

}  // namespace mcu_test
