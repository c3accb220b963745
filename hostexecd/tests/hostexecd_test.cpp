// The daemon's request handling, run in the test's own process with a recording clock: replies,
// retries and their delays, the policy, the configuration and its reload, the identity check,
// the node commands' outcomes, the report to vitald, hostile queue input and the statistics.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "hostexecd/hostexecd.h"
#include "hostexecd/ne_log.h"
#include "hostexecd/tests/ne_test_support.h"

using namespace ne_test;

namespace {

// The fixture runs the request handling inside the test process, with only the simulated appliance
// as a separate one. A test changes the stored configuration or the appliance's behaviour, posts a
// request to the daemon's queue and lets ne_serve_one handle it with all its retries, then reads
// the reply from the sender's queue. Waits go to a recording clock, so minutes of retry delay can
// be checked without being spent. Connections and typed commands are checked in the appliance's
// journal, and counts in the statistics record.
class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        clk = clock_state{};
        // Installed before ne_start, so the daemon's code runs on this clock from its first step.
        kvx_clock_install(&recording_clock);
        prepare_board();
        store_config();
        appliance_config("");
        appliance = start_appliance();
        ASSERT_EQ(0, ne_start(s));
        // Both resets follow ne_start, so lines logged during the start neither use up a limit nor
        // show up in a test's search.
        kvx_log_limits_restart();  // each case counts its own lines
        kvx_test::syslog_clear();
    }
    void TearDown() override {
        appliance.stop();
        kvx_clock_install(nullptr);
    }
    // Posts a request, serves it and reads the reply on key 27.
    reply serve(const ne_msg_buf &req) {
        EXPECT_TRUE(post(req));
        int code = 0;
        EXPECT_TRUE(ne_serve_one(s, &code));
        // Writes the counts out, so that a counter() check after this call includes the request
        // just served.
        ne_stats_write(s);
        auto r = read_reply(27, 100ms);
        EXPECT_TRUE(r.has_value());
        // A missing reply has already been recorded as a failure. The empty one lets the test go
        // on without reading an absent value.
        return r.value_or(reply{});
    }
    int status_of(int command, const std::string &data = "") {
        // The retries happen inside the single serve call, so this is the status after the last
        // attempt.
        return serve(request(command, data)).m.msg.status;
    }
    ne_state s;
    kvx_test::process appliance;
};

ne_config config_in(const reply &r) {
    ne_config c;
    // Meaningful only for replies that carry the block, such as a health check or the report to
    // vitald; other data would be read as if it were a configuration. The copy avoids reading the
    // character array through a pointer to another type.
    std::memcpy(&c, r.m.msg.data, sizeof c);
    return c;
}

TEST_F(Daemon, HealthReplyCarriesTheBlockWithoutThePassword) {
    const reply r = serve(request(NE_CMD_DO_HEALTH_CHECK, "", 27, 77));
    // The 692 bytes of the configuration block follow 172 bytes of other content, 864 in all.
    EXPECT_EQ(size_t{172 + 692}, r.size);
    EXPECT_EQ(1, r.m.msg.hdr.priority);
    EXPECT_EQ(KVX_MSG_TYPE_NE, r.m.msg.hdr.type);
    EXPECT_EQ(4321, r.m.msg.hdr.pid);
    EXPECT_EQ(27u, r.m.msg.hdr.sender_key);
    EXPECT_EQ(77, r.m.msg.seq);
    EXPECT_EQ(NE_MSG_RESPONSE, r.m.msg.msg_type);
    EXPECT_EQ(NE_CMD_DO_HEALTH_CHECK, r.m.msg.command);
    EXPECT_EQ(0, r.m.msg.status);
    EXPECT_STREQ("Success", r.m.msg.text);
    EXPECT_EQ(692, r.m.msg.data_len);
    const auto *data = reinterpret_cast<const unsigned char *>(r.m.msg.data);
    EXPECT_EQ(7u, word_at(data)) << "the config id comes first";
    const ne_config c = config_in(r);
    EXPECT_EQ(1, c.valid);
    EXPECT_EQ(1, c.enabled);
    EXPECT_STREQ("127.0.0.1", c.host);
    EXPECT_EQ(kPort, c.port);
    EXPECT_STREQ("1234567", c.node_id);
    EXPECT_STREQ("london", c.node_name);
    EXPECT_STREQ("\nlondon", c.prompt);
    EXPECT_STREQ("root\n", c.login);
    // The whole field is compared, not just the text up to its first zero, so no remains of the
    // password can hide behind a terminator.
    EXPECT_EQ(std::string(128, '\0'), std::string(c.password, 128));
    EXPECT_EQ(std::string(kPassword) + "\n", std::string(s.config.password))
        << "the daemon keeps the password in clear";
    // The identity check with sysconfig comes first; the option is asked for only after it has
    // passed.
    EXPECT_EQ((std::vector<std::string>{"sysconfig", "options telnet.distinct.enable"}), typed());
    EXPECT_EQ(1u, counter(19));
    EXPECT_EQ(1u, counter(7));
}

