#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/kvx_log.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

std::string only_line() {
    auto lines = kvx_test::syslog_lines();
    EXPECT_EQ(1u, lines.size());
    return lines.empty() ? std::string() : lines.back().text;
}

class Logging : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("kvxlogtest", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::syslog_clear();
    }
    void TearDown() override { kvx_closelog(); }
};

TEST_F(Logging, LinesAreCutAndEndedAsDocumented) {
    struct {
        const char *name;
        std::string arg;
        std::string expect;
    } cases[] = {
        {"short", "hello", "hello\n"},
        {"exactly 4094", std::string(4094, 'a'), std::string(4094, 'a') + "\n"},
        {"4095 loses its last character", std::string(4094, 'b') + "c",
         std::string(4094, 'b') + "\n"},
        {"5000 characters", std::string(5000, 'd'), std::string(4094, 'd') + "\n"},
        {"percent in an argument", "100% sure %s %n", "100% sure %s %n\n"},
        {"text already ending in a newline", "line\n", "line\n\n"},
    };
    for (const auto &c : cases) {
        kvx_test::syslog_clear();
        kvx_log(LOG_WARNING, "%s", c.arg.c_str());
        auto lines = kvx_test::syslog_lines();
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ(c.expect, lines[0].text) << c.name;
        EXPECT_LE(lines[0].text.size(), 4095u) << c.name;
        EXPECT_EQ(LOG_WARNING, lines[0].priority) << c.name;
        EXPECT_EQ("kvxlogtest", lines[0].ident) << c.name;
        EXPECT_EQ(KVX_LOG_OPTIONS, lines[0].options) << c.name;
        EXPECT_EQ(LOG_USER, lines[0].facility) << c.name;
    }
}

TEST_F(Logging, ErrnoTextIsAppendedAndTheLineStillFits) {
    errno = EACCES;
    kvx_log_errno(LOG_ERR, "error opening %s", "/var/run/x.pid");
    EXPECT_EQ(std::string("error opening /var/run/x.pid: ") + std::strerror(EACCES) + "\n",
              only_line());
    EXPECT_EQ(EACCES, errno) << "logging must not change errno";

    kvx_test::syslog_clear();
    errno = ENOENT;
    kvx_log_errno(LOG_ERR, "%s", std::string(4090, 'x').c_str());
    std::string expect = std::string(4090, 'x') + ": " + std::strerror(ENOENT);
    expect.resize(4094);
    EXPECT_EQ(expect + "\n", only_line());
}

TEST_F(Logging, ErrnoTextOfATextEndingInANewlineStaysOnItsLine) {
    errno = ENOENT;
    kvx_log_errno(LOG_ERR, "open fail %s\n", "/var/run/mail.key");
    EXPECT_EQ(std::string("open fail /var/run/mail.key: ") + std::strerror(ENOENT) + "\n\n",
              only_line());
}

TEST_F(Logging, ErrnoTextIsTheOneCurrentAtTheCall) {
    // %s of a very long text may allocate inside the formatter; the saved error number wins.
    std::string big(100000, 'z');
    errno = EPIPE;
    kvx_log_errno(LOG_ERR, "%s", big.c_str());
    std::string text = only_line();
    ASSERT_EQ(4095u, text.size());
    EXPECT_EQ(std::string(4094, 'z') + "\n", text);

    kvx_test::syslog_clear();
    errno = EPIPE;
    kvx_log_errno(LOG_DEBUG, "%d%%", 50);
    EXPECT_EQ(std::string("50%: ") + std::strerror(EPIPE) + "\n", only_line());
}

TEST_F(Logging, CountedLinesAreWrittenOnPowersOfTwoWithTheirCount) {
    unsigned long count = 0;
    for (int i = 0; i < 1000; ++i) {
        errno = EAGAIN;
        kvx_log_counted(count, i % 2, LOG_ERR, "refused %d\n", i);
        EXPECT_EQ(EAGAIN, errno);
    }
    EXPECT_EQ(1000u, count);
    const auto lines = kvx_test::syslog_lines();
    ASSERT_EQ(10u, lines.size());  // 1, 2, 4, ... 512
    EXPECT_EQ("refused 0 (1 times)\n", lines[0].text);
    EXPECT_EQ(std::string("refused 1: ") + std::strerror(EAGAIN) + " (2 times)\n", lines[1].text);
    EXPECT_EQ(std::string("refused 511: ") + std::strerror(EAGAIN) + " (512 times)\n", lines[9].text);
    EXPECT_TRUE(kvx_log_due(1) && kvx_log_due(4) && !kvx_log_due(0) && !kvx_log_due(6));
}

}  // namespace
