// AeDRMExecute on a scripted transport and a fake clock: ticks, registration, placement of queued
// items, answers, retries, availability and the backup server, maintenance, ping rates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop_test_support.h"
#include "skmd/drm/ae_soap.h"

namespace {

using loop_test::answer;
using loop_test::bundle;
using loop_test::count;
using loop_test::envelope;
using loop_test::fail;
using loop_test::reply;
using loop_test::response;
using loop_test::status_answer;

const std::string main_url = "http://main/eMessage";
const std::string backup_url = "http://backup/eMessage";
const std::string registration = "<De mn=\"M\" sn=\"S\" ow=\"O\"><Re r=\"300000\" t=\"systime\" y=\"3\"/></De>";

class Loop : public loop_test::Loop {
protected:
    // Every request is answered with Status 0, except those to the main URL while main_up is
    // false: they fail with error.
    void main_fails_while_down(const bool &main_up, int32_t error) {
        agent->responder = [&main_up, error](const ae_web_request &r) {
            if (r.url == main_url && !main_up) return fail(error);
            return answer(status_answer(0));
        };
    }
};

int registrations_seen = 0;
void on_registered(int32_t) { ++registrations_seen; }

TEST_F(Loop, NothingWithoutAMaster) {
    const ae_time_value rate{300, 0};
    int32_t id = -1;
    ASSERT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "http://main/eMessage", "O", &rate, &id), AE_SUCCESS);
    ASSERT_EQ(ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "X", "Y", &id), AE_SUCCESS);
    EXPECT_EQ(run_for(5), AE_INVALID_ARGUMENT);
    EXPECT_TRUE(agent->log.empty());
}

TEST_F(Loop, TransferInProgressIsWaitedForUntilTheLimit) {
    configure();
    agent->responder = [](const ae_web_request &) { return reply{}; };  // never answered
    ae_drm_set_yield_on_idle(1);
    // The first call ticks at once and posts the registration. Even with yieldOnIdle it does not
    // return while that post is in progress: it waits in the user agent up to the limit, and no
    // second post to the URL starts meanwhile.
    double start = loop_test::mono_seconds();
    EXPECT_EQ(run_for(5), AE_SUCCESS);
    EXPECT_NEAR(loop_test::mono_seconds() - start, 5.0, 0.01);
    ASSERT_EQ(agent->log.size(), 1u);
    EXPECT_NE(agent->log[0].body.find(registration), std::string::npos);
    EXPECT_NEAR(agent->log[0].at, start, 0.01);
    EXPECT_EQ(agent->log[0].http11, 1);
    EXPECT_EQ(agent->log[0].persistent, 0);
}

TEST_F(Loop, YieldOnIdleReturnsAfterOneTick) {
    configure();
    ae_drm_set_device_enabled(0, 1);
    // Registered already and nothing queued: the tick has nothing to send.
    state(0)->registered = 1;
    ae_drm_find_server(0)->url->available = 1;
    state(0)->last_contact = {1000, 0};
    ae_drm_set_yield_on_idle(1);
    double start = loop_test::mono_seconds();
    EXPECT_EQ(run_for(5), AE_SUCCESS);
    EXPECT_NEAR(loop_test::mono_seconds(), start, 0.01);
    EXPECT_EQ(ae_drm_engine_state().last_tick.sec, 1000);

    // Without yieldOnIdle the call sleeps out its limit, one tick per second, one sleep per tick.
    ae_drm_set_yield_on_idle(0);
    loop_test::sleeps = 0;
    EXPECT_EQ(run_for(5), AE_SUCCESS);
    EXPECT_NEAR(loop_test::mono_seconds(), start + 5, 0.01);
    EXPECT_LE(loop_test::sleeps, 6);
    EXPECT_EQ(ae_drm_engine_state().last_tick.sec, 1005);
    // Within the same second nothing more happens.
    loop_test::sleeps = 0;
    ae_time_value half{0, 500000};
    EXPECT_EQ(AeDRMExecute(&half), AE_SUCCESS);
    EXPECT_EQ(ae_drm_engine_state().last_tick.sec, 1005);
    EXPECT_TRUE(agent->log.empty());
}

