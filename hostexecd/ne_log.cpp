#include "hostexecd/ne_log.h"

#include <cstdarg>
#include <cstdio>

#include "common/kvx_log.h"

int ne_verbose_level = 1;
bool ne_foreground = false;

void ne_log(int level, const char *format, ...) {
    if (level > ne_verbose_level) return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (ne_foreground) {
        std::fprintf(stderr, "%s\n", line);
    } else {
        kvx_log(LOG_ERR, "%s", line);
    }
}
