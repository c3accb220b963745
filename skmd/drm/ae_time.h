// Time values of the engine and the clock it reads them from. The engine reads the process's
// clock seam (common/kvx_clock.h), so a test that installs a fake clock drives the engine too:
// intervals, time-outs and deadlines are taken on the monotonic clock, time stamps on the wall
// clock.
#pragma once

#include <cstdint>
#include <string>

#include "skmd/drm/ae_drm.h"

inline constexpr int32_t AE_USEC_PER_SEC = 1000000;

// Brings usec into 0..999999, carrying whole seconds (either direction).
ae_time_value ae_time_normalize(ae_time_value t);
ae_time_value ae_time_add(ae_time_value a, ae_time_value b);
// a - b, normalised (may be negative).
ae_time_value ae_time_sub(ae_time_value a, ae_time_value b);
// -1, 0 or 1.
int ae_time_compare(ae_time_value a, ae_time_value b);
bool ae_time_is_zero(ae_time_value t);
// sec * 1000 + usec / 1000, as written in ping rates.
int64_t ae_time_to_ms(ae_time_value t);

// Wall-clock time (for time stamps).
ae_time_value ae_time_now();
// Monotonic time (for intervals, time-outs and deadlines).
ae_time_value ae_time_mono_now();
// Sleeps for t (nothing for zero or negative values).
void ae_time_sleep(ae_time_value t);

// The time-stamp text of t: "systime" when timeStampMode is above 0 and force is false, otherwise
// the UTC time as "YYYY-MM-DDThh:mm:ss.mmmZ" (milliseconds truncated); a negative time counts as 0.
std::string ae_drm_format_time_stamp(ae_time_value t, bool force);