TEST_F(Loop, RegistrationThenItemsConfirmedAndRemoved) {
    configure();
    ae_drm_set_on_device_registered(on_registered);
    registrations_seen = 0;
    agent->responder = [](const ae_web_request &) { return answer(status_answer(0)); };
    // An item posted before registration waits for it: the first tick registers, the next one
    // (a second later) carries the item.
    ASSERT_EQ(post_string_item("Early", "1"), AE_SUCCESS);
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_EQ(agent->log.size(), 2u);
    const std::string &body = agent->log[0].body;
    EXPECT_EQ(body.rfind("<?xml ?><eMessage id=\"", 0), 0u) << body;
    const std::string tail = "\" rc=\"0\" v=\"3.7\">" + registration + "</eMessage>";
    ASSERT_GT(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << body;
    EXPECT_NE(agent->log[1].body.find("<De mn=\"M\" sn=\"S\" ow=\"O\"><Da><Di t=\"systime\" n=\"Early\" y=\"s\" "
                                      "q=\"g\">1</Di></Da></De>"),
              std::string::npos)
        << agent->log[1].body;
    EXPECT_NEAR(agent->log[1].at - agent->log[0].at, 1.0, 0.01);
    EXPECT_EQ(state(0)->registered, 1);
    EXPECT_EQ(registrations_seen, 1);
    EXPECT_EQ(logged("Device registered with server http://main/eMessage: model: M, serial number: S"), 1);
    EXPECT_EQ(logged("Server is available: http://main/eMessage"), 1);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(Loop, CommandRunsBeforeTheStatusOfItsAnswer) {
    configure();
    static int registered_when_called = -1;
    registered_when_called = -1;
    ae_drm_set_on_command_set_tag([](int32_t, ae_drm_data_item *, ae_drm_soap_command_status *status) {
        registered_when_called = ae_drm_find_server(0)->states[0]->registered;
        status->code = 0;
    });
    int answers = 0;
    agent->responder = [&](const ae_web_request &) {
        if (answers++ > 0) return answer(status_answer(0));
        return answer(bundle(envelope("<DynamicData.SetTag cmdId=\"1\" userId=\"u\"><DataItem name=\"N\" "
                                      "type=\"STRING\">v</DataItem></DynamicData.SetTag>") +
                             response("<Status>0</Status>")));
    };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    EXPECT_EQ(registered_when_called, 0);
    EXPECT_EQ(state(0)->registered, 1);
    // The command's status leaves with the next message.
    EXPECT_EQ(run_for(2), AE_SUCCESS);
    ASSERT_EQ(agent->log.size(), 2u);
    EXPECT_NE(agent->log[1].body.find("<SOAPStatus cmdId=\"1\" sc=\"0\""), std::string::npos);
}

TEST_F(Loop, AnswerWithoutStatusRunsItsCommandsAndKeepsThePost) {
    configure();
    static int commands = 0;
    commands = 0;
    ae_drm_set_on_command_restart([](int32_t, int32_t, ae_drm_soap_command_status *) { ++commands; });
    agent->responder = [&](const ae_web_request &) {
        return answer(bundle(envelope("<EEnterpriseProxy.Rs><ha>1</ha></EEnterpriseProxy.Rs>")));
    };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(state(0)->registered, 0);
    EXPECT_EQ(logged("Invalid response to message sent to http://main/eMessage: id="), 1);
    ae_drm_server_url *url = ae_drm_find_server(0)->url;
    ASSERT_NE(url->pending_post, nullptr);
    EXPECT_EQ(url->pending_post->open, 0);
    EXPECT_EQ(url->failures, 1);

    // The same bytes go out again after the retry period, not before.
    agent->responder = [&](const ae_web_request &) { return answer(status_answer(0)); };
    EXPECT_EQ(run_for(28), AE_SUCCESS);
    EXPECT_EQ(agent->log.size(), 1u);
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_EQ(agent->log.size(), 2u);
    EXPECT_EQ(agent->log[1].body, agent->log[0].body);
    EXPECT_NEAR(agent->log[1].at - agent->log[0].at, 30.0, 0.01);
    EXPECT_EQ(state(0)->registered, 1);
    // The Rs command's status leaves with the next message.
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_EQ(agent->log.size(), 3u);
    EXPECT_NE(agent->log[2].body.find("<SOAPStatus sc=\"c0000009\" xsc=\"not implemented\""), std::string::npos)
        << agent->log[2].body;
}

TEST_F(Loop, OkWithoutStatusOrOtherHttpStatusIsAFailure) {
    configure();
    std::vector<reply> replies = {answer("<SoapResponseBundle/>"), answer("not xml at all"),
                                  answer(status_answer(0), 500), fail(AE_CONNECTION_REFUSED)};
    size_t next = 0;
    static std::vector<int32_t> web_errors;
    web_errors.clear();
    ae_drm_set_on_web_error([](int32_t server, int32_t result) { web_errors.push_back(server * 100 + result); });
    agent->responder = [&](const ae_web_request &) { return next < replies.size() ? replies[next++] : answer(status_answer(0)); };
    EXPECT_EQ(run_for(200), AE_SUCCESS);
    std::vector<loop_test::sent> posts = sent_to(main_url);
    ASSERT_EQ(posts.size(), 5u);
    for (size_t i = 1; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i].body, posts[0].body) << i;
        EXPECT_NEAR(posts[i].at - posts[i - 1].at, 30.0, 0.01) << i;
    }
    EXPECT_EQ(logged("Invalid response to message sent to http://main/eMessage"), 2);
    EXPECT_EQ(logged("Unexpected HTTP status received while posting to http://main/eMessage: 500"), 1);
    EXPECT_EQ(logged("HTTP error: Connection refused"), 1);
    EXPECT_EQ(web_errors, std::vector<int32_t>{10});
    EXPECT_EQ(state(0)->registered, 1);
    EXPECT_EQ(ae_drm_find_server(0)->url->failures, 0);
}

