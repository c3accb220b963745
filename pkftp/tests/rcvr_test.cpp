// The receiver's protocol, driven in-process: control messages and blocks go onto queue key 8
// as the link reader would put them, acknowledgements are read from key 1, and a recorder
// stands in for the interval timer, so time-outs are handed in as ticks at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <pthread.h>

#include "common/kvx_log.h"
#include "pkftp/pkftp_rcvr.h"
#include "pkftp/pkftp_timer.h"
#include "pkftp/tests/pkftp_test_util.h"

namespace {

using namespace pkftp_test;
using namespace std::chrono_literals;

uid_t owner_of(const std::string &path) {
    struct stat s {};
    return lstat(path.c_str(), &s) == 0 ? s.st_uid : static_cast<uid_t>(-1);
}

// The names in a host directory that begin with prefix, in order.
std::vector<std::string> names_in(const std::string &dir, const std::string &prefix = {}) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Rcvr : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("pkftp_rcvr", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::board_mkdir("/tmp");
        ASSERT_EQ(0, pkftp_rcvr_init(st));
        kvx_test::syslog_clear();
    }
    void TearDown() override { signal(SIGALRM, SIG_IGN); }

    void deliver(const bytes &msg) {
        post(KVX_QKEY_IMGSTORED, msg);
        pkftp_rcvr_pass(st);
    }
    // Announces file (to dst) and checks that the control message is acknowledged.
    void announce(const bytes &file, const std::string &dst, int version = -1,
                  const std::string &chksum = {}, uint16_t sessId = 1) {
        ctrl_opts o;
        o.sessId = sessId;
        o.dstfileName = dst;
        o.fileSize = static_cast<uint32_t>(file.size());
        o.chksum = chksum.empty() ? md5_of(file) : chksum;
        o.version = version;
        deliver(ctrl(o));
        const ack_view a = expect_ack();
        EXPECT_EQ(PKFTP_KIND_ACK, a.kind);
        EXPECT_EQ(0, a.seq);
        EXPECT_EQ(0, a.error) << "control message refused";
        EXPECT_EQ(sessId, a.sessId);
    }
    void send_block(const bytes &file, int seq, uint16_t sessId = 1) {
        const size_t from = static_cast<size_t>(seq - 1) * PKFTP_BLOCK;
        const size_t n = std::min<size_t>(PKFTP_BLOCK, file.size() - from);
        deliver(data_block(sessId, seq,
                           bytes(file.begin() + static_cast<long>(from),
                                 file.begin() + static_cast<long>(from + n))));
    }
    ack_view expect_ack() {
        auto p = next_out();
        EXPECT_TRUE(p) << "nothing was sent";
        if (!p) return {};
        EXPECT_EQ(KVX_QKEY_IMGSTORED, p->dest);
        return parse_ack(*p);
    }
    // A tick as the SIGALRM handler posts it, taken by the next pass; a harmless message behind
    // it lets that pass return.
    void tick() {
        raise(SIGALRM);
        deliver(bytes{0, 0});  // too short for a header: dropped
    }

    timer_recorder timer;
    pkftp_rcvr_state st;
};

