// skmd's modules in one process: configuration, facts, the statistics record and job statistics,
// the formatter and extractor, the temporary directory, the clock check, the main loop's pacing
// and the task table. The engine is not started; a fake execute call stands in for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_cmd.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_main.h"
#include "skmd_test_support.h"

namespace {

using namespace skmd_test;

// Gives a good configuration on its own, with id 42 and no proxy. The table puts a case's lines in
// front of it, so a case changes just the keys it names.
const std::string kBaseConf =
    "skm_cfg_key_cfg_id 42\nskm_cfg_key_policy_enable yes\nskm_cfg_key_brc_url https://127.0.0.1:1/eMessage\n"
    "skm_cfg_key_proxy_enable no\n";

// The return code is part of the text for a missing key, so a test can tell an absent key
// ("<missing 3>") from an empty value or from another failure to read.
std::string job_stat(const char *key) {
    char buf[256];
    const int rc = get_tuple_prop(key, buf, sizeof buf, kvx_board_path(SKMD_JOB_STATS_FILE).c_str());
    return rc == 0 ? std::string(buf) : "<missing " + std::to_string(rc) + ">";
}

// Declared early because the engine callback test uses it before its definition further down.
uint32_t pair(int n);

class Skmd : public ::testing::Test {
protected:
    // These records are shared by the whole process, so each test starts from empty ones and does
    // not depend on the order of the tests. Log mode 7 lets debug lines through, which many checks
    // search for.
    void SetUp() override {
        skmd_set_log_mode(7);
        kvx_test::board_mkdir("/tmp/skmd");
        *skmd_get_config() = skmd_config{};
        *skmd_get_tarmo_info() = skmd_tarmo_info{};
        skmd_get_stats() = skmd_stats{};
        skmd_init_reset_memory();
        skmd_tasks_reset();
        skmd_set_current_upload(nullptr);
        *skmd_get_ae_error() = ae_error{};
    }
    // The fake clock, the loop hooks and the senders point to test code. They are taken out again
    // so that the next test starts with the normal ones, and the statistics file opened by a test
    // is closed.
    void TearDown() override {
        skmd_tasks_reset();
        skmd_stats_close();
        kvx_clock_install(nullptr);
        skmd_set_loop_hooks({});
        skmd_set_task_senders({});
    }
};

// ---------------------------------------------------------------- configuration

struct conf_case {
    const char *name;
    std::string extra;   // lines after the base configuration
    // What skmd_read_config() returns: 1 for a good configuration that differs from the one in
    // memory, -1 for one that is refused.
    int result;
    // The id expected in memory: 42 from the base lines, or 0 when the case gives an id that is
    // not accepted.
    uint32_t config_id;
    uint32_t port;
};

TEST_F(Skmd, ConfigurationTable) {
    // A complete proxy except for its port, so the port alone decides the cases that use it.
    const std::string proxy = "skm_cfg_key_proxy_enable yes\nskm_cfg_key_proxy_protocol HTTP\nskm_cfg_key_proxy_host px\n";
    const conf_case cases[] = {
        {"id 0", "", 1, 42, 0},
        {"id zero", "skm_cfg_key_cfg_id 0\n", 1, 0, 0},
        {"id negative", "skm_cfg_key_cfg_id -5\n", 1, 0, 0},
        {"id text", "skm_cfg_key_cfg_id abc\n", 1, 0, 0},
        {"id max", "skm_cfg_key_cfg_id 2147483647\n", 1, 0, 0},
        {"hex port", proxy + "skm_cfg_key_proxy_port 0x1F90\n", 1, 42, 8080},
        {"octal port", proxy + "skm_cfg_key_proxy_port 010\n", 1, 42, 8},
        {"port 0", proxy + "skm_cfg_key_proxy_port 0\n", -1, 42, 0},
        {"port above 65535", proxy + "skm_cfg_key_proxy_port 65536\n", -1, 42, 0},
        {"no protocol", "skm_cfg_key_proxy_enable yes\nskm_cfg_key_proxy_host px\nskm_cfg_key_proxy_port 80\n", -1, 42, 0},
        {"no host", "skm_cfg_key_proxy_enable yes\nskm_cfg_key_proxy_protocol SOCKS\nskm_cfg_key_proxy_port 80\n", -1, 42, 0},
        {"credentials without user, proxy off", "skm_cfg_key_proxy_use_credentials yes\n", -1, 42, 0},
        {"URL of 130 characters", "skm_cfg_key_brc_url https://" + std::string(122, 'h') + "\n", -1, 42, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Later lines of a tuple file do not override earlier ones: the case's lines go first.
        write_conf(c.extra + kBaseConf);
        *skmd_get_config() = skmd_config{};
        // The configuration was emptied just before, so a good case gives 1 even when its values
        // equal those of the case before it. A refused case still leaves the id in memory, as the
        // next check shows.
        EXPECT_EQ(c.result, skmd_read_config());
        EXPECT_EQ(c.config_id, skmd_get_config()->config_id);
        EXPECT_EQ(c.port, skmd_get_config()->proxy_port);
    }
}

TEST_F(Skmd, ConfigurationDefaultsChangesAndPassword) {
    // One key is enough for a good configuration; the rest must come from the defaults.
    write_conf("skm_cfg_key_policy_enable yes\n");
    EXPECT_EQ(1, skmd_read_config());
    EXPECT_STREQ(SKMD_DEFAULT_URL, skmd_get_config()->url);
    // Without a proxy the host is a single space, not an empty string.
    EXPECT_STREQ(" ", skmd_get_config()->proxy_host);
    EXPECT_EQ(SKMD_PROXY_NONE, skmd_get_config()->proxy_protocol);
    EXPECT_EQ(SKMD_CRED_NO, skmd_get_config()->proxy_use_credentials);
    EXPECT_STREQ(SKMD_DEFAULT_OWNER, skmd_get_config()->owner);
    EXPECT_EQ(0, skmd_read_config()) << "nothing changed";

    install_tools();
    const std::string password = "Pr0xy-S3cret!";
    write_conf(kBaseConf + "skm_cfg_key_proxy_enable yes\nskm_cfg_key_proxy_protocol SOCKS\nskm_cfg_key_proxy_host px\n"
                           "skm_cfg_key_proxy_port 1080\nskm_cfg_key_proxy_use_credentials yes\n"
                           "skm_cfg_key_proxy_username bob\n");
    // The password is added to the file that write_conf() has just made, so it must be stored
    // after that call.
    store_password(password);
    EXPECT_EQ(1, skmd_read_config());
    EXPECT_STREQ(password.c_str(), skmd_get_config()->proxy_password);
    EXPECT_EQ(SKMD_PROXY_SOCKS, skmd_get_config()->proxy_protocol);
    EXPECT_EQ(0, skmd_read_config());

    // A changed password alone is a change.
    store_password("other");
    EXPECT_EQ(1, skmd_read_config());

    // No form of the password in the log: not the text, not its stored form.
    char stored[700];
    // This reads the form stored last, that of "other". The first 24 characters are enough for the
    // search below and also find it in a log line that was cut short.
    ASSERT_EQ(0, get_tuple_prop("skm_cfg_key_proxy_password", stored, sizeof stored, conf_file().c_str()));
    for (const auto &line : kvx_test::syslog_lines()) {
        EXPECT_EQ(std::string::npos, line.text.find(password)) << line.text;
        EXPECT_EQ(std::string::npos, line.text.find("other")) << line.text;
        EXPECT_EQ(std::string::npos, line.text.find(std::string(stored).substr(0, 24))) << line.text;
    }
}

TEST_F(Skmd, UrlsAreLoggedWithoutUserInfo) {
    // The part up to "@" is dropped when it stands in the host part, with or without a scheme. An
    // "@" after the first slash of the path belongs to the path and stays.
    EXPECT_EQ("https://host:8443/eMessage", skmd_url_for_log("https://user:pw@host:8443/eMessage"));
    EXPECT_EQ("https://host/a@b", skmd_url_for_log("https://host/a@b"));
    EXPECT_EQ("host", skmd_url_for_log("u@host"));
}

// ---------------------------------------------------------------- facts

TEST_F(Skmd, ApplianceAndModuleFacts) {
    EXPECT_EQ(-1, skmd_read_tarmo_info());
    EXPECT_TRUE(logged("does not exist."));
    write_tarmo();
    EXPECT_EQ(0, skmd_read_tarmo_info());
    // The pointer refers to the one record skmd keeps, so the later reads and even the reset in
    // the loop below are seen through it.
    const skmd_tarmo_info *t = skmd_get_tarmo_info();
    EXPECT_STREQ("SYS-77-A", t->system_id);
    EXPECT_STREQ("tarmo-lab1", t->hostname);
    EXPECT_EQ(1u, t->telo_enabled);
    kvx_test::board_write("/tmp/kvx_runtime_registry", "tarmo_status down\n");
    skmd_read_runtime_registry();
    // "down" in the registry gives 2. Reading the registry alone is enough to bring the status up
    // to date.
    EXPECT_EQ(2u, t->status);

    // The extra newline adds an empty last line, which must not be taken for the version.
    install_tools("KVX firmware\n4.1.0-27\n\n");
    EXPECT_EQ(0, skmd_read_kvx_info());
    // The values hold n and N: the pattern stops only at the end of the line.
    EXPECT_STREQ("KVXN0123456789", t->kvx_serial);
    EXPECT_STREQ("PN-3100-nN", t->part_number);
    EXPECT_STREQ("Rev n7", t->hw_revision);
    EXPECT_STREQ("4.1.0-27", t->fw_version) << "the last line that is not empty";

    // A script that prints nothing or fails leaves the version empty.
    for (const char *fixture : {"", "!exit=3\n"}) {
        *skmd_get_tarmo_info() = skmd_tarmo_info{};
        kvx_test::board_write("/sim/version", fixture);
        skmd_read_kvx_info();
        EXPECT_STREQ("", t->fw_version);
        EXPECT_STREQ("KVXN0123456789", t->kvx_serial);
    }
}

TEST_F(Skmd, CommandRunnerRefusals) {
    EXPECT_EQ(nullptr, skmd_run_cmd("/nonexistent/tool", nullptr, "r"));
    EXPECT_TRUE(logged("Cmd (/nonexistent/tool) does not exist"));
    // 200 characters of arguments plus the command itself go past the limit of 200, so nothing is
    // run.
    EXPECT_EQ(nullptr, skmd_run_cmd("/bin/echo", std::string(200, 'a').c_str(), "r"));
    EXPECT_TRUE(logged("Cmd size exceeds limit of (200)"));
    EXPECT_EQ(nullptr, skmd_run_cmd(nullptr, nullptr, "r"));
    // Arguments are words of an argument vector: nothing in them reaches a shell.
    FILE *f = skmd_run_cmd("/bin/echo", "a;touch x $(id)", "r");
    ASSERT_NE(nullptr, f);
    char line[200] = "";
    // echo prints the semicolon and "$(id)" back unchanged, which shows that no shell has read
    // them.
    ASSERT_NE(nullptr, fgets(line, sizeof line, f));
    EXPECT_STREQ("a;touch x $(id)\n", line);
    EXPECT_EQ(0, skmd_close_cmd(f));
}

// ---------------------------------------------------------------- formatter and extractor

TEST_F(Skmd, BoundedFormatterMarksCutTexts) {
    char buf[8];
    // Seven characters and the terminating null just fill the 8 bytes. With one more, the text is
    // cut to four characters so that " .." and the null still fit: 4 + 3 + 1 = 8.
    skmd_snprintf(buf, sizeof buf, "%s", "1234567");
    EXPECT_STREQ("1234567", buf);
    skmd_snprintf(buf, sizeof buf, "%s", "12345678");
    EXPECT_STREQ("1234 ..", buf);
}

TEST_F(Skmd, RegexExtract) {
    char out[8];
    // The last argument picks the sub-expression and the one before it holds compile flags. In
    // "xxabbbc" the first sub-expression matches "bbb".
    EXPECT_EQ(0, skmd_regex_extract("a\\(b\\+\\)c", "xxabbbc", out, sizeof out, 0, 1));
    EXPECT_STREQ("bbb", out);
    EXPECT_EQ(-1, skmd_regex_extract("a\\(b\\+\\)c", "abc", out, sizeof out, 0, 11));
    EXPECT_TRUE(logged("Requested sub expression number (11) exceeds the maximum defined/used (10)"));
    EXPECT_NE(0, skmd_regex_extract("\\(", "abc", out, sizeof out, 0, 1));
    EXPECT_TRUE(logged("Erred while compiling pattern"));
    // Sub-expression 0 stands for the whole match, so it is a valid request here and the call
    // fails only because nothing matches.
    EXPECT_NE(0, skmd_regex_extract("z", "abc", out, sizeof out, 0, 0));
    EXPECT_EQ(-1, skmd_regex_extract("a\\(x*\\)", "abc", out, sizeof out, 0, 1)) << "an empty sub-expression";
    // Eight characters need nine bytes with the null. The call fails and doesn't hand out a
    // shortened value.
    EXPECT_EQ(-1, skmd_regex_extract("\\(.*\\)", "12345678", out, sizeof out, 0, 1));
    EXPECT_TRUE(logged("Output buffer small to store results. Actual result size(8). Buffer (8)"));
    EXPECT_EQ(0, skmd_regex_extract("serial#=\\([^\n]*\\)", "SERIAL#=nN1\n", out, sizeof out, REG_ICASE, 1));
    EXPECT_STREQ("nN1", out);
}

// ---------------------------------------------------------------- statistics

TEST_F(Skmd, JobStatistics) {
    // An empty value still writes the key and a space, so the key reads back as empty and not as
    // missing.
    skmd_set_job_stat("Last_uploaded_core_size", "");
    const auto text = kvx_test::board_read(SKMD_JOB_STATS_FILE).value_or("");
    EXPECT_EQ("Last_uploaded_core_size \n", text);
    EXPECT_EQ("", job_stat("Last_uploaded_core_size"));
    // One character over the limit: 129 go in and 128 are kept, with a line in the log.
    skmd_set_job_stat("Last_uploaded_core_name", std::string(129, 'c').c_str());
    EXPECT_EQ(std::string(128, 'c'), job_stat("Last_uploaded_core_name"));
    EXPECT_TRUE(logged("Size of text to be written is big enough. Hence would be truncated"));
}

// Reads the record back from its file, not from memory. A file of another size fails the test, and
// the copy is bounded by the smaller size so it can't run past either buffer.
skmd_stats read_record() {
    skmd_stats r{};
    const auto bytes = kvx_test::board_read(SKMD_STATS_FILE).value_or("");
    EXPECT_EQ(sizeof r, bytes.size());
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

TEST_F(Skmd, StartRestoresTheRecordAndEmptiesTheQueue) {
    install_tools();
    write_tarmo();
    write_conf(kBaseConf);
    skmd_stats old{};
    for (int i = 0; i < SKMD_STAT_PAIRS; ++i) {
        // Each pair gets its own value and the overflow halves alternate, so a pair restored in
        // the wrong place or a lost overflow is noticed.
        old.pair[i].value = 1000 + i;
        old.pair[i].overflow = i % 2;
    }
    old.ping_rate = 77;
    old.entitlement = 4;
    kvx_test::board_mkdir("/proc/kvx");
    kvx_test::board_write(SKMD_STATS_FILE, std::string(reinterpret_cast<const char *>(&old), sizeof old));
    const char stale[] = "stale";
    // A message left on skmd's own queue from before the start; the start must throw it away
    // without acting on it.
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, stale, sizeof stale));

    ASSERT_EQ(0, skmd_init_detached());
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD));
    ASSERT_EQ(544, skmd_stats_write(&skmd_get_stats(), sizeof(skmd_stats)));
    const skmd_stats r = read_record();
    for (int i = 0; i < SKMD_STAT_PAIRS; ++i) {
        // Pairs 0 to 21 come back as stored and pair 22 one higher, 1022 + 1 = 1023. The values
        // from 23 on begin at 0 again, though their overflow halves are kept.
        const uint32_t want = i < 22 ? 1000u + i : i == 22 ? 1023u : 0u;
        EXPECT_EQ(want, static_cast<uint32_t>(r.pair[i].value)) << "pair " << i;
        EXPECT_EQ(static_cast<uint32_t>(i % 2), static_cast<uint32_t>(r.pair[i].overflow)) << "pair " << i;
    }
    // The stored ping rate of 77 gives way to 300, while the stored entitlement of 4 stays in the
    // record. The job statistics nevertheless begin with "Uninitialized".
    EXPECT_EQ(300u, static_cast<uint32_t>(r.ping_rate));
    EXPECT_EQ(4, r.entitlement);
    EXPECT_EQ("1.2-109", job_stat("AE_Agent_version"));
    EXPECT_EQ("300", job_stat("Ping_rate"));
    EXPECT_EQ("Uninitialized", job_stat("DUX_entitlement_status"));
    const uint32_t flags = skmd_get_config()->flags;
    // The whole word is compared, so neither a failure flag nor the engine's flag may be set after
    // a start without the engine.
    EXPECT_EQ(SKMD_FLAG_TARMO_OK | SKMD_FLAG_CONFIG_OK, flags);
}

