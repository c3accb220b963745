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

// A line a server can make repeat without end (a refused package, a dropped frame), limited per
// place as kvx_log_limited says: a few lines a minute as they stand, then "<n> more like the
// next were left out" before the next line written after the window.
#define AE_LOG_LIMITED(limit, level, category, ...)                                   \
    do {                                                                              \
        unsigned long ae_left_out_ = 0;                                               \
        if (kvx_log_limit_pass((limit), &ae_left_out_)) {                             \
            if (ae_left_out_ != 0)                                                    \
                ae_log_ex(level, category, KVX_LOG_LEFT_OUT_FORMAT, ae_left_out_);    \
            ae_log_ex(level, category, __VA_ARGS__);                                  \
        }                                                                             \
    } while (0)
