#include "evlog/selpkt.h"

#include <cstring>
#include <ctime>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"

namespace {

// Offsets inside the record's data (record offset - 12).
constexpr size_t kWord12 = 0;
constexpr size_t kWord16 = 4;
constexpr size_t kWord20 = 8;
constexpr size_t kPeloxText = 4;
constexpr size_t kPeloxWords = 32;

void put_word(sel_record *rec, size_t at, uint32_t v) {
    const be32 w = v;
    std::memcpy(rec->data + at, &w, sizeof w);
}

uint16_t packet_type(const unsigned char *pkt) {
    be16 t;
    std::memcpy(&t, pkt + offsetof(selpkt_fw, type), sizeof t);
    return t;
}

bool is_fw_type(uint16_t type) {
    return type == SEL_FW || type == SEL_FW_9 || type == SEL_FW_10 || type == SEL_FW_13;
}

// Junk packets can come without end: each error line is limited on its own (kvx_log_limited).
kvx_log_limit bad_len, unknown_type, bad_pelox, bad_fw, bad_fw_len;

}  // namespace

int selpkt_parse(int len, const unsigned char *pkt, sel_record *rec) {
    if (len < SELPKT_HDR_LEN || pkt == nullptr) {
        KVX_LOG_LIMITED(bad_len, LOG_ERR, "Error: bad data len %d. No log data", len);
        return -1;
    }
    const uint16_t type = packet_type(pkt);
    rec->type = type;
    if (type == SEL_PELOX) return selpkt_pelox_record(len, pkt, rec);
    if (type == SEL_CFE || is_fw_type(type)) return selpkt_fw_record(len, pkt, rec);
    KVX_LOG_LIMITED(unknown_type, LOG_ERR, "Error: unknown selpkt type %08x", static_cast<unsigned>(type));
    return -1;
}

int selpkt_pelox_record(int len, const unsigned char *pkt, sel_record *rec) {
    selpkt_pelox p{};
    std::memcpy(&p, pkt, static_cast<size_t>(len) < sizeof p ? static_cast<size_t>(len) : sizeof p);
    rec->timestamp = p.time.get();
    rec->severity = p.severity.get();
    if (len < SELPKT_PELOX_LEN) {
        KVX_LOG_LIMITED(bad_pelox, LOG_ERR, "Error: bad Pelox data len %d expected %d", len, SELPKT_PELOX_LEN);
        return -1;
    }
    // Written for a packet that becomes a record only: junk repeats without end.
    kvx_log(LOG_DEBUG, "Pelox pkt received\n");
    put_word(rec, kWord12, p.event);
    // The text is copied up to its first NUL, all 28 bytes when it has none.
    std::memcpy(rec->data + kPeloxText, p.text, strnlen(p.text, sizeof p.text));
    std::memcpy(rec->data + kPeloxWords, p.data, sizeof p.data);
    return 0;
}

int selpkt_fw_len_check(int len, const unsigned char *pkt) {
    const uint16_t type = pkt == nullptr ? 0 : packet_type(pkt);
    if (type == 0) {
        KVX_LOG_LIMITED(bad_fw, LOG_ERR, "Bad FW packet");
        return -1;
    }
    const int data_len = type == SEL_CFE ? SELPKT_CFE_DATA_LEN : SELPKT_FW_DATA_LEN;
    if (len < SELPKT_HDR_LEN + data_len) {
        KVX_LOG_LIMITED(bad_fw_len, LOG_ERR, "Error: bad FW data len %d expected %d", len,
                        SELPKT_HDR_LEN + data_len);
        return -1;
    }
    // Written for a packet of the right length only: junk repeats without end.
    kvx_log(LOG_DEBUG, type == SEL_CFE ? "cfe_len %d" : "fw_len %d", data_len);
    return 0;
}

int selpkt_fw_record(int len, const unsigned char *pkt, sel_record *rec) {
    if (selpkt_fw_len_check(len, pkt) != 0) return -1;
    selpkt_fw p{};
    std::memcpy(&p, pkt, static_cast<size_t>(len) < sizeof p ? static_cast<size_t>(len) : sizeof p);

    // The appliance's date is taken as UTC, the time base of every other clock word on the line.
    struct tm tm {};
    tm.tm_sec = p.sec;
    tm.tm_min = p.min;
    tm.tm_hour = p.hour;
    tm.tm_mday = p.mday;
    tm.tm_mon = p.mon;
    tm.tm_year = p.year;
    rec->timestamp = static_cast<uint32_t>(timegm(&tm));
    rec->severity = static_cast<uint32_t>(p.severity.get());
    rec->source = p.source.get();
    rec->type = p.type.get();
    const size_t words = rec->type == SEL_CFE ? SELPKT_CFE_DATA_LEN : SELPKT_FW_DATA_LEN;
    std::memcpy(rec->data + kWord12, p.data, words);

    const uint32_t first = p.data[0];
    const bool time_stamp = rec->type == SEL_CFE ? first == SELPKT_CFE_TIMESTAMP
                                                 : first == SELPKT_FW_TIMESTAMP;
    return time_stamp ? selpkt_time_sync(rec) : 0;
}

int selpkt_time_sync(sel_record *rec) {
    const int64_t now = kvx_time_now();
    const int64_t stamp = rec->timestamp.get();
    const int64_t diff = stamp > now ? stamp - now : now - stamp;
    if (diff <= SELPKT_TIME_SYNC_LIMIT) return -1;  // close enough: the event is not logged

    if (kvx_set_wall_clock(static_cast<time_t>(stamp)) != 0) {
        kvx_log_errno(LOG_ERR, "cannot set time on KVX");
    }
    const uint32_t previous = static_cast<uint32_t>(now);
    switch (rec->type.get()) {
    case SEL_CFE:
        put_word(rec, kWord16, previous);
        break;
    case SEL_FW_10:
        break;  // keeps its data words
    default:  // 8, 9, 13
        put_word(rec, kWord16, 0);
        put_word(rec, kWord20, previous);
        break;
    }
    return 0;
}
