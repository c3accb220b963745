// mcucli against the mcud stand-in and the board models: golden outputs of the read commands for
// each agent, parameters as they reach the wire, the event-log records of bad parameters, the
// interrupt-line commands, shared reply keys, the first-generation reply key, and events from
// the models that end in the event log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mcucli/lm77.h"
#include "mcucli/tests/mcu_test_support.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;
using namespace mcu_test;

namespace {

// Puts the shim ahead of libraries already preloaded, so its symbols are found first and the
// others stay loaded.
std::string preload() {
    const char *old = std::getenv("LD_PRELOAD");
    return std::string("LD_PRELOAD=") + KVX_LIB_DIR + "/libkvx_hwshim.so" + (old && *old ? std::string(":") + old : "");
}

struct agent_setup {
    const char *name;
    uint8_t id, format, supplies;
};
// Keeps the registered test names free of the parameter's bytes.
void PrintTo(const agent_setup &s, std::ostream *os) { *os << "agent " << s.name; }

// Runs the real programs as child processes against a board served by the test process, with the
// daemon between them. Time is real here, unlike in the fixture with the fake clock, so results
// that arrive later are polled with a deadline.
class Mcucli : public ::testing::Test {
protected:
    std::unique_ptr<sim_hw::board> hw;
    kvx_test::process mcud;
    void SetUp() override {
        kvx_test::board_mkdir("/orvane/run");
        hw = start_board();
        ASSERT_NE(nullptr, hw);
    }
    void TearDown() override {
        // The daemon goes first because it still talks to the board, which the next line destroys.
        if (mcud.pid > 0) mcud.stop();
        hw.reset();
    }
    void configure(const agent_setup &s) {
        hw->with([&](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) {
            a.id = s.id;
            a.format = s.format;
            a.supplies = s.supplies;
            a.revision = 0x85;
            a.supply_status.assign(s.supplies, 0x80);
            // The second supply differs from the first, so output that mixes them up does not
            // match.
            if (s.supplies > 1) a.supply_status[1] = 0xf8;
            a.image = 0x80;
            a.leds = 0x3c;
            a.nmi_src = 0x0b;
            a.ctrlr_power = 0x40;
            // Gives each register its own value, 0xa5 for register 0 and 0xa4 for register 1, so
            // reading the wrong one shows in the output.
            for (int r = 0; r < 32; ++r) a.regs[r] = static_cast<uint8_t>(0xa5 ^ r);
            a.sensors[5] = 1;
            a.sensors[0x1b] = 3;
        });
    }
    // Returns with the daemon idle, the event-log queue drained and the transaction log empty, so
    // a test sees only what it causes itself. A failed ASSERT in here leaves this function, not
    // the calling test.
    void start_mcud(const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv{kvx_test::bin("sim_mcud")};
        argv.insert(argv.end(), args.begin(), args.end());
        mcud = kvx_test::spawn(argv, {preload()});
        ASSERT_GT(mcud.pid, 0);
        // This daemon's own line: a daemon of an earlier round left one in the log too.
        const pid_t pid = mcud.pid;
        ASSERT_TRUE(kvx_test::eventually([pid] {
            for (const auto &l : kvx_test::syslog_grep("mcud ready")) {
                if (l.pid == pid) return true;
            }
            return false;
        }, 10s));
        // The state dump of the start comes back as events: let the daemon take them all in,
        // then one request round trip makes sure it has finished with them.
        ASSERT_TRUE(kvx_test::eventually([&] {
            bool empty = false;
            hw->with([&](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) { empty = a.fifo.empty(); });
            return empty;
        }, 10s));
        int status = 0;
        uint8_t data[AGENT_RSP_DATA];
        ASSERT_EQ(0, agent_api_read(0x16, 1, data, KVX_QKEY_SENSCLI, &status));
        // Discards the records the start produced; 200 ms without a new one counts as the end.
        while (next_sel(200ms)) {
        }
        hw->clear_log();
    }
    // Returns standard output and expects exit code 0, which holds for runs that only print the
    // usage text too. args must not be empty, as args[0] labels the failure.
    std::string cli(const std::vector<std::string> &args, const char *program = "mcucli") {
        std::vector<std::string> argv{kvx_test::bin(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = kvx_test::run(argv, {preload()}, {}, 30s);
        EXPECT_EQ(0, r.exit_code()) << args[0];
        return r.out;
    }
    std::string usage_text(const std::string &program = "mcucli") {
        return "Usage: " + kvx_test::bin(program) + " <command>\n";
    }
};

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// mismatch.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

const agent_setup kAgents[] = {
    {"51", 0x51, 1, 2}, {"4b", 0x4b, 1, 2}, {"99", 0x99, 1, 2}, {"86", 0x86, 2, 2},
};

class McucliGolden : public Mcucli, public ::testing::WithParamInterface<agent_setup> {};

TEST_P(McucliGolden, ReadCommandsPrintAsRecorded) {
    const agent_setup &s = GetParam();
    configure(s);
    start_mcud();
    // The unknown command at the end records the usage text, which depends on the agent.
    std::vector<std::vector<std::string>> cmds = {
        {"rd_info"}, {"rd_pwr_stat"}, {"rd_image"}, {"rd_leds"}, {"rd_nmi_src"}, {"rd_info_reg"},
        {"rd_info_reg", "1"}, {"rd_sensor", "5"}, {"rd_sensor", "1b"}, {"dump_state"}, {"dump_state", "1b"},
        {"rd_cmd_stat"}, {"nosuch"},
    };
    if (s.format == 2) cmds.push_back({"rd_ctrlr_pwr_stat"});
    std::string all;
    for (const auto &c : cmds) {
        std::string line = "$";
        for (const auto &a : c) line += " " + a;
        std::string out = cli(c);
        // The usage line names the program by its path, which differs between builds.
        const std::string u = usage_text();
        if (out.rfind(u, 0) == 0) out = "Usage: mcucli <command>\n" + out.substr(u.size());
        all += line + "\n" + out;
    }
    const std::string golden = std::string(MCUCLI_GOLDEN_DIR) + "/agent_" + s.name + ".txt";
    // With the variable set, the output replaces the golden file and is then compared with itself,
    // so such a run checks nothing. The temporary stream closes at the end of its statement,
    // before the file is read back.
    if (std::getenv("MCUCLI_GOLDEN_UPDATE") != nullptr) {
        std::ofstream(golden) << all;
    }
    EXPECT_EQ(read_file(golden), all);
}

INSTANTIATE_TEST_SUITE_P(Agents, McucliGolden, ::testing::ValuesIn(kAgents),
                         [](const auto &info) { return std::string("agent_") + info.param.name; });

TEST_F(Mcucli, SupplyNumbersAndResetWordsReachTheWire) {
    struct wcase {
        uint8_t id;
        std::vector<std::string> args;
        std::string frame;
    };
    // On the wire each byte is followed by its complement: 02 fd is the command, 01 fe the
    // parameter. Agent 0x4b gets the supply number as typed, while 0x51 gets it one lower, so
    // ps_on 1 sends 00 and ps_off 2 sends 01. The reset words curr, prim and back become 10, 11
    // and 12. For 1bjunk the hex digits up to the first other character count, giving 1b.
    const wcase cases[] = {
        {0x4b, {"ps_on", "1"}, "write 0x57 02fd01fe"}, {0x51, {"ps_on", "1"}, "write 0x57 02fd00ff"},
        {0x51, {"ps_off", "2"}, "write 0x57 03fc01fe"}, {0x51, {"reset"}, "write 0x57 10ef10ef"},
        {0x51, {"reset", "prim"}, "write 0x57 10ef11ee"}, {0x51, {"reset", "back"}, "write 0x57 10ef12ed"},
        {0x51, {"en_sensor", "1bjunk"}, "write 0x57 19e600ff1be4"},
    };
    uint8_t current = 0;
    for (const auto &c : cases) {
        // The daemon is restarted only when the agent changes, so rows of one agent should stay
        // together. The initial 0 matches no row and forces the first start.
        if (c.id != current) {
            if (mcud.pid > 0) mcud.stop();
            configure({"", c.id, 1, 2});
            start_mcud();
            current = c.id;
        }
        hw->clear_log();
        const std::string out = cli(c.args);
        EXPECT_EQ("", out) << c.args[0];
        const auto writes = log_lines(*hw, "write 0x57 ");
        // Other requests may come earlier in the run, so the checks count from the end: the
        // command is the last write but one. The size check keeps that index valid.
        ASSERT_GE(writes.size(), 2u) << c.args[0];
        EXPECT_EQ(c.frame, writes[writes.size() - 2]) << c.args[0];
        EXPECT_EQ("write 0x57 2ed1", writes.back()) << "the status read follows";
    }
    const auto records = all_sel();
    std::string log;
    // Collected only to explain a failure: good commands must leave no event record, and the
    // system log tells where one came from.
    for (const auto &l : kvx_test::syslog_lines()) log += l.ident + ": " + l.text + "\n";
    EXPECT_TRUE(records.empty()) << records.size() << " event records; the log:\n" << log;
}

TEST_F(Mcucli, BadParameterOfAPowerCommandLeavesARecord) {
    configure({"", 0x51, 1, 2});
    start_mcud();
    std::string out = cli({"reset", "sideways"});
    EXPECT_EQ(0u, out.rfind(usage_text(), 0));
    EXPECT_NE(std::string::npos, out.find("\treset [curr (default) | prim | back]\n"));
    EXPECT_NE(std::string::npos, out.find("\tps_on <ps#>\n\tps_off <ps#>\n"));
    EXPECT_NE(std::string::npos, out.find("\trd_info_reg [<reg#(h)>]\n"));
    EXPECT_NE(std::string::npos, out.find("\teirq <25 - 28>\n\tdirq <25 - 28>\n\tsirq\n"));
    EXPECT_EQ(std::string::npos, out.find("rd_fifo"));
    const auto rec = next_sel(2s);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(SEL_AGENT_ERR, rec->type.get());
    EXPECT_EQ(2u, rec->severity.get());
    EXPECT_EQ(2, rec->data[0]);
    EXPECT_EQ(3, rec->data[1]);
    // The third data byte is the command code, the same 0x10 that reset sends on the wire.
    EXPECT_EQ(0x10, rec->data[2]);
    // A bad parameter of another command leaves nothing.
    out = cli({"rd_sensor", "zz"});
    EXPECT_EQ(0u, out.rfind(usage_text(), 0));
    out = cli({"rd_sensor"});
    EXPECT_EQ(0u, out.rfind(usage_text(), 0));
    // The wait gives an unwanted record time to arrive before its absence is accepted.
    EXPECT_FALSE(next_sel(300ms).has_value());
}

TEST_F(Mcucli, FormatTwoHasNoSupplyCommands) {
    configure({"", 0x86, 2, 2});
    start_mcud();
    // For this format ps_on counts as an unknown command, so it prints the usage and, unlike a bad
    // reset parameter, leaves no record.
    const std::string out = cli({"ps_on", "1"});
    EXPECT_EQ(0u, out.rfind(usage_text(), 0));
    EXPECT_NE(std::string::npos, out.find("\tctrlr_power_cycle\n"));
    EXPECT_FALSE(next_sel(300ms).has_value());
}

TEST_F(Mcucli, InterruptLineCommands) {
    configure({"", 0x51, 1, 2});
    start_mcud();
    // 29 is just past the accepted range of 25 to 28; a missing number is treated the same way.
    EXPECT_EQ(0u, cli({"eirq", "29"}).rfind(usage_text(), 0));
    EXPECT_EQ(0u, cli({"dirq"}).rfind(usage_text(), 0));
    EXPECT_EQ("", cli({"dirq", "28"}));
    EXPECT_EQ("UIC SR: 0x0000\nUIC ER: 0x0070\n", cli({"sirq"}));
    EXPECT_EQ("", cli({"eirq", "28"}));
    EXPECT_EQ("UIC SR: 0x0000\nUIC ER: 0x0078\n", cli({"sirq"}));
    // A line that is still asserted fires at once when enabled: reported as enabled.
    EXPECT_EQ("", cli({"dirq", "28"}));
    hw->with([](sim_hw::agent_model &, sim_hw::lm77_model &, sim_hw::mcudrv_model &d) { d.line28 = 1; });
    EXPECT_EQ("", cli({"eirq", "28"}));
    EXPECT_FALSE(kvx_test::syslog_grep("agent_enable_intr: irq 28 is asserted.").empty());
    // The line fired on being enabled: its status bit 0x08 is set and its enable bit is off again,
    // although the command printed no error.
    EXPECT_EQ("UIC SR: 0x0008\nUIC ER: 0x0070\n", cli({"sirq"}));
}

TEST_F(Mcucli, AgentInfoFailureLeavesTheLineCommandsWorking) {
    // No daemon, and a key-4 queue that holds nothing: every request fails at once.
    msqid_ds ds{};
    const int qid = kvx_test::raw_qid(KVX_QKEY_MCUD);
    ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
    ds.msg_qbytes = 0;
    ASSERT_EQ(0, msgctl(qid, IPC_SET, &ds));
    // sirq needs nothing from the agent, so it still prints its registers after the error. rd_leds
    // needs the agent's command list, and with no info the agent number stays 0.
    EXPECT_EQ("Error getting agent info\nUIC SR: 0x0000\nUIC ER: 0x0078\n", cli({"sirq"}));
    EXPECT_EQ("Error getting agent info\nError getting agent command list for 0\n", cli({"rd_leds"}));
}

TEST_F(Mcucli, ClientsSharingAKeyEachGetTheirOwnReply) {
    configure({"", 0x51, 1, 2});
    start_mcud({"-l", "100"});
    // Two processes ask at once on key 30; each must read its own answer.
    pid_t kids[2];
    // The two codes have different answers, 0x3c for 0x2f and 0x80 for 0x13, so a process that
    // takes the other's reply notices it.
    const int codes[2] = {0x2f, 0x13};
    for (int i = 0; i < 2; ++i) {
        kids[i] = fork();
        if (kids[i] == 0) {
            uint8_t data[AGENT_RSP_DATA] = {};
            int status = -1;
            const int rc = agent_api_read(codes[i], 0, data, KVX_QKEY_MCUCLI, &status);
            // The child reports through its exit code, since a failed expectation there would not
            // reach the parent. _exit also skips the destructors and exit handlers of the copied
            // test process.
            _exit(rc == 0 && status == 0 && data[0] == (i == 0 ? 0x3c : 0x80) ? 0 : 1);
        }
    }
    for (pid_t k : kids) {
        const auto st = kvx_test::wait_exit(k, 20s);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(0, WEXITSTATUS(*st));
    }
    // Both answers have to come on the first attempt; a reply taken by the wrong process and asked
    // for again would not be good enough.
    EXPECT_TRUE(kvx_test::syslog_grep("Retry").empty());
}

TEST_F(Mcucli, FirstGenerationBuildReadsKeyFiveAndLeavesItsTrafficAlone) {
    configure({"", 0x51, 1, 2});
    start_mcud();
    // Queues a foreign message of type 1 before the command runs. The reply has to be picked from
    // behind it, and the message must still be there afterwards.
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_CMDSHD, 1, "cmdshd", 6));
    EXPECT_EQ("POST LEDs: 0x3c\n", cli({"rd_leds"}, "mcucli_gen1"));
    const auto m = kvx_test::raw_recv(KVX_QKEY_CMDSHD, 0ms);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(1, m->mtype);
    // Nothing may be left on the key that the current build reads.
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_MCUCLI));
}

