// Shared fixtures of the microcontroller tests: the board models served on a thread of the test
// process (the descriptor shim is linked in), a fake clock that records every sleep, and readers
// of the event-log records and replies the library sends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcucli/agent.h"
#include "sim/hw/sim_hw.h"

namespace mcu_test {

// Sleeps the library asked for, in milliseconds (sub-millisecond waits count as 0).
struct fake_clock_state {
    long long mono_ns = 1'000'000'000LL;
    time_t wall = 1700000000;
    std::vector<long long> sleeps_ms;
};
extern fake_clock_state fake;
void install_fake_clock();
void remove_fake_clock();
// Sleeps of at least 1 ms, in order.
std::vector<long long> long_sleeps();

// The board, served from this process under KVX_ROOT.
std::unique_ptr<sim_hw::board> start_board();

// One event-log record from key 7 (the library sends them there); nullopt after timeout.
std::optional<sel_record> next_sel(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
std::vector<sel_record> all_sel();

// An agent_rsp waiting on key for pid.
std::optional<agent_rsp> next_rsp(int key, pid_t pid, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// A request as a client would send it, with a good checksum.
agent_req make_req(uint32_t type, int code, int hi, int lo, int key = KVX_QKEY_MCUCLI, pid_t pid = 4242);

// Lines of the transaction log that start with prefix.
std::vector<std::string> log_lines(sim_hw::board &hw, const std::string &prefix);

}  // namespace mcu_test
