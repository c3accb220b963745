// dbgproxyd as started on the board: its start-up in both modes, sessions with plain socat and
// socket clients, the takeover of its lock, and gdb sessions over the simulated serial line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/kvx_filelock.h"
#include "common/kvx_pkt.h"
#include "common/kvx_user_lock.h"
#include "dbgproxyd/dbgproxyd.h"
#include "sim/appliance/sim_appliance.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

// How long a daemon may take to do what a test waits for: sanitized daemons on a loaded machine
// can take seconds, and a wait that holds returns at once.
constexpr auto kServed = 20000ms;

// Puts a packet on key 13 as the link reader would.
void from_appliance(const std::string &payload) {
    void *p = kvx_malloc_pkt_buf(static_cast<int>(payload.size()));
    ASSERT_NE(nullptr, p);
    std::memcpy(p, payload.data(), payload.size());
    ASSERT_EQ(static_cast<int>(payload.size()),
              kvx_sendmsg_type_pkt_local(p, static_cast<int>(payload.size()),
                                         KVX_QKEY_DBGPROXYD, 0));
    kvx_free_pkt_buf(p);
}

// The next packet the proxy put on key 1: {destination, payload}.
std::optional<std::pair<int, std::string>> toward_appliance(std::chrono::milliseconds timeout) {
    auto m = kvx_test::raw_recv(KVX_QKEY_LINKD, timeout);
    if (!m || m->body.size() < 20) return std::nullopt;
    return std::make_pair(static_cast<int>(m->body[16]),
                          std::string(m->body.begin() + 20, m->body.end()));
}

int connect_client(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives on fd until want bytes are there or timeout passes.
std::string read_some(int fd, size_t want, std::chrono::milliseconds timeout) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Listening sockets of the sandbox's network, as "address:port" in /proc/net/tcp's hex form.
std::vector<std::string> listeners() {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::vector<std::string> out;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st;
        f >> sl >> local >> remote >> st;
        if (st == "0A") out.push_back(local);
    }
    return out;
}

class Dbgproxyd : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *d : {"/orvane/run", "/var/run", "/dev", "/proc/kvx", "/usr/local/bin"}) {
            kvx_test::board_mkdir(d);
        }
        // The detached daemon is re-parented to this process: its exit status can be read.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
        journal = kvx_test::scratch_dir() + "/cfgkeepd.journal";
        cfgkeepd = kvx_test::spawn({kvx_test::bin("sim_cfgkeepd"), "-r", journal});
        ASSERT_GT(cfgkeepd.pid, 0);
    }
    void TearDown() override {
        if (daemon > 0) kill(daemon, SIGKILL);
        cfgkeepd.stop();
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }

    // Starts the service (the foreground process ends at once) and waits for its daemon.
    void start(const std::vector<std::string> &args, bool wait_listener = true) {
        std::vector<std::string> argv{kvx_test::bin("dbgproxyd")};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = kvx_test::run(argv);
        ASSERT_EQ(0, r.exit_code()) << r.err;
        ASSERT_TRUE(kvx_test::wait_syslog("gdb intiated"));
        daemon = kvx_test::syslog_grep("gdb intiated").back().pid;
        if (wait_listener) {
            ASSERT_TRUE(kvx_test::wait_syslog("Socket ACTIVE"));
        }
    }
    // A resident service (forwarding already set up) with one client whose first byte has
    // reached the appliance's queue.
    void start_session(int &fd) {
        kvx_test::board_write(DBGPROXYD_FLAG_FORWARDING, "", 0444);
        start({"-x"});
        fd = connect_client(DBGPROXYD_SSH_PORT);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(1, write(fd, "a", 1));
        ASSERT_TRUE(toward_appliance(kServed));
    }
    // True once nobody holds the "gdb" lock.
    static bool lock_free() {
        const int fd = open(kvx_test::board(std::string(USER_LOCK_DIR) + "gdb").c_str(),
                            O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;
        struct flock q = kvx_whole_file_lock(F_WRLCK);
        const bool free = fcntl(fd, F_GETLK, &q) == 0 && q.l_type == F_UNLCK;
        close(fd);
        return free;
    }
    // The pid the lock's owner line names, 0 when none.
    static pid_t lock_owner() {
        const std::string line = kvx_test::board_read(std::string(USER_LOCK_DIR) + "gdb").value_or("");
        const size_t comma = line.find(',');
        return comma == std::string::npos ? 0 : static_cast<pid_t>(std::atol(line.c_str() + comma + 1));
    }
    struct stop_result {
        kvx_test::run_result run;
        // The taker gave up: the holder let the lock go at its end, but later than the one second
        // the taker waits (a loaded machine). The holder still ends through its callback.
        bool late = false;
    };
    // Runs dbgproxyd -s answered y against the running service. A stop that took the lock
    // detaches and takes it once more before it ends, after its foreground has exited: this
    // returns once that process has come and gone, so the next start finds the lock free.
    stop_result stop_service() {
        const pid_t holder = daemon;
        stop_result s{kvx_test::run({kvx_test::bin("dbgproxyd"), "-s"}, {}, "y\n")};
        s.late = s.run.exit_code() == 1 &&
                 !kvx_test::syslog_grep("first lock failed: can't acquire lock").empty();
        const auto stopped = kvx_test::syslog_grep("GDB session was stopped by USER");
        if (s.run.exit_code() == 0 && !stopped.empty()) {
            const pid_t foreground = stopped.back().pid;
            EXPECT_TRUE(kvx_test::eventually([&] {
                const pid_t owner = lock_owner();
                return owner != holder && owner != foreground && lock_free();
            })) << "the stop's detached process took the lock and let it go";
        } else {
            EXPECT_TRUE(kvx_test::eventually(lock_free)) << "the holder let the lock go";
        }
        return s;
    }
    // The daemon's exit status, waited for up to timeout.
    std::optional<int> daemon_exit(std::chrono::milliseconds timeout = kServed) {
        auto st = kvx_test::wait_exit(daemon, timeout);
        if (st) daemon = -1;
        return st;
    }
    // The journal from the last mark on.
    std::string journal_text() { return host_read(journal).substr(journal_mark); }
    void mark_journal() { journal_mark = host_read(journal).size(); }
    static std::string host_read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static int flag_mode(const char *board_path) {
        struct stat st;
        if (stat(kvx_test::board(board_path).c_str(), &st) != 0) return -1;
        return static_cast<int>(st.st_mode & 07777);
    }

    std::string journal;
    size_t journal_mark = 0;
    kvx_test::process cfgkeepd;
    pid_t daemon = -1;
};

