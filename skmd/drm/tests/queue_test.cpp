// The outbound queue: accounting, ordering, the full-queue rules and the status reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "drm_test_support.h"
#include "skmd/drm/ae_queue.h"

namespace {

std::vector<int32_t> statuses;
void record_status(int32_t status) { statuses.push_back(status); }

class Queue : public drm_test::Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        statuses.clear();
        ae_drm_set_on_queue_status(record_status);
    }
    // Queues a text of len bytes whose first characters name it.
    int32_t add(const std::string &name, size_t len, uint32_t priority, int32_t device = 0,
                int32_t type = AE_DRM_QUEUE_ITEM_DATA) {
        std::string text = name + std::string(len > name.size() ? len - name.size() : 0, '.');
        ae_text t;
        ae_text_set(t, text.c_str());
        return ae_drm_queue_add(queue(), type, device, 0, std::move(t), priority);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const std::string &t : queued_texts()) out.push_back(t.substr(0, t.find('.')));
        return out;
    }
    int count(int32_t status) { return static_cast<int>(std::count(statuses.begin(), statuses.end(), status)); }
};

TEST_F(Queue, AccountedSizeDecidesWhatIsTooLarge) {
    EXPECT_EQ(ae_drm_queue_item_size(0), 84);
    EXPECT_EQ(ae_drm_queue_item_size(100), 244);
    EXPECT_EQ(ae_drm_queue_item_size(655307), 1048576);

    // 655308 characters account for more than the whole default queue: discarded, and the
    // poster is told.
    EXPECT_EQ(add("big", 655308, 1), AE_QUEUE_FULL);
    EXPECT_TRUE(queued_texts().empty());
    EXPECT_EQ(drm_test::count_log("Data item is too large (discarded)"), 1);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(queue()->status, AE_DRM_QUEUE_EMPTY);

    // 655307 characters fill it exactly.
    EXPECT_EQ(add("fits", 655307, 1), AE_SUCCESS);
    EXPECT_EQ(names(), std::vector<std::string>{"fits"});
    EXPECT_EQ(queue()->accounted_size, 1048576);
    EXPECT_EQ(ae_drm_queue_fill_percent(queue()), 100);
    EXPECT_EQ(statuses, std::vector<int32_t>{AE_DRM_QUEUE_NON_EMPTY});

    ae_text none;
    EXPECT_EQ(ae_drm_queue_add(queue(), 0, 0, 0, std::move(none), 1), AE_INVALID_ARGUMENT);
}

TEST_F(Queue, HigherPriorityFirstAndEqualPrioritiesInArrivalOrder) {
    add("a1", 10, 1);
    add("b2", 10, 2);
    add("c1", 10, 1);
    add("d2", 10, 2);
    add("e0", 10, 0);
    add("f7", 10, 7);
    EXPECT_EQ(names(), (std::vector<std::string>{"f7", "b2", "d2", "a1", "c1", "e0"}));
    // Only the first add changed the status.
    EXPECT_EQ(statuses, std::vector<int32_t>{AE_DRM_QUEUE_NON_EMPTY});
}

// A queue of 1000 accounted bytes holds four items of 100 characters (244 each).
class FullQueue : public Queue {
protected:
    void SetUp() override {
        Queue::SetUp();
        ae_drm_set_queue_size(1000);
    }
};

TEST_F(FullQueue, HigherPriorityItemDropsTheOldestLowerOnesOnce) {
    for (const char *n : {"p1a", "p1b", "p1c", "p1d"}) add(n, 100, 1);
    EXPECT_EQ(statuses, std::vector<int32_t>{AE_DRM_QUEUE_NON_EMPTY});
    // 200 characters (404) need two of them gone: the oldest go first.
    EXPECT_EQ(add("big2", 200, 2), AE_SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"big2", "p1c", "p1d"}));
    EXPECT_EQ(drm_test::count_log("Discarding undelivered queue item (queue is full)"), 2);
    EXPECT_EQ(statuses, (std::vector<int32_t>{AE_DRM_QUEUE_NON_EMPTY, AE_DRM_QUEUE_FULL}));
    // A second drop while full reports nothing new.
    EXPECT_EQ(add("alarm", 100, 2), AE_SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"big2", "alarm", "p1d"}));
    EXPECT_EQ(count(AE_DRM_QUEUE_FULL), 1);
    EXPECT_LE(queue()->accounted_size, 1000);
}

TEST_F(FullQueue, LowerPriorityItemIsRefused) {
    for (const char *n : {"a", "b", "c", "d"}) add(n, 100, 2);
    EXPECT_EQ(add("low", 100, 1), AE_QUEUE_FULL);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(drm_test::count_log("Discarding new item with lower priority (queue is full)"), 1);
    EXPECT_EQ(statuses, (std::vector<int32_t>{AE_DRM_QUEUE_NON_EMPTY, AE_DRM_QUEUE_FULL}));
    // The next add that drops nothing reports non-empty again.
    ae_drm_set_queue_size(2000);
    add("e", 100, 2);
    EXPECT_EQ(statuses.back(), AE_DRM_QUEUE_NON_EMPTY);
}