TEST_F(Loop, RefusedSubmitIsTriedAgainNextTick) {
    configure();
    agent->refuse_submits = 1;
    agent->responder = [](const ae_web_request &) { return answer(status_answer(0)); };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_EQ(agent->log.size(), 1u);
    EXPECT_NE(agent->log[0].body.find(registration), std::string::npos);
    EXPECT_NEAR(agent->log[0].at, 1001.0, 0.01);
    EXPECT_EQ(state(0)->registered, 1);
}

TEST_F(Loop, OversizedAnswerIsAFailure) {
    configure();
    std::string big = status_answer(0);
    big.insert(big.size() - std::string("</SoapResponseBundle>").size(), std::string(AE_DRM_MAX_RESPONSE, ' '));
    int n = 0;
    agent->responder = [&](const ae_web_request &) { return answer(n++ == 0 ? big : status_answer(0)); };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    EXPECT_EQ(state(0)->registered, 0);
    EXPECT_EQ(logged("HTTP error: Bad HTTP response"), 1);
    EXPECT_EQ(run_for(31), AE_SUCCESS);
    EXPECT_EQ(state(0)->registered, 1);
}

TEST_F(Loop, BackupTakesOverAfterThreeFailuresAndHandsBack) {
    configure(true);
    bool main_up = false;
    main_fails_while_down(main_up, AE_CONNECTION_TIMED_OUT);
    // Failures at 0 s, 30 s and 60 s; the third marks the main URL unavailable.
    EXPECT_EQ(run_for(59), AE_SUCCESS);
    EXPECT_EQ(logged("Server is unavailable"), 0);
    EXPECT_TRUE(sent_to(backup_url).empty());
    EXPECT_EQ(run_for(2), AE_SUCCESS);
    EXPECT_EQ(logged("Server is unavailable: http://main/eMessage"), 1);
    EXPECT_EQ(logged("Switching to backup server (http://main/eMessage) for device: model: M, serial number: S"), 1);
    EXPECT_EQ(state(1)->active, 1);
    // The backup registers the device afresh.
    EXPECT_EQ(run_for(2), AE_SUCCESS);
    ASSERT_FALSE(sent_to(backup_url).empty());
    EXPECT_NE(sent_to(backup_url)[0].body.find("<De mn=\"M\" sn=\"S\" ow=\"B\"><Re"), std::string::npos);
    EXPECT_EQ(state(1)->registered, 1);

    // A fourth failure changes nothing more.
    EXPECT_EQ(run_for(30), AE_SUCCESS);
    EXPECT_EQ(sent_to(main_url).size(), 4u);
    EXPECT_EQ(logged("Server is unavailable"), 1);
    EXPECT_EQ(logged("Switching to backup server"), 1);
    EXPECT_EQ(state(1)->active, 1);

    // The first success switches back.
    main_up = true;
    EXPECT_EQ(run_for(31), AE_SUCCESS);
    EXPECT_EQ(sent_to(main_url).size(), 5u);
    EXPECT_EQ(logged("Server is available: http://main/eMessage"), 1);
    EXPECT_EQ(logged("Switching to main server (http://main/eMessage) for device: model: M, serial number: S"), 1);
    EXPECT_EQ(state(1)->active, 0);
    EXPECT_EQ(state(0)->registered, 1);
}

