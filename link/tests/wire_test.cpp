// The wire codec and the frame search, as pure functions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/link_stats.h"
#include "link/link_wire.h"

namespace {

using bytes = std::vector<unsigned char>;

// Builds the plain packet the codec works on: four header bytes, then the payload unescaped. The
// destination isn't checked, so the fault table can ask for 0 or 32 and still get a packet to
// frame.
bytes packet_of(int dest, const bytes &payload, int version = 1) {
    // The length goes high byte first: 1024 bytes of payload give 0x04 0x00, 5 give 0x00 0x05.
    bytes p = {static_cast<unsigned char>(version), static_cast<unsigned char>(dest),
               static_cast<unsigned char>(payload.size() >> 8),
               static_cast<unsigned char>(payload.size() & 0xFF)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The codec chooses between a short and a full frame, so callers that need to know must look at
// the first byte. The check is an EXPECT because gtest's fatal assertions can't be used in a
// function that returns a value.
bytes frame_of(const bytes &packet) {
    bytes f(LINK_FRAME_BUF);
    const link_result r = link_packet_to_frame(packet.data(), packet.size(), f.data(), f.size());
    EXPECT_EQ(link_fault::none, r.fault);
    f.resize(r.length);
    return f;
}

// The empty text pins the result when no byte is fed in: 0xFFFF, not 0.
TEST(Crc16, CheckValues) {
    const struct {
        std::string text;
        uint16_t crc;
    } cases[] = {{"123456789", 0x6F91}, {"abc", 0x61DA}, {"", 0xFFFF}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.crc, linkd_crc16(reinterpret_cast<const unsigned char *>(c.text.data()),
                                     c.text.size()))
            << c.text;
    }
}

TEST(Framing, PacketToFrameTable) {
    // The four bytes 0xF7, 0xFD, 0xFE and 0xFF must be escaped; the other four, 0x7F among them,
    // must pass as they are.
    const bytes eight = {0x00, 0x01, 0xF7, 0x10, 0xFD, 0xFE, 0xFF, 0x7F};
    const bytes pk8 = packet_of(6, eight);
    const uint16_t crc8 = linkd_crc16(pk8.data(), pk8.size());
    ASSERT_LT(crc8 >> 8, 0xF7);  // the expected bytes below assume unescaped checksum bytes
    ASSERT_LT(crc8 & 0xFF, 0xF7);
    // An escaped byte becomes 0xFE followed by the byte with bit 0x40 cleared: 0xF7 goes out as FE
    // B7, 0xFF as FE BF. The length field still says 8 although the payload takes 12 bytes here,
    // and the checksum is computed over the packet before escaping.
    bytes full8 = {0xFD, 0x01, 0x06, 0x00, 0x08, 0x00, 0x01, 0xFE, 0xB7, 0x10,
                   0xFE, 0xBD, 0xFE, 0xBE, 0xFE, 0xBF, 0x7F};
    full8.push_back(static_cast<unsigned char>(crc8 >> 8));
    full8.push_back(static_cast<unsigned char>(crc8 & 0xFF));
    full8.push_back(0xF7);

    const bytes empty = packet_of(9, {});
    const uint16_t crc0 = linkd_crc16(empty.data(), empty.size());

    // A single payload byte for key 13 or key 2 goes out as a start byte and the data, with no
    // header, checksum or END. The same byte for key 6, or a second byte for key 2, needs the full
    // form.
    const struct {
        const char *what;
        bytes packet;
        bytes frame;  // empty: a full frame of the packet, checksum bytes escaped or not
        size_t size;  // 0: START, packet, 2 to 4 checksum bytes, END
    } cases[] = {
        {"8 bytes for key 6, escapes inside", pk8, full8, full8.size()},
        {"debugger byte", packet_of(13, {0x41}), {0xFB, 0x41}, 2},
        {"debugger byte 0xFB escaped", packet_of(13, {0xFB}), {0xFB, 0xFE, 0xBB}, 3},
        {"console byte 0xFF escaped", packet_of(2, {0xFF}), {0xFA, 0xFE, 0xBF}, 3},
        {"one byte for key 6 is a full frame", packet_of(6, {0x41}), {}, 0},
        {"two bytes for key 2 are a full frame", packet_of(2, {0x41, 0x42}), {}, 0},
        {"empty payload",
         empty,
         {0xFD, 0x01, 0x09, 0x00, 0x00, static_cast<unsigned char>(crc0 >> 8),
          static_cast<unsigned char>(crc0 & 0xFF), 0xF7},
         8},
    };
    for (const auto &c : cases) {
        const bytes f = frame_of(c.packet);
        if (c.size != 0) {
            EXPECT_EQ(c.size, f.size()) << c.what;
        } else {
            // Nothing in these packets needs an escape, so only the checksum can vary in length.
            // The 5-byte packet for key 6 gives 9 to 11 bytes.
            EXPECT_GE(f.size(), 1 + c.packet.size() + 2 + 1) << c.what;
            EXPECT_LE(f.size(), 1 + c.packet.size() + 4 + 1) << c.what;
        }
        if (!c.frame.empty()) {
            EXPECT_EQ(c.frame, f) << c.what;
        } else {
            EXPECT_EQ(0xFD, f.front()) << c.what;
            EXPECT_EQ(0xF7, f.back()) << c.what;
        }
    }
}

TEST(Framing, ChecksumByteF9IsEscaped) {
    // Find a payload whose checksum's high byte is 0xF9; it must go out as FE B9.
    for (unsigned v = 0; v < 65536; ++v) {
        // The two counting bytes vary the checksum; the fixed third byte needs no escape, and
        // neither does the header.
        const bytes p = packet_of(6, {static_cast<unsigned char>(v >> 8),
                                      static_cast<unsigned char>(v & 0xFF), 0x11});
        const uint16_t crc = linkd_crc16(p.data(), p.size());
        // Exactly one escape may remain, the one under test, or the fixed size and offsets below
        // would not hold: START, 7 packet bytes, FE B9, the low checksum byte and END make 12,
        // with the checksum starting at index 8.
        if ((crc >> 8) != 0xF9 || link_needs_escape(crc & 0xFF)) continue;
        if (link_needs_escape(p[4]) || link_needs_escape(p[5])) continue;
        const bytes f = frame_of(p);
        ASSERT_EQ(12u, f.size());
        EXPECT_EQ(0xFE, f[8]);
        EXPECT_EQ(0xB9, f[9]);
        EXPECT_EQ(crc & 0xFF, f[10]);
        // The first match is enough; falling out of the loop means the search proved nothing,
        // which has to count as a failure.
        return;
    }
    FAIL() << "no payload with checksum high byte 0xF9";
}

TEST(Framing, LargestPayloadOfFFFitsTheFrameBuffer) {
    const bytes p = packet_of(8, bytes(1024, 0xFF));
    const bytes f = frame_of(p);
    // START, the header (0x04 0x00 length: no escapes), 1024 escaped bytes, checksum, END.
    EXPECT_LE(f.size(), 2058u);
    const uint16_t crc = linkd_crc16(p.data(), p.size());
    // Each checksum byte takes one or two places, so the total lies between 2056 and 2058.
    const size_t crc_bytes = (link_needs_escape(crc >> 8) ? 2 : 1) + (link_needs_escape(crc & 0xFF) ? 2 : 1);
    EXPECT_EQ(1 + 4 + 2048 + crc_bytes + 1, f.size());

    // Too small a buffer must be reported as a fault, not answered with a cut-off frame that looks
    // like success.
    bytes small(100);
    const link_result r = link_packet_to_frame(p.data(), p.size(), small.data(), small.size());
    EXPECT_EQ(link_fault::frame_overflow, r.fault);
}

TEST(Deframing, FaultTable) {
    const bytes good = frame_of(packet_of(6, {1, 2, 3}));
    bytes bad_crc = good;
    // Index 5 is the first payload byte, behind START and the four header bytes. It turns from 1
    // to 0, neither of which is escaped, so the frame keeps its shape and only the checksum
    // disagrees. The checksum row expects the value carried in the frame, read from the two bytes
    // before END, which works only while neither is escaped.
    bad_crc[5] ^= 0x01;
    bytes long_frame = {0xFD};
    // With 1100 bytes between START and END the expected number is 1033, so decoding has to stop
    // at the packet buffer's limit rather than count the whole frame.
    long_frame.insert(long_frame.end(), 1100, 0x11);
    long_frame.push_back(0xF7);

    const struct {
        const char *what;
        bytes frame;
        link_fault fault;
        int a;
    } cases[] = {
        {"two bytes", {0xFD, 0xF7}, link_fault::frame_underflow, 2},
        {"no START", {0x01, 0x02, 0xF7}, link_fault::frame_no_start, 0x01},
        {"no END", {0xFD, 0x02, 0x03}, link_fault::frame_no_end, 0x03},
        {"ESCAPE then END", {0xFD, 0x01, 0x06, 0xFE, 0xF7}, link_fault::escape_before_end, 0},
        {"one byte: no room for a checksum", {0xFD, 0x01, 0xF7}, link_fault::crc_too_short, 1},
        {"checksum", bad_crc, link_fault::crc_mismatch,
         static_cast<int>((good[good.size() - 3] << 8) | good[good.size() - 2])},
        {"destination 0", frame_of(packet_of(0, {1})), link_fault::bad_destination, 0},
        {"destination 32", frame_of(packet_of(32, {1})), link_fault::bad_destination, 32},
        {"longer than the packet buffer", long_frame, link_fault::packet_overflow, 1033},
    };
    for (const auto &c : cases) {
        bytes packet(LINK_PACKET_BUF);
        const link_result r =
            linkd_frame_to_packet(c.frame.data(), c.frame.size(), packet.data(), packet.size());
        EXPECT_EQ(c.fault, r.fault) << c.what;
        EXPECT_EQ(c.a, r.a) << c.what;
    }
}

TEST(Deframing, RandomPacketsRoundTrip) {
    // The fixed seed gives the same 2000 packets on every run, so the index printed on a failure
    // is enough to find the packet again.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const size_t len = rng() % (LINK_MAX_PAYLOAD + 1);
        bytes payload(len);
        // About a third of the bytes are drawn from 0xF7 to 0xFF, where the escaped values lie;
        // evenly random bytes would hit that range far less often.
        for (auto &b : payload) b = static_cast<unsigned char>(rng() % 3 == 0 ? 0xF7 + rng() % 9 : rng());
        // Destinations run from 1 to 31, the neighbours of the refused 0 and 32 in the fault
        // table.
        const int dest = 1 + static_cast<int>(rng() % 31);
        const bytes p = packet_of(dest, payload);
        const bytes f = frame_of(p);
        bytes back(LINK_PACKET_BUF);
        // A one-byte payload for key 2 or 13 comes back from frame_of as a short frame, which the
        // full decoder would refuse, so the first byte selects the decoder.
        const link_result r = f[0] == LINK_START
                                  ? linkd_frame_to_packet(f.data(), f.size(), back.data(), back.size())
                                  : linkd_short_frame_to_packet(f.data(), f.size(), back.data(), back.size());
        ASSERT_EQ(link_fault::none, r.fault) << i;
        ASSERT_EQ(p.size(), r.length);
        ASSERT_TRUE(std::equal(p.begin(), p.end(), back.begin())) << i;
    }
}

// A run is a row of units, each a start byte and one data byte, possibly escaped. Every unit must
// begin with the same start byte as the first: FA 41 FB 42 fails at its second unit.
TEST(ShortRuns, FaultTable) {
    const struct {
        const char *what;
        bytes run;
        link_fault fault;
    } cases[] = {
        {"one byte", {0xFA}, link_fault::short_underflow},
        {"not a short START", {0xFD, 0x41}, link_fault::short_no_start},
        {"mixed STARTs", {0xFA, 0x41, 0xFB, 0x42}, link_fault::short_unit_no_start},
        {"ESCAPE without its byte", {0xFA, 0x41, 0xFA, 0xFE}, link_fault::short_missing_data},
        {"START without data", {0xFA, 0x41, 0xFA}, link_fault::short_missing_data},
    };
    for (const auto &c : cases) {
        bytes packet(LINK_PACKET_BUF);
        EXPECT_EQ(c.fault,
                  linkd_short_frame_to_packet(c.run.data(), c.run.size(), packet.data(), packet.size())
                      .fault)
            << c.what;
    }
}

// ---- frame search ----

struct found_packet {
    // In the search cases 0xFA gives kind 1, 0xFC kind 2 and 0xFB kind 3. The first two both lead
    // to destination 2, so the destination alone can't tell them apart.
    int kind;
    int dest;
    bytes payload;
    bool operator==(const found_packet &) const = default;
};

// gtest prints mismatching packets through this. The cast keeps bytes from printing as characters,
// and switching back to decimal keeps the next packet's numbers readable.
std::ostream &operator<<(std::ostream &os, const found_packet &p) {
    os << "{kind " << p.kind << ", dest " << p.dest << ", " << p.payload.size() << " bytes:";
    for (auto b : p.payload) os << ' ' << std::hex << int(b) << std::dec;
    return os << '}';
}

// Feeds the chunks one after another, searching after each, as the reader does after each
// read; collects packets and counts stray ENDs.
struct search_run {
    std::vector<found_packet> packets;
    int stray_ends = 0;
    int too_long = 0;
    unsigned merged = 0;
    size_t left = 0;
};

search_run search(const std::vector<bytes> &chunks) {
    search_run out;
    bytes rxb(LINK_RX_BUF), frame(LINK_FRAME_BUF), packet(LINK_PACKET_BUF);
    // One receive buffer serves all chunks, so a frame cut off at the end of one chunk is
    // completed by the next. A chunk must fit behind the bytes still waiting; the copy below
    // doesn't check.
    link_rx_buf rx{rxb.data(), rxb.size(), 0};
    for (const bytes &chunk : chunks) {
        std::memcpy(rx.b + rx.n, chunk.data(), chunk.size());
        rx.n += chunk.size();
        // One chunk can hold several frames, so the search repeats until it finds nothing. That
        // ends only because each other result takes its bytes out of the buffer.
        for (;;) {
            const link_search s = link_find_frame(rx, frame.data(), frame.size());
            // Added before the result is looked at, so merges count whatever the search returned.
            out.merged += s.merged;
            if (s.found == link_found::nothing) break;
            if (s.found == link_found::stray_end) {
                ++out.stray_ends;
                continue;
            }
            if (s.found == link_found::frame_too_long) {
                ++out.too_long;
                continue;
            }
            const link_result r =
                s.kind == LINK_KIND_FULL
                    ? linkd_frame_to_packet(frame.data(), s.length, packet.data(), packet.size())
                    : linkd_short_frame_to_packet(frame.data(), s.length, packet.data(), packet.size());
            EXPECT_EQ(link_fault::none, r.fault);
            // The payload starts behind the four header bytes; short frames are decoded into the
            // same packet layout, so one slice serves both kinds.
            out.packets.push_back({s.kind, r.dest,
                                   bytes(packet.begin() + 4, packet.begin() + static_cast<long>(r.length))});
        }
    }
    out.left = rx.n;
    return out;
}

// Joins parts into a single chunk, as if they came in one read; parts listed as separate chunks
// stand for separate reads.
bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(FrameSearch, CaseTable) {
    const bytes f6 = frame_of(packet_of(6, {0x10, 0x20, 0x30, 0x40}));
    // The cut falls right behind START and the header, so bytes put between the halves land in
    // front of the first payload byte.
    const bytes first_half(f6.begin(), f6.begin() + 5), second_half(f6.begin() + 5, f6.end());
    const found_packet p6{LINK_KIND_FULL, 6, {0x10, 0x20, 0x30, 0x40}};
    const struct {
        const char *what;
        std::vector<bytes> chunks;
        std::vector<found_packet> packets;
        // Counts units joined to an earlier one: FA 41 FA 42 is one packet and counts 1. A
        // different start byte, a stray END or a separate read between units keeps them as two
        // packets and the count at 0.
        unsigned merged;
        size_t left;
        int stray_ends;
    } cases[] = {
        {"console units merge", {{0xFA, 0x41, 0xFA, 0x42}}, {{1, 2, {0x41, 0x42}}}, 1, 0, 0},
        {"console then debugger", {{0xFA, 0x41, 0xFB, 0x42}}, {{1, 2, {0x41}}, {3, 13, {0x42}}}, 0, 0, 0},
        {"debugger then console", {{0xFB, 0x41, 0xFA, 0x42}}, {{3, 13, {0x41}}, {1, 2, {0x42}}}, 0, 0, 0},
        {"firmware console", {{0xFC, 0x41}}, {{2, 2, {0x41}}}, 0, 0, 0},
        {"escaped unit", {{0xFB, 0xFE, 0xBB}}, {{3, 13, {0xFB}}}, 0, 0, 0},
        {"debugger byte inside a full frame goes first",
         {cat({first_half, {0xFB, 0x41}, second_half})}, {{3, 13, {0x41}}, p6}, 0, 0, 0},
        {"debugger byte inside a frame that is still arriving",
         {cat({first_half, {0xFB, 0x41}}), second_half}, {{3, 13, {0x41}}, p6}, 0, 0, 0},
        {"full frame before the console byte behind it", {cat({f6, {0xFA, 0x41}})},
         {p6, {1, 2, {0x41}}}, 0, 0, 0},
        {"a lone START waits for its byte", {{0xFA, 0x41, 0xFA}}, {{1, 2, {0x41}}}, 0, 1, 0},
        {"... and the next read completes it", {{0xFA, 0x41, 0xFA}, {0x42}},
         {{1, 2, {0x41}}, {1, 2, {0x42}}}, 0, 0, 0},
        {"bytes in front of a START are dropped", {cat({{0x01, 0x02, 0x03}, f6})}, {p6}, 0, 0, 0},
        {"a frame arriving byte by byte", {first_half, second_half}, {p6}, 0, 0, 0},
        {"stray END, console units behind it are delivered at once", {{0x05, 0xF7, 0xFA, 0x41, 0xFA, 0x42}},
         {{1, 2, {0x41, 0x42}}}, 1, 0, 1},
        {"stray END, console units in front of a START behind it are kept",
         {{0xF7, 0xFA, 0x41}, cat({{0xFA, 0x42}, f6})}, {{1, 2, {0x41}}, {1, 2, {0x42}}, p6}, 0, 0, 1},
        {"console unit, stray END, console unit", {{0xFA, 0x41, 0xF7, 0xFA, 0x42}},
         {{1, 2, {0x41}}, {1, 2, {0x42}}}, 0, 0, 1},
    };
    for (const auto &c : cases) {
        const search_run r = search(c.chunks);
        EXPECT_EQ(c.packets, r.packets) << c.what;
        EXPECT_EQ(c.merged, r.merged) << c.what;
        EXPECT_EQ(c.left, r.left) << c.what;
        EXPECT_EQ(c.stray_ends, r.stray_ends) << c.what;
    }
}

TEST(FrameSearch, FrameLongerThanTheFrameBufferIsTakenOutZeroed) {
    bytes chunk = {0xFD};
    // 3000 bytes are well beyond the 2058 of the largest valid frame. The good frame for key 9
    // behind them must still be found, so the search has to drop the long one whole and carry on.
    chunk.insert(chunk.end(), 3000, 0x11);
    chunk.push_back(0xF7);
    const bytes f9 = frame_of(packet_of(9, {7}));
    chunk.insert(chunk.end(), f9.begin(), f9.end());
    const search_run r = search({chunk});
    EXPECT_EQ(1, r.too_long);
    // Must be fatal, since the next line indexes the first packet.
    ASSERT_EQ(1u, r.packets.size());
    EXPECT_EQ(9, r.packets[0].dest);
}

TEST(Counters, SaturateAndFlag) {
    stat_counter c{};
    // One below the limit, so the first increment reaches the maximum without a flag and only the
    // second, which would wrap to 0, sets it.
    c.value = UINT32_MAX - 1;
    stat_inc(c);
    EXPECT_EQ(UINT32_MAX, c.value);
    EXPECT_EQ(0u, c.overflow);
    stat_inc(c);
    EXPECT_EQ(UINT32_MAX, c.value);
    EXPECT_EQ(1u, c.overflow);

    stat_counter64 w{};
    // Adding 10 lands exactly on the maximum, which isn't an overflow yet; one more is.
    w.value = UINT64_MAX - 10;
    stat_add64(w, 10);
    EXPECT_EQ(UINT64_MAX, w.value);
    EXPECT_EQ(0u, w.overflow);
    stat_add64(w, 1);
    EXPECT_EQ(UINT64_MAX, w.value) << "a carry out of 64 bits leaves the value";
    EXPECT_EQ(1u, w.overflow);

    // Layout: value high word first, then the flag.
    stat_counter64 x{};
    // Eight different bytes make the order in memory visible: 0x01 must come first and 0x08 last,
    // whatever the host's byte order.
    stat_add64(x, 0x0102030405060708ULL);
    const auto *raw = reinterpret_cast<const unsigned char *>(&x);
    EXPECT_EQ(0x01, raw[0]);
    EXPECT_EQ(0x08, raw[7]);

    stat_counter m{};
    stat_max(m, 5);
    // A smaller value must leave the recorded maximum alone.
    stat_max(m, 3);
    EXPECT_EQ(5u, m.value);
}

}  // namespace
