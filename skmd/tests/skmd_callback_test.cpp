// The engine's upload and server-command callbacks, driven in-process the way the engine calls
// them: begin with its file list and client id, data, end, transfer events, the restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_msg.h"
#include "skmd/drm/ae_xml.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"
#include "skmd_fake_upload.h"
#include "skmd_test_support.h"

namespace {

using namespace skmd_test;

uint32_t pair(int n) { return skmd_get_stats().pair[n].value; }

// A key that cannot be read comes back as "<missing>", so a comparison fails with readable text
// instead of using an unfilled buffer. The path goes through kvx_board_path, as the tests' own
// board files do.
std::string job_stat(const char *key) {
    char buf[256];
    const int rc = get_tuple_prop(key, buf, sizeof buf, kvx_board_path(SKMD_JOB_STATS_FILE).c_str());
    return rc == 0 ? std::string(buf) : "<missing>";
}

// Fixture that gives each test the same start: policy on, other settings at their defaults,
// statistics at zero, no tasks and no current upload. Because the counters start at zero, the
// tests can compare pairs with absolute numbers.
class SkmdCallbacks : public ::testing::Test, protected fake_upload_owner {
protected:
    void SetUp() override {
        skmd_set_log_mode(7);
        kvx_test::board_mkdir("/tmp/skmd");
        *skmd_get_config() = skmd_config{};
        skmd_get_config()->policy_enabled = 1;
        skmd_get_stats() = skmd_stats{};
        skmd_tasks_reset();
        skmd_set_current_upload(nullptr);
    }
    void TearDown() override {
        // Uploads are ended before the task table is reset, because ending an upload also
        // completes the task tied to it, as the restart test checks.
        skmd_end_all_uploads("test over");
        // The pipeline steps outlive a test, so they are cleared here. The data test relies on
        // this: its first data call must find no pipeline.
        skmd_set_upload_steps({});
        skmd_tasks_reset();
    }
};

TEST_F(SkmdCallbacks, BeginReadsTheFileAndTheClientId) {
    // Only list_7.txt is registered. The last row names other.txt in the same directory and is
    // refused, so being under /tmp/skmd is not enough for a listing to be handed over.
    skmd_listing_file_add("/tmp/skmd/list_7.txt");
    // With no client id the file name itself is checked as a log path; otherwise the client id
    // selects the type and supplies the path. Status 0 is an accepted begin and 10 a refused one,
    // which leaves the path empty and the reason in error_text. The two accepted core.5 rows
    // differ only in position: from 0 the upload starts in stage 4, from 4096 it starts in stage
    // 2.
    struct row {
        const char *file;
        const char *client;
        int64_t position;
        uint32_t type, stage, status;
        const char *path;
        const char *error;
    } rows[] = {
        {"  /etc/log/x", nullptr, 0, SKMD_FILE_LOG, 2, 0, "/etc/log/x", ""},
        {"/etc/crash/core.1  ", nullptr, 0, SKMD_FILE_LOG, 2, 0, "/etc/crash/core.1", ""},
        {"/tmp/x", nullptr, 0, SKMD_FILE_LOG, 2, 10, "", "Invalid Log file name (/tmp/x) "},
        {"/etc/log/../../etc/shadow", nullptr, 0, SKMD_FILE_LOG, 2, 10, "", "Invalid Log file name (/etc/log/../../etc/shadow) "},
        {"/etc/log/a\nb", nullptr, 0, SKMD_FILE_LOG, 2, 10, "", "Invalid Log file name (/etc/log/a\nb) "},
        {"c", "CoreFileUpload;file_name=/etc/crash/core.5;CaseID=C1;auto=0;", 0, SKMD_FILE_CORE, 4, 0, "/etc/crash/core.5", ""},
        {"c", "CoreFileUpload;file_name=/etc/crash/core.5;CaseID=C1;auto=0;", 4096, SKMD_FILE_CORE, 2, 0, "/etc/crash/core.5", ""},
        {"c", "CoreFileUpload;file_name=/etc/log/y;CaseID=C1;auto=0;", 0, SKMD_FILE_CORE, 4, 10, "", "Invalid Core path (/etc/log/y) "},
        {"c", "CoreFileUpload;file_name=/etc/crash/../log/y;CaseID=C1;auto=0;", 0, SKMD_FILE_CORE, 4, 10, "",
         "Invalid Core path (/etc/crash/../log/y) "},
        {"c", "CoreFileUpload;CaseID=C1;auto=0;", 0, SKMD_FILE_CORE, 4, 10, "", "Invalid Client ID (CoreFileUpload;CaseID=C1;auto=0;)"},
        {"c", "CoreFileUpload;file_name=/etc/crash/c;CaseID=C1", 0, SKMD_FILE_CORE, 4, 10, "",
         "Could not parse Case ID from (CoreFileUpload;file_name=/etc/crash/c;CaseID=C1)"},
        {"c", "CoreFileUpload;file_name=/etc/crash/c;CaseID=C1;", 0, SKMD_FILE_CORE, 4, 10, "",
         "Could not parse auto flag from Client ID (CoreFileUpload;file_name=/etc/crash/c;CaseID=C1;)"},
        {"c", "Bogus;file_name=/etc/crash/c;", 0, 0, 0, 10, "", "Invalid client ID (Bogus;file_name=/etc/crash/c;) received"},
        {"Dir_List.txt", "FileListing;file_name=/tmp/skmd/list_7.txt;", 0, SKMD_FILE_DIRLIST, 9, 0, "/tmp/skmd/list_7.txt", ""},
        {"Dir_List.txt", "FileListing;file_name=/tmp/skmd/../../etc/x;", 0, SKMD_FILE_DIRLIST, 9, 10, "",
         "Invalid dir listing path (FileListing;file_name=/tmp/skmd/../../etc/x;) "},
        {"Dir_List.txt", "FileListing;file_name=/tmp/skmd/other.txt;", 0, SKMD_FILE_DIRLIST, 9, 10, "",
         "Invalid dir listing path (FileListing;file_name=/tmp/skmd/other.txt;) "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " / " + (r.client ? r.client : "-"));
        fake_upload &f = upload(r.file, r.client, r.position);
        file_upload *u = f.begin();
        // A refused begin still yields an upload object and makes it current. The object carries
        // the error until the engine asks for data.
        ASSERT_NE(nullptr, u);
        EXPECT_EQ(u, skmd_current_upload());
        EXPECT_EQ(r.type, u->file_type);
        // The stage matters only for an accepted begin, so refused rows are not compared on it.
        if (r.status == 0) {
            EXPECT_EQ(r.stage, u->stage);
        }
        EXPECT_EQ(r.status, u->status);
        EXPECT_STREQ(r.path, u->path);
        EXPECT_STREQ(r.error, u->error_text);
        // Each row releases its upload before the next begins, so the count after the loop shows
        // that refused begins leave nothing behind either.
        skmd_file_cleanup(u, 1);
    }
    EXPECT_EQ(0, skmd_upload_count());
}

TEST_F(SkmdCallbacks, CaseIdAndAutoFlag) {
    // These lengths sit on both sides of the limit: 63 characters are stored whole, while 64
    // already reaches the allowed size of 64 and is refused.
    const std::string c63(63, 'k'), c64(64, 'k');
    fake_upload &ok = upload("c", ("CoreFileUpload;file_name=/etc/crash/autosave.core;CaseID=" + c63 + ";auto=1;").c_str());
    file_upload *u = ok.begin();
    EXPECT_EQ(0u, u->status) << u->error_text;
    EXPECT_EQ(c63, u->case_id);
    EXPECT_EQ(1u, u->automatic) << "the auto field, not the 'auto' inside the path";
    EXPECT_EQ(3u, u->core_reasks_left);
    fake_upload &big = upload("c", ("CoreFileUpload;file_name=/etc/crash/c;CaseID=" + c64 + ";auto=1;").c_str());
    EXPECT_STREQ("Case ID size (64) exceeds allowed size (64)", big.begin()->error_text);
    // An auto value that is not a number is accepted and read as 0, whereas a missing auto field
    // makes the begin fail.
    fake_upload &word = upload("c", "CoreFileUpload;file_name=/etc/crash/c;CaseID=9;auto=yes;");
    file_upload *w = word.begin();
    EXPECT_EQ(0u, w->status);
    EXPECT_EQ(0u, w->automatic);
}

TEST_F(SkmdCallbacks, AFailedBeginFailsAtTheFirstDataCallAndEndsTheJob) {
    fake_upload &f = upload("/tmp/x", nullptr);
    file_upload *u = f.begin();
    ASSERT_NE(nullptr, u);
    // The three outputs start with junk values so that the checks below prove the callback clears
    // them itself. The address 1 is only compared, never dereferenced.
    ae_file_stat *stat = reinterpret_cast<ae_file_stat *>(1);
    const char *data = "x";
    int32_t length = 5;
    EXPECT_EQ(0, skmd_on_file_upload_data(1, &stat, &data, &length, f.user));
    EXPECT_EQ(nullptr, stat);
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0, length);
    // After the end call the failure has been counted exactly once, written to the job statistics,
    // and the upload released.
    skmd_on_file_upload_end(1, 0, f.user);
    EXPECT_EQ(1u, pair(SKMD_STAT_LOG_FAILED));
    EXPECT_EQ("Failed", job_stat("Last_uploaded_diag_file_status"));
    EXPECT_EQ(nullptr, skmd_current_upload());
    EXPECT_EQ(0, skmd_upload_count());
    // The log line names the file as the engine gave it, since the upload's own path stays empty
    // after a refused begin.
    EXPECT_TRUE(logged("File Upload /tmp/x erred after 0.000 seconds"));
}