TEST_F(Rcvr, A25BlockPushIsAcknowledgedAt0_10_20And25AndTheChecksumDecidesTheLastFlag) {
    struct {
        bool good_checksum;
    } cases[] = {{true}, {false}};
    uint16_t sessId = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.good_checksum ? "good checksum" : "bad checksum");
        const bytes file = random_bytes(24 * 1000 + 321, sessId);
        const std::string dst = "/tmp/PKFTP/imgupd_qv/install/Metadata";
        announce(file, dst, -1, c.good_checksum ? "" : std::string(32, '0'), sessId);
        EXPECT_EQ((std::pair<unsigned, unsigned>{10, 10}), timer.last());
        std::vector<int> acked;
        for (int seq = 1; seq <= 25; ++seq) {
            send_block(file, seq, sessId);
            while (auto p = next_out(0ms)) {
                const ack_view a = parse_ack(*p);
                EXPECT_EQ(PKFTP_KIND_ACK, a.kind);
                EXPECT_EQ(sessId, a.sessId);
                EXPECT_EQ(seq == 25 && !c.good_checksum ? 1 : 0, a.error) << "seq " << a.seq;
                acked.push_back(a.seq);
            }
        }
        EXPECT_EQ((std::vector<int>{10, 20, 25}), acked);
        EXPECT_EQ(as_string(file), kvx_test::board_read(dst).value_or(""));
        EXPECT_EQ(0600, mode_of(kvx_test::board(dst)));
        EXPECT_EQ(0700, mode_of(kvx_test::board("/tmp/PKFTP/imgupd_qv/install")));
        EXPECT_EQ(0700, mode_of(kvx_test::board("/tmp/PKFTP")));
        EXPECT_EQ((std::pair<unsigned, unsigned>{0, 0}), timer.last());
        EXPECT_EQ(c.good_checksum ? 0u : 1u, log_count("checksums don't match"));
        EXPECT_TRUE(st.idle);
        ++sessId;
        kvx_test::syslog_clear();
    }
}

TEST_F(Rcvr, AGapIsAnsweredWithANackForTheLastInOrderBlockOnlyFromVersion1) {
    for (int version : {1, 0}) {
        SCOPED_TRACE("version " + std::to_string(version));
        kvx_test::syslog_clear();
        const bytes file = random_bytes(9000, static_cast<unsigned>(version + 5));
        const std::string dst = "/tmp/PKFTP/gap" + std::to_string(version);
        announce(file, dst, version);
        if (version == 1) {
            EXPECT_EQ(1u, log_count("Ctrl msg version 1"));
        }
        for (int seq = 1; seq <= 5; ++seq) send_block(file, seq);
        EXPECT_EQ(0, out_count());

        timer.clear();
        send_block(file, 7);
        EXPECT_EQ(1u, log_count("Unexpected seq 0007, expected 0006"));
        if (version == 1) {
            const ack_view a = expect_ack();
            EXPECT_EQ(PKFTP_KIND_NACK, a.kind);
            EXPECT_EQ(5, a.seq);
            EXPECT_EQ(0, a.error) << "the flag of the acknowledgement before it";
        }
        EXPECT_EQ(0, out_count());
        EXPECT_EQ((std::pair<unsigned, unsigned>{10, 10}), timer.last());

        send_block(file, 8);  // still out of order, gap open: ignored quietly
        send_block(file, 7);
        EXPECT_EQ(0, out_count());
        EXPECT_EQ(1u, log_count("Unexpected seq"));

        for (int seq = 6; seq <= 9; ++seq) send_block(file, seq);
        const ack_view last = expect_ack();
        EXPECT_EQ(PKFTP_KIND_ACK, last.kind);
        EXPECT_EQ(9, last.seq);
        EXPECT_EQ(0, last.error);
        EXPECT_EQ(as_string(file), kvx_test::board_read(dst).value_or(""));
    }
}

