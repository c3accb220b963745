#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_login.h"
#include "common/kvx_queue.h"
#include "common/kvx_sel.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

// The daemon test looks for these hex digits as text in the journal, so a new value here must be
// put there too.
constexpr time_t kNow = 0x5f5e1234;

// Wall clock frozen at kNow; sleeps return at once.
const kvx_clock_ops kFrozenClock = {
    [](struct timespec *ts) { ts->tv_sec = kNow; ts->tv_nsec = 0; return 0; },
    [](struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); },
    [](const struct timespec *, struct timespec *) { return 0; },
    [](const struct timespec *) { return -1; },
};

// One message as it left for the event-log daemon, in the board's layout (priority word first).
struct sent {
    // The queue's own message type, kept beside the rebuilt first word so that both can be checked
    // against the priority.
    long mtype = 0;
    std::vector<unsigned char> bytes;

    size_t size() const { return bytes.size(); }
    // Reads big-endian whatever the host's order: 00 00 80 00 gives 0x8000. The caller makes sure
    // that at + 3 is inside the message.
    uint32_t word(size_t at) const {
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
               (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    }
    uint16_t half(size_t at) const { return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]); }
};

sent receive_sent() {
    auto raw = kvx_test::raw_recv(KVX_QKEY_EVLOGD, 2s);
    sent s;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is added by
    // hand; the empty message then fails the size check in expect_message.
    if (!raw) {
        ADD_FAILURE() << "nothing arrived on key 7";
        return s;
    }
    s.mtype = raw->mtype;
    // The priority travels as the message type and not in the body. It is put back as four
    // big-endian bytes, so the offsets in the checks count from it.
    const uint32_t p = static_cast<uint32_t>(raw->mtype);
    s.bytes = {static_cast<unsigned char>(p >> 24), static_cast<unsigned char>(p >> 16),
               static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)};
    s.bytes.insert(s.bytes.end(), raw->body.begin(), raw->body.end());
    return s;
}

// Header, count and length of a message to the event-log daemon.
void expect_message(const sent &s, long priority, int32_t count, size_t total) {
    EXPECT_EQ(priority, s.mtype);
    // Leaves this helper on a wrong size, since the reads below would run past the end of a
    // shorter message.
    ASSERT_EQ(total, s.size());
    EXPECT_EQ(static_cast<uint32_t>(priority), s.word(0));
    EXPECT_EQ(KVX_MSG_TYPE_SEL, s.word(4));
    EXPECT_EQ(0u, s.word(8)) << "pid";
    EXPECT_EQ(0u, s.word(12)) << "no reply key";
    // The length word does not count the priority word: a message of 84 bytes says 80.
    EXPECT_EQ(total - 4, s.word(16));
    // The cast lets the clear request's count of -1 match the word 0xffffffff.
    EXPECT_EQ(static_cast<uint32_t>(count), s.word(20));
}

// Time stamp, severity, zero source word and type of one record.
void expect_record(const sent &s, size_t i, uint32_t severity, uint16_t type) {
    // A 24-byte header comes first, then 60 bytes for each record. Record 0 starts at 24, its 48
    // data bytes start at 36, and it ends at 84.
    const size_t at = 24 + 60 * i;
    EXPECT_EQ(static_cast<uint32_t>(kNow), s.word(at));
    EXPECT_EQ(severity, s.word(at + 4));
    EXPECT_EQ(0u, s.half(at + 8)) << "source word";
    EXPECT_EQ(type, s.half(at + 10));
}

class EventLog : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_clock_install(&kFrozenClock);
        kvx_openlog("seltest", KVX_LOG_OPTIONS, LOG_USER);
        // The lock file lives in this directory; SummaryWithoutItsLock removes it to make locking
        // fail.
        kvx_test::board_mkdir("/orvane/run");
        kvx_test::board_mkdir("/mnt/logs/sel");
        // Cleared last, so that the tests can count exact numbers of log lines.
        kvx_test::syslog_clear();
    }
    // Null brings the real clock back, so the frozen one does not reach the next test.
    void TearDown() override { kvx_clock_install(nullptr); }
};