TEST_F(Mcucli, FifoEventsAndTemperatureAlarmsReachTheEventLog) {
    configure({"", 0x51, 1, 2});
    hw->set_temp(25);
    const std::string journal = kvx_test::scratch_dir() + "/evlogd.journal";
    // This process reads the same event-log queue as next_sel, so from here on the test looks for
    // records in the journal file instead.
    auto evlogd = kvx_test::spawn({kvx_test::bin("sim_evlogd"), "-r", journal});
    ASSERT_GT(evlogd.pid, 0);
    start_mcud();
    hw->push_event(0x0005);  // PS2_12V_OK dropped: abnormal
    // 0005 in the record: type 1 at 10, agent 0x51 at 12, word at 14.
    auto has = [&](const std::string &hex_tail) {
        std::ifstream f(journal);
        std::string line;
        while (std::getline(f, line)) {
            // Skips the four characters of the prefix and 20 hex digits, the first ten bytes of
            // the record, so the match has to begin at the type field.
            if (line.rfind("rec ", 0) == 0 && line.find(hex_tail) == 4 + 20) return true;
        }
        return false;
    };
    EXPECT_TRUE(kvx_test::eventually([&] { return has("0001" "51000005"); }, 10s));
    hw->set_temp(60);  // over the high limit of 55
    // After type 5 come five words: temperature 0x3c = 60, low 0x0a = 10, high 0x37 = 55, crit
    // 0x41 = 65 and state 2.
    EXPECT_TRUE(kvx_test::eventually([&] { return has("0005" "0000003c0000000a00000037000000410000000" "2"); }, 10s));
    evlogd.stop();
}

