// Both of vitald's threads at once, in one process, on a fast fake clock: random peers, a command
// spammer and configuration toggles. Built with ThreadSanitizer (-DKVX_TSAN=ON, ctest -L tsan)
// these show every data race and lock-order inversion; in every build they check the counts.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/kvx_clock.h"
#include "skmcli/kvx_msg.h"
#include "vitald/hd.h"
#include "vitald/tests/hd_peers.h"

namespace {

using namespace std::chrono_literals;
using hd_peer::bytes;
using hd_peer::get32;

class HdStress : public ::testing::Test {
protected:
    void SetUp() override {
        // One fake second per 200 us: a ten-second pass takes about 2 ms.
        hd_peer::fake_clock_install(1000000, 200);
        for (const char *dir : {"/tmp", "/proc/kvx", "/mnt/logs/etc"}) kvx_test::board_mkdir(dir);
        kvx_test::board_write("/mnt/logs/etc/skm_conf", hd_peer::conf("yes", "0", "0", "1"));
        hd_read_config(d);
        ASSERT_EQ(0, hd_init(d));
    }
    void TearDown() override {
        stop_threads();
        kvx_clock_install(nullptr);
    }
    void start_threads() {
        receiver = std::thread([this] {
            void *msg = kvx_msg_alloc(HD_RCV_PAYLOAD);
            while (!d.stop.load()) hd_receive_one(d, msg);
            kvx_msg_free(msg);
        });
        poller = std::thread([this] {
            while (!d.stop.load()) hd_poll_pass(d);
        });
    }
    void stop_threads() {
        if (!receiver.joinable()) return;
        d.stop = true;
        hd_peer::send(28, hd_peer::command(HD_CMD_NOP, 0, 1, 29));  // wakes the receiver
        receiver.join();
        poller.join();
    }
    uint32_t stat(int index) {
        std::lock_guard<std::mutex> g(d.qlock);
        return d.stats.c[index].value;
    }