TEST_F(EventLog, CodedEventsAndTheUrgentPriority) {
    const struct {
        uint32_t code, severity;
        long priority;
    } cases[] = {{6, 3, 1}, {5, 4, 0x8000}, {8, 0, 1}, {0xdeadbeef, 2, 1}};
    // Severity 4 alone is expected to raise the priority to 0x8000; severities 0, 2 and 3 go out
    // at 1.
    for (const auto &c : cases) {
        ASSERT_EQ(0, sel_log_event(c.code, c.severity));
        sent s = receive_sent();
        SCOPED_TRACE(c.code);
        expect_message(s, c.priority, 1, 84);
        expect_record(s, 0, c.severity, SEL_EVENT);
        EXPECT_EQ(c.code, s.word(36));
        // The code takes bytes 36 to 39. The rest of the data must be zero, not leftover memory.
        for (size_t i = 40; i < 84; ++i) EXPECT_EQ(0, s.bytes[i]) << "byte " << i;
    }
}

TEST_F(EventLog, TimeCorrectionCarriesThreeWords) {
    ASSERT_EQ(0, sel_log_time_correction(1, 0, 0x11223344, 0x55667788));
    sent s = receive_sent();
    expect_message(s, 1, 1, 84);
    expect_record(s, 0, 1, SEL_TIME_CORRECTION);
    EXPECT_EQ(0u, s.word(36));
    EXPECT_EQ(0x11223344u, s.word(40));
    EXPECT_EQ(0x55667788u, s.word(44));
    for (size_t i = 48; i < 84; ++i) EXPECT_EQ(0, s.bytes[i]) << "byte " << i;
}

TEST_F(EventLog, UserEntries) {
    // Longer than fits: 48 data bytes less the component byte and a closing NUL leave 46
    // characters.
    const std::string sixty(60, 'x');
    // Exactly the longest text that fits; its different last letter shows a cut made one character
    // too early.
    const std::string forty_six = std::string(45, 'a') + "z";
    const struct {
        int component;
        const char *text;
        unsigned char component_byte;
        std::string stored;
    } cases[] = {
        {2, "disk swapped", 0, "disk swapped"},
        {1, "login failed", 1, "login failed"},
        {0, sixty.c_str(), 0, std::string(46, 'x')},
        {1, forty_six.c_str(), 1, forty_six},
        {-1, nullptr, 0, ""},
    };
    // Component 1 is stored as 1, while 0, 2 and -1 are all stored as 0. A null text gives an
    // empty entry, not an error.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(0, sel_log_user_entry(c.component, 1, c.text));
        sent s = receive_sent();
        expect_message(s, 1, 1, 84);
        expect_record(s, 0, 1, SEL_USER_LOG);
        EXPECT_EQ(c.component_byte, s.bytes[36]);
        // Built with an explicit length, because a plain C string would stop at the first NUL and
        // hide stray bytes after it.
        std::string text(reinterpret_cast<const char *>(s.bytes.data() + 37), 47);
        EXPECT_EQ(c.stored + std::string(47 - c.stored.size(), '\0'), text)
            << "text, NUL-padded to the record's end";
    }
}

TEST_F(EventLog, UserRecordNamesTheUser) {
    // The first argument becomes the record's type as given.
    ASSERT_EQ(0, sel_log_user_record(42, std::string(50, 't').c_str()));
    sent s = receive_sent();
    expect_message(s, 1, 1, 84);
    expect_record(s, 0, 1, 42);
    // The name field has eight bytes and keeps at least one NUL, so a ten-letter login name is cut
    // to its first seven.
    std::string name = kvx_login_name().substr(0, 7);
    name.resize(8, '\0');
    EXPECT_EQ(name, std::string(reinterpret_cast<const char *>(s.bytes.data() + 36), 8));
    // Of the 50 characters 39 are kept, with a NUL as byte 40. The field starts at 44 and ends
    // with the record at 84.
    EXPECT_EQ(std::string(39, 't') + '\0',
              std::string(reinterpret_cast<const char *>(s.bytes.data() + 44), 40));
}

