// The agent part of the library, daemon and client side, against the board models with a fake
// clock: event decoding, the FIFO drain, request service, retries and waits, the client's wait.
#include <chrono>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "mcucli/agent.h"
#include "mcucli/tests/mcu_test_support.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;
using namespace mcu_test;

namespace {

uint16_t word_of(const sel_record &r) { return static_cast<uint16_t>(r.data[2] << 8 | r.data[3]); }

// A child process acting as the daemon for one request: it waits up to a minute for the request
// on key 4 (a loaded machine may be slow to send it), hands it to act and ends.
template <typename Act>
pid_t answer_one_request(Act act) {
    const pid_t child = fork();
    if (child != 0) return child;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        auto m = kvx_test::raw_recv(KVX_QKEY_MCUD, 10ms);
        if (!m) continue;
        agent_req q{};
        q.hdr.priority = static_cast<int32_t>(m->mtype);
        std::memcpy(reinterpret_cast<unsigned char *>(&q) + 4, m->body.data(), std::min<size_t>(20, m->body.size()));
        act(q);
        _exit(0);
    }
    _exit(1);
}

// A living process of another program (sleep), once it runs as that program; -1 when it did not.
pid_t start_other_program() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "120", static_cast<char *>(nullptr));
        _exit(127);
    }
    const bool running = kvx_test::eventually([pid] {
        std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(f, name);
        return name == "sleep";
    });
    return running ? pid : -1;
}

class Agent : public ::testing::Test {
protected:
    std::unique_ptr<sim_hw::board> hw;
    void SetUp() override {
        install_fake_clock();
        kvx_log_limits_restart();  // each case counts its own lines
        hw = start_board();
        ASSERT_NE(nullptr, hw);
    }
    void TearDown() override {
        hw.reset();
        remove_fake_clock();
    }
    // Identity of the modelled agent, then agent_init.
    void init(uint8_t id, uint8_t supplies = 2, uint8_t format = 1) {
        hw->with([&](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) {
            a.id = id;
            a.supplies = supplies;
            a.format = format;
            a.supply_status.assign(supplies, 0);
            for (int i = 0; i < supplies; ++i) a.supply_status[i] = static_cast<uint8_t>(0x80 | i);
        });
        ASSERT_EQ(0, agent_init());
        // The state dump of the start comes back through the FIFO; these tests push their own.
        hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.fifo.clear(); });
        all_sel();
        hw->clear_log();
        fake.sleeps_ms.clear();
    }
    agent_rsp serve(int code, int hi = 0, int lo = 0) {
        agent_api(make_req(KVX_MSG_TYPE_AGENT, code, hi, lo));
        auto r = next_rsp(KVX_QKEY_MCUCLI, 4242);
        EXPECT_TRUE(r.has_value());
        return r.value_or(agent_rsp{});
    }
};

TEST_F(Agent, InitCachesIdentityAndSelectsTables) {
    init(0x86, 0x82, 2);
    EXPECT_EQ(0x86, agent_info_cache.id);
    EXPECT_EQ(2, agent_info_cache.ps_count) << "supply count kept with bit 7 cleared";
    EXPECT_EQ(agent_cmds_fmt2, agent_cmd_list);
    EXPECT_EQ(74, agent_table_len(agent_event_list));
    EXPECT_EQ(56, agent_table_len(agent_regs_86));
    EXPECT_EQ(34, agent_table_len(agent_events_51));
    EXPECT_EQ(32, agent_table_len(agent_events_99));
    EXPECT_EQ(34, agent_table_len(agent_events_4b));
}

TEST_F(Agent, InitDisablesPolledSensorsOfAgent86) {
    hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.id = 0x86; });
    ASSERT_EQ(0, agent_init());
    const auto writes = log_lines(*hw, "write 0x57");
    const std::vector<std::string> want = {
        "write 0x57 16e9", "write 0x57 17e8", "write 0x57 1ae500ff22dd", "write 0x57 1ae500ff23dc",
        "write 0x57 1ae500ff24db", "write 0x57 1ae500ff25da", "write 0x57 1ae500ff27d8",
        "write 0x57 1ae500ff41be", "write 0x57 1ae500ff42bd", "write 0x57 1ae500ff43bc", "write 0x57 1ce3"};
    EXPECT_EQ(want, writes);
}

