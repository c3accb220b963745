// Frames, packets, checksum and the frame search of the serial line.
#include "link/link_wire.h"

#include <array>
#include <cstring>

namespace {

// Entry i is the CRC register after shifting the byte i through it, low bit first. 0x8408 is the
// polynomial 0x1021 with its bits reversed, as the right shift needs. For i = 1 the eight steps
// give 8408, 4204, 2102, 1081, 8C48, 4624, 2312 and 1189.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? static_cast<uint16_t>((c >> 1) ^ 0x8408u)
                              : static_cast<uint16_t>(c >> 1);
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();
// Checks the generated table at compile time, since both ends of the line must agree on it.
static_assert(kCrcTable[0] == 0x0000 && kCrcTable[1] == 0x1189 && kCrcTable[2] == 0x2312);

// The largest size_t, so it compares greater than a real index, and adding 2 to it wraps to 1.
// Test for kNone before ordering or adding.
constexpr size_t kNone = static_cast<size_t>(-1);

size_t find_byte(const unsigned char *b, size_t n, unsigned char v) {
    const void *hit = std::memchr(b, v, n);
    return hit == nullptr ? kNone : static_cast<size_t>(static_cast<const unsigned char *>(hit) - b);
}

// Removes rx.b[from .. from + count) and closes the gap.
void cut(link_rx_buf &rx, size_t from, size_t count) {
    // The ranges can overlap, hence memmove. from + count must not exceed rx.n, or the unsigned
    // length wraps.
    std::memmove(rx.b + from, rx.b + from + count, rx.n - from - count);
    rx.n -= count;
}

// The meaning of a and b depends on the fault: a length, an offending byte, or the two checksums.
link_result fail(link_fault f, int a = 0, int b = 0) {
    link_result r;
    r.fault = f;
    r.a = a;
    r.b = b;
    return r;
}

// Appends b (escaped when needed) at frame[o]; false when it would pass cap.
bool put_escaped(unsigned char *frame, size_t cap, size_t &o, unsigned char b) {
    // Escaping clears LINK_ESCAPE_BIT and the decoders set it again with OR, so it can be undone
    // only for bytes that have the bit set. When there is no room, neither the frame nor o is
    // changed.
    if (link_needs_escape(b)) {
        if (o + 2 > cap) return false;
        frame[o++] = LINK_ESCAPE;
        frame[o++] = static_cast<unsigned char>(b & ~LINK_ESCAPE_BIT);
    } else {
        if (o + 1 > cap) return false;
        frame[o++] = b;
    }
    return true;
}

}  // namespace

// Starts from 0xFFFF with no final inversion, so an empty input gives 0xFFFF. The single byte 0xFE
// selects table entry 1 and gives 0x00FF ^ 0x1189 = 0x1176.
uint16_t linkd_crc16(const unsigned char *bytes, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFFu]);
    }
    return crc;
}

link_result linkd_check_crc(const unsigned char *packet, size_t *len) {
    size_t plen = *len;
    // Exactly two bytes pass this test: they are the checksum of an empty packet and must be
    // 0xFFFF.
    if (plen < 2) return fail(link_fault::crc_too_short, static_cast<int>(plen), 0);
    plen -= 2;
    // The checksum travels high byte first, the order in which link_frame() appends it.
    const uint16_t expected = static_cast<uint16_t>((packet[plen] << 8) | packet[plen + 1]);
    const uint16_t calculated = linkd_crc16(packet, plen);
    if (expected != calculated) {
        link_result r = fail(link_fault::crc_mismatch, expected, calculated);
        // Taken from a packet that failed its checksum, so it is only a hint at the destination.
        // *len is changed only on success.
        r.dest = plen >= 2 ? packet[1] : 0;
        return r;
    }
    *len = plen;
    return link_result{};
}

