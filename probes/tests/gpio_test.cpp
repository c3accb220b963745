// The GPIO calls in-process, the shim linked in and the GPIO model on a thread.
#include <gtest/gtest.h>

#include <algorithm>

#include "probes/board_io.h"
#include "sim/hw/sim_hw.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

TEST(Gpio, SetClearAndGetThroughTheDriversRequests) {
    sim_hw::board hw(kvx_test::board_root());
    ASSERT_TRUE(hw.start());
    EXPECT_EQ(0, ibm_gpio_set(5, true));
    EXPECT_EQ(0, ibm_gpio_set(7, true));
    EXPECT_EQ(0, ibm_gpio_set(5, false));
    uint32_t out = 0;
    hw.with_io([&](sim_hw::gpio_model &g, auto &, auto &) {
        out = g.out;
        g.pins = 1u << 24;
    });
    EXPECT_EQ(1u << 24, out);  // pin 7 set, pin 5 set and cleared again
    uint32_t v = 0xdead;
    EXPECT_EQ(0, ibm_gpio_get(7, &v));
    EXPECT_EQ(1u << 24, v);
    EXPECT_EQ(0, ibm_gpio_get(6, &v));
    EXPECT_EQ(0u, v);
    hw.add_fault({"ioctl", "gpio"});
    EXPECT_EQ(-5, ibm_gpio_set(1, true));
    hw.add_fault({"open", "gpio"});
    v = 0xdead;
    EXPECT_EQ(-2, ibm_gpio_get(1, &v));
    EXPECT_EQ(0xdeadu, v);
    const auto log = hw.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "gpio out mask 04000000 data ffffffff"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "gpio out mask 04000000 data 00000000"), log.end());
}

}  // namespace