// Event words against sensors 3 (normal state 0) and 5 (normal state 1) of agent 0x51.
TEST_F(Agent, EventWordsDecodeToRecordsOrNothing) {
    init(0x51);
    struct evcase {
        uint16_t word;
        bool record;
        uint32_t severity;
        int row_current;  // state of the row afterwards (-1: unchanged from before)
    };
    const evcase cases[] = {
        {0x1003, false, 0, 0},  // kind 1, deasserted, normal 0: dropped
        {0x1005, true, 2, 0},   // kind 1, deasserted, normal 1: the row's severity
        {0x8005, true, 0, 1},   // kind 0, asserted, normal 1: severity 0
        {0x0005, true, 2, 0},   // deasserted again: the row's severity
        {0x2005, true, 1, -1},  // bit 13: severity 1, no lookup
        {0x8fff, true, 2, 1},   // watchdog row
    };
    const int row5 = agent_find_event(5, agent_event_list, agent_table_len(agent_event_list));
    for (const auto &c : cases) {
        const int before = agent_event_list[row5].current;
        hw->push_event(c.word);
        EXPECT_EQ(0, agent_event_handler()) << std::hex << c.word;
        const auto r = next_sel();
        ASSERT_EQ(c.record, r.has_value()) << std::hex << c.word;
        if (r) {
            EXPECT_EQ(SEL_AGENT_EVENT, r->type.get());
            EXPECT_EQ(c.severity, r->severity.get()) << std::hex << c.word;
            EXPECT_EQ(0x51, r->data[0]);
            EXPECT_EQ(c.word, word_of(*r));
        }
        if ((c.word & 0xfff) == 5) {
            EXPECT_EQ(c.row_current < 0 ? before : c.row_current, agent_event_list[row5].current) << std::hex << c.word;
        }
    }
}

TEST_F(Agent, SharedTimeKeepsThePreviousEventsStamp) {
    init(0x51);
    hw->push_event(0x8005);
    fake.wall += 100;
    hw->push_event(0xc003);  // bit 14: same time as the previous event
    ASSERT_EQ(0, agent_event_handler());
    const auto recs = all_sel();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(recs[0].timestamp.get(), recs[1].timestamp.get());
}

TEST_F(Agent, FifoDrainsTenEventsPerInterrupt) {
    init(0x51);
    for (int i = 0; i < 25; ++i) hw->push_event(static_cast<uint16_t>(0x8000 | (1 + i % 30)));
    for (size_t want : {10u, 10u, 5u}) {
        EXPECT_EQ(0, agent_event_handler());
        EXPECT_EQ(want, all_sel().size());
    }
    size_t left = 99;
    hw->with([&](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { left = a.fifo.size(); });
    EXPECT_EQ(0u, left);
    // Without line 25 the drain reads nothing.
    EXPECT_EQ(0, agent_event_handler());
    EXPECT_FALSE(kvx_test::syslog_grep("Error read fifo called with no intr").empty());
}

TEST_F(Agent, PowerEventsPauseTheDrainAndHoldOffWaitsThreeSeconds) {
    init(0x51);
    hw->push_event(0x0033);
    hw->push_event(0x4036);
    ASSERT_EQ(0, agent_event_handler());
    EXPECT_EQ((std::vector<long long>{1000, 1000}), long_sleeps());
    fake.sleeps_ms.clear();
    hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) {
        a.holdoff = true;
        a.fifo.push_back(0x8001);
    });
    ASSERT_EQ(0, agent_event_handler());
    const auto s = long_sleeps();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(3000, s[0]);
}

TEST_F(Agent, BadPairInTheFifoEndsTheDrainWithAnErrorRecord) {
    init(0x51);
    hw->push_event(0x8001);
    hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.bad_pairs = 1; });
    EXPECT_EQ(AGENT_ERR_DATA, agent_event_handler());
    const auto r = next_sel();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(SEL_AGENT_ERR, r->type.get());
    EXPECT_EQ(AGENT_ERR_DATA, r->data[0]);
    EXPECT_EQ(AGENT_ERR_FLAG_CMD, r->data[1]);
    EXPECT_EQ(0x30, r->data[2]);
}

TEST_F(Agent, SupplyStatusReadsTwoPairsAndRepliesTwoBytes) {
    init(0x51, 2);
    const agent_rsp r = serve(0x05);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ((std::vector<std::string>{"read 0x57 807f817e"}), log_lines(*hw, "read 0x57 80"));
    EXPECT_EQ(0x80, r.data[0]);
    EXPECT_EQ(0x81, r.data[1]);
    EXPECT_EQ(0, r.data[2]);
    EXPECT_EQ(4242, r.hdr.priority.get()) << "the reply's type is the requester's pid";
    EXPECT_EQ(4242, r.hdr.pid.get());
    EXPECT_EQ(532u, r.hdr.size.get());
}