TEST_F(Mcucli, LimitSelfTestPassesOnTheSensorsAlarm) {
    configure({"", 0x51, 1, 2});
    hw->set_temp(25);
    start_mcud();
    for (int mode : {4, 5, 6}) {
        EXPECT_EQ(0, lm77_exercise_limit(mode, KVX_QKEY_MCUCLI)) << mode;
        lm77_status s{};
        // The state must be back to 0 before the next mode runs, because the self-test refuses to
        // start otherwise. The read comes first in the condition, so s is looked at only after a
        // successful reply.
        ASSERT_TRUE(kvx_test::eventually([&] {
            return lm77_api_read(LM77_OP_STATUS, 0, &s, KVX_QKEY_MCUCLI) == 0 && s.state.get() == 0;
        }, 10s)) << mode;
        EXPECT_EQ(10, s.low.get());
        EXPECT_EQ(55, s.high.get());
        EXPECT_EQ(65, s.crit.get());
        const auto m = [&] {
            sim_hw::lm77_model l;
            hw->with([&](sim_hw::agent_model &, sim_hw::lm77_model &x, sim_hw::mcudrv_model &) { l = x; });
            return l;
        }();
        // The cache and the chip are checked separately: a limit restored in only one of them
        // would still pass the other's checks.
        EXPECT_EQ(lm77_temp_to_reg(65), m.crit) << mode;
        EXPECT_EQ(lm77_temp_to_reg(55), m.high) << mode;
        EXPECT_EQ(lm77_temp_to_reg(10), m.low) << mode;
    }
    // Without an alarm reaching the daemon the test fails with 7, the limit restored.
    hw->with([](sim_hw::agent_model &, sim_hw::lm77_model &, sim_hw::mcudrv_model &d) { d.er &= ~0x10u; });
    EXPECT_EQ(AGENT_ERR_INTR, lm77_exercise_limit(5, KVX_QKEY_MCUCLI));
    lm77_status s{};
    ASSERT_EQ(0, lm77_api_read(LM77_OP_STATUS, 0, &s, KVX_QKEY_MCUCLI));
    EXPECT_EQ(55, s.high.get());
    // Off the normal state it refuses.
    hw->with([](sim_hw::agent_model &, sim_hw::lm77_model &, sim_hw::mcudrv_model &d) { d.er |= 0x10u; });
    hw->set_temp(60);
    // 60 is over the high limit of 55, and the daemon has to have taken in that alarm, seen as
    // state 2, before the refusal can be tested.
    ASSERT_TRUE(kvx_test::eventually([&] {
        return lm77_api_read(LM77_OP_STATUS, 0, &s, KVX_QKEY_MCUCLI) == 0 && s.state.get() == 2;
    }, 10s));
    EXPECT_EQ(AGENT_ERR_TEST, lm77_exercise_limit(5, KVX_QKEY_MCUCLI));
}

}  // namespace
