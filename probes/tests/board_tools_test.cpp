// fixturechk, bkfwchk, phylinkchk and autonegchk as programs, the descriptor shim preloaded, the
// GPIO, /dev/mem and PHY models on a thread of the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "sim/hw/sim_hw.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

// The shim comes first, and a preload already set in the test's environment is kept after a colon,
// so the tool still gets both.
std::string preload() {
    const char *old = std::getenv("LD_PRELOAD");
    return std::string("LD_PRELOAD=") + KVX_LIB_DIR + "/libkvx_hwshim.so" + (old && *old ? std::string(":") + old : "");
}

// Gives each test its own running board model and starts the tools as child processes, whose
// device calls reach that model through the preloaded shim. Tests set the model up first, run a
// tool, then compare its output, status, flag files and the model's log.
class BoardTools : public ::testing::Test {
  protected:
    std::unique_ptr<sim_hw::board> hw;
    void SetUp() override {
        // The tools create the flag file but not its directory, so it has to exist before they
        // run.
        kvx_test::board_mkdir("/var/run");
        hw = std::make_unique<sim_hw::board>(kvx_test::board_root());
        ASSERT_TRUE(hw->start());
    }
    void TearDown() override { hw.reset(); }
    kvx_test::run_result tool(const std::string &name) { return kvx_test::run({kvx_test::bin(name)}, {preload()}); }
    void io(const std::function<void(sim_hw::gpio_model &, sim_hw::mem_model &, sim_hw::phy_model &)> &fn) {
        hw->with_io(fn);
    }
    // Counts log entries equal to the whole line; a partial match adds nothing.
    size_t count(const std::string &line) {
        size_t n = 0;
        for (const auto &l : hw->log()) n += l == line;
        return n;
    }
    // The mask drops the file type and keeps the permission bits. A file that cannot be examined
    // gives -1, which no real mode equals.
    static int mode(const std::string &board_path) {
        struct stat st {};
        return stat(kvx_test::board(board_path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
};

TEST_F(BoardTools, BkfwchkLeavesTheFlagForTheBackupBank) {
    // 0x03 has bit 0x10 clear; the second half uses 0x13, the same byte with that bit set.
    io([](auto &, sim_hw::mem_model &m, auto &) { m.cpld = 0x03; });
    auto r = tool("bkfwchk");
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(" cpld = 3\n", r.out);
    EXPECT_FALSE(kvx_test::board_exists("/var/run/backup_fw"));
    EXPECT_EQ(1u, count("mmap mem f0000000 1"));  // one byte at the CPLD
    EXPECT_EQ(1u, count("munmap mem"));

    io([](auto &, sim_hw::mem_model &m, auto &) { m.cpld = 0x13; });
    r = tool("bkfwchk");
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(" cpld = 13\n", r.out);
    // The flag holds the raw CPLD byte, not its printed form.
    EXPECT_EQ(std::string(1, '\x13'), kvx_test::board_read("/var/run/backup_fw"));
    EXPECT_EQ(0444, mode("/var/run/backup_fw"));

    // The flag is never removed: a later run on the primary bank leaves it.
    io([](auto &, sim_hw::mem_model &m, auto &) { m.cpld = 0x03; });
    EXPECT_EQ(" cpld = 3\n", tool("bkfwchk").out);
    EXPECT_TRUE(kvx_test::board_exists("/var/run/backup_fw"));
}

TEST_F(BoardTools, BkfwchkDeviceFailures) {
    // The backup bit is set for all the cases, so a missing flag can only come from the injected
    // failure.
    io([](auto &, sim_hw::mem_model &m, auto &) { m.cpld = 0x13; });
    struct {
        sim_hw::fault f;
        std::string out;
        bool flag;
    } cases[] = {
        {{"open", "mem"}, "open error errno = 2\n", false},
        {{"mmap", "mem"}, "mmap error errno = 5\n", false},
        {{"munmap", "mem"}, "munmap error errno = 22\n cpld = 13\n", true},  // the byte was read
    };
    // The munmap case has to stay last: it leaves the flag behind, and a later case expecting no
    // flag would find it.
    for (const auto &c : cases) {
        hw->add_fault(c.f);
        auto r = tool("bkfwchk");
        EXPECT_EQ(0, r.exit_code()) << c.out;
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.flag, kvx_test::board_exists("/var/run/backup_fw")) << c.out;
    }
}

TEST_F(BoardTools, FixturechkReadsPinOne) {
    // Pin 1 is bit 31 - 1 = 30. With the other pins high, a result of 0 shows that the request's
    // mask singled out pin 1.
    io([](sim_hw::gpio_model &g, auto &, auto &) { g.pins = ~(1u << 30); });  // every pin but 1 high
    auto r = tool("fixturechk");
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(" my_value = 0\n", r.out);
    // The value is stored as a 32-bit word, so a reading of 0 leaves four zero bytes rather than
    // the text "0".
    EXPECT_EQ(std::string(4, '\0'), kvx_test::board_read("/var/run/InTestFixture"));
    EXPECT_EQ(0444, mode("/var/run/InTestFixture"));
    EXPECT_EQ(1u, count("gpio in mask 40000000 -> 00000000"));
}

TEST_F(BoardTools, FixturechkOutsideAFixtureOrWithoutTheDriver) {
    io([](sim_hw::gpio_model &g, auto &, auto &) { g.pins = 1u << 30; });
    auto r = tool("fixturechk");
    EXPECT_EQ(0, r.exit_code());
    // The driver returns the pin in its own bit position, so a high pin 1 reads as 40000000 and
    // not as 1.
    EXPECT_EQ(" my_value = 40000000\n", r.out);
    EXPECT_FALSE(kvx_test::board_exists("/var/run/InTestFixture"));

    // A failed read decides nothing: no flag, status 1.
    io([](sim_hw::gpio_model &g, auto &, auto &) { g.pins = 0; });
    struct {
        sim_hw::fault f;
        std::string out;
    } cases[] = {
        {{"ioctl", "gpio"}, "ibm_gpio_get returned erc=-5\n"},
        {{"open", "gpio"}, "ibm_gpio_get returned erc=-2\n"},
    };
    // With the pins at 0 a successful read would write the flag, so its absence shows that the
    // tool stopped at the error. The printed codes are negated errno values: -5 from the request,
    // -2 from the open.
    for (const auto &c : cases) {
        hw->add_fault(c.f);
        r = tool("fixturechk");
        EXPECT_EQ(1, r.exit_code()) << c.out;
        EXPECT_EQ(c.out, r.out);
        EXPECT_FALSE(kvx_test::board_exists("/var/run/InTestFixture"));
    }
}

// Register 1 of eth0: link down, then up from 3.5 s after the socket was opened.
TEST_F(BoardTools, PhylinkchkSeesTheLinkComeUp) {
    // The tool sleeps a second before each read, so the reads at about 1, 2 and 3 s get 0x7809,
    // with bit 0x0004 clear, and the one at about 4 s gets 0x782d, with it set.
    io([](auto &, auto &, sim_hw::phy_model &p) { p.regs[1] = {{0, 0x7809}, {3500, 0x782d}}; });
    auto r = tool("phylinkchk");
    // Status 1 is the answer "link up" here, not an error.
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ(4u, count("phy read reg 1 -> 782d") + count("phy read reg 1 -> 7809"));
    // A single read with the link up shows that the loop ends at the first one, before its fifth
    // pass.
    EXPECT_EQ(1u, count("phy read reg 1 -> 782d"));
}

TEST_F(BoardTools, PhylinkchkGivesUpAfterFiveReads) {
    io([](auto &, auto &, sim_hw::phy_model &p) { p.regs[1] = {{0, 0x7809}}; });
    auto r = tool("phylinkchk");
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(5u, count("phy read reg 1 -> 7809"));
}

TEST_F(BoardTools, PhylinkchkFailures) {
    hw->add_fault({"socket", "phy"});
    auto r = tool("phylinkchk");
    EXPECT_EQ(255, r.exit_code());
    EXPECT_EQ("socket open failed: Too many open files\n", r.err);
    // A fault lasts for one run only: this run gets past the socket call that failed in the
    // previous one and fails at the register read.
    hw->add_fault({"ioctl", "phy"});
    r = tool("phylinkchk");
    EXPECT_EQ(254, r.exit_code());
    EXPECT_EQ("can't read BMSR: Input/output error\n", r.err);
}

TEST_F(BoardTools, AutonegchkReturnsThePartnersAbility) {
    struct {
        uint16_t aner;
        int exit;
    } cases[] = {{0x0001, 1}, {0x0064, 0}, {0x0065, 1}};
    // Only bit 0 decides: 0x0064 has other bits set and still gives 0, while 0x0065 gives 1.
    for (const auto &c : cases) {
        io([&](auto &, auto &, sim_hw::phy_model &p) { p.regs[6] = {{0, c.aner}}; });
        EXPECT_EQ(c.exit, tool("autonegchk").exit_code()) << c.aner;
    }
    // The log is not cleared between runs, so the sum covers all three and shows one register read
    // per run.
    EXPECT_EQ(3u, count("phy read reg 6 -> 0001") + count("phy read reg 6 -> 0064") + count("phy read reg 6 -> 0065"));
    // Nothing about a failure may be logged yet, since the checks below expect exactly one line
    // for each fault.
    EXPECT_TRUE(kvx_test::syslog_grep("failed").empty());

    hw->add_fault({"socket", "phy"});
    EXPECT_EQ(255, tool("autonegchk").exit_code());
    auto lines = kvx_test::syslog_grep("get_partner_autoneg_status(): open socket sockfd failed\n");
    ASSERT_EQ(1u, lines.size());
    // Priority 3 is LOG_ERR in syslog's numbering.
    EXPECT_EQ(3, lines[0].priority);
    hw->add_fault({"ioctl", "phy"});
    EXPECT_EQ(255, tool("autonegchk").exit_code());
    lines = kvx_test::syslog_grep("ioctl failed \n");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("autonegchk", lines[0].ident);
}

}  // namespace
