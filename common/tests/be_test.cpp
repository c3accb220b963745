/*
 * Stores known values in big-endian fields, compares the raw bytes and reads the values back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/kvx_be.h"

namespace {

struct sample_record {
    be16 a;
    be32 b;
    be64 c;
    bei32 d;
};
// The memcmp below relies on there being no padding: 2 + 4 + 8 + 4 bytes, with b at offset 2 and c
// at 6.
static_assert(sizeof(sample_record) == 18);

TEST(BigEndian, FieldsAreStoredMostSignificantByteFirst) {
    sample_record r{};
    r.a = 0x1234;
    r.b = 0x11223344u;
    r.c = 0x0102030405060708ull;
    r.d = -2;
    const unsigned char expect[18] = {0x12, 0x34, 0x11, 0x22, 0x33, 0x44, 1,    2,    3,
                                      4,    5,    6,    7,    8,    0xff, 0xff, 0xff, 0xfe};
    EXPECT_EQ(0, std::memcmp(&r, expect, sizeof expect));
    EXPECT_EQ(0x1234, r.a);
    EXPECT_EQ(0x11223344u, r.b);
    EXPECT_EQ(0x0102030405060708ull, r.c);
    EXPECT_EQ(-2, r.d);
}

}  // namespace
