// imgupd as the operator runs it, against loopback HTTP(S) peers and the board-tool stand-ins.
#include <arpa/inet.h>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <random>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "imgupd/tests/imgupd_fixture.h"
#include "tests/harness/kvx_testsupport.h"

using namespace kvx_test;
using namespace imgupd_test;
using namespace std::chrono_literals;

namespace {

// One script plays several parts, picked by its first argument: serve, hostile and bomb here, and
// peak as a wrapper that measures imgupd.
const std::string kPeer = KVX_SOURCE_DIR "/imgupd/tests/imgupd_peer.py";

// Reports whether a TCP connection to the loopback port succeeds. Each probe is a real connection
// that the server sees and that is closed without a request.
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

// Stops the server when the test leaves its scope, also when a failed ASSERT returns early, so the
// port does not stay taken for the next test.
struct server {
    process p;
    ~server() { p.stop(); }
};

// Starts the peer script and returns once the port accepts connections, polling for up to 30 s.
// The process is stored before the wait, so a server that never opens its port is still stopped by
// the destructor. The ASSERT ends only serve, and the calling test runs on.
void serve(server &s, const std::string &dir, int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", kPeer, "serve", dir, std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    s.p = spawn(argv);
    ASSERT_TRUE(eventually([port] { return port_open(port); }, 30s)) << "server on " << port;
}

// Environment for a run of imgupd. wget reads the file named by WGETRC in place of the user's own
// ~/.wgetrc, so its settings come from the test, such as the CA file of the HTTPS test.
std::vector<std::string> env_with(const std::string &wgetrc_text = "") {
    const std::string rc = scratch_dir() + "/wgetrc";
    std::ofstream(rc) << wgetrc_text;
    return {"WGETRC=" + rc, "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
}

// Runs imgupd to its end with the given arguments. The default environment is built anew on each
// call, because C++ evaluates default arguments at the call. Tests that must act while imgupd runs
// use spawn instead.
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
    // make_targz names each archive KVX_FW.tar.gz, so the rename gives it the name it is served
    // under. It works only while both directories are on one file system.
    void add(const std::string &name, const package &p) {
        const std::string made = make_targz(scratch_dir(), p);
        ASSERT_EQ(rename(made.c_str(), (dir + "/" + name).c_str()), 0);
    }
};

package newer() {
    package p;
    // Differs from the default package in both its version and a file's content, so the metadata
    // text alone tells which of the two a bank holds.
    p.version = "4.0.3";
    p.files = {{"bin/app", "app v2"}};
    return p;
}

// The three names imgupd uses in /tmp: the download, the tar unzipped from it, and the directory
// it is unpacked into. Runs that end by themselves must remove all of them, whether they succeed
// or fail.
bool nothing_left() {
    return !board_exists("/tmp/KVX_FW.tar.gz") && !board_exists("/tmp/KVX_FW.tar") &&
           !board_exists("/tmp/imgupd_eth");
}

// Arguments that are refused before any download, and one that just passes. The length limits are
// tested at their edges: ".tar.gz" has 7 characters and is too short, "x.tar.gz" has 8 and gets as
// far as a failed download, and 93 letters plus the 7 of ".tar.gz" make 100, which is too long.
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
    // board_setup is not called here: these runs end before they need tools or installed firmware,
    // so the run directory is enough.
    board_mkdir("/orvane/run");
    for (const auto &r : rows) {
        const auto res = imgupd(r.args);
        EXPECT_EQ(res.exit_code(), 255) << r.err;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << r.err << "\n" << res.err;
    }
    // The exact reason for these refusals goes to the system log, while the operator sees only the
    // usage text. That is why the rows look for the usage and the log is searched once after the
    // loop.
    EXPECT_FALSE(syslog_grep("Incorrect option, only -f and -c supported").empty());
    EXPECT_FALSE(syslog_grep("Incorrect option, only -f -b and -f -p supported").empty());
    EXPECT_FALSE(syslog_grep("Max argument length exceeded").empty());
    EXPECT_TRUE(tool_runs().empty());
}

