// hostexecd and hostexec_probe as programs: the probe's commands and printouts, a stale reply,
// the end on SIGTERM, a whole silence at real speed, the daemon started in the background, and a
// real telnet server (inetutils telnetd) as the peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "hostexecd/tests/ne_test_support.h"

using namespace ne_test;

namespace {

// The fixture runs the daemon and the probe as separate processes against a freshly prepared board
// and configuration. SetUp starts neither of them: a test first decides what listens on the
// appliance port, then starts the daemon and then runs the probe, whose request and reply travel
// over the message queues. Tests judge the result by exit codes, printed text, the daemon's log
// and the time taken. A test that ends the daemon itself has to clear daemon.pid, because TearDown
// stops whatever pid it finds there.
class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        prepare_board();
        store_config();
        appliance_config("");
    }
    void TearDown() override {
        if (daemon.pid > 0) daemon.stop();
        if (appliance.pid > 0) appliance.stop();
    }
    void start_daemon() {
        put_stale();
        // With -fg the spawned process remains the daemon, so daemon.pid can be signalled and
        // waited for. Without the flag the command returns and the pid has to come from the pid
        // file, as in the background test.
        daemon = kvx_test::spawn({kvx_test::bin("hostexecd"), "-fg"}, {}, "", daemon_log());
        ASSERT_GT(daemon.pid, 0);
        ASSERT_TRUE(kvx_test::eventually([] { return counter(0) == 1; }));
        // An ASSERT inside a helper returns only from that helper, so the wrapper is needed to
        // carry its failure on to here.
        ASSERT_NO_FATAL_FAILURE(wait_emptied());
    }
    // The daemon empties its queue after its start is counted (and its pid file written): a
    // stale message put there first shows when it has, and requests go after that.
    static void put_stale() {
        // This has to be queued before the daemon starts. With an empty queue wait_emptied would
        // pass at once, and a request sent then could be thrown away together with the old
        // messages.
        const unsigned char stale[4] = {};
        ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, stale, sizeof stale));
    }
    static void wait_emptied() {
        ASSERT_TRUE(kvx_test::eventually([] { return kvx_test::raw_qnum(KVX_QKEY_HOSTEXECD) == 0; }));
    }
    std::string daemon_log() const { return work() + "/hostexecd.err"; }
    // Reads the whole file again on each call, so a test can poll it while the daemon is still
    // writing. A log that cannot be opened reads as empty.
    std::string log_text() const {
        std::ifstream in(daemon_log());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    kvx_test::run_result probe(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kvx_test::bin("hostexec_probe")};
        argv.insert(argv.end(), args.begin(), args.end());
        return kvx_test::run(argv, {}, {}, 60s);
    }
    kvx_test::process daemon, appliance;
};

TEST_F(Program, ProbeCommandsAndTheirPrintouts) {
    appliance = start_appliance();
    start_daemon();

    auto r = probe({"-h"});
    EXPECT_EQ(0, r.exit_code()) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Cmd = 4, Len = 0, PArams = \n")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Command 4 : Do Health Check executed successfully. Status 0 : Success\n"
                         "Response :\n"))
        << r.out;

    r = probe({"-x"});
    EXPECT_EQ(1, r.exit_code());
    EXPECT_NE(std::string::npos, r.out.find("Invalid Argument\n")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Cannot Execute command(109545) : ne_string: Cannot Decode Command.\n"
                         "Error -6: Internal error - unsupported command\n"))
        << r.out;

    r = probe({"-c"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_NE(std::string::npos, r.out.find("Command 2 : Core File Completion Status executed "
                                            "successfully. Status 0 : Success\nResponse Len is 0\n"))
        << r.out;

    // A level that is no number is refused by the daemon, not by the probe: the error text is that
    // of status -1.
    r = probe({"-v", "abc"});
    EXPECT_EQ(1, r.exit_code());
    EXPECT_NE(std::string::npos, r.out.find("Error -1: Internal error - unable to read configuration"));

    r = probe({});
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ("Need some arguments\n", r.out);
}

TEST_F(Program, ProbeCutsTheSubjectTo1024BytesAndDrainsAStaleReply) {
    // No daemon: the request stays on key 25 for the test to read.
    auto p = kvx_test::spawn({kvx_test::bin("hostexec_probe"), "-a", std::string(2000, 'S')}, {},
                             work() + "/probe.out", work() + "/probe.out");
    // Taking the request off the queue here plays the daemon's part, so the raw bytes can be
    // checked.
    auto req = kvx_test::raw_recv(KVX_QKEY_HOSTEXECD, 10s);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(1, req->mtype);
    EXPECT_EQ(size_t{172 + 1024}, req->body.size());
    // The body was received without the record's leading four-byte message type, so record offset
    // 172 is body offset 168. The reads below start at offset 4, the first byte of the body.
    const unsigned char *b = req->body.data() - 4;  // offsets of the record
    EXPECT_EQ(KVX_MSG_TYPE_NE, word_at(b + 4));
    EXPECT_EQ(static_cast<uint32_t>(p.pid), word_at(b + 8));
    EXPECT_EQ(27u, word_at(b + 12));
    EXPECT_EQ(NE_MSG_REQUEST, static_cast<int>(word_at(b + 24)));
    EXPECT_EQ(NE_CMD_TRIGGER_TELO, static_cast<int>(word_at(b + 28)));
    EXPECT_EQ(1024u, word_at(b + 36));
    EXPECT_EQ(std::string(1024, 'S'), std::string(reinterpret_cast<const char *>(b + 172), 1024));
    // Nobody will answer this request, so the probe is killed instead of being left to wait.
    p.stop(SIGKILL);

    // A reply left on key 27 is drained before the request goes out.
    ne_msg_buf stale = request(NE_CMD_DO_HEALTH_CHECK);
    // Status -25 and the health check command set this reply apart from the wanted one, so a probe
    // that took it could not print the success of command 5.
    stale.msg.msg_type = NE_MSG_RESPONSE;
    stale.msg.status = -25;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_PROBE, &stale, stale.msg.hdr.size + 4));
    start_daemon();
    const auto r = probe({"-u"});
    EXPECT_EQ(0, r.exit_code()) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Command 5 : Update Config executed successfully. Status 0 : Success"))
        << r.out;
}

