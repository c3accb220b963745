// skmd's message exchange in one process: what the dispatcher drops and counts, health-check
// answers on the queue, the replies of diagfetchd and hostexecd against their tasks, and the
// choice of health alarms. A fake execute call stands in for the engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/kvx_queue.h"
#include "diagfetchd/cd_msg.h"
#include "hostexecd/ne_msg.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_alarm.h"
#include "skmd/skmd_cmd.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"
#include "skmd_test_support.h"

namespace {

using namespace skmd_test;

// Reads the counter's current value. The counts in these tests are absolute, so the stats must be
// cleared first, as SetUp and the row loops do.
uint32_t pair(int n) { return skmd_get_stats().pair[n].value; }

// What the fake engine run leaves as the engine's last result.
uint32_t g_engine_outcome = SKMD_AE_NONE;
int g_engine_runs = 0;
// Reports its outcome through the shared ae_error, not its return value, which is 0 even for
// SKMD_AE_ERROR. The text is written for that outcome alone; the others leave e->text as it was.
int32_t fake_execute(const ae_time_value *) {
    ++g_engine_runs;
    ae_error *e = skmd_get_ae_error();
    e->status = g_engine_outcome;
    if (g_engine_outcome == SKMD_AE_ERROR) std::strcpy(e->text, "Server certificate issuer unknown");
    return 0;
}

// Runs skmd's own functions inside the test process. Config, appliance facts, stats, tasks and the
// engine error are process-wide, so a case that adds such state must also have it reset here, or
// its result depends on the cases run before it.
class SkmdMsg : public ::testing::Test {
protected:
    void SetUp() override {
        skmd_set_log_mode(7);
        kvx_test::board_mkdir("/tmp/skmd");
        *skmd_get_config() = skmd_config{};
        *skmd_get_tarmo_info() = skmd_tarmo_info{};
        // Assigns through the returned reference, which zeroes the counters themselves.
        skmd_get_stats() = skmd_stats{};
        skmd_init_reset_memory();
        skmd_tasks_reset();
        skmd_set_current_upload(nullptr);
        *skmd_get_ae_error() = ae_error{};
        // Time comes from a fixed local date, so nothing that reads this clock depends on the day
        // the test runs.
        install_fake_clock(local_time(2020, 3, 1));
        g_engine_outcome = SKMD_AE_NONE;
        g_engine_runs = 0;
        // Pairs the real skmd_chk_msg with the fake execute call. A test therefore drives true
        // message handling, while an engine run just bumps g_engine_runs and sets the outcome.
        skmd_set_loop_hooks({skmd_chk_msg, fake_execute});
    }
    // The clock and the loop hooks are process-wide and would outlast the fixture, so both are put
    // back for whatever test runs next.
    void TearDown() override {
        skmd_tasks_reset();
        kvx_clock_install(nullptr);
        skmd_set_loop_hooks({});
    }
    // Sets policy, time state and all three flags together. SetUp leaves the config zeroed, and in
    // that state a health check is answered with -5 and the engine does not run. The flags are
    // assigned, not or'ed in, so flags set earlier are lost.
    static void make_ready() {
        skmd_config *c = skmd_get_config();
        c->policy_enabled = 1;
        c->time_state = SKMD_TIME_GOOD;
        c->flags = SKMD_FLAG_TARMO_OK | SKMD_FLAG_CONFIG_OK | SKMD_FLAG_ENGINE_OK;
    }
};


// Builds a reply whose header is right in each field the dispatcher compares: this process's pid
// and diagfetchd's sender key. Tests then spoil one field. hdr.size stays 0, because the
// dispatcher gets the length as an argument.
cd_file_stats_reply cd_reply(uint32_t task_id, uint32_t rqst_type, int32_t code, const char *text = "") {
    cd_file_stats_reply r{};
    r.msg.hdr.priority = 1;
    r.msg.hdr.type = KVX_MSG_TYPE_CD;
    r.msg.hdr.pid = getpid();
    r.msg.hdr.sender_key = KVX_QKEY_DIAGFETCHD;
    r.msg.kind = CD_MSG_KIND_REPLY;
    r.msg.task_id = task_id;
    r.msg.rqst_type = rqst_type;
    r.msg.ret_code = code;
    std::snprintf(r.msg.text, sizeof r.msg.text, "%s", text);
    return r;
}

int dispatch(void *m, size_t length) { return skmd_dispatch_msg(m, static_cast<int>(length)); }


// Feeds messages that are each wrong in one respect, straight to the dispatcher without a queue.
// Every one must return -1, add exactly one to the drop counter and leave the waiting task and its
// upload untouched.
TEST_F(SkmdMsg, DispatcherDropsAndCountsWhatItMayNotTake) {
    skmd_task *t = skmd_create_task(SKMD_TASK_FILE_STATS);
    ASSERT_NE(nullptr, t);
    auto *upload = new file_upload{};
    t->user_data = upload;
    // A second task of the same type shares the upload. Its id is known, so a reply to it can be
    // turned down just for its state, and a reply that slipped through would show on the same
    // object.
    skmd_task *done = skmd_create_task(SKMD_TASK_FILE_STATS);
    done->state = SKMD_TASK_COMPLETE;
    done->user_data = upload;

    struct row {
        const char *what;
        std::vector<unsigned char> bytes;
    };
    // Copies the first len bytes of a record as they lie in memory, which lets a row cut a message
    // at any point. len must not exceed sizeof rec, since nothing here checks it.
    auto bytes_of = [](const auto &rec, size_t len) {
        const auto *p = reinterpret_cast<const unsigned char *>(&rec);
        return std::vector<unsigned char>(p, p + len);
    };
    // Starts from a reply that fits the task and changes the pid alone, so the drop can have no
    // other cause. The next three records are made the same way.
    cd_file_stats_reply other_pid = cd_reply(t->id, CD_RQST_GET_FILE_STATS, 0);
    other_pid.msg.hdr.pid = getpid() + 1;
    cd_file_stats_reply other_sender = cd_reply(t->id, CD_RQST_GET_FILE_STATS, 0);
    other_sender.msg.hdr.sender_key = KVX_QKEY_HOSTEXECD;
    skmd_cmd unknown_type = health_check();
    unknown_type.hdr.type = 99;
    skmd_cmd command7 = health_check();
    command7.command = 7;
    // When adding a row, keep all else in the message valid. A row with two faults would still
    // pass if one of the two checks were lost.
    std::vector<row> rows = {
        {"ten bytes", bytes_of(health_check(), 10)},
        {"type 99", bytes_of(unknown_type, SKM_CMD_LEN_REQUEST)},
        {"command 7", bytes_of(command7, SKM_CMD_LEN_REQUEST)},
        {"health check from 27", bytes_of(health_check(KVX_QKEY_PROBE), SKM_CMD_LEN_REQUEST)},
        {"health check of kind 2", bytes_of(health_check(KVX_QKEY_VITALD, SKM_KIND_RESPONSE), SKM_CMD_LEN_REQUEST)},
        {"update-config from 28", [&] {
             skmd_cmd m = health_check();
             m.command = SKM_CMD_UPDATE_CONFIG;
             return bytes_of(m, SKM_CMD_LEN_REQUEST);
         }()},
        {"alert cut short", [&] {
             skmd_cmd m = health_check();
             m.command = SKM_CMD_HEALTH_ALERT;
             return bytes_of(m, 560);
         }()},
        {"CD with another pid", bytes_of(other_pid, sizeof other_pid)},
        {"CD from another sender", bytes_of(other_sender, sizeof other_sender)},
        {"CD for a validation task type", bytes_of(cd_reply(t->id, CD_RQST_VALIDATE_CORE, 36), sizeof(cd_msg))},
        {"CD chunk reply to a file-size task", bytes_of(cd_reply(t->id, CD_RQST_GET_FILE_DATA, 0), 168)},
        {"CD for an unknown task", bytes_of(cd_reply(999, CD_RQST_GET_FILE_STATS, 0), sizeof(cd_file_stats_reply))},
        {"CD for a completed task", bytes_of(cd_reply(done->id, CD_RQST_GET_FILE_STATS, 0), sizeof(cd_file_stats_reply))},
        {"CD file-size reply cut at 170", bytes_of(cd_reply(t->id, CD_RQST_GET_FILE_STATS, 0), 170)},
        {"CD request type 9", bytes_of(cd_reply(t->id, 9, 0), sizeof(cd_msg))},
        {"NE reply cut at 30", [&] {
             ne_msg_buf b{};
             b.msg.hdr.type = KVX_MSG_TYPE_NE;
             return bytes_of(b, 30);
         }()},
    };
    unsigned expected = 0;
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The buffer is padded with zeros to full receive size, while the length passed on stays
        // that of the row. The dispatcher must judge a cut message by that length, since the bytes
        // behind it can be read and are zero.
        std::vector<unsigned char> buf(r.bytes);
        buf.resize(SKMD_MSG_BUFFER);
        EXPECT_EQ(-1, skmd_dispatch_msg(buf.data(), static_cast<int>(r.bytes.size())));
        // The expected count grows by one per row, so both an uncounted refusal and a double count
        // fail at the row that caused them.
        EXPECT_EQ(++expected, pair(SKMD_STAT_MSG_DROPPED));
    }
    EXPECT_EQ(SKMD_TASK_SENT, t->state);
    EXPECT_EQ(SKMD_UPLOAD_IDLE, upload->status) << "nothing reached the upload";
    // Written for the "command 7" row. 28 and 4242 are the sender key and pid that health_check()
    // fills in by default.
    EXPECT_TRUE(logged("Recieved an invalid SKM message type (7) from key (28) and pid (4242)"));
    EXPECT_TRUE(logged("Invalid message type (99) received in skmd_msg"));
    // Both tasks point at this one object, so it is deleted once.
    delete upload;
}