// Without an option imgupd compares before it burns. The same package ends in success after one
// tree_delta on the primary bank, with nothing burned. The new one is compared and burned bank by
// bank, the backup first, so the primary still holds the old firmware while the backup is written.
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

    // Empties the trace, so that the next comparison sees the second run alone.
    board_write("/sim/board_tools.log", "");
    r = imgupd({s.url("new.tar.gz")});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"tree_delta primary eth", "tree_delta backup eth",
                                                      "burn_image backup eth", "tree_delta primary eth",
                                                      "burn_image primary eth"}));
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));
    EXPECT_TRUE(nothing_left());
}

// The options skip tree_delta, so the expected traces hold burns only. -f hands -f to burn_image
// and -c hands it -F; -p and -b after -f narrow the burn to one bank. The foreign package lists a
// flash type that the board's amlv256x does not match: -f refuses it and -i installs it all the
// same.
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
        // The file is not removed again, so rows with backup_fw must stay behind those without it.
        // While it exists the backup bank is left out of the burn, and asking for that bank alone
        // with -f -b fails.
        if (r.backup_fw) board_write("/var/run/backup_fw", "\x13");
        r.args[0] = s.url(r.args[0]);
        const auto res = imgupd(r.args);
        EXPECT_EQ(res.exit_code(), r.code) << r.args[0] << " " << r.args[1] << "\n" << res.err;
        EXPECT_EQ(tool_runs(), r.runs) << r.args[0] << " " << r.args[1];
        EXPECT_TRUE(nothing_left());
    }
    EXPECT_FALSE(syslog_grep("Matching flash type not found in Metadata").empty());
}

// Each package breaks at a different stage, and the expected text names that stage: download,
// unzip, untar, or the check of Metadata after unpacking. All of them must end with 255, burn
// nothing and leave nothing in /tmp.
TEST(Imgupd, BadDownloadsFailAndLeaveNothing) {
    board_setup(package{});
    board_mkdir("/outside");
    site s;
    s.add("good.tar.gz", newer());
    {
        const std::string bytes = file_bytes(s.dir + "/good.tar.gz");
        // Half of a valid archive: the gzip header is intact but the stream ends early, so the
        // failure shows up in the unzip step and not in the download.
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
        {"zero_metadata.tar.gz", "\nFW package refused: /tmp/imgupd_eth/KVX_FW/install/Metadata is reached "
                                 "through a symbolic link.....FAILED"},
        {"fifo_metadata.tar.gz", "\nFW package refused: /tmp/imgupd_eth/KVX_FW/install/Metadata is reached "
                                 "through a symbolic link.....FAILED"},
    };
    board_mkdir("/outside");
    // Nothing writes to this FIFO, so a plain open of it for reading would block. The 60 s bound
    // in the loop turns such a hang into a failure.
    ASSERT_EQ(mkfifo(board("/outside/fifo").c_str(), 0600), 0);
    for (const auto &r : rows) {
        const auto start = std::chrono::steady_clock::now();
        const auto res = imgupd({s.url(r.name), "-f"});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << r.name;
        EXPECT_EQ(res.exit_code(), 255) << r.name;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << r.name << "\n" << res.err;
        EXPECT_NE(res.err.find("ERROR : KVX FW Update Unsuccessful."), std::string::npos);
        EXPECT_TRUE(nothing_left()) << r.name;
        // Places a member could reach if it were unpacked outside its directory: the linked or
        // absolute target, the parent of the unpack directory, and the board's root.
        EXPECT_FALSE(board_exists("/outside/x")) << r.name;
        EXPECT_FALSE(board_exists("/tmp/x")) << r.name;
        EXPECT_FALSE(board_exists("/x")) << r.name;
    }
    EXPECT_TRUE(tool_runs().empty());
}

// Both runs use the same server and package and differ only in the CA file given to wget, so the
// certificate check alone decides the outcome. The failing run comes first, while the tool trace
// is still empty and can show that nothing was burned.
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
    // Waits until the download file holds data, so that the signal arrives during the transfer and
    // not before imgupd has created anything it must clean up.
    ASSERT_TRUE(eventually([] {
        struct stat st {};
        return stat(board("/tmp/KVX_FW.tar.gz").c_str(), &st) == 0 && st.st_size > 0;
    }, 30s));
    kill(p.pid, SIGINT);
    const auto status = wait_exit(p.pid, 20s);
    ASSERT_TRUE(status.has_value());
    // imgupd must catch SIGINT and exit with 255 itself. A process killed by the signal would fail
    // WIFEXITED.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255);
    const std::string text = file_bytes(err);
    EXPECT_NE(text.find("KVX Firmware Update interrupted. Exiting."), std::string::npos) << text;
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(tool_runs().empty());
}