// Destinations outside /tmp/PKFTP (another user's file in /tmp, root's own directories there,
// the firmware download's name), with "." or "..", or through a symbolic link get error 1, and
// nothing is removed or created anywhere; their blocks are ignored.
TEST_F(Rcvr, RefusedDestinationsGetError1AndTouchNothing) {
    const std::string outside = kvx_test::scratch_dir();
    kvx_test::board_write("/etc/x", "keep");
    kvx_test::board_write("/tmp/sub/keep", "keep");
    kvx_test::board_write("/tmp/victim", "the user's own");
    ASSERT_EQ(0, chown(kvx_test::board("/tmp/victim").c_str(), 1001, 1001));
    kvx_test::board_write("/tmp/skmd/keep", "keep");
    ASSERT_EQ(0, chmod(kvx_test::board("/tmp/skmd").c_str(), 0700));
    ASSERT_EQ(0, symlink(outside.c_str(), kvx_test::board("/tmp/planted").c_str()));
    ASSERT_EQ(0, mkdir((outside + "/deeper").c_str(), 0755));
    write_host(outside + "/victim", "keep");

    struct {
        std::string dst;
        const char *why;
    } cases[] = {
        {"/etc/x", "outside /tmp"},
        {"/tmp/victim", "another user's file in /tmp"},
        {"/tmp/skmd/x", "root's own directory in /tmp"},
        {"/tmp/skmd/keep", "a file in root's own directory in /tmp"},
        {"/tmp/KVX_FW.tar.gz", "a fixed name in /tmp"},
        {"/tmp/sub/keep", "below /tmp, beside /tmp/PKFTP"},
        {"/tmp/PKFTPx/y", "beside /tmp/PKFTP"},
        {"/tmpfoo/x", "beside /tmp"},
        {"/tmp", "/tmp itself"},
        {"/tmp/PKFTP", "/tmp/PKFTP itself"},
        {"/tmp/PKFTP/", "no name below /tmp/PKFTP"},
        {"tmp/PKFTP/keep", "a relative path"},
        {"/tmp/PKFTP/../victim", "a .. segment"},
        {"/tmp/PKFTP/sub/../../sub/keep", "a .. segment further down"},
        {"/tmp/PKFTP/./x", "a . segment"},
        {"/tmp/PKFTP//x", "an empty segment"},
        {"/tmp/PKFTP/\x01x", "a control character"},
        {"/tmp/planted/victim", "through a planted link"},
        {"/tmp/planted/deeper/new", "through a planted link, further down"},
        {"/tmp/PKFTP/" + std::string(189, 'k'), "a name that fills the whole field"},
    };
    for (int symlink_flag = 0; symlink_flag <= 1; ++symlink_flag) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.why) + (symlink_flag ? " (symbolic link)" : ""));
            ctrl_opts o;
            o.dstfileName = c.dst;
            o.fileName = "/etc/shadow";
            o.fileSize = 1500;
            o.chksum = std::string(32, 'a');
            o.symlink = symlink_flag != 0;
            deliver(ctrl(o));
            const ack_view a = expect_ack();
            EXPECT_EQ(PKFTP_KIND_ACK, a.kind);
            EXPECT_EQ(0, a.seq);
            EXPECT_EQ(1, a.error);
            deliver(data_block(1, 1, bytes(1000, 1)));
            deliver(data_block(1, 2, bytes(500, 1)));
            EXPECT_EQ(0, out_count()) << "blocks of a refused transfer are ignored";
            EXPECT_EQ("keep", kvx_test::board_read("/etc/x").value_or(""));
            EXPECT_EQ("keep", kvx_test::board_read("/tmp/sub/keep").value_or(""));
            EXPECT_EQ("the user's own", kvx_test::board_read("/tmp/victim").value_or(""));
            EXPECT_EQ(1001u, owner_of(kvx_test::board("/tmp/victim")));
            EXPECT_EQ("keep", kvx_test::board_read("/tmp/skmd/keep").value_or(""));
            EXPECT_FALSE(exists(kvx_test::board("/tmp/skmd/x")));
            EXPECT_FALSE(exists(kvx_test::board("/tmp/KVX_FW.tar.gz")));
            EXPECT_FALSE(exists(kvx_test::board("/tmp/PKFTPx")));
            EXPECT_EQ("keep", read_host(outside + "/victim"));
            EXPECT_FALSE(exists(outside + "/deeper/new"));
            EXPECT_TRUE(exists(kvx_test::board("/tmp/planted")));
            EXPECT_EQ((std::pair<unsigned, unsigned>{0, 0}), timer.last());
        }
    }
}