int g_dis_calls = 0;
// The comma expression counts the call and then returns 0, which the data callback takes as
// success and answers with 1.
int dis_ok(file_upload *) { return ++g_dis_calls, 0; }

TEST_F(SkmdCallbacks, DataCallsThePipelineAndStopsWhenThePolicyIsOff) {
    fake_upload &f = upload("/etc/log/messages", nullptr);
    f.begin();
    ae_file_stat *stat = nullptr;
    const char *data = nullptr;
    int32_t length = 0;
    // Without the pipeline there is nothing to hand over: the upload fails rather than spin.
    EXPECT_EQ(0, skmd_on_file_upload_data(1, &stat, &data, &length, f.user));
    EXPECT_TRUE(logged("Trouble in dispatching a file task"));
    skmd_set_upload_steps({dis_ok, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(1, skmd_on_file_upload_data(1, &stat, &data, &length, f.user));
    // The engine is handed a pointer into the upload object, not a copy, so the stat is valid only
    // as long as that upload exists.
    EXPECT_EQ(&static_cast<file_upload *>(f.user)->stat, stat);
    EXPECT_EQ(1, g_dis_calls);
    // The policy is checked on data calls too, not just at begin, so turning it off stops an
    // upload that is already running.
    skmd_get_config()->policy_enabled = 0;
    EXPECT_EQ(0, skmd_on_file_upload_data(1, &stat, &data, &length, f.user));
    EXPECT_STREQ("Remote Support Policy is disabled", static_cast<file_upload *>(f.user)->error_text);
    // No more files in the list: done, no stat.
    skmd_get_config()->policy_enabled = 1;
    // The list holds one file, so index 1 is past its end. A return of 1 with a null stat means
    // finished; 0 means failed.
    static_cast<file_upload *>(f.user)->file_index = 1;
    EXPECT_EQ(1, skmd_on_file_upload_data(1, &stat, &data, &length, f.user));
    EXPECT_EQ(nullptr, stat);
}

TEST_F(SkmdCallbacks, TransferEvents) {
    // Pre-empt, re-activate, pause of a log file: pairs 8, 9, 11; the pause releases.
    fake_upload &log = upload("/etc/log/messages", nullptr);
    file_upload *u = log.begin();
    // No data step has run, so the size is set by hand; it must reappear in the job statistics
    // after the re-activation.
    u->stat.size = 777;
    skmd_on_file_trans_event(1, SKMD_EVENT_PREEMPT, log.user);
    EXPECT_EQ("Pre-empted", job_stat("Last_uploaded_diag_file_status"));
    skmd_on_file_trans_event(1, SKMD_EVENT_REACTIVATE, log.user);
    EXPECT_EQ(u, skmd_current_upload());
    EXPECT_EQ("777", job_stat("Last_uploaded_diag_file_size"));
    skmd_on_file_trans_event(1, SKMD_EVENT_PAUSE, log.user);
    EXPECT_EQ("Paused", job_stat("Last_uploaded_diag_file_status"));
    // The four counters are consecutive: pre-empted, re-activated, cancelled, paused. The third
    // stays 0 here because nothing was cancelled.
    EXPECT_EQ(1u, pair(SKMD_STAT_LOG_PREEMPTED));
    EXPECT_EQ(1u, pair(SKMD_STAT_LOG_PREEMPTED + 1));
    EXPECT_EQ(0u, pair(SKMD_STAT_LOG_PREEMPTED + 2));
    EXPECT_EQ(1u, pair(SKMD_STAT_LOG_PREEMPTED + 3));
    EXPECT_EQ(nullptr, skmd_current_upload());
    EXPECT_EQ(0, skmd_upload_count());

    // A pre-empted core is cancelled while another upload runs: the running one stays current.
    fake_upload &core = upload("c", "CoreFileUpload;file_name=/etc/crash/c1;CaseID=A;auto=0;");
    core.begin();
    skmd_on_file_trans_event(1, SKMD_EVENT_PREEMPT, core.user);
    fake_upload &other = upload("/etc/log/other", nullptr);
    file_upload *running = other.begin();
    skmd_on_file_trans_event(1, SKMD_EVENT_CANCEL, core.user);
    EXPECT_EQ(running, skmd_current_upload());
    EXPECT_EQ(1u, pair(SKMD_STAT_CORE_PREEMPTED + 2));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_DIAGFETCHD)) << "not the active one: no cancel request";

    // Pausing the running upload in validation sends nothing; cancelling one does.
    fake_upload &v1 = upload("c", "CoreFileUpload;file_name=/etc/crash/c2;CaseID=A;auto=0;");
    v1.begin();
    skmd_on_file_trans_event(1, SKMD_EVENT_PAUSE, v1.user);
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_DIAGFETCHD));
    fake_upload &v2 = upload("c", "CoreFileUpload;file_name=/etc/crash/c3;CaseID=A;auto=0;");
    v2.begin();
    skmd_on_file_trans_event(1, SKMD_EVENT_CANCEL, v2.user);
    EXPECT_EQ(nullptr, skmd_current_upload());
    EXPECT_EQ("Cancelled", job_stat("Last_uploaded_core_status"));
    auto m = kvx_test::raw_recv(KVX_QKEY_DIAGFETCHD, std::chrono::milliseconds(500));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(160u, m->body.size()) << "164 bytes with the priority word";
    cd_msg rq{};
    // The received body lacks the 4-byte priority word, so it is copied in behind that word to
    // line up with the cd_msg fields.
    std::memcpy(reinterpret_cast<char *>(&rq) + 4, m->body.data(), sizeof rq - 4);
    EXPECT_EQ(static_cast<uint32_t>(CD_RQST_CANCEL_CORE_VALIDATION), static_cast<uint32_t>(rq.rqst_type));
    // No data call ran for this upload, so no task was created; the cancel request still goes out,
    // with task id 0.
    EXPECT_EQ(0u, static_cast<uint32_t>(rq.task_id));
    EXPECT_EQ(getpid(), static_cast<int32_t>(rq.hdr.pid));
    EXPECT_EQ(static_cast<uint32_t>(KVX_QKEY_SKMD), static_cast<uint32_t>(rq.hdr.sender_key));

    // Event 9 is none of the events used above. The log text is matched exactly as the callback
    // writes it, spelling included.
    skmd_on_file_trans_event(1, 9, running);
    EXPECT_TRUE(logged("Recived an invalid event type"));
}

