// The file-upload pipeline and the server commands in one process: the requests skmd puts on
// queues 24 and 25 are read back off them, the replies are handed to the dispatcher, and the data
// callback is called as the engine calls it. The engine is not started here (posts fail quietly);
// what reaches the server is checked in skmd_engine_tests.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_msg.h"
#include "hostexecd/ne_msg.h"
#include "skmd/drm/ae_xml.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_ae_file.h"
#include "skmd/skmd_cmd.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"
#include "skmd_fake_upload.h"
#include "skmd_test_support.h"

namespace {

using namespace skmd_test;
using namespace std::chrono_literals;

// Reads a counter as it stands at the call. SetUp replaces the whole statistics block, so a count
// covers one test; the table test clears it again before each row.
uint32_t pair(int n) { return skmd_get_stats().pair[n].value; }

// Looks the key up in the job statistics file, not in memory, so a test sees only what has been
// written out. A failed lookup gives "<missing>", which keeps an absent key apart from one with an
// empty value.
std::string job_stat(const char *key) {
    char buf[256];
    const int rc = get_tuple_prop(key, buf, sizeof buf, kvx_board_path(SKMD_JOB_STATS_FILE).c_str());
    return rc == 0 ? std::string(buf) : "<missing>";
}

// A request as skmd laid it out (priority word first).
struct request {
    // The whole record with the 4-byte priority word at offset 0, so the offsets used in the tests
    // count from that word, not from the start of the message body.
    std::vector<unsigned char> rec;
    // Reads four bytes in wire order at a byte offset. There is no range check: at + 4 must lie
    // within rec, which is why most tests look at the record's size or type before its later
    // fields.
    uint32_t u32(size_t at) const { return static_cast<uint32_t>(*reinterpret_cast<const be32 *>(rec.data() + at)); }
    int64_t i64(size_t at) const { return static_cast<int64_t>(*reinterpret_cast<const bei64 *>(rec.data() + at)); }
    // Stops at the first NUL, at the end of the field or at the end of the record, whichever comes
    // first, so an unterminated field can't be read past the buffer. With a 440-byte record,
    // offset 308 and room 128, the limit is min(128, 132) = 128. The offset must not exceed the
    // record size, since the subtraction is unsigned.
    std::string text(size_t at, size_t room) const {
        const char *p = reinterpret_cast<const char *>(rec.data() + at);
        return std::string(p, strnlen(p, std::min(room, rec.size() - at)));
    }
    size_t size() const { return rec.size(); }
};

// Takes the next message off the queue, or gives nullopt when none comes within the wait. The
// half-second default is for requests that must arrive; tests pass 50 ms, 10 ms or 0 ms where they
// expect nothing or empty a queue. A message taken is gone, so each request can be checked only
// once.
std::optional<request> take(int key, std::chrono::milliseconds wait = 500ms) {
    auto m = kvx_test::raw_recv(key, wait);
    if (!m) return std::nullopt;
    request r;
    // The receive call hands over the message type apart from the body. It is put back in front as
    // the priority word, so a 288-byte body becomes a 292-byte record.
    r.rec.resize(4 + m->body.size());
    reinterpret_cast<be32 *>(r.rec.data())->set(static_cast<uint32_t>(m->mtype));
    std::memcpy(r.rec.data() + 4, m->body.data(), m->body.size());
    return r;
}

// diagfetchd's reply to rq.
int reply_cd(const request &rq, int32_t code, int64_t value = 0, uint32_t task = 0) {
    cd_file_stats_reply m{};
    m.msg.hdr.priority = 1;
    m.msg.hdr.type = KVX_MSG_TYPE_CD;
    m.msg.hdr.pid = getpid();
    m.msg.hdr.sender_key = KVX_QKEY_DIAGFETCHD;
    m.msg.kind = CD_MSG_KIND_REPLY;
    // The task id at offset 24 is what ties a reply to its request; the type at offset 28 is
    // echoed and also decides the reply's length below.
    m.msg.task_id = task != 0 ? task : rq.u32(24);
    m.msg.rqst_type = rq.u32(28);
    m.msg.ret_code = code;
    std::snprintf(m.msg.text, sizeof m.msg.text, "%s", cd_ret_code_str(code));
    int len = sizeof(cd_msg);
    if (rq.u32(28) == CD_RQST_GET_FILE_DATA || rq.u32(28) == CD_RQST_GET_DIR_LISTING) {
        // The count is written through a second layout over the same bytes, so m must stay large
        // enough for both. Here value is a count; for a stats request it is the file size.
        // Validation replies carry neither and keep the plain cd_msg length.
        reinterpret_cast<cd_count_reply *>(&m)->count = static_cast<int32_t>(value);
        len = sizeof(cd_count_reply);
    } else if (rq.u32(28) == CD_RQST_GET_FILE_STATS) {
        m.size = value;
        len = sizeof(cd_file_stats_reply);
    }
    // The size in the header leaves out the 4-byte priority word, while the length given to the
    // dispatcher includes it.
    m.msg.hdr.size = static_cast<uint32_t>(len - 4);
    return skmd_dispatch_msg(&m, len);
}

// hostexecd's reply to rq: skmd's own header back.
int reply_ne(const request &rq, int32_t status, const char *text = "") {
    ne_msg_buf b{};
    std::memcpy(static_cast<void *>(&b), rq.rec.data(), 20);
    ne_msg &m = b.msg;
    m.seq = static_cast<int32_t>(rq.u32(20));
    m.msg_type = NE_MSG_RESPONSE;
    m.command = static_cast<int32_t>(rq.u32(28));
    m.status = status;
    m.data_len = 0;
    std::snprintf(m.text, sizeof m.text, "%s", text);
    // Set after the copy, because the copied header still holds the size of the request.
    m.hdr.size = static_cast<uint32_t>(ne_reply_size(0));
    return skmd_dispatch_msg(&b, NE_HEAD_SIZE + 4);
}

// Byte i is (from + i) * 7 mod 251, which repeats only every 251 bytes. A 1 MiB chunk is no
// multiple of 251, so chunks differ from each other: byte 0 is 0 while byte 1048576 is 39. Chunks
// swapped or handed over twice therefore show up when the content is compared.
std::string pattern(size_t n, int64_t from = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((static_cast<uint64_t>(from) + i) * 7 % 251);
    return s;
}

// Puts the process-wide state of skmd (configuration, counters, task table, current upload and
// clock) back to a known start for each test, since all tests share one process.
class SkmdPipeline : public ::testing::Test, protected fake_upload_owner {
protected:
    // The directory comes before anything that puts buffer or statistics files in it. The policy
    // flag is set after the configuration is cleared, as the commands are refused without it. Time
    // is the fake clock's, starting at 1 May 2021 local time.
    void SetUp() override {
        skmd_set_log_mode(7);
        kvx_test::board_mkdir("/tmp/skmd");
        *skmd_get_config() = skmd_config{};
        skmd_get_config()->policy_enabled = 1;
        skmd_get_stats() = skmd_stats{};
        skmd_tasks_reset();
        skmd_set_current_upload(nullptr);
        install_fake_clock(local_time(2021, 5, 1));
        skmd_ae_file_install();
    }
    // Uploads are ended before the task table is emptied, and the fake clock is taken out last, so
    // every step before it still runs on fake time.
    void TearDown() override {
        skmd_end_all_uploads("test over");
        skmd_set_upload_steps({});
        skmd_set_task_senders({});
        skmd_tasks_reset();
        kvx_clock_install(nullptr);
    }
    // Answers a chunk request as diagfetchd does: the range of content into its buffer file.
    static void serve_chunk(const request &rq, const std::string &content, size_t keep = std::string::npos) {
        const int64_t offset = rq.i64(296);
        const uint32_t length = rq.u32(304);
        std::string bytes = content.substr(static_cast<size_t>(offset), length);
        kvx_test::board_write(rq.text(308, 128), bytes.substr(0, keep));
        ASSERT_EQ(0, reply_cd(rq, 0, length));
    }
};

// The core road: validation, size, three chunk requests, hand-over in file order, the end.
TEST_F(SkmdPipeline, CoreUploadOfFiveMiB) {
    const std::string content = pattern(5 * 1048576);
    fake_upload &f = upload("2003.core.0", "CoreFileUpload;file_name=/etc/crash/core.0;CaseID=2003;auto=1;");
    file_upload *u = f.begin();
    ASSERT_EQ(SKMD_TASK_CORE_VALIDATION, u->stage);
    // The callback returns 1 as long as the upload goes on, even when it has no bytes to give, and
    // 0 once it has failed. Each call also drives the pipeline one step further, so the number and
    // order of these calls is part of the test.
    ASSERT_EQ(1, f.data());
    auto val = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(val);
    EXPECT_EQ(292u, val->size());
    EXPECT_EQ(CD_RQST_VALIDATE_CORE, val->u32(28));
    EXPECT_EQ(static_cast<uint32_t>(KVX_QKEY_SKMD), val->u32(12));
    EXPECT_EQ(static_cast<uint32_t>(getpid()), val->u32(8));
    EXPECT_EQ("/etc/crash/core.0", val->text(164, 128));
    // Events can't be posted without the engine, so the text of each one is read from the error
    // line that the failed post leaves in the log.
    EXPECT_TRUE(logged("Error posting event Validating (/etc/crash/core.0). Case ID (2003)"));
    ASSERT_EQ(1, f.data());  // still waiting: nothing more goes out
    EXPECT_FALSE(take(KVX_QKEY_DIAGFETCHD, 50ms));
    // The reply only records the result; the size request goes out on the next call of the data
    // callback.
    ASSERT_EQ(0, reply_cd(*val, CD_CORE_VALID));

    ASSERT_EQ(1, f.data());
    auto md = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(md);
    EXPECT_EQ(CD_RQST_GET_FILE_STATS, md->u32(28));
    EXPECT_EQ(292u, md->size());
    EXPECT_TRUE(logged("Getting size for (/etc/crash/core.0). Case ID (2003)"));
    ASSERT_EQ(0, reply_cd(*md, 0, 5 * 1048576));
    // The figure is in units of 1048576 bytes: 5242880 / 1048576 = 5.000.
    EXPECT_TRUE(logged("Uploading (/etc/crash/core.0). Case ID (2003). File size (5.000 M bytes)"));
    EXPECT_EQ(SKMD_TASK_AUTO_CORE, u->stage);

    ASSERT_EQ(1, f.data());
    std::vector<request> out;
    while (auto r = take(KVX_QKEY_DIAGFETCHD, 50ms)) out.push_back(*r);
    // Five ranges are needed for 5 MiB, but only three requests may be outstanding, so the first
    // call asks for offsets 0, 1048576 and 2097152 and leaves the last two for later.
    ASSERT_EQ(3u, out.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(440u, out[i].size());
        EXPECT_EQ(CD_RQST_GET_FILE_DATA, out[i].u32(28));
        EXPECT_EQ(static_cast<int64_t>(i) * 1048576, out[i].i64(296));
        EXPECT_EQ(1048576u, out[i].u32(304));
        // Buffers named from skmd's template, so nobody else can name them.
        const std::string buffer = out[i].text(308, 128);
        EXPECT_EQ(skmd_buf_file_name(static_cast<int>(i) + 1), buffer);
        EXPECT_TRUE(std::regex_match(buffer, std::regex("/tmp/skmd/skmd_buf\\.[A-Za-z0-9]{6}"))) << buffer;
        struct stat st{};
        // lstat is used so that a link in place of the buffer would be seen as a link and not as
        // the file it leads to. The file must exist already, readable and writable by its owner
        // alone, by the time the request is on the queue.
        ASSERT_EQ(0, lstat(kvx_test::board(buffer).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(1048576u, out[i].u32(436));
        EXPECT_EQ(SKMD_TASK_AUTO_CORE, skmd_find_task(out[i].u32(24))->type);
    }
    // Chunk 2 ready first waits for chunk 1.
    serve_chunk(out[1], content);
    std::string got;
    // Bytes go to the engine strictly in file order. A later chunk that is ready first yields an
    // empty result and leaves the position where it is.
    ASSERT_EQ(1, f.data(&got));
    EXPECT_TRUE(got.empty());
    serve_chunk(out[0], content);
    ASSERT_EQ(1, f.data(&got));
    EXPECT_EQ(content.substr(0, 1048576), got);
    EXPECT_EQ(1048576, f.spec.position);
    // The offset is saved as a chunk is handed over, so the statistics show progress while the
    // upload still runs.
    EXPECT_EQ("1048576", job_stat("Last_uploaded_core_offset"));
    std::string received = got;
    // Then the fourth range goes out and chunk 2 follows; never more than three are out.
    ASSERT_EQ(1, f.data(&got));
    received += got;
    auto fourth = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(fourth);
    // The fourth range starts at 3 * 1048576 = 3145728, and it is asked for only after the first
    // chunk has been handed over.
    EXPECT_EQ(3145728, fourth->i64(296));
    // Every request gets a buffer of its own; the one read is gone.
    EXPECT_NE(out[0].text(308, 128), fourth->text(308, 128));
    EXPECT_TRUE(std::regex_match(fourth->text(308, 128), std::regex("/tmp/skmd/skmd_buf\\.[A-Za-z0-9]{6}")));
    EXPECT_FALSE(kvx_test::board_exists(out[0].text(308, 128)));
    EXPECT_FALSE(take(KVX_QKEY_DIAGFETCHD, 50ms));
    // Serves the oldest request first and calls once per answer. Three rounds follow, for chunks
    // 3, 4 and 5; the request for the fifth range, at 4194304, turns up on the way and is added to
    // the list.
    std::vector<request> pending = {out[2], *fourth};
    while (!pending.empty()) {
        serve_chunk(pending.front(), content);
        pending.erase(pending.begin());
        ASSERT_EQ(1, f.data(&got));
        received += got;
        while (auto r = take(KVX_QKEY_DIAGFETCHD, 50ms)) pending.push_back(*r);
    }
    EXPECT_EQ(content, received);
    EXPECT_EQ(5 * 1048576, f.spec.position);
    // A core job has one file, so the index has moved past it once the last byte is handed over.
    EXPECT_EQ(1u, u->file_index);
    EXPECT_EQ("5242880", job_stat("Last_uploaded_core_offset"));
    EXPECT_EQ("5242880", job_stat("Last_uploaded_core_size"));
    // The second argument tells how the transfer went: 1 here ends the job as a success, while the
    // tests of failing uploads pass 0. Only this call writes the final status, raises the success
    // counter and releases the upload.
    skmd_on_file_upload_end(1, 1, f.user);
    EXPECT_EQ("Success", job_stat("Last_uploaded_core_status"));
    EXPECT_EQ(1u, pair(SKMD_STAT_CORE_OK));
    EXPECT_EQ(0, skmd_upload_count());
}

// The ranges asked for by size and resume position; manual cores ask with task type 6.
TEST_F(SkmdPipeline, ChunkRanges) {
    // Ranges run from the resume position, not from a 1 MiB boundary, and the last one is cut to
    // what remains. For 5242880 bytes resumed at 3000000 there are 2242880 left: two full chunks
    // starting at 3000000 and 4048576, then 145728 bytes from 5097152. One byte over 1 MiB gives a
    // second request of length 1.
    struct row {
        int64_t size, position;
        std::vector<std::pair<int64_t, uint32_t>> ranges;
    } rows[] = {
        {1048576, 0, {{0, 1048576}}},
        {1048577, 0, {{0, 1048576}, {1048576, 1}}},
        {5242880, 3000000, {{3000000, 1048576}, {4048576, 1048576}, {5097152, 145728}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        fake_upload &f = upload("9.core.1", "CoreFileUpload;file_name=/etc/crash/core.1;CaseID=9;auto=0;", r.position);
        file_upload *u = f.begin();
        ASSERT_EQ(1, f.data());
        auto first = take(KVX_QKEY_DIAGFETCHD);
        ASSERT_TRUE(first);
        // A resumed upload goes straight to the size.
        EXPECT_EQ(r.position > 0 ? CD_RQST_GET_FILE_STATS : CD_RQST_VALIDATE_CORE, first->u32(28));
        // A fresh core has one more step than a resumed one: its validation is answered first, and
        // the next call then asks for the size.
        if (r.position == 0) {
            reply_cd(*first, CD_CORE_VALID);
            ASSERT_EQ(1, f.data());
            first = take(KVX_QKEY_DIAGFETCHD);
        }
        reply_cd(*first, 0, r.size);
        ASSERT_EQ(1, f.data());
        std::vector<std::pair<int64_t, uint32_t>> ranges;
        // The chunk requests are collected but left unanswered, which is enough because every
        // range of these sizes fits in the first three requests. The upload is then ended as
        // failed with them outstanding.
        while (auto q = take(KVX_QKEY_DIAGFETCHD, 50ms)) {
            ranges.emplace_back(q->i64(296), q->u32(304));
            EXPECT_EQ(SKMD_TASK_MANUAL_CORE, skmd_find_task(q->u32(24))->type);
        }
        EXPECT_EQ(r.ranges, ranges);
        skmd_on_file_upload_end(1, 0, f.user);
        (void)u;
    }
}

// A log file: the size, then chunks of type 8; a time-out re-asks the same range under a new id
// and drops the late reply; a short buffer is asked again; a missing buffer fails the upload.
TEST_F(SkmdPipeline, ChunkTimeOutsShortAndMissingBuffers) {
    const std::string content = pattern(3000);
    // There is no core parameter string here, so the upload has no validation step and its first
    // request is for the size.
    fake_upload &f = upload("/etc/log/messages", nullptr);
    file_upload *u = f.begin();
    ASSERT_EQ(1, f.data());
    auto md = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(md);
    EXPECT_EQ("/etc/log/messages", md->text(164, 128));
    reply_cd(*md, 0, 3000);
    ASSERT_EQ(1, f.data());
    auto chunk = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(3000u, chunk->u32(304));
    EXPECT_EQ(SKMD_TASK_LOGFILE, skmd_find_task(chunk->u32(24))->type);

    // A request times out on the 360th pass without an answer. The new request must be on the
    // queue after exactly that many passes.
    for (int pass = 0; pass < 360; ++pass) skmd_chk_task();
    auto again = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(again);
    EXPECT_NE(chunk->u32(24), again->u32(24));
    EXPECT_EQ(chunk->i64(296), again->i64(296));
    EXPECT_EQ(chunk->u32(304), again->u32(304));
    // Asked again into a new buffer: the name the first request showed is gone.
    EXPECT_NE(chunk->text(308, 128), again->text(308, 128));
    EXPECT_FALSE(kvx_test::board_exists(chunk->text(308, 128)));
    EXPECT_TRUE(kvx_test::board_exists(again->text(308, 128)));
    // A chunk asked for again isn't counted as a retried task. That counter does rise for re-sent
    // TELO commands, so the two kinds of repeat must be kept apart.
    EXPECT_EQ(0u, pair(SKMD_STAT_TASKS_RETRIED));
    const uint32_t dropped = pair(SKMD_STAT_MSG_DROPPED);
    // The old id no longer has a task, so the dispatcher returns -1 and counts the message as
    // dropped; the request sent in its place is not touched.
    EXPECT_EQ(-1, reply_cd(*chunk, 0, 3000));
    EXPECT_EQ(dropped + 1, pair(SKMD_STAT_MSG_DROPPED));

    // Short: asked again under a new id, the same range, a new buffer.
    serve_chunk(*again, content, 1000);
    std::string got;
    ASSERT_EQ(1, f.data(&got));
    EXPECT_TRUE(got.empty());
    auto third = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(third);
    EXPECT_NE(again->u32(24), third->u32(24));
    EXPECT_EQ(0, third->i64(296));
    EXPECT_EQ(3000u, third->u32(304));
    EXPECT_NE(again->text(308, 128), third->text(308, 128));
    EXPECT_FALSE(kvx_test::board_exists(again->text(308, 128))) << "removed once read";
    // Short once more: the budget is used up and the upload fails naming the bytes.
    serve_chunk(*third, content, 10);
    EXPECT_EQ(0, f.data(&got));
    // The return code in this text is the number of bytes the read gave, 10 of the 3000 wanted.
    // When the file can't be opened, as further down, it is -1 with the system's error text.
    EXPECT_EQ("Internal error SKMD-240 - file read failed (bytes 3000, filename " + third->text(308, 128) +
                  ", return code 10, sys error short read)",
              std::string(u->error_text));
    // Failure is final: further calls keep returning 0 until the engine ends the upload.
    EXPECT_EQ(0, f.data());
    skmd_on_file_upload_end(1, 0, f.user);
    EXPECT_EQ("Failed", job_stat("Last_uploaded_diag_file_status"));

    // A buffer file that is not there fails that upload only.
    fake_upload &g = upload("/etc/log/other", nullptr);
    file_upload *v = g.begin();
    ASSERT_EQ(1, g.data());
    reply_cd(*take(KVX_QKEY_DIAGFETCHD), 0, 100);
    ASSERT_EQ(1, g.data());
    auto c = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(c);
    // Removed after the request but before the reply, so skmd is told of 100 bytes in a file that
    // no longer exists. The error has to show at the next data call.
    unlink(kvx_test::board(c->text(308, 128)).c_str());
    reply_cd(*c, 0, 100);
    EXPECT_EQ(0, g.data());
    EXPECT_NE(std::string::npos, std::string(v->error_text)
                                     .find("Internal error SKMD-240 - file read failed (bytes 100, filename " +
                                           c->text(308, 128) + ", return code -1, sys error No such file"))
        << v->error_text;
    skmd_on_file_upload_end(1, 0, g.user);
}

// Validation and the core check: 16 asks hostexecd, 0 validates again, a core being saved waits
// 600 calls per wait and fails after the fourth; 35 fails; a re-activation re-validates.
TEST_F(SkmdPipeline, ValidationAndCoreChecks) {
    fake_upload &f = upload("7.core.2", "CoreFileUpload;file_name=/etc/crash/core.2;CaseID=7;auto=0;");
    file_upload *u = f.begin();
    ASSERT_EQ(1, f.data());
    // A core that isn't found may still be in the making, so this code doesn't fail the upload
    // yet; the next call asks hostexecd about it.
    reply_cd(*take(KVX_QKEY_DIAGFETCHD), CD_HTTP_404);
    ASSERT_EQ(1, f.data());
    auto chk = take(KVX_QKEY_HOSTEXECD);
    ASSERT_TRUE(chk);
    // The fixed part is 172 bytes, followed by the text and one closing byte. The 17 characters of
    // the path give 190, and the length field at offset 36 holds 17 without the closing byte.
    EXPECT_EQ(173u + 17u, chk->size());
    EXPECT_EQ(static_cast<uint32_t>(NE_CMD_CORE_COMPLETE_STATUS), chk->u32(28));
    EXPECT_EQ(17u, chk->u32(36));
    EXPECT_EQ("/etc/crash/core.2", chk->text(172, 64));
    EXPECT_TRUE(logged("Checking (/etc/crash/core.2). Case ID (7)"));
    reply_ne(*chk, NE_OK);
    ASSERT_EQ(1, f.data());
    auto val = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(val);
    EXPECT_EQ(CD_RQST_VALIDATE_CORE, val->u32(28));
    // Pre-empted and re-activated during validation: the validation goes out again.
    skmd_on_file_trans_event(1, SKMD_EVENT_PREEMPT, f.user);
    skmd_on_file_trans_event(1, SKMD_EVENT_REACTIVATE, f.user);
    ASSERT_EQ(1, f.data());
    auto val2 = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(val2);
    EXPECT_EQ(CD_RQST_VALIDATE_CORE, val2->u32(28));
    // A second "not found": one core check per upload, then the reply's text fails it.
    reply_cd(*val2, CD_HTTP_404);
    EXPECT_EQ(0, f.data());
    EXPECT_STREQ(cd_ret_code_str(CD_HTTP_404), u->error_text);
    skmd_on_file_upload_end(1, 0, f.user);

    // A core being saved.
    fake_upload &g = upload("7.core.3", "CoreFileUpload;file_name=/etc/crash/core.3;CaseID=7;auto=1;");
    file_upload *v = g.begin();
    ASSERT_EQ(1, g.data());
    reply_cd(*take(KVX_QKEY_DIAGFETCHD), CD_HTTP_404);
    int checks = 0;
    // Each round asks hostexecd once, gets "busy" and then waits 600 data calls. The first 599
    // must return 1 and send nothing. The 600th ends the wait: after rounds one to three the next
    // call sends another check, after the fourth it returns 0. That makes 4 checks and 2400
    // waiting calls in all.
    for (int wait = 0; wait < 4; ++wait) {
        ASSERT_EQ(1, g.data());
        auto c = take(KVX_QKEY_HOSTEXECD);
        ASSERT_TRUE(c) << wait;
        ++checks;
        reply_ne(*c, NE_ERR_CORE_BUSY, "Save core - core dump is in progress");
        for (int call = 0; call < 599; ++call) ASSERT_EQ(1, g.data());
        EXPECT_FALSE(take(KVX_QKEY_HOSTEXECD, 10ms));
        if (wait < 3) {
            ASSERT_EQ(1, g.data());
        } else {
            EXPECT_EQ(0, g.data());
        }
    }
    EXPECT_EQ(4, checks);
    // The message joins skmd's own sentence and the text of the last reply from hostexecd, so that
    // text has to be kept through the final wait.
    EXPECT_STREQ("Retries completed and core is still not ready in Tarmo. Save core - core dump is in progress",
                 v->error_text);
    skmd_on_file_upload_end(1, 0, g.user);
    EXPECT_EQ("Failed", job_stat("Last_uploaded_core_status"));
    EXPECT_TRUE(logged("Error posting alarm core upload failure alarm"));

    // 35: corrupt.
    fake_upload &h = upload("7.core.4", "CoreFileUpload;file_name=/etc/crash/core.4;CaseID=7;auto=1;");
    file_upload *w = h.begin();
    ASSERT_EQ(1, h.data());
    // Unlike a core that isn't found, a corrupt one fails on the very next call, with no question
    // to hostexecd.
    reply_cd(*take(KVX_QKEY_DIAGFETCHD), CD_CORE_CORRUPT);
    EXPECT_EQ(0, h.data());
    EXPECT_STREQ(cd_ret_code_str(CD_CORE_CORRUPT), w->error_text);
    skmd_on_file_upload_end(1, 0, h.user);
    // One failure for each of core.2, core.3 and core.4, each counted once although they failed at
    // different steps.
    EXPECT_EQ(3u, pair(SKMD_STAT_CORE_FAILED));
}

// Builds the method element with one child that holds the given number of Dir elements. A null
// child leaves the method empty, and text replaces the first name only, so one bad entry can stand
// next to good ones. The caller owns the tree and wraps it in ae_xml_element_ptr.
ae_xml_element *listing_method(int elements, const char *child = "FilePaths", const char *text = nullptr) {
    ae_xml_element *method = ae_xml_element_new("FileListing", false);
    if (child == nullptr) return method;
    ae_xml_element *paths = ae_xml_element_new(child, false);
    for (int i = 0; i < elements; ++i) {
        ae_xml_element *e = ae_xml_element_new("Dir", false);
        const std::string name = text != nullptr && i == 0 ? text : "/etc/log/d" + std::to_string(i);
        ae_xml_element_append(e, ae_xml_text_new(name));
        ae_xml_element_append(paths, e);
    }
    ae_xml_element_append(method, paths);
    return method;
}

// Files of /tmp/skmd other than the buffer files and the job statistics.
std::vector<std::string> stray_files() {
    std::vector<std::string> out;
    kvx_test::run_result r = kvx_test::run({"/bin/ls", "-1", kvx_test::board("/tmp/skmd")}, {}, {}, 5000ms);
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("skmd_buf.", 0) != 0 && l != "skmd_job_stats" && !l.empty()) out.push_back(l);
    }
    return out;
}

TEST_F(SkmdPipeline, FileListingCommand) {
    ae_drm_soap_command_id id{"L1", "ops"};
    ae_drm_soap_command_status st{};
    ae_xml_element_ptr m(listing_method(3));
    // A return of 0 with the status "deferred" means the command was accepted and its real answer
    // follows later, once the task ends.
    ASSERT_EQ(0, skmd_soap_file_listing(m.get(), &id, &st));
    EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_DEFERRED, st.code);
    auto rq = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(rq);
    EXPECT_EQ(428u, rq->size());
    EXPECT_EQ(CD_RQST_GET_DIR_LISTING, rq->u32(28));
    EXPECT_EQ(3u, rq->u32(292));
    EXPECT_EQ(1048576u, rq->u32(424));
    // Two files serve each request: one with the directory names for diagfetchd to read, one for
    // its answer. skmd creates both before it sends, so the answer file exists while still empty.
    const std::string names = rq->text(164, 128), dest = rq->text(296, 128);
    EXPECT_EQ(0u, names.rfind("/tmp/skmd/skmd_src_file_list.", 0));
    EXPECT_EQ(0u, dest.rfind("/tmp/skmd/skmd_dst_file_list.", 0));
    // Names are written one per line. A name with a newline in it would read as two entries, and
    // the rows below expect such a name to be refused.
    EXPECT_EQ("/etc/log/d0\n/etc/log/d1\n/etc/log/d2\n", kvx_test::board_read(names).value_or("?"));
    EXPECT_TRUE(kvx_test::board_exists(dest));
    // The task keeps the command and user ids so that the deferred command can be answered long
    // after the caller's strings are gone.
    skmd_task *t = skmd_find_task(rq->u32(24));
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("L1", t->cmd_id);
    EXPECT_STREQ("ops", t->user_id);
    // Without the engine the upload request cannot be posted: the job fails, both files go.
    reply_cd(*rq, 0, 10);
    EXPECT_EQ("Failed", job_stat("Last_ran_Dir_listing_status"));
    EXPECT_EQ(std::vector<std::string>{}, stray_files());

    // No answer: each re-send (passes 360 and 720) names a new listing file, the earlier one
    // removed, so a copy of an earlier request can never fill the file the answer is read from.
    ASSERT_EQ(0, skmd_soap_file_listing(m.get(), &id, &st));
    rq = take(KVX_QKEY_DIAGFETCHD);
    ASSERT_TRUE(rq);
    std::vector<std::string> dests = {rq->text(296, 128)};
    // The queue is polled without waiting after every pass, so a re-send on any pass other than
    // 360 or 720 would be noticed.
    for (int pass = 1; pass <= 720; ++pass) {
        skmd_chk_task();
        if (auto again = take(KVX_QKEY_DIAGFETCHD, 0ms)) {
            EXPECT_TRUE(pass == 360 || pass == 720) << pass;
            EXPECT_FALSE(kvx_test::board_exists(dests.back())) << "the earlier listing file stays";
            dests.push_back(again->text(296, 128));
            EXPECT_TRUE(kvx_test::board_exists(dests.back()));
            EXPECT_EQ(0u, dests.back().rfind("/tmp/skmd/skmd_dst_file_list.", 0));
        }
    }
    ASSERT_EQ(3u, dests.size());
    EXPECT_NE(dests[0], dests[1]);
    EXPECT_NE(dests[1], dests[2]);
    EXPECT_NE(dests[0], dests[2]);
    skmd_task *resent = skmd_task_list();
    ASSERT_NE(nullptr, resent);
    // The job is released while the task still leads to it; after the reset that pointer could no
    // longer be reached. The check that follows shows that the names file and the latest listing
    // file are both gone.
    skmd_release_listing(static_cast<skmd_listing_job *>(resent->user_data));
    skmd_tasks_reset();
    EXPECT_EQ(std::vector<std::string>{}, stray_files());

    // A null reason marks a request that must be accepted. The limit lies between 99 and 100
    // names. A single bad name among two refuses the whole command, and an empty list has a text
    // of its own, different from a missing or unknown list element.
    struct row {
        int elements;
        const char *child, *text, *reason;
    } rows[] = {
        {99, "FilePaths", nullptr, nullptr},
        {100, "FilePaths", nullptr, "Error SKMD-113 - too many directories requested"},
        {0, nullptr, nullptr, "Error SKMD-110 - invalid request parameters"},
        {0, "Other", nullptr, "Error SKMD-110 - invalid request parameters"},
        {0, "FilePaths", nullptr, "Error SKMD-111 - no directory names received from BRC"},
        {2, "FilePaths", "/etc/log/../../etc", "Error SKMD-110 - invalid request parameters"},
        {2, "FilePaths", "/etc/log\nx", "Error SKMD-110 - invalid request parameters"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.elements) + (r.child ? r.child : "-"));
        ae_xml_element_ptr method(listing_method(r.elements, r.child, r.text));
        st = {};
        const int rc = skmd_soap_file_listing(method.get(), &id, &st);
        // The queue is read whatever the outcome, so a request sent for a refused command would be
        // caught here and not be mistaken for that of a later row.
        auto sent = take(KVX_QKEY_DIAGFETCHD, 50ms);
        if (r.reason == nullptr) {
            EXPECT_EQ(0, rc);
            ASSERT_TRUE(sent);
            EXPECT_EQ(static_cast<uint32_t>(r.elements), sent->u32(292));
            skmd_task *job_task = skmd_find_task(sent->u32(24));
            ASSERT_NE(nullptr, job_task);
            skmd_release_listing(static_cast<skmd_listing_job *>(job_task->user_data));
            skmd_tasks_reset();
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_FALSE(sent);
            EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_FAILED, st.code);
            EXPECT_STREQ(r.reason, st.reason);
        }
        EXPECT_EQ(std::vector<std::string>{}, stray_files());
    }
    // Ids that do not fit fail before any file or request; policy off likewise.
    const std::string long_id(100, 'c');
    ae_drm_soap_command_id bad{long_id.c_str(), "ops"};
    ae_xml_element_ptr method(listing_method(1));
    EXPECT_EQ(-1, skmd_soap_file_listing(method.get(), &bad, &st));
    EXPECT_STREQ("Error SKMD-104 - file name too long", st.reason);
    bad = {"c", long_id.c_str()};
    EXPECT_EQ(-1, skmd_soap_file_listing(method.get(), &bad, &st));
    EXPECT_STREQ("Error SKMD-105 - file name too long", st.reason);
    skmd_get_config()->policy_enabled = 0;
    EXPECT_EQ(-1, skmd_soap_file_listing(method.get(), &id, &st));
    EXPECT_STREQ("Remote Support Policy is disabled", st.reason);
    EXPECT_FALSE(take(KVX_QKEY_DIAGFETCHD, 50ms));
    EXPECT_EQ(std::vector<std::string>{}, stray_files());
}

