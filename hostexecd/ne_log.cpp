/*
 * Checks the level before the place's limit, so lines above the verbose level never use up that
 * limit. When earlier lines were left out, their count is written just ahead of the line that got
 * through.
 */
#include "hostexecd/ne_log.h"

#include <cstdarg>
#include <cstdio>

int ne_verbose_level = 1;
bool ne_foreground = false;

void ne_log_at(kvx_log_limit &place, int level, const char *format, ...) {
    if (level > ne_verbose_level) return;
    unsigned long left_out = 0;
    if (!kvx_log_limit_pass(place, &left_out)) return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (ne_foreground) {
        if (left_out != 0) std::fprintf(stderr, KVX_LOG_LEFT_OUT_FORMAT "\n", left_out);
        std::fprintf(stderr, "%s\n", line);
    } else {
        if (left_out != 0) kvx_log(LOG_ERR, KVX_LOG_LEFT_OUT_FORMAT, left_out);
        kvx_log(LOG_ERR, "%s", line);
    }
}