TEST_F(SkmdCallbacks, ListingFileIsKeptWhenPreemptedAndDeletedOnRelease) {
    kvx_test::board_write("/tmp/skmd/list_9.txt", "a\n");
    skmd_listing_file_add("/tmp/skmd/list_9.txt");
    fake_upload &f = upload("Dir_List.txt", "FileListing;file_name=/tmp/skmd/list_9.txt;");
    file_upload *u = f.begin();
    ASSERT_EQ(0u, u->status) << u->error_text;
    skmd_on_file_trans_event(1, SKMD_EVENT_PREEMPT, f.user);
    // A pre-empted upload may be re-activated, so its listing must still be on disk. The cancel is
    // final: it deletes the file and drops it from the held list.
    EXPECT_EQ(0, access(kvx_board_path("/tmp/skmd/list_9.txt").c_str(), F_OK));
    skmd_on_file_trans_event(1, SKMD_EVENT_CANCEL, f.user);
    EXPECT_NE(0, access(kvx_board_path("/tmp/skmd/list_9.txt").c_str(), F_OK));
    EXPECT_FALSE(skmd_listing_file_held("/tmp/skmd/list_9.txt"));
}

TEST_F(SkmdCallbacks, RestartEndsRunningAndPreemptedUploads) {
    fake_upload &a = upload("c", "CoreFileUpload;file_name=/etc/crash/c1;CaseID=A;auto=0;");
    a.begin();
    skmd_task *t = skmd_create_task(SKMD_TASK_CORE_VALIDATION);
    // Task and upload are linked in both directions, by user_data here and task_id on the next
    // line, so ending the upload has to complete the task and clear its pointer.
    t->user_data = a.user;
    static_cast<file_upload *>(a.user)->task_id = t->id;
    // Pre-empting the first upload before the second begins leaves one waiting and one running;
    // the restart must end both, not just the current one.
    skmd_on_file_trans_event(1, SKMD_EVENT_PREEMPT, a.user);
    fake_upload &b = upload("/etc/log/messages", nullptr);
    b.begin();
    ASSERT_EQ(2, skmd_upload_count());
    skmd_end_all_uploads("Upload ended by a restart of the remote support configuration");
    EXPECT_EQ(0, skmd_upload_count());
    EXPECT_EQ(nullptr, skmd_current_upload());
    EXPECT_EQ(1u, pair(SKMD_STAT_CORE_FAILED));
    EXPECT_EQ(1u, pair(SKMD_STAT_LOG_FAILED));
    EXPECT_EQ("Failed", job_stat("Last_uploaded_core_status"));
    EXPECT_EQ(SKMD_TASK_COMPLETE, t->state);
    EXPECT_EQ(nullptr, t->user_data) << "no task points at a released object";
}

