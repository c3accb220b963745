// The appliance's event packets turned into event-log records: a table of packets, each against
// the exact record bytes, the clock it sets and the error line it logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "beats/tests/beat_test_support.h"
#include "evlog/selpkt.h"

using namespace beat_test;

namespace {

// The table's clock starts here in each case, and the time stamps are offsets from it. In the
// expected records it reads 6553f100.
constexpr time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

using bytes = std::vector<unsigned char>;

// Big-endian, as in the packets: 0x0102 becomes the bytes 01 02. The caller must have made b long
// enough, as nothing here grows it.
void put16(bytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}
void put32(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// An appliance OS event of len bytes (60 and more are whole).
bytes pelox(uint32_t time, uint32_t severity, uint32_t event, const std::string &text,
            size_t len = 60) {
    // Built with at least 60 bytes so that each field write below stays inside, and brought to len
    // only at the end. The 59-byte case is thus a whole event that lost its last byte.
    bytes b(std::max<size_t>(len, 60), 0);
    put32(b, 0, time);
    put32(b, 4, severity);
    // The expected records have 0000 in this place, so a parser that copied these two bytes
    // through would be caught.
    put16(b, 8, 0xeeee);  // not used
    put16(b, 10, 6);
    put32(b, 12, event);
    // The text field is bytes 16 to 43. A text of 28 characters fills it with no NUL, right up to
    // the data words at 44, so a parser that looks for a NUL without a bound would run into them.
    std::memcpy(b.data() + 16, text.data(), std::min<size_t>(text.size(), 28));
    for (uint32_t i = 0; i < 4; ++i) put32(b, 44 + 4 * i, 0xa0 + i);
    b.resize(len);
    return b;
}

// A boot-loader or firmware event dated at t (UTC), with its data words, cut to len bytes
// (default: header and words).
bytes fw(uint16_t type, time_t t, uint16_t severity, uint16_t source, std::vector<uint32_t> words,
         size_t len = 0) {
    // The date goes out as UTC in struct tm's own ranges, with months from 0 and years from 1900.
    // For kNow the six bytes are 20, 13, 22, 14, 10 and 123.
    struct tm tm {};
    gmtime_r(&t, &tm);
    bytes b(12 + 4 * words.size(), 0);
    b[0] = static_cast<unsigned char>(tm.tm_sec);
    b[1] = static_cast<unsigned char>(tm.tm_min);
    b[2] = static_cast<unsigned char>(tm.tm_hour);
    b[3] = static_cast<unsigned char>(tm.tm_mday);
    b[4] = static_cast<unsigned char>(tm.tm_mon);
    b[5] = static_cast<unsigned char>(tm.tm_year);
    put16(b, 6, severity);
    put16(b, 8, source);
    put16(b, 10, type);
    for (size_t i = 0; i < words.size(); ++i) put32(b, 12 + 4 * i, words[i]);
    // Cuts an otherwise good packet: two words make 12 + 8 = 20 bytes, and len 19 leaves it one
    // byte short.
    if (len != 0) b.resize(len);
    return b;
}

// Gives the time as a record holds it, in big-endian order, for rows whose time is computed and
// not written out in hex.
std::string word_hex(time_t v) {
    const be32 w = static_cast<uint32_t>(v);
    return hex(&w, sizeof w);
}

// One packet and what the parser must do with it. The record is compared only when result is 0. A
// refusal may come without an error line, as for a time stamp too close to the clock, so result
// and error are set separately.
struct pkt_case {
    const char *name;
    bytes pkt;
    int result;
    std::string record;      // 120 hex digits when the result is 0
    time_t set_to;           // 0: the clock stays
    const char *error;       // the error line, or null
};

// Twenty zero bytes. Two of them pad a record with two data words: 12 + 8 + 40 = 60. Rows with
// three words use 72 digits, 36 bytes, instead.
const std::string kZeros40(40, '0');

// Rows sit in pairs on both sides of a limit: 600 s off is dropped without an error, 601 s sets
// the clock, ahead or behind. In accepted time stamps of types 7, 8 and 13 the last data word
// becomes the module's time before the change, so 0x99 turns into kNow; type 10 keeps its words.
std::vector<pkt_case> cases() {
    const std::string text28 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01";
    const std::string words44 = "000000a0000000a1000000a2000000a3";
    // This date falls in the test zone's summer time and kNow in its winter time, so a date
    // wrongly read as local would be off by two hours here and one hour there.
    const time_t month_ago = kNow - 30 * 86400;
    return {
        {"OS event, text up to its NUL", pelox(0x65000000, 2, 0x11223344, std::string("disk\0XYZ", 8)),
         0,
         "65000000" "00000002" "0000" "0006" "11223344" "6469736b" + std::string(48, '0') + words44,
         0, nullptr},
        {"OS event, 28-byte text without NUL", pelox(0x65000001, 4, 9, text28), 0,
         "65000001" "00000004" "0000" "0006" "00000009" + hex(text28.data(), 28) + words44, 0,
         nullptr},
        {"OS event longer than 60 bytes", pelox(0x65000002, 1, 1, "x", 100), 0,
         "65000002" "00000001" "0000" "0006" "00000001" "78" + std::string(54, '0') + words44, 0,
         nullptr},
        {"OS event of 59 bytes", pelox(1, 1, 1, "x", 59), -1, "", 0,
         "Error: bad Pelox data len 59 expected 60"},
        {"11 bytes", bytes(11, 0), -1, "", 0, "Error: bad data len 11. No log data"},
        {"type 11", fw(11, kNow, 1, 1, {1, 2, 3}), -1, "", 0, "Error: unknown selpkt type 0000000b"},
        {"boot-loader event", fw(7, kNow, 3, 0x0102, {5, 0xaabbccdd}), 0,
         "6553f100" "00000003" "0102" "0007" "00000005" "aabbccdd" + kZeros40 + kZeros40, 0,
         nullptr},
        {"boot-loader event of 19 bytes", fw(7, kNow, 3, 1, {5, 6}, 19), -1, "", 0,
         "Error: bad FW data len 19 expected 20"},
        {"firmware event, date converted", fw(8, month_ago, 2, 0xfffe, {1, 2, 3}), 0,
         word_hex(month_ago) + "00000002" "fffe" "0008" "00000001" "00000002"
         "00000003" + std::string(72, '0'),
         0, nullptr},
        {"firmware event of 23 bytes", fw(8, kNow, 2, 1, {1, 2, 3}, 23), -1, "", 0,
         "Error: bad FW data len 23 expected 24"},
        {"firmware type 9, not a time stamp", fw(9, kNow, 0, 0, {0xffff0008, 2, 3}), 0,
         "6553f100" "00000000" "0000" "0009" "ffff0008" "00000002" "00000003" + std::string(72, '0'),
         0, nullptr},
        {"boot-loader time stamp 601 s ahead", fw(7, kNow + 601, 0, 0, {7, 0x99}), 0,
         word_hex(kNow + 601) + "00000000" "0000" "0007" "00000007" + word_hex(kNow) + kZeros40 +
         kZeros40,
         kNow + 601, nullptr},
        {"boot-loader time stamp 600 s ahead", fw(7, kNow + 600, 0, 0, {7, 0x99}), -1, "", 0, nullptr},
        {"boot-loader time stamp 600 s behind", fw(7, kNow - 600, 0, 0, {7, 0x99}), -1, "", 0, nullptr},
        {"boot-loader time stamp 601 s behind", fw(7, kNow - 601, 0, 0, {7, 0x99}), 0,
         word_hex(kNow - 601) + "00000000" "0000" "0007" "00000007" + word_hex(kNow) + kZeros40 +
         kZeros40,
         kNow - 601, nullptr},
        {"firmware type 8 time stamp", fw(8, kNow + 3600, 1, 2, {0xffff0007, 0x10, 0x20}), 0,
         word_hex(kNow + 3600) + "00000001" "0002" "0008" "ffff0007" "00000000" + word_hex(kNow) +
         std::string(72, '0'),
         kNow + 3600, nullptr},
        {"firmware type 13 time stamp", fw(13, kNow - 86400, 1, 2, {0xffff0007, 0x10, 0x20}), 0,
         word_hex(kNow - 86400) + "00000001" "0002" "000d" "ffff0007" "00000000" + word_hex(kNow) +
         std::string(72, '0'),
         kNow - 86400, nullptr},
        {"firmware type 10 time stamp keeps its words",
         fw(10, kNow + 601, 1, 2, {0xffff0007, 0x10, 0x20}), 0,
         word_hex(kNow + 601) + "00000001" "0002" "000a" "ffff0007" "00000010" "00000020" +
         std::string(72, '0'),
         kNow + 601, nullptr},
        {"firmware type 10 time stamp 600 s off", fw(10, kNow + 600, 1, 2, {0xffff0007, 0, 0}), -1,
         "", 0, nullptr},
    };
}

TEST(Selpkt, PacketsBecomeRecordsSetTheClockOrAreRefused) {
    // A local zone with daylight saving: the appliance's dates must still be read as UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the new TZ before any date is converted.
    tzset();
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.name);
        // Put in anew for each case, because a time stamp case moves the clock. The checks below
        // count on the time being kNow and on set_calls starting empty.
        install_fake_clock(kNow);
        kvx_test::syslog_clear();
        sel_record rec{};
        const int rv = selpkt_parse(static_cast<int>(c.pkt.size()), c.pkt.data(), &rec);
        EXPECT_EQ(c.result, rv);
        if (c.result == 0) {
            // Checks the row itself first, so a miscounted run of zeros in the table is not
            // mistaken for a parser error.
            ASSERT_EQ(120u, c.record.size()) << "the table's record";
            EXPECT_EQ(c.record, hex(&rec, sizeof rec));
        }
        if (c.set_to != 0) {
            // The whole list is compared, so the clock must be set exactly once and to this value.
            EXPECT_EQ(std::vector<time_t>{c.set_to}, fake.set_calls);
        } else {
            EXPECT_TRUE(fake.set_calls.empty());
        }
        std::vector<std::string> errors;
        // Only error lines are collected; lines of other priorities do not affect the result.
        for (const auto &l : kvx_test::syslog_lines()) {
            if (l.priority == LOG_ERR) errors.push_back(l.text);
        }
        if (c.error != nullptr) {
            // Written as it stands, also when seen before in this process.
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(std::string(c.error) + "\n", errors[0]);
        } else {
            // The message is evaluated only when the check fails, and then errors has a first
            // element.
            EXPECT_TRUE(errors.empty()) << errors[0];
        }
    }
    kvx_clock_install(nullptr);
}