// The installer interrupted (SIGINT, a hang-up, SIGTERM: ignored during the burn) or killed outright (SIGKILL, the
// OOM killer) while burn_image runs: the burn goes on and keeps the install lock, so a second
// update started at once does not burn the same bank; once the burn is over the lock is free.
TEST(Imgupd, BurnKeepsTheLockWhateverBecomesOfItsInstaller) {
    board_setup(package{});
    site s;
    s.add("p.tar.gz", newer());
    server srv;
    serve(srv, s.dir, 8000);
    // SIGKILL cannot be caught or ignored, so in that row the installer dies and the burn it
    // started has to finish alone.
    struct row { int sig; bool first_finishes; } rows[] = {
        {SIGINT, true}, {SIGHUP, true}, {SIGTERM, true}, {SIGKILL, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.sig);
        // The burn goes on only once the second update has been turned away.
        unlink(board("/sim/burn.go").c_str());
        tool_conf("burn_image.wait_for=/sim/burn.go\n");
        board_write("/sim/board_tools.log", "");
        const std::string err = scratch_dir() + "/err";
        auto first = spawn({bin("imgupd"), s.url("p.tar.gz"), "-f", "-p"}, env_with(), err, err);
        // With -f no tree_delta comes before the burn, so the first line in the trace means that
        // burn_image has started.
        ASSERT_TRUE(eventually([] { return !tool_runs().empty(); }, 60s));
        kill(first.pid, r.sig);
        if (!r.first_finishes) {
            // Collects the killed installer before the second update starts, so a refusal of that
            // update cannot be put down to an installer that is still running.
            ASSERT_TRUE(wait_exit(first.pid, 20s).has_value());
        }

        const auto second = imgupd({s.url("p.tar.gz"), "-f"});
        EXPECT_EQ(second.exit_code(), 255);
        EXPECT_NE(second.err.find("Couldn't get fw_update lock: "), std::string::npos) << second.err;
        // Creating the file lets the waiting burn go on. It must come after the second update has
        // returned, or the burn could end and free the lock before the refusal is tested.
        board_write("/sim/burn.go", "");

        // A killed installer cannot clean up, so its exit status and the files in /tmp are checked
        // only in the other rows.
        if (r.first_finishes) {
            const auto status = wait_exit(first.pid, 60s);
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            EXPECT_TRUE(nothing_left());
        }
        EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary eth -f"});
        // Polled because in the SIGKILL row there is no installer left to wait for: the flag going
        // back to 0 is the sign that the burn has finished.
        ASSERT_TRUE(eventually([] { return board_read("/sim/fw_env")->find("INSTALLING_PRIMARY=0") !=
                                           std::string::npos; }, 60s));
        EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));

        // Once the burn has ended the lock is free again.
        tool_conf("");
        // Retries, as the lock may be held for a moment after the flag is cleared. The trace is
        // emptied in each attempt, so the check that follows sees only the burn of the attempt
        // that succeeded.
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
    // Makes a small archive that unpacks to 300 MiB, well past the cap of 128 MiB on the unpacked
    // package.
    auto made = run({"/usr/bin/python3", kPeer, "bomb", s.dir + "/bomb.tar.gz", "300"}, {}, {}, 120s);
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    server srv;
    serve(srv, s.dir, 8000);
    struct row { const char *name; const char *err; const char *cap; std::chrono::seconds bound; } rows[] = {
        // Accepts the request and never answers: wget's time-out and retry count end it.
        {"silent.tar.gz", "FW package download from", "", 60s},
        // A body without end stops at the download cap.
        {"endless.tar.gz", "FW package download from", "larger than the download cap of 64 MiB", 60s},
        // 1.3 MiB that unpacks to a 300 MiB tar stops at the unpacked cap.
        {"bomb.tar.gz", "FW package unzip failed.", "unpacked package is larger than the cap of 128 MiB", 60s},
    };
    for (const auto &r : rows) {
        const auto start = std::chrono::steady_clock::now();
        // The peak mode of the script runs imgupd as its child and prints the child's peak memory
        // after the word "peak"; the exit status and messages checked below are still those of
        // imgupd.
        const auto res = run({"/usr/bin/python3", kPeer, "peak", bin("imgupd"), s.url(r.name), "-f"},
                             env_with(), {}, 280s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(res.exit_code(), 255) << r.name << "\n" << res.err;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << r.name << "\n" << res.err;
        EXPECT_NE(res.err.find(r.cap), std::string::npos) << r.name << "\n" << res.err;
        EXPECT_LT(took, r.bound) << r.name;
        const auto at = res.out.find("peak ");
        ASSERT_NE(at, std::string::npos) << r.name;
        // The figure is in KiB, so the limit is 65536 KiB, or 64 MiB. An imgupd that held the
        // unpacked tar in memory up to its 128 MiB cap would exceed it.
        EXPECT_LT(std::stol(res.out.substr(at + 5)), 64 * 1024) << r.name << " peak KiB";
        EXPECT_TRUE(nothing_left()) << r.name;
        EXPECT_TRUE(tool_runs().empty()) << r.name;
    }
    // The three refused packages ran just before this, so a plain install that succeeds shows that
    // none of them kept the lock.
    const auto good = imgupd({s.url("good.tar.gz"), "-f", "-p"});
    EXPECT_EQ(good.exit_code(), 0) << good.err;
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary eth -f"});
}