TEST_F(Dbgproxyd, HelpAndModesEndAtOnce) {
    auto r = kvx_test::run({kvx_test::bin("dbgproxyd"), "-h"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(kvx_test::bin("dbgproxyd") +
                  " [-i] [-x] [-m] [-s]\n\t-i\tstart insecure telnet mode\n"
                  "\t-x\thave GDB remain resident after client disconnect\n"
                  "\t-m\tshow active GDB modes\n\t-s\tstop active GDB modes\n",
              r.err.substr(r.err.find("usage: ") + 7));

    std::ifstream script(DBG_SWITCH_SCRIPT);
    std::stringstream text;
    text << script.rdbuf();
    kvx_test::board_write("/usr/local/bin/dbg_switch.sh", text.str(), 0755);
    kvx_test::board_write(DBGPROXYD_FLAG_TELNET, "", 0444);
    r = kvx_test::run({kvx_test::bin("dbgproxyd"), "-m", "-q"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("active GDB modes: telnet\n", r.out);
    EXPECT_FALSE(kvx_test::board_exists("/orvane/run/gdb")) << "-m takes no lock";
}

// The start-up of each mode: with its flag file present nothing is asked of the configuration
// daemon; on a fresh boot the daemon waits for the appliance's first packet, then asks once.
TEST_F(Dbgproxyd, StartUpOfBothModes) {
    struct {
        bool telnet, fresh;
        const char *flag, *journal, *listener;
    } cases[] = {
        {false, false, DBGPROXYD_FLAG_FORWARDING, "", "0100007F:04D2"},
        {false, true, DBGPROXYD_FLAG_FORWARDING, "pkt 6 20 001300010000\ntcp_forwarding\n",
         "0100007F:04D2"},
        {true, true, DBGPROXYD_FLAG_TELNET, "pkt 6 20 000900010000\ngdb_telnet\n",
         "00000000:1942"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.flag) + (c.fresh ? " fresh" : " present"));
        for (const char *f : {DBGPROXYD_FLAG_FORWARDING, DBGPROXYD_FLAG_TELNET,
                              DBGPROXYD_FLAG_MUTED}) {
            unlink(kvx_test::board(f).c_str());
        }
        mark_journal();
        kvx_test::syslog_clear();
        if (!c.fresh) kvx_test::board_write(c.flag, "", 0444);
        start(c.telnet ? std::vector<std::string>{"-i"} : std::vector<std::string>{}, !c.fresh);
        if (c.fresh) {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ("", journal_text()) << "nothing before the appliance's first packet";
            EXPECT_TRUE(listeners().empty());
            from_appliance("+");
            ASSERT_TRUE(kvx_test::wait_syslog("Socket ACTIVE"));
            EXPECT_TRUE(kvx_test::eventually([&] { return journal_text() == c.journal; }))
                << journal_text();
            EXPECT_EQ(0444, flag_mode(c.flag));
        }
        EXPECT_EQ(c.journal, journal_text());
        EXPECT_EQ(std::vector<std::string>{c.listener}, listeners());
        EXPECT_EQ(0444, flag_mode(DBGPROXYD_FLAG_MUTED));
        EXPECT_EQ(1u, kvx_test::syslog_grep(c.telnet ? "Socket ACTIVE for client TELNET connection"
                                                     : "Socket ACTIVE for client SSH connection")
                          .size());
        kill(daemon, SIGKILL);
        ASSERT_TRUE(daemon_exit());
    }
}

// A plain socat client over the real link: each typed byte crosses the line as its own short
// frame, the appliance's answer reaches the client, and its disconnect ends the service.
TEST_F(Dbgproxyd, SocatClientOverTheLine) {
    sim_link line;
    ASSERT_EQ(0, sim_link_open(line, kvx_test::board("/dev/ttyS0")));
    std::vector<kvx_test::process> link_daemons;
    for (const char *name : {"linkd_reader", "linkd_writer"}) {
        link_daemons.push_back(kvx_test::spawn({kvx_test::bin(name), "-f"}));
        ASSERT_TRUE(kvx_test::wait_syslog(std::string(name) + " started"));
    }
    kvx_test::board_write(DBGPROXYD_FLAG_FORWARDING, "", 0444);
    start({});

    std::atomic<bool> stop{false};
    std::string typed;
    std::thread appliance([&] {
        while (!stop) {
            sim_packet p;
            if (sim_recv(line, p, 50) != 1 || p.dest != LINK_DEST_GDB) continue;
            typed.append(p.payload.begin(), p.payload.end());
            if (typed == "abc") {
                const std::string reply = "$OK#9a";
                sim_send_full(line, LINK_DEST_GDB,
                              reinterpret_cast<const unsigned char *>(reply.data()), reply.size());
            }
        }
    });
    const std::string out = kvx_test::scratch_dir() + "/socat.out";
    // The client's input stays open until the answer is there (20 s at most), then socat waits
    // 2 s more for anything after it.
    const auto r = kvx_test::run(
        {"/bin/sh", "-c",
         "(printf abc; i=0; while [ ! -s " + out + " ] && [ $i -lt 200 ]; do sleep 0.1; "
         "i=$((i + 1)); done) | socat -t 2 - TCP:127.0.0.1:1234 >" + out});
    stop = true;
    appliance.join();
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("$OK#9a", host_read(out));
    EXPECT_EQ("abc", typed);
    EXPECT_EQ(6u, line.bytes_in) << "three bytes, each in its own two-byte short frame";
    EXPECT_EQ(0u, line.full_in);

    const auto st = daemon_exit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    EXPECT_FALSE(kvx_test::board_exists(DBGPROXYD_FLAG_MUTED));
    EXPECT_EQ(1u, kvx_test::syslog_grep("GDB session disconnected - handle_gdb_to_pelox").size());
    for (auto &p : link_daemons) p.stop();
    sim_link_close(line);
}

// With -x the next client is served, and what the appliance sent between sessions is not
// handed to it.
TEST_F(Dbgproxyd, ResidentServesTheNextClientWithAnEmptyQueue) {
    kvx_test::board_write(DBGPROXYD_FLAG_FORWARDING, "", 0444);
    start({"-x"});
    int fd = connect_client(DBGPROXYD_SSH_PORT);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, write(fd, "a", 1));
    auto sent = toward_appliance(kServed);
    ASSERT_TRUE(sent);
    EXPECT_EQ(LINK_DEST_GDB, sent->first);
    EXPECT_EQ("a", sent->second);
    from_appliance("one");
    EXPECT_EQ("one", read_some(fd, 3, kServed));
    close(fd);
    ASSERT_TRUE(kvx_test::wait_syslog("GDB session disconnected - handle_pelox_to_gdb"));

    from_appliance("stale");
    fd = connect_client(DBGPROXYD_SSH_PORT);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, write(fd, "b", 1));
    sent = toward_appliance(kServed);
    ASSERT_TRUE(sent);
    EXPECT_EQ("b", sent->second);
    ASSERT_TRUE(kvx_test::eventually([] { return kvx_test::raw_qnum(KVX_QKEY_DBGPROXYD) == 0; }));
    from_appliance("two");
    EXPECT_EQ("two", read_some(fd, 3, kServed)) << "and nothing of what came between sessions";
    close(fd);
    EXPECT_FALSE(daemon_exit(300ms)) << "resident: still serving";
    EXPECT_TRUE(kvx_test::board_exists(DBGPROXYD_FLAG_MUTED));
}

// A packet too large for the buffer is dropped with a line, never written to the client.
TEST_F(Dbgproxyd, OversizedPacketIsDropped) {
    kvx_test::board_write(DBGPROXYD_FLAG_FORWARDING, "", 0444);
    start({});
    const int fd = connect_client(DBGPROXYD_SSH_PORT);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, write(fd, "a", 1));
    ASSERT_TRUE(toward_appliance(kServed));
    // 1100 payload bytes: longer than any packet of the link.
    std::vector<unsigned char> big(20 + 4 + 1100, 'X');
    link_msg hdr {};
    hdr.hdr.priority = 1;
    hdr.hdr.type = KVX_MSG_TYPE_PKT;
    hdr.hdr.size = static_cast<uint32_t>(big.size() - 4);
    hdr.dest = KVX_QKEY_DBGPROXYD;
    std::memcpy(big.data(), &hdr, KVX_PKT_HDR_SIZE);
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_DBGPROXYD, big.data(), big.size()));
    from_appliance("after");
    EXPECT_EQ("after", read_some(fd, 5, kServed));
    EXPECT_TRUE(kvx_test::wait_syslog("too long"));
    close(fd);
}