TEST_F(FullQueue, EqualPriorityDropsTheOldestOfItsClassNotTheNewItem) {
    add("hi", 100, 3);
    for (const char *n : {"x", "y", "z"}) add(n, 100, 1);
    EXPECT_EQ(add("new", 100, 1), AE_SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"hi", "y", "z", "new"}));
}

TEST_F(FullQueue, NothingIsDroppedWhenDroppingCannotMakeRoom) {
    add("high", 300, 3);  // 564
    add("low", 100, 1);   // 244
    // 250 characters (484): even without "low" the queue would hold 1048. "low" stays.
    EXPECT_EQ(add("mid", 250, 2), AE_QUEUE_FULL);
    EXPECT_EQ(names(), (std::vector<std::string>{"high", "low"}));
    EXPECT_EQ(drm_test::count_log("Discarding undelivered queue item (queue is full)"), 0);
    EXPECT_EQ(drm_test::count_log("Discarding new item with lower priority (queue is full)"), 1);
    EXPECT_EQ(queue()->accounted_size, 564 + 244);
    EXPECT_EQ(statuses.back(), AE_DRM_QUEUE_FULL);
    // 200 characters (404) fit once "low" goes.
    EXPECT_EQ(add("mid", 200, 2), AE_SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"high", "mid"}));
}

// What a full queue of 1000 accounted bytes (four items of 100 characters) does with a new item,
// by the types queued and the new item's type: a job's statuses and requests (types 4 and 5) are
// never dropped, and alarms (type 1, priority 2) hold at most half the queue and make room only
// among themselves, so no run of alarms pushes out what a job posted.
TEST_F(FullQueue, AlarmsNeverPushOutAJobsItems) {
    constexpr int32_t D = AE_DRM_QUEUE_ITEM_DATA, A = AE_DRM_QUEUE_ITEM_ALARM, S = AE_DRM_QUEUE_ITEM_SOAP_STATUS,
                      O = AE_DRM_QUEUE_ITEM_OTHER;
    struct item {
        const char *name;
        int32_t type;
        uint32_t priority;
    };
    const struct {
        const char *what;
        std::vector<item> queued;
        item fresh;
        int32_t result;
        std::vector<std::string> after;
    } cases[] = {
        {"an alarm in a queue of upload requests and statuses is refused",
         {{"req", O, 1}, {"st1", S, 1}, {"st2", S, 1}, {"ps", O, 1}}, {"al", A, 2}, AE_QUEUE_FULL,
         {"req", "st1", "st2", "ps"}},
        {"an alarm never drops data items either", {{"d1", D, 1}, {"d2", D, 1}, {"d3", D, 1}, {"d4", D, 1}},
         {"al", A, 2}, AE_QUEUE_FULL, {"d1", "d2", "d3", "d4"}},
        {"past half the queue an alarm takes the place of the oldest alarm",
         {{"a1", A, 2}, {"a2", A, 2}, {"req", O, 1}}, {"a3", A, 2}, AE_SUCCESS, {"a2", "a3", "req"}},
        {"a status is not dropped for a newer status", {{"s1", S, 1}, {"s2", S, 1}, {"s3", S, 1}, {"s4", S, 1}},
         {"s5", S, 1}, AE_QUEUE_FULL, {"s1", "s2", "s3", "s4"}},
        {"a request drops the oldest data item, never a status",
         {{"s1", S, 1}, {"d1", D, 1}, {"s2", S, 1}, {"d2", D, 1}}, {"req", O, 1}, AE_SUCCESS,
         {"s1", "s2", "d2", "req"}},
        {"a status may drop an alarm of no higher priority", {{"a1", A, 1}, {"a2", A, 1}, {"r1", O, 1}, {"r2", O, 1}},
         {"st", S, 1}, AE_SUCCESS, {"a2", "r1", "r2", "st"}},
    };
    for (const auto &c : cases) {
        ae_drm_set_queue_size(1000000);
        ae_drm_queue_remove_delivered(queue(), -1, -1);
        ae_drm_set_queue_size(1000);
        for (const item &i : c.queued) ASSERT_EQ(add(i.name, 100, i.priority, 0, i.type), AE_SUCCESS) << c.what;
        EXPECT_EQ(add(c.fresh.name, 100, c.fresh.priority, 0, c.fresh.type), c.result) << c.what;
        EXPECT_EQ(names(), c.after) << c.what;
        EXPECT_LE(queue()->accounted_size, 1000) << c.what;
        EXPECT_EQ(queue()->status, AE_DRM_QUEUE_FULL) << c.what;
    }
}

