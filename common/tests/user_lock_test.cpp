#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_cfgkeepd.h"
#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_login.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "common/kvx_user_lock.h"
#include "common/tests/cfgkeepd_standin.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kLockFile = "/orvane/run/skmcli";

std::string probe() { return kvx_test::bin("userlock_probe"); }


// A second process holding "skmcli" (optionally with a callback), its output in a file.
struct holder {
    kvx_test::process proc;
    std::string out;
    // Set by a test that has already collected the exit status, so the destructor does not signal
    // a pid that may by then belong to another process.
    bool reaped = false;

    // A negative ms passes no time limit to the probe. The optional callback word has to come
    // before the time in its arguments.
    explicit holder(bool callback = false, long ms = -1) {
        out = kvx_test::scratch_dir() + "/holder.out";
        std::vector<std::string> argv = {probe(), "hold", "skmcli"};
        if (callback) argv.push_back("callback");
        if (ms >= 0) argv.push_back(std::to_string(ms));
        proc = kvx_test::spawn(argv, {}, out);
        // Waits until the probe reports the lock as held, so that code after the constructor
        // cannot win the lock by being faster.
        EXPECT_TRUE(kvx_test::eventually([&] { return file_has(out, "held 1\n"); }))
            << "the holder did not get the lock";
    }
    ~holder() {
        if (!reaped) proc.stop();
    }
    // Signal 0 delivers nothing; it only asks whether the pid exists.
    bool alive() const { return kill(proc.pid, 0) == 0; }
};


