// imgupd_kvx: the command handler in-process, and the daemon on queue key 21.
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include "common/kvx_log.h"
#include "common/kvx_pkt.h"
#include "imgupd/imgupd_install.h"
#include "imgupd/imgupd_kvx.h"
#include "imgupd/imgupd_tools.h"
#include "imgupd/tests/imgupd_fixture.h"
#include "tests/harness/kvx_testsupport.h"

using namespace kvx_test;
using namespace imgupd_test;
using namespace std::chrono_literals;

namespace {

const char *kTree = "/tmp/PKFTP/imgupd_qv/";
const std::string kFullUpgrade = "Full upgrade needed, please run 'kvx update -f'";
const std::string kNotCompatible = "version does not support existing KVX flash type";

package newer() {
    package p;
    p.version = "4.0.3";
    p.files = {{"bin/app", "app v2"}};
    return p;
}

struct answer {
    uint16_t status;
    std::string message;
};

answer cmd(imgupd_kvx_state &st, uint32_t c) {
    fwcmd_response rsp{};
    imgupd_kvx_command(st, c, rsp);
    EXPECT_EQ(static_cast<uint32_t>(rsp.command), c);
    return {static_cast<uint16_t>(rsp.status), std::string(rsp.message, strnlen(rsp.message, 100))};
}

TEST(ImgupdKvx, UnsupportedFlashAnswersThreeUntilACommandOnePasses) {
    board_setup(package{});
    package foreign = newer();
    foreign.flash_types = "other";
    write_tree(kTree, foreign);
    imgupd_kvx_state st;
    EXPECT_EQ(cmd(st, FWCMD_IS_UBOOT_DIFF).status, FWCMD_FLASH_UNSUPPORTED);
    EXPECT_EQ(cmd(st, FWCMD_IS_LINUX_DIFF).status, FWCMD_FLASH_UNSUPPORTED);
    EXPECT_EQ(cmd(st, FWCMD_CALC_SYMLINK_DIFF).status, FWCMD_FLASH_UNSUPPORTED);
    const answer six = cmd(st, FWCMD_REGFILE_TRANSFER_DONE);
    EXPECT_EQ(six.status, FWCMD_FLASH_UNSUPPORTED);
    EXPECT_EQ(six.message, kNotCompatible);
    EXPECT_FALSE(board_exists(kTree));
    for (uint32_t c : {FWCMD_ROOTFS_TRANSFER_DONE, FWCMD_JFFS2_IMG_TRANSFER_DONE}) {
        write_tree(kTree, foreign);
        const answer a = cmd(st, c);
        EXPECT_EQ(a.status, FWCMD_FLASH_UNSUPPORTED) << c;
        EXPECT_EQ(a.message, kNotCompatible);
        EXPECT_FALSE(board_exists(kTree));
    }
    EXPECT_TRUE(tool_runs().empty());

    write_tree(kTree, newer());
    EXPECT_EQ(cmd(st, FWCMD_IS_UBOOT_DIFF).status, FWCMD_SAME);
    EXPECT_EQ(cmd(st, FWCMD_IS_LINUX_DIFF).status, FWCMD_SAME);
    EXPECT_EQ(cmd(st, FWCMD_CALC_SYMLINK_DIFF).status, FWCMD_DIFFERENT);
    EXPECT_EQ(cmd(st, FWCMD_START_REGFILE_TRANSFER).status, FWCMD_DIFFERENT);
}

TEST(ImgupdKvx, RegfilesDoneRefusesAfterAnInterruptedBurn) {
    board_setup(package{});
    board_write("/sim/fw_env", "flash=amlv256x\nINSTALLING_PRIMARY=1\n");
    write_tree(kTree, newer());
    imgupd_kvx_state st;
    const answer a = cmd(st, FWCMD_REGFILE_TRANSFER_DONE);
    EXPECT_EQ(a.status, FWCMD_FORCE_NEEDED);
    EXPECT_EQ(a.message, kFullUpgrade);
    EXPECT_FALSE(board_exists(kTree));
    EXPECT_TRUE(tool_runs().empty());

    package types = newer();  // a new upgrade type gives the same answer
    types.upgrade_type = "4.0";
    board_write("/sim/fw_env", "flash=amlv256x\n");
    write_tree(kTree, types);
    EXPECT_EQ(cmd(st, FWCMD_CALC_SYMLINK_DIFF).status, FWCMD_OTHER_CHANGES);
    const answer b = cmd(st, FWCMD_REGFILE_TRANSFER_DONE);
    EXPECT_EQ(b.status, FWCMD_FORCE_NEEDED);
    EXPECT_EQ(b.message, kFullUpgrade);
}

TEST(ImgupdKvx, RegfilesDoneBurnsOnlyWhatChanged) {
    board_setup(package{});
    imgupd_kvx_state st;
    // Checks all "same" and the same version: nothing burnt.
    write_tree(kTree, package{});
    EXPECT_EQ(cmd(st, FWCMD_IS_UBOOT_DIFF).status, 0);
    EXPECT_EQ(cmd(st, FWCMD_IS_LINUX_DIFF).status, 0);
    EXPECT_EQ(cmd(st, FWCMD_CALC_SYMLINK_DIFF).status, 0);
    EXPECT_EQ(cmd(st, FWCMD_REGFILE_TRANSFER_DONE).status, 0);
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"tree_delta primary qv"});
    EXPECT_FALSE(syslog_grep("nothing changed..so don't burn").empty());
    EXPECT_FALSE(board_exists(kTree));

    // The same package again, but command 6 alone: nothing is known, so it installs.
    board_write("/sim/board_tools.log", "");
    write_tree(kTree, package{});
    const answer a = cmd(st, FWCMD_REGFILE_TRANSFER_DONE);
    EXPECT_EQ(a.status, 0) << a.message;
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"tree_delta backup qv", "burn_image backup qv",
                                                      "tree_delta primary qv", "burn_image primary qv"}));
    EXPECT_EQ(sel_results(), (std::vector<std::pair<unsigned, unsigned>>{{0, 1}}));
}