// 2000 alarms into the default queue holding a job's request and status: both stay, and the
// alarms never hold more than half the queue.
TEST_F(Queue, AFloodOfAlarmsLeavesTheJobsItems) {
    ASSERT_EQ(add("request", 400, 1, 0, AE_DRM_QUEUE_ITEM_OTHER), AE_SUCCESS);
    ASSERT_EQ(add("status", 200, 1, 0, AE_DRM_QUEUE_ITEM_SOAP_STATUS), AE_SUCCESS);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(add("alarm", 560, 2, 0, AE_DRM_QUEUE_ITEM_ALARM), AE_SUCCESS);
    const std::vector<std::string> all = names();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "request");
    EXPECT_EQ(all.back(), "status");
    const int64_t alarms = static_cast<int64_t>(all.size() - 2) * ae_drm_queue_item_size(560);
    EXPECT_LE(alarms, 1048576 / 2);
    EXPECT_GT(alarms, 1048576 / 2 - ae_drm_queue_item_size(560));
    // With the share's room used, a job's next status still finds its place.
    EXPECT_EQ(add("status2", 200, 1, 0, AE_DRM_QUEUE_ITEM_SOAP_STATUS), AE_SUCCESS);
}

TEST_F(Queue, DeliveredItemsLeaveByMessageAndDevice) {
    add("d0-a", 10, 1, 0);
    add("d1-a", 10, 1, 1);
    add("d0-b", 10, 1, 0);
    add("d0-c", 10, 1, 0);
    // Place the first three in message 7; the last stays unplaced (-1).
    ae_drm_queue_iterator it = ae_drm_queue_begin(queue());
    for (int i = 0; i < 3; ++i) ae_drm_queue_next(it)->message_id = 7;
    ae_drm_queue_end(queue());

    ae_drm_queue_remove_delivered(queue(), 7, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"d1-a", "d0-c"}));
    EXPECT_EQ(statuses, std::vector<int32_t>{AE_DRM_QUEUE_NON_EMPTY});
    ae_drm_queue_remove_delivered(queue(), 8, -1);
    EXPECT_EQ(names().size(), 2u);

    it = ae_drm_queue_begin(queue());
    ae_drm_queue_next(it)->message_id = 9;
    ae_drm_queue_next(it)->message_id = 9;
    EXPECT_EQ(ae_drm_queue_next(it), nullptr);
    ae_drm_queue_end(queue());
    ae_drm_queue_remove_delivered(queue(), 9, -1);
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(queue()->accounted_size, 0);
    EXPECT_EQ(statuses, (std::vector<int32_t>{AE_DRM_QUEUE_NON_EMPTY, AE_DRM_QUEUE_EMPTY}));
}

TEST_F(Queue, FillPercentAndStatusLogLines) {
    ae_drm_set_queue_size(1000);
    add("a", 100, 1);
    EXPECT_EQ(ae_drm_queue_fill_percent(queue()), 24);
    ae_drm_set_queue_size(0);
    EXPECT_EQ(ae_drm_queue_fill_percent(queue()), 100);

    // Status texts and the per-item lines appear at debug level only, and only for known devices.
    ae_drm_set_queue_size(1000000);
    add_master("Mod", "Ser");
    ae_drm_queue_remove_delivered(queue(), -1, -1);
    EXPECT_EQ(drm_test::count_log("DRM queue is empty"), 0);
    ae_drm_set_log_level(AE_LOG_DEBUG);
    const struct {
        int32_t type;
        const char *line;
    } types[] = {
        {0, "Received snapshot: model: Mod, serial number: Ser"},
        {1, "Received alarm data: model: Mod, serial number: Ser"},
        {2, "Received event data: model: Mod, serial number: Ser"},
        {3, "Received e-mail data: model: Mod, serial number: Ser"},
        {4, "Received SOAP command status: model: Mod, serial number: Ser"},
        {5, "Received data: model: Mod, serial number: Ser"},
    };
    for (const auto &t : types) {
        ae_text text;
        ae_text_set(text, "<x/>");
        ae_drm_queue_add(queue(), t.type, 0, 0, std::move(text), 1);
        EXPECT_EQ(drm_test::count_log(t.line), 1) << t.line;
    }
    EXPECT_EQ(drm_test::count_log("DRM queue is non-empty"), 1);
    size_t lines = drm_test::log_lines.size();
    add("unknown-device", 10, 1, 42);
    EXPECT_EQ(drm_test::log_lines.size(), lines);
    ae_drm_queue_remove_delivered(queue(), -1, -1);
    EXPECT_EQ(drm_test::count_log("DRM queue is empty"), 1);
}

TEST_F(Queue, ConcurrentAddsKeepTheAccountsStraight) {
    ae_drm_set_on_queue_status(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) add("t" + std::to_string(t), 20 + i % 7, static_cast<uint32_t>(i % 3));
        });
    for (std::thread &th : threads) th.join();
    std::vector<std::string> all = queued_texts();
    ASSERT_EQ(all.size(), 2000u);
    int64_t sum = 0;
    for (const std::string &t : all) sum += ae_drm_queue_item_size(t.size());
    EXPECT_EQ(queue()->accounted_size, sum);
}

}  // namespace
