// skmd's posts through the real engine to the simulated remote-support server over HTTPS with
// certificate verification: command statuses, job-end alarms and the task table's last time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_msg.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_queue.h"
#include "skmd/drm/tests/drm_sim_support.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_ae_file.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"
#include "skmd/skmd_cmd.h"
#include "skmd_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace skmd_test;

std::string job_stat(const char *key) {
    char buf[256];
    const int rc = get_tuple_prop(key, buf, sizeof buf, kvx_board_path(SKMD_JOB_STATS_FILE).c_str());
    return rc == 0 ? std::string(buf) : "<missing>";
}

uint32_t pair(int n) { return skmd_get_stats().pair[n].value; }

// The accounted size of the first queued item of a type, 0 when there is none.
int64_t queued_size(int32_t type) {
    ae_drm_queue *q = ae_drm_engine_state().queue;
    int64_t size = 0;
    ae_drm_queue_iterator it = ae_drm_queue_begin(q);
    while (const ae_drm_queue_item *item = ae_drm_queue_next(it)) {
        if (item->type == type && size == 0) size = item->size;
    }
    ae_drm_queue_end(q);
    return size;
}

// Drops whatever the engine's queue holds (nothing was placed in a message: every id is -1).
void empty_queue() { ae_drm_queue_remove_delivered(ae_drm_engine_state().queue, -1, -1); }

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class SkmdEngine : public ::testing::Test {
protected:
    void SetUp() override {
        skmd_set_log_mode(6);
        kvx_test::board_mkdir("/tmp/skmd");
        kvx_test::board_mkdir("/etc");
        kvx_test::board_write("/etc/skm_cert.txt", read_host(drm_sim::cert("ca.pem")));
        write_tarmo();
        write_conf("skm_cfg_key_policy_enable yes\nskm_cfg_key_brc_url " + server.url("/eMessage", "localhost") + "\n");
        *skmd_get_config() = skmd_config{};
        ASSERT_EQ(1, skmd_read_config());
        skmd_init_tarmo_info();
        ASSERT_EQ(0, skmd_apply_config());
        skmd_reg_callback();
    }
    void TearDown() override {
        skmd_tasks_reset();
        skmd_set_task_senders({});
        skmd_ae_shutdown();
    }
    // Runs the engine until the server's bodies hold needle (or 30 s pass); returns the bodies.
    std::string run_until(const std::string &needle) {
        std::string bodies;
        // As the main loop does: the engine for up to a period, then the rest of it asleep.
        for (int i = 0; i < 30; ++i) {
            const ae_time_value limit = {1, 0};
            AeDRMExecute(&limit);
            std::this_thread::sleep_for(1s);
            bodies.clear();
            for (const auto &r : server.records()) bodies += r.body + "\n";
            if (bodies.find(needle) != std::string::npos) break;
        }
        return bodies;
    }
    drm_sim::server server{"server"};
};

TEST_F(SkmdEngine, StatusesAndAlarmsOfJobEnds) {
    EXPECT_EQ(0, skmd_post_SOAP_status("7", "ops", SKMD_SOAP_PENDING, "ignored"));
    EXPECT_EQ(0, skmd_core_end(SKMD_JOB_FAILED, "/etc/crash/core.httpd.1", "validation failed"));
    EXPECT_EQ(0, skmd_telo_end(SKMD_JOB_FAILED, "8", "ops", "r", "x"));
    EXPECT_EQ(3u, static_cast<uint32_t>(skmd_get_stats().pair[SKMD_STAT_ALARMS].value) +
                      static_cast<uint32_t>(skmd_get_stats().pair[SKMD_STAT_TELO_FAILED].value));

    const std::string bodies = run_until("Telodesk generation request failed");
    EXPECT_EQ(1u, count(bodies, "<SOAPStatus cmdId=\"7\" sc=\"f0000001\" t=\"")) << bodies;
    EXPECT_EQ(0u, count(bodies, "ignored"));
    EXPECT_EQ(1u, count(bodies, "<SOAPStatus cmdId=\"8\" sc=\"c0000002\" t=\""));
    EXPECT_EQ(1u, count(bodies, "n=\"core upload failure alarm\" sv=\"1\" de=\"SKM generated alarm\" "
                                "y=\"/etc/crash/core.httpd.1\""))
        << bodies;
    EXPECT_EQ(1u, count(bodies, "n=\"Telodesk generation request failed.(r)\" sv=\"10\" de=\"SKM generated alarm\" at="));
    EXPECT_EQ(1u, count(bodies, "<Di n=\"Error Message\" y=\"s\" q=\"g\">r. x</Di>")) << bodies;
    // The registration carries the module's model and the appliance's system id.
    EXPECT_EQ(1u, count(bodies, "<Re r=\"300000\""));
    EXPECT_GE(count(bodies, "<De mn=\"SKM_MODEL_KVX_V1\" sn=\"SYS-77-A\""), 1u);
}