TEST_F(Program, TermSignalEndsTheDaemonEvenInARetryWait) {
    store_keys({"--port", std::to_string(kPort + 1)});  // nothing listens: a minute between tries
    start_daemon();
    // The level is set while the daemon is still free. The next request keeps it busy with
    // connection attempts.
    ASSERT_EQ(0, probe({"-v", "2"}).exit_code());
    auto p = kvx_test::spawn({kvx_test::bin("hostexec_probe"), "-c"}, {}, work() + "/probe.out",
                             work() + "/probe.out");
    // The line must show within 20 s, well before a one-minute wait can end, so the signal that
    // follows meets the daemon inside the first wait.
    ASSERT_TRUE(kvx_test::eventually(
        [&] { return log_text().find("Retry count = 5") != std::string::npos; }, 20s));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(daemon.pid, SIGTERM));
    const auto status = kvx_test::wait_exit(daemon.pid, 10s);
    // The process has been waited for, so its pid no longer belongs to the test. It is cleared
    // before the assertions, since a failing one leaves the test and TearDown runs next.
    daemon.pid = -1;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(0, WEXITSTATUS(*status));
    // Five seconds against a wait of sixty: only a wait cut short by the signal can meet this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(std::string::npos, log_text().find("NE: Got Terminate Signal (15). Exiting"));
    p.stop(SIGKILL);
}