TEST_F(SkmdPipeline, TeloCommand) {
    ae_drm_soap_command_id id{"T1", "ops"};
    ae_drm_soap_command_status st{};
    ASSERT_EQ(0, skmd_soap_telodesk(&id, &st));
    EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_DEFERRED, st.code);
    EXPECT_EQ("In-progress", job_stat("Last_ran_TELO_status"));
    auto rq = take(KVX_QKEY_HOSTEXECD);
    ASSERT_TRUE(rq);
    // The same layout as the core check: 173 bytes plus the 22 characters of the text give 195.
    EXPECT_EQ(195u, rq->size());
    EXPECT_EQ(static_cast<uint32_t>(NE_CMD_TRIGGER_TELO), rq->u32(28));
    EXPECT_EQ(static_cast<uint32_t>(NE_MSG_REQUEST), rq->u32(24));
    EXPECT_EQ(22u, rq->u32(36));
    EXPECT_EQ("Skelmar triggered TELO", rq->text(172, 23));
    skmd_task *t = skmd_find_task(rq->u32(20));
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("T1", t->cmd_id);
    ASSERT_EQ(0, reply_ne(*rq, NE_OK));
    EXPECT_EQ(1u, pair(SKMD_STAT_TELO_OK));
    EXPECT_EQ("Success", job_stat("Last_ran_TELO_status"));

    // No answer: re-sent on passes 360 and 720.
    ASSERT_EQ(0, skmd_soap_telodesk(&id, &st));
    ASSERT_TRUE(take(KVX_QKEY_HOSTEXECD));
    // The command is sent once and then again on passes 360 and 720. The third time-out, on pass
    // 1080, ends the job as failed, so there are two retries and one failure.
    for (int pass = 1; pass <= 1080; ++pass) {
        skmd_chk_task();
        const bool resent = take(KVX_QKEY_HOSTEXECD, 0ms).has_value();
        EXPECT_EQ(pass == 360 || pass == 720, resent) << pass;
    }
    EXPECT_EQ(1u, pair(SKMD_STAT_TELO_FAILED));
    EXPECT_EQ(2u, pair(SKMD_STAT_TASKS_RETRIED));

    skmd_get_config()->policy_enabled = 0;
    EXPECT_EQ(-1, skmd_soap_telodesk(&id, &st));
    EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_FAILED, st.code);
    EXPECT_STREQ("Remote Support Policy is disabled", st.reason);
    EXPECT_FALSE(take(KVX_QKEY_HOSTEXECD, 50ms));
    // A command refused by the policy sends nothing but is still recorded as the last run, with
    // the status "Failed".
    EXPECT_EQ("Failed", job_stat("Last_ran_TELO_status"));
    skmd_get_config()->policy_enabled = 1;
    const std::string long_id(100, 'c');
    ae_drm_soap_command_id bad{long_id.c_str(), "ops"};
    EXPECT_EQ(-1, skmd_soap_telodesk(&bad, &st));
    EXPECT_STREQ("Error SKMD-104 - file name too long", st.reason);
    EXPECT_FALSE(take(KVX_QKEY_HOSTEXECD, 50ms));
}