// The answer becomes the taker's standard input, and an empty one means end of input at the
// question. Extra arguments follow the resource name, for example a question text of one's own.
kvx_test::run_result take(std::string_view answer, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {probe(), "take", "skmcli"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return kvx_test::run(argv, {}, answer);
}

// Rewrites the lock file in place: a new file would be a different lock.
void overwrite_lock_file(const std::string &content) {
    // There is no O_CREAT, so the lock file must already exist, which a running holder ensures.
    const int fd = open(kvx_test::board(kLockFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    close(fd);
}

// The exact content of a lock file: name, comma and pid, with no newline at the end.
std::string owner_line(pid_t pid) { return kvx_login_name() + "," + std::to_string(pid); }

class UserLock : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_test::board_mkdir("/orvane/run");
        kvx_openlog("locktest", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::syslog_clear();
    }
    // A lock left by a failed test would make the next get_user_lock in this process return -14.
    // When nothing is held, the release returns -1, which is ignored here.
    void TearDown() override { release_user_lock(); }
};

// Only -1 to -15 have texts; success values and everything outside that range give "unknown". The
// smallest int is included because negating it overflows, so a lookup that negates the code before
// checking its range would go wrong. It is written as a subtraction since its positive counterpart
// does not fit an int literal.
TEST(UserLockTexts, EveryCodeHasItsText) {
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {1, "unknown"}, {0, "unknown"}, {-1, "can't open lock file"},
        {-2, "can't stat lock file"}, {-3, "can't acquire lock with error"},
        {-4, "can't read lock file"}, {-5, "can't find delimeter"}, {-6, "can't touch pid"},
        {-7, "can't message setkeepd"}, {-8, "can't acquire lock"},
        {-9, "can't read exec close"}, {-10, "can't set exec close"},
        {-11, "can't seek lock file"}, {-12, "can't truncate lock file"},
        {-13, "can't write lock file"}, {-14, "can't reopen lock file"},
        {-15, "can't allocate packet buffer"}, {-16, "unknown"}, {2, "unknown"},
        {-2147483647 - 1, "unknown"},
    };
    for (const auto &c : cases) EXPECT_STREQ(c.text, user_lock_strerror(c.code)) << c.code;
}

TEST_F(UserLock, HeldLockNamesItsHolderAndOutlivesItsRelease) {
    ASSERT_EQ(1, get_user_lock("skmcli", nullptr));
    EXPECT_EQ(owner_line(getpid()), kvx_test::board_read(kLockFile).value_or(""));
    struct stat st {};
    ASSERT_EQ(0, stat(kvx_test::board(kLockFile).c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777) << "other users must be able to lock it too";

    struct sigaction sa {};
    // With a null new action the call only reads the current handler. Without a callback, taking
    // the lock installs the library's own handler, and releasing it has to bring back the default.
    sigaction(SIGUSR1, nullptr, &sa);
    EXPECT_EQ(reinterpret_cast<void *>(user_lock_on_sigusr1), reinterpret_cast<void *>(sa.sa_handler));

    // A second lock in the same process is refused without touching the file.
    kvx_test::board_write(kLockFile, "marker", 0666);
    // A process may hold one lock in total, not one per resource, so "agent" is refused as well
    // and its file is not even created.
    EXPECT_EQ(-14, get_user_lock("agent", nullptr));
    EXPECT_EQ(-14, get_user_lock("skmcli", nullptr));
    EXPECT_EQ("marker", kvx_test::board_read(kLockFile).value_or(""));
    EXPECT_FALSE(kvx_test::board_exists("/orvane/run/agent"));

    EXPECT_EQ(0, release_user_lock());
    sigaction(SIGUSR1, nullptr, &sa);
    EXPECT_EQ(SIG_DFL, sa.sa_handler);
    EXPECT_EQ("marker", kvx_test::board_read(kLockFile).value_or("")) << "the file stays";
    EXPECT_EQ(-1, release_user_lock()) << "nothing left to release";
    EXPECT_EQ(-11, user_lock_write_owner("x", 1)) << "no lock file to write";

    // A new acquisition rewrites the owner line whole.
    kvx_test::board_write(kLockFile, "someone-with-a-long-name,123456789", 0666);
    ASSERT_EQ(1, get_user_lock("skmcli", nullptr));
    EXPECT_EQ(owner_line(getpid()), kvx_test::board_read(kLockFile).value_or(""));
}

TEST_F(UserLock, DescriptorIsNotInheritedAcrossExec) {
    ASSERT_EQ(1, get_user_lock("skmcli", nullptr));
    // A shell started now lists its open descriptors; none may be the lock file.
    auto r = kvx_test::run({"/bin/sh", "-c", "ls -l /proc/$$/fd"});
    EXPECT_EQ(std::string::npos, r.out.find("orvane/run/skmcli")) << r.out;
}

// The directory part "/orvane/run/" takes 12 of the 50 characters, which leaves 38 for the name.
// Two resources that share their first 38 characters therefore share one lock.
TEST_F(UserLock, LongResourceNamesAreCutToTheFiftyCharacterPath) {
    const std::string resource(45, 'r');
    ASSERT_EQ(1, get_user_lock(resource.c_str(), nullptr));
    EXPECT_TRUE(kvx_test::board_exists("/orvane/run/" + std::string(38, 'r')));
    EXPECT_FALSE(kvx_test::board_exists("/orvane/run/" + resource));
}

TEST_F(UserLock, MissingDirectoryCannotBeOpened) {
    EXPECT_EQ(-1, get_user_lock("nodir/skmcli", nullptr));
    // A failed open must leave no state behind; otherwise this second call would return -14
    // instead of -1.
    EXPECT_EQ(-1, get_user_lock("nodir/skmcli", nullptr)) << "nothing was kept open";
}

// Sixty u's fill the whole line, so the comma and the pid are cut off and a later taker would find
// no delimiter. The short write that follows must again leave nothing of the longer line.
TEST_F(UserLock, OwnerLineIsCutToFiftyCharacters) {
    ASSERT_EQ(1, get_user_lock("skmcli", nullptr));
    const std::string user(60, 'u');
    EXPECT_EQ(1, user_lock_write_owner(user.c_str(), 12345));
    EXPECT_EQ(std::string(50, 'u'), kvx_test::board_read(kLockFile).value_or(""));
    EXPECT_EQ(1, user_lock_write_owner("ann", 7));
    EXPECT_EQ("ann,7", kvx_test::board_read(kLockFile).value_or(""));
}

// ---- two processes ----

TEST_F(UserLock, BusyLockIsRetriedForTenSecondsThenGivenUp) {
    holder h;
    const long long start = kvx_mono_ms();
    // The limit of 30 seconds ends a probe that hangs. Ten tries about a second apart should
    // finish well before it, and the bounds below leave room for a slow machine.
    auto r = kvx_test::run({probe(), "retry", "skmcli", "10"}, {}, {}, 30s);
    const long long elapsed = kvx_mono_ms() - start;
    EXPECT_EQ("Resource locked by another user. Please try again later.\nresult -1\n", r.out);
    EXPECT_GE(elapsed, 9500);
    EXPECT_LT(elapsed, 15000);

    auto lines = kvx_test::syslog_grep("lock error");
    // One line for each failed try, logged under the probe's own name and with the system's error
    // text, since -3 alone does not give the cause.
    ASSERT_EQ(10u, lines.size());
    for (const auto &l : lines) {
        EXPECT_EQ("skmcli", l.ident);
        EXPECT_EQ(LOG_ERR, l.priority);
        EXPECT_EQ("user " + kvx_login_name() +
                      ": get skmcli lock error -3: can't acquire lock with error: Resource "
                      "temporarily unavailable\n",
                  l.text);
    }
    EXPECT_TRUE(h.alive());
    EXPECT_EQ(owner_line(h.proc.pid), kvx_test::board_read(kLockFile).value_or(""));
}

TEST_F(UserLock, RetrySucceedsOnceTheHolderEnds) {
    // The holder keeps the lock for 2.5 seconds. With tries about one second apart, those near 0,
    // 1 and 2 seconds fail and the next succeeds, so about three errors are expected; one to four
    // are accepted for timing.
    holder h(false, 2500);
    auto r = kvx_test::run({probe(), "retry", "skmcli", "10"}, {}, {}, 30s);
    EXPECT_EQ("result 0\n", r.out);
    const size_t errors = kvx_test::syslog_grep("lock error").size();
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, 4u);
    EXPECT_TRUE(kvx_test::eventually([&] { return file_has(h.out, "atexit"); }))
        << "the holder ended on its own";
}

TEST_F(UserLock, NonInteractiveBusyLockIsRefusedWithoutAsking) {
    holder h;
    EXPECT_EQ(-3, get_user_lock("skmcli", nullptr));
    EXPECT_EQ(EAGAIN, errno) << "the refusal's cause reaches the caller's log";
    // A repeated -3 is the point: -14 would mean that the first refused try had left its
    // descriptor open.
    EXPECT_EQ(-3, get_user_lock("skmcli", nullptr)) << "the failed try kept nothing open";
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_CFGKEEPD));
}