TEST_F(Daemon, DataLengthsOutsideTheRecordAreRefusedWithoutConnecting) {
    // 4096 is the first length that is refused. The request at the end of this test shows that
    // 4095 is still served.
    for (int len : {4096, -1}) {
        ne_msg_buf req = request(NE_CMD_CORE_COMPLETE_STATUS);
        req.msg.data_len = len;
        const reply r = serve(req);
        EXPECT_EQ(-7, r.m.msg.status) << len;
        EXPECT_STREQ("Internal error - invalid command parameters", r.m.msg.text);
    }
    // More data claimed than the message brought.
    ne_msg_buf req = request(NE_CMD_CORE_COMPLETE_STATUS, "abc");
    // Only three bytes came with the message, so 100 is refused although the record itself could
    // hold that many.
    req.msg.data_len = 100;
    EXPECT_EQ(-7, serve(req).m.msg.status);
    EXPECT_TRUE(events("connect").empty());
    EXPECT_TRUE(clk.sleeps_ms.empty()) << "no retries";
    // Three requests were refused: the two lengths of the loop and the overlong claim.
    EXPECT_EQ(3u, counter(5));
    EXPECT_EQ(3u, counter(4));
    EXPECT_TRUE(kvx_test::raw_qnum(KVX_QKEY_VITALD) == 0) << "no report for a bad request";

    const reply ok = serve(request(NE_CMD_CORE_COMPLETE_STATUS, std::string(4095, 'p')));
    EXPECT_EQ(0, ok.m.msg.status);
    EXPECT_EQ(1u, events("connect").size());
}

// An unknown command gets the same answer however often it is tried: it is answered at once, and
// like a bad length it is no failure of the appliance (no failure count, no report).
TEST_F(Daemon, UnsupportedCommandsAreAnsweredAtOnce) {
    // 6 is one past the update command, which the probe prints as command 5, and 0 is the empty
    // value of the field.
    for (int command : {0, 6}) {
        clk.sleeps_ms.clear();
        const reply r = serve(request(command));
        EXPECT_EQ(-6, r.m.msg.status);
        EXPECT_STREQ("Internal error - unsupported command", r.m.msg.text);
        EXPECT_TRUE(clk.sleeps_ms.empty()) << "no retries";
    }
    EXPECT_TRUE(events("connect").empty());
    EXPECT_EQ(2u, counter(23));
    EXPECT_EQ(0u, counter(6));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_VITALD)) << "no report for a bad request";
}

