// The sandbox gives every test its own namespaces, board root and capture file, keeps the host
// clock out of reach, and reports the command's status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::set<std::string> dir_entries(const std::string &path) {
    std::set<std::string> out;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.insert(name);
    }
    closedir(d);
    return out;
}

std::set<std::string> pids_in_proc() {
    std::set<std::string> out;
    for (const auto &name : dir_entries("/proc"))
        if (name.find_first_not_of("0123456789") == std::string::npos) out.insert(name);
    return out;
}

std::string file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The capability set named (CapBnd, CapEff, ...) from a /proc/<pid>/status text.
unsigned long long cap_set(const std::string &status, const std::string &name) {
    size_t at = status.find(name + ":");
    if (at == std::string::npos) return ~0ULL;
    return std::strtoull(status.c_str() + at + name.size() + 1, nullptr, 16);
}

TEST(Sandbox, FreshPidIpcNamespacesAndEmptyBoardRoot) {
    EXPECT_EQ(1, getppid()) << "the test must be the child of the sandbox's init";
    EXPECT_EQ((std::set<std::string>{"1", std::to_string(getpid())}), pids_in_proc())
        << "nothing else may run in a fresh PID namespace";
    EXPECT_THAT(file("/proc/1/cmdline"), HasSubstr("kvx_sandbox"));

    // /proc/sysvipc shows the reader's own IPC namespace: only the header line.
    const std::string queues = file("/proc/sysvipc/msg");
    EXPECT_EQ(1, std::count(queues.begin(), queues.end(), '\n')) << queues;

    const std::string work = env("KVX_TEST_WORK");
    ASSERT_THAT(work, StartsWith("/"));
    EXPECT_EQ(work + "/root", env("KVX_ROOT"));
    EXPECT_EQ(work + "/syslog", env("KVX_SYSLOG_CAPTURE"));
    struct stat st {};
    ASSERT_EQ(0, stat(kvx_test::board_root().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(dir_entries(kvx_test::board_root()).empty());
    EXPECT_EQ(kvx_test::board_root() + "/var/run/x.pid", kvx_test::board("/var/run/x.pid"));
}

TEST(Sandbox, LoopbackIsUp) {
    // A fixed port: with a network namespace per test, parallel tests cannot collide on it.
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5555);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr)) << std::strerror(errno);
    ASSERT_EQ(0, listen(server, 1));

    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr))
        << std::strerror(errno);
    int conn = accept(server, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(4, write(client, "ping", 4));
    char buf[4] = {};
    ASSERT_EQ(4, read(conn, buf, 4));
    EXPECT_EQ(0, std::memcmp(buf, "ping", 4));
    close(conn);
    close(client);
    close(server);
}

TEST(Sandbox, HostClockCannotBeSet) {
    // Should the drop ever fail, setting the clock to what it already reads does no harm.
    timespec now{};
    ASSERT_EQ(0, clock_gettime(CLOCK_REALTIME, &now));
    errno = 0;
    EXPECT_EQ(-1, clock_settime(CLOCK_REALTIME, &now));
    EXPECT_EQ(EPERM, errno);
    timeval tv{now.tv_sec, 0};
    errno = 0;
    EXPECT_EQ(-1, settimeofday(&tv, nullptr));
    EXPECT_EQ(EPERM, errno);

    // Nor can any program started from here regain it.
    auto r = kvx_test::run({"/bin/cat", "/proc/self/status"});
    ASSERT_EQ(0, r.exit_code());
    const unsigned long long bit = 1ULL << CAP_SYS_TIME;
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        EXPECT_EQ(0u, cap_set(r.out, set) & bit) << set;
        EXPECT_EQ(0u, cap_set(file("/proc/self/status"), set) & bit) << set;
    }
    // Root otherwise keeps its other powers (the tests need them).
    EXPECT_NE(0u, cap_set(r.out, "CapEff") & (1ULL << CAP_SYS_ADMIN));
}

// Registered a second and third time under ctest, so copies run side by side: each must see
// only its own queue and its own board root.
TEST(Isolation, QueueAndRootAreOwn) {
    constexpr int kKey = 5;
    EXPECT_TRUE(dir_entries(kvx_test::board_root()).empty());
    kvx_test::board_write("/var/run/marker", "mine");
    ASSERT_EQ(0, kvx_test::raw_qnum(kKey));
    // Copies in other sandboxes may well have the same pid: the marker is random.
    const uint32_t marker = std::random_device{}();
    ASSERT_TRUE(kvx_test::raw_send(kKey, 1, &marker, sizeof marker));
    sleep(1);
    EXPECT_EQ(1, kvx_test::raw_qnum(kKey));
    auto msg = kvx_test::raw_recv(kKey, 0ms);
    ASSERT_TRUE(msg.has_value());
    ASSERT_EQ(sizeof marker, msg->body.size());
    EXPECT_EQ(0, std::memcmp(msg->body.data(), &marker, sizeof marker));
    EXPECT_EQ((std::set<std::string>{"var"}), dir_entries(kvx_test::board_root()));
    EXPECT_EQ("mine", kvx_test::board_read("/var/run/marker").value_or(""));
}