link_result linkd_frame_to_packet(const unsigned char *frame, size_t len, unsigned char *packet,
                                 size_t packet_cap) {
    if (len <= 2) return fail(link_fault::frame_underflow, static_cast<int>(len));
    if (frame[0] != LINK_START) return fail(link_fault::frame_no_start, frame[0]);
    if (frame[len - 1] != LINK_END) return fail(link_fault::frame_no_end, frame[len - 1]);

    size_t plen = 0;
    for (size_t i = 1; i < len && frame[i] != LINK_END; ++i) {
        // The two checksum bytes are unpacked into packet as well, so packet_cap must leave room
        // for them beyond the packet itself.
        if (plen >= packet_cap) {
            return fail(link_fault::packet_overflow, static_cast<int>(plen + 1));
        }
        unsigned char b = frame[i];
        if (b == LINK_ESCAPE) {
            // The frame ends in END, so a byte always follows.
            if (frame[i + 1] == LINK_END) return fail(link_fault::escape_before_end);
            b = static_cast<unsigned char>(frame[++i] | LINK_ESCAPE_BIT);
        }
        packet[plen++] = b;
    }

    if (const link_result crc = linkd_check_crc(packet, &plen); crc.fault != link_fault::none) {
        return crc;
    }
    const int dest = plen >= 2 ? packet[1] : 0;
    // An accepted packet of fewer than two bytes has no destination and reports 0. The header's
    // length field is not compared with plen here; a caller that relies on it must do so.
    if (plen >= 2 && (dest == 0 || dest > LINK_MAX_DEST)) {
        link_result r = fail(link_fault::bad_destination, dest);
        r.dest = dest;
        return r;
    }
    link_result r;
    r.dest = dest;
    r.length = plen;
    return r;
}

// Turns a run of units with the same START into one packet. A unit is START and a data byte, or
// START, ESCAPE and the changed byte. START x START ESCAPE y is five bytes and gives two data
// bytes, so the length is LINK_PACKET_HDR + 2.
link_result linkd_short_frame_to_packet(const unsigned char *run, size_t len, unsigned char *packet,
                                     size_t packet_cap) {
    if (len < 2) return fail(link_fault::short_underflow, static_cast<int>(len));
    const unsigned char start = run[0];
    if (start != LINK_SHORT_PELOX_CONSOLE && start != LINK_SHORT_GDB &&
        start != LINK_SHORT_FW_CONSOLE) {
        return fail(link_fault::short_no_start, start);
    }
    if (packet_cap < LINK_PACKET_HDR) return fail(link_fault::short_overflow, LINK_PACKET_HDR);
    // Both console STARTs map to the same destination, so the packet no longer shows which console
    // sent it; only the search's kind does.
    const int dest = start == LINK_SHORT_GDB ? LINK_DEST_GDB : LINK_DEST_CONSOLE;

    size_t count = 0;
    for (size_t i = 0; i < len;) {
        if (run[i] != start) return fail(link_fault::short_unit_no_start, run[i]);
        if (LINK_PACKET_HDR + count + 1 > packet_cap) {
            return fail(link_fault::short_overflow, static_cast<int>(LINK_PACKET_HDR + count + 1));
        }
        if (i + 1 >= len) return fail(link_fault::short_missing_data);
        unsigned char b = run[i + 1];
        if (b == LINK_ESCAPE) {
            if (i + 2 >= len) return fail(link_fault::short_missing_data);
            b = static_cast<unsigned char>(run[i + 2] | LINK_ESCAPE_BIT);
            i += 3;
        } else {
            i += 2;
        }
        packet[LINK_PACKET_HDR + count++] = b;
    }

    // The header comes last because the count is known only now. A short unit carries no version,
    // so 1 is filled in; the original value cannot be recovered.
    auto *hdr = reinterpret_cast<link_packet_hdr *>(packet);
    hdr->version = 1;
    hdr->dest = static_cast<uint8_t>(dest);
    hdr->length = static_cast<uint16_t>(count);
    link_result r;
    r.dest = dest;
    r.length = count + LINK_PACKET_HDR;
    return r;
}

size_t link_short_frame(unsigned char start, unsigned char data, unsigned char *out) {
    size_t o = 0;
    out[o++] = start;
    // out must hold three bytes. With o at 1 even an escaped byte fits, so the result needs no
    // test.
    put_escaped(out, 3, o, data);
    return o;
}