TEST(ImgupdKvx, WholeImagesWithBackupFlagAndFailedBurn) {
    board_setup(package{});
    board_write("/var/run/backup_fw", "\x13");
    imgupd_kvx_state st;
    write_tree(kTree, newer());
    EXPECT_EQ(cmd(st, FWCMD_JFFS2_IMG_TRANSFER_DONE).status, 0);
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary qv -F"});
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));
    EXPECT_FALSE(board_exists(kTree));

    board_write("/sim/board_tools.log", "");
    tool_conf("burn_image.primary=114\n");
    write_tree(kTree, newer());
    const answer a = cmd(st, FWCMD_ROOTFS_TRANSFER_DONE);
    EXPECT_EQ(a.status, FWCMD_INSTALL_FAILED);
    EXPECT_EQ(a.message, "Linux Checksum Failure");
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary qv -f"});
    EXPECT_FALSE(board_exists(kTree));
}

// A package tree that is not the module's own (made or writable by someone else, or reached
// through a link) is read by no command: each answers 0xFFFF naming the directory, and nothing
// is run, burnt, cut or removed; a kernel piece linked to a root file leaves that file as it was.
// The same package in the module's own tree installs, and the link is still not followed.
TEST(ImgupdKvx, OnlyTheModulesOwnTreeIsReadInstalledOrRemoved) {
    board_setup(package{});
    board_write("/etc/root_only", "root's own\n", 0644);
    const std::string root_file = board("/etc/root_only");
    const std::string pkftp = board("/tmp/PKFTP"), qv = board("/tmp/PKFTP/imgupd_qv");
    const std::string aside = board("/tmp/aside");
    package users;
    users.version = "6.6.6";
    users.kernel_size = IMGUPD_KERNEL_MAX + 31;
    users.files = {{"bin/app", "the user's own"}};
    const auto plant = [&] {
        write_tree(kTree, users);
        ASSERT_EQ(symlink(root_file.c_str(), (qv + "/linux/kernelab").c_str()), 0);
    };
    const auto to_user = [](const std::string &path) { ASSERT_EQ(lchown(path.c_str(), 1001, 1001), 0); };
    const auto linked = [&](const std::string &path) {
        ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
        ASSERT_EQ(symlink(aside.c_str(), path.c_str()), 0);
    };
    struct row { const char *what; std::function<void()> spoil; std::string why; } rows[] = {
        {"/tmp/PKFTP made by another user", [&] { to_user(pkftp); }, "/tmp/PKFTP belongs to another user"},
        {"imgupd_qv made by another user", [&] { to_user(qv); }, "/tmp/PKFTP/imgupd_qv belongs to another user"},
        {"/tmp/PKFTP writable by its group", [&] { chmod(pkftp.c_str(), 0775); }, "/tmp/PKFTP is writable by others"},
        {"imgupd_qv writable by all", [&] { chmod(qv.c_str(), 01777); }, "/tmp/PKFTP/imgupd_qv is writable by others"},
        {"imgupd_qv a link to a tree", [&] { linked(qv); }, "/tmp/PKFTP/imgupd_qv is not a directory"},
        {"/tmp/PKFTP a link", [&] { linked(pkftp); }, "/tmp/PKFTP is not a directory"},
        {"no tree", [&] { run({"/bin/rm", "-rf", qv}); }, "/tmp/PKFTP/imgupd_qv is missing"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        kvx_log_limits_restart();  // the refusal is a line under the limit on repeated lines
        run({"/bin/rm", "-rf", pkftp, aside});
        plant();
        r.spoil();
        imgupd_kvx_state st;
        for (uint32_t c : {FWCMD_IS_UBOOT_DIFF, FWCMD_IS_LINUX_DIFF, FWCMD_CALC_SYMLINK_DIFF,
                           FWCMD_REGFILE_TRANSFER_DONE, FWCMD_ROOTFS_TRANSFER_DONE, FWCMD_JFFS2_IMG_TRANSFER_DONE}) {
            const answer a = cmd(st, c);
            EXPECT_EQ(a.status, FWCMD_INSTALL_FAILED) << c;
            EXPECT_EQ(a.message, r.why) << c;
        }
        EXPECT_EQ(cmd(st, FWCMD_START_REGFILE_TRANSFER).status, FWCMD_DIFFERENT);  // reads nothing
        EXPECT_TRUE(tool_runs().empty());
        EXPECT_EQ(board_read("/etc/root_only"), "root's own\n");
        EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(package{}));
        EXPECT_EQ(board_read("/mnt/jffs2_rootfs_backup/install/Metadata"), metadata(package{}));
        if (std::string(r.what) != "no tree") {
            EXPECT_EQ(board_read(std::string(kTree) + "install/Metadata"), metadata(users)) << "left in place";
            EXPECT_EQ(board_read(std::string(kTree) + "linux/vmlinux.UBoot").value_or("").size(),
                      static_cast<size_t>(users.kernel_size)) << "not cut";
        }
        EXPECT_FALSE(syslog_grep("package refused: " + r.why).empty());
    }

    run({"/bin/rm", "-rf", pkftp, aside});
    plant();
    imgupd_kvx_state st;
    const answer a = cmd(st, FWCMD_ROOTFS_TRANSFER_DONE);
    EXPECT_EQ(a.status, FWCMD_SAME) << a.message;
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"burn_image backup qv -f", "burn_image primary qv -f"}));
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(users));
    EXPECT_EQ(board_read("/etc/root_only"), "root's own\n");
    EXPECT_FALSE(board_exists(kTree));
}