// Whatever stands where the receiver needs a directory of its own is moved out of the way by the
// next push, which then goes through: another user's entry at /tmp/PKFTP (a directory, a link, a
// file, a FIFO), a directory others may write (root's 1777 one too) or another user's directory
// further down is renamed aside with what it holds, untouched; root's own non-directory (a link
// left at imgupd_qv, a file, a FIFO) is removed. Nothing is followed or written outside
// /tmp/PKFTP.
TEST_F(Rcvr, WhatStandsInTheWayIsMovedAsideAndThePushGoesThrough) {
    const std::string dst = "/tmp/PKFTP/imgupd_qv/install/Metadata";
    const std::string outside = kvx_test::scratch_dir();
    enum class kind { dir, link, file, fifo };
    struct {
        const char *where;
        kind what;
        uid_t uid;
        mode_t mode;
        bool kept_aside;  // else removed
    } cases[] = {
        {"/tmp/PKFTP", kind::dir, 1001, 0755, true},
        {"/tmp/PKFTP", kind::dir, 0, 01777, true},
        {"/tmp/PKFTP", kind::dir, 0, 0770, true},
        {"/tmp/PKFTP", kind::link, 1001, 0777, true},
        {"/tmp/PKFTP", kind::file, 1001, 0644, true},
        {"/tmp/PKFTP", kind::fifo, 1001, 0644, true},
        {"/tmp/PKFTP", kind::file, 0, 0644, false},
        {"/tmp/PKFTP/imgupd_qv", kind::dir, 1001, 0700, true},
        {"/tmp/PKFTP/imgupd_qv", kind::link, 0, 0777, false},
        {"/tmp/PKFTP/imgupd_qv", kind::fifo, 0, 0600, false},
        {"/tmp/PKFTP/imgupd_qv/install", kind::dir, 0, 0757, true},
        {"/tmp/PKFTP/imgupd_qv/install", kind::file, 0, 0600, false},
    };
    for (int symlink_flag = 0; symlink_flag <= 1; ++symlink_flag) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.where) + " kind " + std::to_string(static_cast<int>(c.what)) +
                         " uid " + std::to_string(c.uid) + (symlink_flag ? " (symbolic link)" : ""));
            kvx_test::run({"/bin/sh", "-c", "rm -rf " + kvx_test::board("/tmp/PKFTP") + "*"});
            kvx_test::board_mkdir("/tmp");
            const std::string path = kvx_test::board(c.where);
            kvx_test::board_mkdir(std::string(c.where).substr(0, std::string(c.where).rfind('/')));
            write_host(outside + "/target", "keep");
            switch (c.what) {
                case kind::dir:
                    kvx_test::board_write(std::string(c.where) + "/theirs", "the user's own");
                    ASSERT_EQ(0, chmod(path.c_str(), c.mode));
                    break;
                case kind::link:
                    ASSERT_EQ(0, symlink(outside.c_str(), path.c_str()));
                    break;
                case kind::file:
                    write_host(path, "the user's own", c.mode);
                    break;
                case kind::fifo:
                    ASSERT_EQ(0, mkfifo(path.c_str(), c.mode));
                    break;
            }
            ASSERT_EQ(0, lchown(path.c_str(), c.uid, c.uid));
            const bytes file = random_bytes(500);
            ctrl_opts o;
            o.dstfileName = dst;
            o.fileName = "../linux/vmlinux.UBoot";
            o.fileSize = static_cast<uint32_t>(file.size());
            o.chksum = md5_of(file);
            o.symlink = symlink_flag != 0;
            deliver(ctrl(o));
            EXPECT_EQ(0, expect_ack().error);
            if (symlink_flag) {
                char target[64] = {};
                EXPECT_GT(readlink(kvx_test::board(dst).c_str(), target, sizeof target - 1), 0);
                EXPECT_STREQ("../linux/vmlinux.UBoot", target);
            } else {
                send_block(file, 1);
                EXPECT_EQ(0, expect_ack().error);
                EXPECT_EQ(as_string(file), kvx_test::board_read(dst).value_or(""));
            }
            for (const char *dir : {"/tmp/PKFTP", "/tmp/PKFTP/imgupd_qv", "/tmp/PKFTP/imgupd_qv/install"}) {
                EXPECT_EQ(0, mode_of(kvx_test::board(dir)) & 07022) << dir;
                EXPECT_EQ(0u, owner_of(kvx_test::board(dir))) << dir;
            }
            if (std::string(c.where) == "/tmp/PKFTP") {
                EXPECT_EQ(0700, mode_of(kvx_test::board("/tmp/PKFTP")));
            }
            // What stood there: renamed aside beside its name, as it was; or gone.
            const std::string parent = path.substr(0, path.rfind('/'));
            const std::string base = path.substr(path.rfind('/') + 1);
            const auto aside = names_in(parent, base + ".aside.");
            if (c.kept_aside) {
                ASSERT_EQ(1u, aside.size()) << "moved aside";
                const std::string moved = parent + "/" + aside[0];
                EXPECT_EQ(c.uid, owner_of(moved));
                if (c.what == kind::dir) {
                    EXPECT_EQ("the user's own", read_host(moved + "/theirs"));
                }
                if (c.what == kind::file) {
                    EXPECT_EQ("the user's own", read_host(moved));
                }
            } else {
                EXPECT_TRUE(aside.empty()) << aside[0];
            }
            EXPECT_EQ("keep", read_host(outside + "/target"));
            EXPECT_EQ(std::vector<std::string>{"target"}, names_in(outside));
            kvx_log_limits_restart();
        }
    }
}

