// The serial line's wire format, as pure functions over byte buffers: the frame checksum, the
// escape rule, full frames and short frames, and the receiver's frame search. Nothing here does
// I/O, counts or logs; the link daemons and the simulated appliance build on these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kvx_be.h"

// Line bytes.
inline constexpr unsigned char LINK_END = 0xF7;
inline constexpr unsigned char LINK_SHORT_PELOX_CONSOLE = 0xFA;
inline constexpr unsigned char LINK_SHORT_GDB = 0xFB;
inline constexpr unsigned char LINK_SHORT_FW_CONSOLE = 0xFC;
inline constexpr unsigned char LINK_START = 0xFD;
inline constexpr unsigned char LINK_ESCAPE = 0xFE;
// Bytes from here up are escaped on the line.
inline constexpr unsigned char LINK_ESCAPE_FROM = 0xF7;
inline constexpr unsigned char LINK_ESCAPE_BIT = 0x40;

// link_limits.
inline constexpr size_t LINK_MAX_PAYLOAD = 1024;
inline constexpr size_t LINK_PACKET_HDR = 4;
inline constexpr size_t LINK_PACKET_BUF = 1032;  // header, payload, two checksum bytes
inline constexpr size_t LINK_FRAME_BUF = 2062;   // 1 + 2 x (4 + 1024) + 2 x 2 + 1
inline constexpr size_t LINK_MSG_BUF = 1048;     // 24-byte link_msg header + 1024
inline constexpr size_t LINK_RX_BUF = 8 * LINK_FRAME_BUF;  // 16496
inline constexpr size_t LINK_PORT_READ = 512;
inline constexpr int LINK_FLUSH_EVERY = 100;
inline constexpr int LINK_MAX_DEST = 31;
inline constexpr long LINK_LINE_RATE = 11520;  // bytes per second at 115200 baud, 8N1

// Destination keys that short frames stand for.
inline constexpr int LINK_DEST_CONSOLE = 2;
inline constexpr int LINK_DEST_GDB = 13;

// Header of a link_packet (unescaped).
struct link_packet_hdr {
    uint8_t version;  // always 1 when sent; not tested on receipt
    uint8_t dest;     // destination queue key, 1 to 31
    be16 length;      // payload length, 0 to 1024
};
static_assert(sizeof(link_packet_hdr) == LINK_PACKET_HDR);
static_assert(offsetof(link_packet_hdr, dest) == 1 && offsetof(link_packet_hdr, length) == 2);

// Kinds the frame search returns.
enum link_frame_kind : int {
    LINK_KIND_FULL = 0,
    LINK_KIND_CONSOLE_RUN = 1,  // 0xFA units
    LINK_KIND_FW_RUN = 2,       // 0xFC units
    LINK_KIND_GDB_RUN = 3,      // 0xFB units
};

// CRC-16 over count bytes (reflected 0x1021, initial 0xFFFF, no final XOR); 0xFFFF for none.
uint16_t linkd_crc16(const unsigned char *bytes, size_t count);

// True when b goes out as ESCAPE and b with bit 0x40 cleared.
constexpr bool link_needs_escape(unsigned char b) { return b >= LINK_ESCAPE_FROM; }

// What went wrong in a conversion. Each names the statistics counter it belongs to in the
// comment; a and b carry the values the daemon's log line shows.
enum class link_fault : int {
    none = 0,
    // full frame to packet
    frame_underflow,      // frame buf length; a = frame length
    frame_no_start,       // frame delimiter; a = first byte
    frame_no_end,         // frame delimiter; a = last byte
    escape_before_end,    // frame delimiter
    packet_overflow,      // packet buf length; a = packet length reached
    crc_too_short,        // frame CRC; a = packet size, b = destination byte (0 when none)
    crc_mismatch,         // frame CRC; a = expected, b = calculated; dest in link_result.dest
    bad_destination,      // packet destination; a = destination
    // short run to packet
    short_underflow,      // frame buf length; a = run length
    short_no_start,       // frame delimiter; a = first byte
    short_unit_no_start,  // frame delimiter; a = byte found
    short_overflow,       // packet buf length; a = packet length reached
    short_missing_data,   // frame buf length
    // packet to frame (sending side)
    packet_underflow,     // packet buf length; a = packet length
    frame_buf_too_small,  // frame buf length; a = frame buffer size
    frame_overflow,       // frame buf length; a = length the frame would reach
};