// Covers the path through the real queue: two malformed messages lie ahead of a good one, and
// neither may block it or spoil its answer.
TEST_F(SkmdMsg, QueueDropsOversizedAndShortThenAnswersTheHealthCheck) {
    skmd_msgq_init();
    std::vector<unsigned char> big(5000, 0x41);
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, big.data(), big.size() - 4));
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, big.data(), 6));
    skmd_cmd hc = health_check();
    // The config id comes back in the reply's data word, so 42 here is what the test looks for
    // below.
    skmd_get_config()->config_id = 42;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &hc, SKM_CMD_LEN_REQUEST));
    // Three passes are enough even if a pass took just one message; a pass that finds nothing also
    // returns 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, skmd_chk_msg());
    EXPECT_EQ(2u, pair(SKMD_STAT_MSG_DROPPED));
    EXPECT_EQ(0, skmd_read_msg()) << "the queue is empty";

    auto reply = vitald_reply();
    ASSERT_TRUE(reply.has_value());
    // The answer is tied to its request by the sequence number and by the requester's pid, 4242,
    // not skmd's own. make_ready was not called, hence status -5 with the policy text.
    const skmd_cmd &r = reply->first;
    EXPECT_EQ(560u, reply->second);
    EXPECT_EQ(SKM_KIND_RESPONSE, static_cast<uint32_t>(r.kind));
    EXPECT_EQ(77u, static_cast<uint32_t>(r.seq));
    EXPECT_EQ(4242, static_cast<int32_t>(r.hdr.pid));
    EXPECT_EQ(-5, static_cast<int32_t>(r.status));
    EXPECT_STREQ("Remote Support Policy is disabled", r.text);
    EXPECT_EQ(4u, static_cast<uint32_t>(r.data_len));
    EXPECT_EQ(42u, static_cast<uint32_t>(r.data));
    // Readiness is checked before the engine is used, so a check that fails there costs no run.
    EXPECT_EQ(0, g_engine_runs);
}