TEST_F(SkmdEngine, ListingUploadRequest) {
    skmd_task *t = skmd_create_task(SKMD_TASK_DIRLIST);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(-1, skmd_post_file_up_req(t)) << "no job record";
    EXPECT_TRUE(logged("File list info object not available for this task"));
    // The longest destination the record holds (127 characters) fits the 255 of the client id.
    auto *job = new skmd_listing_job{};
    std::snprintf(job->dest_file, sizeof job->dest_file, "/tmp/skmd/%s", std::string(117, 'd').c_str());
    t->user_data = job;
    EXPECT_EQ(0, skmd_post_file_up_req(t));
    EXPECT_EQ(SKMD_TASK_COMPLETE, t->state);
    EXPECT_EQ(1u, static_cast<uint32_t>(skmd_get_stats().pair[SKMD_STAT_UPLOAD_REQUESTS].value));
    skmd_release_listing(job);
    t->user_data = nullptr;
    skmd_task *other = skmd_create_task(SKMD_TASK_TELO);
    EXPECT_EQ(-1, skmd_post_file_up_req(other));
    EXPECT_TRUE(logged("Not a valid request received in skmd_ae at"));
}

TEST_F(SkmdEngine, ItemsLeftOutForUnknownValues) {
    skmd_get_tarmo_info()->entitlement = 7;
    skmd_get_tarmo_info()->status = 0;
    std::snprintf(skmd_get_tarmo_info()->fw_version, 128, "4.1.0");
    EXPECT_EQ(0, skmd_post_all_data_items());
    const std::string bodies = run_until("n=\"QVSoftwareRevision\"");
    EXPECT_EQ(0u, count(bodies, "DUXEntitlement")) << bodies;
    EXPECT_EQ(0u, count(bodies, "TarmoStatus"));
    for (const char *item : {"ProxyConfigured", "RemoteSupportEnabled", "SecuritySetting", "TarmoSysId", "TarmoTELOEnabled"}) {
        EXPECT_EQ(1u, count(bodies, std::string("n=\"") + item + "\"")) << item;
    }
    // The health-check run posts its item and runs the engine until it is idle.
    EXPECT_EQ(0, skmd_ae_health_check());
    EXPECT_EQ(1u, count(run_until("n=\"HealthCheck\""), "n=\"HealthCheck\" y=\"d\" q=\"g\">1<"));
}

// The core command's upload request as the server gets it; a request the engine refuses.
TEST_F(SkmdEngine, CoreCommandUploadRequests) {
    ae_drm_soap_command_status st{};
    EXPECT_EQ(0, skm_pro_core(skmd_device_id(), skmd_server_id(), "/etc/crash/core.9", " 77 ", "0", &st));
    EXPECT_EQ(0u, st.code);
    EXPECT_EQ(-1, skm_pro_core(99, skmd_server_id(), "/etc/crash/core.9", "78", "1", &st));
    EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_FAILED, st.code);
    ASSERT_NE(nullptr, st.reason);
    EXPECT_EQ(0u, std::string(st.reason).rfind("Could not post core file uload request. (", 0)) << st.reason;
    EXPECT_EQ(1u, static_cast<uint32_t>(skmd_get_stats().pair[SKMD_STAT_UPLOAD_REQUESTS].value));
    const std::string bodies = run_until("core upload failure alarm");
    EXPECT_EQ(1u, count(bodies, "<Ur cid=\"CoreFileUpload;file_name=/etc/crash/core.9;CaseID=77;auto=0;\" h=\"Core\" "
                                "p=\"10\" ct=\"none\"><Fi n=\"77.core.9\""))
        << bodies;
    EXPECT_EQ(1u, count(bodies, "n=\"core upload failure alarm\" sv=\"1\" de=\"SKM generated alarm\" y=\"78./etc/crash/core.9\""));
}

// Resends that always succeed: the task goes back to waiting.
skmd_task *resend_ok(file_upload *, skmd_listing_job *, skmd_task *task, uint32_t, int) {
    task->state = SKMD_TASK_SENT;
    return task;
}

TEST_F(SkmdEngine, TeloTimingOutForGoodIsReportedOnce) {
    skmd_set_task_senders({resend_ok, nullptr});
    skmd_task *t = skmd_create_task(SKMD_TASK_TELO);
    ASSERT_NE(nullptr, t);
    std::snprintf(t->cmd_id, sizeof t->cmd_id, "c9");
    std::snprintf(t->user_id, sizeof t->user_id, "ops");
    for (int pass = 0; pass < 1100; ++pass) skmd_chk_task();
    EXPECT_EQ(nullptr, skmd_task_list());
    const std::string bodies = run_until("SKMD-261");
    EXPECT_EQ(1u, count(bodies, "<SOAPStatus cmdId=\"c9\" sc=\"c0000002\" t=\"")) << bodies;
    EXPECT_EQ(1u, count(bodies, "<Di n=\"Error Message\" y=\"s\" q=\"g\">Internal error SKMD-261 - Telodesk generate "
                                "request timeout. </Di>"))
        << bodies;
}

