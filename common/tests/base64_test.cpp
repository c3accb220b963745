/*
 * Checks the base64 encoder and decoder, first against the coreutils tool and then on hand-picked
 * edge cases, and the tuple functions that keep binary values in a file as base64 text. The
 * coreutils comparison encodes each prefix of one random block, matches the tool's line for it and
 * decodes that line back. The tuple tests share a fixture that prepares the directories and the
 * path of the file they store to and read from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/kvx_base64.h"
#include "common/tupleslib.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

std::string encode(const std::vector<unsigned char> &bytes) {
    std::string text(base64_encoded_size(bytes.size()), '?');
    EXPECT_EQ(0, base64_encode(text.data(), text.size(), bytes.data(), bytes.size()));
    // The buffer has room for the terminator, so it is cut there; otherwise the comparison with
    // coreutils' line would fail on length.
    text.resize(std::strlen(text.c_str()));
    return text;
}

TEST(Base64, AgreesWithCoreutilsForEveryLengthUpTo520) {
    constexpr size_t kMax = 520;
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(1234);
    std::vector<unsigned char> data(kMax);
    for (auto &b : data) b = static_cast<unsigned char>(rng());
    // One file per length, so the shell runs a single coreutils process per length.
    const std::string dir = kvx_test::scratch_dir();
    for (size_t len = 0; len <= kMax; ++len) {
        std::ofstream out(dir + "/" + std::to_string(len), std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(len));
    }
    // One line per length: coreutils' encoding of the first n bytes.
    auto r = kvx_test::run({"/bin/sh", "-c",
                            "n=0; while [ $n -le 520 ]; do base64 -w0 \"$0/$n\"; echo;"
                            " n=$((n + 1)); done",
                            dir},
                           {}, {}, std::chrono::seconds(100));
    ASSERT_EQ(0, r.exit_code()) << r.err;
    std::istringstream lines(r.out);
    for (size_t len = 0; len <= kMax; ++len) {
        std::string theirs;
        ASSERT_TRUE(std::getline(lines, theirs)) << "length " << len;
        const std::vector<unsigned char> bytes(data.begin(), data.begin() + len);
        ASSERT_EQ(theirs, encode(bytes)) << "length " << len;

        // The extra byte keeps the buffer non-empty at length 0, and the odd start value of n
        // shows whether the decoder sets the count even then.
        std::vector<unsigned char> back(len + 1);
        size_t n = 12345;
        ASSERT_EQ(0, base64_decode(back.data(), back.size(), &n, theirs.c_str())) << len;
        ASSERT_EQ(len, n);
        back.resize(n);
        ASSERT_EQ(bytes, back) << "length " << len;
    }
}

TEST(Base64, EncodeNeedsRoomForTheTerminator) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    char dst[8];
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(-1, base64_encode(dst, 4, abc, 3));
    EXPECT_EQ('X', dst[0]) << "nothing is written when the room is short";
    EXPECT_EQ(0, base64_encode(dst, 5, abc, 3));
    EXPECT_STREQ("YWJj", dst);

    // The successful call above overwrote dst, so the marker is restored before the next refusal.
    // One byte is padded to four characters and needs 5 bytes of room, just as three do.
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(-1, base64_encode(dst, 4, abc, 1));
    EXPECT_EQ('X', dst[0]);
    EXPECT_EQ(0, base64_encode(dst, 5, abc, 1));
    EXPECT_STREQ("YQ==", dst);
    EXPECT_FALSE(kvx_test::syslog_grep("base64_encode failed. Buf too small. sent 4, needed 5")
                     .empty());
}

TEST(Base64, DecodeCases) {
    // The count is checked on failures too: room for 2 yields "ab" with -1, while the incomplete
    // group "YWJ" yields no bytes at all.
    struct {
        const char *text;
        size_t room;
        int rc;
        std::string bytes;
    } cases[] = {
        {"YWJj", 8, 0, "abc"},
        {"YW=j", 8, 0, "a"},  // the first "=" ends the text
        {"YQ==", 8, 0, "a"},
        {"", 8, 0, ""},
        {"YWJ", 8, -2, ""},
        {"YW*j", 8, -3, "a"},  // the bytes before the bad character are counted
        {"YWJj", 2, -1, "ab"},
        {"YWJj", 3, 0, "abc"},
    };
    for (const auto &c : cases) {
        unsigned char dst[8] = {};
        size_t n = 99;
        EXPECT_EQ(c.rc, base64_decode(dst, c.room, &n, c.text)) << c.text;
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char *>(dst), n)) << c.text;
    }
    EXPECT_EQ(0, base64_char_index('A'));
    EXPECT_EQ(26, base64_char_index('a'));
    EXPECT_EQ(62, base64_char_index('+'));
    EXPECT_EQ(63, base64_char_index('/'));
    EXPECT_EQ(-1, base64_char_index('='));
    EXPECT_EQ(-1, base64_char_index('\0'));
}

class StoredBase64 : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_test::board_mkdir("/tmp");
        kvx_test::board_mkdir("/etc");
        file = kvx_test::board("/etc/b64.conf");
    }
    std::string file;
};

TEST_F(StoredBase64, ValuesUpTo510BytesAreStored) {
    struct {
        int len;
        // 510 bytes encode to 680 characters; 511, 512 and 513 all encode to 684, yet 513 gets its
        // own code, so the byte count matters as well as the text length.
        int rc;
    } cases[] = {{0, 0}, {1, 0}, {3, 0}, {128, 0}, {510, 0}, {511, 13}, {512, 13}, {513, 6}};
    for (const auto &c : cases) {
        std::vector<unsigned char> bytes(static_cast<size_t>(c.len));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        // Each length has its own key, so a refused value can't be mistaken for one stored by an
        // earlier case.
        const std::string key = "k" + std::to_string(c.len);
        EXPECT_EQ(c.rc, set_tuple_prop_base64(key.c_str(), bytes.data(), c.len, file.c_str(), 1))
            << c.len;
        unsigned char back[TUPLE_B64_MAX_BYTES];
        int n = -1;
        const int got = get_tuple_prop_base64(key.c_str(), back, sizeof back, &n, file.c_str());
        if (c.rc != 0) {
            EXPECT_EQ(TUPLE_ERR_NOKEY, got) << c.len << ": nothing may be stored";
            continue;
        }
        ASSERT_EQ(0, got) << c.len;
        ASSERT_EQ(c.len, n);
        EXPECT_EQ(bytes, std::vector<unsigned char>(back, back + n)) << c.len;
    }
    // The stored text is the coreutils encoding.
    auto r = kvx_test::run({"/bin/sh", "-c", "grep '^k3 ' \"$0\" | cut -d' ' -f2", file});
    // For length 3 the pattern gives bytes 1, 8 and 15, which encode to AQgP.
    EXPECT_EQ("AQgP\n", r.out);
}

TEST_F(StoredBase64, ReadFailures) {
    // The first value decodes to the nine bytes "abcdefghi"; the second is an incomplete group and
    // the third holds a character outside the alphabet. The decoder tells those two apart, but the
    // tuple function returns TUPLE_ERR_B64 for both.
    kvx_test::board_write("/etc/b64.conf", "nine YWJjZGVmZ2hp\nbad YWJ\nodd a*bc\n");
    unsigned char dst[16];
    int n = -1;
    EXPECT_EQ(TUPLE_ERR_TOOBIG, get_tuple_prop_base64("nine", dst, 8, &n, file.c_str()));
    EXPECT_FALSE(kvx_test::syslog_grep("get_tuple_prop_base64: destination buffer too small. "
                                       "(supplied 8; needed 9)")
                     .empty());
    EXPECT_EQ(0, get_tuple_prop_base64("nine", dst, 9, &n, file.c_str()));
    EXPECT_EQ(9, n);
    EXPECT_EQ(TUPLE_ERR_B64, get_tuple_prop_base64("bad", dst, 16, &n, file.c_str()));
    EXPECT_EQ(TUPLE_ERR_B64, get_tuple_prop_base64("odd", dst, 16, &n, file.c_str()));
    EXPECT_EQ(TUPLE_ERR_NOKEY, get_tuple_prop_base64("none", dst, 16, &n, file.c_str()));
    EXPECT_FALSE(
        kvx_test::syslog_grep("get_tuple_prop_base64: Not able to get tuple value for key none")
            .empty());
}

}  // namespace
