/*
 * Builds the surroundings of the mail tests: files on the board, mail servers as child processes
 * and a faster clock. The server helpers spawn Python, then poll until it is ready, and the owning
 * struct's destructor stops it. The fast clock works from three variables of this process, which
 * install_fast_clock sets before it installs the operation table. Forked children inherit the
 * variables and the table, while a newly started program does not.
 */
#include "telod/tests/telo_test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kvx_clock.h"

using namespace std::chrono_literals;

namespace telo_test {

namespace {

// Each probe uses a fresh socket, and a completed connect proves that something listens. The
// connection is closed without a word, so no mail comes of it.
bool port_25_answers() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(25);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

int fast_factor = 1;
// Negative means the real wall clock; any other value is a second at which the wall clock stands
// still.
long long fast_wall = -1;
// Real monotonic time at installation. Fast time starts from the same value, so the clock does not
// jump when it is switched.
struct timespec fast_base {};

long long ns_of(const struct timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }
struct timespec ts_of(long long ns) { return {static_cast<time_t>(ns / 1000000000LL), ns % 1000000000LL}; }

// Only the time since the base is stretched: with a factor of 60 and a base of 100 s, a real 102 s
// reads as 220 s.
int fast_mono(struct timespec *ts) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *ts = ts_of(ns_of(fast_base) + (ns_of(now) - ns_of(fast_base)) * fast_factor);
    return 0;
}
int fast_wall_now(struct timespec *ts) {
    if (fast_wall < 0) return clock_gettime(CLOCK_REALTIME, ts);
    *ts = {static_cast<time_t>(fast_wall), 0};
    return 0;
}
// Divides by the same factor as the clock multiplies by, so a sleep of 60 s at factor 60 takes one
// real second and still reads as 60 s.
int fast_sleep(const struct timespec *req, struct timespec *rem) {
    struct timespec real = ts_of(ns_of(*req) / fast_factor);
    int r = nanosleep(&real, nullptr);
    if (rem != nullptr) *rem = {};
    return r;
}
// Refuses as the kernel does without the privilege, so a test cannot change the host's time.
int no_set_wall(const struct timespec *) {
    errno = EPERM;
    return -1;
}
constexpr kvx_clock_ops fast_ops = {fast_wall_now, fast_mono, fast_sleep, no_set_wall};

}  // namespace

// Reads to the end of the stream instead of asking for a size, which also works for files under
// /proc that report a size of 0.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // Goes on one character after each hit, so overlapping hits count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string report_tool(const char *name) { return kvx_test::board(std::string("/usr/local/bin/") + name); }

void install_report_tools() {
    kvx_test::board_mkdir("/usr/local/bin");
    kvx_test::board_mkdir("/tmp");
    for (const char *name : {"sel", "dumper", "mcu_report.sh"}) {
        // All three names lead to one program. symlink fails on an existing name, so this can run
        // once per board.
        ASSERT_EQ(0, symlink(kvx_test::bin("sim_board_report").c_str(), report_tool(name).c_str()))
            << name;
    }
}

void write_settings(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    kvx_test::board_write("/mnt/logs/etc/kvx_config_from_tarmo", text);
}

telo_mail_order make_order(uint32_t op_code, uint32_t telo_type, uint32_t times, uint32_t minutes) {
    // Zeroes the notes and the words that the daemon stamps, so whole records can be compared byte
    // by byte.
    telo_mail_order o{};
    o.hdr.priority = 1;
    o.hdr.type = KVX_MSG_TYPE_TELO;
    o.hdr.pid = static_cast<int32_t>(getpid());
    o.hdr.size = TELO_ORDER_SIZE;
    o.op_code = op_code;
    o.telo_type = telo_type;
    o.number_of_times = times;
    o.retry_interval = minutes;
    return o;
}

void write_order_file(const telo_mail_order &order) {
    kvx_test::board_write("/var/run/mail.key",
                          std::string(reinterpret_cast<const char *>(&order), sizeof order));
}

std::string scripted_server::transcript() const { return read_file(transcript_path); }

scripted_server::~scripted_server() {
    if (proc.pid > 0) proc.stop();
}

void start_scripted(scripted_server &server, const std::string &script, const std::string &listen) {
    const std::string dir = kvx_test::scratch_dir();
    const std::string script_path = dir + "/script.json";
    const std::string ready = dir + "/ready";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the server starts.
    std::ofstream(script_path) << script;
    server.transcript_path = dir + "/transcript";
    server.proc = kvx_test::spawn({kPython, std::string(KVX_SOURCE_DIR) + "/sim/telo/smtp_script.py",
                                   "--listen", listen, "--script", script_path, "--transcript",
                                   server.transcript_path, "--ready", ready});
    ASSERT_TRUE(kvx_test::eventually([&] { return access(ready.c_str(), F_OK) == 0; }, 10s))
        << "scripted SMTP server did not start";
}

std::vector<std::string> mail_sink::mails() const {
    std::vector<std::string> out;
    DIR *d = opendir((dir + "/new").c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        // A maildir writer moves a mail into "new" when it is complete, so a listed file can be
        // read at once.
        if (e->d_name[0] != '.') out.push_back(dir + "/new/" + e->d_name);
    }
    closedir(d);
    return out;
}

mail_sink::~mail_sink() {
    if (proc.pid > 0) proc.stop();
}

void start_sink(mail_sink &sink) {
    sink.dir = kvx_test::scratch_dir() + "/maildir";
    sink.proc = kvx_test::spawn({kPython, "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:25", "-c",
                                 "aiosmtpd.handlers.Mailbox", sink.dir});
    ASSERT_TRUE(kvx_test::eventually(port_25_answers, 15s)) << "aiosmtpd did not start";
}

void install_fast_clock(int factor, long long wall_seconds) {
    fast_factor = factor;
    fast_wall = wall_seconds;
    // The base must be taken before the table is installed, or the first reading would use an old
    // one.
    clock_gettime(CLOCK_MONOTONIC, &fast_base);
    kvx_clock_install(&fast_ops);
}

void restore_clock() { kvx_clock_install(nullptr); }

}  // namespace telo_test