TEST_F(EventLog, BatchOfRecordsAndTheClearRequest) {
    sel_record recs[3] = {};
    for (int i = 0; i < 3; ++i) {
        recs[i].timestamp = 100 + i;
        recs[i].type = SEL_PELOX;
        recs[i].source = 0x0a0b;
        // Marks the last byte of each record, so a wrong record size or order shows in the
        // comparison below.
        recs[i].data[47] = static_cast<unsigned char>(i + 1);
    }
    ASSERT_EQ(0, sel_send_records(1, 3, recs));
    sent s = receive_sent();
    // Three records make 24 + 3 * 60 = 204 bytes.
    expect_message(s, 1, 3, 204);
    EXPECT_EQ(0, std::memcmp(s.bytes.data() + 24, recs, sizeof recs)) << "records copied in order";

    ASSERT_EQ(0, sel_clear());
    s = receive_sent();
    // The count of -1 is what tells a clear request from records; one zeroed record still follows
    // it, hence 84 bytes.
    expect_message(s, 1, -1, 84);
    for (size_t i = 24; i < 84; ++i) EXPECT_EQ(0, s.bytes[i]) << "byte " << i;
    auto lines = kvx_test::syslog_grep("Clear SEL");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_WARNING, lines[0].priority);

    ASSERT_EQ(0, sel_send_records(1, 0, recs)) << "a count below 1 sends the short form";
    s = receive_sent();
    expect_message(s, 1, 0, 84);
    // The records passed in were not empty, so zeros here prove that none of them was copied for a
    // count of 0.
    for (size_t i = 24; i < 84; ++i) EXPECT_EQ(0, s.bytes[i]) << "byte " << i;
}

TEST_F(EventLog, FailedSendIsLoggedAndReported) {
    // The queue disappears after this process learned its id: the key is looked up again and the
    // record goes to its new queue.
    int qid = kvx_getqid(KVX_QKEY_EVLOGD, 0);
    ASSERT_GE(qid, 0);
    ASSERT_EQ(0, msgctl(qid, IPC_RMID, nullptr));
    EXPECT_EQ(0, sel_log_event(6, 3));
    EXPECT_EQ(1, kvx_test::raw_qnum(KVX_QKEY_EVLOGD));
    EXPECT_TRUE(kvx_test::syslog_grep("Fail to send msg to evlogd").empty());

    // The queue stays without room for a record: the send fails after its wait.
    qid = kvx_getqid(KVX_QKEY_EVLOGD, 0);
    // The limit is smaller than one 80-byte body, so no reader could ever make room and the send
    // has to give up.
    ASSERT_EQ(0, kvx_setq_qbytes(qid, 10));
    EXPECT_EQ(-1, sel_log_event(6, 3));
    auto lines = kvx_test::syslog_grep("Fail to send msg to evlogd");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_ERR, lines[0].priority);
    EXPECT_EQ(-1, sel_send_records(1, 2, nullptr)) << "records missing";
}

// Any local user can fill key 7. A sender waits at most SEL_SEND_WAIT_MS for room, then the
// record is dropped and counted, with a line within the limit of lines a peer can repeat; once
// the queue has room records flow again.
TEST_F(EventLog, FullQueueCostsARecordAfterTheBoundNeverHoldsTheSender) {
    kvx_clock_install(nullptr);  // real sleeps: the bound is measured
    const int qid = kvx_getqid(KVX_QKEY_EVLOGD, 0);
    ASSERT_EQ(0, kvx_setq_qbytes(qid, 100));
    const std::vector<unsigned char> junk(100, 0x77);
    // The junk uses up the whole 100-byte limit, so a record fits only after it is taken off.
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_EVLOGD, 1, junk.data(), junk.size()));
    for (unsigned long n = 1; n <= 3; ++n) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, sel_log_event(6, 3));
        const auto took = std::chrono::steady_clock::now() - t0;
        // The lower bound shows that the sender really waited for room, the upper one that it gave
        // up; the 700 ms leave slack for a busy machine.
        EXPECT_GE(took, std::chrono::milliseconds(SEL_SEND_WAIT_MS - 20)) << "drop " << n;
        EXPECT_LT(took, std::chrono::milliseconds(SEL_SEND_WAIT_MS + 700)) << "drop " << n;
        // Compared from 1 upwards, so the counter must stand at zero when this test starts.
        EXPECT_EQ(n, sel_records_dropped());
    }
    auto lines = kvx_test::syslog_grep("Fail to send msg to evlogd");
    ASSERT_EQ(3u, lines.size()) << "the first few drops of a minute, each";
    for (const auto &line : lines) EXPECT_EQ("Fail to send msg to evlogd\n", line.text) << "as it stands";

    // Taken off while a sender waits: its record goes through.
    std::thread reader([] {
        // Gives the main thread time to find the queue full and begin waiting before the junk
        // goes.
        std::this_thread::sleep_for(300ms);
        kvx_test::raw_recv(KVX_QKEY_EVLOGD, 1s);
    });
    EXPECT_EQ(0, sel_log_event(7, 1));
    reader.join();
    expect_message(receive_sent(), 1, 1, 84);
    EXPECT_EQ(3u, sel_records_dropped());
}

// ---- the summary file ----

