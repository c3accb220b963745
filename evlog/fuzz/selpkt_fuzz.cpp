// Fuzz entry point: arbitrary appliance bytes through the event-packet conversion.
//
// Checked on every input: nothing is read beyond the packet (the sanitizer sees an exact-size
// copy); the result is 0 or -1; a record to be logged carries one of the relayed types, the
// packet's type word, and for an OS event a text that is zero after its first NUL; the clock is
// set only for a time stamp, and then to the record's time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/kvx_clock.h"
#include "evlog/selpkt.h"

namespace {

constexpr time_t kNow = 1700000000;
time_t set_to = 0;
int sets = 0;

const kvx_clock_ops fuzz_clock = {
    [](struct timespec *ts) {
        ts->tv_sec = kNow;
        ts->tv_nsec = 0;
        return 0;
    },
    [](struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); },
    [](const struct timespec *, struct timespec *) { return 0; },
    [](const struct timespec *ts) {
        set_to = ts->tv_sec;
        ++sets;
        return 0;
    },
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) return 0;
    kvx_clock_install(&fuzz_clock);
    sets = 0;
    // An exact-size copy, so that any read past the packet is caught.
    std::vector<unsigned char> pkt(data, data + size);
    sel_record rec{};
    const int rv = selpkt_parse(static_cast<int>(size), size == 0 ? nullptr : pkt.data(), &rec);
    check(rv == 0 || rv == -1);
    if (rv == 0) {
        const uint16_t type = rec.type;
        check(size >= 12 && type == ((pkt[10] << 8) | pkt[11]));
        check(type == 6 || type == 7 || type == 8 || type == 9 || type == 10 || type == 13);
        if (type == SEL_PELOX) {
            const size_t text_len = strnlen(reinterpret_cast<const char *>(rec.data + 4), 28);
            for (size_t i = 4 + text_len; i < 32; ++i) check(rec.data[i] == 0);
        }
        if (sets != 0) check(set_to == static_cast<time_t>(rec.timestamp.get()));
    }
    check(sets <= 1);
    kvx_clock_install(nullptr);
    return 0;
}