// A destination that is itself a symbolic link is replaced by the received file; what the link
// pointed to stays as it was.
TEST_F(Rcvr, ALinkAsTheDestinationIsReplacedNotFollowed) {
    const std::string outside = kvx_test::scratch_dir() + "/target";
    write_host(outside, "keep");
    ASSERT_EQ(0, symlink(outside.c_str(), kvx_test::board("/tmp/PKFTP/link").c_str()));
    const bytes file = random_bytes(700);
    announce(file, "/tmp/PKFTP/link");
    send_block(file, 1);
    EXPECT_EQ(0, expect_ack().error);
    EXPECT_EQ(as_string(file), kvx_test::board_read("/tmp/PKFTP/link").value_or(""));
    EXPECT_EQ(0600, mode_of(kvx_test::board("/tmp/PKFTP/link")));
    EXPECT_EQ("keep", read_host(outside));
}

TEST_F(Rcvr, ASymbolicLinkIsMadeAcknowledgedAndNeedsNoData) {
    kvx_test::board_write("/tmp/PKFTP/imgupd_qv/linux/old", "old");
    ctrl_opts o;
    o.fileName = "vmlinux.UBoot";
    o.dstfileName = "/tmp/PKFTP/imgupd_qv/linux/old";
    o.symlink = true;
    deliver(ctrl(o));
    const ack_view a = expect_ack();
    EXPECT_EQ(0, a.seq);
    EXPECT_EQ(0, a.error);
    char target[64] = {};
    ASSERT_GT(readlink(kvx_test::board(o.dstfileName).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("vmlinux.UBoot", target);
    for (const auto &call : timer.calls()) {
        EXPECT_EQ((std::pair<unsigned, unsigned>{0, 0}), call) << "no timer runs for a link";
    }
    EXPECT_TRUE(st.idle);
    deliver(data_block(1, 1, bytes(10, 1)));
    EXPECT_EQ(0, out_count());
}

TEST_F(Rcvr, TwoTimeOutsWithoutAGapRemoveThePartialFile) {
    const bytes file = random_bytes(3000);
    announce(file, "/tmp/PKFTP/partial");
    send_block(file, 1);
    EXPECT_EQ((std::pair<unsigned, unsigned>{10, 10}), timer.last()) << "each block: once";
    tick();
    EXPECT_EQ(1u, log_count("in timeout handler"));
    EXPECT_EQ((std::pair<unsigned, unsigned>{10, 10}), timer.last());
    EXPECT_TRUE(exists(kvx_test::board("/tmp/PKFTP/partial")));
    send_block(file, 2);  // a block between does not clear the count
    tick();
    EXPECT_EQ(1u, log_count("2 timeouts"));
    EXPECT_FALSE(exists(kvx_test::board("/tmp/PKFTP/partial")));
    EXPECT_EQ((std::pair<unsigned, unsigned>{0, 0}), timer.last());
    EXPECT_EQ(0, out_count()) << "giving up sends nothing";
    send_block(file, 3);
    EXPECT_EQ(0, out_count());
}

// Blocks past the size the control message announced: the transfer ends there, the partial
// file is removed and never holds more than the announced bytes.
TEST_F(Rcvr, ABlockPastTheAnnouncedSizeEndsTheTransfer) {
    const bytes file = random_bytes(1500);
    ctrl_opts o;
    o.dstfileName = "/tmp/PKFTP/bounded";
    o.fileSize = 1200;  // says 1200 bytes, the blocks carry 1500
    o.chksum = md5_of(file);
    deliver(ctrl(o));
    EXPECT_EQ(0, expect_ack().error);
    send_block(file, 1);
    EXPECT_EQ(1000u, st.written);
    send_block(file, 2);  // 500 bytes where 200 were left
    EXPECT_EQ(1u, st.past_size);
    EXPECT_EQ(1u, log_count("goes past the file size"));
    EXPECT_FALSE(exists(kvx_test::board("/tmp/PKFTP/bounded")));
    EXPECT_TRUE(st.idle);
    EXPECT_EQ((std::pair<unsigned, unsigned>{0, 0}), timer.last());
}

TEST_F(Rcvr, WithAGapOpenTheNackIsResentOnceThenTheTransferEnds) {
    for (int version : {1, 0}) {
        SCOPED_TRACE("version " + std::to_string(version));
        kvx_test::syslog_clear();
        const bytes file = random_bytes(5000);
        announce(file, "/tmp/PKFTP/gapped", version);
        send_block(file, 1);
        send_block(file, 3);
        if (version == 1) {
            EXPECT_EQ(PKFTP_KIND_NACK, expect_ack().kind);
        }
        tick();
        EXPECT_EQ(1u, log_count("nackSent = 1"));
        if (version == 1) {
            const ack_view a = expect_ack();
            EXPECT_EQ(PKFTP_KIND_NACK, a.kind);
            EXPECT_EQ(1, a.seq);
        } else {
            EXPECT_EQ(1u, log_count("Not resending NACK msg"));
        }
        EXPECT_EQ(0, out_count());
        EXPECT_TRUE(exists(kvx_test::board("/tmp/PKFTP/gapped")));
        tick();
        EXPECT_EQ(1u, log_count("2 nack timeouts"));
        EXPECT_FALSE(exists(kvx_test::board("/tmp/PKFTP/gapped")));
        EXPECT_EQ(0, out_count());
    }
}

// A verified file is never removed by a tick: one posted just before the last block is thrown
// away with the timer, and ticks while idle are ignored.
TEST_F(Rcvr, NoCompletedFileIsEverRemoved) {
    const bytes file = random_bytes(2000);
    announce(file, "/tmp/PKFTP/done");
    send_block(file, 1);
    tick();  // one time-out counted
    raise(SIGALRM);  // a second one already posted when the last block comes
    ASSERT_EQ(1, kvx_test::raw_qnum(KVX_QKEY_XFER2));
    post(KVX_QKEY_IMGSTORED, data_block(1, 2, bytes(file.begin() + 1000, file.end())));
    // The pass takes the tick first (the second time-out would end the transfer), so hand the
    // block in before it by running the handling directly.
    {
        auto m = kvx_test::raw_recv(KVX_QKEY_IMGSTORED, 1s, 1);
        ASSERT_TRUE(m);
        std::memcpy(st.data.get(), m->body.data() + 20, m->body.size() - 20);
        pkftp_rcvr_handle(st, static_cast<int>(m->body.size() - 20));
    }
    EXPECT_EQ(0, expect_ack().error);
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_XFER2)) << "the waiting tick went with the timer";
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(as_string(file), kvx_test::board_read("/tmp/PKFTP/done").value_or(""));
    EXPECT_EQ(0u, log_count("2 timeouts"));
}