// A Metadata that is no regular file (a link to /dev/zero or to a FIFO, a FIFO, a directory) or
// one past its cap is never read: every command that reads the package answers 0xFFFF with the
// reason at once, nothing is burnt, the lock is free afterwards, and the commands that remove
// the tree remove it (it is the module's own). The next real package installs.
TEST(ImgupdKvx, AMetadataThatIsNoRegularFileIsRefusedAtOnce) {
    board_setup(package{});
    const std::string meta = board(std::string(kTree) + "install/Metadata");
    const std::string fifo = board("/tmp/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct row { const char *what; std::function<void()> spoil; std::string why; } rows[] = {
        {"a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", meta.c_str()), 0); },
         "/tmp/PKFTP/imgupd_qv/install/Metadata is reached through a symbolic link"},
        {"a link to a FIFO", [&] { ASSERT_EQ(symlink(fifo.c_str(), meta.c_str()), 0); },
         "/tmp/PKFTP/imgupd_qv/install/Metadata is reached through a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(meta.c_str(), 0600), 0); },
         "/tmp/PKFTP/imgupd_qv/install/Metadata is not a regular file"},
        {"a directory", [&] { ASSERT_EQ(mkdir(meta.c_str(), 0700), 0); },
         "/tmp/PKFTP/imgupd_qv/install/Metadata is not a regular file"},
        {"past its cap", [&] { board_write(std::string(kTree) + "install/Metadata", std::string(IMGUPD_READ_MAX + 1, 'x')); },
         "/tmp/PKFTP/imgupd_qv/install/Metadata is too long"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        for (uint32_t c : {FWCMD_IS_UBOOT_DIFF, FWCMD_IS_LINUX_DIFF, FWCMD_CALC_SYMLINK_DIFF,
                           FWCMD_REGFILE_TRANSFER_DONE, FWCMD_ROOTFS_TRANSFER_DONE, FWCMD_JFFS2_IMG_TRANSFER_DONE}) {
            kvx_log_limits_restart();
            write_tree(kTree, newer());
            ASSERT_EQ(unlink(meta.c_str()), 0);
            r.spoil();
            imgupd_kvx_state st;
            const auto start = std::chrono::steady_clock::now();
            const answer a = cmd(st, c);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c;
            EXPECT_EQ(a.status, FWCMD_INSTALL_FAILED) << c;
            EXPECT_EQ(a.message, r.why) << c;
            EXPECT_FALSE(imgupd_lock_held()) << c;
            EXPECT_EQ(board_exists(kTree), c < FWCMD_REGFILE_TRANSFER_DONE) << c << ": removed after 6, 7, 8";
            EXPECT_FALSE(syslog_grep("package refused: " + r.why).empty()) << c;
        }
        EXPECT_TRUE(tool_runs().empty());
    }
    char text[IMGUPD_MSG_SIZE] = "";
    ASSERT_EQ(imgupd_take_lock(text), 1) << "the lock is free: " << text;
    imgupd_drop_lock();
    write_tree(kTree, newer());
    imgupd_kvx_state st;
    const answer a = cmd(st, FWCMD_ROOTFS_TRANSFER_DONE);
    EXPECT_EQ(a.status, FWCMD_SAME) << a.message;
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"burn_image backup qv -f", "burn_image primary qv -f"}));
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));
}

