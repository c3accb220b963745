// linkstat's readers of outside input under a fuzzer: the watcher list and the record printers.
// The input is taken as a watcher list and as the bytes of every record; the promises:
// - the list gives at most 64 programs, each 1 to 79 characters, without a newline and not
//   beginning with "#";
// - every printer takes any record bytes;
// - the ECC window counts at most 16 entries, hourly within daily within weekly, and leaves each
//   maximum at least its count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/linkstat.h"
#include "utils/linkstat_records.h"

namespace {

FILE *sink() {
    static FILE *out = std::fopen("/dev/null", "w");
    if (out == nullptr) std::abort();
    return out;
}

void check_list(const uint8_t *data, size_t size) {
    if (size == 0) return;
    FILE *list = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (list == nullptr) std::abort();
    const auto programs = linkstat_watcher_programs(list);
    std::fclose(list);
    if (programs.size() > WATCHER_PROGRAMS) std::abort();
    for (const auto &p : programs) {
        if (p.empty() || p.size() > 79 || p[0] == '#' || p.find('\n') != std::string::npos) std::abort();
    }
}

void check_ecc(const uint8_t *data, size_t size) {
    ecc_stats rec{};
    if (size > 0) std::memcpy(&rec, data, size < sizeof(rec) ? size : sizeof(rec));
    time_t now = ECC_EPOCH + 86400 * 400;
    if (size >= sizeof(rec) + 4) {
        uint32_t w;
        std::memcpy(&w, data + sizeof(rec), 4);
        now = static_cast<time_t>(w) * 2;
    }
    const bool counted = linkstat_ecc_window(rec, now);
    if (!counted) return;
    if (rec.weekly.value > ECC_ENTRIES || rec.daily.value > rec.weekly.value || rec.hourly.value > rec.daily.value) {
        std::abort();
    }
    if (rec.max_hourly.value < rec.hourly.value || rec.max_daily.value < rec.daily.value ||
        rec.max_weekly.value < rec.weekly.value) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_list(data, size);
    check_ecc(data, size);
    static const auto rows = linkstat_records();
    std::vector<unsigned char> buf;
    for (const auto &r : rows) {
        buf.assign(r.size, 0);
        if (size > 0) std::memcpy(buf.data(), data, size < r.size ? size : r.size);
        r.print(sink(), buf.data());
    }
    return 0;
}