TEST_F(Rcvr, AControlMessageRestartsWhateverRan) {
    const bytes first = random_bytes(5000, 1);
    announce(first, "/tmp/PKFTP/first");
    send_block(first, 1);
    tick();  // one time-out in the old transfer
    send_block(first, 3);  // and a gap

    const bytes second = random_bytes(1500, 2);
    announce(second, "/tmp/PKFTP/second", 1, {}, 2);
    tick();  // the first time-out of the new transfer only
    EXPECT_TRUE(exists(kvx_test::board("/tmp/PKFTP/second")));
    send_block(second, 1, 2);
    send_block(second, 2, 2);
    const ack_view a = expect_ack();
    EXPECT_EQ(2, a.seq);
    EXPECT_EQ(0, a.error);
    EXPECT_EQ(as_string(second), kvx_test::board_read("/tmp/PKFTP/second").value_or(""));
    EXPECT_TRUE(exists(kvx_test::board("/tmp/PKFTP/first"))) << "an abandoned file is left as it is";
}

TEST_F(Rcvr, AnExistingDestinationIsReplaced) {
    kvx_test::board_write("/tmp/PKFTP/again", std::string(5000, 'x'), 0644);
    const bytes file = random_bytes(10);
    announce(file, "/tmp/PKFTP/again");
    send_block(file, 1);
    EXPECT_EQ(0, expect_ack().error);
    EXPECT_EQ(as_string(file), kvx_test::board_read("/tmp/PKFTP/again").value_or(""));
    EXPECT_EQ(0600, mode_of(kvx_test::board("/tmp/PKFTP/again")));
}