// A job a stopped skmd left running is marked failed at the next start; finished jobs and
// jobs never run stay as they are.
TEST_F(Skmd, UnfinishedJobsFailAtStart) {
    // Sets up the four situations: core and log file uploads still running, a TELO job already
    // finished, and a directory listing that was never started.
    skmd_core_start("CASE.core.1");
    skmd_telo_start();
    EXPECT_EQ(0, skmd_telo_end(SKMD_JOB_SUCCESS, nullptr, nullptr, nullptr, nullptr));
    skmd_logfile_start("/etc/log/messages");
    ASSERT_EQ("In-progress", job_stat("Last_uploaded_core_status"));
    ASSERT_EQ("", job_stat("Last_uploaded_core_completion_time"));

    skmd_fail_unfinished_jobs();
    EXPECT_EQ("Failed", job_stat("Last_uploaded_core_status"));
    EXPECT_NE("", job_stat("Last_uploaded_core_completion_time"));
    EXPECT_EQ("Failed", job_stat("Last_uploaded_diag_file_status"));
    EXPECT_EQ("Success", job_stat("Last_ran_TELO_status"));
    // The clean-up must not create entries for a job that never ran, so the key is still absent.
    EXPECT_EQ("<missing 3>", job_stat("Last_ran_Dir_listing_status"));
    EXPECT_EQ("CASE.core.1", job_stat("Last_uploaded_core_name"));
}

