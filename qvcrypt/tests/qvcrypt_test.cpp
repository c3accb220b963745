// This program links libqvcrypt and exports kvx_log and get_tuple_prop_base64 for it, as every
// program of the system that uses the library does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tupleslib.h"
#include "qvcrypt/qvcrypt.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

// The board of the fixture: serial number and Ethernet address as the environment tool prints
// them, and the key they give: the first 16 bytes of ("KVX0123456789\n\0K..." XOR
// "00:a0:b8:3c:5d:7e\n...").
constexpr const char *kFixture = "serial#=KVX0123456789\nethaddr=00:a0:b8:3c:5d:7e\nrev#=3\n";
// Must follow kFixture, because the library XORs the two tool lines byte by byte. Byte 0 is 'K'
// with '0', 0x4b ^ 0x30 = 0x7b. The newline the tool prints takes part as well: byte 13 is 0x0a ^
// 'd' (0x64) = 0x6e.
constexpr const char *kBoardKey = "7b6662510108510c0f0554020c6e3a7c";
// The library's fixed initialisation vector. Passwords stored on boards in the field were made
// with it: a change here is a change of the stored format.
constexpr const char *kFixedIv = "33fcec5b85fa61f349663471f105291b";

// A path on the simulated board. The library takes real paths, so tests hand it board(kConf),
// while board_read and board_write take this form directly.
constexpr const char *kConf = "/mnt/logs/etc/skm_conf";
constexpr const char *kKey = "skm_cfg_key_http_password";

using bytes = std::vector<unsigned char>;

// Puts the tool where the library looks for it. symlink does not replace an existing entry, so
// this may run only while the path is free: in SetUp, or after a test has unlinked it. A failing
// ASSERT here leaves this helper but not its caller.
void install_env_tool() {
    kvx_test::board_mkdir("/usr/local/bin");
    ASSERT_EQ(0, symlink(kvx_test::bin("fw_printenv").c_str(),
                         kvx_test::board("/usr/local/bin/fw_printenv").c_str()));
}

void set_fixture(const std::string &text) { kvx_test::board_write("/sim/fw_env", text); }

// The real path of the trace, for the tool's environment; tool_runs reads the same file by its
// board path.
std::string trace_path() { return kvx_test::board("/sim/fw_trace"); }

// Runs of the environment tool so far, one line each ("-n serial#").
std::vector<std::string> tool_runs() {
    std::vector<std::string> runs;
    // A trace that does not exist counts as no runs, which is what the not_installed case expects.
    std::istringstream in(kvx_test::board_read("/sim/fw_trace").value_or(""));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
}

// The independent reference for the library's cipher. The library adds no padding, so -nopad is
// needed for equal output, and plain must be a multiple of 16 bytes long. A failure is reported
// with EXPECT because ASSERT cannot be used in a function that returns a value.
bytes openssl_encrypt(const bytes &plain) {
    auto r = kvx_test::run({"/usr/bin/openssl", "enc", "-aes-128-cbc", "-nopad", "-K", kBoardKey,
                            "-iv", kFixedIv},
                           {}, std::string_view(reinterpret_cast<const char *>(plain.data()),
                                                plain.size()));
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return bytes(r.out.begin(), r.out.end());
}

// A password block: the text, its NUL, filler without NULs.
bytes password_block(const std::string &password) {
    bytes block(QV_PASSWD_BLOCK);
    // The filler runs from 0x21 to 0x7a (0x21 + 89), so the only NUL in the block is the one
    // copied after the password. The password can have at most 127 characters.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(0x21 + i % 90);
    std::memcpy(block.data(), password.c_str(), password.size() + 1);
    return block;
}

bool all_zero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