// True when another process can take the lock file's write lock right now.
bool lock_is_free(const char *board_path) {
    // These locks belong to a process: a try from the holder itself would succeed, and closing its
    // descriptor would drop the holder's lock. A forked child inherits no such locks, so it sees
    // what a stranger sees and leaves the parent's lock alone.
    const pid_t child = fork();
    if (child == 0) {
        int fd = open(kvx_test::board(board_path).c_str(), O_WRONLY | O_CLOEXEC);
        struct flock l {};
        // Zero start and length, counted from the file's beginning, cover the whole file.
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        // _exit skips the exit handlers and buffered output copied from the parent. A file that
        // cannot be opened counts as not free.
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &l) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(EventLog, SummaryIsReadOnlyWhenWhole) {
    // A value that none of the summaries below contains, so words the call did not fill stand out.
    sel_info out{{-7, -7, -7, -7, -7}};
    EXPECT_EQ(4, sel_get_info(&out)) << "missing";
    EXPECT_EQ(1u, kvx_test::syslog_grep("Error open " + kvx_test::board(SEL_INFO_FILE) +
                                        " for read").size());
    EXPECT_TRUE(lock_is_free(SEL_LOCK_INFO)) << "the lock is left free for the next caller";

    kvx_test::board_write(SEL_INFO_FILE, "12 1 12 40 -3");
    ASSERT_EQ(0, sel_get_info(&out));
    const int expect[5] = {12, 1, 12, 40, -3};
    EXPECT_EQ(0, std::memcmp(expect, out.words, sizeof expect));
    EXPECT_TRUE(lock_is_free(SEL_LOCK_INFO));

    // A summary cut short is no summary: the caller's words stay as they were.
    kvx_test::board_write(SEL_INFO_FILE, "7 8 9");
    EXPECT_EQ(4, sel_get_info(&out));
    EXPECT_EQ(0, std::memcmp(expect, out.words, sizeof expect));
    EXPECT_TRUE(lock_is_free(SEL_LOCK_INFO));
}

TEST_F(EventLog, SummaryWithoutItsLock) {
    kvx_test::board_write(SEL_INFO_FILE, "1 2 3 4 5");
    // rmdir works only on an empty directory, so no lock may be taken earlier in this test.
    ASSERT_EQ(0, rmdir(kvx_test::board("/orvane/run").c_str()));
    sel_info out{};
    EXPECT_EQ(6, sel_get_info(&out));
    auto lines = kvx_test::syslog_lines();
    // The first line gives the system's reason, the second names the call that needed the lock.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("error opening " + kvx_test::board(SEL_LOCK_INFO) + ": No such file or directory\n",
              lines[0].text);
    EXPECT_EQ("sel_get_info: Fail to get SEL_LOCK_INFO\n", lines[1].text);
    EXPECT_EQ(LOG_ERR, lines[1].priority);
}

TEST_F(EventLog, SummaryReadWaitsForTheWritersLock) {
    kvx_clock_install(nullptr);  // real 10 us pauses while the lock is busy
    kvx_test::board_write(SEL_INFO_FILE, "1 1 1 1 1");
    // The writer reports through this pipe once it holds the lock, so the reader cannot get in
    // first.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t writer = fork();
    if (writer == 0) {
        // A writer that takes the lock, then rewrites the file in two steps.
        // It tells when it took the lock: the reader must have waited until 300 ms after that.
        const int fd = sel_lock(SEL_LOCK_INFO);
        const long long locked = kvx_mono_ms();
        if (fd < 0 || write(ready[1], &locked, sizeof locked) != sizeof locked) _exit(1);
        const std::string file = kvx_test::board(SEL_INFO_FILE);
        // Opening for writing empties the file at once, so a reader that ignored the lock would
        // find it cut short.
        FILE *f = std::fopen(file.c_str(), "we");
        std::fputs("2 2", f);
        // Puts the unfinished "2 2" into the file for the whole pause; without the flush it would
        // stay in the buffer.
        std::fflush(f);
        usleep(300000);
        std::fputs(" 2 2 2", f);
        // Writes out the buffered rest, so it has to come before the unlock.
        std::fclose(f);
        sel_unlock(fd);
        _exit(0);
    }
    long long locked = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof locked), read(ready[0], &locked, sizeof locked));
    sel_info out{};
    ASSERT_EQ(0, sel_get_info(&out));
    EXPECT_GE(kvx_mono_ms() - locked, 300) << "the read came before the writer let go";
    const int expect[5] = {2, 2, 2, 2, 2};
    EXPECT_EQ(0, std::memcmp(expect, out.words, sizeof expect));
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(0, status);
}