TEST_F(SkmdPipeline, CoreCommandChecks) {
    // Every row must fail. The values end up in a parameter string whose fields are divided by
    // semicolons, such as "CaseID=9;auto=0;", so a semicolon within a name or case id would read
    // as a further field. A null name is reported as an empty one.
    struct row {
        const char *name, *case_id, *automatic, *reason;
    } rows[] = {
        {"/etc/crash/core.0", "2003", "2", "Invalid auto flag (2)"},
        {"/etc/crash/core.0", "2003", "1x", "Invalid auto flag (1x)"},
        {"/etc/crash/core.0", "123456789012345678901234", "1", "Invalid Case ID (123456789012345678901234) "},
        {"/etc/crash/core.0", "1;auto=1", "0", "Invalid Case ID (1;auto=1) "},
        {"/etc/crash/core.0", "", "0", "Invalid Case ID () "},
        {"/etc/crash/../log/x", "5", "0", "Invalid Core name (/etc/crash/../log/x) "},
        {"/etc/crash/c;auto=0", "5", "0", "Invalid Core name (/etc/crash/c;auto=0) "},
        {nullptr, "5", "0", "Invalid Core name () "},
        // Without the engine the request is refused: its text is the reason.
        {"/etc/crash/core.0", "2003", "1", "Could not post core file uload request. ("},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        ae_drm_soap_command_status st{};
        EXPECT_EQ(-1, skm_pro_core(0, 0, r.name, r.case_id, r.automatic, &st));
        EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_FAILED, st.code);
        ASSERT_NE(nullptr, st.reason);
        // Only the start of the text is compared, because in the last row the engine's own error
        // text follows the bracket.
        EXPECT_EQ(0u, std::string(st.reason).rfind(r.reason, 0)) << st.reason;
    }
    EXPECT_EQ(0u, pair(SKMD_STAT_UPLOAD_REQUESTS));
    EXPECT_TRUE(logged("Error posting alarm core upload failure alarm"));
    char name[128], error[SKMD_ERROR_TEXT];
    // The directory and the spaces after it are cut off, and what remains is returned as the name.
    // The output buffer must have room for it.
    EXPECT_EQ(0, skmd_check_core_name("/etc/crash/  core.7", name, sizeof name, error));
    EXPECT_STREQ("core.7", name);
}

}  // namespace

