// Replies kept after a reply wait without room: tried again without waiting on later passes,
// delivered once the key has room, dropped and counted a minute after they were kept. The clock
// is a fake that moves only when the code sleeps or the test moves it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <endian.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <chrono>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_queue.h"
#include "common/kvx_reply_keep.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

long long fake_ms = 0;
long long slept_ms = 0;
const kvx_clock_ops kFakeClock = {
    [](struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); },
    [](struct timespec *ts) {
        ts->tv_sec = static_cast<time_t>(fake_ms / 1000);
        ts->tv_nsec = static_cast<long>(fake_ms % 1000) * 1000000L;
        return 0;
    },
    [](const struct timespec *req, struct timespec *) {
        const long long ms = req->tv_sec * 1000LL + req->tv_nsec / 1000000;
        fake_ms += ms;
        slept_ms += ms;
        return 0;
    },
    [](const struct timespec *) {
        errno = EPERM;
        return -1;
    },
};

// A 100-byte reply (96 bytes after the priority word) told apart by its pid word.
std::vector<unsigned char> reply(int32_t pid) {
    std::vector<unsigned char> rec(100);
    for (size_t i = sizeof(kvx_hdr); i < rec.size(); ++i) rec[i] = static_cast<unsigned char>(i * 3 + pid);
    auto *h = reinterpret_cast<kvx_hdr *>(rec.data());
    h->priority = 1;
    h->type = KVX_MSG_TYPE_CD;
    h->pid = pid;
    h->sender_key = KVX_QKEY_DIAGFETCHD;
    h->size = static_cast<uint32_t>(rec.size() - 4);
    return rec;
}

class KeptReplies : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_clock_install(&kFakeClock);
        fake_ms = 5000000;
        slept_ms = 0;
    }
    void TearDown() override { kvx_clock_install(nullptr); }

    // The key's queue made to hold one 96-byte message, and filled with one.
    static void fill(int key) {
        kvx_flushmsgq(key);
        ASSERT_EQ(0, kvx_setq_qbytes(kvx_getqid(key, 0), 100));
        const std::vector<unsigned char> junk(96, 0x5a);
        ASSERT_TRUE(kvx_test::raw_send(key, 1, junk.data(), junk.size()));
    }
    // Takes the key's next message off: its pid word, -1 for the junk, 0 when none waited.
    static int32_t take(int key) {
        auto got = kvx_test::raw_recv(key, 0ms);
        if (!got) return 0;
        if (got->body.size() == 96 && got->body[0] == 0x5a) return -1;
        int32_t pid = 0;
        std::memcpy(&pid, got->body.data() + 4, sizeof pid);
        pid = static_cast<int32_t>(be32toh(static_cast<uint32_t>(pid)));
        const auto want = reply(pid);
        EXPECT_EQ(0, std::memcmp(got->body.data(), want.data() + 4, 96)) << "the reply's bytes as they were kept";
        return pid;
    }

    kvx_reply_keeper k;
};

// A reply that waited its whole wait on skmd's full key is kept, not lost; each later try costs no
// wait while the key stays full, and once it has room the reply arrives whole. A second reply to
// the key while the first is kept waits no second wait and is kept behind it.
TEST_F(KeptReplies, AKeptReplyArrivesOnceTheKeyHasRoom) {
    fill(KVX_QKEY_SKMD);
    const auto first = reply(101), second = reply(102);
    EXPECT_EQ(1, kvx_send_reply_or_keep(k, KVX_QKEY_SKMD, first.data(), nullptr));
    EXPECT_GE(slept_ms, KVX_REPLY_WAIT_MS) << "the reply wait came first";
    EXPECT_LE(slept_ms, KVX_REPLY_WAIT_MS + 2 * KVX_SEND_SLICE_MS);
    slept_ms = 0;
    EXPECT_EQ(1, kvx_send_reply_or_keep(k, KVX_QKEY_SKMD, second.data(), nullptr));
    EXPECT_EQ(0, slept_ms) << "the key stayed full through a whole wait: one try";
    EXPECT_EQ(2, kvx_kept_replies(k));
    EXPECT_EQ(2u, k.kept);

    for (int pass = 0; pass < 300; ++pass) {  // 30 s of passes while the key stays full
        fake_ms += KVX_KEPT_RETRY_MS;
        ASSERT_EQ(0, kvx_retry_kept_replies(k));
    }
    EXPECT_EQ(0, slept_ms) << "a try never waits";
    EXPECT_EQ(2, kvx_kept_replies(k));

    // Room for one: the older reply goes first, the other waits for the next pass.
    EXPECT_EQ(-1, take(KVX_QKEY_SKMD));
    EXPECT_EQ(0, kvx_retry_kept_replies(k));
    EXPECT_EQ(1, kvx_kept_replies(k));
    EXPECT_EQ(101, take(KVX_QKEY_SKMD));
    EXPECT_EQ(0, kvx_retry_kept_replies(k));
    EXPECT_EQ(102, take(KVX_QKEY_SKMD));
    EXPECT_EQ(0, kvx_kept_replies(k));
    EXPECT_EQ(2u, k.late);
    EXPECT_EQ(0u, k.dropped);

    // The key had room again: the next reply gets the whole wait once more.
    fill(KVX_QKEY_SKMD);
    slept_ms = 0;
    EXPECT_EQ(1, kvx_send_reply_or_keep(k, KVX_QKEY_SKMD, first.data(), nullptr));
    EXPECT_GE(slept_ms, KVX_REPLY_WAIT_MS);
}