// ---- a local user, a dying installer ----

constexpr uid_t kUser = 1000;

// Runs body in a child that has become the unprivileged user kUser; returns its pid.
pid_t as_user(const std::function<void()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. This needs a test run started as root; otherwise the child ends with 1.
        if (setgroups(0, nullptr) < 0 || setgid(kUser) < 0 || setuid(kUser) < 0) _exit(1);
        body();
        // _exit skips the exit handlers and stdio buffers copied from the parent, so the child
        // does not print the test program's pending output a second time.
        _exit(0);
    }
    return pid;
}

// Ends a child that loops forever and waits for it, so that it can no longer change files once
// reap returns and leaves no zombie behind.
void reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Replaces the content of a file as far as the caller's rights allow. A failed open is ignored,
// because losing the race against the installer is an expected outcome. O_NOFOLLOW makes the open
// fail when the last part of the path is a symbolic link.
void write_over(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (ftruncate(fd, 0) == 0 && write(fd, bytes.data(), bytes.size()) < 0) {
        // the installer's file: nothing to do
    }
    close(fd);
}

package evil() {
    package p;
    // Version and file content occur in no other package, so finding either in a bank proves that
    // the user's package was installed.
    p.version = "6.6.6";
    p.files = {{"bin/app", "the user's own"}};
    return p;
}