TEST_F(Agent, ParameterChecks) {
    struct pcase {
        uint8_t id;
        int code;
        unsigned param;
        int want;
    };
    const pcase cases[] = {
        {0x86, 0x31, 0x13, 0}, {0x86, 0x31, 0x20, AGENT_ERR_PARAM}, {0x51, 0x31, 0x02, AGENT_ERR_PARAM},
        {0x51, 0x31, 0x01, 0}, {0x51, 0x02, 1, 0}, {0x51, 0x02, 2, AGENT_ERR_PARAM},
        {0x51, 0x10, 0x12, 0}, {0x51, 0x10, 0x13, AGENT_ERR_PARAM}, {0x51, 0x1b, 0x20, 0},
        {0x51, 0x1b, 0x21, AGENT_ERR_PARAM}, {0x51, 0x37, 0, AGENT_ERR_CMD},
    };
    for (const auto &c : cases) {
        init(c.id);
        const int fd = agent_i2c_open(AGENT_I2C_ADDR);
        ASSERT_GE(fd, 0);
        uint8_t buf[80];
        size_t count = 0;
        EXPECT_EQ(c.want, agent_i2c_cmd(fd, c.code, c.param, buf, sizeof(buf), &count))
            << std::hex << int(c.id) << " " << c.code << " " << c.param;
        close(fd);
    }
}

TEST_F(Agent, DumpStateListsTheTableWithoutWatchdogRows) {
    init(0x51);
    hw->push_event(0x8005);
    ASSERT_EQ(0, agent_event_handler());
    const agent_rsp r = serve(0x1c);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(32, r.status);
    EXPECT_EQ(0x00, r.data[0]);
    EXPECT_EQ(0x01, r.data[1]);
    EXPECT_EQ(0x80, r.data[8]) << "sensor 5 asserted";
    EXPECT_EQ(0x05, r.data[9]);
    EXPECT_EQ(0x00, r.data[62]);
    EXPECT_EQ(0x20, r.data[63]);
    EXPECT_EQ(0x00, r.data[64]);
}

TEST_F(Agent, DumpStateRefreshesPolledSensorsOfAgent86) {
    init(0x86);
    hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.sensors[0x41] = 1; });
    const agent_rsp r = serve(0x1c);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(74, r.status);
    EXPECT_EQ(8u, log_lines(*hw, "write 0x57 1b").size());
    const int row = agent_find_event(0x41, agent_event_list, 74);
    EXPECT_EQ(1, agent_event_list[row].current);
    EXPECT_EQ(0x80, r.data[2 * row]);
}

TEST_F(Agent, InfoRequestsAreAnsweredFromTheCache) {
    init(0x51);
    hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.id = 0x99; });
    agent_rsp r = serve(0x16, 0, 1);
    EXPECT_EQ(0x51, r.data[1]);
    EXPECT_TRUE(log_lines(*hw, "write").empty()) << "a non-zero parameter stays off the bus";
    r = serve(0x16, 0, 0);
    EXPECT_EQ(0x51, r.data[1]) << "the reply still carries the cached identity";
    EXPECT_FALSE(log_lines(*hw, "write 0x57 16e9").empty());
}

TEST_F(Agent, CommandStatusAndWaitsAfterACommand) {
    struct wcase {
        uint8_t id;
        int code;
        int lo;
        long long wait_ms;
    };
    const wcase cases[] = {{0x51, 0x04, 0, 5000}, {0x86, 0x36, 0, 6000}, {0x51, 0x10, 0x11, 1000}, {0x51, 0x14, 0, 0}};
    for (const auto &c : cases) {
        init(c.id, 2, c.code == 0x36 ? 2 : 1);
        hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.status_override = 2; });
        const agent_rsp r = serve(c.code, 0, c.lo);
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(2, r.status) << "status from 0x2e";
        const auto s = long_sleeps();
        if (c.wait_ms == 0) {
            EXPECT_TRUE(s.empty());
        } else {
            EXPECT_EQ(std::vector<long long>{c.wait_ms}, s) << std::hex << c.code;
        }
    }
}