// A kept reply is tried for a minute from the moment it was kept, then dropped and counted; a
// reply whose queue was removed goes to the key's queue of now. One key full does not hold
// another's replies.
TEST_F(KeptReplies, AReplyWithoutRoomForAMinuteIsDroppedAndCounted) {
    fill(KVX_QKEY_SKMD);
    fill(KVX_QKEY_VITALD);
    const auto to_skmd = reply(201), to_vitald = reply(202);
    ASSERT_EQ(1, kvx_send_reply_or_keep(k, KVX_QKEY_SKMD, to_skmd.data(), nullptr));
    ASSERT_EQ(1, kvx_send_reply_or_keep(k, KVX_QKEY_VITALD, to_vitald.data(), nullptr));
    const long long kept_at = fake_ms;  // the vitald reply was kept last
    EXPECT_EQ(-1, take(KVX_QKEY_VITALD));
    EXPECT_EQ(0, kvx_retry_kept_replies(k));
    EXPECT_EQ(202, take(KVX_QKEY_VITALD)) << "skmd's full key held vitald's reply";
    ASSERT_EQ(1, kvx_kept_replies(k));

    fake_ms = kept_at + KVX_KEEP_REPLY_MS - KVX_REPLY_WAIT_MS - 1;
    EXPECT_EQ(0, kvx_retry_kept_replies(k)) << "within its minute";
    fake_ms = kept_at + KVX_KEEP_REPLY_MS;
    EXPECT_EQ(1, kvx_retry_kept_replies(k));
    EXPECT_EQ(0, kvx_kept_replies(k));
    EXPECT_EQ(1u, k.dropped);
    EXPECT_EQ(-1, take(KVX_QKEY_SKMD)) << "only the junk was on the key";
    EXPECT_EQ(0, take(KVX_QKEY_SKMD));

    // A queue removed while its reply is kept (its daemon started again): the reply goes to the
    // key's queue of now.
    fill(KVX_QKEY_VITALD);
    fake_ms += KVX_STUCK_KEY_MS;
    ASSERT_EQ(1, kvx_send_reply_or_keep(k, KVX_QKEY_VITALD, to_vitald.data(), nullptr));
    ASSERT_EQ(0, msgctl(kvx_getqid(KVX_QKEY_VITALD, 0), IPC_RMID, nullptr));
    EXPECT_EQ(0, kvx_retry_kept_replies(k));
    EXPECT_EQ(0, kvx_kept_replies(k));
    EXPECT_EQ(1u, k.dropped);
    EXPECT_EQ(202, take(KVX_QKEY_VITALD));
}

// Only a reply that a module daemon waits for is kept, and only a few: a full key of a tool or one
// nobody reads gets one try as before, a stopping sender keeps nothing, and a reply past the last
// slot is dropped and counted at once.
TEST_F(KeptReplies, OnlyAFewRepliesToTheDaemonsKeysAreKept) {
    const auto rec = reply(301);
    struct {
        const char *name;
        int key;
        bool stop;
        int result;
        long long slept;
    } cases[] = {
        {"a tool's key", KVX_QKEY_SKMCLI, false, -2, 0},
        {"a key nobody reads", KVX_QKEY_LOOPBACKD, false, -2, 0},
        {"hostexecd's key named for a reply", KVX_QKEY_HOSTEXECD, false, -2, 0},
        {"skmd's key while the sender stops", KVX_QKEY_SKMD, true, -2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.key);
        volatile sig_atomic_t stop = c.stop ? 1 : 0;
        slept_ms = 0;
        EXPECT_EQ(c.result, kvx_send_reply_or_keep(k, c.key, rec.data(), &stop));
        EXPECT_EQ(EAGAIN, errno);
        EXPECT_EQ(c.slept, slept_ms);
        EXPECT_EQ(0, kvx_kept_replies(k));
        EXPECT_EQ(0u, k.dropped);
    }

    fill(KVX_QKEY_SKMD);
    for (int i = 0; i < KVX_KEPT_REPLIES; ++i)
        ASSERT_EQ(1, kvx_send_reply_or_keep(k, KVX_QKEY_SKMD, reply(400 + i).data(), nullptr));
    EXPECT_EQ(-2, kvx_send_reply_or_keep(k, KVX_QKEY_SKMD, rec.data(), nullptr));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(KVX_KEPT_REPLIES, kvx_kept_replies(k));
    EXPECT_EQ(1u, k.dropped);
    // A queue with room takes them all, in order, one pass each while it holds one at a time.
    EXPECT_EQ(-1, take(KVX_QKEY_SKMD));
    for (int i = 0; i < KVX_KEPT_REPLIES; ++i) {
        EXPECT_EQ(0, kvx_retry_kept_replies(k));
        EXPECT_EQ(400 + i, take(KVX_QKEY_SKMD));
    }
    EXPECT_EQ(0, kvx_kept_replies(k));
    EXPECT_EQ(static_cast<unsigned long>(KVX_KEPT_REPLIES), k.late);
}

}  // namespace