// A local user (uid 1000) who gets at the install's fixed names in /tmp: made before the install
// starts, then made again, written over and swapped as fast as the user can while it runs (the
// unpacked tree is put aside for the user's own once its Metadata appears). The install refuses
// or makes its own names, and only ever burns the package it downloaded.
TEST(Imgupd, LocalUserCannotSwapThePackage) {
    board_setup(package{});
    // The mode of a usual /tmp: anyone may create names, but the sticky bit lets a user remove or
    // rename only what is his own. Without write access for others the user could not interfere at
    // all.
    ASSERT_EQ(chmod(board("/tmp").c_str(), 01777), 0);
    site s;
    s.add("p.tar.gz", newer());
    server srv;
    serve(srv, s.dir, 8000);
    const std::string evil_gz = make_targz(scratch_dir(), evil());
    const std::string gz_bytes = file_bytes(evil_gz);
    // The user gets a valid archive for both stages, the gzip file and the plain tar, so an
    // installer that read his bytes would install them without a format error.
    auto unz = run({"/bin/gunzip", "-c", evil_gz});
    ASSERT_EQ(unz.exit_code(), 0) << unz.err;
    const std::string tar_bytes = unz.out;
    const std::string eth = board("/tmp/imgupd_eth"), tree = eth + "/KVX_FW";
    const std::string meta = tree + "/install/Metadata", aside = eth + "/aside";
    const std::string own_tree = board("/evil/KVX_FW"), gz = board("/tmp/KVX_FW.tar.gz");
    const std::string tar = board("/tmp/KVX_FW.tar");

    // Where the user races the install, want is -1, as either outcome is allowed and the checks
    // after the run depend on which one came. A directory that already holds a file must be
    // refused, and the row without interference must succeed.
    struct row { const char *what; bool dir, dir_filled, gz, tar; int want; /* -1: 0 or 255 */ } rows[] = {
        {"unpack directory made first, not empty", true, true, false, false, 255},
        {"unpack directory made and swapped while the install runs", true, false, false, false, -1},
        {"download file made first and written over", false, false, true, false, -1},
        {"unpacked tar made first and written over", false, false, false, true, -1},
        {"all of them", true, false, true, true, -1},
        {"nobody", false, false, false, false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        run({"/bin/rm", "-rf", eth, gz, tar, board("/evil")});
        // Puts the old firmware back in both banks, so that new metadata found after the run can
        // only come from this row's install.
        for (const char *bank : {"primary", "backup"}) write_tree(std::string("/mnt/jffs2_rootfs_") + bank + "/", package{});
        write_tree("/evil/KVX_FW/", evil());
        // The user must own the tree to be able to move it into the unpack directory.
        ASSERT_EQ(run({"/bin/chown", "-R", "1000:1000", board("/evil")}).exit_code(), 0);
        board_write("/sim/board_tools.log", "");
        // One round of the user's attempts, each of which may fail without harm to the test. The
        // child processes get copies of the strings through fork and act on the same files as
        // imgupd.
        const auto pass = [&] {
            // The umask can take bits away from mkdir's mode, so chmod sets 0777 in full. A
            // directory that already exists is left as it is.
            if (r.dir && mkdir(eth.c_str(), 0777) == 0) chmod(eth.c_str(), 0777);
            struct stat st {};
            // The swap waits for Metadata, the sign that the package has been unpacked. It can
            // succeed only once per row, since the user's tree is then no longer at own_tree.
            if (r.dir && stat(meta.c_str(), &st) == 0 && stat(own_tree.c_str(), &st) == 0) {
                rename(tree.c_str(), aside.c_str());
                rename(own_tree.c_str(), tree.c_str());
            }
            if (r.gz) write_over(gz, gz_bytes);
            if (r.tar) write_over(tar, tar_bytes);
        };
        const pid_t first = as_user([&] {
            pass();
            if (r.dir_filled) write_over(eth + "/mine", "x");
        });
        int status = 0;
        // The first round is over before imgupd starts, so the names really exist beforehand. Exit
        // status 0 also proves that the child did become the unprivileged user.
        ASSERT_EQ(waitpid(first, &status, 0), first);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const pid_t racer = as_user([&] {
            for (;;) {
                pass();
                // A pause of 200 microseconds gives thousands of rounds in each second of the
                // install.
                usleep(200);
            }
        });
        const auto res = imgupd({s.url("p.tar.gz"), "-f"});
        // The racer is stopped before the results are read, so it cannot alter files between two
        // checks.
        reap(racer);

        if (r.want >= 0) {
            EXPECT_EQ(res.exit_code(), r.want) << res.err;
        }
        const auto runs = tool_runs();
        // An install that reports success must have burned both banks with the downloaded package;
        // one that fails must not have started a burn. A failure after the first burn would break
        // this rule.
        if (res.exit_code() == 0) {
            EXPECT_EQ(runs, (std::vector<std::string>{"burn_image backup eth -f", "burn_image primary eth -f"}));
            EXPECT_EQ(board_read("/mnt/jffs2_rootfs_backup/install/Metadata"), metadata(newer()));
            EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));
        } else {
            EXPECT_EQ(res.exit_code(), 255) << res.err;
            EXPECT_TRUE(runs.empty()) << runs.size();
        }
        // Holds for both outcomes: neither the user's metadata nor his program may be found in a
        // bank.
        for (const char *bank : {"primary", "backup"}) {
            const std::string m = std::string("/mnt/jffs2_rootfs_") + bank + "/install/Metadata";
            EXPECT_NE(board_read(m), metadata(evil())) << bank;
            EXPECT_NE(board_read(std::string("/mnt/jffs2_rootfs_") + bank + "/rootfs/bin/app"),
                      "the user's own") << bank;
        }
    }
    // The log gathers over all rows, so this shows that the refusal was logged at least once, not
    // in which row.
    EXPECT_FALSE(syslog_grep("is not a directory of this user").empty());
}