    hd_daemon d;
    std::thread receiver, poller;
};

TEST_F(HdStress, RandomPeersCommandsAndConfigTogglesKeepTheCounts) {
    start_threads();
    std::atomic<bool> done{false};
    const int32_t own = d.own_pid;

    // The three daemons: good, failed, wrong seq, wrong config id, silent, late, unsolicited.
    std::thread peers([&] {
        std::mt19937 rng(1);
        std::vector<std::pair<int, bytes>> late;
        while (!done.load()) {
            for (int comp = 0; comp < 3; ++comp) {
                const int key = 24 + comp;
                auto req = hd_peer::recv(key, 1ms);
                if (!req || (comp == 2 && get32(*req, 28) != 1)) continue;  // alerts on 26
                const uint32_t seq = hd_peer::request_seq(comp, *req);
                switch (rng() % 7) {
                case 0: hd_peer::send(28, hd_peer::reply(comp, seq, own, 0, "Success", 5)); break;
                case 1: hd_peer::send(28, hd_peer::reply(comp, seq, own, 2, "failed", 5)); break;
                case 2: hd_peer::send(28, hd_peer::reply(comp, seq + 7, own, 0, "Success", 5)); break;
                case 3: hd_peer::send(28, hd_peer::reply(comp, seq, own, 0, "Success", 9)); break;
                case 4: break;  // silent
                case 5: late.emplace_back(comp, hd_peer::reply(comp, seq, own, 0, "late", 5)); break;
                default: hd_peer::send(28, hd_peer::reply(comp, 0, 0, 3, "unsolicited", 5)); break;
                }
            }
            if (late.size() > 3) {
                for (auto &l : late) hd_peer::send(28, l.second);
                late.clear();
            }
        }
    });
    // A command spammer on key 29, draining its replies.
    std::thread spammer([&] {
        std::mt19937 rng(2);
        const uint32_t cmds[] = {1, 2, 3, 4, 2, 7, 5};
        while (!done.load()) {
            hd_peer::send(28, hd_peer::command(cmds[rng() % 7], rng(), 1, 29));
            while (hd_peer::recv(29, 0ms)) {
            }
            std::this_thread::sleep_for(200us);
        }
    });
    // Configuration toggles.
    std::thread toggler([&] {
        std::mt19937 rng(3);
        while (!done.load()) {
            const bool on = rng() % 3 != 0;
            kvx_test::board_write("/mnt/logs/etc/skm_conf",
                                  hd_peer::conf(on ? "yes" : "no", std::to_string(rng() % 2),
                                                "0", std::to_string(rng() % 2)));
            hd_peer::send(28, hd_peer::command(HD_CMD_UPDATE_CONFIG, 0, 1, 29));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(3s);
    done = true;
    peers.join();
    spammer.join();
    toggler.join();
    stop_threads();

    uint32_t occupied = 0;
    for (const auto &s : d.queue) occupied += s.used ? 1 : 0;
    const uint32_t received = stat(HD_ST_QUEUE_RECEIVED);
    const uint32_t queued = stat(HD_ST_QUEUE_QUEUED);
    EXPECT_GT(received, 10u);  // a loaded machine may get few through in 3 s
    EXPECT_EQ(received, queued + stat(HD_ST_QUEUE_REJECTED));
    EXPECT_EQ(queued,
              stat(HD_ST_QUEUE_COMPLETED) + stat(HD_ST_QUEUE_TIMEOUT) + occupied);
    EXPECT_GT(stat(HD_ST_QUEUE_COMPLETED), 0u);
    EXPECT_GT(stat(HD_ST_TRANSITIONS + 0), 0u);
    EXPECT_GT(hd_tick_now(d), 100u);
}

// Results on two components from two threads at once: every registry rewrite of one thread is
// kept by the other's, so each component's keys end at its own final state.
TEST_F(HdStress, ConcurrentResultsKeepEachComponentsRegistry) {
    auto worker = [this](int comp, bool final_good) {
        for (int i = 0; i < 500; ++i) {
            const bool g = i == 499 ? final_good : i % 2 == 0;
            const bytes b = hd_peer::reply(comp, 0, 0, g ? 0 : 2, g ? "Success" : "broken", 5);
            hd_dispatch_msg(d, b.data(), b.size());
        }
    };
    std::thread a(worker, 0, true);
    std::thread b(worker, 1, false);
    a.join();
    b.join();
    const std::string reg = "/tmp/vitald_registry";
    EXPECT_EQ("ok", hd_peer::tuple_value(reg, "_http_status").value_or(""));
    EXPECT_TRUE(hd_peer::tuple_value(reg, "_http_last_successful_poll_time"));
    EXPECT_FALSE(hd_peer::tuple_value(reg, "_http_failed_since"));
    EXPECT_FALSE(hd_peer::tuple_value(reg, "_http_failure_reason"));
    EXPECT_NE("ok", hd_peer::tuple_value(reg, "_telnet_status").value_or("ok"));
    EXPECT_TRUE(hd_peer::tuple_value(reg, "_telnet_failed_since"));
    EXPECT_TRUE(hd_peer::tuple_value(reg, "_telnet_failure_reason"));
    std::lock_guard<std::mutex> g0(d.comp[0].rec.lock);
    std::lock_guard<std::mutex> g1(d.comp[1].rec.lock);
    EXPECT_EQ(HD_STATE_OK, d.comp[0].rec.state);
    EXPECT_EQ(hd_state_text(d.comp[1].rec.state),
              hd_peer::tuple_value(reg, "_telnet_status").value_or(""));
}

// With the command client's key full, a PING from another key is still answered at once and the
// poll thread's tick goes on.
TEST_F(HdStress, FullReplyKeyBlocksNothing) {
    const std::vector<unsigned char> filler(4000, 0);
    while (kvx_test::raw_send(29, 1, filler.data(), filler.size())) {
    }
    start_threads();
    for (uint32_t i = 0; i < 5; ++i) hd_peer::send(28, hd_peer::command(HD_CMD_HTTP_CHECK, i, 1, 29));
    for (uint32_t i = 0; i < 3; ++i) hd_peer::send(28, hd_peer::command(HD_CMD_PING, i, 1, 29));
    const uint32_t tick = hd_tick_now(d);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(hd_peer::send(28, hd_peer::command(HD_CMD_PING, 77, 1, 27)));
    auto r = hd_peer::recv(27, 1s);
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(77u, get32(*r, 20));
    EXPECT_TRUE(kvx_test::eventually([&] { return hd_tick_now(d) > tick + 30; }, 1s));
    // The checks' replies to the full key fail when their limit passes: counted, not retried.
    EXPECT_TRUE(kvx_test::eventually([&] { return stat(HD_ST_QUEUE_RESPONSE_FAIL) >= 5; }, 5s));
}

}  // namespace