// vitald's alerts as the dispatcher takes them: the alarm each raises, and both of a
// component's alarms acknowledged when it is good again.
TEST_F(SkmdEngine, HealthAlertsBecomeAlarms) {
    skmd_config *c = skmd_get_config();
    c->flags = SKMD_FLAG_TARMO_OK | SKMD_FLAG_CONFIG_OK | SKMD_FLAG_ENGINE_OK;
    struct row {
        int32_t status;
        uint8_t component;
        int32_t code;
        uint32_t sender;
    } rows[] = {{2, 2, 15, 0}, {2, 2, 16, 28}, {2, 2, 60, 28}, {2, 1, -26, 0}, {2, 1, 0, 28}, {1, 2, 0, 28},
                {2, 3, 5, 28}, {3, 2, 15, 28}};
    for (const auto &r : rows) {
        skmd_cmd m{};
        m.hdr.priority = 1;
        m.hdr.type = KVX_MSG_TYPE_SKM;
        m.hdr.sender_key = r.sender;
        m.hdr.size = SKM_CMD_LEN_ALERT - 4;
        m.kind = SKM_KIND_REQUEST;
        m.command = SKM_CMD_HEALTH_ALERT;
        m.status = r.status;
        m.data_len = 0;  // vitald sends 0; the fields are read at their offsets
        m.data.bytes[0] = r.component;
        m.component_code = r.code;
        std::snprintf(m.text, sizeof m.text, "component said %d", r.code);
        skmd_dispatch_msg(&m, SKM_CMD_LEN_ALERT);
    }
    // Raised 5, cleared 2; component 3 and status 3 post nothing.
    EXPECT_EQ(7u, static_cast<uint32_t>(skmd_get_stats().pair[SKMD_STAT_ALARMS].value));
    const std::string bodies = run_until("n=\"http health check alarm\" sv=\"1\" de=\"SKM generated alarm\" at=\"y\" ak=\"y\"");
    auto alarm = [](const char *name, const char *ack) {
        return std::string("n=\"") + name + "\" sv=\"1\" de=\"SKM generated alarm\" at=\"y\" ak=\"" + ack + "\"";
    };
    EXPECT_EQ(1u, count(bodies, alarm("http username/password alarm", "n"))) << bodies;
    EXPECT_EQ(2u, count(bodies, alarm("http health check alarm", "n")));
    EXPECT_EQ(1u, count(bodies, alarm("telnet username/password alarm", "n")));
    EXPECT_EQ(1u, count(bodies, alarm("telnet health check alarm", "n")));
    EXPECT_EQ(1u, count(bodies, alarm("http username/password alarm", "y")));
    EXPECT_EQ(1u, count(bodies, alarm("http health check alarm", "y")));
    EXPECT_EQ(1u, count(bodies, ">component said 15</Di>"));
    EXPECT_EQ(1u, count(bodies, ">Internal error SKMD-271 - invalid error code (60) component said 60</Di>"));
    EXPECT_EQ(1u, count(bodies, ">Internal error SKMD-270 - invalid error code (0) component said 0</Di>"));
}

// A pass takes each component's alert once per status: 28 alerts of the four kinds (a key's
// worth) raise six alarms (two cleared for each good component, one raised for each failed
// one) and the 24 repeats are dropped and counted; the next pass does the same again.
TEST_F(SkmdEngine, APassHandlesEachComponentAndStatusOnce) {
    skmd_config *c = skmd_get_config();
    c->flags = SKMD_FLAG_TARMO_OK | SKMD_FLAG_CONFIG_OK | SKMD_FLAG_ENGINE_OK;
    skmd_msgq_init();
    auto alert = [](int n) {
        skmd_cmd m{};
        m.hdr.priority = 1;
        m.hdr.type = KVX_MSG_TYPE_SKM;
        m.hdr.size = SKM_CMD_LEN_ALERT - 4;
        m.kind = SKM_KIND_REQUEST;
        m.command = SKM_CMD_HEALTH_ALERT;
        m.data.bytes[0] = n % 2 == 0 ? SKM_COMPONENT_TELNET : SKM_COMPONENT_HTTP;
        m.status = (n / 2) % 2 == 0 ? SKM_COMPONENT_GOOD : SKM_COMPONENT_FAILED;
        m.component_code = m.data.bytes[0] == SKM_COMPONENT_TELNET ? -(1 + n % 41) : 1 + n % 52;
        std::snprintf(m.text, sizeof m.text, "alert %d", n);
        return m;
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (int n = 0; n < 28; ++n) {
            const skmd_cmd m = alert(n);
            ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &m, SKM_CMD_LEN_ALERT)) << n;
        }
        EXPECT_EQ(0, skmd_chk_msg());
        EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD));
        EXPECT_EQ(6u * round, pair(SKMD_STAT_ALARMS));
        EXPECT_EQ(24u * round, pair(SKMD_STAT_MSG_DROPPED));
    }
    EXPECT_TRUE(logged("Dropping a repeated health alert (component 1, status 1) from key (0) and pid (0): handled "
                       "once in this pass"));
}