TEST_F(EventLog, LockDescriptorIsNotInheritedAcrossExec) {
    const int fd = sel_lock(SEL_LOCK_INFO);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(lock_is_free(SEL_LOCK_INFO));
    sel_unlock(fd);
    EXPECT_TRUE(lock_is_free(SEL_LOCK_INFO));
}

TEST_F(EventLog, PrintedRecord) {
    sel_stored_record r{};
    r.id = 77;
    r.record.timestamp = 0x5f5e1234;
    r.record.severity = 3;
    r.record.type = SEL_TRAP;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, sel_print_record(&r));
    // Null prints nothing and still returns 0, so the captured text holds one record only.
    EXPECT_EQ(0, sel_print_record(nullptr));
    std::fflush(stdout);
    EXPECT_EQ("\nRecord ID: 77\nTimestamp: 0x5f5e1234\nSeverity: 3\nEvent type: 12\n",
              testing::internal::GetCapturedStdout());
}

// ---- with the event-log daemon's stand-in ----

struct evlogd_standin {
    kvx_test::process proc;
    std::string journal;
    evlogd_standin() {
        journal = kvx_test::scratch_dir() + "/evlogd.journal";
        proc = kvx_test::spawn({kvx_test::bin("sim_evlogd"), "-r", journal});
    }
    // Stops the process even when a failed ASSERT leaves the test early.
    ~evlogd_standin() { proc.stop(); }
    std::string text() const {
        FILE *f = std::fopen(journal.c_str(), "re");
        // The journal may not exist yet just after the start; empty text lets wait_for try again.
        if (f == nullptr) return {};
        std::string all;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
        std::fclose(f);
        return all;
    }
    bool wait_for(const std::string &needle) const {
        return kvx_test::eventually([&] { return text().find(needle) != std::string::npos; });
    }
};

std::string summary() { return kvx_test::board_read(SEL_INFO_FILE).value_or("(none)"); }

TEST_F(EventLog, DaemonStoresRecordsClearsAndPublishesItsSummary) {
    evlogd_standin daemon;
    ASSERT_EQ(0, sel_log_event(5, 4));
    ASSERT_TRUE(daemon.wait_for("stored 1\n"));
    // The msg line holds size, priority 0x8000 in decimal, message type and count. The hex splits
    // into time 5f5e1234, severity 00000004, source and type 0000 0000, and code 00000005.
    EXPECT_NE(std::string::npos,
              daemon.text().find("msg 84 32768 6 1\nrec 5f5e123400000004000000000000000500"))
        << daemon.text();

    sel_record recs[3] = {};
    ASSERT_EQ(0, sel_send_records(1, 3, recs));
    ASSERT_TRUE(daemon.wait_for("stored 3\n"));
    EXPECT_NE(std::string::npos, daemon.text().find("msg 204 1 6 3\n"));
    // One record and then three give 4. The summary may appear after the "stored" line, so it is
    // polled.
    EXPECT_TRUE(kvx_test::eventually([] { return summary() == "4 1 4 4 0"; })) << summary();

    sel_info out{};
    ASSERT_EQ(0, sel_get_info(&out));
    EXPECT_EQ(4, out.words[0]);
    EXPECT_EQ(4, out.words[2]);

    ASSERT_EQ(0, sel_clear());
    ASSERT_TRUE(daemon.wait_for("clear\n"));
    // 120 zero digits are the 60 bytes of the empty record.
    EXPECT_NE(std::string::npos, daemon.text().find("msg 84 1 6 -1\nrec " + std::string(120, '0')));
    EXPECT_TRUE(kvx_test::eventually([] { return summary() == "0 0 0 4 1"; })) << summary();
}

TEST_F(EventLog, DaemonWritesTheSummaryOnlyUnderItsLock) {
    kvx_clock_install(nullptr);
    evlogd_standin daemon;
    kvx_test::board_write(SEL_INFO_FILE, "0 0 0 0 0");
    const int fd = sel_lock(SEL_LOCK_INFO);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, sel_log_event(6, 3));
    ASSERT_TRUE(daemon.wait_for("stored 1\n"));
    // Time enough for a daemon that ignored the lock to write the summary and be caught.
    usleep(300000);
    EXPECT_EQ("0 0 0 0 0", summary()) << "written while this process held the lock";
    sel_unlock(fd);
    EXPECT_TRUE(kvx_test::eventually([] { return summary() == "1 1 1 1 0"; })) << summary();
}

}  // namespace
