// The engine's own log calls. Each checks the threshold (logLevel) and hands the message to the
// writer the application set (or the default writer on standard output).
#pragma once

#include <cstdint>

#include "skmd/drm/ae_drm.h"

// True when a message of this level would be produced.
bool ae_log_enabled(int32_t level);
// A message with categories: goes through the category writer.
void ae_log_ex(int32_t level, uint32_t category, const char *format, ...) __attribute__((format(printf, 3, 4)));
// A message without categories: goes through the plain writer.
void ae_log(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Both writers back to the defaults (ae_initialize).
void ae_log_reset_writers();