TEST_F(Loop, KeptItemReroutedToTheBackupCarriesTheBackupMessageId) {
    configure(true);
    bool main_up = true;
    main_fails_while_down(main_up, AE_CONNECTION_RESET);
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_EQ(state(0)->registered, 1);

    main_up = false;
    ASSERT_EQ(post_string_item("Item", "x"), AE_SUCCESS);
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ae_drm_queue_item &item = ae_drm_engine_state().queue->items.front();
    ae_drm_post *kept = ae_drm_find_server(0)->url->pending_post;
    ASSERT_NE(kept, nullptr);
    int64_t main_message = kept->message->id;
    EXPECT_EQ(item.message_id, main_message);

    // Two more failures: the main URL goes down; the backup registers, then takes the item.
    EXPECT_EQ(run_for(64), AE_SUCCESS);
    EXPECT_EQ(logged("Switching to backup server"), 1);
    std::vector<loop_test::sent> to_backup = sent_to(backup_url);
    ASSERT_EQ(to_backup.size(), 2u);
    EXPECT_NE(to_backup[1].body.find("<Di t=\"systime\" n=\"Item\" y=\"s\" q=\"g\">x</Di>"), std::string::npos)
        << to_backup[1].body;
    // Confirmed by the backup: gone from the queue although the main URL still holds its post.
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(ae_drm_find_server(0)->url->pending_post, kept);
}

TEST_F(Loop, KeptItemCarriesTheBackupMessageIdWhilePlaced) {
    configure(true);
    bool main_up = true;
    bool backup_answers = false;
    agent->responder = [&](const ae_web_request &r) {
        if (r.url == main_url) return main_up ? answer(status_answer(0)) : fail(AE_CONNECTION_RESET);
        if (std::string(r.body, r.body_length).find("<Re ") != std::string::npos) return answer(status_answer(0));
        return backup_answers ? answer(status_answer(0)) : reply{};
    };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    main_up = false;
    ASSERT_EQ(post_string_item("Item", "x"), AE_SUCCESS);
    EXPECT_EQ(run_for(66), AE_SUCCESS);
    ae_drm_post *backup_post = ae_drm_find_server(1)->url->pending_post;
    ASSERT_NE(backup_post, nullptr);
    EXPECT_EQ(backup_post->in_flight, 1);
    ASSERT_EQ(queued(), 1u);
    EXPECT_EQ(ae_drm_engine_state().queue->items.front().message_id, backup_post->message->id);
    EXPECT_NE(ae_drm_find_server(0)->url->pending_post->message->id, backup_post->message->id);
}

TEST_F(Loop, RefusedRegistrationHoldsOff) {
    configure();
    int n = 0;
    agent->responder = [&](const ae_web_request &) { return answer(status_answer(n++ == 0 ? 1 : 0)); };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    EXPECT_EQ(logged("Device has not been registered with server http://main/eMessage: model: M, serial number: S"), 1);
    EXPECT_EQ(run_for(28), AE_SUCCESS);
    EXPECT_EQ(agent->log.size(), 1u);
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_EQ(agent->log.size(), 2u);
    EXPECT_NE(agent->log[1].body.find("<Re "), std::string::npos);
    EXPECT_EQ(state(0)->registered, 1);
}