TEST_F(Skmd, MissingOrShortRecord) {
    install_tools();
    write_conf(kBaseConf);
    ASSERT_EQ(0, skmd_init_detached());
    // With no stored record the counters begin at zero, and this start is the first one counted.
    EXPECT_EQ(1u, static_cast<uint32_t>(skmd_get_stats().pair[SKMD_STAT_STARTS].value));
    // Writing fails when the record could not be opened, and it does not create the file. The
    // start itself still succeeds.
    EXPECT_EQ(-1, skmd_stats_write(&skmd_get_stats(), sizeof(skmd_stats)));
    EXPECT_FALSE(kvx_test::board_exists(SKMD_STATS_FILE));
    // The appliance facts were not written in this test, so their flag is the bad one while the
    // configuration is good.
    EXPECT_EQ(SKMD_FLAG_TARMO_BAD | SKMD_FLAG_CONFIG_OK, skmd_get_config()->flags);

    kvx_test::board_mkdir("/proc/kvx");
    // 100 bytes are fewer than the 544 of a record. The file is refused and keeps its size, so a
    // short record is not overwritten.
    kvx_test::board_write(SKMD_STATS_FILE, std::string(100, '\1'));
    EXPECT_EQ(-1, skmd_stats_open(kvx_board_path(SKMD_STATS_FILE).c_str()));
    EXPECT_EQ(-1, skmd_stats_write(&skmd_get_stats(), sizeof(skmd_stats)));
    EXPECT_EQ(100u, kvx_test::board_read(SKMD_STATS_FILE)->size());
}