// Any local user can send requests and set the verbose level: whatever the level, every line a
// request causes is written a few times a minute at its place, then counted.
TEST_F(Daemon, RepeatedRequestsCostAFewLinesPerPlaceWhateverTheLevel) {
    // The level is raised first and the log cleared afterwards, so the lines of this request stay
    // out of the counts.
    ASSERT_EQ(0, status_of(NE_CMD_SET_VERBOSE_LEVEL, "8"));
    kvx_test::syslog_clear();
    const int n = 60;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(-6, status_of(99));
        ne_msg_buf bad = request(NE_CMD_CORE_COMPLETE_STATUS, "abc");
        bad.msg.data_len = 100;
        EXPECT_EQ(-7, serve(bad).m.msg.status);
        // Four bytes are too few to name a sender, so no reply can be expected and the message is
        // served without the serve helper.
        ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, "junk", 4));
        int code = 0;
        EXPECT_TRUE(ne_serve_one(s, &code));
    }
    std::map<std::string, size_t> kinds;
    for (const auto &l : kvx_test::syslog_lines()) {
        std::string kind;
        // Digits are masked so that lines from the same place count as one kind whatever their
        // numbers: "4 bytes" and "7 bytes" both become "# bytes". Numbers of different length
        // still give different kinds.
        for (char ch : l.text) kind += std::isdigit(static_cast<unsigned char>(ch)) ? '#' : ch;
        ++kinds[kind];
    }
    ASSERT_FALSE(kinds.empty());
    for (const auto &[kind, count] : kinds) EXPECT_LE(count, KVX_LOG_WINDOW_LINES) << kind;
    // The integer division gives 1 for any count from the limit up to just below twice the limit.
    // With a limit of 5 that would be 5 to 9 lines, so the message was written often enough to
    // reach its limit.
    EXPECT_EQ(1u, kvx_test::syslog_grep("Error: ne_do_command: is_node_cmd - Internal error - unsupported command").size() /
                      KVX_LOG_WINDOW_LINES);
    EXPECT_FALSE(kvx_test::syslog_grep("NECL: dropped message: 4 bytes").empty());
}

TEST_F(Daemon, PolicyOffDropsNodeCommandsButInternalOnesWork) {
    store_keys({"--policy", "no"});
    ASSERT_EQ(0, status_of(NE_CMD_UPDATE_CONFIG));
    // Drops the waits of the update, so that only those of the next request are compared.
    clk.sleeps_ms.clear();
    const reply r = serve(request(NE_CMD_TRIGGER_TELO, "subject"));
    EXPECT_EQ(-2, r.m.msg.status);
    EXPECT_STREQ("Remote Support policy not enabled", r.m.msg.text);
    EXPECT_EQ(std::vector<long>(5, 100), clk.sleeps_ms);
    // The policy is looked at again on each attempt: the first one and five retries make six.
    EXPECT_EQ(6u, counter(8));
    // This command needs no connection to the appliance, so the policy does not stop it.
    EXPECT_EQ(0, status_of(NE_CMD_SET_VERBOSE_LEVEL, "3"));
    EXPECT_EQ(3, ne_verbose_level);
    EXPECT_TRUE(events("connect").empty());
}

TEST_F(Daemon, RefusedConnectIsRetriedFiveTimesAMinuteApart) {
    // The new config id makes the daemon load the changed port before it serves the request.
    store_keys({"--port", std::to_string(kPort + 1), "--cfg-id", "8"});
    const reply r = serve(request(NE_CMD_CORE_COMPLETE_STATUS));
    EXPECT_EQ(-10, r.m.msg.status);
    // Six attempts have five waits between them, five minutes in all, which the recording clock
    // only notes down.
    EXPECT_EQ(std::vector<long>(5, 60000), clk.sleeps_ms);
    EXPECT_EQ(6u, counter(9));
    EXPECT_EQ(6u, counter(13));
    EXPECT_EQ(6u, counter(14));
}

