/*
 * Does arithmetic on pairs of seconds and microseconds, reads the two clocks and writes time
 * stamps. Adding, subtracting and comparing normalise their arguments first, so callers may pass
 * microseconds out of range; the zero test and the millisecond conversion take the fields as they
 * stand. Both clock readers share one conversion, which truncates nanoseconds to microseconds.
 */
#include "skmd/drm/ae_time.h"

#include <cstdio>
#include <ctime>

#include "common/kvx_clock.h"
#include "skmd/drm/ae_engine.h"

ae_time_value ae_time_normalize(ae_time_value t) {
    int64_t sec = t.sec + t.usec / AE_USEC_PER_SEC;
    int32_t usec = t.usec % AE_USEC_PER_SEC;
    // The remainder keeps the dividend's sign, so {0, -1} borrows a second and becomes {-1,
    // 999999}.
    if (usec < 0) {
        usec += AE_USEC_PER_SEC;
        sec -= 1;
    }
    return {sec, usec};
}

ae_time_value ae_time_add(ae_time_value a, ae_time_value b) {
    a = ae_time_normalize(a);
    b = ae_time_normalize(b);
    return ae_time_normalize({a.sec + b.sec, a.usec + b.usec});
}

ae_time_value ae_time_sub(ae_time_value a, ae_time_value b) {
    a = ae_time_normalize(a);
    b = ae_time_normalize(b);
    // 5.2 s - 3.7 s gives {2, -500000}, which the borrow turns into {1, 500000}.
    return ae_time_normalize({a.sec - b.sec, a.usec - b.usec});
}

int ae_time_compare(ae_time_value a, ae_time_value b) {
    a = ae_time_normalize(a);
    b = ae_time_normalize(b);
    if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
    if (a.usec != b.usec) return a.usec < b.usec ? -1 : 1;
    return 0;
}

bool ae_time_is_zero(ae_time_value t) { return t.sec == 0 && t.usec == 0; }

int64_t ae_time_to_ms(ae_time_value t) { return t.sec * 1000 + t.usec / 1000; }

namespace {

ae_time_value from_timespec(const struct timespec &ts) {
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec / 1000)};
}

}  // namespace

ae_time_value ae_time_now() { return from_timespec(kvx_wall_now()); }

ae_time_value ae_time_mono_now() { return from_timespec(kvx_mono_now()); }

void ae_time_sleep(ae_time_value t) {
    t = ae_time_normalize(t);
    // Once normalised, a negative time has sec below 0, so usec needs no sign test.
    if (t.sec < 0 || (t.sec == 0 && t.usec == 0)) return;
    struct timespec req {static_cast<time_t>(t.sec), static_cast<long>(t.usec) * 1000};
    kvx_clock().sleep_for(&req, nullptr);
}

std::string ae_drm_format_time_stamp(ae_time_value t, bool force) {
    if (!force && ae_drm_engine_state().settings.time_stamp_mode > 0) return "systime";
    t = ae_time_normalize(t);
    if (t.sec < 0) t = {0, 0};
    time_t secs = static_cast<time_t>(t.sec);
    struct tm tm {};
    // gmtime_r fails when the year does not fit its field; the stamp then falls back to the epoch.
    if (gmtime_r(&secs, &tm) == nullptr) {
        secs = 0;
        gmtime_r(&secs, &tm);
        t.usec = 0;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(t.usec / 1000));
    return buf;
}