TEST_F(Agent, WritesRetryTenTimesASecondApartAndReadsTenTimes200ms) {
    init(0x51);
    hw->add_fault({"write", "i2c", 0, 10, false});
    agent_rsp r = serve(0x2f);
    EXPECT_EQ(AGENT_ERR_WRITE, r.result);
    EXPECT_EQ(0xff, r.status);
    EXPECT_EQ(std::vector<long long>(10, 1000), long_sleeps());
    fake.sleeps_ms.clear();
    hw->add_fault({"read", "i2c", 0, 10, true});
    r = serve(0x2f);
    EXPECT_EQ(AGENT_ERR_READ, r.result);
    EXPECT_EQ(std::vector<long long>(10, 200), long_sleeps());
    fake.sleeps_ms.clear();
    hw->add_fault({"read", "i2c", 0, 9, false});
    r = serve(0x2f);
    EXPECT_EQ(0, r.result) << "the tenth read succeeds";
    EXPECT_EQ(0x5a, r.data[0]);
}

TEST_F(Agent, DeviceFailuresGiveNineAndAnAccessRecord) {
    init(0x51);
    hw->add_fault({"open", "i2c", 0, 1, false});
    EXPECT_EQ(AGENT_ERR_I2C, agent_event_handler());
    auto rec = next_sel();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(AGENT_ERR_I2C, rec->data[0]);
    EXPECT_EQ(AGENT_ERR_FLAG_ACCESS, rec->data[1]);
    hw->add_fault({"slave", "i2c", 0, 1, false});
    const agent_rsp r = serve(0x2f);
    EXPECT_EQ(AGENT_ERR_I2C, r.result);
    EXPECT_FALSE(kvx_test::syslog_grep("Error using I2C addr 0x57").empty());
}

TEST_F(Agent, BadPairInAReplyIsInvalidData) {
    init(0x51);
    hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.bad_pairs = 1; });
    const agent_rsp r = serve(0x2f);
    EXPECT_EQ(AGENT_ERR_DATA, r.result);
    EXPECT_EQ(0xff, r.status);
}

TEST_F(Agent, ChecksumErrorIsAnsweredAndRecorded) {
    init(0x51);
    agent_req q = make_req(KVX_MSG_TYPE_AGENT, 0x2f, 0, 0);
    q.checksum ^= 1;
    EXPECT_EQ(AGENT_ERR_CHECKSUM, agent_api(q));
    const auto r = next_rsp(KVX_QKEY_MCUCLI, 4242);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(AGENT_ERR_CHECKSUM, r->result);
    EXPECT_EQ(0xff, r->status);
    const auto rec = next_sel();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(AGENT_ERR_CHECKSUM, rec->data[0]);
    EXPECT_EQ(0, rec->data[1]);
}

TEST_F(Agent, RequestsWithBadTypeKeyOrPidAreRefusedBeforeActing) {
    init(0x51);
    const agent_req bad[] = {
        make_req(KVX_MSG_TYPE_LM77, 0x00, 0, 0), make_req(KVX_MSG_TYPE_AGENT, 0x00, 0, 0, 0),
        make_req(KVX_MSG_TYPE_AGENT, 0x00, 0, 0, 32), make_req(KVX_MSG_TYPE_AGENT, 0x00, 0, 0, 30, 0),
        make_req(KVX_MSG_TYPE_AGENT, 0x00, 0, 0, 30, -5),
    };
    for (const auto &q : bad) EXPECT_NE(0, agent_api(q));
    EXPECT_TRUE(hw->log().empty()) << "nothing reached the agent";
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_MCUCLI));
}

TEST_F(Agent, ClientGivesUpAfterSixtySecondsWithoutAReply) {
    const long long start = kvx_mono_ms();
    uint8_t data[AGENT_RSP_DATA];
    int status = 0;
    EXPECT_EQ(AGENT_ERR_IPC, agent_api_read(0x2f, 0, data, KVX_QKEY_MCUCLI, &status));
    const long long waited = kvx_mono_ms() - start;
    EXPECT_GE(waited, 60000);
    EXPECT_LT(waited, 61000);
    const auto rec = next_sel();
    ASSERT_TRUE(rec.has_value()) << "a failed client read leaves a record";
    EXPECT_EQ(AGENT_ERR_IPC, rec->data[0]);
    EXPECT_EQ(AGENT_ERR_FLAG_CMD, rec->data[1]);
    EXPECT_EQ(0x2f, rec->data[2]);
}