// ---------------------------------------------------------------- temporary directory

TEST_F(Skmd, TempDirectoryReplacesFilesAndLinks) {
    // SetUp made the directory, so it is removed to see how skmd creates it. A umask of 022 would
    // let group and others read and enter, so mode 0700 has to come from skmd_make_tempdir()
    // itself.
    rmdir(kvx_test::board("/tmp/skmd").c_str());
    umask(022);
    skmd_make_tempdir();
    struct stat st{};
    // lstat reports on the name itself. stat would follow a link and show the directory behind it,
    // which would hide the case tested last.
    ASSERT_EQ(0, lstat(kvx_test::board("/tmp/skmd").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777) << "only skmd's user may enter it";

    // Its own directory left open by an earlier start (0775) is closed to everyone else.
    ASSERT_EQ(0, chmod(kvx_test::board("/tmp/skmd").c_str(), 0775));
    skmd_make_tempdir();
    ASSERT_EQ(0, lstat(kvx_test::board("/tmp/skmd").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    rmdir(kvx_test::board("/tmp/skmd").c_str());
    kvx_test::board_write("/tmp/skmd", "a plain file");
    skmd_make_tempdir();
    ASSERT_EQ(0, lstat(kvx_test::board("/tmp/skmd").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A planted link is removed; what it pointed at stays as it was.
    rmdir(kvx_test::board("/tmp/skmd").c_str());
    kvx_test::board_mkdir("/elsewhere");
    kvx_test::board_write("/elsewhere/keep", "mine");
    // The link leads to a real directory with a file in it. Replacing the link must not follow it,
    // or that file would be lost.
    ASSERT_EQ(0, symlink(kvx_test::board("/elsewhere").c_str(), kvx_test::board("/tmp/skmd").c_str()));
    skmd_make_tempdir();
    ASSERT_EQ(0, lstat(kvx_test::board("/tmp/skmd").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ("mine", kvx_test::board_read("/elsewhere/keep").value_or(""));
}

TEST_F(Skmd, TempDirectoryWritableByOthersEndsTheStart) {
    // Mode 0777 ends the start, unlike the 0775 of the test before, which is tightened to 0700:
    // the write bit for others makes the difference.
    chmod(kvx_test::board("/tmp/skmd").c_str(), 0777);
    // EXPECT_EXIT runs the call in a child process, so the exit ends just the child. Its log line
    // can still be found from here.
    EXPECT_EXIT(skmd_make_tempdir(), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(logged("Internal error SKMD-230 - tempdir creation failed"));
}

TEST_F(Skmd, TempDirectoryOfAnotherUserEndsTheStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
    const std::string dir = kvx_test::board("/tmp/skmd");
    // With 0755 no one but the owner may write, so the foreign owner is the one reason left for
    // ending the start. Changing the owner needs root, hence the skip above.
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
    EXPECT_EXIT(skmd_make_tempdir(), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(logged("Internal error SKMD-230 - tempdir creation failed"));
    struct stat st{};
    ASSERT_EQ(0, lstat(dir.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid) << "left as it is";
    EXPECT_EQ(0755u, st.st_mode & 07777);
}

TEST_F(Skmd, BuffersOfAnEarlierStartAreRemoved) {
    kvx_test::board_write("/tmp/skmd/skmd_buf.Old001", std::string(1000, 'x'));
    kvx_test::board_write("/tmp/skmd/skmd_buf.Old002", "");
    kvx_test::board_write("/tmp/skmd/skmd_job_stats", "Ping_rate 300\n");
    kvx_test::board_write("/tmp/skmd/skmd_dst_file_list.Abc123", "a listing");
    // Files are picked by the skmd_buf. prefix, whether they are empty or not. The job statistics
    // must outlast a restart, and the listing is not a buffer.
    skmd_remove_stale_buffers();
    EXPECT_FALSE(kvx_test::board_exists("/tmp/skmd/skmd_buf.Old001"));
    EXPECT_FALSE(kvx_test::board_exists("/tmp/skmd/skmd_buf.Old002"));
    EXPECT_TRUE(kvx_test::board_exists("/tmp/skmd/skmd_job_stats"));
    EXPECT_TRUE(kvx_test::board_exists("/tmp/skmd/skmd_dst_file_list.Abc123"));
}

// ---------------------------------------------------------------- clock, status, loop pacing

struct fake_engine {
    // The members are static because the loop hook is a plain function without an object. They
    // keep their values between tests, so a test sets the ones it relies on.
    static inline int runs = 0;
    // How long a run seems to last: execute() moves the fake clocks on by this much.
    static inline struct timespec takes = {0, 0};
    // The time limit the loop gave to the latest run.
    static inline ae_time_value last_limit = {0, 0};
    static int32_t execute(const ae_time_value *limit) {
        ++runs;
        last_limit = *limit;
        advance(takes);
        return 0;
    }
};

// Puts skmd into the state the loop takes for good, including the engine's flag, though no engine
// is started. The flags are replaced, not added to, and the time state is left alone.
void make_ready(uint32_t entitlement) {
    skmd_config *c = skmd_get_config();
    c->policy_enabled = 1;
    c->flags = SKMD_FLAG_TARMO_OK | SKMD_FLAG_CONFIG_OK | SKMD_FLAG_ENGINE_OK;
    skmd_get_tarmo_info()->entitlement = entitlement;
}

TEST_F(Skmd, ClockBefore2008IsSetAfter540Seconds) {
    install_fake_clock(local_time(2007, 6, 1));
    fake_engine::runs = 0;
    fake_engine::takes = {0, 0};
    skmd_set_loop_hooks({nullptr, fake_engine::execute});
    make_ready(SKMD_ENT_ENTITLED);
    skmd_loop_state state;
    skmd_loop_begin(state);
    // The monotonic clock measures the wait, because the wall clock is the one that gets set.
    const long long begin = mono.tv_sec;
    char text[512];
    while (wall_sets.empty()) {
        skmd_process_pass(state);
        // The pass that sets the clock already has a good status and runs the engine, so the
        // checks for waiting passes must not be applied to it.
        if (!wall_sets.empty()) break;
        EXPECT_EQ(SKMD_TIME_WAIT, skmd_get_config()->time_state);
        EXPECT_EQ(0, fake_engine::runs) << "no engine while the status is bad";
        EXPECT_EQ(5, state.last_period) << "bad status: five-second passes";
        skmd_status_text(text);
        EXPECT_STREQ("Waiting for KVX time to be set", text);
        // Ends the test if the clock is never set; without it the loop would go on forever.
        ASSERT_LT(mono.tv_sec - begin, 600);
    }
    EXPECT_EQ(1, fake_engine::runs) << "the pass that sets the clock runs the engine";
    EXPECT_GE(mono.tv_sec - begin, 540);
    // 108 waiting passes of 5 seconds make 540, and the pass that sets the clock sleeps its own 2
    // seconds, which gives 542.
    EXPECT_LT(mono.tv_sec - begin, 546);
    EXPECT_EQ(local_time(2008, 1, 1), wall_sets[0]);
    EXPECT_EQ(SKMD_TIME_GOOD, skmd_get_config()->time_state);
    EXPECT_EQ(2, state.last_period);
    // The engine's limit is the period of the pass, so one run can't be told to take longer than
    // that.
    EXPECT_EQ(2, fake_engine::last_limit.sec);
}

TEST_F(Skmd, PassPeriods) {
    install_fake_clock(local_time(2020, 3, 1));
    skmd_set_loop_hooks({nullptr, fake_engine::execute});
    skmd_loop_state state;
    skmd_loop_begin(state);
    // The odd nanosecond shows a sleep that was rounded: from a period of 2 s, 1.699999999 s must
    // be left.
    fake_engine::takes = {0, 300000001};

    struct row {
        const char *name;
        bool ready;
        uint32_t entitlement;
        bool upload;
        // The expected period in seconds. The first row has an upload and an entitlement as well,
        // and its bad status still decides. A current upload then goes before the entitlement.
        int period;
    } rows[] = {{"bad", false, SKMD_ENT_ENTITLED, true, 5},
                {"good, not entitled", true, SKMD_ENT_UNKNOWN, false, 5},
                {"good, entitled", true, SKMD_ENT_ENTITLED, false, 2},
                {"good, upload current", true, SKMD_ENT_UNKNOWN, true, 1}};
    // An empty upload is enough, since the pacing is expected to depend on there being one.
    file_upload *upload = new file_upload{};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        *skmd_get_config() = skmd_config{};
        if (r.ready) make_ready(r.entitlement);
        skmd_get_tarmo_info()->entitlement = r.entitlement;
        skmd_set_current_upload(r.upload ? upload : nullptr);
        fake_engine::runs = 0;
        sleeps.clear();
        skmd_process_pass(state);
        EXPECT_EQ(r.period, state.last_period);
        EXPECT_EQ(r.ready ? 1 : 0, fake_engine::runs);
        ASSERT_EQ(1u, sleeps.size());
        // The pass sleeps out exactly what the engine left of the period.
        const long long slept = sleeps[0].tv_sec * 1000000000LL + sleeps[0].tv_nsec;
        EXPECT_EQ(r.period * 1000000000LL - (r.ready ? 300000001LL : 0), slept);
    }
    // The current upload is cleared before it is deleted, or the next pass would look at freed
    // memory.
    skmd_set_current_upload(nullptr);
    delete upload;

    // An engine run longer than the period: no sleep.
    make_ready(SKMD_ENT_ENTITLED);
    // 3 seconds are more than the 2 of an entitled skmd, so nothing is left to sleep and the next
    // pass follows at once.
    fake_engine::takes = {3, 0};
    sleeps.clear();
    skmd_process_pass(state);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(Skmd, RecordIsWrittenAfterPasses12_23_34) {
    install_fake_clock(local_time(2020, 3, 1));
    skmd_set_loop_hooks({nullptr, fake_engine::execute});
    kvx_test::board_mkdir("/proc/kvx");
    // The file must already have the size of a record, 544 bytes, or opening it fails.
    kvx_test::board_write(SKMD_STATS_FILE, std::string(544, '\0'));
    ASSERT_EQ(0, skmd_stats_open(kvx_board_path(SKMD_STATS_FILE).c_str()));
    skmd_loop_state state;
    skmd_loop_begin(state);
    std::vector<int> written;
    uint32_t seen = 0;
    for (int pass = 1; pass <= 40; ++pass) {
        // The pass number serves as a mark. When the number in the file changes, the record was
        // written in that pass, so the test needs no hook on the write.
        skmd_get_stats().pair[40].value = pass;
        skmd_process_pass(state);
        const uint32_t now = read_record().pair[40].value;
        if (now != seen) written.push_back(pass);
        seen = now;
    }
    // Writes are 11 passes apart after the first at 12, so the next would come at 45, beyond the
    // 40 passes run here. The status is bad throughout, which does not keep the record from being
    // written.
    EXPECT_EQ((std::vector<int>{12, 23, 34}), written);
}

TEST_F(Skmd, StatusChangesSendOneAlertEach) {
    install_fake_clock(local_time(2020, 3, 1));
    ae_error *e = skmd_get_ae_error();
    // Takes the alerts waiting on vitald's queue and empties it, so a later call sees just the new
    // ones. The zero wait suits this, as skmd runs in the same thread.
    auto alerts = [] {
        std::vector<std::pair<int32_t, std::string>> out;
        while (auto m = kvx_test::raw_recv(KVX_QKEY_VITALD, std::chrono::milliseconds(0))) {
            skmd_cmd c{};
            // A received body lacks the first 4 bytes of the structure, so it is copied in behind
            // them. The 556 bytes expected below are the message without those 4.
            std::memcpy(reinterpret_cast<char *>(&c) + 4, m->body.data(), std::min(m->body.size(), sizeof c - 4));
            EXPECT_EQ(556u, m->body.size());
            out.emplace_back(static_cast<int32_t>(c.status), c.text);
        }
        return out;
    };
    skmd_get_config()->config_id = 9;
    EXPECT_EQ(SKMD_STATUS_BAD, skmd_get_status());
    EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{-5, "Remote Support Policy is disabled"}}), alerts());
    // Asking again with the same status sends nothing; an alert marks a change.
    EXPECT_EQ(SKMD_STATUS_BAD, skmd_get_status());
    EXPECT_TRUE(alerts().empty());

    make_ready(SKMD_ENT_UNKNOWN);
    skmd_get_config()->time_state = SKMD_TIME_GOOD;
    EXPECT_EQ(SKMD_STATUS_GOOD, skmd_get_status());
    EXPECT_TRUE(alerts().empty()) << "good without an engine result";
    e->status = SKMD_AE_SUCCESS;
    skmd_get_status();
    EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{0, ""}}), alerts());
    e->status = SKMD_AE_ERROR;
    std::strcpy(e->text, "Server certificate issuer unknown");
    // Five calls with the same engine error give one alert, which carries the engine's text and
    // -3.
    for (int i = 0; i < 5; ++i) skmd_get_status();
    EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{-3, "Server certificate issuer unknown"}}), alerts());

    // Bad; the engine succeeds meanwhile; good again: one alert for the turn, none after it.
    skmd_get_config()->policy_enabled = 0;
    skmd_get_status();
    // Taking this alert also empties the queue, so the check at the end sees the turn back to good
    // by itself.
    EXPECT_EQ(-5, alerts().at(0).first);
    e->status = SKMD_AE_SUCCESS;
    skmd_get_config()->policy_enabled = 1;
    for (int i = 0; i < 3; ++i) skmd_get_status();
    EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{0, ""}}), alerts());
}

