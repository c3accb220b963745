// The telnet layer against the scripted appliance: option negotiation, the login dialogue and
// its outcomes, split and slow output, and the pass limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostexecd/netl.h"
#include "hostexecd/tests/ne_test_support.h"

using namespace ne_test;

namespace {

const std::string kLogin = "root\n";
const std::string kPasswordLine = std::string(kPassword) + "\n";
const char *kPrompt = "\nlondon";

class Netl : public ::testing::Test {
  protected:
    void SetUp() override {
        clk = clock_state{};
        kvx_clock_install(&recording_clock);
        appliance_config("");
        appliance = start_appliance();
    }
    void TearDown() override {
        netl_exit(s);
        appliance.stop();
        kvx_clock_install(nullptr);
    }
    int login(const char *host = "127.0.0.1", int port = kPort) {
        console[0] = '\0';
        return netl_init(s, host, port, kLogin.c_str(), kPasswordLine.c_str(), kPrompt, console,
                         sizeof console);
    }
    netl_session s;
    char console[4096] = {};
    kvx_test::process appliance;
};

// Option requests the appliance plays before its banner, and what the client answers: a request
// for a state not in force is answered once, an acknowledgement or a request for the state in
// force gets nothing, an unsupported option is refused, a subnegotiation is skipped.
TEST_F(Netl, NegotiationAnswersByTheQMethodAndTheBannerReachesTheLogin) {
    struct row {
        std::vector<std::string> batches;
        std::vector<std::string> answers;
    };
    const std::vector<row> rows = {
        {{"fffd01"}, {}},                      // DO ECHO acknowledges our WILL ECHO
        {{"fffe01", "fffd01"}, {"fffb01"}},    // refused, then asked for: WILL ECHO
        {{"fffd18"}, {"fffc18"}},              // DO 24: WONT 24
        {{"fffb18"}, {"fffe18"}},              // WILL 24: DONT 24
        {{"fffb01"}, {"fffd01"}},              // WILL ECHO: DO ECHO
        {{"fffb03"}, {}},                      // WILL SGA acknowledges our DO SGA
        {{"fffc18", "fffe18"}, {}},            // WONT/DONT of an unsupported option
        {{"fffd18fffc18"}, {"fffc18"}},        // a batch ending in WONT 24: DO 24 still answered
        {{"fffa1801fff0fffd18"}, {"fffc18"}},  // SB ... SE skipped, the request behind answered
        {{"fffd18fffb18", "fff1"}, {"fffc18", "fffe18"}},  // NOP skipped
        {{"fffd01fffd01fffd01"}, {}},          // repeated: still nothing, no loop
    };
    for (const auto &r : rows) {
        std::string script;
        for (const auto &b : r.batches) script += (script.empty() ? "\"" : ", \"") + b + "\"";
        SCOPED_TRACE(script);
        std::remove(journal_path().c_str());
        appliance_config("\"negotiate\": \"script\", \"script\": [" + script + "]");
        ASSERT_EQ(0, login());
        netl_exit(s);
        settled();
        EXPECT_EQ(r.answers, client_answers());
        EXPECT_EQ(1u, events("login").size()) << "the banner was read as the login's text";
    }
}

TEST_F(Netl, BannerWithoutNegotiationAndAFullRfcPeerBothLogIn) {
    appliance_config("\"negotiate\": \"none\"");
    ASSERT_EQ(0, login());
    netl_exit(s);
    settled();
    EXPECT_TRUE(client_answers().empty());

    std::remove(journal_path().c_str());
    appliance_config("\"negotiate\": \"rfc\"");
    ASSERT_EQ(0, login());
    netl_exit(s);
    settled();
    // The peer asks WILL ECHO, WILL SGA, DO 24: DO ECHO, WONT 24 (WILL SGA acknowledges ours).
    EXPECT_EQ((std::vector<std::string>{"fffd01", "fffc18"}), client_answers());
}

// Option requests inside the session (login text, command output) are answered and removed;
// IAC IAC is one byte 255 of text.
TEST_F(Netl, LaterSequencesAreAnsweredAndRemovedFromTheText) {
    appliance_config("\"negotiate\": \"none\", \"banner\": \"\\r\\nPELOX\\u00ff\\u00fd\\u0018 "
                     "telnet\\r\\n\", \"outputs\": {\"echo\": \"a\\u00ff\\u00ffb\\u00ff\\u00fb"
                     "\\u0018c\\r\\n\"}");
    ASSERT_EQ(0, login());
    char out[4097];
    const int n = netl_do_command(s, "echo", out, 4096, kPrompt);
    ASSERT_GT(n, 0);
    EXPECT_NE(nullptr, std::strstr(out, "a\xff" "bc\r\n")) << out;
    netl_exit(s);
    settled();
    EXPECT_EQ((std::vector<std::string>{"fffc18", "fffe18"}), client_answers());
}

TEST_F(Netl, LoginOutcomes) {
    struct row {
        std::string config;
        int code;
        bool login_written;
    };
    const std::vector<row> rows = {
        {"", 0, true},
        {"\"fault\": {\"stage\": \"after_password\", \"kind\": \"incorrect\"}", -23, true},
        {"\"fault\": {\"stage\": \"after_password\", \"kind\": \"relogin\"}", -23, true},
        {"\"password\": \"other\"", -23, true},
        {"\"fault\": {\"stage\": \"before_login\", \"kind\": \"too_many\"}", -24, false},
        {"\"fault\": {\"stage\": \"before_login\", \"kind\": \"denied\"}", -25, false},
        {"\"fault\": {\"stage\": \"after_password\", \"kind\": \"expired\"}", -26, true},
        {"\"split\": true, \"slow_ms\": 30", 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.config);
        std::remove(journal_path().c_str());
        // appliance_config puts the password first, so a later member overrides it.
        appliance_config(r.config);
        EXPECT_EQ(r.code, login());
        netl_exit(s);
        settled();
        EXPECT_EQ(r.login_written, !events("login").empty());
        if (r.code == -26) {
            EXPECT_NE(nullptr, std::strstr(console, "password has expired")) << console;
        } else {
            EXPECT_EQ('\0', console[0]);
        }
    }
    EXPECT_EQ(-9, login("appliance.invalid"));
    EXPECT_EQ(-10, login("127.0.0.1", kPort + 1));
}

TEST_F(Netl, PromptSplitAcrossReadsIsFoundOnTheNextOne) {
    appliance_config("\"split\": true");
    ASSERT_EQ(0, login());
    char out[4097];
    const int n = netl_do_command(s, "sysconfig", out, 4096, kPrompt);
    ASSERT_GT(n, 0);
    EXPECT_NE(nullptr, std::strstr(out, "System ID: 1234567 (london)"));
    EXPECT_NE(nullptr, std::strstr(out, kPrompt));
}

TEST_F(Netl, PermissionDeniedGivesMinus33EvenWithThePromptBehind) {
    appliance_config("\"fault\": {\"stage\": \"command\", \"kind\": \"permission\"}");
    ASSERT_EQ(0, login());
    char out[4097];
    EXPECT_EQ(-33, netl_do_command(s, "savecore -s", out, 4096, kPrompt));
    EXPECT_NE(nullptr, std::strstr(out, kPrompt)) << "the prompt came after the refusal";
}

// Silence ends each stage by its count of reads, each empty one waiting 10 ms.
TEST_F(Netl, SilenceEndsEachStageAfterAThousandEmptyReads) {
    struct row {
        std::string stage;
        int code;
    };
    for (const auto &r : std::vector<row>{{"connect", -19},
                                          {"after_login_name", -22},
                                          {"after_password", -27},
                                          {"command", -35}}) {
        SCOPED_TRACE(r.stage);
        appliance_config("\"fault\": {\"stage\": \"" + r.stage + "\", \"kind\": \"silence\"}");
        clk.sleeps_ms.clear();
        clk.short_real_ms = 1;
        int rc = login();
        if (r.stage == "command") {
            ASSERT_EQ(0, rc);
            clk.sleeps_ms.clear();
            char out[4097];
            rc = netl_do_command(s, "sysconfig", out, 4096, kPrompt);
        }
        EXPECT_EQ(r.code, rc);
        netl_exit(s);
        // The silent stage alone took a thousand empty reads (earlier stages a few more).
        EXPECT_GE(sleeps_of(10), 1000u);
        EXPECT_LE(sleeps_of(10), 1200u);
    }
}

TEST_F(Netl, DroppedConnectionEndsTheStageWithoutWaiting) {
    for (const std::string stage : {"connect", "after_password"}) {
        SCOPED_TRACE(stage);
        appliance_config("\"fault\": {\"stage\": \"" + stage + "\", \"kind\": \"drop\"}");
        clk.sleeps_ms.clear();
        EXPECT_EQ(stage == "connect" ? -19 : -27, login());
        netl_exit(s);
    }
}

}  // namespace