std::set<std::string> dynamic_symbols(const std::string &file, const char *which) {
    auto r = kvx_test::run({"/usr/bin/nm", "-D", which, file});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    std::set<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // The name is the last field of an nm line, and a version suffix after '@' is cut off. For
        // a line without a space, rfind gives npos, npos + 1 wraps to 0 and the whole line is
        // taken.
        std::string name = line.substr(line.rfind(' ') + 1);
        names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

// Gives each test a board with a working environment tool and the known identity strings. The
// library keeps its key for the life of the process, so tests that count tool runs hold only if no
// earlier test in the same process has built it.
class Qvcrypt : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_test::board_mkdir("/tmp");
        kvx_test::board_mkdir("/mnt/logs/etc");
        // The library starts the tool with this process's environment, so the variable reaches it.
        // It has to be set before the first call that builds the key.
        setenv("KVX_FW_TRACE", trace_path().c_str(), 1);
        install_env_tool();
        set_fixture(kFixture);
        conf = kvx_test::board(kConf);
    }
    std::string conf;
};

TEST_F(Qvcrypt, KnownAnswersAgainstOpenssl) {
    // One, three and eight cipher blocks, so that chaining from block to block is compared too and
    // not just the first block.
    for (size_t len : {16u, 48u, 128u}) {
        bytes plain(len);
        // 31 is odd, so the values modulo 256 are all different within 128 bytes and no two blocks
        // are alike.
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<unsigned char>(i * 31 + 7);
        bytes cipher(len), again(len), back(len);
        ASSERT_EQ(0, qv_encrypt(plain.data(), cipher.data(), static_cast<int>(len)));
        EXPECT_EQ(openssl_encrypt(plain), cipher) << len;
        // The cipher call advances the vector it is given. qv_crypt therefore works on a fresh
        // copy each time, and without that copy this second result would differ.
        ASSERT_EQ(0, qv_encrypt(plain.data(), again.data(), static_cast<int>(len)));
        EXPECT_EQ(cipher, again) << "every call starts from the same vector";
        ASSERT_EQ(0, qv_decrypt(cipher.data(), back.data(), static_cast<int>(len)));
        EXPECT_EQ(plain, back);
    }
    // Nine library calls have been made by now, yet the tool ran just once for each string, serial
    // number first.
    EXPECT_EQ((std::vector<std::string>{"-n serial#", "-n ethaddr"}), tool_runs())
        << "the key is built once, from the two identity strings";
}

TEST_F(Qvcrypt, LibraryExportsThreeFunctionsAndNeedsTwoFromItsProgram) {
    // Compared as a whole set, so one more visible symbol in the library fails the test. The
    // undefined symbols below are only looked up, since the library also needs names from other
    // libraries.
    EXPECT_EQ((std::set<std::string>{"get_tuple_passwd", "qv_decrypt", "qv_encrypt"}),
              dynamic_symbols(QVCRYPT_LIB, "--defined-only"));
    auto undefined = dynamic_symbols(QVCRYPT_LIB, "--undefined-only");
    EXPECT_EQ(1u, undefined.count("kvx_log"));
    EXPECT_EQ(1u, undefined.count("get_tuple_prop_base64"));

    auto r = kvx_test::run({"/usr/bin/readelf", "-d", QVCRYPT_LIB});
    EXPECT_NE(std::string::npos, r.out.find("Library soname: [libqvcrypt.so]")) << r.out;

    // readlink writes no NUL. The zeroed buffer, with its last byte held back, ends the path.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // nm -D lists the dynamic table, so a function that is linked into the program but not
    // exported from it is not found here.
    auto program = dynamic_symbols(self, "--defined-only");
    EXPECT_EQ(1u, program.count("kvx_log")) << "the program must export kvx_log";
    EXPECT_EQ(1u, program.count("get_tuple_prop_base64"));
}