TEST_F(Skmd, DataItemsAreRefreshedEvery24Hours) {
    install_fake_clock(local_time(2020, 3, 1));
    make_ready(SKMD_ENT_ENTITLED);
    skmd_get_config()->time_state = SKMD_TIME_GOOD;
    skmd_get_status();
    skmd_loop_state state;
    skmd_loop_begin(state);
    const long long t0 = 5000;
    const char *line = "Posting all data items every 24 hrs";
    skmd_refresh_data_items(state, t0);  // the first call only sets the time
    // 86399 seconds are one short of a day, so nothing is posted yet; 86400 are enough.
    skmd_refresh_data_items(state, t0 + 86399);
    EXPECT_FALSE(logged(line));
    skmd_refresh_data_items(state, t0 + 86400);
    EXPECT_TRUE(logged(line));
    // The log line from the first refresh is cleared, or the next check would find it again.
    kvx_test::syslog_clear();
    // Five days without a pass: the time is only taken again; the items follow a day later.
    skmd_refresh_data_items(state, t0 + 86400 + 5 * 86400);
    EXPECT_FALSE(logged(line));
    // One day after the time that was taken again, not six days after the last posting.
    skmd_refresh_data_items(state, t0 + 86400 + 6 * 86400);
    EXPECT_TRUE(logged(line));
}

