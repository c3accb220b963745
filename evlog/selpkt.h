// The appliance's event packets on queue key 9 and their conversion into event-log records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_sel.h"

// Appliance OS event (record type 6): at least 60 bytes.
struct selpkt_pelox {
    be32 time;      // seconds since 1970
    be32 severity;
    be16 unused;
    be16 type;      // 6
    be32 event;
    char text[28];  // not necessarily NUL-terminated
    be32 data[4];
};
static_assert(sizeof(selpkt_pelox) == 60 && std::is_trivially_copyable_v<selpkt_pelox>);
static_assert(offsetof(selpkt_pelox, severity) == 4 && offsetof(selpkt_pelox, type) == 10);
static_assert(offsetof(selpkt_pelox, event) == 12 && offsetof(selpkt_pelox, text) == 16);
static_assert(offsetof(selpkt_pelox, data) == 44);

// Boot-loader (type 7, two data words) and firmware (types 8, 9, 10, 13, three data words)
// events: a broken-down date, then 12 header bytes in all, then the data words.
struct selpkt_fw {
    uint8_t sec;
    uint8_t min;
    uint8_t hour;
    uint8_t mday;
    uint8_t mon;   // January = 0
    uint8_t year;  // years since 1900
    be16 severity;
    be16 source;
    be16 type;
    be32 data[3];
};
static_assert(sizeof(selpkt_fw) == 24 && std::is_trivially_copyable_v<selpkt_fw>);
static_assert(offsetof(selpkt_fw, severity) == 6 && offsetof(selpkt_fw, source) == 8);
static_assert(offsetof(selpkt_fw, type) == 10 && offsetof(selpkt_fw, data) == 12);

inline constexpr int SELPKT_HDR_LEN = 12;      // every packet holds at least the type word
inline constexpr int SELPKT_PELOX_LEN = 60;
inline constexpr int SELPKT_CFE_DATA_LEN = 8;  // type 7
inline constexpr int SELPKT_FW_DATA_LEN = 12;  // types 8, 9, 10, 13
inline constexpr uint16_t SEL_FW_9 = 9;
inline constexpr uint16_t SEL_FW_10 = 10;
inline constexpr uint16_t SEL_FW_13 = 13;

// First data word of a time-stamp event.
inline constexpr uint32_t SELPKT_CFE_TIMESTAMP = 7;
inline constexpr uint32_t SELPKT_FW_TIMESTAMP = 0xFFFF0007;
// A time stamp that differs from the module's clock by more than this sets the clock.
inline constexpr int64_t SELPKT_TIME_SYNC_LIMIT = 600;

// Converts a packet of len bytes (a failed receive's negative result included) into rec, which
// the caller has zeroed. 0 when the record is to be logged, -1 otherwise.
int selpkt_parse(int len, const unsigned char *pkt, sel_record *rec);
// Type 6.
int selpkt_pelox_record(int len, const unsigned char *pkt, sel_record *rec);
// 0 when a boot-loader or firmware packet holds its 12 header bytes and its data words.
int selpkt_fw_len_check(int len, const unsigned char *pkt);
// Types 7, 8, 9, 10, 13.
int selpkt_fw_record(int len, const unsigned char *pkt, sel_record *rec);
// A time-stamp record: 0 when the clock was set and the record is to be logged, -1 when it is
// dropped.
int selpkt_time_sync(sel_record *rec);