// Maps the engine's result to the reply: success gives status 0 and an empty text, an error gives
// -3 with the engine's own text, and no outcome gives no reply at all.
TEST_F(SkmdMsg, HealthCheckReportsTheEnginesOutcome) {
    skmd_msgq_init();
    make_ready();
    struct row {
        uint32_t outcome;
        bool answered;
        int32_t status;
        const char *text;
        // -1 stands for no counter. It never reaches pair(), because the row without a reply
        // leaves the loop body early.
        int counted;
    } rows[] = {{SKMD_AE_SUCCESS, true, 0, "", SKMD_STAT_HEALTH_OK},
                {SKMD_AE_ERROR, true, -3, "Server certificate issuer unknown", SKMD_STAT_HEALTH_ERROR},
                {SKMD_AE_NONE, false, 0, "", -1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.outcome);
        // Cleared per row, so that the count of 1 below belongs to this row's check.
        skmd_get_stats() = skmd_stats{};
        g_engine_outcome = r.outcome;
        skmd_cmd hc = health_check();
        std::vector<unsigned char> buf(SKMD_MSG_BUFFER);
        std::memcpy(buf.data(), &hc, SKM_CMD_LEN_REQUEST);
        skmd_get_ae_error()->status = SKMD_AE_SUCCESS;  // an old result is reset before the run
        EXPECT_EQ(0, skmd_dispatch_msg(buf.data(), SKM_CMD_LEN_REQUEST));
        auto reply = vitald_reply();
        ASSERT_EQ(r.answered, reply.has_value());
        if (!r.answered) continue;
        EXPECT_EQ(r.status, static_cast<int32_t>(reply->first.status));
        EXPECT_STREQ(r.text, reply->first.text);
        EXPECT_EQ(1u, pair(r.counted));
    }
}