// Many short sessions under -x: the end of each child is seen however it falls against the
// parent's receive, so every next client is served at once.
TEST_F(Dbgproxyd, ManyShortSessionsNeverHang) {
    kvx_test::board_write(DBGPROXYD_FLAG_FORWARDING, "", 0444);
    start({"-x"});
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const int fd = connect_client(DBGPROXYD_SSH_PORT);
        ASSERT_GE(fd, 0);
        const char c = static_cast<char>('a' + i % 26);
        ASSERT_EQ(1, write(fd, &c, 1));
        const auto sent = toward_appliance(kServed);
        ASSERT_TRUE(sent) << "client not served";
        ASSERT_EQ(std::string(1, c), sent->second);
        close(fd);
    }
    EXPECT_FALSE(daemon_exit(100ms));
}

// Another user: -s answered y ends the running service through its takeover callback; a plain
// start answered n leaves it alone.
TEST_F(Dbgproxyd, StopAndDeclinedTakeover) {
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(start_session(fd));

    auto r = kvx_test::run({kvx_test::bin("dbgproxyd")}, {}, "n\n");
    EXPECT_EQ(1, r.exit_code());
    EXPECT_NE(std::string::npos, r.out.find("has an active gdb session.\nWould you like to "
                                            "disconnect that session, and start yours [y/n]? "))
        << r.out;
    EXPECT_EQ(0, kill(daemon, 0)) << "the first service runs on";
    EXPECT_EQ(std::string::npos, journal_text().find("kill")) << journal_text();
    ASSERT_EQ(1, write(fd, "b", 1));
    ASSERT_TRUE(toward_appliance(kServed)) << "and still serves its client";

    // A stop whose taker gave up on a late holder is tried again with a new service: what is
    // looked at below is a stop within the taker's second.
    pid_t first = -1;
    for (int attempt = 0;; ++attempt) {
        first = daemon;
        const auto stop = stop_service();
        r = stop.run;
        if (!stop.late) break;
        ASSERT_TRUE(daemon_exit()) << "the late holder still ends";
        ASSERT_LT(attempt, 4) << "the holder was later than the taker's second five times";
        close(fd);
        kvx_test::syslog_clear();
        mark_journal();
        ASSERT_NO_FATAL_FAILURE(start_session(fd));
    }
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("GDB service is active.  Would you like to stop GDB service [y/n]? "
              "GDB service stopped.\n",
              r.out);
    const auto st = daemon_exit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    EXPECT_FALSE(kvx_test::board_exists(DBGPROXYD_FLAG_MUTED));
    EXPECT_NE(std::string::npos, journal_text().find("kill " + std::to_string(first) + " sent"))
        << journal_text();
    EXPECT_EQ("", read_some(fd, 1, 1000ms)) << "the client's connection was closed";
    close(fd);
    EXPECT_EQ(1u, kvx_test::syslog_grep("GDB session was stopped by USER").size());
}

