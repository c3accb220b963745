// hostexecd's logging: its own verbose filter (levels 0..8), every line cut to 255 characters and
// sent at error priority, or written to standard error when the daemon runs in the foreground.
#pragma once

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

// One line at level; dropped when level is above the verbose level.
void ne_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