TEST_F(Daemon, NodeCommandOutcomes) {
    struct row {
        int command;
        std::string data;
        std::string appliance;
        int status;
        std::vector<std::string> typed;  // on the first attempt
    };
    const std::string telo = "options telodesk.doit \"Skelmar triggered TELO\"";
    // The subject is typed inside double quotes on one line, so a quote, a line break or a
    // backslash in it is refused with -7 before any connection is made. The last row would give a
    // command line of 514 characters: 23 before the subject, 490 of subject and the closing quote.
    const std::vector<row> rows = {
        {NE_CMD_TRIGGER_TELO, "Skelmar triggered TELO", "", 0, {"sysconfig", telo}},
        {NE_CMD_CORE_COMPLETE_STATUS, "/cores/x", "", 0, {"sysconfig", "savecore -s"}},
        {NE_CMD_CORE_COMPLETE_STATUS, "", "\"core_busy\": true", -38, {"sysconfig", "savecore -s"}},
        {NE_CMD_CORE_COMPLETE_STATUS, "", "\"outputs\": {\"savecore -s\": \"No core needs to be\"}",
         -38, {"sysconfig", "savecore -s"}},
        {NE_CMD_DO_HEALTH_CHECK, "", "\"option\": \"off\"", -40,
         {"sysconfig", "options telnet.distinct.enable"}},
        {NE_CMD_DO_HEALTH_CHECK, "", "\"outputs\": {\"options telnet.distinct.enable\": \"x\"}", -39,
         {"sysconfig", "options telnet.distinct.enable"}},
        {NE_CMD_DO_HEALTH_CHECK, "", "\"system_id\": \"7654321\"", -37, {"sysconfig"}},
        {NE_CMD_DO_HEALTH_CHECK, "", "\"outputs\": {\"sysconfig\": \"Model: PX-9\"}", -34,
         {"sysconfig"}},
        {NE_CMD_DO_HEALTH_CHECK, "", "\"fault\": {\"stage\": \"command\", \"kind\": \"permission\"}",
         -33, {"sysconfig"}},
        {NE_CMD_TRIGGER_TELO, "say \"hi\"", "", -7, {}},
        {NE_CMD_TRIGGER_TELO, "two\nlines", "", -7, {}},
        {NE_CMD_TRIGGER_TELO, "back\\slash", "", -7, {}},
        {NE_CMD_TRIGGER_TELO, std::string(490, 's'), "", -7, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.appliance + " " + r.data.substr(0, 20));
        // Without the old journal, the connections and commands read below belong to this row
        // alone.
        std::remove(journal_path().c_str());
        appliance_config(r.appliance);
        clk.sleeps_ms.clear();
        const reply rep = serve(request(r.command, r.data));
        EXPECT_EQ(r.status, rep.m.msg.status);
        EXPECT_STREQ(ne_string(NE_STR_STATUS, r.status), rep.m.msg.text);
        settled();
        const auto lines = typed();
        // A health check is tried once whatever its result, and a success needs no second try. Any
        // other failure here takes the first attempt and five retries.
        const size_t attempts = r.command == NE_CMD_DO_HEALTH_CHECK || r.status == 0 ? 1 : 6;
        // (retry waits checked below)
        EXPECT_EQ(r.status == -7 ? 0 : attempts, events("connect").size());
        if (!r.typed.empty()) {
            ASSERT_GE(lines.size(), r.typed.size());
            // Each retry types the same commands again, so only the beginning of the list is
            // compared.
            EXPECT_EQ(r.typed, std::vector<std::string>(lines.begin(), lines.begin() + r.typed.size()));
        } else {
            EXPECT_TRUE(lines.empty());
        }
        std::vector<long> retry_waits;
        for (long ms : clk.sleeps_ms) {
            // Waits of up to 20 ms and those of 250 ms are left out as not belonging to the
            // retries. What remains must be one wait of 100 ms for each retry.
            if (ms > 20 && ms != 250) retry_waits.push_back(ms);
        }
        EXPECT_EQ(std::vector<long>(attempts - 1, 100), retry_waits);
    }
}

TEST_F(Daemon, TeloSubjectReachesTheAppliance) {
    EXPECT_EQ(0, status_of(NE_CMD_TRIGGER_TELO, "Skelmar triggered TELO"));
    settled();
    const auto telo = events("telo");
    ASSERT_EQ(1u, telo.size());
    // The journal holds the subject without the quotes that were typed around it.
    EXPECT_EQ("Skelmar triggered TELO", member(telo[0], "subject"));
    EXPECT_EQ(1u, counter(11));
    EXPECT_EQ(0u, counter(12));
}

TEST_F(Daemon, ExpiredPasswordTextComesBackAsData) {
    appliance_config("\"fault\": {\"stage\": \"after_password\", \"kind\": \"expired\"}");
    const reply r = serve(request(NE_CMD_CORE_COMPLETE_STATUS));
    EXPECT_EQ(-26, r.m.msg.status);
    // The string is built from data_len, so nothing here depends on a terminator after the text.
    const std::string data(r.m.msg.data, static_cast<size_t>(r.m.msg.data_len));
    EXPECT_NE(std::string::npos, data.find("Your password has expired.")) << data;
    // The reply is only as long as its text needs, not the full size of the record.
    EXPECT_EQ(size_t{172} + data.size(), r.size);
    // A health check carries the block instead.
    const reply h = serve(request(NE_CMD_DO_HEALTH_CHECK));
    EXPECT_EQ(-26, h.m.msg.status);
    EXPECT_EQ(692, h.m.msg.data_len);
}