// A name of the install under /tmp held by another user stops the install before anything is
// downloaded; the operator is told which name and what to do, not that a download failed.
TEST(Imgupd, ANameHeldByAnotherUserIsNamedToTheOperator) {
    board_setup(package{});
    ASSERT_EQ(chmod(board("/tmp").c_str(), 01777), 0);
    site s;
    s.add("p.tar.gz", newer());
    server srv;
    serve(srv, s.dir, 8000);
    for (const char *name : {"/tmp/imgupd_eth", "/tmp/KVX_FW.tar.gz", "/tmp/KVX_FW.tar"}) {
        SCOPED_TRACE(name);
        const std::string dir = board(name);
        // A directory stands at each name, even at the two where imgupd expects a file. The file
        // inside keeps it from being removed as an empty directory.
        const pid_t user = as_user([&dir] {
            if (mkdir(dir.c_str(), 0755) == 0) write_over(dir + "/mine", "x");
        });
        int status = 0;
        ASSERT_EQ(waitpid(user, &status, 0), user);
        const auto res = imgupd({s.url("p.tar.gz"), "-f"});
        EXPECT_EQ(res.exit_code(), 255);
        // The message carries the path as the board sees it, not the host path in dir.
        EXPECT_NE(res.err.find(std::string("\n") + name + " belongs to another user: remove it as root."),
                  std::string::npos) << res.err;
        EXPECT_EQ(res.err.find("FW package download from"), std::string::npos) << res.err;
        // The user's file must survive: imgupd refuses the name and does not clear it away.
        EXPECT_TRUE(board_exists(std::string(name) + "/mine"));
        EXPECT_TRUE(tool_runs().empty());
        // Frees the name before the next round, so each refusal is caused by one name alone, and
        // the install after the loop finds none of them taken.
        run({"/bin/rm", "-rf", dir});
    }
    EXPECT_EQ(imgupd({s.url("p.tar.gz"), "-f"}).exit_code(), 0);
}

// Started with hang-ups ignored (nohup), the install goes on through a hang-up during the
// download and completes.
TEST(Imgupd, AHangUpIgnoredFromTheStartStaysIgnored) {
    board_setup(package{});
    site s;
    package p = newer();
    // The fixed seed gives the same bytes in each run. Random bytes hardly compress, so the
    // archive stays large enough for the slow server to take a while over it.
    std::mt19937 rnd(53);
    std::string noise(4000, '\0');
    for (auto &c : noise) c = static_cast<char>(rnd());
    p.files.emplace_back("bin/noise", noise);  // about 13 s of trickle
    s.add("p.tar.gz", p);
    server slow;
    serve(slow, s.dir, 8001, {"--slow"});
    const std::string err = scratch_dir() + "/err";
    // nohup sets SIGHUP to ignored and then becomes imgupd through exec, which keeps both the pid
    // and the ignored signal. So first.pid is imgupd itself.
    auto first = spawn({"/usr/bin/nohup", bin("imgupd"), s.url("p.tar.gz", 8001), "-f", "-p"}, env_with(), err, err);
    ASSERT_TRUE(eventually([] {
        struct stat st {};
        return stat(board("/tmp/KVX_FW.tar.gz").c_str(), &st) == 0 && st.st_size > 0;
    }, 30s));
    // Together with the wait above this brackets the moment: data has arrived but unzipping has
    // not begun, so the hang-up falls into the download.
    ASSERT_EQ(file_bytes(err).find("Uncompressing"), std::string::npos) << "still downloading";
    kill(first.pid, SIGHUP);
    const auto status = wait_exit(first.pid, 120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << file_bytes(err);
    EXPECT_NE(file_bytes(err).find("KVX FW Update Successful."), std::string::npos) << file_bytes(err);
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary eth -f"});
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(p));
}

