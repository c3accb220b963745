// lm77tool and mcui2c as programs, the descriptor shim preloaded, the LM77 and agent models on a
// thread of the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "sim/hw/sim_hw.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

// Builds the child's environment entry with the shim ahead of any preload the test itself runs
// under, which would otherwise be lost.
std::string preload() {
    const char *old = std::getenv("LD_PRELOAD");
    return std::string("LD_PRELOAD=") + KVX_LIB_DIR + "/libkvx_hwshim.so" + (old && *old ? std::string(":") + old : "");
}

// Runs the I2C tools as child processes against a board model that lives as long as the test.
// Register values and log entries therefore carry over from one tool run to the next within a
// test, and tests that compare the whole log clear it between runs.
class I2cTools : public ::testing::Test {
  protected:
    std::unique_ptr<sim_hw::board> hw;
    void SetUp() override {
        hw = std::make_unique<sim_hw::board>(kvx_test::board_root());
        ASSERT_TRUE(hw->start());
    }
    void TearDown() override { hw.reset(); }
    // args is a copy, so the program's path can be put in front as argv[0], the name the usage
    // text prints.
    kvx_test::run_result tool(const std::string &name, std::vector<std::string> args) {
        args.insert(args.begin(), kvx_test::bin(name));
        return kvx_test::run(args, {preload()});
    }
    // Copies the sensor model inside the callback, so the caller examines a snapshot and not an
    // object the model's thread works on.
    sim_hw::lm77_model lm77() {
        sim_hw::lm77_model l;
        hw->with([&](sim_hw::agent_model &, sim_hw::lm77_model &x, sim_hw::mcudrv_model &) { l = x; });
        return l;
    }
    // The transaction log without the open/close lines.
    std::vector<std::string> transfers() {
        std::vector<std::string> out;
        for (auto &l : hw->log()) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (l.rfind("open", 0) != 0 && l.rfind("close", 0) != 0) out.push_back(l);
        }
        return out;
    }
};

std::string lm77_usage() {
    const std::string p = kvx_test::bin("lm77tool");
    return "Usage: " + p + " <read> <reg(h)>\nor   : " + p + " <write> <reg(h)> <value(h)>\nRegister code:\n"
           "\t0: temp\n\t1: conf\n\t2: hyst\n\t3: crit\n\t4: lo\n\t5:hi\n";
}