// A takeover while a client is connected leaves key 13 empty, and a start that finds only empty
// packets there keeps waiting for the appliance's real first packet: no flag, no configuration
// request before it.
TEST_F(Dbgproxyd, TakeoverLeavesNoMarkerAndEmptyPacketsAreNoAnnouncement) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        kvx_test::syslog_clear();
        int fd = -1;
        ASSERT_NO_FATAL_FAILURE(start_session(fd));
        // For what is looked at here, a taker that gave up on a late holder is a takeover too.
        const auto stop = stop_service();
        EXPECT_TRUE(stop.run.exit_code() == 0 || stop.late)
            << stop.run.exit_code() << stop.run.out << stop.run.err;
        ASSERT_TRUE(daemon_exit());
        close(fd);
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(kvx_test::raw_recv(KVX_QKEY_DBGPROXYD, 100ms)) << "a packet left on key 13";
    }

    unlink(kvx_test::board(DBGPROXYD_FLAG_FORWARDING).c_str());
    for (int i = 0; i < 3; ++i) from_appliance("");
    mark_journal();
    kvx_test::syslog_clear();
    start({}, false);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ("", journal_text());
    EXPECT_FALSE(kvx_test::board_exists(DBGPROXYD_FLAG_FORWARDING));
    EXPECT_TRUE(listeners().empty());
    from_appliance("+");
    ASSERT_TRUE(kvx_test::wait_syslog("Socket ACTIVE"));
    EXPECT_TRUE(kvx_test::eventually(
        [&] { return journal_text() == "pkt 6 20 001300010000\ntcp_forwarding\n"; }))
        << journal_text();
}