// ---------------------------------------------------------------- hostile peers

// What a hostile peer or a full disk was seen to do to skmd, one row each: what was done and what
// must hold afterwards. Each row starts from an empty task table and empty queues.
class SkmdHostile : public SkmdPipeline {
protected:
    void SetUp() override {
        SkmdPipeline::SetUp();
        skmd_set_log_mode(3);  // as the daemon runs: per-task debug lines would drown the capture
        skmd_msgq_init();
        skmd_job_stats_reset();
    }
    void TearDown() override {
        skmd_job_stats_reset();
        SkmdPipeline::TearDown();
    }
    // Empties a queue without waiting and stops at the first time nothing is there.
    static void drain(int key) {
        while (kvx_test::raw_recv(key, 0ms, 0, 8192)) {
        }
    }
    // Live tasks and whether any two of them share an id they were sent under.
    static size_t live_tasks(bool *shared) {
        std::set<uint32_t> ids;
        size_t n = 0, held = 0;
        for (skmd_task *t = skmd_task_list(); t != nullptr; t = t->next, ++n) {
            for (uint32_t i = 0; i < t->sent_count; ++i, ++held) ids.insert(t->sent_ids[i]);
        }
        *shared = ids.size() != held;
        return n;
    }
    // The texts of the captured lines that hold needle, in order.
    static std::vector<std::string> texts_with(const std::string &needle) {
        std::vector<std::string> out;
        for (const auto &l : kvx_test::syslog_lines())
            if (l.text.find(needle) != std::string::npos) out.push_back(l.text);
        return out;
    }
    // A line counts once even if it holds several of the needles, so the result is a number of
    // lines and can be held against a limit.
    static size_t lines_with(std::initializer_list<const char *> needles) {
        size_t n = 0;
        for (const auto &l : kvx_test::syslog_lines()) {
            for (const char *needle : needles) {
                if (l.text.find(needle) != std::string::npos) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    }
};

// The seq of the next health-check answer on vitald's key, 0 when none.
uint32_t answered_seq() {
    auto reply = vitald_reply();
    return reply ? static_cast<uint32_t>(reply->first.seq) : 0u;
}

TEST_F(SkmdHostile, Table) {
    ae_drm_soap_command_status st{};
    // The status is cleared on each call, so a reason left by an earlier command can't pass for
    // that of this one. The id only points to the caller's string, which lives until the call
    // returns.
    auto telo = [&st](const std::string &cmd) {
        ae_drm_soap_command_id id{cmd.c_str(), "ops"};
        st = {};
        return skmd_soap_telodesk(&id, &st);
    };
    struct row {
        const char *attack;
        std::function<void()> run;
    };
    const row rows[] = {
        {"950 report triggers in one answer, hostexecd reads and never answers", [&] {
             std::set<uint32_t> seqs;
             int started = 0;
             // hostexecd's queue is emptied after every command, so it never fills and the ids are
             // what runs out. They go from 101 to 1000, which makes 900: commands 1 to 900 start
             // and the last 50 are refused.
             for (int i = 1; i <= 950; ++i) {
                 if (telo("T" + std::to_string(i)) == 0) {
                     ++started;
                     EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_DEFERRED, st.code);
                 } else {
                     EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_FAILED, st.code) << i;
                     EXPECT_STREQ(SKMD_TEXT_NO_TASK_ID, st.reason) << i;
                 }
                 while (auto rq = take(KVX_QKEY_HOSTEXECD, 0ms)) seqs.insert(rq->u32(20));
             }
             EXPECT_EQ(900, started);
             EXPECT_EQ(900u, seqs.size()) << "every trigger went out under an id of its own";
             EXPECT_EQ(101u, *seqs.begin());
             EXPECT_EQ(1000u, *seqs.rbegin());
             // Starts as true so that the expected false must really come from live_tasks.
             bool shared = true;
             EXPECT_EQ(900u, live_tasks(&shared));
             EXPECT_FALSE(shared);
             EXPECT_EQ(50u, skmd_task_ids_refused());
             EXPECT_EQ(50u, pair(SKMD_STAT_TELO_FAILED));
             // Each line of a refusal comes for the first few only, as it stands.
             const std::string refusal = "Could not create new task for getting file stats\n";
             const std::string reason = std::string(SKMD_TEXT_NO_TASK_ID) + "\n";
             EXPECT_EQ(KVX_LOG_WINDOW_LINES, lines_with({"No free task id"}));
             EXPECT_EQ(std::vector<std::string>(KVX_LOG_WINDOW_LINES, refusal), texts_with("Could not create new task"));
             EXPECT_EQ(std::vector<std::string>(KVX_LOG_WINDOW_LINES, reason), texts_with(SKMD_TEXT_NO_TASK_ID));
             // A quiet minute on: the next refusal is written as it stands, after the count of
             // those left out.
             skmd_test::advance({KVX_LOG_WINDOW_MS / 1000 + 1, 0});
             kvx_test::syslog_clear();
             EXPECT_NE(0, telo("T950b"));
             const std::string left = std::to_string(50 - KVX_LOG_WINDOW_LINES) + " more like the next were left out\n";
             auto last = texts_with("");
             // The engine is not running here: the alarm of each failed command is not posted, a
             // line limited the same way (its text is looked at elsewhere).
             EXPECT_EQ(1u, std::erase_if(last, [](const std::string &t) { return t.rfind("Error posting alarm", 0) == 0; }));
             // Each kind of line keeps its own count of omitted ones and writes it just before its
             // next line. The last entry has nothing after it because it belongs to the alarm line
             // erased above. The 51 is the 50 earlier refusals plus T950b.
             EXPECT_EQ((std::vector<std::string>{left, "No free task id: all 900 ids are held by outstanding requests (51 refused)\n",
                                                 left, refusal, left, reason, left}),
                       last);
             // A reply finds its own task, and its id serves the next command.
             skmd_task *t500 = nullptr;
             for (skmd_task *t = skmd_task_list(); t != nullptr; t = t->next) {
                 if (std::strcmp(t->cmd_id, "T500") == 0) t500 = t;
             }
             ASSERT_NE(nullptr, t500);
             const uint32_t id = t500->id;
             // The real request was consumed in the loop above, so one is put together with just
             // the fields reply_ne reads: type, pid and sender key in the header, the id at offset
             // 20 and the command at offset 28.
             request rq;
             rq.rec.assign(sizeof(ne_msg), 0);
             reinterpret_cast<be32 *>(rq.rec.data() + 20)->set(id);
             reinterpret_cast<be32 *>(rq.rec.data() + 28)->set(NE_CMD_TRIGGER_TELO);
             reinterpret_cast<be32 *>(rq.rec.data() + 4)->set(KVX_MSG_TYPE_NE);
             reinterpret_cast<be32 *>(rq.rec.data() + 8)->set(static_cast<uint32_t>(getpid()));
             reinterpret_cast<be32 *>(rq.rec.data() + 12)->set(KVX_QKEY_SKMD);
             EXPECT_EQ(0, reply_ne(rq, NE_OK));
             EXPECT_EQ(1u, pair(SKMD_STAT_TELO_OK));
             // This pass lets the finished task go so that its id is free again; it is the only
             // free one, so T951 must get it. It also makes the other 899 tasks one pass older
             // than T951, which the time-out check below relies on.
             skmd_chk_task();
             EXPECT_EQ(0, telo("T951"));
             auto sent = take(KVX_QKEY_HOSTEXECD);
             ASSERT_TRUE(sent);
             EXPECT_EQ(id, sent->u32(20));
             // At their time-out no id is free for a re-send: each job ends failed, none is
             // asked for under an id another task holds. T951, a pass younger, finds ids free.
             for (int pass = 0; pass < 359; ++pass) skmd_chk_task();
             EXPECT_FALSE(take(KVX_QKEY_HOSTEXECD, 0ms)) << "re-sent under an id in use";
             EXPECT_EQ(1u, live_tasks(&shared));
             // The 50 refused at first, T950b, and the 899 tasks that timed out make 950. T500 was
             // answered, and T951 has still one pass to go.
             EXPECT_EQ(950u, pair(SKMD_STAT_TELO_FAILED)) << "T950b among them";
             skmd_chk_task();
             auto again = take(KVX_QKEY_HOSTEXECD);
             ASSERT_TRUE(again);
             EXPECT_NE(id, again->u32(20));
         }},
        {"950 directory listings, diagfetchd reads and never answers", [&] {
             int started = 0;
             for (int i = 1; i <= 950; ++i) {
                 ae_drm_soap_command_id id{"L", "ops"};
                 ae_xml_element_ptr m(listing_method(1));
                 st = {};
                 if (skmd_soap_file_listing(m.get(), &id, &st) == 0) {
                     ++started;
                 } else {
                     EXPECT_STREQ(SKMD_TEXT_NO_TASK_ID, st.reason) << i;
                 }
                 // Read after every command, as in the row above, so that a full queue can't be
                 // the cause of a refusal.
                 drain(KVX_QKEY_DIAGFETCHD);
             }
             EXPECT_EQ(900, started);
             EXPECT_EQ(1800u, stray_files().size()) << "two files per live listing, none of a refused one";
             // Their time-outs end the jobs and take the files with them.
             for (int pass = 0; pass < 1080; ++pass) {
                 skmd_chk_task();
                 drain(KVX_QKEY_DIAGFETCHD);
             }
             EXPECT_EQ(nullptr, skmd_task_list());
             EXPECT_EQ(std::vector<std::string>{}, stray_files());
         }},
        {"key 26 filled with 0-15-byte, 6-byte foreign-priority and 6000-byte messages", [&] {
             const size_t sent = fill_with_junk(KVX_QKEY_SKMD);
             std::vector<unsigned char> junk(16, 0x41);
             skmd_cmd hc = health_check();
             hc.seq = 31;
             // This send is meant to fail: it proves that the queue is full, so the pass below
             // really has to clear a full queue.
             EXPECT_FALSE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &hc, SKM_CMD_LEN_REQUEST)) << "the queue is full";
             ASSERT_GT(sent, 1000u);
             const unsigned long dropped = skmd_msg_dropped();
             EXPECT_EQ(0, skmd_chk_msg());
             EXPECT_EQ(dropped + sent, skmd_msg_dropped()) << "one pass took every message of the full queue";
             EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD));
             // A health check behind more junk is answered on the pass that reaches it.
             for (size_t i = 0; i < 500; ++i) kvx_test::raw_send(KVX_QKEY_SKMD, 1, junk.data(), i % 16);
             ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &hc, SKM_CMD_LEN_REQUEST));
             hc.seq = 32;
             ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &hc, SKM_CMD_LEN_REQUEST));
             EXPECT_EQ(0, skmd_chk_msg());
             EXPECT_EQ(31u, answered_seq());
             EXPECT_EQ(32u, answered_seq()) << "both checks answered in the pass that took them";
             EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD));
             // The most messages a queue holds: empty ones, as many as its byte limit.
             size_t empty = 0;
             while (kvx_test::raw_send(KVX_QKEY_SKMD, 1, junk.data(), 0)) ++empty;
             EXPECT_GE(empty, 16384u);
             const unsigned long before = skmd_msg_dropped();
             EXPECT_EQ(0, skmd_chk_msg());
             EXPECT_EQ(before + empty, skmd_msg_dropped());
             // The three batches add up to many thousands of dropped messages, yet together they
             // may leave no more than 30 lines in the log.
             EXPECT_LE(lines_with({"shorter than", "dropped a message", "Dropping", "Invalid message type"}), 30u);
         }},
        {"forged diagfetchd and hostexecd replies for tasks that do not exist", [&] {
             request rq;
             rq.rec.assign(sizeof(cd_msg), 0);
             reinterpret_cast<be32 *>(rq.rec.data() + 28)->set(CD_RQST_GET_FILE_STATS);
             // The ids run well past the range skmd gives out, so ids it could have used are
             // covered too. No task is alive in this row, so none of the replies can find one. The
             // loop stops early if the queue fills up.
             for (uint32_t id = 0; id < 3000; ++id) {
                 auto m = cd_request<cd_file_stats_reply>(CD_RQST_GET_FILE_STATS, id, KVX_QKEY_DIAGFETCHD,
                                                          getpid());
                 m.msg.kind = CD_MSG_KIND_REPLY;
                 if (!kvx_test::raw_send_record(KVX_QKEY_SKMD, &m, sizeof m)) break;
             }
             skmd_cmd hc = health_check();
             hc.seq = 33;
             // If the replies have filled the queue, one pass empties it and the health check is
             // sent again. Either way the check is the last message, and the next pass has to
             // answer it.
             if (!kvx_test::raw_send_record(KVX_QKEY_SKMD, &hc, SKM_CMD_LEN_REQUEST)) {
                 EXPECT_EQ(0, skmd_chk_msg());
                 ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &hc, SKM_CMD_LEN_REQUEST));
             }
             EXPECT_EQ(0, skmd_chk_msg());
             EXPECT_EQ(33u, answered_seq());
             EXPECT_LE(lines_with({"Could not get task details", "more like the next were left out"}), 12u);
         }},
        {"1500 report triggers while nobody reads key 25", [&] {
             std::vector<unsigned char> filler(1000, 0);
             // Large messages fill the queue first, then one-byte messages take up the rest, so
             // that not even a small request fits.
             while (kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, filler.data(), filler.size())) {
             }
             while (kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, filler.data(), 1)) {
             }
             skmd_test::sleeps.clear();
             const unsigned long refused = skmd_snd_refused();
             int failed = 0;
             for (int i = 0; i < 1500; ++i) failed += telo("F" + std::to_string(i)) != 0 ? 1 : 0;
             EXPECT_EQ(1500, failed);
             // Adds up the sleeps recorded by the fake clock. No real time passes, so the sum is
             // exactly what skmd asked to wait.
             auto slept_ms = [] {
                 long long ms = 0;
                 for (const auto &t : skmd_test::sleeps) ms += t.tv_sec * 1000LL + t.tv_nsec / 1000000;
                 return ms;
             };
             EXPECT_EQ(KVX_REPLY_WAIT_MS, slept_ms()) << "one wait in the pass, not one per send";
             // There are 900 task ids, so the 1500 commands lead to 900 sends. The first one waits
             // the full time, and the other 899 are refused without waiting.
             EXPECT_EQ(899u, skmd_snd_refused() - refused) << "the other sends failed at once";
             EXPECT_LE(lines_with({"Could not send message"}), 1u);
             // A key that stayed full through a whole wait is tried without waiting for a minute;
             // once hostexecd reads again, triggers go out.
             skmd_chk_task();
             // A wait is allowed once per pass, so a new pass has to begin before the next send
             // can show whether the full key is remembered. The total of the sleeps must not grow,
             // neither now nor after the queue has been emptied.
             skmd_snd_new_pass();
             EXPECT_NE(0, telo("F1500"));
             EXPECT_EQ(KVX_REPLY_WAIT_MS, slept_ms());
             drain(KVX_QKEY_HOSTEXECD);
             skmd_chk_task();
             skmd_snd_new_pass();
             EXPECT_EQ(0, telo("F1501"));
             EXPECT_TRUE(take(KVX_QKEY_HOSTEXECD));
             EXPECT_EQ(KVX_REPLY_WAIT_MS, slept_ms());
         }},
        {"1500 report triggers in one engine run while hostexecd reads one message a second", [&] {
             std::vector<unsigned char> filler(1000, 0);
             while (kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, filler.data(), filler.size())) {
             }
             while (kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, filler.data(), 1)) {
             }
             // A key left stuck by an earlier row is tried without waiting for a minute.
             skmd_test::advance({KVX_STUCK_KEY_MS / 1000 + 1, 0});
             // The reader frees one message for each second skmd sleeps.
             static long long slept_ms, since_read_ms;
             // These must be static because the sleep hook is a lambda without captures. They are
             // set to zero by assignment, since a static initialiser would run only once.
             slept_ms = since_read_ms = 0;
             static kvx_clock_ops slow_reader = skmd_test::clock_ops;
             slow_reader.sleep_for = [](const struct timespec *req, struct timespec *rem) {
                 const long long ms = req->tv_sec * 1000LL + req->tv_nsec / 1000000;
                 slept_ms += ms;
                 since_read_ms += ms;
                 // One message is freed when the sleeps since the last read reach a second, and
                 // the count then starts again from 0. With sleeps of 400 ms the read comes on the
                 // third, at 1200 ms. The sleep is still passed on to the fake clock.
                 if (since_read_ms >= 1000) {
                     since_read_ms = 0;
                     kvx_test::raw_recv(KVX_QKEY_HOSTEXECD, 0ms, 0, 8192);
                 }
                 return skmd_test::clock_sleep(req, rem);
             };
             kvx_clock_install(&slow_reader);
             skmd_set_job_stat("Last_ran_TELO_status", "Before");
             // While the statistics are held, new values are kept back from the file, so 1500
             // commands don't rewrite it 1500 times. The file still says "Before" after the run
             // and gets the last values on release, which returns 0 when none is left unwritten.
             skmd_job_stats_hold();
             int started = 0;
             for (int i = 0; i < 1500; ++i) started += telo("S" + std::to_string(i)) == 0 ? 1 : 0;
             kvx_clock_install(&skmd_test::clock_ops);
             EXPECT_GE(started, 1);
             EXPECT_LE(slept_ms, KVX_REPLY_WAIT_MS) << "one wait in the run, however the reader frees room";
             EXPECT_EQ(static_cast<uint32_t>(1500 - started), pair(SKMD_STAT_TELO_FAILED));
             // Each line as it stands, a few times a minute.
             for (const std::string line : {"Internal error SKMD-210 - message send failed", "Could not send msg ",
                                            "Internal error SKMD-260 - task creation failed"}) {
                 const auto texts = texts_with(line);
                 // Counts only lines that are exactly this text with its newline, so a line with
                 // anything added would not count. Each must show up at least once and at most
                 // five times.
                 const auto n = std::count(texts.begin(), texts.end(), line + "\n");
                 EXPECT_GE(n, 1) << line;
                 EXPECT_LE(n, 5) << line;
             }
             EXPECT_EQ("Before", job_stat("Last_ran_TELO_status")) << "no rewrite of the file per command";
             EXPECT_EQ(0u, skmd_job_stats_release());
             EXPECT_EQ("Failed", job_stat("Last_ran_TELO_status"));
             EXPECT_NE("", job_stat("Last_ran_TELO_completion_time"));
             EXPECT_NE("", job_stat("Last_ran_TELO_start_time"));
         }},
        {"a buffer file replaced by a link, a FIFO or a directory", [&] {
             kvx_test::board_write("/tmp/secret", "not for the server");
             const char *board_buf = skmd_buf_file_name(1);
             ASSERT_NE(nullptr, board_buf);
             const std::string buf = kvx_test::board(board_buf);
             // The name has to be free before each replacement, as symlink, mkfifo and mkdir all
             // fail on an existing path.
             unlink(buf.c_str());
             ASSERT_EQ(0, symlink(kvx_test::board("/tmp/secret").c_str(), buf.c_str()));
             EXPECT_EQ(-1, skmd_file_open(board_buf, O_RDONLY));
             unlink(buf.c_str());
             ASSERT_EQ(0, mkfifo(buf.c_str(), 0600));
             // Opening a FIFO for reading normally blocks until a writer appears. There is none
             // here, so an open that waited would hang the test.
             EXPECT_EQ(-1, skmd_file_open(board_buf, O_RDONLY)) << "refused without waiting for a writer";
             unlink(buf.c_str());
             ASSERT_EQ(0, mkdir(buf.c_str(), 0700));
             // A directory can be opened read-only by the system call itself, so it takes a check
             // of the file type to refuse it.
             EXPECT_EQ(-1, skmd_file_open(board_buf, O_RDONLY));
             rmdir(buf.c_str());
             kvx_test::board_write(board_buf, "chunk");
             const int fd = skmd_file_open(board_buf, O_RDONLY);
             ASSERT_GE(fd, 0);
             char data[8] = {};
             EXPECT_EQ(5, skmd_file_read(fd, data, sizeof data)) << "a regular file reads as before (blocking mode)";
             close(fd);
         }},
        {"/tmp/skmd full when a core job ends", [&] {
             const std::string dir = kvx_test::board("/tmp/skmd");
             // Puts a 64 KiB file system over the directory, which needs the right to mount and
             // hides the files already there. It stays until the umount at the end of the row, so
             // a failed ASSERT in between would leave it mounted for what follows.
             ASSERT_EQ(0, mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k")) << std::strerror(errno);
             skmd_core_start("core.1");
             EXPECT_EQ("In-progress", job_stat("Last_uploaded_core_status"));
             {
                 std::ofstream fill(dir + "/filler");
                 const std::string block(4096, 'f');
                 // Up to 64 blocks of 4096 bytes, 256 KiB, are four times what fits. The loop ends
                 // as soon as a flushed write fails, which means the disk is full.
                 for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
             }
             kvx_test::syslog_clear();
             skmd_core_end(SKMD_JOB_FAILED, "core.1", "Internal error - file write failed");
             EXPECT_EQ("In-progress", job_stat("Last_uploaded_core_status")) << "the disk is full";
             // Two values wait to be written, the status and the completion time. They must
             // survive 100 failed tries and reach the file later.
             EXPECT_EQ(2u, skmd_job_stats_pending());
             for (int pass = 0; pass < 100; ++pass) skmd_job_stats_retry();
             EXPECT_EQ(2u, skmd_job_stats_pending());
             EXPECT_LE(lines_with({"error writing", "Could not create tempfile"}), 30u) << "the tries thin out";
             unlink((dir + "/filler").c_str());
             int passes = 0;
             // The tries have become rarer by now, so the first pass after space is freed may not
             // write at once. Both values must still be in the file within 16 passes.
             while (skmd_job_stats_pending() != 0 && passes < 20) {
                 skmd_job_stats_retry();
                 ++passes;
             }
             EXPECT_LE(passes, 16);
             EXPECT_EQ("Failed", job_stat("Last_uploaded_core_status"));
             EXPECT_NE("", job_stat("Last_uploaded_core_completion_time"));
             EXPECT_NE("<missing>", job_stat("Last_uploaded_core_completion_time"));
             ASSERT_EQ(0, umount(dir.c_str()));
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.attack);
        // The order of the rows still matters a little: the fake clock runs on from row to row,
        // and a key found stuck stays marked, which is why one row moves the clock forward first.
        // The log limits are restarted so that each row has its full allowance of lines.
        skmd_tasks_reset();
        skmd_snd_new_pass();
        for (int key : {KVX_QKEY_SKMD, KVX_QKEY_HOSTEXECD, KVX_QKEY_DIAGFETCHD, KVX_QKEY_VITALD}) drain(key);
        skmd_get_stats() = skmd_stats{};
        kvx_test::syslog_clear();
        kvx_log_limits_restart();
        r.run();
    }
}
