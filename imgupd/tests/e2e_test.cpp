// A firmware update driven by the simulated appliance over the pty line: the package pushed
// through the link daemons and pkftp_rcvr, the commands answered by imgupd_kvx, the images
// written by the burn_image stand-in and the result in the event log.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "imgupd/tests/imgupd_fixture.h"
#include "tests/harness/kvx_testsupport.h"

using namespace kvx_test;
using namespace imgupd_test;
using namespace std::chrono_literals;

namespace {

TEST(ImgupdOverTheLine, ApplianceDrivenUpdateInstallsThePackage) {
    board_setup(package{});
    for (const char *d : {"/proc/kvx", "/dev", "/mnt/logs"}) board_mkdir(d);
    const std::string spool = scratch_dir();
    const std::string journal = scratch_dir() + "/evlogd";
    std::vector<process> fg;
    fg.push_back(spawn({bin("sim_evlogd"), "-r", journal}));
    fg.push_back(spawn({bin("sim_appliance"), "--link", board("/dev/ttyS0"), "--serve", "--quiet",
                        "--pkftp-spool", spool}));
    ASSERT_TRUE(eventually([] { return board_exists("/dev/ttyS0"); }, 20s));
    for (const char *name : {"linkd_reader", "linkd_writer"}) {
        fg.push_back(spawn({bin(name), "-f"}));
        ASSERT_TRUE(wait_syslog(std::string(name) + " started", 20s));
    }
    std::vector<pid_t> daemons;
    for (const char *name : {"pkftp_rcvr", "imgupd_kvx"}) {
        ASSERT_EQ(run({bin(name)}).exit_code(), 0);
        const pid_t pid = wait_pid_file(std::string("/var/run/") + name + ".pid", 20s);
        ASSERT_GT(pid, 0) << name;
        daemons.push_back(pid);
    }

    package p;
    p.version = "4.0.3";
    p.files = {{"bin/app", "app v2"}, {"etc/new.conf", "new"}};
    write_tree("/appliance/pkg/", p);
    {
        std::ofstream(spool + "/1-fw.tmp") << "fwupdate " << board("/appliance/pkg") << " 1,2,4,5,6\n";
    }
    ASSERT_EQ(std::rename((spool + "/1-fw.tmp").c_str(), (spool + "/1-fw.job").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return !file_bytes(spool + "/1-fw.result").empty(); }, 240s));
    EXPECT_EQ(file_bytes(spool + "/1-fw.result"), "ok 6 5\n");
    EXPECT_EQ(file_bytes(spool + "/1-fw.fw"), "1 0 \n2 0 \n4 1 \n5 1 \n6 0 \n");
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(p));
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_backup/etc/new.conf"), "new");
    EXPECT_FALSE(board_exists("/tmp/PKFTP/imgupd_qv"));

    // The install result (0, 1) reached the event-log daemon. It was sent just before the answer
    // and takes another way, so it may be written to the journal a moment after the result.
    const auto result_record = [&journal] {
        std::istringstream lines(file_bytes(journal));
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("rec ", 0) == 0 && l.size() >= 4 + 40 && l.substr(4 + 20, 4) == "0004") return l;
        }
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return !result_record().empty(); }, 10s)) << file_bytes(journal);
    EXPECT_EQ(result_record().substr(4 + 24, 16), "0000000000000001") << result_record();
    for (pid_t pid : daemons) kill(pid, SIGTERM);
    for (auto &proc : fg) proc.stop();
}

}  // namespace