// A negative length comes with a null packet, so the length has to be judged before any byte is
// read.
TEST(Selpkt, FailedReceiveAndMissingPacketAreRefused) {
    sel_record rec{};
    EXPECT_EQ(-1, selpkt_parse(-4, nullptr, &rec));
    EXPECT_EQ(1u, kvx_test::syslog_grep("Error: bad data len -4. No log data").size());
    // The 24 bytes are enough for a firmware event, so it is the type 0 that gets this packet
    // refused. The null packet gives the second of the two lines counted below.
    const bytes zero_type(24, 0);
    EXPECT_EQ(-1, selpkt_fw_len_check(24, zero_type.data()));
    EXPECT_EQ(-1, selpkt_fw_len_check(24, nullptr));
    EXPECT_EQ(2u, kvx_test::syslog_grep("Bad FW packet").size());
}

// A failed set must not cost the record: the parser still returns 0 and the failure shows only in
// the log.
TEST(Selpkt, ClockThatCannotBeSetIsLoggedAndTheTimeStampStillRecorded) {
    install_fake_clock(kNow);
    fake.set_fails = true;
    // With 700 s the stamp is past the 600 s limit, so a set is tried. The second word is 0 here,
    // so the kNow found in the record must come from the parser.
    const bytes p = fw(7, kNow + 700, 0, 0, {7, 0});
    sel_record rec{};
    EXPECT_EQ(0, selpkt_parse(static_cast<int>(p.size()), p.data(), &rec));
    EXPECT_EQ(1u, kvx_test::syslog_grep("cannot set time on KVX: Operation not permitted").size());
    EXPECT_EQ(static_cast<uint32_t>(kNow), word_at(rec.data + 4));
    // Takes the fake clock out again for whatever runs later in this process.
    kvx_clock_install(nullptr);
}

}  // namespace
