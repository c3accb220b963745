// hostexecd's logging: its own verbose filter (levels 0..8), every line cut to 255 characters and
// sent at error priority, or written to standard error when the daemon runs in the foreground.
// Any local user can send requests and set the verbose level, so every place's lines are limited
// as kvx_log_limited says (a few a minute as they stand, then one line with the count left out),
// whatever the level.
#pragma once

#include "common/kvx_log.h"

// Levels.
inline constexpr int NE_LOG_FATAL = 0;
inline constexpr int NE_LOG_ERROR = 1;
inline constexpr int NE_LOG_FLOW = 2;       // command flow
inline constexpr int NE_LOG_QUEUE = 3;      // queue layer
inline constexpr int NE_LOG_DIALOGUE = 4;   // command dialogue
inline constexpr int NE_LOG_CONNECT = 5;
inline constexpr int NE_LOG_OPTIONS = 6;    // option negotiation
inline constexpr int NE_LOG_LOGIN = 7;
inline constexpr int NE_LOG_RING = 8;       // read-ahead buffer

// The verbose level (1 after start) and where lines go.
extern int ne_verbose_level;
extern bool ne_foreground;

// One line at level through the place's limit; dropped when level is above the verbose level.
void ne_log_at(kvx_log_limit &place, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// One line at level, limited at the place of the call.
#define ne_log(level, ...)                                \
    do {                                                  \
        static kvx_log_limit ne_log_place_;               \
        ne_log_at(ne_log_place_, (level), __VA_ARGS__);   \
    } while (0)
