/*
 * Routes each time query, sleep and clock setting through one table of function pointers, which
 * starts as the system's own calls. kvx_clock_install swaps the table for the whole process, and
 * the convenience functions build on whichever is in force.
 */
#include "common/kvx_clock.h"

#include <cerrno>

namespace {

int real_wall_now(struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); }
int real_mono_now(struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); }
int real_sleep_for(const struct timespec *req, struct timespec *rem) { return nanosleep(req, rem); }
int real_set_wall(const struct timespec *ts) { return clock_settime(CLOCK_REALTIME, ts); }

constexpr kvx_clock_ops real_ops = {real_wall_now, real_mono_now, real_sleep_for, real_set_wall};
const kvx_clock_ops *current = &real_ops;

}  // namespace

const kvx_clock_ops &kvx_clock() { return *current; }

// Keeps the pointer, not a copy, so the table must live as long as it is installed.
void kvx_clock_install(const kvx_clock_ops *ops) { current = ops != nullptr ? ops : &real_ops; }

struct timespec kvx_wall_now() {
    // Zeroed first, since the call's result is not checked.
    struct timespec ts {};
    current->wall_now(&ts);
    return ts;
}

time_t kvx_time_now() { return kvx_wall_now().tv_sec; }

struct timespec kvx_mono_now() {
    struct timespec ts {};
    current->mono_now(&ts);
    return ts;
}

long long kvx_mono_ms() {
    struct timespec ts = kvx_mono_now();
    // Cuts fractions of a millisecond: 2 s and 345678901 ns give 2345.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int kvx_sleep(unsigned seconds) {
    struct timespec req {static_cast<time_t>(seconds), 0};
    struct timespec rem {};
    if (current->sleep_for(&req, &rem) == 0) return 0;
    // Rounds up, so 1.2 seconds left is reported as 2 and an interrupted sleep with time left
    // never looks complete.
    return static_cast<int>(rem.tv_sec + (rem.tv_nsec > 0 ? 1 : 0));
}

int kvx_sleep_ms(long ms) {
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one second.
    struct timespec req {ms / 1000, (ms % 1000) * 1000000};
    return current->sleep_for(&req, nullptr) == 0 ? 0 : -1;
}

int kvx_set_wall_clock(time_t seconds) {
    struct timespec ts {seconds, 0};
    return current->set_wall(&ts);
}