TEST_F(I2cTools, Lm77ToolWritesAndReadsRegisters) {
    // The low four bits are masked off before the transfer, so 0a05 is both sent and reported as
    // 0a00.
    auto r = tool("lm77tool", {"write", "4", "0a05"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Written 0x0a00 to register 04.\n", r.out);
    EXPECT_EQ(0x0a00, lm77().low);  // the LM77 holds the word high byte first
    EXPECT_EQ((std::vector<std::string>{"slave 0x48", "smbus 0x48 write word reg 4 0a00"}), transfers());

    // Without this the first write's entries would still be in the log and the full comparison
    // below would fail.
    hw->clear_log();
    // Register 1 travels as a byte and keeps five bits: 3f & 1f is 1f.
    r = tool("lm77tool", {"write", "1", "3f"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Written 0x001f to register 01.\n", r.out);
    EXPECT_EQ(0x1f, lm77().config);
    EXPECT_EQ((std::vector<std::string>{"slave 0x48", "smbus 0x48 write byte reg 1 1f"}), transfers());

    // Reads back what the first run wrote, so this depends on the order of the runs above.
    r = tool("lm77tool", {"read", "4"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Register 0x04 reading value: 0x0a00\n", r.out);
    // Any word but "write" reads, and no value is needed.
    r = tool("lm77tool", {"anything", "1"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Register 0x01 reading value: 0x001f\n", r.out);
    r = tool("lm77tool", {"read", "0"});
    EXPECT_EQ("Register 0x00 reading value: 0x0190\n", r.out);
}

TEST_F(I2cTools, Lm77ToolRefusals) {
    struct {
        std::vector<std::string> args;
        int exit;
        std::string out;
    } cases[] = {
        {{}, 0, lm77_usage()},
        {{"read"}, 0, lm77_usage()},
        {{"write", "4"}, 0, lm77_usage()},
        {{"read", "6"}, 1, "Valid registers: 0-5\n"},
        {{"write", "106", "1"}, 0 + 1, "Valid registers: 0-5\n"},
        {{"write", "0", "1"}, 1, "Reg 0 is Read-Only\n"},
    };
    // In the "write 106" case the number is cut to 06 before the range check, so it is refused as
    // register 6.
    for (const auto &c : cases) {
        hw->clear_log();
        auto r = tool("lm77tool", c.args);
        EXPECT_EQ(c.exit, r.exit_code()) << c.out;
        EXPECT_EQ(c.out, r.out);
        EXPECT_TRUE(hw->log().empty()) << c.out;  // the bus is never opened
    }
}

TEST_F(I2cTools, Lm77ToolBusFailures) {
    const std::string bus = kvx_test::board("/dev/i2c/0");
    struct {
        sim_hw::fault f;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"open", "i2c"}, {"read", "2"}, "Error open file " + bus + "\n"},
        {{"slave", "i2c"}, {"read", "2"}, "Error using LM77 at 0x48\n\n"},
        {{"smbus", "i2c"}, {"read", "2"}, "Error reading register 0x02\n"},
        {{"smbus", "i2c"}, {"write", "3", "0500"}, "Error 5 writing 0x0500 to register 0x03\n"},
    };
    // The first two faults stop the tool while it opens the device; the last two hit the transfer
    // itself. 0500 has its low four bits clear, so the mask leaves it as given in the message.
    for (const auto &c : cases) {
        hw->add_fault(c.f);
        auto r = tool("lm77tool", c.args);
        EXPECT_EQ(1, r.exit_code()) << c.out;
        EXPECT_EQ(c.out, r.out);
    }
}

TEST_F(I2cTools, Mcui2cWritesEachByteWithItsComplement) {
    // The complement of 16 is e9 and that of e9 is 16, so a count of 2 puts four bytes on the bus.
    auto r = tool("mcui2c", {"write", "2", "16", "e9"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Agent address 0x57\nWritten 4 bytes to i2c: 16 [e9] e9 [16] \n\n", r.out);
    EXPECT_EQ((std::vector<std::string>{"slave 0x57", "write 0x57 16e9e916"}), transfers());
}

TEST_F(I2cTools, Mcui2cReadMarksABrokenPair) {
    hw->with([](sim_hw::agent_model &a, sim_hw::lm77_model &, sim_hw::mcudrv_model &) {
        a.reply = {0x12, 0x34};
        a.bad_pairs = 1;  // the first pair's second byte comes back wrong
    });
    auto r = tool("mcui2c", {"read", "2"});
    // A broken pair is only marked: ed would complement 12, but 1d arrived. The status depends on
    // the byte count, and all four bytes came.
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Agent address 0x57\nReading 4 bytes from i2c: 12 I[1d] 34 [cb] \n\n", r.out);
    EXPECT_EQ((std::vector<std::string>{"slave 0x57", "read 0x57 121d34cb"}), transfers());
}

TEST_F(I2cTools, Mcui2cRefusals) {
    const std::string p = kvx_test::bin("mcui2c");
    const std::string usage = "Usage: " + p + " <read> <count>\nor   : " + p +
                              " <write> <count> <data(h)> [<data(h)>...]\nDo NOT include the inverted bytes!!!\n";
    struct {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{}, 0},
        {{"read"}, 0},
        {{"write", "2", "16"}, 0},
        {{"read", "81"}, 1},
        {{"read", "0"}, 1},
        {{"read", "-1"}, 1},
        {{"write", "81"}, 0},  // fewer data bytes than the count
    };
    // The tool compares a write's data bytes with the count before it checks the range. That is
    // why "write 81" without data exits 0, while "read 81" exits 1.
    for (const auto &c : cases) {
        hw->clear_log();
        auto r = tool("mcui2c", c.args);
        EXPECT_EQ(c.exit, r.exit_code()) << ::testing::PrintToString(c.args);
        EXPECT_EQ(usage, r.out);
        EXPECT_TRUE(hw->log().empty());
    }
    // With all 81 data bytes present the first check passes, and the limit of 80 is what refuses
    // the command.
    std::vector<std::string> many{"write", "81"};
    for (int i = 0; i < 81; ++i) many.push_back("1");
    auto r = tool("mcui2c", many);
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ(usage, r.out);
}

TEST_F(I2cTools, Mcui2cBusFailures) {
    hw->add_fault({"write", "i2c"});
    auto r = tool("mcui2c", {"write", "1", "16"});
    EXPECT_EQ(1, r.exit_code());
    // The pairs after the failed write are printed from the tool's own frame, so they show what
    // was to be sent, while -1 is the result of the write.
    EXPECT_EQ("Agent address 0x57\nWritten -1 bytes to i2c: 16 [e9] \n\n", r.out);
    hw->add_fault({"slave", "i2c"});
    r = tool("mcui2c", {"read", "1"});
    EXPECT_EQ(1, r.exit_code());
    // The agent address line is absent because it is printed only after the address has been
    // selected.
    EXPECT_EQ("Error using device at 0x57\n\n", r.out);
}

}  // namespace