TEST_F(Daemon, VerboseLevels) {
    struct row {
        std::string data;
        int status;
    };
    // Text that is no number and empty text give -1, while a number below the range gives -7. The
    // one accepted level comes last, so it is the one left in force.
    for (const auto &r : std::vector<row>{{"abc", -1}, {"", -1}, {"-1", -7}, {"8", 0}}) {
        EXPECT_EQ(r.status, status_of(NE_CMD_SET_VERBOSE_LEVEL, r.data)) << r.data;
    }
    EXPECT_EQ(8, ne_verbose_level);
    // Three refused levels with six attempts each and one accepted at once make 19; the 18
    // refusals are counted separately below.
    EXPECT_EQ(3u * 6 + 1, counter(17)) << "attempts: each failed level was retried five times";
    EXPECT_EQ(3u * 6, counter(18));
}

TEST_F(Daemon, MissingConfigIdLoadsAsZeroAndStaysValid) {
    const std::string conf = kvx_test::board_read(NE_SKM_CONF).value();
    std::string without;
    std::istringstream in(conf);
    for (std::string line; std::getline(in, line);) {
        // Keeps each line that does not begin with the key: rfind with position 0 can match only
        // at the start of the line.
        if (line.rfind("skm_cfg_key_cfg_id", 0) != 0) without += line + "\n";
    }
    kvx_test::board_write(NE_SKM_CONF, without);
    // The file was changed behind the daemon's back, so the update command is what makes it read
    // the new content.
    ASSERT_EQ(0, status_of(NE_CMD_UPDATE_CONFIG));
    const reply r = serve(request(NE_CMD_DO_HEALTH_CHECK));
    EXPECT_EQ(0, r.m.msg.status);
    EXPECT_EQ(0, config_in(r).config_id);
    // A missing id alone does not make the configuration unusable, unlike the missing port in the
    // incomplete configuration test.
    EXPECT_EQ(1, config_in(r).valid);
    EXPECT_FALSE(kvx_test::syslog_grep("Using default config id 0.").empty());
}

TEST_F(Daemon, OutOfRangeConfigIdsLoadAsZero) {
    // 2147483647 is the largest signed 32-bit value and already counts as out of range; the value
    // one below it is the highest id accepted. The eleven-digit id does not fit 32 bits at all.
    for (const std::string id : {"0", "-5", "2147483647", "99999999999", "abc"}) {
        store_keys({"--cfg-id", id});
        EXPECT_EQ(0, qv_get_cfg_id(true)) << id;
    }
    store_keys({"--cfg-id", "2147483646"});
    EXPECT_EQ(0x7ffffffe, qv_get_cfg_id(true));
}

TEST_F(Daemon, IncompleteConfigurationRefusesNodeCommandsWithMinus1) {
    const std::string conf = kvx_test::board_read(NE_SKM_CONF).value();
    const size_t port = conf.find("skm_cfg_key_telnet_port");
    // Cuts out exactly one line, from the port's key through its line end.
    kvx_test::board_write(NE_SKM_CONF, conf.substr(0, port) + conf.substr(conf.find('\n', port) + 1));
    // The id is changed after the port has gone, so the reload it sets off meets the incomplete
    // file.
    store_keys({"--cfg-id", "9"});
    const reply r = serve(request(NE_CMD_DO_HEALTH_CHECK));
    EXPECT_EQ(-1, r.m.msg.status);
    // The block shows the new id together with valid 0, so the requester can tell which
    // configuration was refused.
    EXPECT_EQ(9, config_in(r).config_id);
    EXPECT_EQ(0, config_in(r).valid);
    EXPECT_TRUE(events("connect").empty());
    // One refusal, because a health check makes a single attempt; other node commands would be
    // refused six times.
    EXPECT_EQ(1u, counter(8));
    EXPECT_EQ(1u, counter(1)) << "the failed reload";
}

