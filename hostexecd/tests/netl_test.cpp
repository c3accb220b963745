// The telnet layer against the scripted appliance: option negotiation, the login dialogue and
// its outcomes, split and slow output, and the pass limits.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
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
        // The silent stage alone took a thousand reads, nearly all empty (a read that brought
        // only the appliance's option answers counts too; earlier stages took a few more).
        EXPECT_GE(sleeps_of(10), 995u);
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

// A peer on the other end of a socket pair that sends one unit of bytes again and again until
// the connection is closed, every gap_us microseconds (0: as fast as it goes).
class endless_peer {
  public:
    endless_peer(std::string unit, int gap_us) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        ours = fds[0];
        theirs = fds[1];
        EXPECT_EQ(0, fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK));
        writer = std::thread([this, unit, gap_us] {
            std::string block;
            while (block.size() < (gap_us > 0 ? 1 : 4096)) block += unit;
            while (send(theirs, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
                if (gap_us > 0) usleep(static_cast<useconds_t>(gap_us));
            }
        });
    }
    ~endless_peer() {
        shutdown(ours, SHUT_RDWR);
        close(ours);
        writer.join();
        close(theirs);
    }
    int ours = -1, theirs = -1;
    std::thread writer;
};

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Option streams that never end hold the negotiation no longer than its thousand passes, however
// fast they come: a pass that brings only option sequences counts like an empty one.
TEST(NetlHostile, EndlessOptionStreamsEndTheNegotiation) {
    struct {
        const char *name;
        std::string unit;  // hex
        int gap_us;
    } cases[] = {
        {"IAC NOP flood", "fff1", 0},
        {"IAC NOP drip", "fff1", 500},
        {"go-ahead flood", "fff9", 0},
        {"DO ECHO again and again (no answer due)", "fffd01", 0},
        {"WILL and WONT of an unsupported option", "fffb18fffc18", 0},
        {"subnegotiation that never ends", "fffa18" + std::string(64, '4') , 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        endless_peer peer(unhex(c.unit), c.gap_us);
        netl_session s;
        s.wait_ms = 1;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = telnet_init(s, peer.ours);
        EXPECT_TRUE(rc == -19 || rc == -17) << rc;  // -17: its answers no longer went out
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    }
}

// With the daemon's stop flag set, every stage that reads or waits on the appliance ends at once.
TEST(NetlHostile, StopFlagEndsEveryStageAtOnce) {
    static volatile sig_atomic_t stop = 0;
    netl_set_stop_flag(&stop);
    endless_peer peer(unhex("fff1"), 1000);
    netl_session s;
    s.wait_ms = 10;
    stop = 1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-16, telnet_init(s, peer.ours));
    char console[64];
    EXPECT_EQ(-20, handle_login(s, "root\n", "pw\n", "\nlondon", console, sizeof console));
    char out[128];
    EXPECT_EQ(-12, netl_do_command(s, "sysconfig", out, 127, "\nlondon"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    netl_set_stop_flag(nullptr);
}

TEST(NetlRing, InitialSequenceAndGivingBytesBack) {
    struct {
        int room;
        int result;
    } seq_cases[] = {{16, 9}, {9, 9}, {8, -15}, {3, -15}, {0, -15}};
    for (const auto &c : seq_cases) {
        uint8_t buf[16];
        EXPECT_EQ(c.result, get_init_seq(buf, c.room)) << c.room;
        if (c.result == 9) EXPECT_EQ(unhex("fffb03fffb01fffd03"), std::string(buf, buf + 9));
    }

    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds));
    netl_session s;
    ra_reset(s, fds[0]);
    const std::string text = "login: ";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fds[1], text.data(), text.size()));
    uint8_t got[16];
    ASSERT_EQ(3, ra_read(s, got, 3, 1, 1));
    EXPECT_EQ(0, ra_unread(s, got, 3)) << "the bytes just read go back";
    EXPECT_EQ(7, ra_read(s, got, 16, 1, 1));
    EXPECT_EQ(text, std::string(got, got + 7));
    const uint8_t other[3] = {'x', 'y', 'z'};
    EXPECT_EQ(-28, ra_unread(s, other, 3)) << "bytes the ring does not hold there";
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