TEST_F(Rcvr, MalformedMessagesAreDroppedAndCounted) {
    const bytes file = random_bytes(1200);
    announce(file, "/tmp/PKFTP/m");
    deliver(bytes{0, 1, 0});                       // no room for a header
    deliver(bytes(100, 0));                        // seq 0 but far too short for a control msg
    post(KVX_QKEY_IMGSTORED, bytes(1024, 0));      // the largest packet is fine ...
    pkftp_rcvr_pass(st);                           // ... (a control message, refused)
    EXPECT_EQ(1, expect_ack().error);
    EXPECT_EQ(2u, st.dropped);
    // A message longer than any packet is taken off the queue and dropped.
    std::vector<unsigned char> big(1100 + 20, 0);
    big[3] = KVX_MSG_TYPE_PKT;
    big[15] = static_cast<unsigned char>((big.size() >> 0) & 0xff);
    big[14] = static_cast<unsigned char>((big.size() >> 8) & 0xff);
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_IMGSTORED, 1, big.data(), big.size()));
    // So is one of another priority; the receive goes on to the control message behind them.
    const bytes other = data_block(1, 1, bytes(10, 1));
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_IMGSTORED, 2, other.data(), other.size()));
    announce(file, "/tmp/PKFTP/m");
    EXPECT_EQ(4u, st.dropped);
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_IMGSTORED));
    send_block(file, 1);
    send_block(file, 2);
    EXPECT_EQ(0, expect_ack().error);

    // Anyone may send such messages: each is counted, a few lines are written.
    kvx_log_limits_restart();
    kvx_test::syslog_clear();
    for (int i = 0; i < 50; ++i) {
        deliver(bytes{0, 1, 0});
        deliver(bytes(100, 0));
    }
    EXPECT_EQ(104u, st.dropped);
    EXPECT_LE(kvx_test::syslog_grep("dropped a message of 3 bytes").size(), KVX_LOG_WINDOW_LINES);
    EXPECT_LE(kvx_test::syslog_grep("dropped a control message").size(), KVX_LOG_WINDOW_LINES);
}

// Stands in for the interval timer, with tenths of seconds for seconds, on a thread of its own.
// Its next expiry can be lost as it is on the board when the tick lands between the look at the
// timer queue and the blocking receive: the tick is queued but the receive is not cut short.
// Stopping the timer wakes the receive with a harmless message, so the test loop can end.
struct emulated_timer {
    std::mutex mu;
    std::condition_variable cv;
    unsigned first = 0, interval = 0;
    unsigned long generation = 0;
    bool lose_next = false, quit = false;
    pthread_t target = pthread_self();
    std::thread thread;