// gdb through the whole chain: gdb -> dbgproxyd -> link writer -> line -> the appliance's
// gdbserver, and back as short frames or as full frames.
TEST_F(Dbgproxyd, GdbSessionThroughTheLink) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full frames back" : "short frames back");
        kvx_test::syslog_clear();
        const std::string status = kvx_test::scratch_dir() + "/appliance.status";
        std::vector<std::string> argv{kvx_test::bin("sim_appliance"), "--link",
                                      kvx_test::board("/dev/ttyS0"), "--serve", "--quiet",
                                      "--status", status, "--gdb", kvx_test::bin("sim_debuggee")};
        if (full) argv.push_back("--gdb-full");
        auto appliance = kvx_test::spawn(argv);
        ASSERT_TRUE(kvx_test::eventually([] { return kvx_test::board_exists("/dev/ttyS0"); }));
        std::vector<kvx_test::process> link_daemons;
        for (const char *name : {"linkd_reader", "linkd_writer"}) {
            link_daemons.push_back(kvx_test::spawn({kvx_test::bin(name), "-f"}));
            ASSERT_TRUE(kvx_test::wait_syslog(std::string(name) + " started"));
        }
        start({});  // the first time, waits for the stub's first packet
        const auto r = kvx_test::run(
            {"/usr/bin/gdb", "-batch", "-nx", "-ex", "set sysroot /", "-ex", "set confirm off", "-ex",
             "target remote 127.0.0.1:1234", "-ex", "break dbg_target", "-ex", "continue",
             "-ex", "print value", "-ex", "kill", kvx_test::bin("sim_debuggee")},
            {"DEBUGINFOD_URLS="}, {}, 60000ms);
        EXPECT_EQ(0, r.exit_code()) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Breakpoint 1, dbg_target (value=7)")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("$1 = 7")) << r.out;
        const auto st = daemon_exit();
        ASSERT_TRUE(st);
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
        appliance.stop();
        const std::string counters = host_read(status);
        EXPECT_NE(std::string::npos, counters.find("gdb_sessions 1\n")) << counters;
        EXPECT_EQ(std::string::npos, counters.find(full ? "full_out 0\n" : "short_out 0\n"))
            << counters;
        for (auto &p : link_daemons) p.stop();
        unlink(kvx_test::board("/dev/ttyS0").c_str());
    }
}

}  // namespace