TEST_F(Daemon, NewConfigIdIsLoadedBeforeTheNextRequest) {
    // No update command is sent: the changed id alone has to bring in the new policy.
    store_keys({"--policy", "no", "--cfg-id", "12"});
    EXPECT_EQ(-2, status_of(NE_CMD_CORE_COMPLETE_STATUS));
    const reply r = serve(request(NE_CMD_DO_HEALTH_CHECK));
    EXPECT_EQ(-2, r.m.msg.status);
    EXPECT_EQ(12, config_in(r).config_id);
    // The first request made six attempts and the health check one more, yet the new id was loaded
    // only once.
    EXPECT_EQ(1u, counter(21)) << "counted as a reload";
    EXPECT_EQ(0u, counter(22));
    // An unchanged id loads nothing more.
    EXPECT_EQ(-2, status_of(NE_CMD_DO_HEALTH_CHECK));
    EXPECT_EQ(1u, counter(21));
}

TEST_F(Daemon, HostNameChangeTakesEffectWithoutReload) {
    appliance_config("\"host_name\": \"paris\"");
    clk.short_real_ms = 1;  // the login runs into its pass limit
    EXPECT_EQ(-27, status_of(NE_CMD_DO_HEALTH_CHECK)) << "the login never sees the prompt";
    // The config id is left as it was, so the new name cannot have come in through the reload that
    // a changed id sets off.
    store_keys({"--host-name", "paris"});
    EXPECT_EQ(0, status_of(NE_CMD_DO_HEALTH_CHECK));
}

TEST_F(Daemon, FirstFailureOfARunIsReportedToVitaldOnce) {
    appliance_config("\"core_busy\": true");
    EXPECT_EQ(-38, status_of(NE_CMD_CORE_COMPLETE_STATUS));
    // Two requests with six attempts each fail in one unbroken run, for which a single report is
    // expected.
    EXPECT_EQ(-38, status_of(NE_CMD_CORE_COMPLETE_STATUS));
    auto report = read_reply(KVX_QKEY_VITALD, 100ms);
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(read_reply(KVX_QKEY_VITALD, 50ms).has_value()) << "one report for the run";
    const ne_msg &m = report->m.msg;
    EXPECT_EQ(size_t{172 + 692}, report->size);
    EXPECT_EQ(1, m.hdr.priority);
    // The report answers no request, so it carries neither a sender's pid nor a sequence number.
    EXPECT_EQ(0, m.hdr.pid);
    EXPECT_EQ(28u, m.hdr.sender_key);
    EXPECT_EQ(0, m.seq);
    EXPECT_EQ(NE_MSG_RESPONSE, m.msg_type);
    // The report is sent in the form of a health check reply with the configuration block,
    // although its status comes from the core status command that failed.
    EXPECT_EQ(NE_CMD_DO_HEALTH_CHECK, m.command);
    EXPECT_EQ(-38, m.status);
    EXPECT_STREQ("Save core - core dump is in progress", m.text);
    EXPECT_EQ(7, config_in(*report).config_id);
    EXPECT_EQ(std::string(128, '\0'), std::string(config_in(*report).password, 128));

    // A success re-arms it; a failing health check never reports and is not retried.
    appliance_config("");
    EXPECT_EQ(0, status_of(NE_CMD_CORE_COMPLETE_STATUS));
    appliance_config("\"option\": \"off\"");
    clk.sleeps_ms.clear();
    // This failure starts a new run without being reported, and so uses up the report of that run.
    EXPECT_EQ(-40, status_of(NE_CMD_DO_HEALTH_CHECK));
    for (long ms : clk.sleeps_ms) EXPECT_LE(ms, 250);
    EXPECT_FALSE(read_reply(KVX_QKEY_VITALD, 50ms).has_value());
    appliance_config("\"core_busy\": true");
    EXPECT_EQ(-38, status_of(NE_CMD_CORE_COMPLETE_STATUS));
    EXPECT_FALSE(read_reply(KVX_QKEY_VITALD, 50ms).has_value())
        << "the run began with the health check";
    appliance_config("");
    // Only a success ends the run, so the next failure is a first one again and is reported.
    EXPECT_EQ(0, status_of(NE_CMD_CORE_COMPLETE_STATUS));
    appliance_config("\"core_busy\": true");
    EXPECT_EQ(-38, status_of(NE_CMD_CORE_COMPLETE_STATUS));
    EXPECT_TRUE(read_reply(KVX_QKEY_VITALD, 100ms).has_value());
}