TEST_F(UserLock, TakeoverDeclined) {
    holder h;
    // Only a line that starts with y or Y accepts. End of input, an empty line and a y behind a
    // blank all count as no. The result is then 0, and the probe's second try still finds the lock
    // busy.
    for (const char *answer : {"n\n", "", "x\n", "N\n", "\n", " y\n"}) {
        auto r = take(answer);
        EXPECT_EQ("User " + kvx_login_name() +
                      " has an active skmcli session.\nWould you like to disconnect that "
                      "session, and start yours [y/n]? \nresult 0\nagain -3\n",
                  r.out)
            << "answer '" << answer << "'";
    }
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_CFGKEEPD)) << "nothing may be sent to key 20";
    EXPECT_TRUE(h.alive());
    EXPECT_EQ(owner_line(h.proc.pid), kvx_test::board_read(kLockFile).value_or(""));
}

TEST_F(UserLock, TakeoverAcceptedEndsTheHolderAndHandsTheLockOver) {
    holder h;
    cfgkeepd_standin daemon;
    const pid_t old = h.proc.pid;
    // "y" at the end of input: the rest of the line is not waited for.
    auto r = take("y", {"Take it? "});
    ASSERT_NE(std::string::npos, r.out.find("Take it? \nresult 1\n")) << r.out;

    // This wait also collects the process, so reaped has to be set before the holder object is
    // destroyed.
    auto status = kvx_test::wait_exit(old, 5s);
    ASSERT_TRUE(status) << "the holder must end on SIGUSR1";
    h.reaped = true;
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(0, WEXITSTATUS(*status));
    EXPECT_FALSE(file_has(h.out, "atexit")) << "the handler ends the process without exit()";

    // The taker held the lock (as the kernel sees it) and named itself in the file.
    const auto self = r.out.substr(r.out.find("self ") + 5);
    // The conversion stops at the end of the line, so the rest of the output does no harm.
    const pid_t taker = std::stoi(self);
    EXPECT_NE(std::string::npos, r.out.find("holder " + std::to_string(taker) + "\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("owner " + owner_line(taker) + "\n")) << r.out;

    // What reached the configuration daemon: one 12-byte session kill for the old holder.
    char pid_hex[9];
    // The packet carries the pid as its last four bytes, high byte first, which matches eight hex
    // digits; pid 4321 appears as 000010e1.
    std::snprintf(pid_hex, sizeof pid_hex, "%08x", static_cast<unsigned>(old));
    EXPECT_TRUE(daemon.has("pkt 12 20 000e000100040000" + std::string(pid_hex) + "\n"));
    EXPECT_TRUE(daemon.has("kill " + std::to_string(old) + " sent\n"));
}

TEST_F(UserLock, TheKilledPidIsTheKernelsHolderNotTheFilesClaim) {
    holder h;
    // The owner name in the file is used only for the question shown to the user, while the pid to
    // end comes from the lock itself. The test therefore expects the false name in the prompt and
    // the real holder in the daemon's record.
    cfgkeepd_standin daemon;
    // Anyone may write the file; a false pid in it must not pick the victim.
    const pid_t bystander = kvx_test::spawn({"/bin/sleep", "30"}).pid;
    overwrite_lock_file("mallory," + std::to_string(bystander));
    auto r = take("Y\n");
    EXPECT_NE(std::string::npos, r.out.find("User mallory has an active skmcli session."));
    EXPECT_NE(std::string::npos, r.out.find("result 1\n")) << r.out;
    ASSERT_TRUE(kvx_test::wait_exit(h.proc.pid, 5s));
    h.reaped = true;
    EXPECT_TRUE(daemon.has("kill " + std::to_string(h.proc.pid) + " sent\n"));
    EXPECT_EQ(0, kill(bystander, 0)) << "the process named in the file was left alone";
    // The sleeper would outlive the test by up to half a minute, so it is ended here.
    kvx_test::process{bystander}.stop(SIGKILL);
}

TEST_F(UserLock, HolderWithCallbackIsToldAndKeepsTheLock) {
    holder h(true);
    cfgkeepd_standin daemon;
    auto r = take("y\n");
    // The request was delivered, but the holder did not let go, so the taker's renewed try fails
    // and ends in -8. A request that could not be sent gives -7 instead.
    EXPECT_NE(std::string::npos, r.out.find("result -8\nagain -3\n")) << r.out;
    EXPECT_TRUE(kvx_test::eventually([&] { return file_has(h.out, "callback 10\n"); }));
    EXPECT_TRUE(h.alive());
}

TEST_F(UserLock, SilentConfigurationDaemonLeavesTheHolderInPlace) {
    holder h;
    // The daemon receives the request but neither answers nor signals anyone. The taker must come
    // back with -8 and not wait forever.
    cfgkeepd_standin daemon({"-s", "kill"});
    auto r = take("y\n");
    EXPECT_NE(std::string::npos, r.out.find("result -8\n")) << r.out;
    EXPECT_TRUE(daemon.has("kill " + std::to_string(h.proc.pid) + " silent\n"));
    EXPECT_TRUE(h.alive());
}

TEST_F(UserLock, UnreachableConfigurationDaemon) {
    holder h;
    // Messages may hold at most 16 bytes in this sandbox's queues: every packet send fails.
    FILE *f = std::fopen("/proc/sys/kernel/msgmax", "we");
    if (f == nullptr) GTEST_SKIP() << "this sandbox cannot lower its queue limits";
    std::fputs("16", f);
    // The text is buffered, so a value refused by the kernel shows up only when the file is
    // closed.
    ASSERT_EQ(0, std::fclose(f));
    auto r = take("y\n");
    EXPECT_NE(std::string::npos, r.out.find("result -7\nagain -3\n")) << r.out;
    EXPECT_TRUE(h.alive());
}

TEST_F(UserLock, HolderPidBeyondSixteenBitsIsNeverCutToAnotherProcess) {
    // The next process of this sandbox gets pid 70001, which the packet would carry as 4465.
    FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "we");
    if (f == nullptr) GTEST_SKIP() << "this sandbox cannot choose its next pid";
    std::fputs("70000", f);
    ASSERT_EQ(0, std::fclose(f));
    // The holder has to be the very next process started, since any other would take pid 70001.
    // The check below stops the test if that happened and the pid fits 16 bits after all.
    holder h;
    ASSERT_GT(h.proc.pid, 0xffff);
    auto r = take("y\n");
    EXPECT_NE(std::string::npos, r.out.find("result -7\nagain -3\n")) << r.out;
    // 70001 minus 65536 is 4465, a pid that may belong to someone else. The size check must
    // therefore come before the send, which the empty queue confirms.
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_CFGKEEPD)) << "no session kill may name 4465";
    EXPECT_TRUE(h.alive());
    EXPECT_EQ(1u, kvx_test::syslog_grep("lock holder pid " + std::to_string(h.proc.pid) +
                                        " does not fit the session-kill request")
                      .size());
}