// Only the one reply a living client (a process of the same program) waits for stays on the key;
// replies of clients that ended, a client's second reply and whatever another program put there
// (any type, type 1 too) go. On key 5, which is cmdshd's, type-1 traffic is cmdshd's and stays.
TEST_F(Agent, ClientKeepsOnlyTheReplyALivingClientWaitsFor) {
    // A pid that certainly has no process: a reaped child's.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // A living client: a copy of this program, waiting.
    const pid_t client = fork();
    if (client == 0) {
        pause();
        _exit(0);
    }
    const pid_t stranger = start_other_program();
    ASSERT_GT(stranger, 0);
    struct {
        int key;
        std::vector<pid_t> replies;  // whole replies typed with these pids
        bool type_one;               // a type-1 message as well
        std::vector<long> stay;      // SysV types left on the key afterwards
    } cases[] = {
        {KVX_QKEY_MCUCLI, {dead, client, client, stranger}, true, {client}},
        {KVX_QKEY_CMDSHD, {dead, stranger}, true, {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        for (pid_t p : c.replies) ASSERT_EQ(0, agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, c.key, p, 0, nullptr, 0, 0));
        if (c.type_one) {
            ASSERT_TRUE(kvx_test::raw_send(c.key, 1, "x", 1));
        }
        int status = 0;
        uint8_t data[AGENT_RSP_DATA];
        EXPECT_EQ(AGENT_ERR_IPC, agent_api_rcv(c.key, getpid(), &status, data));
        for (long t : c.stay) EXPECT_TRUE(kvx_test::raw_recv(c.key, 0ms, t).has_value()) << t;
        EXPECT_EQ(0, kvx_test::raw_qnum(c.key));
    }
    EXPECT_FALSE(kvx_test::syslog_grep("msg pid " + std::to_string(dead) + ". Retry").empty());
    EXPECT_FALSE(kvx_test::syslog_grep("msg pid " + std::to_string(stranger) + ". Retry").empty());
    for (pid_t p : {client, stranger}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

// A local user fills the clients' key once with messages of type 1 (no client's type) and whole
// replies typed with a living process of another program: the sweep before the request takes
// them away, so the daemon's answer has room and the client has it at once, and the next client
// finds the key as it was before the fill.
TEST_F(Agent, OneFillOfTheClientsKeyCostsOneSweep) {
    const pid_t stranger = start_other_program();
    ASSERT_GT(stranger, 0);
    const std::vector<unsigned char> junk(96, 0x55);
    int sent = 0;
    for (; sent < 100 && agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_MCUCLI, stranger, 0, nullptr, 0, 0) == 0; ++sent) {
    }
    while (kvx_test::raw_send(KVX_QKEY_MCUCLI, 1, junk.data(), junk.size())) ++sent;
    ASSERT_GT(sent, 10);
    remove_fake_clock();
    for (uint8_t leds : {0x3c, 0x3d}) {
        const pid_t daemon = answer_one_request([leds](const agent_req &q) {
            const uint8_t data[1] = {leds};
            agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, static_cast<int>(q.hdr.sender_key.get()), q.hdr.pid.get(), 0,
                            data, 1, 0);
        });
        const auto start = std::chrono::steady_clock::now();
        int status = -1;
        uint8_t data[AGENT_RSP_DATA] = {};
        EXPECT_EQ(0, agent_api_read(0x2f, 0, data, KVX_QKEY_MCUCLI, &status));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(leds, data[0]);
        int ws = 0;
        waitpid(daemon, &ws, 0);
        EXPECT_EQ(0, WEXITSTATUS(ws));
        EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_MCUCLI));
    }
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

// A living copy of this program (a client, as the sweep sees it) with `threads` threads beside
// its own, once all of them run: its ids, the process's first; empty when they did not start.
std::vector<pid_t> start_client(int threads) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < threads; ++i) {
            pthread_t t;
            pthread_create(&t, nullptr, [](void *) -> void * {
                for (;;) pause();
            }, nullptr);
        }
        for (;;) pause();
    }
    std::vector<pid_t> ids;
    const bool running = kvx_test::eventually([&] {
        ids = {pid};
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            const pid_t id = std::stoi(e.path().filename().string());
            if (id != pid) ids.push_back(id);
        }
        return static_cast<int>(ids.size()) == threads + 1;
    });
    if (!running) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ids.clear();
    }
    return ids;
}

