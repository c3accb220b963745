// How the firmware-update programs run their tools: signals passed on to the tool running.
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imgupd/imgupd_tools.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t raise_at_fork = 0;

void pass_on(int sig) { imgupd_forward_signal(sig); }

// Runs in the installer just after the fork, before the tool's pid is known to it.
void in_parent_after_fork() {
    if (raise_at_fork != 0) {
        raise_at_fork = 0;
        raise(SIGINT);
    }
}

// A Ctrl-C that comes between the fork and the moment the tool's pid is recorded still reaches
// the tool: a sleep of 30 s ends at once.
TEST(Tools, ASignalDuringTheForkReachesTheTool) {
    struct sigaction sa {};
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);
    ASSERT_EQ(pthread_atfork(nullptr, in_parent_after_fork, nullptr), 0);
    raise_at_fork = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(imgupd_run_tool("/bin/sleep", {"30"}), -1);  // ended by the signal
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(raise_at_fork, 0) << "the signal was raised";
    EXPECT_FALSE(kvx_test::syslog_grep("ended by signal 2").empty());
    signal(SIGINT, SIG_DFL);
}

// Files are read only when they are regular files within the cap, opened without waiting and,
// below /tmp, without passing through any symbolic link: a link to /dev/zero, a FIFO nobody
// writes, a device or a file past the cap is refused at once with its reason, never read on.
TEST(Tools, ReadFileReadsOnlyRegularFilesWithinTheCapAndFollowsNoLink) {
    using kvx_test::board;
    kvx_test::board_mkdir("/tmp/PKFTP/imgupd_qv/install");
    kvx_test::board_mkdir("/etc");
    const std::string meta = board("/tmp/PKFTP/imgupd_qv/install/Metadata");
    const std::string fifo = board("/tmp/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    kvx_test::board_write("/etc/Metadata", "flash_type=a\n");
    struct row {
        const char *what;
        std::function<void()> plant;
        std::string path;
        size_t max;
        int want;
        const char *why;
    } rows[] = {
        {"a regular file", [&] { kvx_test::board_write("/tmp/PKFTP/imgupd_qv/install/Metadata", "a\nb\n"); }, meta, 64, 1, ""},
        {"exactly the cap", [&] { kvx_test::board_write("/tmp/PKFTP/imgupd_qv/install/Metadata", std::string(64, 'x')); }, meta, 64, 1, ""},
        {"one byte past the cap", [&] { kvx_test::board_write("/tmp/PKFTP/imgupd_qv/install/Metadata", std::string(65, 'x')); }, meta, 64, -1, "is too long"},
        {"missing", [] {}, meta, 64, 0, ""},
        {"a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", meta.c_str()), 0); }, meta, 64, -1, "is reached through a symbolic link"},
        {"a link to a FIFO", [&] { ASSERT_EQ(symlink(fifo.c_str(), meta.c_str()), 0); }, meta, 64, -1, "is reached through a symbolic link"},
        {"a link to a regular file", [&] { ASSERT_EQ(symlink(board("/etc/Metadata").c_str(), meta.c_str()), 0); }, meta, 64, -1, "is reached through a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(meta.c_str(), 0600), 0); }, meta, 64, -1, "is not a regular file"},
        {"a directory", [&] { ASSERT_EQ(mkdir(meta.c_str(), 0700), 0); }, meta, 64, -1, "is not a regular file"},
        {"a link on the way", [&] {
             ASSERT_EQ(rename(board("/tmp/PKFTP/imgupd_qv/install").c_str(), board("/tmp/aside").c_str()), 0);
             kvx_test::board_write("/tmp/aside/Metadata", "theirs");
             ASSERT_EQ(symlink(board("/tmp/aside").c_str(), board("/tmp/PKFTP/imgupd_qv/install").c_str()), 0);
         }, meta, 64, -1, "is reached through a symbolic link"},
        {"/dev/zero named outside /tmp", [] {}, "/dev/zero", 64, -1, "is not a regular file"},
        {"a board file outside /tmp", [] {}, board("/etc/Metadata"), 64, 1, ""},
        {"a link outside /tmp", [&] { ASSERT_EQ(symlink("/dev/zero", board("/etc/zero").c_str()), 0); }, board("/etc/zero"), 64, -1, "is reached through a symbolic link"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        kvx_test::run({"/bin/rm", "-rf", meta, board("/tmp/aside")});
        kvx_test::board_mkdir("/tmp/PKFTP/imgupd_qv/install");
        r.plant();
        std::string out = "stale", why;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(imgupd_read_file(r.path, out, r.max, &why), r.want);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(why, r.why);
        if (r.want != 1) {
            EXPECT_EQ(out, "");
        }
        EXPECT_LE(out.size(), r.max);
        if (r.path == meta && r.want == 1) {
            EXPECT_EQ(out, kvx_test::board_read("/tmp/PKFTP/imgupd_qv/install/Metadata"));
        }
    }
}

}  // namespace