// kvx_sandbox itself, run from inside a test.
class SandboxRuns : public ::testing::Test {
  protected:
    std::string tmp = kvx_test::scratch_dir();
    std::string sandbox = kvx_test::bin("kvx_sandbox");

    kvx_test::run_result in_sandbox(std::vector<std::string> command,
                                    std::vector<std::string> extra_env = {}) {
        command.insert(command.begin(), {sandbox, "--"});
        extra_env.push_back("TMPDIR=" + tmp);
        return kvx_test::run(command, extra_env);
    }
};

TEST_F(SandboxRuns, ExitStatusIsTheCommands) {
    struct {
        std::vector<std::string> command;
        int code;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{"/nonexistent/program"}, 127},
        {{"sh", "-c", "exit 4"}, 4},  // found on PATH
    };
    for (const auto &c : cases) {
        auto r = in_sandbox(c.command);
        EXPECT_EQ(c.code, r.exit_code()) << c.command.back() << ": " << r.err;
    }
    auto usage = kvx_test::run({sandbox});
    EXPECT_EQ(2, usage.exit_code());
    EXPECT_THAT(usage.err, HasSubstr("usage"));
    EXPECT_TRUE(dir_entries(tmp).empty()) << "every work directory must be removed";
}

TEST_F(SandboxRuns, EnvironmentNamesTheWorkDirectoryAndExtendsPreloadAndAsanOptions) {
    auto r = in_sandbox({"/bin/sh", "-c",
                         "printf '%s\\n' \"$KVX_TEST_WORK\" \"$KVX_ROOT\" \"$KVX_SYSLOG_CAPTURE\" "
                         "\"$LD_PRELOAD\" \"$ASAN_OPTIONS\"; ls -A \"$KVX_TEST_WORK\" | tr '\\n' ' '"},
                        {"ASAN_OPTIONS=detect_leaks=1", "LD_PRELOAD=/nonexistent/x.so"});
    ASSERT_EQ(0, r.exit_code()) << r.err;
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        v.push_back(r.out.substr(start, nl - start));
    v.push_back(r.out.substr(start));
    ASSERT_EQ(6u, v.size()) << r.out;
    EXPECT_THAT(v[0], StartsWith(tmp + "/kvx-sbx."));
    EXPECT_EQ(v[0] + "/root", v[1]);
    EXPECT_EQ(v[0] + "/syslog", v[2]);
    EXPECT_THAT(v[3], StartsWith("/"));
    EXPECT_THAT(v[3], HasSubstr("kvx_syslog_capture"));
    EXPECT_THAT(v[3], ::testing::EndsWith(":/nonexistent/x.so")) << "the old list is kept after it";
    EXPECT_EQ("detect_stack_use_after_return=1:detect_leaks=1:verify_asan_link_order=0", v[4]);
    EXPECT_EQ("root syslog ", v[5]);
    // The inner KVX_TEST_WORK differs from ours: a fresh one per run.
    EXPECT_NE(env("KVX_TEST_WORK"), v[0]);
}

// /tmp, /run and /var/lib are the sandbox's own and start empty; what a program writes there
// never reaches the tree outside. The work directory, the source and build trees stay in view.
TEST_F(SandboxRuns, TmpRunAndVarLibArePrivate) {
    const std::string mark = "kvx-leak-" + std::to_string(getpid());
    for (const char *dir : {"/tmp", "/run", "/var/lib"}) {
        ASSERT_FALSE(access((std::string(dir) + "/" + mark).c_str(), F_OK) == 0);
    }
    auto r = in_sandbox(
        {"/bin/sh", "-c",
         "for d in /tmp /run /var/lib; do echo x > $d/" + mark + " || exit 1; done; "
         "ls -A /run /var/lib | grep -v '^/' | grep -v '^$' | grep -v " + mark + "; "
         "test -d \"$KVX_ROOT\" && test -f " + std::string(KVX_SOURCE_DIR) + "/CMakeLists.txt && "
         "test -x " + std::string(KVX_BUILD_BIN) + "/kvx_sandbox && echo seen"});
    ASSERT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("seen\n", r.out) << "the private directories start empty";
    for (const char *dir : {"/tmp", "/run", "/var/lib"}) {
        EXPECT_NE(0, access((std::string(dir) + "/" + mark).c_str(), F_OK)) << dir;
    }
    EXPECT_TRUE(dir_entries(tmp).empty()) << "the work directory is still removed";
}