link_result link_frame(const unsigned char *packet, size_t len, unsigned char *frame,
                            size_t frame_cap) {
    if (len <= 3) return fail(link_fault::packet_underflow, static_cast<int>(len));
    if (frame_cap <= 3) return fail(link_fault::frame_buf_too_small, static_cast<int>(frame_cap));
    const int dest = packet[1];
    size_t o = 0;
    // Computed over the packet before escaping, matching the decoder, which removes the escapes
    // first.
    const uint16_t crc = linkd_crc16(packet, len);
    frame[o++] = LINK_START;
    for (size_t i = 0; i < len; ++i) {
        if (!put_escaped(frame, frame_cap, o, packet[i])) {
            return fail(link_fault::frame_overflow,
                        static_cast<int>(o + (link_needs_escape(packet[i]) ? 2 : 1)));
        }
    }
    // Two checksum bytes take at most four bytes when escaped, and END takes one. Reserving all
    // five lets the next calls go unchecked, at the price of refusing a frame whose unescaped
    // checksum would just have fitted.
    if (frame_cap - o < 5) return fail(link_fault::frame_overflow, static_cast<int>(o + 5));
    put_escaped(frame, frame_cap, o, static_cast<unsigned char>(crc >> 8));
    put_escaped(frame, frame_cap, o, static_cast<unsigned char>(crc & 0xFFu));
    frame[o++] = LINK_END;
    link_result r;
    r.dest = dest;
    r.length = o;
    return r;
}

link_result link_packet_to_frame(const unsigned char *packet, size_t len, unsigned char *frame,
                                 size_t frame_cap) {
    if (len <= 3) return fail(link_fault::packet_underflow, static_cast<int>(len));
    if (frame_cap <= 3) return fail(link_fault::frame_buf_too_small, static_cast<int>(frame_cap));

    const auto *hdr = reinterpret_cast<const link_packet_hdr *>(packet);
    const int dest = hdr->dest;
    // A single data byte for the console or the debugger goes out as a short unit, without a
    // checksum. Both the header's length and len must agree, or the packet takes the full form.
    if (hdr->length == 1 && len == LINK_PACKET_HDR + 1 &&
        (dest == LINK_DEST_CONSOLE || dest == LINK_DEST_GDB)) {
        // 3 bytes at most: the frame buffer has at least 4.
        link_result r;
        r.dest = dest;
        r.length = link_short_frame(
            dest == LINK_DEST_CONSOLE ? LINK_SHORT_PELOX_CONSOLE : LINK_SHORT_GDB,
            packet[LINK_PACKET_HDR], frame);
        return r;
    }

    return link_frame(packet, len, frame, frame_cap);
}

size_t linkd_count_byte(const unsigned char *bytes, size_t count, unsigned char value) {
    size_t k = 0;
    for (size_t i = 0; i < count; ++i) k += bytes[i] == value ? 1 : 0;
    return k;
}

// Takes complete units from p on as long as they repeat the START at p, and leaves the bytes
// before p in place. For S x S ESCAPE y S it takes five bytes, adds 1 to *merged, and leaves the
// last S until its data arrives. p must not exceed rx.n.
size_t linkd_take_short_frame(link_rx_buf &rx, size_t p, unsigned char *frame, size_t frame_cap,
                              unsigned *merged) {
    const unsigned char *b = rx.b;
    const size_t r = rx.n - p;
    size_t k = 0;
    unsigned units = 0;
    while (k + 2 <= r && b[p + k] == b[p]) {
        const size_t unit = b[p + k + 1] == LINK_ESCAPE ? 3 : 2;
        // An incomplete unit, or one that would not fit in frame, stays in rx for a later call.
        if (k + unit > r || k + unit > frame_cap) break;
        k += unit;
        ++units;
    }
    if (k == 0) return 0;
    if (merged != nullptr) *merged += units - 1;
    std::memcpy(frame, b + p, k);
    cut(rx, p, k);
    return k;
}

