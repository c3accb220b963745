// The LM77 part: conversions, states, programming, the alarm handler and the request service,
// against the sensor model.
#include <gtest/gtest.h>

#include "mcucli/lm77.h"
#include "mcucli/tests/mcu_test_support.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;
using namespace mcu_test;

namespace {

TEST(Lm77Conversions, WordsAndDegrees) {
    // A word holds the degrees times 16 in two's complement: 0x0190 is 400, so 25, and 0xfff0 is
    // -16, so -1. 0x0198 is 25.5 degrees and still reads 25, so the fraction is dropped.
    const std::pair<uint16_t, int> to_temp[] = {{0x0190, 25}, {0xfff0, -1}, {0xfc90, -55}, {0x07d0, 125}, {0x0198, 25}};
    for (auto [w, t] : to_temp) EXPECT_EQ(t, lm77_reg_to_temp(w)) << std::hex << w;
    // Values outside -55 to 125 are clamped before scaling: 130 and 200 both give 125 * 16 =
    // 0x07d0, and -60 gives the word of -55.
    const std::pair<int, uint16_t> to_word[] = {{130, 0x07d0}, {-60, 0xfc90}, {2, 0x0020}, {-1, 0xfff0}, {200, 0x07d0}};
    for (auto [t, w] : to_word) EXPECT_EQ(w, lm77_temp_to_reg(t)) << t;
    EXPECT_EQ(0x3412, lm77_swap16(0x1234));
}

TEST(Lm77Conversions, StateRule) {
    struct scase {
        int temp, low, high, crit, state;
    };
    // Limits are inclusive: 65 at crit 65 is state 3, 55 at high 55 is 2, 10 at low 10 is 1. The
    // last row has 70 above crit but below a low of 80 and expects 1, so the low test has to come
    // first.
    const scase cases[] = {{10, 10, 55, 65, 1}, {65, 10, 55, 65, 3}, {55, 10, 55, 65, 2}, {54, 10, 55, 65, 0},
                           {70, 80, 55, 65, 1}};
    for (const auto &c : cases) EXPECT_EQ(c.state, lm77_update_state(c.temp, c.low, c.high, c.crit)) << c.temp;
}

TEST(Lm77Conversions, RegisterNames) {
    // Starting at -1 shows that the lookup writes the flag both ways, 1 for the read-only temp and
    // 0 for crit.
    int ro = -1;
    EXPECT_EQ(0, lm77_find_reg("temp", &ro));
    EXPECT_EQ(1, ro);
    EXPECT_EQ(3, lm77_find_reg("crit", &ro));
    EXPECT_EQ(0, ro);
    EXPECT_EQ(-1, lm77_find_reg("config", &ro));
    testing::internal::CaptureStdout();
    lm77_print_regs(0);
    lm77_print_regs(1);
    EXPECT_EQ("temp | lo | hi | crit]\nlo | hi | crit] <value(C)>\n\n", testing::internal::GetCapturedStdout());
}

class Lm77 : public ::testing::Test {
protected:
    std::unique_ptr<sim_hw::board> hw;
    void SetUp() override {
        install_fake_clock();
        hw = start_board();
        ASSERT_NE(nullptr, hw);
    }
    void TearDown() override {
        hw.reset();
        remove_fake_clock();
    }
    // Returns a copy made inside with(), so the assertions look at one moment of the chip's
    // registers and not at the model being served.
    sim_hw::lm77_model sensor() {
        sim_hw::lm77_model m;
        hw->with([&](sim_hw::agent_model &, sim_hw::lm77_model &l, sim_hw::mcudrv_model &) { m = l; });
        return m;
    }
    // Calls the service in this process, so the reply is already queued when next_rsp looks
    // without waiting. The pid 4242 has to match make_req's default. A missing reply fails the
    // test but yields a zeroed struct, whose result alone would look like success.
    agent_rsp serve(int op, int reg, int value) {
        lm77_api(make_req(KVX_MSG_TYPE_LM77, op, reg, value));
        auto r = next_rsp(KVX_QKEY_MCUCLI, 4242);
        EXPECT_TRUE(r.has_value());
        return r.value_or(agent_rsp{});
    }
};

TEST_F(Lm77, InitProgramsTheDefaultsAndReadsThemBack) {
    hw->set_temp(30);
    ASSERT_EQ(0, lm77_init());
    const auto m = sensor();
    EXPECT_EQ(0x12, m.config);
    // The chip holds scaled words: 2 degrees is 0x0020, 65 is 0x0410, 10 is 0x00a0 and 55 is
    // 0x0370, while the cache below holds plain degrees.
    EXPECT_EQ(0x0020, m.hyst);
    EXPECT_EQ(0x0410, m.crit);
    EXPECT_EQ(0x00a0, m.low);
    EXPECT_EQ(0x0370, m.high);
    const lm77_status s = lm77_cached();
    EXPECT_EQ(30, s.temp.get());
    EXPECT_EQ(10, s.low.get());
    EXPECT_EQ(55, s.high.get());
    EXPECT_EQ(65, s.crit.get());
    EXPECT_EQ(0, s.state.get());
    // Words travel high byte first on the bus.
    EXPECT_FALSE(log_lines(*hw, "smbus 0x48 write word reg 3 0410").empty());
    EXPECT_FALSE(log_lines(*hw, "smbus 0x48 write byte reg 1 12").empty());
}

TEST_F(Lm77, InitRunsEveryStepAndReturnsTheFirstFailure) {
    hw->add_fault({"smbus", "i2c", 2, 2, false});  // the hysteresis write fails twice
    EXPECT_EQ(AGENT_ERR_WRITE, lm77_init());
    const auto m = sensor();
    EXPECT_EQ(0x0370, m.high) << "later steps still ran";
    hw->add_fault({"open", "i2c", 0, 1, false});
    EXPECT_EQ(AGENT_ERR_I2C, lm77_init());
}

TEST_F(Lm77, CriticalRaisesTheLimitsAndLeavingItRestoresTheCachedOnes) {
    hw->set_temp(25);
    ASSERT_EQ(0, lm77_init());
    // A limit set through the queue is cached and must come back after a critical spell.
    EXPECT_EQ(0, serve(LM77_OP_WRITE_REG, LM77_REG_HIGH, 50).result);
    // Drops records left from before, so that each next_sel below sees the handler's own.
    all_sel();
    hw->set_temp(70);
    EXPECT_EQ(0, lm77_event_handler());
    auto rec = next_sel();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(SEL_LM77, rec->type.get());
    EXPECT_EQ(2u, rec->severity.get());
    // The record carries big-endian 32-bit words, so data[0..3] is the temperature and data[19]
    // the low byte of the state.
    EXPECT_EQ(70, static_cast<int32_t>(rec->data[0] << 24 | rec->data[1] << 16 | rec->data[2] << 8 | rec->data[3]));
    EXPECT_EQ(3, rec->data[19]);
    auto m = sensor();
    EXPECT_EQ(lm77_temp_to_reg(125), m.crit);
    EXPECT_EQ(lm77_temp_to_reg(65), m.high);
    EXPECT_EQ(65, lm77_cached().crit.get()) << "the cache keeps the real limits";

    // 60 is under crit 65 but over the high limit of 50, so the state falls to 2 and the chip gets
    // its cached limits back, 50 and not the default 55.
    hw->set_temp(60);
    EXPECT_EQ(0, lm77_event_handler());
    rec = next_sel();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(2u, rec->severity.get());
    EXPECT_EQ(2, rec->data[19]);
    m = sensor();
    EXPECT_EQ(lm77_temp_to_reg(65), m.crit);
    EXPECT_EQ(lm77_temp_to_reg(50), m.high);

    hw->set_temp(25);
    EXPECT_EQ(0, lm77_event_handler());
    rec = next_sel();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(0u, rec->severity.get());
    EXPECT_EQ(0, rec->data[19]);
    EXPECT_EQ(0, lm77_event_handler());
    EXPECT_FALSE(next_sel().has_value()) << "no record without a change";
}

TEST_F(Lm77, HandlerFailures) {
    ASSERT_EQ(0, lm77_init());
    hw->add_fault({"smbus", "i2c", 0, 2, false});
    EXPECT_EQ(AGENT_ERR_READ, lm77_event_handler());
    EXPECT_FALSE(kvx_test::syslog_grep("Error reading temperature").empty());
    hw->set_temp(70);
    // One transaction passes and two fail. The crit write uses up both failures, which is why the
    // high write after it succeeds although the handler returns an error.
    hw->add_fault({"smbus", "i2c", 1, 2, false});  // the temperature read works, the crit write fails
    EXPECT_EQ(AGENT_ERR_WRITE, lm77_event_handler());
    EXPECT_FALSE(kvx_test::syslog_grep("Error setting LM77 crit").empty());
    EXPECT_EQ(lm77_temp_to_reg(65), sensor().high) << "the high write is tried as well";
}

TEST_F(Lm77, RequestService) {
    ASSERT_EQ(0, lm77_init());
    // Removes init's own writes from the log; the exact comparison below then proves that a config
    // request writes that register and no limit.
    hw->clear_log();
    agent_rsp r = serve(LM77_OP_WRITE_REG, LM77_REG_CONFIG, 0x12);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ((std::vector<std::string>{"smbus 0x48 write byte reg 1 12"}), log_lines(*hw, "smbus 0x48 write"));
    EXPECT_EQ(AGENT_ERR_PARAM, serve(LM77_OP_WRITE_REG, LM77_REG_TEMP, 20).result);
    EXPECT_EQ(AGENT_ERR_PARAM, serve(LM77_OP_WRITE_REG, 6, 20).result);
    // 200 still fits the unsigned parameter byte. It is clamped to 125, and the reply reports the
    // clamped value, not the requested one.
    r = serve(LM77_OP_WRITE_REG, LM77_REG_CRIT, 200);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(lm77_temp_to_reg(125), sensor().crit);
    lm77_status s;
    std::memcpy(&s, r.data, sizeof(s));
    EXPECT_EQ(125, s.crit.get());
    EXPECT_EQ(KVX_MSG_TYPE_LM77, r.hdr.type.get());
    hw->set_temp(40);
    r = serve(LM77_OP_READ_TEMP, 0, 0);
    std::memcpy(&s, r.data, sizeof(s));
    EXPECT_EQ(40, s.temp.get());
    EXPECT_EQ(AGENT_ERR_CMD, serve(9, 0, 0).result);
    hw->add_fault({"open", "i2c", 0, 1, false});
    EXPECT_EQ(AGENT_ERR_I2C, serve(LM77_OP_STATUS, 0, 0).result);
    // A message of another type is refused by the return value alone: the empty queue below shows
    // that no reply was sent.
    EXPECT_NE(0, lm77_api(make_req(KVX_MSG_TYPE_AGENT, 2, 0, 0)));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_MCUCLI));
}

}  // namespace