TEST_F(SandboxRuns, KeepSandboxLeavesTheWorkDirectoryAndSaysWhere) {
    auto r = in_sandbox({"/bin/sh", "-c", "echo kept > \"$KVX_ROOT/file\""}, {"KVX_KEEP_SANDBOX=1"});
    ASSERT_EQ(0, r.exit_code()) << r.err;
    auto entries = dir_entries(tmp);
    ASSERT_EQ(1u, entries.size());
    const std::string work = tmp + "/" + *entries.begin();
    EXPECT_THAT(r.err, HasSubstr(work));
    EXPECT_EQ("kept\n", file(work + "/root/file"));
}

// A sandbox whose starter is killed (SIGKILL: nothing of the starter runs after) ends too, with
// every process in it, and removes its work directory.
TEST_F(SandboxRuns, EndsWithTheProcessThatStartedIt) {
    const std::string pids = kvx_test::scratch_dir() + "/pids";
    // The starter writes the sandbox's pid and waits; the sandbox's command sleeps.
    const std::string script = sandbox + " -- /bin/sleep 1000 & echo $! > " + pids + "; wait";
    kvx_test::process starter = kvx_test::spawn({"/bin/sh", "-c", script}, {"TMPDIR=" + tmp});
    ASSERT_GT(starter.pid, 0);
    pid_t box = -1;
    ASSERT_TRUE(kvx_test::eventually([&] {
        box = std::atoi(file(pids).c_str());
        return box > 0 && !dir_entries(tmp).empty();
    }, 10s));
    // The command, as this namespace sees it.
    std::string sleeper;
    ASSERT_TRUE(kvx_test::eventually([&] {
        for (const auto &pid : pids_in_proc()) {
            if (file("/proc/" + pid + "/cmdline").rfind(std::string("/bin/sleep\0", 11) + "1000", 0) == 0)
                sleeper = pid;
        }
        return !sleeper.empty();
    }, 10s));

    ASSERT_EQ(0, kill(starter.pid, SIGKILL));
    ASSERT_TRUE(kvx_test::wait_exit(starter.pid, 5s).has_value());
    EXPECT_TRUE(kvx_test::eventually([&] { return kill(box, 0) != 0; }, 5s)) << "the sandbox runs on";
    EXPECT_TRUE(kvx_test::eventually([&] { return access(("/proc/" + sleeper).c_str(), F_OK) != 0; }, 5s))
        << "its command runs on";
    EXPECT_TRUE(kvx_test::eventually([&] { return dir_entries(tmp).empty(); }, 5s))
        << "its work directory is left";
}

// SIGUSR1 makes the stop file the command waits for; it goes with the work directory. The
// starter ignores the signal until the sandbox takes it over, as scripts/run does, and sends it
// again until the command ends: one sent before the sandbox's handler is lost, never fatal.
TEST_F(SandboxRuns, StopRequestMakesAFileTheCommandSeesAndLeavesNothing) {
    const std::string script =
        "trap '' USR1; exec " + sandbox +
        " -- /bin/sh -c 'while [ ! -e \"$KVX_TEST_WORK/stop\" ]; do sleep 0.05; done; exit 7'";
    kvx_test::process starter = kvx_test::spawn({"/bin/sh", "-c", script}, {"TMPDIR=" + tmp});
    ASSERT_GT(starter.pid, 0);
    ASSERT_TRUE(kvx_test::eventually([&] { return !dir_entries(tmp).empty(); }, 20s));
    std::optional<int> status;
    ASSERT_TRUE(kvx_test::eventually([&] {
        kill(starter.pid, SIGUSR1);
        status = kvx_test::wait_exit(starter.pid, 100ms);
        return status.has_value();
    }, 20s)) << "the command never saw the stop file";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(7, WEXITSTATUS(*status));
    EXPECT_TRUE(dir_entries(tmp).empty()) << "the work directory, stop file and all, must go";
}

TEST_F(SandboxRuns, TwoCopiesAtOnceKeepTheirQueuesApart) {
    // Both copies sleep a second with their marker queued, so they surely overlap.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::vector<kvx_test::process> copies;
    const std::string log = tmp + "/copies.log";
    for (int i = 0; i < 2; ++i) {
        copies.push_back(kvx_test::spawn(
            {sandbox, "--", self, "--gtest_filter=Isolation.QueueAndRootAreOwn"}, {"TMPDIR=" + tmp},
            log, log));
        ASSERT_GT(copies.back().pid, 0);
    }
    for (auto &c : copies) {
        auto status = kvx_test::wait_exit(c.pid, 30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(0, *status) << file(log);
    }
    EXPECT_EQ(2, [&] {
        std::string all = file(log);
        int n = 0;
        for (size_t at = 0; (at = all.find("[  PASSED  ] 1 test", at)) != std::string::npos; ++at) ++n;
        return n;
    }()) << file(log);
}

}  // namespace
