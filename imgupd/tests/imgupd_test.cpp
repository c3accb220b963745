// imgupd as the operator runs it, against loopback HTTP(S) peers and the board-tool stand-ins.
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imgupd/tests/imgupd_fixture.h"
#include "tests/harness/kvx_testsupport.h"

using namespace kvx_test;
using namespace imgupd_test;
using namespace std::chrono_literals;

namespace {

const std::string kPeer = KVX_SOURCE_DIR "/imgupd/tests/imgupd_peer.py";

bool port_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

struct server {
    process p;
    ~server() { p.stop(); }
};

void serve(server &s, const std::string &dir, int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", kPeer, "serve", dir, std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    s.p = spawn(argv);
    ASSERT_TRUE(eventually([port] { return port_open(port); }, 30s)) << "server on " << port;
}

std::vector<std::string> env_with(const std::string &wgetrc_text = "") {
    const std::string rc = scratch_dir() + "/wgetrc";
    std::ofstream(rc) << wgetrc_text;
    return {"WGETRC=" + rc, "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
}

run_result imgupd(std::vector<std::string> args, const std::vector<std::string> &env = env_with()) {
    args.insert(args.begin(), bin("imgupd"));
    return run(args, env, {}, 280s);
}

// A served directory holding the packages of the tests.
struct site {
    std::string dir = scratch_dir();
    std::string url(const std::string &name, int port = 8000) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
    void add(const std::string &name, const package &p) {
        const std::string made = make_targz(scratch_dir(), p);
        ASSERT_EQ(rename(made.c_str(), (dir + "/" + name).c_str()), 0);
    }
};

package newer() {
    package p;
    p.version = "4.0.3";
    p.files = {{"bin/app", "app v2"}};
    return p;
}

bool nothing_left() {
    return !board_exists("/tmp/KVX_FW.tar.gz") && !board_exists("/tmp/KVX_FW.tar") &&
           !board_exists("/tmp/imgupd_eth");
}

TEST(Imgupd, ArgumentChecks) {
    struct row { std::vector<std::string> args; const char *err; } rows[] = {
        {{}, "Usage: kvx update <package URL>"},
        {{"http://h/p.tgz"}, "of incorrect type"},
        {{".tar.gz"}, "ERROR: Short URL."},
        {{"http://h/a;b.tar.gz"}, "illegal sequence beginning at \";\""},
        {{"http://h/$x.tar.gz"}, "illegal sequence beginning at \"$\""},
        {{"http://h/p.tar.gz", "-x"}, "Advanced usage"},
        {{"http://h/p.tar.gz", "-f", "-x"}, "Advanced usage"},
        {{"-O/etc/x.tar.gz"}, "must not begin with"},
        {{std::string(93, 'a') + ".tar.gz"}, "Usage"},  // 100 characters
        {{"x.tar.gz"}, "FW package download from x.tar.gz failed."},  // 8 characters pass
    };
    board_mkdir("/orvane/run");
    for (const auto &r : rows) {
        const auto res = imgupd(r.args);
        EXPECT_EQ(res.exit_code(), 255) << r.err;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << r.err << "\n" << res.err;
    }
    EXPECT_FALSE(syslog_grep("Incorrect option, only -f and -c supported").empty());
    EXPECT_FALSE(syslog_grep("Incorrect option, only -f -b and -f -p supported").empty());
    EXPECT_FALSE(syslog_grep("Max argument length exceeded").empty());
    EXPECT_TRUE(tool_runs().empty());
}

TEST(Imgupd, ChangedPackageInstallsAndSamePackageDoesNot) {
    board_setup(package{});
    site s;
    s.add("new.tar.gz", newer());
    s.add("same.tar.gz", package{});
    server srv;
    serve(srv, s.dir, 8000);

    auto r = imgupd({s.url("same.tar.gz")});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_FALSE(syslog_grep("nothing changed so don't install anything").empty());
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"tree_delta primary eth"});
    EXPECT_NE(r.err.find("KVX FW Update Successful."), std::string::npos);
    EXPECT_TRUE(nothing_left());

    board_write("/sim/board_tools.log", "");
    r = imgupd({s.url("new.tar.gz")});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"tree_delta primary eth", "tree_delta backup eth",
                                                      "burn_image backup eth", "tree_delta primary eth",
                                                      "burn_image primary eth"}));
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));
    EXPECT_TRUE(nothing_left());
}