TEST_F(Program, SilentApplianceEndsTheHealthCheckAfterAboutTenSeconds) {
    appliance_config("\"fault\": {\"stage\": \"connect\", \"kind\": \"silence\"}");
    appliance = start_appliance();
    start_daemon();
    const auto started = std::chrono::steady_clock::now();
    const auto r = probe({"-h"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(std::string::npos,
              r.out.find("Error -19: Telnet initialization - did not get any request"))
        << r.out;
    // The lower bound shows that the daemon sat out the whole silence, the upper one that the
    // check did not go on for minutes.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 40s);
}

TEST_F(Program, BackgroundDaemonHoldsItsPidFileAndLogsToSyslog) {
    appliance = start_appliance();
    put_stale();
    auto r = kvx_test::run({kvx_test::bin("hostexecd")});
    EXPECT_EQ(0, r.exit_code());
    // The command has already returned, so the running daemon is known only by its pid file.
    const pid_t pid = kvx_test::wait_pid_file("/var/run/hostexecd.pid", 10s);
    ASSERT_GT(pid, 0);
    ASSERT_NO_FATAL_FAILURE(wait_emptied());
    EXPECT_EQ(0, probe({"-v", "2"}).exit_code());
    EXPECT_EQ(0, probe({"-h"}).exit_code());
    const auto lines = kvx_test::syslog_grep("NE - Sending Response");
    ASSERT_FALSE(lines.empty());
    // The last match is the newest, so lines left in the log by earlier runs do not matter.
    EXPECT_EQ("hostexecd", lines.back().ident);
    EXPECT_EQ(LOG_ERR, lines.back().priority);
    // The daemon member was never set in this test, so TearDown would not stop this process.
    kill(pid, SIGTERM);
}

TEST_F(Program, RealTelnetServerPassesTheHealthCheck) {
    const std::string cli = work() + "/cli";
    {
        // The inner block closes the file before it is run: Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream f(cli);
        f << "#!/bin/sh\nexec " KVX_SOURCE_DIR "/sim/appliance_telnet/telnetd_cli.sh london 1234567 root "
          << kPassword << "\n";
    }
    chmod(cli.c_str(), 0755);
    // The fork option lets socat accept a further connection for the second probe. With nofork
    // telnetd gets the socket itself as its standard input and output, which it needs to act as a
    // network server.
    appliance = kvx_test::spawn(
        {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(kPort) + ",bind=127.0.0.1,reuseaddr,fork",
         "EXEC:/usr/sbin/telnetd -h -E " + cli + ",nofork"},
        {}, work() + "/socat.err", work() + "/socat.err");
    ASSERT_GT(appliance.pid, 0);
    // Spawning returns before socat has bound the port, so the test waits for the listener. The
    // port is written out in the search text and has to agree with kPort.
    ASSERT_TRUE(kvx_test::eventually([] {
        return kvx_test::run({"/usr/bin/ss", "-ltn"}).out.find(":2323") != std::string::npos;
    }, 10s));
    start_daemon();
    auto r = probe({"-h"});
    EXPECT_EQ(0, r.exit_code()) << r.out << log_text();
    r = probe({"-c"});
    EXPECT_EQ(0, r.exit_code()) << r.out << log_text();
}

// A console on the appliance's telnet port that answers every connection with telnet no-ops
// (IAC NOP) without end: as fast as it goes, or one every gap_us microseconds.
class nop_console {
  public:
    explicit nop_console(int gap_us) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Several consoles use the same port one after another in one test. Without this option,
        // connections of the previous one that are still in TIME_WAIT would make bind fail.
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The socket is bound and listening before the thread starts, so a client can connect as
        // soon as the constructor returns.
        EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        EXPECT_EQ(0, listen(listener, 4));
        server = std::thread([this, gap_us] {
            std::string nops;
            while (nops.size() < (gap_us > 0 ? 2u : 4096u)) nops += "\xff\xf1";
            while (!done) {
                // The 50 ms limit lets the thread notice done even when nobody connects.
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++connections;
                // One client is served until it closes or the console ends. MSG_NOSIGNAL turns a
                // closed peer into a failed send; otherwise SIGPIPE would end the whole test
                // program.
                while (!done && send(c, nops.data(), nops.size(), MSG_NOSIGNAL) > 0) {
                    if (gap_us > 0) usleep(static_cast<useconds_t>(gap_us));
                }
                close(c);
            }
        });
    }
    ~nop_console() {
        // The thread still polls the listener until it sees done, so the descriptor is closed only
        // after the join.
        done = true;
        server.join();
        close(listener);
    }
    // These two are shared between the test and the server thread, hence atomic. Both are
    // initialized before the constructor body starts the thread.
    std::atomic<bool> done{false};
    std::atomic<int> connections{0};
    int listener = -1;
    std::thread server;
};

TEST_F(Program, EndlessNoOpStreamFailsTheRequestAndTermEndsTheDaemonAtOnce) {
    start_daemon();
    ASSERT_EQ(0, probe({"-v", "2"}).exit_code());
    struct {
        const char *name;
        // At 2000 microseconds a no-op arrives well within the 10 ms that an empty read waits by
        // default, so the drip never looks like silence. Zero sends without a pause.
        int gap_us;
    } cases[] = {{"flood", 0}, {"drip", 2000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The console lives for one pass, and its destructor frees the port for the next.
        nop_console console(c.gap_us);
        const auto started = std::chrono::steady_clock::now();
        const auto r = probe({"-h"});
        EXPECT_NE(std::string::npos,
                  r.out.find("Error -19: Telnet initialization - did not get any request"))
            << r.out;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }

    // While a drip lasts, SIGTERM ends the daemon at once: the drip is slow enough that the
    // stage would run about nine seconds more if the signal did not cut it short.
    nop_console console(100000);
    auto p = kvx_test::spawn({kvx_test::bin("hostexec_probe"), "-h"}, {}, work() + "/probe.out",
                             work() + "/probe.out");
    // The signal must meet an open session, so the test waits for the accepted connection and then
    // gives the negotiation 300 ms to get going.
    ASSERT_TRUE(kvx_test::eventually([&] { return console.connections > 0; }, 10s));
    std::this_thread::sleep_for(300ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(daemon.pid, SIGTERM));
    const auto status = kvx_test::wait_exit(daemon.pid, 5s);
    const auto took = std::chrono::steady_clock::now() - started;
    daemon.pid = -1;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_LT(took, 3s);
    EXPECT_NE(std::string::npos, log_text().find("NE: Got Terminate Signal (15). Exiting"));
    p.stop(SIGKILL);
}

}  // namespace
