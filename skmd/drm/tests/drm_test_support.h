// Fixture shared by the engine's tests: a fake clock (wall 2010-03-04T05:06:07.089Z), a freshly
// started engine, and a recorder of the engine's log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/kvx_clock.h"
#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_queue.h"

namespace drm_test {

// 2010-03-04T05:06:07.089Z
inline constexpr time_t kWallSec = 1267679167;
// This is 89.999 ms, so the stamp below ends in .089 only when the fraction is cut to
// milliseconds; rounding would give .090.
inline constexpr long kWallNsec = 89999000;
inline constexpr const char *kWallStamp = "2010-03-04T05:06:07.089Z";

// Tests may change both clocks during a run; SetUp puts them back.
inline struct timespec fake_wall = {kWallSec, kWallNsec};
inline struct timespec fake_mono = {1000, 0};

inline int fake_wall_now(struct timespec *ts) {
    *ts = fake_wall;
    return 0;
}
inline int fake_mono_now(struct timespec *ts) {
    *ts = fake_mono;
    return 0;
}
// Returns at once and moves only the monotonic clock, by tv_sec: a 5 s sleep takes 1000 to 1005
// while the wall time stays put.
inline int fake_sleep(const struct timespec *req, struct timespec *) {
    fake_mono.tv_sec += req->tv_sec;
    return 0;
}
inline int fake_set_wall(const struct timespec *) { return -1; }
inline constexpr kvx_clock_ops fake_clock = {fake_wall_now, fake_mono_now, fake_sleep, fake_set_wall};

struct log_line {
    int32_t level;
    uint32_t category;
    std::string text;
};
inline std::vector<log_line> log_lines;

// Formats at once, since args is valid only during the call. Text beyond 1023 characters is cut,
// and count_log compares with the cut text.
inline void record_log(int32_t level, uint32_t category, const char *format, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, args);
    log_lines.push_back({level, category, buf});
}

// Lines whose text is exactly text.
inline int count_log(const std::string &text) {
    int n = 0;
    for (const log_line &l : log_lines)
        if (l.text == text) ++n;
    return n;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        fake_wall = {kWallSec, kWallNsec};
        fake_mono = {1000, 0};
        // The fake clock goes in before the engine starts and comes out after it has shut down, so
        // neither step runs on another clock.
        kvx_clock_install(&fake_clock);
        ASSERT_EQ(ae_initialize(), AE_SUCCESS);
        // Drops lines left by an earlier test or by start-up, so a test counts only what is logged
        // from here on.
        log_lines.clear();
        ae_set_log_ex_func(record_log);
    }
    void TearDown() override {
        ae_shutdown();
        kvx_clock_install(nullptr);
    }

    // Adds the master device (model M, serial S).
    int32_t add_master(const char *model = "M", const char *serial = "S") {
        int32_t id = -1;
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
        EXPECT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MASTER, model, serial, &id), AE_SUCCESS);
        return id;
    }

    ae_drm_queue *queue() { return ae_drm_engine_state().queue; }

    // Texts of the queued items in walk order.
    std::vector<std::string> queued_texts() {
        std::vector<std::string> texts;
        // Each walk begun must reach ae_drm_queue_end, so don't return early in between. The texts
        // are copied and outlive the items.
        ae_drm_queue_iterator it = ae_drm_queue_begin(queue());
        while (ae_drm_queue_item *item = ae_drm_queue_next(it)) texts.emplace_back(item->text.get());
        ae_drm_queue_end(queue());
        return texts;
    }
};

}  // namespace drm_test
