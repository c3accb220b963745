// Statistics records of the two link daemons, written whole to their /proc/kvx files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_stat.h"

// 64-bit counter: value high word first, overflow flag, 4 pad bytes.
struct alignas(8) stat_counter64 {
    // Reads and assignments go through be64, so stat_add64() computes in host order while the
    // bytes kept here are high byte first.
    be64 value;
    // Once set, the flag stays: stat_add64() has no path that clears it.
    be32 overflow;
    // Named padding belongs to the record, so the memset in linkd_start() and the whole-record
    // write cover these bytes too.
    unsigned char pad[4];
};
// The records are cleared, loaded and written as raw bytes, which is valid only for trivially
// copyable types.
static_assert(sizeof(stat_counter64) == 16 && std::is_trivially_copyable_v<stat_counter64>);
static_assert(offsetof(stat_counter64, overflow) == 8);

// Adds v; an addition that would carry out of 64 bits leaves the value and sets the flag.
inline void stat_add64(stat_counter64 &c, uint64_t v) {
    const uint64_t cur = c.value;
    // Tested before adding, since the sum itself would wrap. With cur at UINT64_MAX - 5, adding 5
    // reaches the maximum, while adding 6 sets the flag and leaves cur. A later, smaller addition
    // that fits is still made.
    if (v > UINT64_MAX - cur) {
        c.overflow = 1;
    } else {
        c.value = cur + v;
    }
}

// The member order is the file layout. linkd_start() reads the old file straight into the record,
// so a moved or inserted member would give saved counts to the wrong counters. A file shorter than
// the record leaves the rest at zero, because the record is cleared first.
struct linkd_reader_stats {
    stat_counter restarts;
    stat_counter port_config_errors;
    stat_counter port_open_errors;
    stat_counter memory_allocation_errors;
    stat_counter port_read_errors;
    stat_counter64 bytes_read;
    stat_counter max_gdb_frames_pending;
    stat_counter max_fw_frames_pending;
    stat_counter max_console_frames_pending;
    stat_counter max_frames_pending;
    stat_counter64 normal_frames_received;
    stat_counter64 short_frames_received;
    // LINKD_DROP names this member, so a record used with that macro must have it under this name.
    stat_counter frames_dropped;
    stat_counter64 short_frames_merged;
    stat_counter frame_buf_length_errors;
    stat_counter frame_delimiter_errors;
    stat_counter frame_crc_errors;
    stat_counter packet_destination_errors;
    stat_counter packet_buf_length_errors;
    stat_counter message_buf_length_errors;
    stat_counter messages_dropped;
    // 32 counters of 16 bytes take 512 bytes, from offset 200 up to 712. A key used as index must
    // be below 32.
    stat_counter64 messages_sent[32];  // per destination key
    stat_counter64 message_bytes_sent;
};
// 200 bytes before the array, 512 in it and 16 after it make 728.
static_assert(sizeof(linkd_reader_stats) == 728);
static_assert(std::is_trivially_copyable_v<linkd_reader_stats>);
// The offsets pin the layout at compile time: four 8-byte counters come first, so the fifth starts
// at 32. A change of order or padding stops the build instead of shifting the file's contents.
static_assert(offsetof(linkd_reader_stats, port_read_errors) == 32);
static_assert(offsetof(linkd_reader_stats, bytes_read) == 40);
static_assert(offsetof(linkd_reader_stats, max_gdb_frames_pending) == 56);
static_assert(offsetof(linkd_reader_stats, max_frames_pending) == 80);
static_assert(offsetof(linkd_reader_stats, normal_frames_received) == 88);
static_assert(offsetof(linkd_reader_stats, short_frames_received) == 104);
static_assert(offsetof(linkd_reader_stats, frames_dropped) == 120);
static_assert(offsetof(linkd_reader_stats, short_frames_merged) == 128);
static_assert(offsetof(linkd_reader_stats, frame_buf_length_errors) == 144);
static_assert(offsetof(linkd_reader_stats, frame_delimiter_errors) == 152);
static_assert(offsetof(linkd_reader_stats, frame_crc_errors) == 160);
static_assert(offsetof(linkd_reader_stats, packet_destination_errors) == 168);
static_assert(offsetof(linkd_reader_stats, packet_buf_length_errors) == 176);
static_assert(offsetof(linkd_reader_stats, message_buf_length_errors) == 184);
static_assert(offsetof(linkd_reader_stats, messages_dropped) == 192);
static_assert(offsetof(linkd_reader_stats, messages_sent) == 200);
static_assert(offsetof(linkd_reader_stats, message_bytes_sent) == 712);

// The first four members match the reader's record, and from offset 32 on the two differ. A file
// written by one daemon therefore cannot be loaded by the other: the loader checks only for too
// few bytes, not for whose record it is.
struct linkd_writer_stats {
    stat_counter restarts;
    stat_counter port_config_errors;
    stat_counter port_open_errors;
    stat_counter memory_allocation_errors;
    stat_counter message_queue_get_errors;
    stat_counter message_queue_resize_errors;
    stat_counter max_messages_queued;
    stat_counter max_bytes_queued;
    stat_counter message_buf_length_errors;
    stat_counter message_read_errors;
    stat_counter packet_buf_length_errors;
    stat_counter frame_buf_length_errors;
    stat_counter write_port_errors;
    stat_counter64 messages_received;
    stat_counter frames_dropped;
    stat_counter64 normal_frames_sent;
    stat_counter64 short_frames_sent;
    // Starts at 160 and takes 512 bytes, which puts frame_bytes_sent at 672 and the end at 688.
    stat_counter64 packets_created[32];  // per destination key
    stat_counter64 frame_bytes_sent;
};
static_assert(sizeof(linkd_writer_stats) == 688);
static_assert(std::is_trivially_copyable_v<linkd_writer_stats>);
static_assert(offsetof(linkd_writer_stats, message_queue_get_errors) == 32);
static_assert(offsetof(linkd_writer_stats, max_messages_queued) == 48);
static_assert(offsetof(linkd_writer_stats, message_buf_length_errors) == 64);
static_assert(offsetof(linkd_writer_stats, message_read_errors) == 72);
static_assert(offsetof(linkd_writer_stats, packet_buf_length_errors) == 80);
static_assert(offsetof(linkd_writer_stats, frame_buf_length_errors) == 88);
static_assert(offsetof(linkd_writer_stats, write_port_errors) == 96);
static_assert(offsetof(linkd_writer_stats, messages_received) == 104);
static_assert(offsetof(linkd_writer_stats, frames_dropped) == 120);
static_assert(offsetof(linkd_writer_stats, normal_frames_sent) == 128);
static_assert(offsetof(linkd_writer_stats, short_frames_sent) == 144);
static_assert(offsetof(linkd_writer_stats, packets_created) == 160);
static_assert(offsetof(linkd_writer_stats, frame_bytes_sent) == 672);

// Writes size bytes of record to fd (when not -1) and seeks back to offset 0.
void linkd_stats_flush(int fd, const void *record, size_t size);
