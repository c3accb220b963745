/*
 * Journal lines share one process-wide stream, which is standard output unless an open call has
 * put a file there.
 */
#include "sim/journal/sim_journal.h"

#include <cstdarg>
#include <cstdio>

namespace {
std::FILE *journal_file = nullptr;
}  // namespace

bool sim_journal_open(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        journal_file = stdout;
        return true;
    }
    // The e flag sets close-on-exec, so a program executed later does not inherit the journal.
    journal_file = std::fopen(path, "ae");
    return journal_file != nullptr;
}

void sim_journal(const char *format, ...) {
    // The stream is null before any open and after a failed one.
    std::FILE *f = journal_file != nullptr ? journal_file : stdout;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(f, format, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fflush(f);
}

std::string sim_hex(const void *bytes, size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto *b = static_cast<const unsigned char *>(bytes);
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first: 0x0a gives '0', then 'a'.
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0xf];
    }
    return out;
}