TEST_F(Loop, PingsOnlyOnQuietLinks) {
    configure();
    agent->responder = [](const ae_web_request &) { return answer(status_answer(0)); };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    // Data 100 s later counts as contact: the ping waits 300 s from there.
    EXPECT_EQ(run_for(100), AE_SUCCESS);
    ASSERT_EQ(post_string_item("I", "1"), AE_SUCCESS);
    EXPECT_EQ(run_for(299), AE_SUCCESS);
    size_t pings = 0;
    for (const auto &s : agent->log) pings += count(s.body, "<Pi ");
    EXPECT_EQ(pings, 0u);
    EXPECT_EQ(run_for(3), AE_SUCCESS);
    ASSERT_EQ(agent->log.size(), 3u);
    EXPECT_NE(agent->log[2].body.find("<De mn=\"M\" sn=\"S\" ow=\"O\"><Pi t=\"systime\"/></De>"), std::string::npos);
    EXPECT_NEAR(agent->log[2].at - agent->log[1].at, 300.0, 0.01);
}

TEST_F(Loop, TemporaryPingRateEndsWithTheConfiguredRate) {
    configure();
    static std::vector<std::pair<int64_t, bool>> updates;
    updates.clear();
    ae_drm_set_on_ping_rate_update([](int32_t, ae_drm_ping_rate *rate) {
        updates.emplace_back(rate->rate.sec, rate->duration != nullptr);
    });
    int n = 0;
    agent->responder = [&](const ae_web_request &) {
        if (n++ == 1)
            return answer(bundle(envelope("<EEnterpriseProxy.Pu cmdId=\"p\"><Ra duration=\"600000\">60000</Ra>"
                                          "</EEnterpriseProxy.Pu>") +
                                 response("<Status>0</Status>")));
        return answer(status_answer(0));
    };
    ASSERT_EQ(post_string_item("I", "1"), AE_SUCCESS);
    EXPECT_EQ(run_for(1), AE_SUCCESS);  // registration, then the item (answered with Pu)
    ASSERT_EQ(agent->log.size(), 2u);
    EXPECT_EQ(ae_drm_find_server(0)->current_ping_rate.sec, 60);
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_EQ(agent->log.size(), 3u);
    EXPECT_NE(agent->log[2].body.find("<Pr r=\"60000\"/>"), std::string::npos);
    EXPECT_NE(agent->log[2].body.find("<SOAPStatus cmdId=\"p\" sc=\"0\""), std::string::npos);

    // Pings every 60 s while the rate lasts, then the configured rate comes back.
    EXPECT_EQ(run_for(600), AE_SUCCESS);
    EXPECT_EQ(ae_drm_find_server(0)->current_ping_rate.sec, 300);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0], (std::pair<int64_t, bool>{60, true}));
    EXPECT_EQ(updates[1], (std::pair<int64_t, bool>{300, false}));
    size_t pings = 0;
    bool configured_rate_sent = false;
    for (const auto &s : agent->log) {
        pings += count(s.body, "<Pi ");
        configured_rate_sent = configured_rate_sent || s.body.find("<Pr r=\"300000\"/>") != std::string::npos;
    }
    EXPECT_GE(pings, 8u);
    EXPECT_LE(pings, 10u);
    EXPECT_TRUE(configured_rate_sent);
}