TEST_F(Skmd, LogLevelsAndTheEnginesLines) {
    // Indexed by syslog level. Levels 3, 4, 6 and 7 become 1 to 4, and the table below turns those
    // back into the same levels. Level 5 has no counterpart and gives 0, as does a level out of
    // range.
    const int to_ae[8] = {0, 0, 0, 1, 2, 0, 3, 4};
    for (int level = 0; level < 8; ++level) EXPECT_EQ(to_ae[level], skmd_level_to_ae(level)) << level;
    EXPECT_EQ(0, skmd_level_to_ae(9));
    // Indexed by the engine's level. Level 0 has no priority and gives -1, and levels 4 and 5 both
    // become debug. Level 6 is out of range and gives -1 with a line in the log.
    const int to_prio[6] = {-1, 3, 4, 6, 7, 7};
    for (int level = 0; level < 6; ++level) EXPECT_EQ(to_prio[level], skmd_ae_level_to_prio(level)) << level;
    EXPECT_EQ(-1, skmd_ae_level_to_prio(6));
    EXPECT_TRUE(logged("Invalid log level passed (6)"));

    skmd_set_log_mode(3);
    kvx_test::syslog_clear();
    skmd_log_msg(LOG_DEBUG, "a debug line");
    // The percent sign in the argument must come out as it went in: the finished text is not used
    // as a format again.
    skmd_log_msg(LOG_ERR, "an error line with %s", "100% text");
    EXPECT_FALSE(logged("a debug line"));
    EXPECT_TRUE(logged("an error line with 100% text"));
    skmd_set_log_mode(7);
    skmd_log_msg(LOG_DEBUG, "a debug line");
    EXPECT_TRUE(logged("a debug line"));

    // The callback takes a va_list, which can't be written at a call. This wrapper builds one from
    // ordinary arguments, as the engine does.
    auto engine_line = [](int32_t level, uint32_t mask, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        skmd_ae_log_cb(level, mask, format, ap);
        va_end(ap);
    };
    engine_line(AE_LOG_ERROR, AE_LOG_CATEGORY_NETWORK | AE_LOG_CATEGORY_SERVER, "HTTP error: %s", "%s%n");
    EXPECT_TRUE(logged("(Ae-NTWK SRVR):HTTP error: %s%n"));
}