// A pass takes what waits on key 26: a full key of notices is gone in one pass, each notice
// handled once, the repeats dropped and counted; health checks taken in one pass share one engine
// run and each gets its own reply; a pass keeps 16 checks and leaves the rest for the next.
TEST_F(SkmdMsg, APassTakesWhatWaitsNoticesOnceChecksFromOneRun) {
    skmd_msgq_init();
    // Starts from a valid health check and swaps the command. seq is overwritten too, with 0
    // unless the caller gives one.
    auto command = [](uint32_t cmd, uint32_t seq = 0) {
        skmd_cmd m = health_check();
        m.command = cmd;
        m.seq = seq;
        return m;
    };
    // Counts the log line that a handled registry notice writes while skmd is not ready. The log
    // keeps growing over the rows, so callers compare with a count taken before.
    auto registry_lines = [] {
        return kvx_test::syslog_grep("Could not Post the init. data items since either policy is disbaled").size();
    };
    struct row {
        const char *what;
        bool ready;
        uint32_t outcome;
        int checks;
        int notices;             // command-5 notices before the checks
        uint32_t filler;         // the notices after them, to the key's end
        size_t answered_first;   // replies after the first pass
        int runs_first;          // engine runs of the first pass
        int32_t status;
    } rows[] = {
        // (A re-read of the appliance's facts fails here and makes skmd not ready: the rows whose
        // engine runs fill the key with runtime-registry notices.)
        {"a full key of notices and three checks, engine good", true, SKMD_AE_SUCCESS, 3, 250,
         SKM_CMD_RUNTIME_REGISTRY_CHANGED, 3, 1, 0},
        {"three checks among two kinds of notices, skmd not ready", false, SKMD_AE_SUCCESS, 3, 250,
         SKM_CMD_TARMO_INFO_CHANGED, 3, 0, -5},
        {"twenty checks: sixteen from one run, four on the next pass", true, SKMD_AE_ERROR, 20, 10,
         SKM_CMD_RUNTIME_REGISTRY_CHANGED, 16, 1, -3},
        {"a run without an outcome answers none of its checks", true, SKMD_AE_NONE, 2, 10,
         SKM_CMD_RUNTIME_REGISTRY_CHANGED, 0, 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        *skmd_get_config() = skmd_config{};
        if (r.ready) make_ready();
        g_engine_outcome = r.outcome;
        g_engine_runs = 0;
        skmd_get_stats() = skmd_stats{};
        const size_t registry0 = registry_lines();
        int sent_notices = 0;
        // The queue's order matters: these notices come first, then the checks, then the filler.
        // The pass has to get through them to reach the checks.
        for (int i = 0; i < r.notices; ++i) {
            skmd_cmd n = command(SKM_CMD_RUNTIME_REGISTRY_CHANGED);
            ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &n, 32));
            ++sent_notices;
        }
        for (int i = 0; i < r.checks; ++i) {
            skmd_cmd hc = health_check();
            // Numbers the checks from 100, so a reply can be matched to its request and the order
            // of replies verified.
            hc.seq = 100 + static_cast<uint32_t>(i);
            ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &hc, SKM_CMD_LEN_REQUEST));
        }
        // The rest of the key: notices until it is full.
        int tarmo = 0;
        // Sends until the key refuses another record. How many fit depends on the queue's size
        // limit, so the number is counted and not assumed.
        for (;;) {
            skmd_cmd n = command(r.filler);
            if (!kvx_test::raw_send_record(KVX_QKEY_SKMD, &n, 32)) break;
            ++tarmo;
        }
        // At least one filler must have fitted, or the notices and checks alone had used up the
        // key and the row would not test what it says.
        ASSERT_GT(tarmo, 0);
        EXPECT_EQ(0, skmd_chk_msg());
        EXPECT_EQ(r.runs_first, g_engine_runs) << "the pass's checks share one engine run";
        std::vector<uint32_t> seqs;
        // Empties the reply queue, so no answer is left over for the next row.
        while (auto reply = vitald_reply()) {
            seqs.push_back(static_cast<uint32_t>(reply->first.seq));
            EXPECT_EQ(r.status, static_cast<int32_t>(reply->first.status));
            EXPECT_EQ(560u, reply->second);
        }
        ASSERT_EQ(r.answered_first, seqs.size());
        for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(100 + i, seqs[i]) << "each check its own reply, in order";
        // With twenty checks the first pass answers 100 to 115. The other four, and the filler
        // behind them, stay on the key, and the second pass answers 116 to 119 from a second
        // engine run.
        if (r.checks > 16) {
            EXPECT_GT(kvx_test::raw_qnum(KVX_QKEY_SKMD), 0) << "the checks past 16 wait for the next pass";
            EXPECT_EQ(0, skmd_chk_msg());
            // The counter is not reset between the passes, so 2 means one run for each.
            EXPECT_EQ(2, g_engine_runs);
            size_t later = 0;
            while (auto reply = vitald_reply()) {
                EXPECT_EQ(116 + later, static_cast<uint32_t>(reply->first.seq));
                ++later;
            }
            EXPECT_EQ(static_cast<size_t>(r.checks - 16), later);
        }
        EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD)) << "the key's notices taken";
        // Each kind of notice handled once per pass; every repeat dropped and counted.
        const size_t passes = r.checks > 16 ? 2 : 1;
        EXPECT_LE(registry_lines() - registry0, passes);
        // A ready skmd need not write this line, so there is no lower bound then. When it is not
        // ready, the handled notice must have left it at least once.
        EXPECT_GE(registry_lines() - registry0, r.ready ? 0u : 1u);
        // One notice per kind is handled in a pass. Rows one and four have one kind, so 1; row two
        // has two kinds, so 2; row three has one kind over two passes, so 2. There the first pass
        // drops 9 of its 10 notices and the second tarmo - 1, together 10 + tarmo - 2.
        const int handled = (r.filler == SKM_CMD_RUNTIME_REGISTRY_CHANGED ? 1 : 2) + (r.checks > 16 ? 1 : 0);
        EXPECT_EQ(static_cast<uint32_t>(sent_notices + tarmo - handled), pair(SKMD_STAT_MSG_DROPPED));
    }
    // Checked after all rows: together they drop over 500 repeats, yet the log may hold no more
    // than 12 lines about them.
    EXPECT_LE(kvx_test::syslog_grep("Dropping a repeated notice").size(), 12u) << "the repeats' line is limited";
}