TEST_F(SkmdCallbacks, ServerCommands) {
    ae_drm_soap_command_id id{"cmd-1", "ops"};
    ae_drm_soap_command_status status{};
    // A command without an element gets the same code as an unknown one, c0000003. A known command
    // that cannot be carried out gets c0000002.
    skmd_on_SOAP_method(1, 0, nullptr, &id, &status);
    EXPECT_EQ(0xc0000003u, status.code);
    ae_xml_element_ptr unknown(ae_xml_element_new("Reboot", false));
    // The status is cleared before each call so that a code left by the previous one cannot
    // satisfy the check.
    status = {};
    skmd_on_SOAP_method(1, 0, unknown.get(), &id, &status);
    EXPECT_EQ(0xc0000003u, status.code);
    ae_xml_element_ptr telo(ae_xml_element_new("RunTelodeskFileListing", false));
    status = {};
    skmd_on_SOAP_method(1, 0, telo.get(), &id, &status);
    EXPECT_EQ(0xc0000002u, status.code) << "no report job to take it";
    EXPECT_TRUE(logged("Received TELO generation request"));
}

// The field lookup returns 1 when found, 0 when absent and -1 when the closing semicolon is
// missing. A name must match a whole field, so xauto does not count as auto.
TEST(SkmdClientId, FieldsAreWhole) {
    char v[16];
    EXPECT_EQ(1, skmd_client_id_field("A;file_name=/x;auto=1;", "auto", v, sizeof v));
    EXPECT_STREQ("1", v);
    EXPECT_EQ(0, skmd_client_id_field("A;xauto=1;", "auto", v, sizeof v));
    EXPECT_EQ(-1, skmd_client_id_field("A;auto=1", "auto", v, sizeof v));
    // A value too long for the buffer is cut but still reported as found: 16 bytes hold 15
    // characters and the terminator.
    EXPECT_EQ(1, skmd_client_id_field("CaseID=0123456789abcdefXYZ;", "CaseID", v, sizeof v));
    EXPECT_STREQ("0123456789abcde", v);
    EXPECT_TRUE(skmd_path_is_safe("/etc/crash/core.1"));
    // Only a component that is exactly "." or ".." is refused; a name that merely starts with dots
    // is allowed.
    EXPECT_TRUE(skmd_path_is_safe("/etc/crash/..core"));
    EXPECT_FALSE(skmd_path_is_safe("/etc/crash/./core"));
    EXPECT_FALSE(skmd_path_is_safe("/etc/crash/.."));
    EXPECT_FALSE(skmd_path_is_safe("/etc/crash/a\tb"));
}

}  // namespace