TEST_F(Daemon, HostileMessagesAreDroppedAndCounted) {
    std::vector<ne_msg_buf> bad;
    ne_msg_buf wrong_type = request(NE_CMD_DO_HEALTH_CHECK);
    wrong_type.msg.hdr.type = KVX_MSG_TYPE_CD;
    bad.push_back(wrong_type);
    // Sender keys on both sides of the accepted range: there is no queue to which an answer could
    // go.
    for (int key : {0, 32, -1}) bad.push_back(request(NE_CMD_DO_HEALTH_CHECK, "", key));
    ne_msg_buf priority = request(NE_CMD_DO_HEALTH_CHECK);
    priority.msg.hdr.priority = 7;
    bad.push_back(priority);
    ne_msg_buf tiny = request(NE_CMD_DO_HEALTH_CHECK);
    // Twenty bytes are less than the fixed part of the record, so the fields behind them cannot be
    // relied on.
    tiny.msg.hdr.size = 20;
    bad.push_back(tiny);
    for (const auto &b : bad) {
        ASSERT_TRUE(post(b));
        int code = 0;
        EXPECT_TRUE(ne_serve_one(s, &code));
    }
    // An oversized message is cut to the record and served.
    std::vector<unsigned char> big(6000, 'x');
    const ne_msg_buf head = request(NE_CMD_SET_VERBOSE_LEVEL, "2");
    std::memcpy(big.data(), &head, NE_HEAD_SIZE + 2);
    // The space separates the digit from the filler, so the level cannot be read as "2x".
    big[NE_HEAD_SIZE + 1] = ' ';
    // The first four bytes of the record are the message type, which raw_send takes as its own
    // argument.
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, big.data() + 4, big.size() - 4));
    int code = 0;
    EXPECT_TRUE(ne_serve_one(s, &code));
    ne_stats_write(s);
    const auto r = read_reply(27, 100ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(0, r->m.msg.status);
    EXPECT_EQ(2, ne_verbose_level);
    // Neither a second reply nor a waiting message may be left: the part beyond the record is
    // discarded and does not come back as another request.
    EXPECT_FALSE(read_reply(27, 20ms).has_value());
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_HOSTEXECD));
    // Six messages were dropped: one with a wrong type, three with bad keys, one with a bad
    // priority and one too short.
    EXPECT_EQ(bad.size(), counter(2));
    EXPECT_EQ(1u, counter(4));
    EXPECT_TRUE(events("connect").empty());
}

