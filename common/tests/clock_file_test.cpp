// The module clock kept in a file: what a program sees, what it records, and who else sees it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_clock_file.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

time_t host_now() { return time(nullptr); }

TEST(ClockFile, WithoutTheVariableTheRealClockStays) {
    unsetenv(KVX_CLOCK_FILE_ENV);
    EXPECT_EQ(0, kvx_clock_file_from_env());
    setenv(KVX_CLOCK_FILE_ENV, "", 1);
    EXPECT_EQ(0, kvx_clock_file_from_env());
    EXPECT_EQ(-1, kvx_set_wall_clock(host_now()));
    EXPECT_EQ(EPERM, errno) << "the sandbox's real clock refuses";
}

TEST(ClockFile, SettingRecordsTheTimeAndMovesTheClockOfEveryProcessUsingTheFile) {
    const std::string path = kvx_test::scratch_dir() + "/clock";
    setenv(KVX_CLOCK_FILE_ENV, path.c_str(), 1);
    ASSERT_EQ(1, kvx_clock_file_from_env());
    EXPECT_LE(std::llabs(kvx_time_now() - host_now()), 1) << "no file yet: the host's time";

    const time_t ahead = host_now() + 400 * 86400;
    ASSERT_EQ(0, kvx_set_wall_clock(ahead));
    EXPECT_LE(std::llabs(kvx_time_now() - ahead), 1);
    auto entries = kvx_clock_file_read(path);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(ahead, entries[0].seconds);

    // Another process reading the same file sees the moved clock too.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kvx_clock_install(nullptr);
        kvx_clock_file_from_env();
        _exit(std::llabs(kvx_time_now() - ahead) <= 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Back to an earlier time; a line still being written does not count.
    const time_t behind = host_now() - 3600;
    ASSERT_EQ(0, kvx_set_wall_clock(behind));
    std::ofstream(path, std::ios::app) << "123 4";
    EXPECT_LE(std::llabs(kvx_time_now() - behind), 1);
    entries = kvx_clock_file_read(path);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(behind, entries[1].seconds);
    kvx_clock_install(nullptr);
}

TEST(ClockFile, FileThatCannotBeWrittenFailsTheSetting) {
    setenv(KVX_CLOCK_FILE_ENV, "/nonexistent-dir/clock", 1);
    ASSERT_EQ(1, kvx_clock_file_from_env());
    errno = 0;
    EXPECT_EQ(-1, kvx_set_wall_clock(host_now() + 10));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_LE(std::llabs(kvx_time_now() - host_now()), 1);
    kvx_clock_install(nullptr);
}

// A test's fast clock: the monotonic clock and sleeps run N times faster, the wall clock does not;
// what is not a rate from 2 to 100 leaves the host's clock in place.
TEST(ClockFile, RateRunsTheMonotonicClockAndSleepsFaster) {
    unsetenv(KVX_CLOCK_FILE_ENV);
    for (const char *junk : {"", "0", "1", "-5", "101", "20x", "abc"}) {
        setenv(KVX_CLOCK_RATE_ENV, junk, 1);
        EXPECT_EQ(0, kvx_clock_file_from_env()) << junk;
    }
    setenv(KVX_CLOCK_RATE_ENV, "20", 1);
    ASSERT_EQ(1, kvx_clock_file_from_env());
    struct timespec host0 {};
    clock_gettime(CLOCK_MONOTONIC, &host0);
    const long long mono0 = kvx_mono_ms();
    const time_t wall0 = kvx_time_now();
    ASSERT_EQ(0, kvx_sleep_ms(4000));
    struct timespec host1 {};
    clock_gettime(CLOCK_MONOTONIC, &host1);
    const long long host_ms = (host1.tv_sec - host0.tv_sec) * 1000 + (host1.tv_nsec - host0.tv_nsec) / 1000000;
    EXPECT_GE(kvx_mono_ms() - mono0, 4000) << "a sleep of 4 s lasts 4 s of the program's clock";
    EXPECT_GE(host_ms, 190);
    EXPECT_LT(host_ms, 1500) << "and about 200 ms of the host's";
    EXPECT_LE(std::llabs(kvx_time_now() - wall0), 1) << "the wall clock keeps the host's pace";
    EXPECT_EQ(-1, kvx_set_wall_clock(host_now())) << "no clock file: nothing to set";
    unsetenv(KVX_CLOCK_RATE_ENV);
    kvx_clock_install(nullptr);
}

}  // namespace
