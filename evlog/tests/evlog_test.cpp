// The evlog tool: its exit statuses, what it logs and the record it sends.
#include <gtest/gtest.h>

#include <string>
#include <sys/msg.h>
#include <sys/wait.h>
#include <vector>

#include "beats/tests/beat_test_support.h"

using namespace std::chrono_literals;
using namespace beat_test;

namespace {

// One run of the tool: args go after the program's path, and status and logged are the exit code
// and the complete, ordered list of log lines it must give. A single priority covers a whole row,
// so a row cannot mix levels.
struct evlog_case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> logged;  // texts, "%s" standing for the program's path
    int priority;                     // of the logged lines
};

// Each row starts the real binary and stops at a different check. "root.bogus" has both halves
// unknown and still expects 3, which pins that the component is judged before the severity.
// "auth.warn" expects 4, so a shortened severity name does not match, and the text of 47
// characters is one over the limit.
TEST(Evlog, ExitStatusesAndTheirLogLines) {
    const std::string usage = "Usage: %s <component.severity> <string>";
    const evlog_case cases[] = {
        {{}, 1, {usage}, LOG_ERR},
        {{"auth.notice"}, 1, {usage}, LOG_ERR},
        {{"auth.notice", "a", "b"}, 1, {usage}, LOG_ERR},
        {{"auth", "text"}, 2, {"Incorrect entry auth", usage}, LOG_ERR},
        {{"root.notice", "text"}, 3, {"Component should be between 0 & 2, current value 2"}, LOG_INFO},
        {{"root.bogus", "text"}, 3, {"Component should be between 0 & 2, current value 2"}, LOG_INFO},
        {{"auth.warn", "text"}, 4, {"Severity should be between 0 & 5, current value 5"}, LOG_INFO},
        {{"auth.", "text"}, 4, {"Severity should be between 0 & 5, current value 5"}, LOG_INFO},
        {{"auth.notice", std::string(47, 'x')}, 5,
         {"SEL LOG entry longer than expected, limit string length to 46"}, LOG_INFO},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kvx_test::bin("evlog")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        // Cleared before each run, so that the lines read back below belong to this row alone.
        kvx_test::syslog_clear();
        const auto r = kvx_test::run(argv);
        EXPECT_EQ(c.status, r.exit_code());
        EXPECT_EQ("", r.out);
        std::vector<std::string> want, got;
        for (std::string w : c.logged) {
            // The path is known only at run time, so it is filled in here. Only the first "%s" of
            // a text is replaced, and no row has more than one in a text.
            if (const size_t at = w.find("%s"); at != std::string::npos) w.replace(at, 2, argv[0]);
            want.push_back(w + "\n");
        }
        for (const auto &l : kvx_test::syslog_lines()) {
            got.push_back(l.text);
            EXPECT_EQ(c.priority, l.priority) << l.text;
        }
        // Comparing whole lists also catches an extra, missing or reordered line, such as the
        // usage line coming before "Incorrect entry auth".
        EXPECT_EQ(want, got);
    }
    EXPECT_FALSE(next_sel(100ms).has_value()) << "nothing sent";
}

// Component byte, severity and text of the user entry each accepted argument pair sends.
TEST(Evlog, AcceptedEntriesSendOneUserRecord) {
    const std::string text46(46, 'T');
    // The rows show that names match in either case and that words after the severity are ignored:
    // "auth.warning and more words" still gives component 1, severity 2. A text of 46 characters
    // is the longest accepted.
    const struct {
        std::string entry, text;
        unsigned component;
        uint32_t severity;
    } cases[] = {
        {"AUTH.Warning", "disk 3 replaced by operator", 1, 2},
        {"unknown.NORMAL", "x", 0, 0},
        {"auth.warning and more words", "y", 1, 2},
        {"Unknown.emergency", text46, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        // Read before the program starts, so the record's time can equal it but not be below it.
        const time_t before = time(nullptr);
        const auto r = kvx_test::run({kvx_test::bin("evlog"), c.entry, c.text});
        EXPECT_EQ(0, r.exit_code());
        EXPECT_EQ("", r.out);
        const auto m = next_sel(2s);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(SEL_USER_LOG, m->type());
        EXPECT_EQ(c.severity, m->severity());
        EXPECT_GE(m->time(), static_cast<uint32_t>(before));
        // The component is the first byte after the 12-byte header, and the text fills the 47
        // bytes from 13 to 59. A text of 46 characters therefore leaves one NUL, and "x" leaves
        // 46.
        EXPECT_EQ(c.component, m->record[12]);
        std::string want = c.text;
        want.resize(47, '\0');  // NUL-padded to the record's end
        EXPECT_EQ(want, std::string(m->record.begin() + 13, m->record.end()));
    }
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
}

TEST(Evlog, RecordThatCannotBeSentGivesStatus6) {
    // The event log's queue has no room for a message, so evlog waits in its send: while the
    // queue stays full the record is given up after the wait (status 6); a queue that goes away
    // under the wait is looked up again and the record goes to the key's new queue (status 0).
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "queue removed during the wait" : "queue stays full");
        // Without this the second round would find the give-up line of the first and fail its
        // check for no lines.
        kvx_test::syslog_clear();
        // Looked up in each round, because both rounds end with this queue removed and its old id
        // useless.
        const int qid = kvx_test::raw_qid(KVX_QKEY_EVLOGD);
        struct msqid_ds ds {};
        ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
        // Ten bytes are fewer than one record, so even an empty queue makes the send wait. The
        // IPC_STAT before it fills in the owner and mode, which IPC_SET writes back along with the
        // limit.
        ds.msg_qbytes = 10;
        ASSERT_EQ(0, msgctl(qid, IPC_SET, &ds));
        const std::string out = kvx_test::scratch_dir() + "/out";
        // Started without waiting for its end, since the queue has to be removed while evlog is
        // still running. The "%" in the text must reach the log line as it stands and not act as a
        // format.
        auto p =
            kvx_test::spawn({kvx_test::bin("evlog"), "auth.critical", "50% full"}, {}, out, out);
        ASSERT_GT(p.pid, 0);
        if (removed) {
            // State S is a sleeping process, taken as the sign that evlog is in its send. Removing
            // the queue earlier would not test the wait.
            ASSERT_TRUE(kvx_test::eventually([&] { return proc_state(p.pid) == 'S'; }));
            ASSERT_EQ(0, msgctl(qid, IPC_RMID, nullptr));
        }
        const auto status = kvx_test::wait_exit(p.pid, 10s);
        ASSERT_TRUE(status.has_value());
        const auto lines = kvx_test::syslog_grep("Could not update the SEL records");
        if (removed) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(1, kvx_test::raw_qnum(KVX_QKEY_EVLOGD)) << "the record on its new queue";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 6) << *status;
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("Could not update the SEL records with Component 1, Severrity 3, String 50% full\n",
                  lines[0].text);
        EXPECT_EQ(LOG_INFO, lines[0].priority);
        // Takes the 10-byte limit away with the queue, so the next round does not inherit it.
        ASSERT_EQ(0, msgctl(qid, IPC_RMID, nullptr));
    }
}

}  // namespace