struct link_result {
    link_fault fault = link_fault::none;
    int a = 0;
    int b = 0;
    int dest = 0;       // destination byte, where one was decoded
    size_t length = 0;  // bytes produced (packet or frame)
};

// The two checksum bytes at the end of an unescaped packet of *len bytes: checked against the
// rest and stripped (*len shortened by 2). Fault none, crc_too_short or crc_mismatch (with the
// destination byte in dest when the packet has one).
link_result linkd_check_crc(const unsigned char *packet, size_t *len);
// A full frame (START .. END, escaped) to an unescaped packet, checksum checked and stripped,
// destination checked (1 to 31). packet_cap is normally LINK_PACKET_BUF.
link_result linkd_frame_to_packet(const unsigned char *frame, size_t len, unsigned char *packet,
                                 size_t packet_cap);

// A run of short frames with one START (kind 1 to 3) to a packet for key 2 or 13, one payload
// byte per unit.
link_result linkd_short_frame_to_packet(const unsigned char *run, size_t len, unsigned char *packet,
                                     size_t packet_cap);

// One short frame (START, data escaped when needed) into out[0..3); its length, 2 or 3.
size_t link_short_frame(unsigned char start, unsigned char data, unsigned char *out);

// A packet (header and payload, len bytes) in a full frame, whatever its destination and size.
link_result link_frame(const unsigned char *packet, size_t len, unsigned char *frame,
                            size_t frame_cap);

// A packet (header and payload, len bytes) to the bytes for the line: a short frame when the
// payload is one byte for key 2 or 13, otherwise a full frame with checksum.
link_result link_packet_to_frame(const unsigned char *packet, size_t len, unsigned char *frame,
                                 size_t frame_cap);

// The receive buffer of a frame search: bytes b[0..n) of capacity cap.
struct link_rx_buf {
    unsigned char *b = nullptr;
    size_t cap = 0;
    size_t n = 0;
};

// Outcome of one frame search.
enum class link_found : int {
    nothing = 0,    // no complete frame or unit yet: read more
    frame,          // kind and length below
    frame_too_long, // a full frame longer than the frame buffer: taken out, frame buffer zeroed
    stray_end,      // an END with no START before it: bytes up to it dropped
};

struct link_search {
    link_found found = link_found::nothing;
    int kind = LINK_KIND_FULL;
    size_t length = 0;        // bytes in the frame buffer; for frame_too_long/stray_end the
                              // number of bytes taken out of the receive buffer
    unsigned merged = 0;      // short units that joined a run after its first
    unsigned char first = 0;  // stray_end: the first byte dropped
};

// How many of bytes[0..count) equal value.
size_t linkd_count_byte(const unsigned char *bytes, size_t count, unsigned char value);

// Takes the run of short units with the START at rx.b[p]: copies it into frame and closes the
// gap in the receive buffer. Returns the run's length (0 while its first unit is incomplete).
size_t linkd_take_short_frame(link_rx_buf &rx, size_t p, unsigned char *frame, size_t frame_cap,
                              unsigned *merged);

// With 0xFD at rx.b[0]: takes the frame up to and including the first END. Returns its length
// (0 while no END has arrived); a frame longer than frame_cap is taken out and the frame buffer
// zero-filled, *too_long set.
size_t linkd_take_full_frame(link_rx_buf &rx, unsigned char *frame, size_t frame_cap,
                             bool *too_long);

// One frame search over the receive buffer: short-unit runs are cut out where they stand (also
// from inside a full frame still arriving), a full frame is taken once its END is there.
link_search link_find_frame(link_rx_buf &rx, unsigned char *frame, size_t frame_cap);