// ---- the daemon ----

void send_pkt(uint32_t priority, const void *payload, size_t len, uint32_t type = KVX_MSG_TYPE_PKT) {
    link_msg m{};
    m.hdr.priority = static_cast<int32_t>(priority);
    m.hdr.type = type;
    m.hdr.size = static_cast<uint32_t>(20 + len);
    m.dest = 21;
    std::memcpy(m.payload, payload, len);
    ASSERT_TRUE(raw_send_record(21, &m, KVX_PKT_HDR_SIZE + len));
}

void send_cmd(uint32_t c) {
    be32 w = c;
    send_pkt(1, &w, 4);
}

std::optional<fwcmd_response> response(std::chrono::milliseconds wait = 20s) {
    auto m = raw_recv(1, wait);
    if (!m) return std::nullopt;
    EXPECT_EQ(m->body.size(), 20 + sizeof(fwcmd_response));
    if (m->body.size() < 20 + sizeof(fwcmd_response)) return std::nullopt;
    EXPECT_EQ(m->body[16], 21);  // destination: the appliance's service 21
    fwcmd_response r;
    std::memcpy(&r, m->body.data() + 20, sizeof r);
    return r;
}

TEST(ImgupdKvx, DaemonAnswersEveryCommandAndDropsBadMessages) {
    board_setup(package{});
    spawn({bin("imgupd_kvx")});
    const pid_t pid = wait_pid_file("/var/run/imgupd_kvx.pid", 20s);
    ASSERT_GT(pid, 0);

    const unsigned char eight[8] = {0, 0, 0, 3, 0, 0, 0, 0};
    send_pkt(1, eight, sizeof eight);                 // too long
    send_pkt(1, eight, 2);                            // too short
    send_pkt(7, eight, 4);                            // a foreign priority
    send_pkt(1, eight, 4, 5);                         // not a packet
    for (uint32_t c : {3u, 9u}) {
        send_cmd(c);
        auto r = response();
        ASSERT_TRUE(r.has_value()) << c;
        EXPECT_EQ(static_cast<uint32_t>(r->command), c);
        EXPECT_EQ(static_cast<uint16_t>(r->status), 0);
        EXPECT_EQ(r->message[0], 0);
    }
    EXPECT_FALSE(response(300ms).has_value());  // the bad ones were not answered
    EXPECT_EQ(raw_qnum(21), 0);

    write_tree(kTree, newer());
    send_cmd(FWCMD_IS_UBOOT_DIFF);
    auto r = response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(static_cast<uint16_t>(r->status), 0);
    EXPECT_TRUE(wait_syslog("Imgupd rsp sent"));
    kill(pid, SIGTERM);
}

}  // namespace
