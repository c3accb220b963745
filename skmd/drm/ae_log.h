// The engine's own log calls. Each checks the threshold (logLevel) and hands the message to the
// writer the application set (or the default writer on standard output).
#pragma once

#include <cstdint>

#include "common/kvx_log.h"
#include "skmd/drm/ae_drm.h"

// True when a message of this level would be produced.
bool ae_log_enabled(int32_t level);
// A message with categories: goes through the category writer.
void ae_log_ex(int32_t level, uint32_t category, const char *format, ...) __attribute__((format(printf, 3, 4)));
// A message without categories: goes through the plain writer.
void ae_log(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Both writers back to the defaults (ae_initialize).
void ae_log_reset_writers();

// A line a server can make repeat without end (a refused package, a dropped frame): counted in
// seen and logged on the 1st, 2nd, 4th, 8th, ... time, later ones with " (<n> times)" after it.
#define AE_LOG_BOUNDED(seen, level, category, format, ...)                                            \
    do {                                                                                              \
        const unsigned long ae_seen_ = static_cast<unsigned long>(++(seen));                          \
        if (kvx_log_due(ae_seen_)) {                                                                  \
            if (ae_seen_ == 1)                                                                        \
                ae_log_ex(level, category, format __VA_OPT__(, ) __VA_ARGS__);                        \
            else                                                                                      \
                ae_log_ex(level, category, format " (%lu times)" __VA_OPT__(, ) __VA_ARGS__, ae_seen_); \
        }                                                                                             \
    } while (0)