TEST(Imgupd, BurnOrderOfEachMode) {
    board_setup(package{});
    site s;
    s.add("p.tar.gz", newer());
    package foreign = newer();
    foreign.flash_types = "other";
    s.add("foreign.tar.gz", foreign);
    server srv;
    serve(srv, s.dir, 8000);
    struct row { std::vector<std::string> args; bool backup_fw; int code; std::vector<std::string> runs; } rows[] = {
        {{"p.tar.gz", "-fx"}, false, 0, {"burn_image backup eth -f", "burn_image primary eth -f"}},
        {{"p.tar.gz", "-c"}, false, 0, {"burn_image backup eth -F", "burn_image primary eth -F"}},
        {{"p.tar.gz", "-f", "-p"}, false, 0, {"burn_image primary eth -f"}},
        {{"p.tar.gz", "-f", "-b"}, false, 0, {"burn_image backup eth -f"}},
        {{"foreign.tar.gz", "-f"}, false, 255, {}},
        {{"foreign.tar.gz", "-i"}, false, 0, {"burn_image backup eth -f", "burn_image primary eth -f"}},
        {{"p.tar.gz", "-f"}, true, 0, {"burn_image primary eth -f"}},
        {{"p.tar.gz", "-c"}, true, 0, {"burn_image primary eth -F"}},
        {{"p.tar.gz", "-f", "-b"}, true, 255, {}},
    };
    for (auto &r : rows) {
        board_write("/sim/board_tools.log", "");
        if (r.backup_fw) board_write("/var/run/backup_fw", "\x13");
        r.args[0] = s.url(r.args[0]);
        const auto res = imgupd(r.args);
        EXPECT_EQ(res.exit_code(), r.code) << r.args[0] << " " << r.args[1] << "\n" << res.err;
        EXPECT_EQ(tool_runs(), r.runs) << r.args[0] << " " << r.args[1];
        EXPECT_TRUE(nothing_left());
    }
    EXPECT_FALSE(syslog_grep("Matching flash type not found in Metadata").empty());
}

TEST(Imgupd, BadDownloadsFailAndLeaveNothing) {
    board_setup(package{});
    board_mkdir("/outside");
    site s;
    s.add("good.tar.gz", newer());
    {
        std::ifstream in(s.dir + "/good.tar.gz", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(s.dir + "/cut.tar.gz", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    auto made = run({"/usr/bin/python3", kPeer, "hostile", s.dir, board("/outside")});
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    server srv;
    serve(srv, s.dir, 8000);
    struct row { const char *name; const char *err; } rows[] = {
        {"missing.tar.gz", "FW package download from"},
        {"cut.tar.gz", "FW package unzip failed."},
        {"dotdot.tar.gz", "FW package untar failed."},
        {"absolute.tar.gz", "FW package untar failed."},
        {"symlink.tar.gz", "FW package untar failed."},
        {"hardlink.tar.gz", "FW package untar failed."},
    };
    for (const auto &r : rows) {
        const auto res = imgupd({s.url(r.name), "-f"});
        EXPECT_EQ(res.exit_code(), 255) << r.name;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << r.name << "\n" << res.err;
        EXPECT_NE(res.err.find("ERROR : KVX FW Update Unsuccessful."), std::string::npos);
        EXPECT_TRUE(nothing_left()) << r.name;
        EXPECT_FALSE(board_exists("/outside/x")) << r.name;
        EXPECT_FALSE(board_exists("/tmp/x")) << r.name;
        EXPECT_FALSE(board_exists("/x")) << r.name;
    }
    EXPECT_TRUE(tool_runs().empty());
}

TEST(Imgupd, HttpsChecksTheCertificate) {
    board_setup(package{});
    const std::string certs = scratch_dir();
    auto made = run({"/usr/bin/python3", KVX_SOURCE_DIR "/sim/drm_server/make_test_certs.py", certs});
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    site s;
    s.add("p.tar.gz", newer());
    server srv;
    serve(srv, s.dir, 8443, {"--tls", certs + "/server.pem", certs + "/server.key"});
    const std::string url = "https://localhost:8443/p.tar.gz";

    auto r = imgupd({url, "-f"}, env_with("ca_certificate = " + certs + "/other_ca.pem\n"));
    EXPECT_EQ(r.exit_code(), 255) << r.err;
    EXPECT_TRUE(tool_runs().empty());

    r = imgupd({url, "-f"}, env_with("ca_certificate = " + certs + "/ca.pem\n"));
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));
}

TEST(Imgupd, InterruptDuringDownloadCleansUp) {
    board_setup(package{});
    site s;
    package big = newer();
    big.kernel_size = 300000;
    s.add("p.tar.gz", big);
    server srv;
    serve(srv, s.dir, 8000, {"--slow"});
    const std::string err = scratch_dir() + "/err";
    auto p = spawn({bin("imgupd"), s.url("p.tar.gz"), "-f"}, env_with(), err, err);
    ASSERT_TRUE(eventually([] {
        struct stat st {};
        return stat(board("/tmp/KVX_FW.tar.gz").c_str(), &st) == 0 && st.st_size > 0;
    }, 30s));
    kill(p.pid, SIGINT);
    const auto status = wait_exit(p.pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("KVX Firmware Update interrupted. Exiting."), std::string::npos) << text;
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(tool_runs().empty());
}

// The installer interrupted (SIGINT: ignored during the burn) or killed outright (SIGKILL, the
// OOM killer) while burn_image runs: the burn goes on and keeps the install lock, so a second
// update started at once does not burn the same bank; once the burn is over the lock is free.
TEST(Imgupd, BurnKeepsTheLockWhateverBecomesOfItsInstaller) {
    board_setup(package{});
    site s;
    s.add("p.tar.gz", newer());
    server srv;
    serve(srv, s.dir, 8000);
    struct row { int sig; bool first_finishes; } rows[] = {{SIGINT, true}, {SIGKILL, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.sig);
        tool_conf("burn_image.sleep=3\n");
        board_write("/sim/board_tools.log", "");
        const std::string err = scratch_dir() + "/err";
        auto first = spawn({bin("imgupd"), s.url("p.tar.gz"), "-f", "-p"}, env_with(), err, err);
        ASSERT_TRUE(eventually([] { return !tool_runs().empty(); }, 60s));
        kill(first.pid, r.sig);
        if (!r.first_finishes) {
            ASSERT_TRUE(wait_exit(first.pid, 20s).has_value());
        }

        const auto second = imgupd({s.url("p.tar.gz"), "-f"});
        EXPECT_EQ(second.exit_code(), 255);
        EXPECT_NE(second.err.find("Couldn't get fw_update lock: "), std::string::npos) << second.err;

        if (r.first_finishes) {
            const auto status = wait_exit(first.pid, 60s);
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            EXPECT_TRUE(nothing_left());
        }
        EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary eth -f"});
        ASSERT_TRUE(eventually([] { return board_read("/sim/fw_env")->find("INSTALLING_PRIMARY=0") !=
                                           std::string::npos; }, 60s));
        EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));

        // Once the burn has ended the lock is free again.
        tool_conf("");
        ASSERT_TRUE(eventually([&s] {
            board_write("/sim/board_tools.log", "");
            return imgupd({s.url("p.tar.gz"), "-f", "-p"}).exit_code() == 0;
        }, 30s));
        EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary eth -f"});
    }
}