TEST_F(Qvcrypt, StoredPasswordRoundTrips) {
    const bytes block = password_block("Tr0ub4dor&3 x");
    bytes cipher(QV_PASSWD_BLOCK);
    ASSERT_EQ(0, qv_encrypt(block.data(), cipher.data(), QV_PASSWD_BLOCK));
    ASSERT_EQ(0, set_tuple_prop_base64(kKey, cipher.data(), QV_PASSWD_BLOCK, conf.c_str(), 1));

    const std::string stored = kvx_test::board_read(kConf).value_or("");
    // 128 bytes make 43 groups of three in base64, the last one padded, and 43 * 4 = 172
    // characters. The other two are the separator after the key and the newline.
    ASSERT_EQ(std::string(kKey).size() + 1 + 172 + 1, stored.size()) << stored;

    char out[QV_PASSWD_BLOCK];
    ASSERT_EQ(0, get_tuple_passwd(kKey, out, sizeof out, conf.c_str()));
    // The whole block comes back, filler included, not just the text up to the NUL.
    EXPECT_EQ(0, std::memcmp(block.data(), out, block.size()));
    EXPECT_STREQ("Tr0ub4dor&3 x", out);

    kvx_test::syslog_clear();
    // The password and its NUL need 14 bytes and would fit, but the size check is made on the
    // stored block of 128 bytes, before anything is decrypted.
    char small[64];
    EXPECT_EQ(-1, get_tuple_passwd(kKey, small, sizeof small, conf.c_str()));
    auto lines = kvx_test::syslog_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("get_tuple_passwd: buffer too small. (supplied 64; needed 128)\n", lines[0].text);
    EXPECT_EQ(LOG_ERR, lines[0].priority);
}

TEST_F(Qvcrypt, MissingKeyOrFile) {
    kvx_test::board_write("/mnt/logs/etc/other", "skm_cfg_key_cfg_id 3\n");
    struct {
        const char *file;
        // The code get_tuple_prop_base64 returns: 3 when the file lacks the key, 1 when there is
        // no such file. It shows up only in the log, as the caller gets -1 for both.
        int code;
    } cases[] = {{"/mnt/logs/etc/other", 3}, {"/mnt/logs/etc/none", 1}};
    for (const auto &c : cases) {
        kvx_test::syslog_clear();
        char out[QV_PASSWD_BLOCK];
        EXPECT_EQ(-1, get_tuple_passwd(kKey, out, sizeof out, kvx_test::board(c.file).c_str()));
        auto lines = kvx_test::syslog_grep("get_tuple_passwd:");
        ASSERT_EQ(1u, lines.size()) << c.file;
        EXPECT_EQ("get_tuple_passwd: get_tuple_prop_base64 failed with error code " +
                      std::to_string(c.code) + "\n",
                  lines[0].text);
    }
}

TEST_F(Qvcrypt, ValuesThatDoNotDecryptToAPasswordFail) {
    char out[QV_PASSWD_BLOCK];

    // A block without a NUL once decrypted: another board's key or a damaged value.
    const bytes no_nul = openssl_encrypt(bytes(QV_PASSWD_BLOCK, 'A'));
    ASSERT_EQ(0, set_tuple_prop_base64(kKey, no_nul.data(), QV_PASSWD_BLOCK, conf.c_str(), 1));
    // Filled with a non-zero byte so that the zeros found afterwards must have been written by the
    // call.
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(-2, get_tuple_passwd(kKey, out, sizeof out, conf.c_str()));
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char *>(out), sizeof out));

    // A stored value whose length is no multiple of the block size.
    const bytes odd(100, 0x5a);
    // 100 is 6 * 16 + 4. Reading the value succeeds and qv_decrypt then refuses the length, hence
    // -2 and not -1.
    ASSERT_EQ(0, set_tuple_prop_base64(kKey, odd.data(), 100, conf.c_str(), 1));
    EXPECT_EQ(-2, get_tuple_passwd(kKey, out, sizeof out, conf.c_str()));

    unsigned char buf[112];
    // 100 and 17 are refused for their remainder. -16 has none and is refused for its sign.
    for (int len : {100, 17, -16}) {
        std::memset(buf, 'X', sizeof buf);
        EXPECT_NE(0, qv_encrypt(odd.data(), buf, len)) << len;
        // With a negative length the library clears nothing, so there is no range to check.
        if (len > 0) {
            EXPECT_TRUE(all_zero(buf, static_cast<size_t>(len))) << len;
        }
        EXPECT_NE(0, qv_decrypt(odd.data(), buf, len)) << len;
    }
}