// Looks for a process named wget in /proc. It covers the whole machine, so a wget started by
// something else counts too. Entries that do not start with a digit are not processes, and one
// that ends during the scan yields an empty name and is passed over.
bool wget_running() {
    DIR *d = opendir("/proc");
    bool found = false;
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "wget") found = true;
    }
    if (d != nullptr) closedir(d);
    return found;
}

// A download that a server trickles, with imgupd killed, hung up on or ended (SIGTERM), or left
// to its deadline (the clock run 100 times faster): wget ends with it, and the next install is
// not refused.
TEST(Imgupd, DeadOrStuckInstallerLeavesTheLockFree) {
    board_setup(package{});
    site s;
    package p = newer();
    std::mt19937 rnd(47);
    std::string noise(30000, '\0');
    for (auto &c : noise) c = static_cast<char>(rnd());
    p.files.emplace_back("bin/noise", noise);  // 30 KB that gzip cannot shrink: minutes of trickle
    s.add("p.tar.gz", p);
    // Both servers offer the same directory: the slow one holds the first install in its download,
    // and the fast one lets the next install finish quickly.
    server fast, slow;
    serve(fast, s.dir, 8000);
    serve(slow, s.dir, 8001, {"--slow"});
    struct row { const char *what; int sig; const char *rate; const char *err; } rows[] = {
        {"killed", SIGKILL, "", ""},
        {"hung up", SIGHUP, "", "KVX Firmware Update interrupted. Exiting."},
        {"ended", SIGTERM, "", "KVX Firmware Update interrupted. Exiting."},
        {"deadline", 0, "KVX_CLOCK_RATE=100", "did not end within its deadline of 10 minutes"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string err = scratch_dir() + "/err";
        auto env = env_with();
        // At 100 times the speed the deadline of 10 minutes, 600 s, passes in about 6 s of real
        // time.
        if (*r.rate != '\0') env.emplace_back(r.rate);
        const auto start = std::chrono::steady_clock::now();
        auto first = spawn({bin("imgupd"), s.url("p.tar.gz", 8001), "-f"}, env, err, err);
        ASSERT_TRUE(eventually([] {
            struct stat st {};
            return stat(board("/tmp/KVX_FW.tar.gz").c_str(), &st) == 0 && st.st_size > 0;
        }, 30s));
        if (r.sig != 0) kill(first.pid, r.sig);
        const auto status = wait_exit(first.pid, r.sig != 0 ? 5s : 60s);
        ASSERT_TRUE(status.has_value());
        if (r.sig == 0) {
            // 30 s leaves room above the expected 6 s but is far below the minutes the download
            // would need, so an end within it comes from the deadline.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        }
        // After SIGKILL there is no message and no clean-up to expect. Files may be left in /tmp,
        // and the next install has to cope with them.
        if (r.sig != SIGKILL) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255);
            const std::string text = file_bytes(err);
            EXPECT_NE(text.find(r.err), std::string::npos) << text;
            EXPECT_TRUE(nothing_left());
        }
        // Polled, as wget may outlive imgupd for a moment. A wget left behind would go on with the
        // trickled download after its installer has gone.
        EXPECT_TRUE(eventually([] { return !wget_running(); }, 10s));
        board_write("/sim/board_tools.log", "");
        const auto next = imgupd({s.url("p.tar.gz"), "-f", "-p"});
        EXPECT_EQ(next.exit_code(), 0) << next.err;
        EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary eth -f"});
    }
}