// What the key's other clients can hold of it before a client's request: one reply per process
// (a thread's id is no client of its own, however it is named), and none that would leave no
// room for the client's answer. Each part fills the key, then a request must be answered at once
// and the key hold what the sweep kept.
TEST_F(Agent, OtherClientsLeaveRoomForTheAnswer) {
    remove_fake_clock();
    const int one = static_cast<int>(sizeof(agent_rsp)) - 4;
    struct {
        const char *name;
        int threads;  // of each client
        int clients;
        int qbytes;   // the key's byte limit
        size_t stay;  // replies left on the key afterwards
    } cases[] = {
        {"one process with 30 threads, a reply typed with each id", 30, 1, 16384, 1},
        {"four processes, each with a reply, on a key with room for four", 0, 4, 4 * one + 100, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer ends a forked child of a threaded process that starts threads of its
        // own; the threaded client is checked in the other builds.
        if (c.threads > 0) continue;
#endif
        ASSERT_EQ(0, kvx_setq_qbytes(kvx_getqid(KVX_QKEY_MCUCLI, 0), c.qbytes));
        std::vector<std::vector<pid_t>> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(start_client(c.threads));
            ASSERT_FALSE(clients.back().empty());
        }
        int sent = 0;
        for (const auto &ids : clients)
            for (pid_t id : ids)
                if (agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_MCUCLI, id, 0, nullptr, 0, 0) == 0) ++sent;
        ASSERT_LT(kvx_getq_qbytes(kvx_getqid(KVX_QKEY_MCUCLI, 0)) - kvx_getq_cbytes(kvx_getqid(KVX_QKEY_MCUCLI, 0)),
                  one) << "the key is full (" << sent << " replies)";

        const pid_t daemon = answer_one_request([](const agent_req &q) {
            const uint8_t data[1] = {0x3c};
            agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, static_cast<int>(q.hdr.sender_key.get()), q.hdr.pid.get(), 0,
                            data, 1, 0);
        });
        const auto start = std::chrono::steady_clock::now();
        int status = -1;
        uint8_t data[AGENT_RSP_DATA] = {};
        EXPECT_EQ(0, agent_api_read(0x2f, 0, data, KVX_QKEY_MCUCLI, &status));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(0x3c, data[0]);
        int ws = 0;
        waitpid(daemon, &ws, 0);
        EXPECT_EQ(0, WEXITSTATUS(ws));

        std::vector<long> left;
        while (auto m = kvx_test::raw_recv(KVX_QKEY_MCUCLI, 0ms)) left.push_back(m->mtype);
        EXPECT_EQ(c.stay, left.size());
        for (long t : left) {
            bool a_process = false;
            for (const auto &ids : clients) a_process = a_process || t == ids.front();
            EXPECT_TRUE(a_process) << t << " is no client's process";
        }
        for (const auto &ids : clients) {
            kill(ids.front(), SIGKILL);
            waitpid(ids.front(), nullptr, 0);
        }
    }
}

TEST_F(Agent, ClientDropsAReplyOfItsTypeThatNamesAnotherPid) {
    agent_rsp forged{};
    forged.hdr.priority = getpid();
    forged.hdr.pid = getpid() + 1;
    forged.hdr.size = sizeof(agent_rsp) - 4;
    forged.result = 0;
    forged.data[0] = 0xee;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MCUCLI, &forged, sizeof(forged)));
    const uint8_t real[1] = {0x42};
    ASSERT_EQ(0, agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_MCUCLI, getpid(), 0, real, 1, 0));
    int status = -1;
    uint8_t data[AGENT_RSP_DATA] = {};
    EXPECT_EQ(0, agent_api_rcv(KVX_QKEY_MCUCLI, getpid(), &status, data));
    EXPECT_EQ(0x42, data[0]);
    EXPECT_EQ(1u, kvx_test::syslog_grep("Retry").size());
}

