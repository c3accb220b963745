// The answer-header reader of a transfer: any header lines give a status and a range that are
// either unset or what the line said, and a range answer is never accepted unless it covers
// exactly the start asked for and ends within the range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "diagfetchd/cd_http.h"

extern "C" int cd_header_fuzz_one(const uint8_t *data, size_t size) {
    cd_sink sink;
    sink.need_partial = true;
    sink.range_first = 100;
    sink.range_last = 103;
    // Lines as libcurl hands them over: one call per line, not NUL-terminated.
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            std::string line(reinterpret_cast<const char *>(data) + start, i - start);
            if (cd_sink_header(line.data(), 1, line.size(), &sink) != line.size()) __builtin_trap();
            start = i + 1;
        }
    }
    char body[4] = {1, 2, 3, 4};
    const size_t taken = cd_sink_write(body, 1, sizeof body, &sink);
    const bool accepted = taken == sizeof body;
    if (accepted && (sink.status != 206 || sink.got_first != 100 || sink.got_last < 100 || sink.got_last > 103))
        __builtin_trap();
    if (!accepted && sink.stop_code != CD_NO_RANGE_SUPPORT) __builtin_trap();
    return 0;
}

#ifndef CD_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return cd_header_fuzz_one(data, size); }
#endif