    void run() {
        std::unique_lock lock(mu);
        while (!quit) {
            const unsigned long gen = generation;
            if (first == 0) {
                cv.wait(lock, [&] { return quit || generation != gen; });
                continue;
            }
            unsigned wait = first;
            while (!quit && generation == gen) {
                if (cv.wait_for(lock, std::chrono::milliseconds(wait * 10),
                                [&] { return quit || generation != gen; }))
                    break;
                if (lose_next) {
                    lose_next = false;
                    const kvx_hdr tick = pkftp_tick();
                    kvx_test::raw_send_record(KVX_QKEY_XFER2, &tick, sizeof tick);
                } else {
                    pthread_kill(target, SIGALRM);
                }
                if (interval == 0) {
                    first = 0;
                    break;
                }
                wait = interval;
            }
        }
    }
};
emulated_timer *the_timer = nullptr;

int emulated_set(unsigned first, unsigned interval) {
    {
        std::lock_guard lock(the_timer->mu);
        the_timer->first = first;
        the_timer->interval = interval;
        ++the_timer->generation;
    }
    the_timer->cv.notify_all();
    if (first == 0) post(KVX_QKEY_IMGSTORED, bytes{0});  // stopped: wake the receive
    return 0;
}

// A tick can be lost; the time-outs repeat, so a silent appliance's partial file is still given
// up (with a single expiry per arming the receive would wait for good).
TEST(RcvrLostTick, ASilentPushIsGivenUpEvenWhenATickIsLost) {
    kvx_openlog("pkftp_rcvr", KVX_LOG_OPTIONS, LOG_USER);
    kvx_test::board_mkdir("/tmp");
    pkftp_rcvr_state st;
    ASSERT_EQ(0, pkftp_rcvr_init(st));
    emulated_timer timer;
    the_timer = &timer;
    // The timer thread must not take the signals it sends: it starts with them blocked.
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    timer.thread = std::thread([&] { timer.run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pkftp_timer_install(emulated_set);

    const bytes file = random_bytes(3000);
    ctrl_opts o;
    o.dstfileName = "/tmp/PKFTP/silent";
    o.fileSize = static_cast<uint32_t>(file.size());
    o.chksum = md5_of(file);
    post(KVX_QKEY_IMGSTORED, ctrl(o));
    pkftp_rcvr_pass(st);
    {
        std::lock_guard lock(timer.mu);
        timer.lose_next = true;
    }
    post(KVX_QKEY_IMGSTORED, data_block(1, 1, bytes(file.begin(), file.begin() + 1000)));
    pkftp_rcvr_pass(st);  // block 1 written; then the appliance falls silent
    ASSERT_TRUE(exists(kvx_test::board("/tmp/PKFTP/silent")));

    // Should the receive wait for good, a message after the deadline frees it and the test fails.
    std::atomic<bool> done{false};
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::thread guard([&] {
        for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
        if (!done) post(KVX_QKEY_IMGSTORED, bytes{0, 0});
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!st.idle && std::chrono::steady_clock::now() < deadline) pkftp_rcvr_pass(st);
    const bool in_time = std::chrono::steady_clock::now() < deadline;
    done = true;
    guard.join();
    {
        std::lock_guard lock(timer.mu);
        timer.quit = true;
    }
    timer.cv.notify_all();
    timer.thread.join();
    pkftp_timer_install(nullptr);
    signal(SIGALRM, SIG_IGN);
    EXPECT_TRUE(st.idle) << "given up";
    EXPECT_TRUE(in_time);
    EXPECT_FALSE(exists(kvx_test::board("/tmp/PKFTP/silent")));
    EXPECT_EQ(1u, kvx_test::syslog_grep("2 timeouts").size());
}

}  // namespace
