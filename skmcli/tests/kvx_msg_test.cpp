/*
 * Exercises message objects, whose handle points at the payload with a hidden header in front, by
 * passing them through real System V queues. Most tests fill an object through its accessors, then
 * either send it and compare the queue's raw bytes with hand-built ones, or queue raw bytes and
 * receive them into the object. The size field links the steps: it is set before a receive to
 * limit it, and afterwards holds a size taken from the message. Fixtures clear the captured log
 * first, so a test can also check which lines a call wrote. One group interrupts a blocked call
 * from a second thread, and the last expects misuse to end the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "skmcli/kvx_msg.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

using bytes = std::vector<unsigned char>;

// Appends the highest byte first, whatever the host's byte order: 848 is 0x350 and becomes 00 00
// 03 50. Expected bytes built this way do not depend on the library's own conversion.
void put_be32(bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}

// What the kernel carries after the priority word: type, pid, sender key, size, payload.
bytes wire(uint32_t type, uint32_t pid, uint32_t skey, uint32_t size, const bytes &payload) {
    bytes b;
    put_be32(b, type);
    put_be32(b, pid);
    put_be32(b, skey);
    put_be32(b, size);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Neighbouring bytes differ by 3 modulo 256, so a payload that is shifted or cut at the wrong
// place fails the comparison. Seed 7 gives 7, 10, 13 and so on.
bytes pattern(size_t n, unsigned char seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 3);
    return b;
}

// Steps back from the payload to the start of the allocation: 8 hidden bytes, the 4-byte priority,
// then 16 bytes of header words. Valid only for a handle with that header in front of it.
const unsigned char *raw_of(const void *h) {
    return static_cast<const unsigned char *>(h) - KVX_MSG_OVERHEAD;
}

// Owns a message object for the length of a test.
struct msg_object {
    // The payload address itself, not the start of the allocation; it is the value to give to the
    // kvx_msg calls, the free included.
    void *h;
    explicit msg_object(int n) : h(kvx_msg_alloc(n)) {}
    ~msg_object() { kvx_msg_free(h); }
    // A copy would hold the same handle, and both destructors would free it.
    msg_object(const msg_object &) = delete;
    msg_object &operator=(const msg_object &) = delete;
    unsigned char *payload() const { return static_cast<unsigned char *>(h); }
};

// Sets every header field through the accessors, as a program does before a send.
void set_header(void *h, int32_t priority, uint32_t type, int32_t pid, uint32_t qkey, int size) {
    // The size is given in payload bytes, but the stored word also counts the 16 header bytes, so
    // 8 here appears as 24 on the queue.
    kvx_msg_set_priority(h, priority);
    kvx_msg_set_type(h, type);
    kvx_msg_set_pid(h, pid);
    kvx_msg_set_qkey(h, qkey);
    kvx_msg_set_size(h, size);
}

class MsgObjects : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("kvxmsgtest", KVX_LOG_OPTIONS, LOG_USER);
        // The log is shared by the tests, and several of them require it to be empty or to hold an
        // exact number of lines, so lines from earlier tests must go first.
        kvx_test::syslog_clear();
    }
    void TearDown() override { kvx_closelog(); }
};

TEST_F(MsgObjects, HiddenHeaderAndTheMessageThatTravels) {
    // Capacity 0 covers a message that is a header and nothing else; the same layout must hold for
    // it as for the larger objects.
    for (int n : {0, 8, 848}) {
        SCOPED_TRACE("capacity " + std::to_string(n));
        msg_object m(n);
        ASSERT_NE(nullptr, m.h);
        const unsigned char *raw = raw_of(m.h);
        const bytes lib(raw, raw + 8);
        // The first 4 hidden bytes are the magic that the accessors check; the next 4 hold the
        // capacity in big-endian order. Neither is part of what is sent.
        bytes expect_lib = {0xa5, 0xa5, 0xa5, 0xa5};
        put_be32(expect_lib, static_cast<uint32_t>(n));
        EXPECT_EQ(expect_lib, lib);
        EXPECT_EQ(raw + 8, reinterpret_cast<const unsigned char *>(kvx_msg_get_hdr(m.h)));

        kvx_msg_set_priority(m.h, 1);
        kvx_msg_set_type(m.h, KVX_MSG_TYPE_HD);
        kvx_msg_set_pid(m.h, 4242);
        kvx_msg_set_qkey(m.h, KVX_QKEY_SKMCLI);
        kvx_msg_set_size(m.h, n);
        const bytes payload = pattern(static_cast<size_t>(n), 7);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // a length of zero.
        if (n > 0) std::memcpy(m.payload(), payload.data(), payload.size());

        EXPECT_EQ(n, kvx_msg_get_size(m.h));
        EXPECT_EQ(KVX_MSG_TYPE_HD, kvx_msg_get_type(m.h));
        EXPECT_EQ(1, kvx_msg_get_priority(m.h));
        EXPECT_EQ(4242, kvx_msg_get_pid(m.h));
        EXPECT_EQ(static_cast<uint32_t>(KVX_QKEY_SKMCLI), kvx_msg_get_qkey(m.h));
        // The header as the board lays it out, right in front of the payload.
        bytes expect_hdr = {0, 0, 0, 1};
        const bytes body = wire(KVX_MSG_TYPE_HD, 4242, KVX_QKEY_SKMCLI, n + 16, payload);
        // Only the first 16 bytes of the body are header words. Behind the 4 priority bytes they
        // make up the 20 bytes from raw + 8 to raw + 28, where the payload starts.
        expect_hdr.insert(expect_hdr.end(), body.begin(), body.begin() + 16);
        EXPECT_EQ(expect_hdr, bytes(raw + 8, raw + 28));

        ASSERT_EQ(0, kvx_msg_snd(m.h, KVX_QKEY_VITALD, 0));
        // Reads the queue without a message object, so an error made alike in the library's send
        // and receive cannot hide. The priority comes back as the queue's message type, not as
        // part of the body.
        auto got = kvx_test::raw_recv(KVX_QKEY_VITALD, 1s);
        ASSERT_TRUE(got);
        EXPECT_EQ(1, got->mtype);
        EXPECT_EQ(body, got->body) << "header words after the priority and the payload";
        EXPECT_EQ(static_cast<size_t>(n) + 16, got->body.size());
    }
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
}

TEST_F(MsgObjects, RoundTripThroughTheQueueLayer) {
    // Sent by one object, received into a larger one, edited in place and sent back as a reply.
    msg_object req(8), reply(64);
    set_header(req.h, 1, KVX_MSG_TYPE_CD, -1, KVX_QKEY_PROBE, 8);
    std::memcpy(req.payload(), "ABCDEFGH", 8);
    ASSERT_EQ(0, kvx_msg_snd(req.h, KVX_QKEY_DIAGFETCHD, 1));

    // The size field is an input here: it allows up to 64 payload bytes. The receive then replaces
    // it with 8, the size of what came.
    kvx_msg_set_size(reply.h, 64);
    ASSERT_EQ(0, kvx_msg_rcv(reply.h, KVX_QKEY_DIAGFETCHD, 1, 1));
    EXPECT_EQ(8, kvx_msg_get_size(reply.h));
    EXPECT_EQ(KVX_MSG_TYPE_CD, kvx_msg_get_type(reply.h));
    EXPECT_EQ(-1, kvx_msg_get_pid(reply.h));
    EXPECT_EQ(static_cast<uint32_t>(KVX_QKEY_PROBE), kvx_msg_get_qkey(reply.h));
    EXPECT_EQ(0, std::memcmp(reply.payload(), "ABCDEFGH", 8));

    // Only the first payload byte and the key change. The size left by the receive is reused, so
    // the reply carries 8 payload bytes and a size word of 24, not the object's full 64.
    reply.payload()[0] = 'Z';
    kvx_msg_set_qkey(reply.h, 0);
    ASSERT_EQ(0, kvx_msg_snd(reply.h, static_cast<int>(KVX_QKEY_PROBE), 1));
    auto got = kvx_test::raw_recv(KVX_QKEY_PROBE, 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(wire(KVX_MSG_TYPE_CD, 0xffffffffu, 0, 24,
                   bytes{'Z', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}),
              got->body);
}

// What a receive makes of what arrives. The object has capacity 16 and is filled with 0xEE
// beforehand; the size field is preset to `preset` payload bytes.
TEST_F(MsgObjects, ReceiveCases) {
    // The size after a receive is not always the number of payload bytes stored. With a preset of
    // 8, a message of 100 leaves size 100 but only 8 bytes in place; a claim of 500 with 4 bytes
    // behind it is brought down to 4.
    struct {
        const char *name;
        int preset;
        bytes arrives;       // body after the priority word, empty: nothing sent
        int result;
        int size_after;      // kvx_msg_get_size after the receive
        size_t payload_in;   // payload bytes that hold the message; the rest keep 0xEE
        bool logs = false;
    } cases[] = {
        {"fits", 16, wire(8, 1, 29, 16 + 10, pattern(10, 1)), 0, 10, 10},
        {"exact fit", 16, wire(8, 1, 29, 16 + 16, pattern(16, 1)), 0, 16, 16},
        {"longer than the preset length is cut to it", 8, wire(8, 1, 29, 16 + 100, pattern(100, 1)),
         0, 100, 8},
        {"a message shorter than a header is a failed receive", 16,
         bytes{0, 0, 0, 8, 0, 0, 0, 1}, KVX_MSG_ERR, 0, 0, true},
        {"a size field claiming more than arrived", 16, wire(8, 1, 29, 16 + 500, pattern(4, 1)), 0,
         4, 4},
        {"no-wait on an empty queue", 16, {}, KVX_MSG_ERR, 16, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvx_test::syslog_clear();
        msg_object m(16);
        std::memset(m.payload(), 0xEE, 16);
        // A marker that none of the messages carries, so a later 99 proves that the header was not
        // written.
        kvx_msg_set_type(m.h, 99);
        kvx_msg_set_size(m.h, c.preset);
        if (!c.arrives.empty()) {
            ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, c.arrives.data(), c.arrives.size()));
        }
        EXPECT_EQ(c.result, kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 1, 1));
        EXPECT_EQ(c.size_after, kvx_msg_get_size(m.h));
        // The type is the first word of the body, so 4 bytes are enough to replace it. The 8-byte
        // message therefore changes the type even though its receive is reported as failed.
        if (c.arrives.size() >= 4) {
            EXPECT_EQ(8u, kvx_msg_get_type(m.h));
        } else {
            EXPECT_EQ(99u, kvx_msg_get_type(m.h)) << "nothing received, header untouched";
        }
        for (size_t i = 0; i < 16; ++i) {
            // The limit is tested before the index, which keeps short or absent messages from
            // being read at 16 + i. In the cut case bytes 0 to 7 come from the message and 8 to 15
            // must still be 0xEE.
            const unsigned char want = i < c.payload_in ? c.arrives[16 + i] : 0xEE;
            ASSERT_EQ(want, m.payload()[i]) << "payload byte " << i;
        }
        EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD)) << "a cut message is consumed";
        EXPECT_EQ(c.logs ? 1u : 0u, kvx_test::syslog_lines().size());
    }
}

// The counting receive reports what arrived, whatever the size field says, and takes a message
// too short for a header silently (its caller drops it); only a failed msgrcv gives -1.
TEST_F(MsgObjects, CountingReceiveReportsTheBytesThatArrived) {
    // A separate flag is needed because a message with an empty body can really be queued. It must
    // give 0, while an empty queue gives -1.
    struct {
        const char *name;
        bool sent;
        bytes arrives;  // body after the priority word
        int result;
    } cases[] = {
        {"nothing at all", false, {}, -1},
        {"no bytes", true, {}, 0},
        {"15 bytes", true, pattern(15, 3), 15},
        {"size field says less than arrived", true, wire(11, 1, 25, 171, pattern(16, 1)), 32},
        {"size field says more than arrived", true, wire(11, 1, 25, 5000, pattern(4, 1)), 20},
        {"longer than the object: cut to it", true, wire(11, 1, 25, 16 + 64, pattern(64, 1)), 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvx_test::syslog_clear();
        msg_object m(16);
        kvx_msg_set_size(m.h, 16);
        if (c.sent) {
            ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, c.arrives.data(), c.arrives.size()));
        }
        // The result counts header words as well as payload: 64 payload bytes sent to this object
        // give 16 + 16 = 32, and a claim of 5000 with 4 bytes behind it gives 20.
        EXPECT_EQ(c.result, kvx_msg_rcv_count(m.h, KVX_QKEY_SKMD, 1, 1));
        // After this receive the size is checked only against a range, since the count returned,
        // not the field, tells how much arrived.
        EXPECT_GE(kvx_msg_get_size(m.h), 0);
        EXPECT_LE(kvx_msg_get_size(m.h), 16 + 5000);
        EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD));
        EXPECT_TRUE(kvx_test::syslog_lines().empty());
    }
}

TEST_F(MsgObjects, ReceiveTakesOnlyTheWantedPriority) {
    const bytes two = wire(9, 0, 0, 16 + 1, bytes{2});
    const bytes one = wire(9, 0, 0, 16 + 1, bytes{1});
    // Priority 2 is queued first, so a receive that simply took the oldest message would return
    // the wrong one.
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 2, two.data(), two.size()));
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, one.data(), one.size()));
    msg_object m(4);
    kvx_msg_set_size(m.h, 4);
    ASSERT_EQ(0, kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 1, 1));
    EXPECT_EQ(1, kvx_msg_get_priority(m.h));
    EXPECT_EQ(1, m.payload()[0]);
    // The receive before this left the size at 1, that of its message. Without a new value the
    // next one would be limited to 1 byte instead of 4.
    kvx_msg_set_size(m.h, 4);
    EXPECT_EQ(KVX_MSG_ERR, kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 1, 1));
    kvx_msg_set_size(m.h, 4);
    // Priority 0 takes the oldest message whatever its priority, so it finds the one that the two
    // receives for priority 1 passed over.
    ASSERT_EQ(0, kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 0, 1));
    EXPECT_EQ(2, kvx_msg_get_priority(m.h));
}

// Written by a signal handler on one thread and read by the interrupting thread, hence atomic. It
// is shared by the tests, so the fixture sets it to zero each time.
std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// Waits until thread tid of this process sleeps in the kernel.
bool wait_blocked(pid_t tid) {
    // The state is read per thread, because the process as a whole says nothing about which of its
    // threads is asleep.
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return kvx_test::eventually([&] {
        std::ifstream f(stat);
        std::string line;
        std::getline(f, line);
        // The thread name stands in parentheses and may itself contain spaces or a closing one, so
        // the last one is searched for. The state letter follows two places later: in "12 (a) b) S
        // 1" that is S.
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    });
}

// A test must start the interrupter and go straight into the blocking queue call. The helper sees
// only that the main thread sleeps, not where, so another wait in between would draw the signals.
class Interrupted : public MsgObjects {
  protected:
    void SetUp() override {
        MsgObjects::SetUp();
        signals_seen = 0;
        struct sigaction sa {};
        sa.sa_handler = count_signal;  // no SA_RESTART; queue calls are never restarted anyway
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &old_, nullptr);
        MsgObjects::TearDown();
    }
    // Interrupts the blocked main thread `times` times, then runs last.
    std::thread interrupter(int times, std::function<void()> last) {
        // Both identities are taken on the calling thread, before the helper exists; inside the
        // lambda they would name the helper itself.
        const pid_t tid = gettid();
        const pthread_t self = pthread_self();
        return std::thread([=] {
            for (int i = 0; i < times; ++i) {
                if (!wait_blocked(tid)) return;
                // The next signal waits until the handler has run for this one. Pending signals of
                // the same kind merge, so sending them without a pause could leave fewer
                // interruptions than asked for.
                const int before = signals_seen.load();
                pthread_kill(self, SIGUSR1);
                kvx_test::eventually([&] { return signals_seen.load() > before; });
            }
            // Waits for the main thread to sleep again, so that the final step meets the repeated
            // call and not the one just interrupted.
            if (wait_blocked(tid)) last();
        });
    }
    struct sigaction old_ {};
};

TEST_F(Interrupted, ReceiveIsRepeatedWithTheSameLength) {
    msg_object m(16);
    std::memset(m.payload(), 0xEE, 16);
    // The limit is 6 + 16 = 22 bytes of a 56-byte message. If a retry added the header length once
    // more, byte 6 would be overwritten and lose its 0xEE.
    kvx_msg_set_size(m.h, 6);
    const bytes msg = wire(10, 77, 28, 16 + 40, pattern(40, 3));
    std::thread t = interrupter(3, [&] {
        kvx_test::raw_send(KVX_QKEY_SKMCLI, 1, msg.data(), msg.size());
    });
    const int rc = kvx_msg_rcv(m.h, KVX_QKEY_SKMCLI, 1, 0);
    // Joined before any check, because the helper uses locals by reference and a joinable thread
    // destroyed by an early return would end the program.
    t.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(3, signals_seen.load());
    EXPECT_EQ(0, std::memcmp(m.payload(), msg.data() + 16, 6));
    EXPECT_EQ(0xEE, m.payload()[6]) << "cut at the preset length after every retry";
    EXPECT_EQ(77, kvx_msg_get_pid(m.h));
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
}

TEST_F(Interrupted, SendWaitsThroughInterruptionsForRoomOnAFullQueue) {
    const int qid = kvx_getqid(KVX_QKEY_HOSTEXECD, 0);
    // Each message takes 8 + 16 = 24 bytes of the queue's limit. One fits in 40, but two need 48,
    // so the second send must wait.
    ASSERT_EQ(0, kvx_setq_qbytes(qid, 40));
    msg_object m(8);
    set_header(m.h, 1, KVX_MSG_TYPE_NE, 1, 0, 8);
    std::memcpy(m.payload(), "first...", 8);
    ASSERT_EQ(0, kvx_msg_snd(m.h, KVX_QKEY_HOSTEXECD, 1));  // 24 of 40 bytes: full for another
    // The queue holds its own copy of the first message, so the same object can be refilled for
    // the second.
    std::memcpy(m.payload(), "second..", 8);

    // The final step takes the first message off the queue, which makes the room the blocked send
    // is waiting for.
    std::thread t = interrupter(2, [] { kvx_test::raw_recv(KVX_QKEY_HOSTEXECD, 1s); });
    const int rc = kvx_msg_snd(m.h, KVX_QKEY_HOSTEXECD, 0);
    t.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2, signals_seen.load());
    auto got = kvx_test::raw_recv(KVX_QKEY_HOSTEXECD, 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(0, std::memcmp(got->body.data() + 16, "second..", 8));
    // Interrupted attempts are repeated quietly: a send that ends well leaves no log line.
    EXPECT_TRUE(kvx_test::syslog_grep(std::strerror(EINTR)).empty());
    EXPECT_TRUE(kvx_test::syslog_grep("kvx_msg_snd failed").empty());
}

TEST_F(MsgObjects, FailuresGive34AndOneLine) {
    msg_object m(4);
    set_header(m.h, 1, 9, 5, 29, 4);
    std::memcpy(m.payload(), "\x01\x02\x03\x04", 4);

    // No queue for the key.
    EXPECT_EQ(KVX_MSG_ERR, kvx_msg_snd(m.h, 40, 0));
    auto lines = kvx_test::syslog_grep("kvx_getqid failed. ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].text.find(" dst = 40. qid = -1\n"));
    EXPECT_EQ(LOG_ERR, lines[0].priority);

    // A full queue without waiting: the failure line, then the dump.
    const int qid = kvx_getqid(KVX_QKEY_MAILERD, 0);
    // A limit of 20 is exactly one message of 4 + 16 bytes, so the first send succeeds and the
    // second finds no room.
    ASSERT_EQ(0, kvx_setq_qbytes(qid, 20));
    ASSERT_EQ(0, kvx_msg_snd(m.h, KVX_QKEY_MAILERD, 1));
    kvx_test::syslog_clear();
    EXPECT_EQ(KVX_MSG_ERR, kvx_msg_snd(m.h, KVX_QKEY_MAILERD, 1));
    lines = kvx_test::syslog_lines();
    ASSERT_EQ(2u, lines.size()) << "the object layer's line and the dump, nothing more";
    EXPECT_EQ(std::string("kvx_msg_snd failed with error: ") + std::strerror(EAGAIN) +
                  ". Printing failed message.\n",
              lines[0].text);
    EXPECT_EQ(LOG_ERR, lines[0].priority);
    // The dump prints the stored size word, header included, so a payload of 4 shows as 20.
    EXPECT_EQ("Pri = 1, type = 9, pid = 5, skey = 29, size = 20, payload = 01 02 03 04 \n",
              lines[1].text);
    EXPECT_EQ(1, kvx_test::raw_qnum(KVX_QKEY_MAILERD));

    // A receive whose queue was removed looks the key up again: an empty queue, no line.
    const int gone = kvx_getqid(KVX_QKEY_TRAPFWDD, 0);
    kvx_rmq(gone);
    kvx_test::syslog_clear();
    kvx_msg_set_size(m.h, 4);
    EXPECT_EQ(KVX_MSG_ERR, kvx_msg_rcv(m.h, KVX_QKEY_TRAPFWDD, 1, 1));
    EXPECT_TRUE(kvx_test::syslog_grep("msgrcv failed (").empty());

    // A receive that fails for another reason than an empty queue: another user on a daemon's key
    // (root's, made here first).
    ASSERT_GE(kvx_getqid(KVX_QKEY_SKMD, 0), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The group is changed first, since the right to change it is lost along with the user.
        // Both changes need a privileged process; otherwise the child exits with 1.
        const bool other = setgid(65534) == 0 && setuid(65534) == 0;
        // A failed expectation in the child would not reach the parent, so the exit status carries
        // the outcome. _exit also keeps the child from running the test program's own cleanup.
        _exit(other && kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 1, 1) == KVX_MSG_ERR ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    lines = kvx_test::syslog_grep("msgrcv failed (");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string("msgrcv failed (") + std::strerror(EACCES) + ")\n", lines[0].text);
    EXPECT_EQ(LOG_ERR, lines[0].priority);
}

// A message shorter than the header words would give a negative size: the receive fails, and
// the capacity stays the bound of what a caller reads.
TEST_F(MsgObjects, AMessageShorterThanItsHeaderIsAFailedReceive) {
    msg_object m(32);
    EXPECT_EQ(32, kvx_msg_get_capacity(m.h));
    // 15 is the longest body still too short for the 16 header bytes; the exact 16 below is the
    // first that is accepted, with a payload size of 0.
    for (size_t n : {0, 4, 15}) {
        const bytes shorty = pattern(n, 9);
        ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, shorty.data(), shorty.size()));
        kvx_msg_set_size(m.h, 32);
        EXPECT_EQ(KVX_MSG_ERR, kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 1, 1)) << n;
        EXPECT_GE(kvx_msg_get_size(m.h), 0) << n;
        EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD)) << n;
    }
    const bytes exact = wire(9, 1, 2, 16, {});
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, exact.data(), exact.size()));
    kvx_msg_set_size(m.h, 32);
    EXPECT_EQ(0, kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 1, 1));
    EXPECT_EQ(0, kvx_msg_get_size(m.h));
}

TEST_F(MsgObjects, ASizeBeyondTheCapacityIsNeverSentOrReceived) {
    msg_object m(8);
    std::memset(m.payload(), 0x11, 8);
    // One byte more than the capacity, the smallest size that must be refused.
    set_header(m.h, 1, 9, 0, 0, 9);

    EXPECT_EQ(KVX_MSG_ERR, kvx_msg_snd(m.h, KVX_QKEY_SKMD, 1));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD)) << "nothing read past the object";
    EXPECT_EQ(1u, kvx_test::syslog_grep(std::string("kvx_msg_snd failed with error: ") +
                                        std::strerror(EMSGSIZE))
                      .size());

    const bytes big = wire(9, 0, 0, 16 + 64, pattern(64, 5));
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, big.data(), big.size()));
    // The size is still 9, as the refused send did not change it. The receive is refused in the
    // same way and takes nothing off the queue.
    EXPECT_EQ(KVX_MSG_ERR, kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 1, 1));
    EXPECT_EQ(1u, kvx_test::syslog_grep(std::string("msgrcv failed (") + std::strerror(EMSGSIZE))
                      .size());
    EXPECT_EQ(1, kvx_test::raw_qnum(KVX_QKEY_SKMD)) << "the message stays for a sound receive";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(0x11, m.payload()[i]);

    // Received cut to the capacity, the size field holds the sender's 64: sending the object on
    // unchanged would read past it.
    kvx_msg_set_size(m.h, 8);
    ASSERT_EQ(0, kvx_msg_rcv(m.h, KVX_QKEY_SKMD, 1, 1));
    EXPECT_EQ(64, kvx_msg_get_size(m.h));
    EXPECT_EQ(KVX_MSG_ERR, kvx_msg_snd(m.h, KVX_QKEY_SKMD, 1));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD));
}

TEST_F(MsgObjects, DumpShowsTheWholeCapacity) {
    msg_object m(4);
    // The size word prints as 2 + 16 = 18, and the pid of -1 prints unsigned as 4294967295, though
    // its accessor returns -1.
    set_header(m.h, 1, 10, -1, 28, 2);  // the dump shows all 4 bytes all the same
    std::memcpy(m.payload(), "\x01\x02\x03\x04", 4);
    kvx_msg_logdump(m.h);
    auto lines = kvx_test::syslog_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_DEBUG, lines[0].priority);
    EXPECT_EQ("Pri = 1, type = 10, pid = 4294967295, skey = 28, size = 18, payload = 01 02 03 04 \n",
              lines[0].text);

    msg_object empty(0);
    set_header(empty.h, 1, 1, 0, 0, 0);
    kvx_test::syslog_clear();
    kvx_msg_logdump(empty.h);
    EXPECT_EQ(1u, kvx_test::syslog_grep("size = 16, payload = \n").size());
}

TEST_F(MsgObjects, AllocationRefusesNegativeCapacities) {
    EXPECT_EQ(nullptr, kvx_msg_alloc(-1));
    // The hidden header takes 28 bytes, so this capacity would bring the total to exactly 0. The
    // capacity itself has to be checked, not just the sum.
    EXPECT_EQ(nullptr, kvx_msg_alloc(-28));
    kvx_msg_free(nullptr);
}

using MsgObjectsDeathTest = MsgObjects;

// GoogleTest runs suites whose names end in DeathTest before the others, and the alias gives the
// fixture such a name. Death tests fork, so they are best run before other tests have started
// threads.
TEST_F(MsgObjectsDeathTest, AWrongMagicOrANegativeSizeEndsTheProcess) {
    // Something that is not a message object, shaped like one with a wrong magic.
    alignas(8) unsigned char fake[KVX_MSG_OVERHEAD + 8] = {};
    // Leaves room for a whole header in front of the handle, so the magic check reads inside the
    // array and fails on the value it finds.
    void *h = fake + KVX_MSG_OVERHEAD;
    EXPECT_DEATH(kvx_msg_get_size(h), "bad message object magic");
    EXPECT_DEATH(kvx_msg_snd(h, KVX_QKEY_SKMD, 1), "bad message object magic");
    EXPECT_DEATH(kvx_msg_rcv(h, KVX_QKEY_SKMD, 1, 1), "bad message object magic");

    // A real object whose hidden header was written over from the payload side.
    msg_object m(8);
    unsigned char *magic = static_cast<unsigned char *>(m.h) - KVX_MSG_OVERHEAD;
    // The statement runs in a child process, so the overwritten magic byte is lost with it. The
    // parent's object stays intact, and the next check reaches the size test instead of failing on
    // the magic.
    EXPECT_DEATH(
        {
            magic[3] = 0;
            kvx_msg_set_type(m.h, 1);
        },
        "bad message object magic");

    EXPECT_DEATH(kvx_msg_set_size(m.h, -1), "negative size");
}

}  // namespace
