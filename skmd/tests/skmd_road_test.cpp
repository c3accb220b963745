// Whole roads through skmd with the real engine: the simulated server sends the commands and
// answers skmd's upload requests with upload packages; sim_queue_peer stands in for diagfetchd
// (serving an appliance tree) and hostexecd on the queues. skmd runs in this process on its own
// queue, pass by pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kvx_path.h"
#include "common/tupleslib.h"
#include "skmd/drm/tests/drm_sim_support.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_ae_file.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_main.h"
#include "skmd/skmd_msg.h"
#include "skmd_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace skmd_test;

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The tests compare exact counts with it, which also catches an answer or event
// that was sent twice.
size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

uint32_t pair(int n) { return skmd_get_stats().pair[n].value; }

// Reads the statistics file itself, so a check covers what skmd wrote and not what it holds in
// memory. A key that can't be read gives "<missing>", which keeps it apart from a key that is
// present with an empty value.
std::string job_stat(const char *key) {
    char buf[256];
    const int rc = get_tuple_prop(key, buf, sizeof buf, kvx_board_path(SKMD_JOB_STATS_FILE).c_str());
    return rc == 0 ? std::string(buf) : "<missing>";
}

// The bytes repeat after 253 positions, and 1048576 leaves a remainder of 144 when divided by 253.
// The 1 MiB pieces of a core therefore start at different points of the pattern, so swapped or
// repeated pieces show up in the comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 % 253);
    return s;
}