TEST_F(Qvcrypt, KeyIsBuiltOnceWhenThreadsRace) {
    constexpr int kThreads = 8;
    const bytes plain = password_block("pw");
    std::vector<bytes> out(kThreads, bytes(QV_PASSWD_BLOCK));
    // -9 is not a result of qv_encrypt, so a thread that never stored its result would show.
    std::vector<int> rc(kThreads, -9);
    // Holds the threads back until all have been created, so that they reach the unbuilt key as
    // close together as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // Each thread writes only its own elements of rc and out. The results are read after
            // the joins, so no lock is needed.
            rc[t] = qv_encrypt(plain.data(), out[t].data(), QV_PASSWD_BLOCK);
        });
    }
    go = true;
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, rc[t]);
        EXPECT_EQ(out[0], out[t]);
    }
    EXPECT_EQ(openssl_encrypt(plain), out[0]);
    // Two runs are one build of the key. Had each of the eight threads built it, there would be
    // 16.
    EXPECT_EQ(2u, tool_runs().size());
}

// Each case runs in a process of its own, so the key is not yet built when it starts.
struct tool_failure {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    const char *fixture;  // nullptr: the tool is not installed
    const char *log;      // expected in the error line
    size_t runs_per_try;  // runs of the tool per failing call
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class EnvToolFailure : public Qvcrypt, public ::testing::WithParamInterface<tool_failure> {};

TEST_P(EnvToolFailure, EveryCallFailsAndTriesAgain) {
    const tool_failure &c = GetParam();
    if (c.fixture == nullptr) {
        ASSERT_EQ(0, unlink(kvx_test::board("/usr/local/bin/fw_printenv").c_str()));
    } else {
        set_fixture(c.fixture);
    }
    const bytes plain = password_block("pw");
    unsigned char out[QV_PASSWD_BLOCK];
    // The second round shows that a failure is not remembered: the library marks the key as built
    // only after both strings have been read.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        kvx_test::syslog_clear();
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(-1, qv_encrypt(plain.data(), out, QV_PASSWD_BLOCK));
        EXPECT_TRUE(all_zero(out, sizeof out)) << "the output is all zero";
        // The plaintext can stand in for ciphertext here, because the call fails on the key before
        // it looks at the contents.
        EXPECT_EQ(-1, qv_decrypt(plain.data(), out, QV_PASSWD_BLOCK));
        auto lines = kvx_test::syslog_grep(c.log);
        EXPECT_EQ(2u, lines.size()) << "one line per failing call";
        for (const auto &l : lines) EXPECT_EQ(LOG_ERR, l.priority);
        // The trace grows over both rounds, and each round makes two failing calls. For no_ethaddr
        // that is 2 * 1 * 2 = 4 runs after the first round and 8 after the second.
        EXPECT_EQ(2 * attempt * c.runs_per_try, tool_runs().size());
    }

    // Once the tool answers, the next call succeeds.
    if (c.fixture == nullptr) install_env_tool();
    set_fixture(kFixture);
    EXPECT_EQ(0, qv_encrypt(plain.data(), out, QV_PASSWD_BLOCK));
    EXPECT_EQ(openssl_encrypt(plain), bytes(out, out + QV_PASSWD_BLOCK));
}

// The serial number is read first and its failure ends the attempt, so those cases cost one run
// per call; a missing ethaddr costs two. prints_nothing fails with code 0 because an empty output
// is an error even when the tool succeeds. When the tool is not installed, the spawn itself fails
// and another message is logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvToolFailure,
    ::testing::Values(
        tool_failure{"exits_3", "!exit=3\n", "fw_printenv -n serial# failed with error code 3", 1},
        tool_failure{"prints_nothing", "!exit=0\n",
                     "fw_printenv -n serial# failed with error code 0", 1},
        tool_failure{"no_ethaddr", "serial#=KVX0123456789\n",
                     "fw_printenv -n ethaddr failed with error code 1", 2},
        tool_failure{"not_installed", nullptr, "fw_printenv -n serial# failed. (", 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
