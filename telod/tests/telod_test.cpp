/*
 * Tests the mail daemon from the inside and as a running program. Some tests call its order
 * handling here, which forks children that send the mails; others feed its receive step with raw
 * messages or start the built binary. Results are read from the sink's maildir, the order file and
 * syslog after the children have ended. The order file ties orders together: a reminder that wakes
 * acts on what the file holds then, so a later order or a cancel decides what it does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <filesystem>
#include <cstdio>

#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "telod/telo_mail.h"
#include "telod/telod.h"
#include "telod/tests/telo_test_util.h"

using namespace std::chrono_literals;

namespace {

// The newline in front keeps the search to line starts, and 10 is the length of the searched text
// with it. A subject without a closing newline runs to the end of the mail, because substr cuts an
// oversized count.
std::string subject_of(const std::string &mail_path) {
    std::string mail = telo_test::read_file(mail_path);
    size_t at = mail.find("\nSubject: ");
    if (at == std::string::npos) return "";
    at += 10;
    return mail.substr(at, mail.find('\n', at) - at);
}

// The mail host is the loopback address where the sink listens. The tests count mails, so there is
// one local recipient and telo_to_orvane_enabled is off.
void write_mail_settings() {
    telo_test::write_settings({"hostname kvx-7", "mailhost[0] 127.0.0.1", "telo_from kvx@example.com",
                               "telo_to_local[0] ops@example.com", "telo_to_orvane_enabled off"});
}

telo_mail_order read_order_file() {
    telo_mail_order o{};
    std::string bytes = telo_test::read_file(kvx_test::board("/var/run/mail.key"));
    EXPECT_EQ(sizeof o, bytes.size());
    // Copies no more than either side holds; a short file leaves the remaining fields zero and is
    // reported by the size check.
    std::memcpy(&o, bytes.data(), std::min(bytes.size(), sizeof o));
    return o;
}

// The daemon's order handling, run in the test process on a clock 60 times faster than real:
// a retry interval of one minute passes in one second. Mails go to aiosmtpd.
class Telod : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("telod", KVX_LOG_OPTIONS, LOG_USER);
        telo_test::install_report_tools();
        write_mail_settings();
        kvx_test::board_mkdir("/var/run");
        telo_test::start_sink(sink);
        // Installed after the sink answers, so its start is awaited in real time.
        telo_test::install_fast_clock(60);
        opt.debug = 4;
    }
    // The clock belongs to the whole process and would otherwise stay fast for the tests that
    // follow.
    void TearDown() override { telo_test::restore_clock(); }

    // Hands one order to the daemon code and files the forked children by role. A send must give a
    // first child, and a reminder child exactly when the count is not zero; other orders must give
    // neither. A fatal failure in here ends this helper, not the calling test.
    void handle(const telo_mail_order &order) {
        pid_t first = -1, reminder = -1;
        ASSERT_EQ(0, telod_handle_order(opt, order, &first, &reminder));
        if (reminder > 0) reminders.push_back(reminder);
        if (first > 0) firsts.push_back(first);
        if (order.op_code == TELO_OP_SEND) {
            EXPECT_GT(first, 0);
            EXPECT_EQ(order.number_of_times != 0, reminder > 0);
        } else {
            EXPECT_EQ(-1, first);
            EXPECT_EQ(-1, reminder);
        }
    }
    static void wait_children(const std::vector<pid_t> &pids) {
        for (pid_t pid : pids) {
            auto status = kvx_test::wait_exit(pid, 60s);
            ASSERT_TRUE(status) << "child " << pid << " still running";
            // A reminder that wakes and finds nothing left to send also has to exit with 0, so
            // this holds for cancelled ones too.
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        }
    }

    telo_test::mail_sink sink;
    telod_options opt;
    // Kept apart because they end at different times: a test can wait for the first mails, look at
    // the mailbox, and then wait for the reminders.
    std::vector<pid_t> firsts, reminders;
};

TEST_F(Telod, TestMailIsOneMailWithoutReminder) {
    handle(telo_test::make_order(TELO_OP_SEND, 7, 0, 15));
    wait_children(firsts);
    auto mails = sink.mails();
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ("System Alert from KVX of kvx-7 (USER_TRIGGERED (kvx test)) INFO", subject_of(mails[0]));
    auto sent = kvx_test::syslog_grep("First notification email sent");
    ASSERT_EQ(1u, sent.size());
    // The sending child logs under its own name, not under that of the daemon.
    EXPECT_EQ("smtp_client", sent[0].ident);
    EXPECT_EQ(LOG_INFO, sent[0].priority);
    EXPECT_EQ(1u, kvx_test::syslog_grep("mail order rcvd").size());
}

// When the sink wrote a mail, on the wall clock.
std::chrono::system_clock::time_point written(const std::string &mail_path) {
    // Keeps the nanoseconds of the file time, since the caller compares spans of less than a
    // second.
    struct stat st {};
    EXPECT_EQ(0, stat(mail_path.c_str(), &st)) << mail_path;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

TEST_F(Telod, ReminderComesAfterTheRetryInterval) {
    const auto start = std::chrono::steady_clock::now();
    // File times are on the wall clock, so they need a wall start; the steady clock measures the
    // waiting.
    const auto wall_start = std::chrono::system_clock::now();
    handle(telo_test::make_order(TELO_OP_SEND, 4, 1, 1));
    wait_children(firsts);
    // The reminder sleeps its interval (a second here) from the order on: a first mail that was
    // out before then is the only one.
    if (std::chrono::steady_clock::now() - start < 900ms) EXPECT_EQ(1u, sink.mails().size());
    wait_children(reminders);
    // One minute at factor 60 is one second, and 900 ms leaves room for rounding and for the time
    // between the two clock readings.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    auto mails = sink.mails();
    ASSERT_EQ(2u, mails.size());
    // A directory listing has no order in time, so the later of the two mails is taken as the
    // reminder.
    const auto last = std::max(written(mails[0]), written(mails[1]));
    EXPECT_GE(last - wall_start, 900ms) << "the reminder was written after the interval";
    for (const auto &m : mails)
        EXPECT_EQ("System Alert from KVX of kvx-7 (HEARTBEAT_LOSS) WARNING", subject_of(m));
    // Sending the reminder used up the count in the file, which went from 1 to 0.
    EXPECT_EQ(0u, read_order_file().number_of_times);
    for (const char *line : {"Reminder process going to sleep", "Reminder process ready to send email",
                             "Sending reminder email", "Reminder email sent"})
        EXPECT_EQ(1u, kvx_test::syslog_grep(line).size()) << line;
}

TEST_F(Telod, CancelMakesTheSleepingReminderExitWithoutMail) {
    const auto start = std::chrono::steady_clock::now();
    handle(telo_test::make_order(TELO_OP_SEND, 4, 1, 1));
    // The cancel does not signal the sleeping child. It overwrites the order file with a count of
    // zero, which the child finds on waking.
    handle(telo_test::make_order(TELO_OP_CANCEL_REMINDERS, 0, 0, 0));
    // The reminder sleeps a second from the send on: a cancel written before then stops it.
    const bool in_time = std::chrono::steady_clock::now() - start < 900ms;
    EXPECT_EQ(0u, read_order_file().number_of_times);
    wait_children(firsts);
    wait_children(reminders);
    // This line is logged on waking, before the count is looked at, so it appears for a cancelled
    // reminder as well.
    EXPECT_EQ(1u, kvx_test::syslog_grep("Reminder process ready to send email").size());
    // On a slow machine the reminder may have woken before the cancel was written, and then a
    // second mail is correct. The checks on mail counts are skipped in that case.
    if (in_time) {
        EXPECT_EQ(1u, sink.mails().size());
        EXPECT_TRUE(kvx_test::syslog_grep("Sending reminder email").empty());
    }
}

TEST_F(Telod, TwoOrdersGiveTheNewestOneReminder) {
    const auto start = std::chrono::steady_clock::now();
    handle(telo_test::make_order(TELO_OP_SEND, 3, 1, 1));
    // Overwrites the first order, count included. Two reminder children now sleep, but the file
    // holds a single reminder for whichever takes it first.
    handle(telo_test::make_order(TELO_OP_SEND, 4, 1, 1));
    // The first reminder sleeps a second from the first order on: the second order must have
    // come before it woke.
    const bool in_time = std::chrono::steady_clock::now() - start < 900ms;
    wait_children(firsts);
    wait_children(reminders);
    EXPECT_EQ(2u, kvx_test::syslog_grep("Reminder process ready to send email").size());
    if (!in_time) return;
    auto mails = sink.mails();
    // Two first mails and one reminder; the child that comes second finds the count at zero and
    // sends nothing.
    EXPECT_EQ(3u, mails.size());
    auto reminder = kvx_test::syslog_grep("Sending reminder email");
    ASSERT_EQ(1u, reminder.size());
    // The reminder is the newest order's mail.
    size_t newest = 0;
    for (const auto &m : mails)
        newest += subject_of(m) == "System Alert from KVX of kvx-7 (HEARTBEAT_LOSS) WARNING";
    // The second order's own first mail and the reminder both carry its subject.
    EXPECT_GE(newest, 2u);
}

// Reminders that wake together share one count: eight processes taking from a shared count of
// 20000 take exactly 20000 between them (a read then a write would take some twice).
TEST(TelodReminderCount, ProcessesWakingTogetherTakeEachReminderOnce) {
    constexpr uint32_t kCount = 20000;
    constexpr int kProcs = 8;
    // MAP_SHARED lets the forked children count down the same memory. With a private mapping each
    // child would have its own 20000 and the sum would be 160000.
    void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    auto *shared = new (map) telo_mail_order{};
    shared->number_of_times = kCount;
    // The tallies start at byte 1024, well past the 108-byte record. Each child writes its own
    // slot, so they need no atomic operations.
    auto *taken_by = reinterpret_cast<uint32_t *>(static_cast<char *>(map) + 1024);
    int pipes[2];
    ASSERT_EQ(0, pipe(pipes));
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char go;
            // A read reports the end of a pipe after all write ends are closed, including the copy
            // that each child inherits. A child that kept its own would wait for itself.
            close(pipes[1]);
            if (read(pipes[0], &go, 1) != 0) _exit(2);  // all start when the pipe closes
            while (telod_take_reminder(shared)) ++taken_by[i];
            // Leaves without running the exit handlers and buffered output copied from the test
            // process.
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(pipes[0]);
    // Closes the last write end, which releases the waiting children together.
    close(pipes[1]);
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
    }
    uint32_t taken = 0;
    for (int i = 0; i < kProcs; ++i) taken += taken_by[i];
    EXPECT_EQ(kCount, taken);
    EXPECT_EQ(0u, shared->number_of_times.get());
    // At zero the call must refuse and leave the count alone; a plain decrement would wrap to
    // 4294967295.
    EXPECT_FALSE(telod_take_reminder(shared));
    munmap(map, 4096);
}

// The order file holds the newest order, stamped, and is rewritten in place: a process that maps
// it keeps reading through every rewrite (a truncation would fault it).
TEST(TelodOrderFile, RewrittenInPlaceWhileMapped) {
    kvx_openlog("telod", KVX_LOG_OPTIONS, LOG_USER);
    // Starts with a file longer than an order, so writing in place also has to cut it down to 108
    // bytes.
    kvx_test::board_write("/var/run/mail.key", std::string(300, 'x'));
    telod_options opt;
    opt.debug = 2;
    // Left unset on purpose of the check: the handler itself must store -1 where it starts no
    // child.
    pid_t first, reminder;
    // Op-code 0 only rewrites the file.
    telo_mail_order order = telo_test::make_order(0, 5, 3, 9);
    std::memcpy(order.subject_note, "note", 4);
    const time_t before = time(nullptr);
    ASSERT_EQ(0, telod_handle_order(opt, order, &first, &reminder));
    EXPECT_EQ(-1, first);
    EXPECT_EQ(-1, reminder);

    telo_mail_order stored = read_order_file();
    // Compares the first 100 of 108 bytes. The last two words are the receive time and the debug
    // level, which the daemon fills in and which are checked below.
    EXPECT_EQ(0, std::memcmp(&stored, &order, 100));
    EXPECT_GE(stored.time_received, static_cast<uint32_t>(before));
    EXPECT_LE(stored.time_received, static_cast<uint32_t>(time(nullptr)));
    EXPECT_EQ(2u, stored.debug_level);

    const std::string path = kvx_test::board("/var/run/mail.key");
    struct stat st0 {};
    ASSERT_EQ(0, stat(path.c_str(), &st0));

    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t reader = fork();
    if (reader == 0) {
        int fd = open(path.c_str(), O_RDONLY);
        // volatile makes each pass really read the mapping. If the file were cut to nothing in
        // between, a read would raise SIGBUS, and the child would end by a signal instead of an
        // exit.
        auto *m = static_cast<volatile unsigned char *>(
            mmap(nullptr, 108, PROT_READ, MAP_SHARED, fd, 0));
        if (m == MAP_FAILED) _exit(3);
        (void)!write(ready[1], "r", 1);
        unsigned sum = 0;
        for (auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;)
            for (int i = 0; i < 108; ++i) sum += m[i];
        _exit(sum == 0xffffffff ? 4 : 0);
    }
    char c;
    // Waits for the child's byte, so the rewrites begin once the file is mapped.
    ASSERT_EQ(1, read(ready[0], &c, 1));
    for (uint32_t i = 0; i < 300; ++i) {
        // The interval carries the loop number, so the file must hold 299 after the last of the
        // 300 rewrites.
        ASSERT_EQ(0, telod_handle_order(opt, telo_test::make_order(0, i % 15, i, i), &first, &reminder));
    }
    auto status = kvx_test::wait_exit(reader, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "reader ended with " << *status;

    struct stat st1 {};
    ASSERT_EQ(0, stat(path.c_str(), &st1));
    // The same inode shows that the file was not replaced by a new one, in which case the reader
    // would have kept mapping the old contents.
    EXPECT_EQ(st0.st_ino, st1.st_ino);
    EXPECT_EQ(108, st1.st_size);
    EXPECT_EQ(0644u, st1.st_mode & 0777);
    EXPECT_EQ(299u, read_order_file().retry_interval);
}

// Does nothing, but has to exist: without a handler SIGALRM ends the process, and with one it
// interrupts the blocking receive.
void on_alarm(int) {}

// 1024 junk messages on key 11: every one is counted, the line comes for the first five only.
TEST(TelodReceive, JunkFloodLogsABoundedNumberOfLines) {
    kvx_openlog("telod", KVX_LOG_OPTIONS, LOG_USER);
    const int qid = kvx_getqid(KVX_QKEY_MAILERD, 0);
    ASSERT_GE(qid, 0);
    const std::string junk(40, 'j');
    unsigned dropped = 0;
    telod_rx rx;
    // The queue holds a limited number of bytes, so the flood goes in rounds: fill until a send is
    // refused, take out just as many, repeat until 1024 have passed.
    for (int sent = 0; sent < 1024;) {
        int batch = 0;
        while (sent + batch < 1024 && kvx_test::raw_send(KVX_QKEY_MAILERD, 1, junk.data(), junk.size())) ++batch;
        // If not even one message fits, the loop would make no progress and never end.
        ASSERT_GT(batch, 0);
        for (int i = 0; i < batch; ++i) ASSERT_EQ(telod_rx_result::dropped, telod_receive(qid, rx, dropped));
        sent += batch;
    }
    EXPECT_EQ(1024u, dropped);
    const auto lines = kvx_test::syslog_grep("not a mail order");
    ASSERT_EQ(KVX_LOG_WINDOW_LINES, lines.size());
    // The number is the junk itself: the letter j is 0x6a, and four of them read as one word,
    // 0x6a6a6a6a, are 1785358954.
    EXPECT_EQ("dropped a message of type 1785358954 and 40 bytes, not a mail order (5 dropped)\n",
              lines.back().text);
}

// Whatever else lands on key 11 is taken off the queue, counted and dropped; only a whole order
// of the right type comes through. A signal interrupts the wait without a failure.
TEST(TelodReceive, ForeignMessagesAreDroppedAndCounted) {
    kvx_openlog("telod", KVX_LOG_OPTIONS, LOG_USER);
    const int qid = kvx_getqid(KVX_QKEY_MAILERD, 0);
    ASSERT_GE(qid, 0);

    telo_mail_order order = telo_test::make_order(TELO_OP_SEND, 4, 1, 15);
    std::vector<unsigned char> big(300, 0x5a);
    std::memcpy(big.data(), &order, sizeof order);
    // The record begins as a valid order, and its size field agrees with its real length (300 less
    // the priority word), so its excess length is what must get it refused.
    reinterpret_cast<kvx_hdr *>(big.data())->size = 296;
    telo_mail_order wrong_type = order;
    wrong_type.hdr.type = KVX_MSG_TYPE_PKT;
    telo_mail_order wrong_size_field = order;
    // Here the length sent is right and the size field is not, so both have to be checked.
    wrong_size_field.hdr.size = 200;

    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MAILERD, big.data(), big.size()));
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MAILERD, &order, 50));
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MAILERD, &wrong_type, sizeof wrong_type));
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MAILERD, &wrong_size_field, sizeof order));
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MAILERD, &order, sizeof order));

    unsigned dropped = 0;
    telod_rx rx;
    // The messages come out in the order they were sent, one for each call, with the valid order
    // left for last.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(telod_rx_result::dropped, telod_receive(qid, rx, dropped));
    EXPECT_EQ(4u, dropped);
    ASSERT_EQ(telod_rx_result::order, telod_receive(qid, rx, dropped));
    // The receive step hands the order over unchanged; stamping belongs to the order handling.
    EXPECT_EQ(0, std::memcmp(&rx.order, &order, sizeof order));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_MAILERD));
    EXPECT_EQ(1u, kvx_test::syslog_grep("(4 dropped)").size());

    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval t {};
    t.it_value.tv_usec = 100000;
    // Fires once after 100 ms, as the repeat interval is zero. The handler is already in place by
    // then, and the queue is empty, so the receive is waiting.
    setitimer(ITIMER_REAL, &t, nullptr);
    EXPECT_EQ(telod_rx_result::interrupted, telod_receive(qid, rx, dropped));
    EXPECT_EQ(4u, dropped);
}

// ---- the program itself ----

TEST(TelodProgram, UnknownOptionsPrintTheUsage) {
    // "-d" stands here without its level, which is refused just like an unknown option.
    for (const char *option : {"-x", "-h", "-d"}) {
        SCOPED_TRACE(option);
        auto r = kvx_test::run({kvx_test::bin("telod"), option});
        EXPECT_EQ(1, r.exit_code());
        EXPECT_EQ("usage: " + kvx_test::bin("telod") + " [-d dbg_level] [-f]\n", r.err);
        EXPECT_EQ("", r.out);
    }
}

// Uses the real clock: the program under test is a separate process, and a clock installed here
// would not reach it.
class TelodProgramMail : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("telod_test", KVX_LOG_OPTIONS, LOG_USER);
        telo_test::install_report_tools();
        write_mail_settings();
        kvx_test::board_mkdir("/var/run");
        telo_test::start_sink(sink);
    }
    telo_test::mail_sink sink;
};

TEST_F(TelodProgramMail, ForegroundHandlesOneOrderAndExits) {
    const std::string out = kvx_test::scratch_dir() + "/out";
    auto telod = kvx_test::spawn({kvx_test::bin("telod"), "-f", "-d", "4"}, {}, out);
    ASSERT_TRUE(kvx_test::wait_syslog("Starting telod in foreground...\n"));
    ASSERT_EQ(0, send_telo_order(7));
    auto status = kvx_test::wait_exit(telod.pid, 10s);
    ASSERT_TRUE(status);
    // The process has been waited for and its number may be given to another one, so the handle
    // must let go of it.
    telod.pid = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ("op-code=1\ntelo_type=7\nnumber_of_times=0\nretry_interval=15\nsubject_note=\n"
              "body_note=\n",
              telo_test::read_file(out));
    // Its child goes on and sends the mail.
    EXPECT_TRUE(kvx_test::eventually([&] { return sink.mails().size() == 1; }, 30s));
    // The mail can reach the sink before the child has logged its success, so the line gets a wait
    // of its own.
    EXPECT_TRUE(kvx_test::wait_syslog("First notification email sent", 5s));
    EXPECT_FALSE(kvx_test::board_exists("/var/run/telod.pid"));
}

TEST_F(TelodProgramMail, DaemonSurvivesForeignMessagesAndReapsItsChildren) {
    auto r = kvx_test::run({kvx_test::bin("telod"), "-d", "1"});
    EXPECT_EQ(0, r.exit_code());
    // The started command has returned and the daemon runs as another process, so its number has
    // to come from the pid file.
    pid_t pid = kvx_test::wait_pid_file("/var/run/telod.pid", 5s);
    ASSERT_GT(pid, 0);
    kvx_test::process daemon{pid};
    ASSERT_TRUE(kvx_test::wait_syslog("Starting telod in background...\n"));

    // A second copy ends quietly.
    EXPECT_EQ(0, kvx_test::run({kvx_test::bin("telod")}).exit_code());
    EXPECT_TRUE(kvx_test::wait_syslog("unable to lock pid file"));

    std::vector<unsigned char> junk(2000, 0xee);
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_MAILERD, 1, junk.data(), junk.size()));
    ASSERT_TRUE(kvx_test::wait_syslog("(1 dropped)"));
    ASSERT_EQ(0, send_telo_order(7));
    ASSERT_TRUE(kvx_test::eventually([&] { return sink.mails().size() == 1; }, 30s));
    ASSERT_TRUE(kvx_test::wait_syslog("exits 0", 10s));
    // Junk messages and the refused second copy must not add children; the one test mail accounts
    // for the single reaped child.
    auto reaped = kvx_test::syslog_grep("child_pid ");
    ASSERT_EQ(1u, reaped.size());
    EXPECT_NE(std::string::npos, reaped[0].text.find(" status 0\n"));
    EXPECT_EQ("telod", reaped[0].ident);
    // Signal 0 delivers nothing and just asks whether the process still exists.
    EXPECT_EQ(0, kill(pid, 0));
    // The stamped level is the one given with "-d 1" on the command line.
    EXPECT_EQ(1u, read_order_file().debug_level);
    daemon.stop();
}

// Anyone may post orders on key 11. Forty send orders that each ask for a reminder a very long
// time away never take the live children above the cap, and they all end with the daemon.
TEST(TelodChildren, HostileOrdersAreCappedAndEndWithTheDaemon) {
    kvx_test::board_mkdir("/var/run");
    auto r = kvx_test::run({kvx_test::bin("telod")});
    ASSERT_EQ(0, r.exit_code());
    pid_t pid = kvx_test::wait_pid_file("/var/run/telod.pid", 5s);
    ASSERT_GT(pid, 0);
    kvx_test::process daemon{pid};
    // No mail settings: first notifications fail at once, reminders sleep.
    const telo_mail_order order = telo_test::make_order(TELO_OP_SEND, 4, 1, 0xfffffff0u);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_MAILERD, &order, sizeof order));
    // An empty queue means that the last order was taken off, not that it was handled, so the log
    // line is awaited as well.
    ASSERT_TRUE(kvx_test::eventually([] { return kvx_test::raw_qnum(KVX_QKEY_MAILERD) == 0; }));
    ASSERT_TRUE(kvx_test::wait_syslog("order dropped", 10s));
    // The requested interval of 4294967280 minutes is cut to 1440, one day, before the reminder
    // sleeps.
    EXPECT_FALSE(kvx_test::syslog_grep("cut to 1440").empty());

    // Finds the daemon's living children by reading the parent number of each process under /proc.
    // Zombies are left out, since they have ended and just wait to be reaped.
    auto children = [pid] {
        std::vector<pid_t> found;
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat = telo_test::read_file("/proc/" + name + "/stat");
            // The program name stands in parentheses and may itself hold spaces or parentheses, so
            // parsing starts after the last one. A process that ended since the listing gives an
            // empty text and is skipped.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid &&
                state != 'Z')
                found.push_back(std::stoi(name));
        }
        return found;
    };
    const auto live = children();
    EXPECT_LE(live.size(), static_cast<size_t>(TELOD_MAX_CHILDREN));
    EXPECT_GE(live.size(), 8u) << "the reminders within the cap sleep";
    daemon.stop();
    // Looks the children up by their saved numbers, because once the daemon is gone they have
    // another parent and the search above would miss them. A vanished entry or a zombie counts as
    // ended.
    EXPECT_TRUE(kvx_test::eventually([&] {
        for (pid_t c : live) {
            std::string stat = telo_test::read_file("/proc/" + std::to_string(c) + "/stat");
            if (!stat.empty() && stat.find(") Z") == std::string::npos) return false;
        }
        return true;
    }, 10s)) << "every child ends with the daemon";
}

}  // namespace