// What a local user can post on the client's own type ahead of the real answer: each is dropped
// as a foreign reply is, and the answer that follows is the one taken.
TEST_F(Agent, ClientTakesOnlyAWholeReplyOfItsOwn) {
    const pid_t me = getpid();
    auto forged = [me](uint32_t type, int32_t pid) {
        agent_rsp r{};
        r.hdr.priority = me;
        r.hdr.type = type;
        r.hdr.pid = pid;
        r.hdr.size = sizeof(agent_rsp) - 4;
        r.data[0] = 0xee;
        return r;
    };
    struct row { const char *what; std::string bytes; } rows[] = {
        {"a 24-byte message naming the client", [&] {
             agent_rsp r = forged(KVX_MSG_TYPE_AGENT, me);
             return std::string(reinterpret_cast<const char *>(&r), 24); }()},
        {"the header alone", [&] {
             agent_rsp r = forged(KVX_MSG_TYPE_AGENT, me);
             return std::string(reinterpret_cast<const char *>(&r), 4); }()},
        {"a whole reply of another message type", [&] {
             agent_rsp r = forged(KVX_MSG_TYPE_PKT, me);
             return std::string(reinterpret_cast<const char *>(&r), sizeof r); }()},
        {"a reply with trailing bytes", [&] {
             agent_rsp r = forged(KVX_MSG_TYPE_AGENT, me);
             return std::string(reinterpret_cast<const char *>(&r), sizeof r) + std::string(64, 'x'); }()},
        {"a whole reply naming another pid", [&] {
             agent_rsp r = forged(KVX_MSG_TYPE_AGENT, me + 1);
             return std::string(reinterpret_cast<const char *>(&r), sizeof r); }()},
    };
    for (const auto &r : rows) {
        kvx_test::syslog_clear();
        ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MCUCLI, r.bytes.data(), r.bytes.size())) << r.what;
        const uint8_t real[1] = {0x42};
        ASSERT_EQ(0, agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_MCUCLI, me, 0, real, 1, 0));
        int status = -1;
        uint8_t data[AGENT_RSP_DATA] = {};
        EXPECT_EQ(0, agent_api_rcv(KVX_QKEY_MCUCLI, me, &status, data)) << r.what;
        EXPECT_EQ(0x42, data[0]) << r.what;
        EXPECT_EQ(1u, kvx_test::syslog_grep("Retry").size()) << r.what;
        EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_MCUCLI)) << r.what;
    }
}

// A local user floods the client's own type while it waits for its answer: the line comes for the
// first few strays only; a minute on, the next stray is written as it stands after the exact count
// of those left out.
TEST_F(Agent, AFloodOfStraysOnTheClientsTypeCostsAFewLines) {
    const pid_t me = getpid();
    agent_rsp stray{};
    stray.hdr.priority = me;
    stray.hdr.type = KVX_MSG_TYPE_AGENT;
    stray.hdr.pid = me + 1;
    stray.hdr.size = sizeof(agent_rsp) - 4;
    const uint8_t real[1] = {0x42};
    const std::string line = "Error: mypid " + std::to_string(me) + ", msg pid " + std::to_string(me + 1) + ". Retry\n";
    // The strays as fast as the key takes them (it holds a few dozen), then the answer.
    auto answer_after = [&](int strays) {
        kvx_test::syslog_clear();
        std::thread flooder([&] {
            for (int i = 0; i < strays;) {
                if (kvx_test::raw_send_record(KVX_QKEY_MCUCLI, &stray, sizeof stray))
                    ++i;
                else
                    std::this_thread::sleep_for(1ms);
            }
            while (agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_MCUCLI, me, 0, real, 1, 0) != 0)
                std::this_thread::sleep_for(1ms);
        });
        int status = -1;
        uint8_t data[AGENT_RSP_DATA] = {};
        EXPECT_EQ(0, agent_api_rcv(KVX_QKEY_MCUCLI, me, &status, data));
        EXPECT_EQ(0x42, data[0]);
        flooder.join();
    };
    remove_fake_clock();  // the flood in real time
    answer_after(300);
    std::vector<std::string> got;
    for (const auto &l : kvx_test::syslog_grep("Retry")) got.push_back(l.text);
    EXPECT_EQ(std::vector<std::string>(KVX_LOG_WINDOW_LINES, line), got);
    // Beside them only the flooder's own answer may have logged, while the key was full.
    for (const auto &l : kvx_test::syslog_lines()) {
        EXPECT_TRUE(l.text == line || l.text.rfind("Fail to send msg to agent api", 0) == 0) << l.text;
    }

    // A minute later on the client's clock. The stray and the answer are queued before the client
    // waits: its sleeps on the fake clock take no real time, so it would give up before a thread
    // could answer.
    const long long now_ms = kvx_mono_ms();
    install_fake_clock();
    fake.mono_ns = (now_ms + KVX_LOG_WINDOW_MS + 1000) * 1'000'000LL;
    kvx_test::syslog_clear();
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MCUCLI, &stray, sizeof stray));
    ASSERT_EQ(0, agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_MCUCLI, me, 0, real, 1, 0));
    int status = -1;
    uint8_t data[AGENT_RSP_DATA] = {};
    EXPECT_EQ(0, agent_api_rcv(KVX_QKEY_MCUCLI, me, &status, data));
    EXPECT_EQ(0x42, data[0]);
    got.clear();
    for (const auto &l : kvx_test::syslog_lines()) got.push_back(l.text);
    EXPECT_EQ((std::vector<std::string>{std::to_string(300 - KVX_LOG_WINDOW_LINES) + " more like the next were left out\n", line}),
              got);
}

