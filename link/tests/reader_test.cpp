// linkd_reader over a pty line: the simulated appliance writes, queues receive.
#include <cctype>
#include <cstdio>
#include <map>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>

#include "common/kvx_log.h"
#include "link/tests/link_fixture.h"

namespace {

using namespace link_test;

// Drives linkd_reader with hand-built bytes and judges it by packets on the queues, lines in the
// system log and its statistics record. Tests start the daemon, put bytes on the line, then take
// the packets or send a marker frame to key 9 as a barrier before they look at the log or the
// record. Key 9 must hold no older packet when the barrier is used, or that one is taken for the
// marker. The -m option sets when the record reaches its file: with 1 successful deliveries show
// up in it, with 0 it is written at the start and after errors.
class Reader : public line_fixture {};

// Sends a good frame to key 9 and waits for it: every byte written before it has been dealt with.
void sync_through(sim_link &line) {
    const bytes mark = {0x5A, 0xA5};
    // A failed ASSERT ends just this helper; the calling test goes on to its own checks.
    ASSERT_EQ(0, sim_send_full(line, 9, mark.data(), mark.size()));
    auto p = take_packet(9);
    ASSERT_TRUE(p.has_value()) << "the marker frame did not arrive";
    EXPECT_EQ(mark, p->payload);
}

TEST_F(Reader, DeliversFramesAndRunsToTheirKeys) {
    start("linkd_reader", {"-m", "1"});
    // The payload mixes plain bytes with values that also have a meaning on the line, such as 0xF7
    // (END) and 0xFE (escape). They must come back as data and not end or alter the frame.
    const bytes eight = {1, 2, 3, 0xF7, 0xFD, 0xFE, 0xFF, 8};
    send_full(6, eight);
    auto p = take_packet(6);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(1, p->mtype);
    EXPECT_EQ(2u, p->type);
    EXPECT_EQ(0u, p->pid);
    EXPECT_EQ(0u, p->sender_key);
    // The size covers the 20 bytes of fields in front of the payload as well: 20 + 8 = 28.
    EXPECT_EQ(28u, p->size);
    EXPECT_EQ(6, p->dest);
    EXPECT_EQ(0, p->console_tag);
    EXPECT_EQ(eight, p->payload);

    const struct {
        const char *what;
        bytes line_bytes;
        int key;
        bytes payload;
        int tag;
    } cases[] = {
        {"console units merge, tag 2", {0xFA, 0x41, 0xFA, 0x42}, 2, {0x41, 0x42}, 2},
        {"firmware console, tag 1", {0xFC, 0x41}, 2, {0x41}, 1},
        {"debugger, escaped byte", {0xFB, 0xFE, 0xBF}, 13, {0xFF}, 0},
    };
    for (const auto &c : cases) {
        send_raw(c.line_bytes);
        auto q = take_packet(c.key);
        ASSERT_TRUE(q.has_value()) << c.what;
        EXPECT_EQ(c.payload, q->payload) << c.what;
        EXPECT_EQ(c.tag, q->console_tag) << c.what;
        EXPECT_EQ(c.key, q->dest) << c.what;
    }

    // A packet can be on its queue before the record is written, so the record is polled. The
    // three short frames are the merged console run, the firmware byte and the debugger byte.
    ASSERT_TRUE(kvx_test::eventually([] {
        auto r = reader_record();
        return r && r->short_frames_received.value == 3;
    }));
    auto r = reader_record();
    EXPECT_EQ(1u, r->restarts.value);
    EXPECT_EQ(1u, r->normal_frames_received.value);
    // The two console units 0xFA 0x41 and 0xFA 0x42 left as one message: one received short frame
    // plus one merged into it.
    EXPECT_EQ(1u, r->short_frames_merged.value);
    EXPECT_EQ(1u, r->messages_sent[6].value);
    EXPECT_EQ(2u, r->messages_sent[2].value);
    EXPECT_EQ(1u, r->messages_sent[13].value);
    // Each message counts 20 bytes of fields plus its payload: 8, 2, 1 and 1 bytes give 28 + 22 +
    // 21 + 21 = 92.
    EXPECT_EQ(28u + 22 + 21 + 21, r->message_bytes_sent.value);
    EXPECT_EQ(0u, r->frames_dropped.value);
}

TEST_F(Reader, DebuggerByteInsideAFullFrameIsDeliveredFirstAndTheFrameIntact) {
    start("linkd_reader");
    const bytes payload = {10, 20, 30, 40, 50, 60};
    const bytes f = sim_full_frame(6, payload.data(), payload.size());
    // The first six bytes leave the frame open. The debugger pair then lands in the middle of it,
    // and the rest follows after the debugger packet has been taken.
    send_raw(bytes(f.begin(), f.begin() + 6));
    send_raw({0xFB, 0x41});
    auto gdb = take_packet(13);
    ASSERT_TRUE(gdb.has_value()) << "the debugger byte must not wait for the frame around it";
    EXPECT_EQ(bytes{0x41}, gdb->payload);
    // The frame for key 6 is still incomplete here, so its queue must be empty.
    EXPECT_EQ(0, kvx_test::raw_qnum(6));
    send_raw(bytes(f.begin() + 6, f.end()));
    auto full = take_packet(6);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(payload, full->payload);
}

TEST_F(Reader, LoneConsoleStartWaitsForTheNextRead) {
    start("linkd_reader");
    // The last 0xFA announces a console byte that has not come yet. The reader must deliver 0x41
    // now and keep the lone start until its byte arrives.
    send_raw({0xFA, 0x41, 0xFA});
    auto first = take_packet(2);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(bytes{0x41}, first->payload);
    EXPECT_FALSE(take_packet(2, 300ms).has_value());
    // Without the remembered 0xFA this would be a stray byte outside a frame, and no console
    // packet would come of it.
    send_raw({0x42});
    auto second = take_packet(2);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(bytes{0x42}, second->payload);
}

// Bad input is counted where it belongs, dropped, and nothing reaches a queue for it.
TEST_F(Reader, FaultsAreCountedAndNothingIsDelivered) {
    start("linkd_reader", {"-m", "0"});
    const bytes three = {1, 2, 3};
    bytes bad_crc = sim_full_frame(6, three.data(), three.size());
    // One bit is flipped after the frame was built, so its checksum no longer matches its content.
    bad_crc[5] ^= 0x01;
    const bytes lying = sim_full_frame(6, three.data(), three.size(), 40);
    // The temporary vector lives until the end of the full expression, so its pointer stays valid
    // during the call.
    const bytes too_long = sim_full_frame(6, bytes(1026, 0x11).data(), 1026);

    const struct {
        const char *what;
        bytes line_bytes;
        size_t counter;  // offset in the record
        const char *line;
    } cases[] = {
        {"checksum", bad_crc, offsetof(linkd_reader_stats, frame_crc_errors), "frame CRC error"},
        {"destination 0", sim_full_frame(0, three.data(), 3),
         offsetof(linkd_reader_stats, packet_destination_errors), "packet destination 0 invalid"},
        {"destination 32", sim_full_frame(32, three.data(), 3),
         offsetof(linkd_reader_stats, packet_destination_errors), "packet destination 32 invalid"},
        {"length field promises more than the frame carries", lying,
         offsetof(linkd_reader_stats, packet_buf_length_errors), "packet length error"},
        {"payload beyond 1024 bytes", too_long,
         offsetof(linkd_reader_stats, message_buf_length_errors), "message buffer overflow"},
        {"END with no START", {0x33, 0xF7}, offsetof(linkd_reader_stats, frame_delimiter_errors),
         "frame missing START character; found 0x33; frame delimeter error"},
    };
    uint32_t dropped = 0;
    for (const auto &c : cases) {
        // Clearing the log for each case makes sure that the line found below was written for this
        // case and not for an earlier one.
        kvx_test::syslog_clear();
        const auto before = reader_record();
        ASSERT_TRUE(before.has_value());
        // Copies the counter out of the record at the case's byte offset, so that one loop can
        // check a different field for each row of the table.
        auto counter = [&](const linkd_reader_stats &r) {
            stat_counter sc;
            std::memcpy(&sc, reinterpret_cast<const unsigned char *>(&r) + c.counter, sizeof sc);
            return static_cast<uint32_t>(sc.value);
        };
        send_raw(c.line_bytes);
        // The marker's arrival shows that the bad bytes are behind the reader, and also that it
        // finds its way back to good frames after the fault.
        sync_through(line);
        EXPECT_EQ(0, kvx_test::raw_qnum(6)) << c.what;
        EXPECT_FALSE(kvx_test::syslog_grep(c.line).empty()) << c.what;
        const auto after = reader_record();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(counter(*before) + 1, counter(*after)) << c.what;
        // One daemon serves the whole table, so the total runs on: 1 after the first case, 6 after
        // the last. Each fault must cost exactly one dropped frame.
        EXPECT_EQ(++dropped, after->frames_dropped.value) << c.what;
    }
}

TEST_F(Reader, StrayEndDoesNotHoldTheConsoleBytesBehindIt) {
    start("linkd_reader");
    send_raw({0x01, 0x02, 0xF7, 0xFA, 0x41});
    auto p = take_packet(2, 2s);
    ASSERT_TRUE(p.has_value()) << "console bytes behind a stray END must not wait for a START";
    EXPECT_EQ(bytes{0x41}, p->payload);
}

// A full destination costs a few lines a minute, not one per message and not all the lines there
// will ever be: a later fault on another key is still written as it stands.
TEST_F(Reader, FullQueueDropsWithAFewLinesPerDestination) {
    // Room for exactly one 100-byte message on keys 9 and 6.
    for (int key : {9, 6}) {
        const int qid = kvx_test::raw_qid(key);
        struct msqid_ds ds {};
        ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
        // The limit counts the message body without its mtype: 20 bytes of fields and 80 of
        // payload make 100. The first message fits exactly and the next finds no room.
        ds.msg_qbytes = 100;
        ASSERT_EQ(0, msgctl(qid, IPC_SET, &ds));
    }

    start("linkd_reader", {"-m", "1"});
    const bytes payload(80, 0x11);
    for (int i = 0; i < 201; ++i) send_full(9, payload);
    ASSERT_TRUE(kvx_test::eventually([] {
        auto r = reader_record();
        return r && r->messages_dropped.value == 200;
    }));
    size_t errors = 0;
    // Lower numbers are more severe in syslog, so this counts errors and anything worse.
    for (const auto &l : kvx_test::syslog_lines()) errors += l.priority <= LOG_ERR ? 1 : 0;
    EXPECT_EQ(static_cast<size_t>(KVX_LOG_WINDOW_LINES), errors) << "a few lines as they stand, the rest counted";
    // This equals the count of all error lines above, so the other 200 - KVX_LOG_WINDOW_LINES
    // drops left no error line of any other text.
    EXPECT_EQ(KVX_LOG_WINDOW_LINES, kvx_test::syslog_grep("evrelayd message delivery failure").size());
    auto r = reader_record();
    EXPECT_EQ(1u, r->messages_sent[9].value);
    EXPECT_EQ(200u, r->frames_dropped.value);
    EXPECT_EQ(1, kvx_test::raw_qnum(9));

    // The next destination that fills is logged as it stands.
    for (int i = 0; i < 2; ++i) send_full(6, payload);
    ASSERT_TRUE(kvx_test::eventually([] {
        auto r = reader_record();
        return r && r->messages_dropped.value == 201;
    }));
    EXPECT_EQ(1u, kvx_test::syslog_grep("pulsed message delivery failure").size());
}

// Line noise costs a few lines per kind of fault, however much of it comes; every dropped frame
// is still counted in the record.
TEST_F(Reader, LineNoiseCostsAFewLinesPerKindOfFault) {
    start("linkd_reader", {"-m", "1"});
    // 20,000 bytes, a third of them frame characters, so that most kinds of fault come up.
    bytes noise(20000);
    uint32_t x = 12345;
    for (auto &b : noise) {
        // A fixed start value and unsigned arithmetic that wraps give the same noise on every run.
        // The bits above the lowest 16 are used because the low bits of such a generator repeat
        // quickly.
        x = x * 1103515245u + 12345u;
        const uint8_t r = static_cast<uint8_t>(x >> 16);
        // A value divisible by three is replaced by a frame character: 9 becomes 0xF7 + 3 = 0xFA,
        // while 10 stays as it is.
        b = r % 3 == 0 ? static_cast<uint8_t>(0xF7 + r % 6) : r;
    }
    kvx_test::syslog_clear();
    noise.push_back(0xF7);  // whatever frame the noise left open ends here
    send_raw(noise);
    sync_through(line);
    const auto r = reader_record();
    ASSERT_TRUE(r.has_value());
    // One kind: the text without its numbers.
    std::map<std::string, size_t> kinds;
    size_t lines = 0;
    for (const auto &l : kvx_test::syslog_lines()) {
        if (l.priority > LOG_ERR) continue;
        std::string kind;
        // Just the decimal digits are replaced, because letters fail the second test: "0x33"
        // becomes "#x##" and "0x3A" becomes "#x#A".
        for (char ch : l.text) kind += std::isxdigit(static_cast<unsigned char>(ch)) && !std::isalpha(static_cast<unsigned char>(ch)) ? '#' : ch;
        ++kinds[kind];
        ++lines;
    }
    // Console bytes go to a key nobody reads here: its delivery failures are limited per key.
    for (const auto &[kind, n] : kinds) EXPECT_LE(n, KVX_LOG_WINDOW_LINES) << kind;
    // Guards against a log that grows with the noise: there must be more than four dropped frames
    // for each error line.
    EXPECT_GT(r->frames_dropped.value, 4 * lines) << "most drops are counted, not logged";
    EXPECT_LE(lines, 60u);
    std::printf("%zu kinds, %zu lines for %u dropped frames\n", kinds.size(), lines,
                static_cast<unsigned>(r->frames_dropped.value));
}

// A minute after a flood the next fault of its kind is written as it stands, after one line with
// the exact count of those left out (the reader's clock runs 20 times faster here).
TEST_F(Reader, AfterAQuietMinuteTheNextFaultIsWrittenAsItStandsAfterTheCount) {
    std::vector<std::string> argv = {kvx_test::bin("linkd_reader"), "-f", "-m", "1"};
    // Spawned directly because start() passes no environment. It still goes into daemons, so that
    // TearDown stops it.
    daemons.push_back(kvx_test::spawn(argv, {"KVX_CLOCK_RATE=20"}));
    ASSERT_TRUE(kvx_test::wait_syslog("linkd_reader started"));
    kvx_test::syslog_clear();
    const bytes stray_end = {0x33, 0xF7};  // an END with no START: two lines, two places
    bytes flood;
    for (int i = 0; i < 1000; ++i) flood.insert(flood.end(), stray_end.begin(), stray_end.end());
    send_raw(flood);
    sync_through(line);
    const char *kFault = "frame missing START character; found 0x33; frame delimeter error\n";
    const char *kDrop = "read frame error; frame dropped\n";
    auto texts = [] {
        std::vector<std::string> out;
        for (const auto &l : kvx_test::syslog_lines())
            if (l.priority <= LOG_ERR) out.push_back(l.text);
        return out;
    };
    std::vector<std::string> expect;
    // Each fault writes its two lines one after the other, and each of the two has its own limit,
    // so they alternate until both limits are reached.
    for (unsigned i = 0; i < KVX_LOG_WINDOW_LINES; ++i) {
        expect.push_back(kFault);
        expect.push_back(kDrop);
    }
    EXPECT_EQ(expect, texts()) << "the first few of the 1000, each as it stands";
    auto r = reader_record();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(1000u, r->frame_delimiter_errors.value);

    // At 20 times the speed the window passes in a twentieth of its length; the extra 500 ms are a
    // margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(KVX_LOG_WINDOW_MS / 20 + 500));
    kvx_test::syslog_clear();
    send_raw(stray_end);
    sync_through(line);
    const std::string left = std::to_string(1000 - KVX_LOG_WINDOW_LINES) + " more like the next were left out\n";
    // Both places kept their own count, so the line about what was left out appears twice, each
    // time just before the message it belongs to.
    EXPECT_EQ((std::vector<std::string>{left, kFault, left, kDrop}), texts());
}

TEST_F(Reader, BufferWithoutAnyFrameIsEmptiedWhenFull) {
    start("linkd_reader");
    // Zeros contain neither a START nor an END, so nothing can be taken out of the buffer before
    // it is full.
    send_raw(bytes(LINK_RX_BUF, 0x00));
    ASSERT_TRUE(kvx_test::wait_syslog("frame buffer filled to 16496; frame buffer overflow; frame "
                                      "dropped"));
    // The marker must still arrive after the overflow: the buffer was emptied and the reader went
    // on.
    sync_through(line);
    auto r = reader_record();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(1u, r->frame_buf_length_errors.value);
    EXPECT_EQ(1u, r->frames_dropped.value);
}

TEST_F(Reader, ClosedPortEndsTheReaderWithOne) {
    // The reference points into daemons, so starting another daemon could leave it dangling.
    auto &reader = start("linkd_reader");
    sync_through(line);
    sim_link_close(line);
    auto status = kvx_test::wait_exit(reader.pid, 5s);
    ASSERT_TRUE(status.has_value()) << "the reader must end when the line goes away";
    // The exit status has been collected and the pid may be used again by the system, so TearDown
    // must not act on it.
    reader.pid = -1;
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(1, WEXITSTATUS(*status));
    auto r = reader_record();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(1u, r->port_read_errors.value);
    EXPECT_FALSE(kvx_test::syslog_grep("port read error;").empty());
}

}  // namespace

