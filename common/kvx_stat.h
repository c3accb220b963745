// Saturating counters of the /proc/kvx statistics records. A counter that would wrap keeps its
// largest value and raises its overflow flag, which stays raised while the daemon runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"

// 32-bit counter: u32 value, u32 overflow flag.
struct stat_counter {
    be32 value;
    be32 overflow;
};
static_assert(sizeof(stat_counter) == 8 && std::is_trivially_copyable_v<stat_counter>);
static_assert(offsetof(stat_counter, overflow) == 4);

// Adds 1; at 0xFFFFFFFF the value stays and the flag is set.
inline void stat_inc(stat_counter &c) {
    const uint32_t v = c.value;
    if (v == UINT32_MAX) {
        c.overflow = 1;
    } else {
        c.value = v + 1;
    }
}

// A maximum field: the value is replaced by a larger observation; the flag is never touched.
inline void stat_max(stat_counter &c, uint32_t seen) {
    if (seen > c.value) c.value = seen;
}