// Gives the dispatcher valid diagfetchd replies and follows what they do to the upload behind the
// task: chunk counts against a slot, then file sizes against the resume position.
TEST_F(SkmdMsg, RepliesDriveTheUpload) {
    // A chunk count off by one fails the upload with "Internal Error".
    {
        skmd_task *t = skmd_create_task(SKMD_TASK_LOGFILE);
        auto *upload = new file_upload{};
        t->user_data = upload;
        // The slot carries the task's id and the 4096 bytes expected. The reply is matched to the
        // slot by that id, so here it must find the second slot and not the first.
        upload->slots[1] = {t->id, 2, 2, 1, 0, 4096};
        cd_count_reply r{};
        auto head = cd_reply(t->id, CD_RQST_GET_FILE_DATA, 0);
        // Borrows the valid head from cd_reply, as the two reply types share the leading cd_msg
        // and differ in what follows.
        std::memcpy(&r.msg, &head.msg, sizeof r.msg);
        r.count = 4095;
        EXPECT_EQ(-1, dispatch(&r, sizeof r));
        EXPECT_STREQ("Internal Error", upload->error_text);
        EXPECT_EQ(SKMD_UPLOAD_FAILED, upload->status);
        EXPECT_EQ(SKMD_TASK_FAILED, t->state);
        EXPECT_EQ(0u, pair(SKMD_STAT_MSG_DROPPED)) << "a failed reply is not a dropped one";
        delete upload;
    }
    // A matching count makes the slot ready.
    {
        skmd_task *t = skmd_create_task(SKMD_TASK_MANUAL_CORE);
        auto *upload = new file_upload{};
        t->user_data = upload;
        upload->slots[0] = {t->id, 1, 2, 1, 0, 4096};
        cd_count_reply r{};
        auto head = cd_reply(t->id, CD_RQST_GET_FILE_DATA, 0);
        std::memcpy(&r.msg, &head.msg, sizeof r.msg);
        r.count = 4096;
        EXPECT_EQ(0, dispatch(&r, sizeof r));
        EXPECT_EQ(3u, upload->slots[0].state);
        EXPECT_EQ(SKMD_UPLOAD_REPLY, upload->status);
        delete upload;
    }
    // File sizes: 0, equal to the resume position, and good for a log file.
    struct row {
        int64_t size;
        int64_t position;
        const char *error;
        uint32_t status;
    } rows[] = {{0, 0, "Error SKMD-204 - file is zero bytes in size.", SKMD_UPLOAD_FAILED},
                {5000, 5000, "Internal error SKMD-205 - file offset (5000) outside file size (5000)", SKMD_UPLOAD_FAILED},
                {5001, 5000, "", SKMD_UPLOAD_IDLE}};
    // An offset equal to the size leaves nothing to send: 5000 of 5000 fails, while 5001 leaves
    // one byte and goes on.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        skmd_task *t = skmd_create_task(SKMD_TASK_FILE_STATS);
        auto *upload = new file_upload{};
        ae_file_upload_spec spec{"/etc/log/messages", 0, r.position};
        // The upload keeps a pointer to this null-ended local list, so the upload is deleted
        // within the same loop body.
        ae_file_upload_spec *specs[] = {&spec, nullptr};
        upload->specs = specs;
        upload->file_type = SKMD_FILE_LOG;
        upload->stage = SKMD_TASK_FILE_STATS;
        t->user_data = upload;
        auto reply = cd_reply(t->id, CD_RQST_GET_FILE_STATS, 0);
        reply.size = r.size;
        // 0 even where the upload fails: the reply itself was sound and was handled. A wrong chunk
        // count, in contrast, returns -1.
        EXPECT_EQ(0, dispatch(&reply, sizeof reply));
        EXPECT_STREQ(r.error, upload->error_text);
        EXPECT_EQ(r.status, upload->status);
        if (r.status == SKMD_UPLOAD_IDLE) {
            // A good size moves a log file straight on to the sending stage, with its size and
            // name filled in for the engine.
            EXPECT_EQ(SKMD_TASK_LOGFILE, upload->stage);
            EXPECT_EQ(5001, upload->stat.size);
            EXPECT_STREQ("/etc/log/messages", upload->stat.file_name);
        }
        delete upload;
    }
}