namespace {

using namespace link_test;

TEST_F(Reader, FlushIntervalZeroWritesTheRecordOnlyAtStartAndAfterErrors) {
    start("linkd_reader", {"-m", "0"});
    for (int i = 0; i < 3; ++i) send_full(9, {static_cast<unsigned char>(i)});
    // All three deliveries are confirmed before the record is read, so a zero in it cannot come
    // from a slow reader.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(take_packet(9).has_value());
    auto quiet = reader_record();
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(1u, quiet->restarts.value);
    EXPECT_EQ(0u, quiet->messages_sent[9].value) << "no write on the success path with -m 0";
    // Destination 0 is invalid, and that error forces a write. The counts gathered in memory since
    // the start come out with it, which is why three messages show up below.
    send_full(0, {1});
    ASSERT_TRUE(kvx_test::eventually([] {
        auto r = reader_record();
        return r && r->packet_destination_errors.value == 1;
    }));
    EXPECT_EQ(3u, reader_record()->messages_sent[9].value);
}

}  // namespace

namespace {

using namespace link_test;

TEST_F(Reader, MaximumsOfPendingStartsAreTrackedWithE) {
    // Everything is on the line before the reader starts, so its first read takes it all.
    const bytes f6 = sim_full_frame(6, bytes{1}.data(), 1);
    bytes all = f6;
    all.insert(all.end(), f6.begin(), f6.end());
    all.insert(all.end(), {0xFB, 0x41, 0xFB, 0x42, 0xFB, 0x43, 0xFC, 0x44, 0xFA, 0x45});
    send_raw(all);
    start("linkd_reader", {"-e", "-m", "1"});
    // The three debugger units form one run, so with the firmware and the console unit there are
    // three short frames.
    ASSERT_TRUE(kvx_test::eventually([] {
        auto r = reader_record();
        return r && r->normal_frames_received.value == 2 && r->short_frames_received.value == 3;
    }));
    auto r = reader_record();
    // The maximum counts starts, not merged runs: three 0xFB were waiting in the one read, though
    // they leave as a single message.
    EXPECT_EQ(3u, r->max_gdb_frames_pending.value);
    EXPECT_EQ(1u, r->max_fw_frames_pending.value);
    EXPECT_EQ(1u, r->max_console_frames_pending.value);
    EXPECT_EQ(2u, r->max_frames_pending.value);
    EXPECT_EQ(0u, r->max_frames_pending.overflow);
}

}  // namespace