TEST_F(UserLock, UnusableLockFileContent) {
    holder h;
    // Each fault has its own code: no comma gives -5, a pid that is missing, zero or not a number
    // gives -6, and more than 50 bytes gives -4. The last row has 4 characters up to the comma and
    // 47 digits, 51 in all, one more than an owner line may have.
    const struct {
        std::string content;
        int expect;
    } cases[] = {
        {"no delimiter here", -5},
        {"", -5},
        {"bob,0", -6},
        {"bob,", -6},
        {"bob,abc", -6},
        {"bob," + std::string(47, '1'), -4},   // 51 bytes
    };
    for (const auto &c : cases) {
        overwrite_lock_file(c.content);
        // The taker is given a yes every time, so a question asked before the file was checked
        // would lead on to a kill request. The output must show no question and the queue must
        // stay empty.
        auto r = take("y\n");
        EXPECT_EQ("\nresult " + std::to_string(c.expect) + "\nagain -3\n", r.out)
            << "content '" << c.content << "': no question may be asked";
    }
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_CFGKEEPD));
    EXPECT_TRUE(h.alive());
}

TEST_F(UserLock, OwnPidInTheFileIsNeverTargeted) {
    holder h;
    // The taker runs in a shell that execs it, so the shell's pid is the taker's.
    auto r = kvx_test::run({"/bin/sh", "-c",
                            "printf 'me,%d' $$ > \"$1\"; exec \"$2\" take skmcli", "sh",
                            kvx_test::board(kLockFile), probe()},
                           {}, "y\n");
    // A file that names the taker itself is refused with -6 before the question, even though
    // another process really holds the lock.
    EXPECT_EQ("\nresult -6\nagain -3\n", r.out);
    EXPECT_TRUE(h.alive());
}

// 70000 is 0x11170, so only 0x1170 (4464) remains in the last two bytes, while 4321 (0x10e1) fits
// unchanged. The fill function does not report the loss, so callers have to reject pids above
// 0xffff before they build the packet.
TEST(KillSessionPacket, CarriesTheLow16BitsOfThePid) {
    cfgkeepd_kill_session_pkt p;
    cfgkeepd_fill_kill_session(&p, 70000);
    const unsigned char expect[12] = {0, 14, 0, 1, 0, 4, 0, 0, 0, 0, 0x11, 0x70};
    EXPECT_EQ(0, std::memcmp(&p, expect, sizeof expect));

    cfgkeepd_fill_kill_session(&p, 4321);
    const unsigned char small[12] = {0, 14, 0, 1, 0, 4, 0, 0, 0, 0, 0x10, 0xe1};
    EXPECT_EQ(0, std::memcmp(&p, small, sizeof small));
}

}  // namespace
