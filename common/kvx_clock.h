// The clock seam. Production code asks these functions for the time, sleeps through them and
// sets the wall clock through them; unit tests install a fake clock so that logic behind long
// waits runs at once and no test ever moves the host's clock.
//
// Intervals, time-outs and retry delays use the monotonic clock; the wall clock serves time
// stamps and the time the module takes over from the appliance.
#pragma once

#include <ctime>

struct kvx_clock_ops {
    // Wall clock.
    int (*wall_now)(struct timespec *ts);
    // Monotonic clock.
    int (*mono_now)(struct timespec *ts);
    // Sleep for a relative time; returns 0, or -1 with errno (EINTR) like nanosleep.
    int (*sleep_for)(const struct timespec *req, struct timespec *rem);
    // Set the wall clock; returns 0 or -1 with errno like clock_settime.
    int (*set_wall)(const struct timespec *ts);
};

// The operations in force (the real clock unless a test installed others).
const kvx_clock_ops &kvx_clock();
// Installs other operations (null restores the real clock). Not thread-safe: call at start.
void kvx_clock_install(const kvx_clock_ops *ops);

// Convenience forms.
time_t kvx_time_now();                      // wall seconds
struct timespec kvx_wall_now();
struct timespec kvx_mono_now();
long long kvx_mono_ms();                    // monotonic milliseconds
int kvx_sleep(unsigned seconds);            // 0, or the seconds left when interrupted
int kvx_sleep_ms(long ms);                  // 0, or -1 when interrupted
int kvx_set_wall_clock(time_t seconds);     // 0, or -1 with errno