TEST_F(Skmd, EngineCallbacks) {
    ae_error *e = skmd_get_ae_error();
    skmd_on_ae_error(0, AE_SSL_ISSUER_UNKNOWN);
    EXPECT_EQ(SKMD_AE_ERROR, e->status);
    EXPECT_STREQ(ae_get_error_string(AE_SSL_ISSUER_UNKNOWN), e->text);
    EXPECT_EQ(1u, pair(SKMD_STAT_ENGINE_ERROR_BASE + AE_SSL_ISSUER_UNKNOWN));
    // This result sets the error state too, but it lies outside the counted range, so the sum
    // below stays at 1 from the first error.
    skmd_on_ae_error(0, AE_BAD_URL);
    uint32_t counted = 0;
    for (int i = 36; i < SKMD_STAT_PAIRS; ++i) counted += pair(i);
    EXPECT_EQ(1u, counted) << "results outside 5 to 34 are not counted";
    // A success while items still wait in the queue does not clear the error. It takes an empty
    // queue to do that.
    skmd_on_ae_success(AE_DRM_QUEUE_NON_EMPTY);
    EXPECT_EQ(SKMD_AE_ERROR, e->status);
    skmd_on_ae_success(AE_DRM_QUEUE_EMPTY);
    EXPECT_EQ(SKMD_AE_SUCCESS, e->status);

    ae_drm_ping_rate rate{{45, 0}, nullptr};
    skmd_on_ping_rate_update(0, &rate);
    EXPECT_EQ(45u, static_cast<uint32_t>(skmd_get_stats().ping_rate));
    EXPECT_EQ("45", job_stat("Ping_rate"));

    // Name and value must match exactly: "entitled" in lower case and an item called "Other" leave
    // both the entitlement and the statistic as they were.
    struct row {
        const char *name;
        const char *value;
        uint32_t entitlement;
        const char *stat;
    } rows[] = {{"DUXEntitlement", "Unknown", 2, "Unknown"}, {"DUXEntitlement", "Entitled", 3, "Entitled"},
                {"DUXEntitlement", "Not_Entitled", 4, "Not_Entitled"}, {"DUXEntitlement", "entitled", 1, "Uninitialized"},
                {"Other", "Entitled", 1, "Uninitialized"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.value);
        skmd_get_tarmo_info()->entitlement = 1;
        skmd_set_job_stat("DUX_entitlement_status", "Uninitialized");
        ae_drm_data_item item{};
        item.name = r.name;
        item.value.type = AE_DRM_DATA_STRING;
        item.value.data.string = r.value;
        // The status goes in as failed, so the OK checked below must have been set by the
        // callback. Items that change nothing are answered with OK as well.
        ae_drm_soap_command_status status{AE_DRM_SOAP_COMMAND_STATUS_FAILED, nullptr};
        skmd_on_data_item_set(0, &item, &status);
        EXPECT_EQ(r.entitlement, skmd_get_tarmo_info()->entitlement);
        EXPECT_EQ(r.stat, job_stat("DUX_entitlement_status"));
        EXPECT_EQ(0u, status.code);
        EXPECT_STREQ("OK", status.reason);
    }
}

TEST_F(Skmd, EventTextIsClippedTo255) {
    skmd_post_event("name", 1, "%s", std::string(300, 'e').c_str());
    EXPECT_TRUE(logged("(44) bytes from Event string was clipped"));
}

// ---------------------------------------------------------------- tasks