// The first 404 does not fail a core upload: it moves to the core check and is counted in
// core_checks. The second 404 finds the check already used and fails the upload with the reply's
// text.
TEST_F(SkmdMsg, ValidationNotFoundTwiceAsksOnceThenFails) {
    skmd_task *t = skmd_create_task(SKMD_TASK_CORE_VALIDATION);
    auto *upload = new file_upload{};
    upload->file_type = SKMD_FILE_CORE;
    t->user_data = upload;
    const uint32_t first = t->id;
    // The task now has a new id but must still be found under the old one, as an answer to the
    // first send may arrive after the resend.
    skmd_task_renew_id(t);
    // A late answer to the first send still counts.
    auto reply = cd_reply(first, CD_RQST_VALIDATE_CORE, CD_HTTP_404, "File not found");
    EXPECT_EQ(0, dispatch(&reply, sizeof(cd_msg)));
    EXPECT_EQ(SKMD_TASK_CORE_CHECK, upload->stage);
    EXPECT_EQ(1u, upload->core_checks);
    EXPECT_EQ(SKMD_UPLOAD_IDLE, upload->status);
    // A reply to a completed task is dropped, so the task is set back to waiting by hand before
    // the second answer is given.
    t->state = SKMD_TASK_SENT;
    reply = cd_reply(t->id, CD_RQST_VALIDATE_CORE, CD_HTTP_404, "File not found");
    EXPECT_EQ(0, dispatch(&reply, sizeof(cd_msg)));
    EXPECT_EQ(SKMD_UPLOAD_FAILED, upload->status);
    EXPECT_STREQ("File not found", upload->error_text);
    delete upload;
}