// Thirty replies left by killed clients fill the reply key: they are swept before the request
// goes out, so the daemon's answer finds room and the client has it at once.
TEST_F(Agent, StaleRepliesAreSweptBeforeTheRequest) {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(0, agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_MCUCLI, dead, 0, nullptr, 0, 0));
    }
    // A reply left on this process's own type by an earlier process of the same pid goes too.
    ASSERT_EQ(0, agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_SENSCLI, getpid(), 0, nullptr, 0, 0x77));
    const pid_t child = answer_one_request([](const agent_req &q) {
        const uint8_t leds[1] = {0x3c};
        agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, static_cast<int>(q.hdr.sender_key.get()),
                        q.hdr.pid.get(), 0, leds, 1, 0);
    });
    remove_fake_clock();
    const auto start = std::chrono::steady_clock::now();
    int status = -1;
    uint8_t data[AGENT_RSP_DATA] = {};
    EXPECT_EQ(0, agent_api_read(0x2f, 0, data, KVX_QKEY_MCUCLI, &status));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(0x3c, data[0]);
    int ws = 0;
    waitpid(child, &ws, 0);
    EXPECT_EQ(0, WEXITSTATUS(ws));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_MCUCLI));

    status = -1;
    const pid_t daemon = answer_one_request([](const agent_req &q) {
        const uint8_t leds[1] = {0x3d};
        agent_api_reply(0x2f, 1, KVX_MSG_TYPE_AGENT, KVX_QKEY_SENSCLI, q.hdr.pid.get(), 0, leds, 1, 0);
    });
    EXPECT_EQ(0, agent_api_read(0x2f, 0, data, KVX_QKEY_SENSCLI, &status));
    EXPECT_EQ(0x3d, data[0]) << "not the leftover on the same pid";
    EXPECT_EQ(0, status);
    waitpid(daemon, &ws, 0);
}

TEST_F(Agent, ClientWriteOfAPowerCommandRecordsANonZeroStatus) {
    // Answer the client from a child process acting as the daemon.
    init(0x51);
    hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { a.status_override = 1; });
    const pid_t child = answer_one_request([](const agent_req &q) { agent_api(q); });
    // The client waits on the real clock here: on the fake one its minute can pass before a
    // loaded machine has even run the child.
    remove_fake_clock();
    int status = 0;
    EXPECT_EQ(0, agent_api_write(0x14, 0, KVX_QKEY_MCUCLI, &status));
    EXPECT_EQ(1, status);
    int ws = 0;
    waitpid(child, &ws, 0);
    EXPECT_EQ(0, WEXITSTATUS(ws));
    const auto recs = all_sel();
    ASSERT_FALSE(recs.empty());
    const sel_record &r = recs.back();
    EXPECT_EQ(SEL_AGENT_ERR, r.type.get());
    EXPECT_EQ(2u, r.severity.get());
    EXPECT_EQ(0, r.data[0]);
    EXPECT_EQ(AGENT_ERR_FLAG_RESULT, r.data[1]);
    EXPECT_EQ(0x14, r.data[2]);
    EXPECT_EQ(1, r.data[8]) << "extra = the status";
}

TEST(AgentTables, LookupsAndTexts) {
    EXPECT_EQ(21, [] { int n = 0; while (agent_cmds_fmt1[n].name) ++n; return n; }());
    EXPECT_EQ(23, [] { int n = 0; while (agent_cmds_fmt2[n].name) ++n; return n; }());
    EXPECT_EQ(nullptr, agent_get_cmd_list(3));
    EXPECT_EQ(nullptr, agent_get_event_list(0x52));
    EXPECT_STREQ("I2C access error", agent_err_str(9));
    EXPECT_STREQ("", agent_err_str(0));
    EXPECT_STREQ("", agent_err_str(14));
    char b[32];
    agent_id_str(0x12, b, sizeof(b));
    EXPECT_STREQ("Unknown id 0x12", b);
    agent_cmd_name_any(0x37, b, sizeof(b));
    EXPECT_STREQ("rd_ctrlr_pwr_stat", b);
    agent_cmd_name(0x37, agent_cmds_fmt1, b, sizeof(b));
    EXPECT_STREQ("unknown", b);
    const uint8_t bytes[3] = {0x10, 0x12, 0x00};
    EXPECT_EQ(0xde, agent_checksum(bytes, 3));
    for (int c : {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x14, 0x32, 0x33, 0x36}) EXPECT_TRUE(agent_is_power_cmd(c));
    EXPECT_FALSE(agent_is_power_cmd(0x05));
}

}  // namespace