class SkmdRoad : public ::testing::Test {
protected:
    // The configuration, facts and statistics live in the process and outlast a test, so they are
    // emptied here before use. The board files must be written before skmd_read_config() and
    // skmd_init_tarmo_info() run.
    void SetUp() override {
        skmd_set_log_mode(6);
        kvx_test::board_mkdir("/tmp/skmd");
        kvx_test::board_mkdir("/etc");
        kvx_test::board_write("/etc/skm_cert.txt", read_host(drm_sim::cert("ca.pem")));
        write_tarmo();
        write_conf("skm_cfg_key_policy_enable yes\nskm_cfg_key_brc_url " + server.url("/eMessage", "localhost") + "\n");
        *skmd_get_config() = skmd_config{};
        // The configuration in memory was just emptied, so reading a good file counts as a change
        // and gives 1. A second read of the same file would give 0.
        ASSERT_EQ(1, skmd_read_config());
        skmd_init_tarmo_info();
        skmd_get_stats() = skmd_stats{};
        ASSERT_EQ(0, skmd_apply_config());
        skmd_reg_callback();
        skmd_ae_file_install();
        skmd_msgq_init();
        work = kvx_test::scratch_dir();
        appliance = work + "/appliance";
        ASSERT_EQ(0, kvx_test::run({"/bin/mkdir", "-p", appliance + "/etc/crash", appliance + "/etc/log/a"}, {}, {}, 5000ms)
                         .exit_code());
        // The simulated server hands this piece size to skmd. The core test's five offsets follow
        // from it.
        std::ofstream(server.dir() + "/upload_answer") << "{\"chunkSize\": 1048576}\n";
    }
    // The peers stop first, so nothing answers on the queues while the uploads are ended. Tasks
    // and the engine go last, after the steps and senders have been taken out.
    void TearDown() override {
        for (auto *p : {&cd, &ne}) p->stop();
        skmd_end_all_uploads("test over");
        skmd_set_upload_steps({});
        skmd_set_task_senders({});
        skmd_tasks_reset();
        skmd_ae_shutdown();
    }
    void start_peers(const std::string &cd_script = "", const std::string &ne_script = "") {
        const std::string &dir = work;
        std::ofstream(dir + "/cd.script") << cd_script;
        std::ofstream(dir + "/ne.script") << ne_script;
        cd = kvx_test::spawn({kvx_test::bin("sim_queue_peer"), "--key", "24", "--script", dir + "/cd.script", "--journal",
                              dir + "/cd.journal", "--appliance", appliance});
        ne = kvx_test::spawn({kvx_test::bin("sim_queue_peer"), "--key", "25", "--script", dir + "/ne.script", "--journal",
                              dir + "/ne.journal"});
    }
    std::string journal(const char *name) const { return read_host(work + "/" + name); }
    // Joins the bodies of the server's records so far. The text is rebuilt at each call and grows
    // during a test, so counts taken from it cover the test from its start.
    std::string bodies() const {
        std::string out;
        for (const auto &r : server.records()) out += r.body + "\n";
        return out;
    }
    // skmd's passes (message, tasks, engine) until done() holds or 60 s pass.
    bool run_until(const std::function<bool()> &done) {
        // The steady clock keeps the limit right when the wall clock is changed. done() is asked
        // after a pass, so a condition that already holds still costs one pass.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            skmd_chk_msg();
            skmd_chk_task();
            // The engine gets less than a second per pass, so messages, task countdowns and done()
            // get their turn while a transfer is under way.
            const ae_time_value limit = {0, 200000};
            AeDRMExecute(&limit);
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void command(const std::string &xml) const {
        // The text is put into a JSON string as it is, so callers must escape the quotes inside
        // the XML. A caller may also close the string and open the next one to send several
        // commands in one answer.
        server.plan("{\"commands\": [\"" + xml + "\"]}");
    }
    drm_sim::server server{"server", drm_sim::bodies::messages, {"--answer-uploads"}};
    std::string work, appliance;
    kvx_test::process cd, ne;
};

TEST_F(SkmdRoad, CoreFileUpload) {
    // 5 * 1048576 = 5242880 bytes, exactly five pieces of the server's piece size with no short
    // last one.
    const std::string core = pattern(5 * 1048576);
    std::ofstream(appliance + "/etc/crash/core.0", std::ios::binary) << core;
    start_peers();
    command("<CoreFileUpload cmdId=\\\"c1\\\" userId=\\\"ops\\\" Corename=\\\"/etc/crash/core.0\\\" CaseID=\\\"2003\\\" "
            "auto=\\\"1\\\"/>");
    const std::string done = server.dir() + "/uploads/ur1.done";
    // Two ends are awaited: the server has the whole stream, and skmd has let go of the upload.
    // The first can come before the second, and the job statistics are checked only after both.
    ASSERT_TRUE(run_until([&] { return access(done.c_str(), F_OK) == 0 && skmd_upload_count() == 0; }))
        << bodies() << journal("cd.journal");
    EXPECT_EQ(core, read_host(server.dir() + "/uploads/ur1"));
    const std::string ur = read_host(server.dir() + "/records/ur");
    // What stands before the first tab is left out of the comparison. The last field is the name
    // given to the server: the case ID, a dot and the file's base name, here 2003 and core.0.
    EXPECT_EQ("\tur1\tCoreFileUpload;file_name=/etc/crash/core.0;CaseID=2003;auto=1;\tCore\t9\tnone\t2003.core.0\n",
              ur.substr(ur.find('\t')));
    // The command is answered at once, the events tell the steps.
    ASSERT_TRUE(run_until([&] { return bodies().find("Uploading (") != std::string::npos; }));
    const std::string b = bodies();
    EXPECT_EQ(1u, count(b, "<SOAPStatus cmdId=\"c1\" sc=\"0\"")) << b;
    EXPECT_EQ(1u, count(b, "n=\"Validating (/etc/crash/core.0). Case ID (2003)\""));
    EXPECT_EQ(1u, count(b, "n=\"Getting size for (/etc/crash/core.0). Case ID (2003)\""));
    EXPECT_EQ(1u, count(b, "n=\"Uploading (/etc/crash/core.0). Case ID (2003). File size (5.000 M bytes)\""));
    EXPECT_EQ(0u, count(b, "core upload failure alarm"));
    // The ranges asked of diagfetchd, never more than three out.
    std::istringstream j(journal("cd.journal"));
    std::vector<std::string> offsets;
    for (std::string line; std::getline(j, line);) {
        // The 8 is the length of " offset=". Lines of the journal without an offset are passed
        // over, and the number ends at the next space.
        const auto at = line.find(" offset=");
        if (at != std::string::npos) offsets.push_back(line.substr(at + 8, line.find(' ', at + 8) - at - 8));
    }
    // The full list is compared, so a range that was asked for twice, left out or asked for out of
    // order fails the test. The last range starts at 4 * 1048576 = 4194304.
    EXPECT_EQ((std::vector<std::string>{"0", "1048576", "2097152", "3145728", "4194304"}), offsets);
    EXPECT_EQ("Success", job_stat("Last_uploaded_core_status"));
    EXPECT_EQ("5242880", job_stat("Last_uploaded_core_size"));
    EXPECT_EQ("5242880", job_stat("Last_uploaded_core_offset"));
    EXPECT_EQ(1u, pair(SKMD_STAT_CORE_OK));
    EXPECT_EQ(1u, pair(SKMD_STAT_UPLOAD_REQUESTS));
}

TEST_F(SkmdRoad, ListingTeloAndRefusals) {
    // The sizes come back in the listing: "hello" and its newline make 6 bytes, "x" makes 1.
    std::ofstream(appliance + "/etc/log/a/messages") << "hello\n";
    std::ofstream(appliance + "/etc/log/b.txt") << "x";
    start_peers("", "reply for=1 status=0\n");
    // One answer carries the four commands.
    command("<FileListing cmdId=\\\"L1\\\" userId=\\\"ops\\\"><FilePaths><D>/etc/log</D><D>/etc/log/a</D><D>/etc/crash</D>"
            "</FilePaths></FileListing>\", \"<Telodesk cmdId=\\\"T1\\\" userId=\\\"ops\\\"/>\", "
            "\"<NoSuchMethod cmdId=\\\"U1\\\" userId=\\\"ops\\\"/>\", "
            "\"<EEnterpriseProxy.St cmdId=\\\"S1\\\" userId=\\\"ops\\\"><Ti>1700000000</Ti></EEnterpriseProxy.St>");
    const std::string done = server.dir() + "/uploads/ur1.done";
    // The listing's upload and the Telodesk job end independently of each other, so both are
    // awaited along with the server's own mark.
    ASSERT_TRUE(run_until([&] {
        return access(done.c_str(), F_OK) == 0 && skmd_upload_count() == 0 &&
               job_stat("Last_ran_Dir_listing_status") == "Success" && pair(SKMD_STAT_TELO_OK) == 1;
    })) << bodies() << journal("cd.journal");
    ASSERT_TRUE(run_until([&] {
        const std::string all = bodies();
        return all.find("cmdId=\"T1\" sc=") != std::string::npos && all.find("cmdId=\"U1\" sc=") != std::string::npos &&
               all.find("cmdId=\"S1\" sc=") != std::string::npos;
    })) << bodies();
    std::string b = bodies();
    EXPECT_EQ(1u, count(b, "<SOAPStatus cmdId=\"L1\" sc=\"0\"")) << b;
    EXPECT_EQ(1u, count(b, "<SOAPStatus cmdId=\"T1\" sc=\"0\"")) << b;
    // A method skmd does not know is still answered, with an error code, and so is the refused St
    // command. The two codes differ.
    EXPECT_EQ(1u, count(b, "<SOAPStatus cmdId=\"U1\" sc=\"c0000003\""));
    EXPECT_EQ(1u, count(b, "<SOAPStatus cmdId=\"S1\" sc=\"c0000009\""));
    const std::string ur = read_host(server.dir() + "/records/ur");
    // The end of the listing's temporary name is not known to the test, so the record is checked
    // in two parts around it.
    EXPECT_NE(std::string::npos, ur.find("\tur1\tFileListing;file_name=/tmp/skmd/skmd_dst_file_list.")) << ur;
    EXPECT_NE(std::string::npos, ur.find(";\t-\t1\ttar-gzip\tDir_List.txt\n")) << ur;
    // The stream is a gzip-compressed archive holding the listing diagfetchd wrote.
    kvx_test::run_result tar = kvx_test::run({"/bin/tar", "-xzOf", server.dir() + "/uploads/ur1"}, {}, {}, 10000ms);
    EXPECT_EQ(0, tar.exit_code()) << tar.err;
    // The directories keep the order of the command, and the empty /etc/crash still has its
    // heading. A subdirectory shows -1 in place of a size.
    EXPECT_EQ("/etc/log:\n-1 a\n1 b.txt\n/etc/log/a:\n6 messages\n/etc/crash:\n", tar.out);
    EXPECT_NE(std::string::npos, journal("cd.journal").find(" dirs=3 destn=/tmp/skmd/skmd_dst_file_list."));
    EXPECT_NE(std::string::npos, journal("ne.journal").find("recv 195 ")) << journal("ne.journal");
    // Only the buffer files and the job statistics stay.
    kvx_test::run_result ls = kvx_test::run({"/bin/ls", kvx_test::board("/tmp/skmd")}, {}, {}, 5000ms);
    EXPECT_EQ("skmd_job_stats\n", ls.out);

    // The server asks for /tmp/x without a client id: refused, a failed package, the alarm.
    server.plan("{\"package\": {\"jobId\": \"J9\", \"id\": \"9\", \"instructions\": [{\"name\": \"FileTransfer.Upload\", "
                "\"attributes\": {\"url\": \"" + server.url("/upload", "localhost") + "\", \"sessionId\": \"s9\", "
                "\"compression\": \"none\"}, \"files\": [\"/tmp/x\"]}]}}");
    // A post of skmd's carries the answer with the package.
    skmd_post_digital_item("HealthCheck", 1, AE_DRM_QUALITY_GOOD);
    ASSERT_TRUE(run_until([&] { return bodies().find("Log file upload failed.(") != std::string::npos; })) << bodies();
    b = bodies();
    EXPECT_EQ(1u, count(b, "n=\"Log file upload failed.(Invalid Log file name (/tmp/x) )\" sv=\"10\"")) << b;
    // The refusal is checked in three places: the event, the package state reported to the server,
    // and the job statistics. A refused file must not leave the package open.
    EXPECT_NE(std::string::npos, read_host(server.dir() + "/records/ps").find("\tJ9\t3\t")) << read_host(server.dir() + "/records/ps");
    EXPECT_EQ("Failed", job_stat("Last_uploaded_diag_file_status"));
}

}  // namespace
