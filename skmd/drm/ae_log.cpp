/*
 * Turns a log call into output in two stages: a threshold test against the engine's settings, then
 * a call through one of two replaceable function pointers, one of which takes a category mask.
 * Until an application installs its own writers, both pointers lead to the same formatter, which
 * writes one whole line to standard output. The pointers are globals shared by the setters, the
 * reset and the log calls, and a null given to a setter brings the default back.
 */
#include "skmd/drm/ae_log.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_time.h"

namespace {

// Indexed by bit number of the category mask, so the order is significant. Bits from 7 up show as
// four spaces.
constexpr std::array<const char *, 32> category_names = {
    "NTWK", "SRVR", "DATQ", "REMT", "FXFR", "UPLD", "DNLD", "    ", "    ", "    ", "    ",
    "    ", "    ", "    ", "    ", "    ", "    ", "    ", "    ", "    ", "    ", "    ",
    "    ", "    ", "    ", "    ", "    ", "    ", "    ", "    ", "    ", "    "};

constexpr std::array<const char *, 6> level_names = {"", "ERROR  ", "WARNING", "INFO   ", "DEBUG  ", "TRACE  "};

// Size of the category text in a default log line.
constexpr int32_t CATEGORY_TEXT_SIZE = 192;

void default_log_ex(int32_t level, uint32_t category, const char *format, va_list args) {
    // The level indexes level_names further down, so anything out of range has to leave here.
    if (level < AE_LOG_ERROR || level > AE_LOG_TRACE) return;
    ae_time_value now = ae_time_now();
    time_t secs = static_cast<time_t>(now.sec);
    struct tm tm {};
    char when[64] = "";
    // The locale's own date and time ("%c"), as the log lines always showed it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    if (localtime_r(&secs, &tm) != nullptr) strftime(when, sizeof when, "%c", &tm);
#pragma GCC diagnostic pop
    // All 32 names of four characters, 31 separators and the terminator take 160 bytes, so this
    // buffer never cuts the text short.
    char categories[CATEGORY_TEXT_SIZE];
    ae_get_log_category_string(category, categories, CATEGORY_TEXT_SIZE);

    va_list copy;
    // The measuring pass uses up its va_list, so it runs on a copy and leaves args intact for the
    // writing pass.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format error gives a negative length and ends up as an empty message.
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(message.data(), message.size() + 1, format, args);

    std::string line;
    line += when;
    line += ' ';
    line += level_names[static_cast<size_t>(level)];
    line += '[';
    line += categories;
    line += "]: ";
    line += message;
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

void default_log(int32_t level, const char *format, va_list args) { default_log_ex(level, 0, format, args); }

ae_log_func plain_writer = default_log;
ae_log_ex_func category_writer = default_log_ex;

}  // namespace

void ae_set_log_func(ae_log_func func) { plain_writer = func != nullptr ? func : default_log; }

void ae_set_log_ex_func(ae_log_ex_func func) { category_writer = func != nullptr ? func : default_log_ex; }

void ae_log_reset_writers() {
    plain_writer = default_log;
    category_writer = default_log_ex;
}

bool ae_log_enabled(int32_t level) { return level >= AE_LOG_ERROR && ae_drm_engine_state().settings.log_level >= level; }

void ae_log_ex(int32_t level, uint32_t category, const char *format, ...) {
    if (!ae_log_enabled(level)) return;
    va_list args;
    va_start(args, format);
    category_writer(level, category, format, args);
    va_end(args);
}

void ae_log(int32_t level, const char *format, ...) {
    if (!ae_log_enabled(level)) return;
    va_list args;
    va_start(args, format);
    plain_writer(level, format, args);
    va_end(args);
}

void ae_get_log_category_string(uint32_t mask, char *buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return;
    size_t used = 0;
    buffer[0] = '\0';
    for (unsigned bit = 0; bit < 32 && (mask >> bit) != 0; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        std::string_view name = category_names[bit];
        size_t need = name.size() + (used > 0 ? 1 : 0);
        // The extra 1 is the terminator. A name that does not fit is left out whole and ends the
        // list: mask 3 gives "NTWK SRVR" in 10 bytes, but just "NTWK" in 9.
        if (used + need + 1 > static_cast<size_t>(size)) break;
        if (used > 0) buffer[used++] = ' ';
        name.copy(buffer + used, name.size());
        used += name.size();
        buffer[used] = '\0';
    }
}
