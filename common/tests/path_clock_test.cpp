/*
 * Checks two substitution points: the KVX_ROOT variable that kvx_board_path puts before a path,
 * and the table of clock functions that kvx_clock_install swaps in. Both are state of the whole
 * process, so each test puts back what it changed: the first through a guard object, the second by
 * installing a null table.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "common/kvx_clock.h"
#include "common/kvx_path.h"

namespace {

// Restores KVX_ROOT when the test's scope ends, also after an early return. The value is copied
// because setenv and unsetenv may invalidate the pointer from getenv, and had keeps an unset
// variable apart from an empty one.
struct env_guard {
    std::string saved;
    bool had;
    env_guard() {
        const char *v = std::getenv("KVX_ROOT");
        had = v != nullptr;
        if (had) saved = v;
    }
    ~env_guard() {
        if (had) setenv("KVX_ROOT", saved.c_str(), 1);
        else unsetenv("KVX_ROOT");
    }
};

TEST(BoardPath, RootIsPrefixedOnlyWhenSetAndNotEmpty) {
    env_guard g;
    // Unset and empty both leave the path alone. A root ending in a slash must not produce a
    // double one, as the last case shows.
    struct {
        const char *root;  // nullptr: unset
        const char *path;
        const char *expect;
    } cases[] = {
        {nullptr, "/var/run/x.pid", "/var/run/x.pid"},
        {"", "/var/run/x.pid", "/var/run/x.pid"},
        {"/tmp/r", "/var/run/x.pid", "/tmp/r/var/run/x.pid"},
        {"/tmp/r/", "/orvane/run/seli.lck", "/tmp/r/orvane/run/seli.lck"},
    };
    for (const auto &c : cases) {
        if (c.root == nullptr) unsetenv("KVX_ROOT");
        else setenv("KVX_ROOT", c.root, 1);
        EXPECT_EQ(c.expect, kvx_board_path(c.path)) << (c.root ? c.root : "(unset)");
    }
}

TEST(ClockSeam, FakeClockServesEveryCallAndRealClockComesBack) {
    // Static, because the table holds plain function pointers: only lambdas without captures
    // convert to those, and they can still reach static locals.
    static time_t wall = 1000;
    static long mono_ms = 0;
    static time_t set_to = 0;
    static const kvx_clock_ops fake = {
        [](struct timespec *ts) { ts->tv_sec = wall; ts->tv_nsec = 0; return 0; },
        [](struct timespec *ts) {
            ts->tv_sec = mono_ms / 1000;
            ts->tv_nsec = (mono_ms % 1000) * 1000000;
            return 0;
        },
        [](const struct timespec *req, struct timespec *) {
            // Sleeping returns at once and moves both clocks instead. An hour takes the wall clock
            // from 1000 to 4600 and the monotonic one from 0 to 3600000 ms.
            mono_ms += req->tv_sec * 1000 + req->tv_nsec / 1000000;
            wall += req->tv_sec;
            return 0;
        },
        [](const struct timespec *ts) { set_to = ts->tv_sec; return 0; },
    };
    kvx_clock_install(&fake);
    EXPECT_EQ(1000, kvx_time_now());
    EXPECT_EQ(0, kvx_sleep(3600));
    EXPECT_EQ(4600, kvx_time_now());
    EXPECT_EQ(3600000, kvx_mono_ms());
    // The fake only records the requested time; its wall clock does not move.
    EXPECT_EQ(0, kvx_set_wall_clock(123456));
    EXPECT_EQ(123456, set_to);
    kvx_clock_install(nullptr);

    // The sandbox takes away the right to set the clock, so the real seam fails here.
    EXPECT_EQ(-1, kvx_set_wall_clock(kvx_time_now()));
    EXPECT_EQ(EPERM, errno);
}

}  // namespace
