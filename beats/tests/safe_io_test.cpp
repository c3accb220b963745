// The record helpers: whole reads and writes over short transfers, end of file and errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "beats/safe_io.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

struct fd_pair {
    int r = -1, w = -1;
    fd_pair() {
        int p[2];
        if (pipe(p) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~fd_pair() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
};

TEST(SafeRead, GathersShortReadsAndStopsAtTheEndOfTheFile) {
    // A pipe hands the bytes over in the pieces they were written in.
    fd_pair p;
    ASSERT_GE(p.r, 0);
    std::thread writer([&] {
        (void)!write(p.w, "abc", 3);
        std::this_thread::sleep_for(20ms);
        (void)!write(p.w, "defgh", 5);
        std::this_thread::sleep_for(20ms);
        (void)!write(p.w, "ijklmnop", 8);
    });
    char buf[16] = {};
    EXPECT_EQ(16, safe_read(p.r, buf, sizeof buf));
    EXPECT_EQ("abcdefghijklmnop", std::string(buf, sizeof buf));
    writer.join();

    // A file that ends early gives what it had instead of waiting for more.
    kvx_test::board_write("/proc/kvx/t2k", std::string(30, 'x'));
    const int fd = open(kvx_test::board("/proc/kvx/t2k").c_str(), O_RDONLY);
    char rec[48];
    EXPECT_EQ(30, safe_read(fd, rec, sizeof rec));
    EXPECT_EQ(0, safe_read(fd, rec, sizeof rec));
    close(fd);

    // The writer gone after part of the record: the part.
    fd_pair q;
    (void)!write(q.w, "12345", 5);
    close(q.w);
    q.w = -1;
    EXPECT_EQ(5, safe_read(q.r, rec, sizeof rec));

    errno = 0;
    EXPECT_EQ(-1, safe_read(-1, rec, sizeof rec));
    EXPECT_EQ(EBADF, errno);
}

TEST(SafeWrite, GivesTheFirstFailureAfterAShortWrite) {
    // A file-size limit of 10 bytes: the first write takes 10, the next fails with EFBIG.
    const std::string path = kvx_test::scratch_dir() + "/limited";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {10, 10};
        setrlimit(RLIMIT_FSIZE, &lim);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char rec[48] = {};
        const ssize_t rv = safe_write(fd, rec, sizeof rec);
        _exit(rv == -1 && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(10, st.st_size);

    // Through a pipe whose reader takes the bytes slowly, everything goes out.
    fd_pair p;
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = read(p.r, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    const std::string big(200000, 'z');
    EXPECT_EQ(static_cast<ssize_t>(big.size()), safe_write(p.w, big.data(), big.size()));
    close(p.w);
    p.w = -1;
    reader.join();
    EXPECT_EQ(big, got);
}

TEST(StatsRecordRewrite, PlainFileStandingInForARecordKeepsItsSize) {
    kvx_test::board_write("/proc/kvx/k2t", std::string(16, '\0'));
    const int fd = open(kvx_test::board("/proc/kvx/k2t").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char rec[16];
    ASSERT_EQ(16, safe_read(fd, rec, sizeof rec));
    for (char c = 'a'; c <= 'e'; ++c) {
        std::memset(rec, c, sizeof rec);
        EXPECT_EQ(16, stats_record_rewrite(fd, rec, sizeof rec));
    }
    close(fd);
    EXPECT_EQ(std::string(16, 'e'), kvx_test::board_read("/proc/kvx/k2t"));
}

}  // namespace