TEST_F(Loop, MaintenanceModeAndBack) {
    const ae_time_value rate{300, 0};
    int32_t id = -1;
    add_master();
    ASSERT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "https://main:8443/eMessage", "O", &rate, &id), AE_SUCCESS);
    int n = 0;
    agent->responder = [&](const ae_web_request &r) {
        ++n;
        if (n == 1) return answer(bundle(response("<Status>2<Inst intv=\"60\"/></Status>")));
        if (r.url.find("MtMessage") != std::string::npos && n == 3)
            return answer(bundle(response("<Status owner=\"New\">1000<Inst url=\"elsewhere/eMessage\"/></Status>")));
        return answer(status_answer(0));
    };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    EXPECT_EQ(state(0)->maintenance, 1);
    EXPECT_EQ(state(0)->poll_interval.sec, 60);
    // The maintenance URL keeps the post's scheme and port.
    ASSERT_NE(state(0)->url_override, nullptr);
    EXPECT_EQ(state(0)->url_override->text, "https://main:8443/MtMessage");
    EXPECT_EQ(logged("Entering maintenance mode with server https://main:8443/eMessage for device: model: M, serial number: S"), 1);

    EXPECT_EQ(run_for(121), AE_SUCCESS);
    std::vector<loop_test::sent> polls = sent_to("https://main:8443/MtMessage");
    ASSERT_GE(polls.size(), 2u);
    EXPECT_EQ(polls[0].body.rfind("<?xml ?><MtMessage id=\"", 0), 0u);
    EXPECT_NE(polls[0].body.find("<De mn=\"M\" sn=\"S\" ow=\"O\"/>"), std::string::npos);
    EXPECT_EQ(state(0)->maintenance, 0);
    // The status names a host of its own: its own port (the scheme's default), and https kept.
    EXPECT_EQ(state(0)->url_override->text, "https://elsewhere/eMessage");
    EXPECT_STREQ(ae_drm_state_owner(state(0)), "New");
    EXPECT_EQ(logged("Exiting maintenance mode"), 1);

    // After the hold-off the device registers afresh at the new URL with the new owner.
    EXPECT_EQ(run_for(31), AE_SUCCESS);
    std::vector<loop_test::sent> back = sent_to("https://elsewhere/eMessage");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(back[0].body.find("<De mn=\"M\" sn=\"S\" ow=\"New\"><Re "), std::string::npos);
    EXPECT_EQ(state(0)->registered, 1);
}

TEST_F(Loop, MaintenanceUrlsFromTheStatus) {
    struct row {
        const char *post_url;
        const char *status_url;  // nullptr: none
        const char *result;
    };
    const row rows[] = {
        {"https://main:8443/eMessage", nullptr, "https://main:8443/MtMessage"},
        {"https://main:8443/eMessage", "/maint", "https://main:8443/maint"},
        {"https://main/eMessage", "other.example", "https://other.example/MtMessage"},
        {"https://main:8443/eMessage", "other:9000/x", "https://other:9000/x"},
        // A host of its own never takes the post's port, and https is never left for http.
        {"https://main:8443/eMessage", "other.example", "https://other.example/MtMessage"},
        {"https://main:8443/eMessage", "http://other/Mt", "https://other/Mt"},
        {"https://main/eMessage", "http://plain.example:8080/Mt", "https://plain.example:8080/Mt"},
        {"http://user:pw@main:8080/eMessage", "/Mt", "http://main:8080/Mt"},
        {"http://main:8080/eMessage", "other/Mt", "http://other/Mt"},
        {"http://main/eMessage", "https://secure/Mt", "https://secure/Mt"},
        // No usable URL: the state stays where it was.
        {"http://main/eMessage", "http://bad host/Mt", nullptr},
        {"http://main/eMessage", "http://caf\xc3/Mt", nullptr},
    };
    for (const row &r : rows) {
        // Each row on an engine of its own.
        TearDown();
        SetUp();
        const ae_time_value rate{300, 0};
        int32_t id = -1;
        add_master();
        ASSERT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, r.post_url, "O", &rate, &id), AE_SUCCESS);
        std::string inst = r.status_url != nullptr ? std::string("<Inst url=\"") + r.status_url + "\"/>" : "";
        agent->responder = [&](const ae_web_request &) { return answer(bundle(response("<Status>2" + inst + "</Status>"))); };
        EXPECT_EQ(run_for(1), AE_SUCCESS);
        if (r.result == nullptr) {
            EXPECT_EQ(state(0)->url_override, nullptr) << r.status_url;
            EXPECT_EQ(state(0)->maintenance, 0);
            continue;
        }
        ASSERT_NE(state(0)->url_override, nullptr) << r.post_url;
        EXPECT_EQ(state(0)->url_override->text, r.result) << r.post_url << " + " << (r.status_url ? r.status_url : "");
    }
}