// The status decides the next step: 0 and -17 return to validation, -38 waits, and -10 waits for
// an automatic upload but fails a manual one.
TEST_F(SkmdMsg, CoreCheckRepliesOfHostexecd) {
    struct row {
        int32_t status;
        uint32_t automatic;
        uint32_t upload_status;
        uint32_t stage;
        const char *error;
    } rows[] = {{0, 0, SKMD_UPLOAD_IDLE, SKMD_TASK_CORE_VALIDATION, ""},
                {-17, 0, SKMD_UPLOAD_IDLE, SKMD_TASK_CORE_VALIDATION, ""},
                {-38, 0, SKMD_UPLOAD_CORE_WAIT, SKMD_TASK_CORE_CHECK, ""},
                {-10, 1, SKMD_UPLOAD_CORE_WAIT, SKMD_TASK_CORE_CHECK, ""},
                {-10, 0, SKMD_UPLOAD_FAILED, SKMD_TASK_CORE_CHECK, "Connect - cannot connect to host. details"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        skmd_task *t = skmd_create_task(SKMD_TASK_CORE_CHECK);
        auto *upload = new file_upload{};
        upload->stage = SKMD_TASK_CORE_CHECK;
        upload->automatic = r.automatic;
        t->user_data = upload;
        ne_msg_buf b{};
        b.msg.hdr.priority = 1;
        b.msg.hdr.type = KVX_MSG_TYPE_NE;
        b.msg.hdr.pid = getpid();
        b.msg.hdr.sender_key = KVX_QKEY_SKMD;
        // hostexecd's replies find their task through seq, where diagfetchd's use task_id.
        b.msg.seq = static_cast<int32_t>(t->id);
        b.msg.msg_type = NE_MSG_RESPONSE;
        b.msg.command = NE_CMD_CORE_COMPLETE_STATUS;
        b.msg.status = r.status;
        std::snprintf(b.msg.text, sizeof b.msg.text, "%s", ne_string(NE_STR_STATUS, r.status));
        // Data longer than its length word: only what the word says, within what was received.
        std::memcpy(b.msg.data, "details and more", 16);
        // 7 covers "details". Four more bytes, " and", count as received, and they must not show
        // up in the error text.
        b.msg.data_len = 7;
        skmd_dispatch_msg(&b, NE_HEAD_SIZE + 7 + 4);
        EXPECT_EQ(r.upload_status, upload->status);
        EXPECT_EQ(r.stage, upload->stage);
        EXPECT_STREQ(r.error, upload->error_text);
        if (r.upload_status == SKMD_UPLOAD_CORE_WAIT) {
            EXPECT_EQ(600u, upload->core_wait);
        }
        delete upload;
    }
}

// Component 2 selects the HTTP alarms and 1 the TELNET ones; the code then picks credentials or
// health. An unknown code still raises the health alarm, with a prefix on the text. Other
// components give -1.
TEST_F(SkmdMsg, AlertsChooseTheirAlarm) {
    struct row {
        int component;
        int32_t code;
        int alarm;
        const char *text;
    } rows[] = {{2, 15, SKMD_ALARM_HTTP_CRED, "bad login"},
                {2, 16, SKMD_ALARM_HTTP_HEALTH, "bad login"},
                {2, 60, SKMD_ALARM_HTTP_HEALTH, "Internal error SKMD-271 - invalid error code (60) bad login"},
                {1, -26, SKMD_ALARM_TELNET_CRED, "bad login"},
                {1, -23, SKMD_ALARM_TELNET_CRED, "bad login"},
                {1, -10, SKMD_ALARM_TELNET_HEALTH, "bad login"},
                {1, 0, SKMD_ALARM_TELNET_HEALTH, "Internal error SKMD-270 - invalid error code (0) bad login"},
                {3, 1, -1, "Health check alerts for SKM not needed"},
                {0, 1, -1, "Incorrect comp ID receieved (0)"},
                {4, 1, -1, "Incorrect comp ID receieved (4)"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.component) + "/" + std::to_string(r.code));
        // The text is both input and output: it may gain a prefix or be replaced by the reason for
        // a refusal, so each row needs a fresh copy.
        char text[SKM_CMD_TEXT_SIZE] = "bad login";
        EXPECT_EQ(r.alarm, skmd_alarm_for_component(r.component, r.code, text));
        EXPECT_STREQ(r.text, text);
    }
    char text[SKM_CMD_TEXT_SIZE] = "x";
    // The first argument is the status. 3 is not a valid one, and the reason takes the place of
    // the text.
    EXPECT_EQ(-1, skmd_health_alert(3, 2, 15, text));
    EXPECT_STREQ("Incorrect health status received(3)", text);
    EXPECT_EQ(-1, skmd_health_alert(1, 3, 0, text));
    EXPECT_EQ(-1, skmd_health_alert(2, 3, 0, text));
    // A text of 512 characters with the invalid-code prefix is cut, never overrun.
    char full[SKM_CMD_TEXT_SIZE];
    // Fills the whole array and leaves no terminator, the worst text a message can bring.
    std::memset(full, 'y', sizeof full);
    EXPECT_EQ(SKMD_ALARM_HTTP_HEALTH, skmd_alarm_for_cd_code(99, full));
    // strnlen would return the full size if no terminator were found, so one less proves that the
    // last byte ends the string.
    EXPECT_EQ(SKM_CMD_TEXT_SIZE - 1, static_cast<int>(strnlen(full, sizeof full)));
}

// The message is complete and well formed, but SetUp left the config empty. The alert is refused
// with -1, and neither the alarm nor the drop counter moves.
TEST_F(SkmdMsg, AlertsNeedAFullConfiguration) {
    skmd_cmd m = health_check(0);
    m.command = SKM_CMD_HEALTH_ALERT;
    m.status = SKM_COMPONENT_FAILED;
    m.data.bytes[0] = SKM_COMPONENT_HTTP;
    m.component_code = 15;
    EXPECT_EQ(-1, dispatch(&m, sizeof m));
    EXPECT_EQ(0u, pair(SKMD_STAT_ALARMS));
    EXPECT_EQ(0u, pair(SKMD_STAT_MSG_DROPPED)) << "refused, not dropped";
}

}  // namespace