// A package of 1,900 members named by 32,000 components each (GNU long names): about 120 MiB of
// names for the check to read from a download of a few hundred KiB. Ctrl-C while it is being
// checked or unpacked ends imgupd at once (a second, three on a loaded machine; the check itself
// takes minutes), and the lock is free.
TEST(Imgupd, InterruptWhileUnpackingEndsAtOnce) {
    board_setup(package{});
    site s;
    s.add("good.tar.gz", newer());
    {
        std::string name;
        for (int i = 1; i < 32000; ++i) name += "a/";
        std::ofstream out(s.dir + "/deep.tar", std::ios::binary);
        // Each member takes exactly 64 KiB: a name of about 64,000 bytes padded to 64,512, plus
        // two headers of 512. So 1,900 members make 118.75 MiB, just under the unpacked cap of 128
        // MiB, and the package gets past the unzip step to the check.
        for (int i = 0; i < 1900; ++i) out << tar_long_member("KVX_FW/" + name + std::to_string(i), '0');
        // Two blocks of zeros mark the end of a tar archive.
        out << std::string(1024, '\0');
    }
    ASSERT_EQ(run({"/bin/gzip", "-1", s.dir + "/deep.tar"}, {}, {}, 120s).exit_code(), 0);
    server srv;
    serve(srv, s.dir, 8000);
    const std::string err = scratch_dir() + "/err";
    auto p = spawn({bin("imgupd"), s.url("deep.tar.gz"), "-f"}, env_with(), err, err);
    // The message comes before the check starts, so the short sleep after it lets imgupd get into
    // the work that the signal is to interrupt.
    ASSERT_TRUE(eventually([&err] { return file_bytes(err).find("Unarchiving package...") != std::string::npos; }, 60s));
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    kill(p.pid, SIGINT);
    const auto status = wait_exit(p.pid, 10s);
    ASSERT_TRUE(status.has_value());
    // The wait above allows 10 s, so that a slow end is reported here as a missed bound and not as
    // a process that never ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255);
    EXPECT_NE(file_bytes(err).find("KVX Firmware Update interrupted. Exiting."), std::string::npos);
    EXPECT_TRUE(nothing_left());
    const auto next = imgupd({s.url("good.tar.gz"), "-f", "-p"});
    EXPECT_EQ(next.exit_code(), 0) << next.err;
}

// The download, unzip and unpack tools write their output through imgupd, so the size caps of
// the package do not apply to the messages file: with one of 130 MiB tar's warnings about time
// stamps in the future still reach it and the install succeeds. A package that makes tar warn
// about every one of 2,000 files adds no more than the output cap of a tool run.
TEST(Imgupd, LargeMessagesFileDoesNotStopTheTools) {
    board_setup(package{});
    site s;
    package one = newer();
    // A time stamp in the future makes GNU tar print a warning for each such member, which gives
    // the test tool output to look for.
    one.mtime = "2100-01-01 00:00:00";
    s.add("one.tar.gz", one);
    package many = one;
    for (int i = 0; i < 2000; ++i) many.files.emplace_back("bin/f" + std::to_string(i), "x");
    s.add("many.tar.gz", many);
    server srv;
    serve(srv, s.dir, 8000);
    // The single package adds a few warnings that all fit. The 2,000 files produce more than the
    // cap lets through: at least 32 KiB must arrive, so the output is not dropped, and at most 65
    // KiB, so it is cut.
    struct row { const char *name; size_t min_added, max_added; bool cut; } rows[] = {
        {"one.tar.gz", 1, 16 * 1024, false},
        {"many.tar.gz", 32 * 1024, 65 * 1024, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        syslog_clear();
        board_write("/var/log/messages", "");
        const off_t big = 130ll << 20;
        // Growing the file with truncate sets its length without writing 130 MiB of data. It is
        // longer than both package caps, so a size limit applied to a tool that wrote here itself
        // would stop its first write.
        ASSERT_EQ(truncate(board("/var/log/messages").c_str(), big), 0);
        const auto res = imgupd({s.url(r.name), "-f"});
        EXPECT_EQ(res.exit_code(), 0) << res.err;
        EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(one));
        std::ifstream in(board("/var/log/messages"), std::ios::binary);
        // Starts reading where the file ended before the run, so only what this run added is
        // measured.
        in.seekg(big);
        const std::string added((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(added.find("in the future"), std::string::npos) << added;
        EXPECT_GE(added.size(), r.min_added);
        EXPECT_LE(added.size(), r.max_added);
        // The note about left-out bytes must be in the log exactly when the output was cut. The
        // log is cleared at the start of each row, so a note from another row cannot count.
        EXPECT_EQ(syslog_grep("bytes of its output left out").empty(), !r.cut);
    }
}

}  // namespace