// Status 1000 to a registered device moves it: it registers again at the new URL, and what it
// had queued goes there.
TEST_F(Loop, MovedDeviceRegistersAgainAndItsItemsArrive) {
    configure();
    int n = 0;
    agent->responder = [&](const ae_web_request &) {
        ++n;
        if (n == 2) return answer(bundle(response("<Status>1000<Inst url=\"http://next/eMessage\"/></Status>")));
        return answer(status_answer(0));
    };
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_EQ(state(0)->registered, 1);
    ASSERT_EQ(post_string_item("Before", "1"), AE_SUCCESS);
    EXPECT_EQ(run_for(1), AE_SUCCESS);
    ASSERT_NE(state(0)->url_override, nullptr);
    EXPECT_EQ(state(0)->url_override->text, "http://next/eMessage");
    EXPECT_EQ(state(0)->registered, 0);
    // 1000 confirms nothing: the item waits for the new URL.
    EXPECT_EQ(queued(), 1u);
    ASSERT_EQ(post_string_item("After", "2"), AE_SUCCESS);

    EXPECT_EQ(run_for(32), AE_SUCCESS);
    std::vector<loop_test::sent> next = sent_to("http://next/eMessage");
    ASSERT_GE(next.size(), 2u);
    EXPECT_NE(next[0].body.find("<De mn=\"M\" sn=\"S\" ow=\"O\"><Re "), std::string::npos) << next[0].body;
    EXPECT_EQ(state(0)->registered, 1);
    std::string bodies;
    for (const auto &s : next) bodies += s.body;
    EXPECT_EQ(count(bodies, "n=\"Before\""), 1u) << bodies;
    EXPECT_EQ(count(bodies, "n=\"After\""), 1u);
    EXPECT_EQ(queued(), 0u);
}

// A server that names a new URL in every answer does not grow the URL list without end: entries
// nothing uses any more are taken over.
TEST_F(Loop, UrlListReusesEntries) {
    configure();
    int n = 0;
    agent->responder = [&](const ae_web_request &) {
        ++n;
        return answer(bundle(response("<Status>2<Inst intv=\"1\" url=\"/Mt" + std::to_string(n % 50) + "\"/></Status>")));
    };
    EXPECT_EQ(run_for(200), AE_SUCCESS);
    EXPECT_GT(n, 100);
    // The server's URL, the one in use, and at most one that a post still holds.
    EXPECT_LE(ae_drm_engine_state().urls.size(), 3u);
    // The server's own entry is never taken over.
    EXPECT_EQ(ae_drm_find_server(0)->url->text, "http://main/eMessage");
    // The same URL named again is the same entry.
    ae_drm_server_url *current = state(0)->url_override;
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->text, "http://main/Mt" + std::to_string(n % 50));
}

// A time-out of zero or less is the default, never "no time-out".
TEST_F(Loop, ZeroTimeoutMeansTheDefault) {
    configure();
    const struct {
        ae_time_value set;
        int64_t expected_ms;
    } rows[] = {{{0, 0}, 30000}, {{-5, 0}, 30000}, {{0, -1}, 30000}, {{0, 1000}, 1}, {{7, 0}, 7000}};
    for (const auto &r : rows) {
        ASSERT_EQ(ae_drm_set_server_timeout(0, &r.set), AE_SUCCESS);
        EXPECT_EQ(ae_time_to_ms(ae_drm_find_server(0)->timeout), r.expected_ms) << r.set.sec << " " << r.set.usec;
    }
}

TEST_F(Loop, WallClockStepsNeitherStallNorFlood) {
    configure();
    agent->responder = [](const ae_web_request &) { return fail(AE_CONNECTION_REFUSED); };
    EXPECT_EQ(run_for(31), AE_SUCCESS);
    EXPECT_EQ(agent->log.size(), 2u);
    loop_test::wall.tv_sec -= 3600;
    EXPECT_EQ(run_for(30), AE_SUCCESS);
    EXPECT_EQ(agent->log.size(), 3u);
    loop_test::wall.tv_sec += 86400 * 5;
    EXPECT_EQ(run_for(30), AE_SUCCESS);
    EXPECT_EQ(agent->log.size(), 4u);
}

}  // namespace