// Where the engine's queue does not take a job's own item, the job ends failed with that reason,
// never as a success the server never hears of.
TEST_F(SkmdEngine, AJobItemTheQueueRefusesFailsTheJob) {
    // A queue too small for any item: the telo's success status, the core's upload request.
    ae_drm_set_queue_size(100);
    EXPECT_EQ(-1, skmd_telo_end(SKMD_JOB_SUCCESS, "9", "ops", nullptr, nullptr));
    EXPECT_EQ("Failed", job_stat("Last_ran_TELO_status"));
    EXPECT_EQ(0u, pair(SKMD_STAT_TELO_OK));
    EXPECT_EQ(1u, pair(SKMD_STAT_TELO_FAILED));
    ae_drm_soap_command_status st{};
    EXPECT_EQ(-1, skm_pro_core(skmd_device_id(), skmd_server_id(), "/etc/crash/core.9", "77", "0", &st));
    EXPECT_EQ(AE_DRM_SOAP_COMMAND_STATUS_FAILED, st.code);
    ASSERT_NE(nullptr, st.reason);
    EXPECT_STREQ("Could not post core file uload request. (Outbound queue full)", st.reason);

    // A listing whose upload request is taken but whose success status is not: the job fails
    // and its listing file is no longer one skmd hands over.
    auto listing_reply = [](skmd_task *t) {
        kvx_test::board_write("/tmp/skmd/names", "/etc/log/\n");
        auto *job = new skmd_listing_job{};
        std::snprintf(job->names_file, sizeof job->names_file, "/tmp/skmd/names");
        std::snprintf(job->dest_file, sizeof job->dest_file, "/tmp/skmd/skmd_dst_file_list.abcdef");
        kvx_test::board_write(job->dest_file, "listing\n");
        t->user_data = job;
        std::snprintf(t->cmd_id, sizeof t->cmd_id, "L9");
        std::snprintf(t->user_id, sizeof t->user_id, "ops");
        cd_msg r{};
        r.hdr.priority = 1;
        r.hdr.type = KVX_MSG_TYPE_CD;
        r.hdr.pid = getpid();
        r.hdr.sender_key = KVX_QKEY_DIAGFETCHD;
        r.kind = CD_MSG_KIND_REPLY;
        r.task_id = t->id;
        r.rqst_type = CD_RQST_GET_DIR_LISTING;
        r.ret_code = 0;
        return skmd_proc_cd_file_list(&r, sizeof r);
    };
    // The sizes of the request and the status, from a listing that goes through.
    ae_drm_set_queue_size(1048576);
    skmd_task *t = skmd_create_task(SKMD_TASK_DIRLIST);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, listing_reply(t));
    const int64_t request = queued_size(AE_DRM_QUEUE_ITEM_OTHER);
    const int64_t status = queued_size(AE_DRM_QUEUE_ITEM_SOAP_STATUS);
    ASSERT_GT(request, 0);
    ASSERT_GT(status, 0);
    EXPECT_TRUE(skmd_listing_file_held("/tmp/skmd/skmd_dst_file_list.abcdef"));
    skmd_listing_file_remove("/tmp/skmd/skmd_dst_file_list.abcdef");
    empty_queue();
    ae_drm_set_queue_size(static_cast<uint32_t>(request + status - 1));
    const uint32_t failed0 = pair(SKMD_STAT_DIRLIST_FAILED);
    t = skmd_create_task(SKMD_TASK_DIRLIST);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, listing_reply(t));
    EXPECT_EQ(request, queued_size(AE_DRM_QUEUE_ITEM_OTHER)) << "the request was taken";
    EXPECT_EQ(0, queued_size(AE_DRM_QUEUE_ITEM_SOAP_STATUS)) << "the status was not";
    EXPECT_EQ("Failed", job_stat("Last_ran_Dir_listing_status"));
    EXPECT_EQ(failed0 + 1, pair(SKMD_STAT_DIRLIST_FAILED));
    EXPECT_FALSE(skmd_listing_file_held("/tmp/skmd/skmd_dst_file_list.abcdef"));
    EXPECT_FALSE(kvx_test::board_exists("/tmp/skmd/skmd_dst_file_list.abcdef"));
}

}  // namespace