// Expects the frame's START at rx.b[0] and takes everything up to the first END.
size_t linkd_take_full_frame(link_rx_buf &rx, unsigned char *frame, size_t frame_cap,
                             bool *too_long) {
    const size_t e = find_byte(rx.b, rx.n, LINK_END);
    if (e == kNone) return 0;
    const size_t len = e + 1;
    if (len > frame_cap) {
        // The frame is still cut from rx so the search can move on, but the returned length
        // exceeds frame_cap. Look at *too_long before using it to read frame.
        std::memset(frame, 0, frame_cap);
        if (too_long != nullptr) *too_long = true;
    } else {
        std::memcpy(frame, rx.b, len);
    }
    cut(rx, 0, len);
    return len;
}

// Takes at most one item out of rx per call, so callers repeat it until it finds nothing and then
// add bytes. All positions are measured before the first cut, and each path uses them before they
// go stale.
link_search link_find_frame(link_rx_buf &rx, unsigned char *frame, size_t frame_cap) {
    link_search out;
    const unsigned char *b = rx.b;
    const size_t n = rx.n;
    const size_t fb = find_byte(b, n, LINK_SHORT_GDB);
    const size_t fa = find_byte(b, n, LINK_SHORT_PELOX_CONSOLE);
    const size_t fc = find_byte(b, n, LINK_SHORT_FW_CONSOLE);
    const size_t e = find_byte(b, n, LINK_END);
    const size_t d = find_byte(b, n, LINK_START);

    // The short START to serve: the debugger's first, unless a firmware console unit stands
    // clearly before it; then the OS console's on the same terms. A START right behind an
    // ESCAPE is a broken byte pair, not a reason to pass over the other stream.
    size_t s = kNone;
    if (fb != kNone) {
        s = fb;
        // fc + 2 <= fb leaves room for a whole unit and also ensures that fb - 1 is a valid index.
        // With fc = 0, fb = 2 and a plain byte at 1, the firmware console is served; with ESCAPE
        // at 1, the debugger is.
        if (fc != kNone && fc + 2 <= fb && b[fb - 1] != LINK_ESCAPE) s = fc;
    } else {
        s = fc;
    }
    if (s == kNone) {
        s = fa;
    } else if (fa != kNone && fa + 2 <= s && b[s - 1] != LINK_ESCAPE) {
        s = fa;
    }

    bool full = false;
    bool stray = false;
    if (s != kNone && e != kNone && e < s) {
        // An END before the short units: a full frame completes first, or the END is stray.
        if (d != kNone && d < e) {
            full = true;
        } else {
            stray = true;
        }
    } else if (s != kNone) {
        // Short units may stand inside a full frame. In START a S x b END the run at index 2 is
        // lifted out first, and the next call finds START a b END.
        const int kind = b[s] == LINK_SHORT_GDB            ? LINK_KIND_GDB_RUN
                         : b[s] == LINK_SHORT_FW_CONSOLE   ? LINK_KIND_FW_RUN
                                                           : LINK_KIND_CONSOLE_RUN;
        // Zero means that the unit is not complete; rx is unchanged and the result says nothing
        // was found.
        const size_t len = linkd_take_short_frame(rx, s, frame, frame_cap, &out.merged);
        if (len > 0) {
            out.found = link_found::frame;
            out.kind = kind;
            out.length = len;
        }
        return out;
    } else if (e != kNone && (d == kNone || e < d)) {
        stray = true;
    } else if (d != kNone) {
        full = true;
    }

    if (stray) {
        out.found = link_found::stray_end;
        // Read before the cut, which moves other bytes to the front. length counts the bytes
        // discarded, and frame is not filled.
        out.first = b[0];
        out.length = e + 1;
        cut(rx, 0, e + 1);
        return out;
    }
    if (full) {
        // Whatever stands in front of the START belongs to no frame.
        cut(rx, 0, d);
        bool too_long = false;
        // Zero means that END has not arrived yet. The frame's beginning stays at the front of rx
        // for the next call.
        const size_t len = linkd_take_full_frame(rx, frame, frame_cap, &too_long);
        if (len > 0) {
            out.found = too_long ? link_found::frame_too_long : link_found::frame;
            out.kind = LINK_KIND_FULL;
            out.length = len;
        }
    }
    return out;
}
