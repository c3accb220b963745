// Writer -> line -> appliance echoing every packet -> line -> reader: random packets must come
// back whole, in order, none lost.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <sys/msg.h>
#include <thread>

#include "link/tests/link_fixture.h"

namespace {

using namespace link_test;

// Keeps up to eight random packets under way at once and checks each one that comes back against a
// per-key list of what was sent. Records go in on queue key 1, the writer puts them on the line,
// the appliance echoes them, and the reader delivers them to the queue of their key. The appliance
// must be up first, because it provides the tty that both daemons use. At the end both statistics
// records must show no dropped frames.
TEST(Loopback, TenThousandRandomPacketsRoundTrip) {
    kvx_test::board_mkdir("/proc/kvx");
    kvx_test::board_mkdir("/dev");
    const std::string tty = kvx_test::board("/dev/ttyS0");
    auto peer = kvx_test::spawn({kvx_test::bin("sim_appliance"), "--link", tty, "--serve", "--echo",
                                 "--quiet"});
    ASSERT_TRUE(kvx_test::eventually([&] { return kvx_test::board_exists("/dev/ttyS0"); }));
    auto reader = kvx_test::spawn({kvx_test::bin("linkd_reader"), "-f"});
    auto writer = kvx_test::spawn({kvx_test::bin("linkd_writer"), "-f"});
    ASSERT_TRUE(kvx_test::wait_syslog("linkd_reader started"));
    ASSERT_TRUE(kvx_test::wait_syslog("linkd_writer started"));

    // Keys whose packets always travel as full frames, and the two short-frame keys with two
    // bytes or more (single bytes there would merge into runs on the way back, by design).
    const int keys[] = {6, 8, 9, 19, 21, 2, 13};
    std::mt19937 rng(20240601);
    std::map<int, std::deque<bytes>> outstanding;
    constexpr int kPackets = 10000;
    constexpr int kWindow = 8;
    int sent = 0, received = 0, in_flight = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (received < kPackets) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << received << " of " << kPackets << " came back";
        while (sent < kPackets && in_flight < kWindow) {
            const int key = keys[rng() % std::size(keys)];
            const size_t min = (key == 2 || key == 13) ? 2 : 0;
            // The range includes both ends: 0 to LINK_MAX_PAYLOAD for the full-frame keys, 2 to
            // LINK_MAX_PAYLOAD for keys 2 and 13.
            const size_t len = min + rng() % (LINK_MAX_PAYLOAD + 1 - min);
            bytes payload(len);
            for (auto &b : payload) b = static_cast<unsigned char>(rng());
            const bytes rec = link_msg_record(key, payload);
            ASSERT_TRUE(kvx_test::raw_send_record(1, rec.data(), rec.size()));
            outstanding[key].push_back(payload);
            ++sent;
            ++in_flight;
        }
        bool got = false;
        for (int key : keys) {
            if (outstanding[key].empty()) continue;
            // A zero time-out keeps an idle key from holding up the others, whose packets must be
            // taken before the window opens again.
            auto p = take_packet(key, 0ms);
            if (!p) continue;
            got = true;
            // Order is checked per key: the front of this key's list is the one packet that may
            // arrive next, whatever the other keys deliver in between.
            ASSERT_EQ(outstanding[key].front(), p->payload)
                << "packet " << received << " for key " << key << " changed or out of order";
            outstanding[key].pop_front();
            ++received;
            --in_flight;
        }
        if (!got) std::this_thread::sleep_for(200us);
    }
    auto r = reader_record();
    auto w = writer_record();
    reader.stop();
    writer.stop();
    peer.stop();
    r = reader_record();
    w = writer_record();
    ASSERT_TRUE(r && w);
    EXPECT_EQ(0u, r->frames_dropped.value);
    EXPECT_EQ(0u, w->frames_dropped.value);
}

}  // namespace