TEST_F(Skmd, TaskIdsWrapAndSkipLiveIds) {
    // Ids run up to 1000 and then begin at 101 again. Starting from 998 gives 999, 1000 and 101,
    // and the reset is logged when it happens, not when 1000 is handed out.
    skmd_tasks_set_last_id(998);
    EXPECT_EQ(999u, skmd_new_task_id());
    EXPECT_EQ(1000u, skmd_new_task_id());
    EXPECT_FALSE(logged("Reset task ID to 100"));
    EXPECT_EQ(101u, skmd_new_task_id());
    EXPECT_TRUE(logged("Reset task ID to 100"));

    skmd_tasks_reset();
    skmd_task *a = skmd_create_task(SKMD_TASK_TELO);
    skmd_task *b = skmd_create_task(SKMD_TASK_DIRLIST);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(101u, a->id);
    EXPECT_EQ(102u, b->id);
    // The next id wraps to 101, but live tasks hold 101 and 102, so the search goes on to 103.
    // Answers are matched by id, and a shared one could reach the wrong task.
    skmd_tasks_set_last_id(1000);
    EXPECT_EQ(103u, skmd_new_task_id()) << "101 and 102 are held by live tasks";

    for (uint32_t type : {0u, 5u, 11u, 12u, 13u}) {
        kvx_test::syslog_clear();
        EXPECT_EQ(nullptr, skmd_create_task(type)) << type;
        EXPECT_TRUE(logged("invalid task type"));
    }
    // The refused types did not add to the count of outstanding tasks. Deleting a task lowers it
    // once; the second delete of 101 fails and changes nothing.
    EXPECT_EQ(2u, static_cast<uint32_t>(skmd_get_stats().pair[SKMD_STAT_TASKS_OUTSTANDING].value));
    EXPECT_EQ(0, skmd_delete_task(101));
    EXPECT_EQ(-1, skmd_delete_task(101));
    EXPECT_EQ(1u, static_cast<uint32_t>(skmd_get_stats().pair[SKMD_STAT_TASKS_OUTSTANDING].value));
    EXPECT_EQ(b, skmd_task_list());
    // With one task left, head and tail must be the same. A tail still pointing to the deleted
    // task would break the next append.
    EXPECT_EQ(b, skmd_task_tail());
}

// A sender that always succeeds: the task goes back to waiting.
skmd_task *resend_ok(file_upload *, skmd_listing_job *, skmd_task *task, uint32_t, int) {
    task->state = SKMD_TASK_SENT;
    return task;
}

uint32_t pair(int n) { return skmd_get_stats().pair[n].value; }

TEST_F(Skmd, TasksTimeOutByPasses) {
    skmd_set_task_senders({resend_ok, nullptr});
    struct row {
        uint32_t type;
        // The passes a task may wait before it times out. The countdown runs by calls of
        // skmd_chk_task(), not by the clock.
        int countdown;
    } rows[] = {{SKMD_TASK_TELO, 360}, {SKMD_TASK_CORE_VALIDATION, 3600}, {SKMD_TASK_DIRLIST, 360},
                {SKMD_TASK_FILE_STATS, 360}};
    for (const auto &r : rows) {
        SCOPED_TRACE(skmd_task_type_str(r.type));
        skmd_tasks_reset();
        skmd_get_stats() = skmd_stats{};
        skmd_task *t = skmd_create_task(r.type);
        ASSERT_NE(nullptr, t);
        file_upload *upload = nullptr;
        if (r.type == SKMD_TASK_FILE_STATS || r.type == SKMD_TASK_CORE_VALIDATION) {
            // The test keeps ownership of the upload and deletes it at the end of the row, because
            // the task stays in the table and the upload is still examined.
            upload = new file_upload{};
            t->user_data = upload;
        }
        if (r.type == SKMD_TASK_DIRLIST) t->user_data = new skmd_listing_job{};
        std::snprintf(t->cmd_id, sizeof t->cmd_id, "c1");
        std::snprintf(t->user_id, sizeof t->user_id, "ops");
        // A retry gives the task a new id, so the first one is kept for the lookups below.
        const uint32_t first_id = t->id;
        std::vector<int> timeouts;
        // The five extra passes show that no fourth timeout follows. For a countdown of 360 that
        // is 1085 passes, with timeouts at 360, 720 and 1080.
        for (int pass = 1; pass <= 3 * r.countdown + 5; ++pass) {
            const uint32_t before = pair(SKMD_STAT_TASKS_TIMED_OUT);
            skmd_chk_task();
            if (pair(SKMD_STAT_TASKS_TIMED_OUT) != before) timeouts.push_back(pass);
        }
        EXPECT_EQ((std::vector<int>{r.countdown, 2 * r.countdown, 3 * r.countdown}), timeouts);
        EXPECT_EQ(3u, pair(SKMD_STAT_TASKS_TIMED_OUT));
        // The first two timeouts send the request again; the third ends the job.
        EXPECT_EQ(2u, pair(SKMD_STAT_TASKS_RETRIED));
        if (upload != nullptr) {
            // The upload fails at its next data call; the task waits for its clean-up.
            ASSERT_EQ(t, skmd_task_list());
            EXPECT_EQ(SKMD_TASK_FAILED, t->state);
            EXPECT_EQ(SKMD_UPLOAD_FAILED, upload->status);
            EXPECT_STREQ("File upload request timed out", upload->error_text);
            EXPECT_EQ(3u, t->sent_count) << "every id it was sent under";
            EXPECT_EQ(first_id, t->sent_ids[0]);
            // A late answer may carry an id from an earlier try. The search over every id still
            // finds the task, while the plain search knows the current id alone.
            EXPECT_EQ(t, skmd_find_task_any_id(first_id));
            EXPECT_EQ(nullptr, skmd_find_task(first_id));
            EXPECT_EQ(1u, pair(SKMD_STAT_TASKS_OUTSTANDING));
            delete upload;
        } else {
            EXPECT_EQ(nullptr, skmd_task_list()) << "ended jobs leave the table";
            EXPECT_EQ(0u, pair(SKMD_STAT_TASKS_OUTSTANDING));
        }
    }
    EXPECT_TRUE(logged("Internal error SKMD-114 - directory listing timeout"));
}

TEST_F(Skmd, RetryWithoutASenderEndsTheJob) {
    skmd_task *t = skmd_create_task(SKMD_TASK_TELO);
    ASSERT_NE(nullptr, t);
    // No sender is installed here, so the first timeout at pass 360 can't send the request again.
    // The job ends as failed at once and is not counted as retried.
    for (int pass = 0; pass < 360; ++pass) skmd_chk_task();
    EXPECT_EQ(nullptr, skmd_task_list());
    EXPECT_TRUE(logged("was  NOT re-requested due to error"));
    EXPECT_EQ(1u, pair(SKMD_STAT_TELO_FAILED));
    EXPECT_EQ(0u, pair(SKMD_STAT_TASKS_RETRIED));
}

}  // namespace