// diagfetchd's stand-in answers chunk requests by script; the dispatcher takes only the
// answer that is right in every field.
TEST_F(SkmdMsg, ChunkAnswersOfTheDiagfetchdPeer) {
    skmd_msgq_init();
    const std::string dir = kvx_test::scratch_dir();
    {
        // One script line per row below, in the same order; add or move them together. The inner
        // block closes the stream, so the script is on disk before the peer starts.
        std::ofstream script(dir + "/cd.script");
        script << "reply count=4095\nreply pid=1\nreply sender=25\nreply type=3\nreply oversized\nreply cut\n"
                  "reply task=999\nreply never\nreply late=300\n";
    }
    kvx_test::process peer = kvx_test::spawn({kvx_test::bin("sim_queue_peer"), "--key", "24", "--script",
                                              dir + "/cd.script", "--journal", dir + "/cd.journal"});
    ASSERT_GT(peer.pid, 0);
    // result is what skmd_read_msg returns, and it does not tell a drop by itself: a wrong count
    // gives -1 without a drop, and an oversized message is dropped yet gives 0.
    struct {
        const char *what;
        bool dropped;
        int32_t result;
    } rows[] = {{"count off by one", false, -1}, {"another pid", true, -1}, {"another sender", true, -1},
                {"another request type", true, -1}, {"oversized", true, 0}, {"cut", true, -1},
                {"unknown task", true, -1}, {"never", false, 0}, {"late", false, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        skmd_get_stats() = skmd_stats{};
        skmd_task *t = skmd_create_task(SKMD_TASK_LOGFILE);
        auto *upload = new file_upload{};
        t->user_data = upload;
        upload->slots[0] = {t->id, 1, 2, 1, 0, 4096};
        cd_file_data_rqst rq{};
        rq.msg.hdr.priority = 1;
        rq.msg.hdr.type = KVX_MSG_TYPE_CD;
        rq.msg.hdr.pid = getpid();
        rq.msg.hdr.sender_key = KVX_QKEY_SKMD;
        // skmd_snd_msg is given no length, so the record carries it in its header, less four
        // bytes.
        rq.msg.hdr.size = sizeof rq - 4;
        rq.msg.task_id = t->id;
        rq.msg.rqst_type = CD_RQST_GET_FILE_DATA;
        rq.length = 4096;
        ASSERT_EQ(0, skmd_snd_msg(KVX_QKEY_DIAGFETCHD, &rq, IPC_NOWAIT));
        int result = 0;
        // For "never" the wait has to run its full 600 ms with the key still empty. The other rows
        // stop waiting as soon as a message is there, 5 seconds at most.
        const bool arrives = std::string(r.what) != "never";
        EXPECT_EQ(arrives, kvx_test::eventually([&] { return kvx_test::raw_qnum(KVX_QKEY_SKMD) > 0; },
                                                std::chrono::milliseconds(arrives ? 5000 : 600)));
        // Skipped when nothing came; result then stays 0, as the row expects.
        if (arrives) result = skmd_read_msg();
        EXPECT_EQ(r.result, result);
        EXPECT_EQ(r.dropped ? 1u : 0u, pair(SKMD_STAT_MSG_DROPPED));
        if (std::string(r.what) == "late") {
            EXPECT_EQ(SKMD_UPLOAD_REPLY, upload->status);
            EXPECT_EQ(3u, upload->slots[0].state);
        }
        if (std::string(r.what) == "count off by one") {
            EXPECT_STREQ("Internal Error", upload->error_text);
        }
        delete upload;
        // Removes the task, which still points at the upload just deleted, so the next row starts
        // with an empty task list.
        skmd_tasks_reset();
    }
    peer.stop();
    // The peer is stopped before its journal is counted. Nine lines match nine requests, the
    // unanswered one included. The temporary stream lives until the end of the full expression, so
    // the iterator stays valid during the count.
    EXPECT_EQ(9u, static_cast<unsigned>(std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(dir + "/cd.journal")),
                                                    std::istreambuf_iterator<char>(), '\n')));
}

// Declared between the unnamed namespaces on purpose: inside one, the name would have internal
// linkage and could not refer to the fuzz target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Runs the saved fuzz inputs once each as an ordinary test. It has no fixture, so nothing is reset
// before it or between the files.
TEST(SkmdMsgFuzz, SeedCorpusRuns) {
    const auto files = kvx_test::read_corpus(KVX_SOURCE_DIR "/skmd/fuzz/corpus");
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(f.bytes.data(), f.bytes.size()));
    }
    // An empty or misplaced corpus would skip the loop and pass unnoticed; the minimum of ten
    // files prevents that.
    EXPECT_GE(files.size(), 10u);
    // Whatever the inputs began must have been ended again by the fuzz target itself, as no
    // TearDown does it here.
    EXPECT_EQ(0, skmd_upload_count());
    skmd_set_log_mode(7);
}

}  // namespace