// Servers and packages made to hold imgupd: each run ends with 255 within its bound, leaves no
// file behind, keeps imgupd's memory small, and leaves the lock free for the next update.
TEST(Imgupd, HostileDownloadsEndAndFreeTheLock) {
    board_setup(package{});
    site s;
    s.add("good.tar.gz", newer());
    auto made = run({"/usr/bin/python3", kPeer, "bomb", s.dir + "/bomb.tar.gz", "300"}, {}, {}, 120s);
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    server srv;
    serve(srv, s.dir, 8000);
    struct row { const char *name; const char *err; std::chrono::seconds bound; } rows[] = {
        // Accepts the request and never answers: wget's time-out and retry count end it.
        {"silent.tar.gz", "FW package download from", 60s},
        // A body without end stops at the download cap.
        {"endless.tar.gz", "FW package download from", 60s},
        // 1.3 MiB that unpacks to a 300 MiB tar stops at the unpacked cap.
        {"bomb.tar.gz", "FW package unzip failed.", 60s},
    };
    for (const auto &r : rows) {
        const auto start = std::chrono::steady_clock::now();
        const auto res = run({"/usr/bin/python3", kPeer, "peak", bin("imgupd"), s.url(r.name), "-f"},
                             env_with(), {}, 280s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(res.exit_code(), 255) << r.name << "\n" << res.err;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << r.name << "\n" << res.err;
        EXPECT_LT(took, r.bound) << r.name;
        const auto at = res.out.find("peak ");
        ASSERT_NE(at, std::string::npos) << r.name;
        EXPECT_LT(std::stol(res.out.substr(at + 5)), 64 * 1024) << r.name << " peak KiB";
        EXPECT_TRUE(nothing_left()) << r.name;
        EXPECT_TRUE(tool_runs().empty()) << r.name;
    }
    const auto good = imgupd({s.url("good.tar.gz"), "-f", "-p"});
    EXPECT_EQ(good.exit_code(), 0) << good.err;
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary eth -f"});
}

}  // namespace