// A reply to skmd's key that anyone keeps full through the whole reply wait is kept: the loop
// goes on (its receive no longer waits for a request) and each later pass tries the reply again,
// so it arrives once the key has room; one that finds no room for a minute is dropped and
// counted as a failed send.
TEST_F(Daemon, AReplyThatMetAFullKeyIsTriedAgainForAMinute) {
    clk.short_real_ms = 1;
    const int qid = kvx_getqid(KVX_QKEY_SKMD, 0);
    // The junk takes 196 of the 200 bytes, and the 4 that remain hold no reply. Once it is gone, a
    // reply without data fits.
    ASSERT_EQ(0, kvx_setq_qbytes(qid, 200));
    const std::vector<unsigned char> junk(196, 0x5a);
    struct {
        const char *name;
        int seq;
        long long room_after_ms;  // the key is emptied this long after the reply was kept
        bool arrives;
    } cases[] = {
        {"room after 20 s", 51, 20000, true},
        {"no room for a minute", 52, KVX_KEEP_REPLY_MS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, junk.data(), junk.size()));
        ASSERT_TRUE(post(request(0, "", KVX_QKEY_SKMD, c.seq)));  // an unknown command: answered at once
        int code = 0;
        ASSERT_TRUE(ne_serve_one(s, &code));
        EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_HOSTEXECD));
        ASSERT_EQ(1, kvx_kept_replies(s.replies));
        // Taken after the request was served, because the wait for room has itself moved the clock
        // on.
        const long long kept_at = clk.mono_ms;
        // Passes without requests up to just before the key has room (or the minute is up):
        // each one a short pause, not a wait for the next request.
        while (clk.mono_ms < kept_at + c.room_after_ms - KVX_KEPT_RETRY_MS) ASSERT_TRUE(ne_serve_one(s, &code));
        EXPECT_EQ(1, kvx_kept_replies(s.replies));
        if (c.arrives) {
            EXPECT_TRUE(kvx_test::raw_recv(KVX_QKEY_SKMD, 0ms).has_value()) << "the junk";
        } else {
            // Jumps to the end of the minute while the key is still full, so the next pass has to
            // give the reply up.
            clk.mono_ms = kept_at + KVX_KEEP_REPLY_MS;
        }
        // The next pass tries the kept reply before it serves the next request.
        ASSERT_TRUE(post(request(NE_CMD_SET_VERBOSE_LEVEL, "1")));
        ASSERT_TRUE(ne_serve_one(s, &code));
        EXPECT_EQ(0, kvx_kept_replies(s.replies));
        EXPECT_TRUE(read_reply(27, 100ms).has_value());
        if (!c.arrives) {
            // The junk is still first in this queue and has to go, or read_reply would take it for
            // the daemon's reply.
            EXPECT_TRUE(kvx_test::raw_recv(KVX_QKEY_SKMD, 0ms).has_value()) << "the junk";
        }
        const auto r = read_reply(KVX_QKEY_SKMD, 100ms);
        EXPECT_EQ(c.arrives, r.has_value());
        if (r) {
            EXPECT_EQ(c.seq, r->m.msg.seq);
            EXPECT_EQ(-6, r->m.msg.status);
        }
    }
    ne_stats_write(s);
    EXPECT_EQ(1u, counter(3)) << "the reply dropped after a minute is a failed send";
    EXPECT_EQ(2u, kvx_test::syslog_grep("reply kept and tried again for up to a minute").size());
    EXPECT_EQ(1u, kvx_test::syslog_grep("1 kept replies dropped, a minute without room").size());
}

TEST_F(Daemon, StatisticsRecordCountsTheStartAndKeepsEarlierCounts) {
    EXPECT_EQ(1u, counter(0));
    // A second state started on the same board continues from the stored record, so the count of
    // starts goes to 2 instead of beginning anew.
    ne_state again;
    ASSERT_EQ(0, ne_start(again));
    EXPECT_EQ(2u, counter(0));
    // Five bytes cannot hold the record. The start still succeeds and only logs the failed read.
    kvx_test::board_write("/proc/kvx/ne", "short");
    ne_state third;
    ASSERT_EQ(0, ne_start(third));
    EXPECT_FALSE(kvx_test::syslog_grep("Error: cannot read stats file.").empty());
}

TEST_F(Daemon, PasswordNeverReachesTheLogAtVerbose8) {
    appliance_config("\"motd\": \"Welcome-after-login\"");
    ASSERT_EQ(0, status_of(NE_CMD_SET_VERBOSE_LEVEL, "8"));
    EXPECT_EQ(0, status_of(NE_CMD_DO_HEALTH_CHECK));
    EXPECT_EQ(0, status_of(NE_CMD_TRIGGER_TELO, "x"));
    const auto lines = kvx_test::syslog_lines();
    // An empty log would pass the searches below without proving anything, so a good number of
    // lines is required first.
    EXPECT_GT(lines.size(), 30u);
    bool saw_ring = false;
    for (const auto &l : lines) {
        EXPECT_EQ(std::string::npos, l.text.find(kPassword)) << l.text;
        EXPECT_EQ(std::string::npos, l.text.find("Welcome-after-login")) << l.text;
        EXPECT_EQ(LOG_ERR, l.priority);
        EXPECT_LE(l.text.size(), 256u);
        // A line from the read-ahead code shows that reads from the session were logged at this
        // level, so the missing password and greeting mean they were kept out.
        saw_ring = saw_ring || l.text.find("fill_ra_buf") != std::string::npos;
    }
    EXPECT_TRUE(saw_ring);
}

}  // namespace
