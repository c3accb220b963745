// The install module in-process, against the board-tool stand-ins.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_user_lock.h"
#include "imgupd/imgupd_install.h"
#include "imgupd/tests/imgupd_fixture.h"
#include "tests/harness/kvx_testsupport.h"

using namespace kvx_test;
using namespace imgupd_test;

namespace {

const char *kQvTree = "/tmp/PKFTP/imgupd_qv/";
const char *kEthTree = "/tmp/imgupd_eth/KVX_FW/";

package newer() {
    package p;
    p.version = "4.0.3";
    p.files = {{"bin/app", "app v2"}};
    return p;
}

TEST(Install, BothBanksInOrderWithResultRecord) {
    board_setup(package{});
    write_tree(kEthTree, newer());
    char msg[IMGUPD_MSG_SIZE] = "";
    ASSERT_EQ(imgupd_install(1, 1, IMGUPD_SRC_ETH, IMGUPD_FLAG_NONE, msg), 0) << msg;
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"tree_delta backup eth", "burn_image backup eth",
                                                      "tree_delta primary eth", "burn_image primary eth"}));
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/install/Metadata"), metadata(newer()));
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_backup/bin/app"), "app v2");
    EXPECT_EQ(sel_results(), (std::vector<std::pair<unsigned, unsigned>>{{0, 1}}));
}

TEST(Install, BurnImageCodeGivesItsText) {
    board_setup(package{});
    write_tree(kQvTree, newer());
    tool_conf("burn_image.backup=121\n");
    char msg[IMGUPD_MSG_SIZE] = "";
    EXPECT_EQ(imgupd_install(1, 1, IMGUPD_SRC_QV, IMGUPD_FLAG_NONE, msg), -1);
    EXPECT_STREQ(msg, "Please run kvx update -f to upgrade to this version");
    EXPECT_EQ(sel_results(), (std::vector<std::pair<unsigned, unsigned>>{{121, 0}}));
    for (const auto &run : tool_runs()) EXPECT_EQ(run.find("primary"), std::string::npos) << run;
}

TEST(Install, TreeDeltaFailureOnBackupLeavesPrimaryAlone) {
    board_setup(package{});
    write_tree(kQvTree, newer());
    tool_conf("tree_delta.backup=103\n");
    char msg[IMGUPD_MSG_SIZE] = "";
    EXPECT_EQ(imgupd_install(1, 1, IMGUPD_SRC_QV, IMGUPD_FLAG_NONE, msg), -1);
    EXPECT_STREQ(msg, "Metadata info not present in primary");
    EXPECT_EQ(sel_results(), (std::vector<std::pair<unsigned, unsigned>>{{103, 1}}));
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"tree_delta backup qv"});
    EXPECT_EQ(board_read("/mnt/jffs2_rootfs_primary/bin/app"), "app v1");
}

TEST(Install, KernelTrimmedOnlyAboveLimit) {
    for (long size : {786432L, 786433L, 2000000L}) {
        board_setup(package{});
        package p;
        p.kernel_size = size;
        write_tree(kQvTree, p);
        EXPECT_EQ(imgupd_trim_kernel(IMGUPD_SRC_QV), 0);
        struct stat st {};
        ASSERT_EQ(stat(board(std::string(kQvTree) + "linux/vmlinux.UBoot").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, std::min(size, IMGUPD_KERNEL_MAX)) << size;
        run({"/bin/rm", "-rf", board_root() + "/usr", board_root() + "/tmp"});
    }
}

// Nothing in a package sends the kernel cut's write elsewhere: a link where a further piece
// would go is left alone, a link where the first piece goes refuses the cut, and an image
// reached through a link is not cut. A file outside the tree is never written.
TEST(Install, KernelCutWritesNothingOutsideTheTree) {
    const std::string tree = std::string(kQvTree) + "linux/";
    const std::string outside = "/etc/root_only";
    const long big = IMGUPD_KERNEL_MAX + 31;
    struct row { const char *what; const char *link_name; const char *link_to; int want; long image_size; } rows[] = {
        {"second piece a link to a root file", "kernelab", "/etc/root_only", 0, IMGUPD_KERNEL_MAX},
        {"first piece a link to a root file", "kernelaa", "/etc/root_only", -1, big},
        {"first piece a link to a missing name", "kernelaa", "/etc/new_file", -1, big},
        {"the image a link to a large root file", "vmlinux.UBoot", "/etc/root_only", 0, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        board_setup(package{});
        board_write(outside, std::string(static_cast<size_t>(big), 'r'), 0644);
        package p;
        p.kernel_size = big;
        write_tree(kQvTree, p);
        const std::string link = board(tree + r.link_name);
        unlink(link.c_str());
        ASSERT_EQ(symlink(board(r.link_to).c_str(), link.c_str()), 0);
        EXPECT_EQ(imgupd_trim_kernel(IMGUPD_SRC_QV), r.want);
        EXPECT_TRUE(board_read(outside) == std::string(static_cast<size_t>(big), 'r')) << "the root file was written";
        EXPECT_FALSE(board_exists("/etc/new_file"));
        if (r.image_size >= 0) {
            EXPECT_TRUE(board_read(tree + "vmlinux.UBoot") == std::string(static_cast<size_t>(r.image_size), 'k'))
                << "the image is not its first " << r.image_size << " bytes";
        }
        struct stat st {};
        EXPECT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the package's link is left as it is";
        if (r.want != 0) {
            char msg[IMGUPD_MSG_SIZE] = "";
            EXPECT_EQ(imgupd_install(1, 1, IMGUPD_SRC_QV, IMGUPD_FLAG_FULL, msg), -1);
            EXPECT_TRUE(tool_runs().empty());
        }
        run({"/bin/rm", "-rf", board_root() + "/usr", board_root() + "/tmp", board_root() + "/etc"});
    }

    // The kernel's directory a link to a directory outside the tree: nothing there is touched.
    board_setup(package{});
    package p;
    p.kernel_size = big;
    write_tree("/elsewhere/", p);
    write_tree(kQvTree, p);
    run({"/bin/rm", "-rf", board(tree)});
    ASSERT_EQ(symlink(board("/elsewhere/linux").c_str(), board(std::string(kQvTree) + "linux").c_str()), 0);
    EXPECT_EQ(imgupd_trim_kernel(IMGUPD_SRC_QV), 0);
    EXPECT_TRUE(board_read("/elsewhere/linux/vmlinux.UBoot") == std::string(static_cast<size_t>(big), 'k'))
        << "the image outside the tree was cut";
    EXPECT_FALSE(board_exists("/elsewhere/linux/kernelaa"));
}

TEST(Install, UpgradeTypesCompareMajorNumbers) {
    struct row { const char *old_type, *new_type; int want; } rows[] = {
        {"3.1", "3.7", 0}, {"3.1", "4.0", 1}, {"3.1", "", 1}, {"", "", 0}, {"x", "0.9", 0},
    };
    for (const auto &r : rows) {
        board_write("/m/old", std::string("upgrade_type=") + r.old_type + "\n");
        board_write("/m/new", std::string("a\nupgrade_type=") + r.new_type + "\n");
        EXPECT_EQ(force_upgrade_required(board("/m/old").c_str(), board("/m/new").c_str()), r.want)
            << r.old_type << " " << r.new_type;
    }
    EXPECT_EQ(force_upgrade_required(board("/m/none").c_str(), board("/m/none2").c_str()), 0);
}

TEST(Install, NewUpgradeTypeNeedsForceForApplianceAndForcesForUrl) {
    package p = newer();
    p.upgrade_type = "4.0";
    board_setup(package{});
    write_tree(kQvTree, p);
    write_tree(kEthTree, p);
    char msg[IMGUPD_MSG_SIZE] = "";
    EXPECT_EQ(imgupd_install(1, 0, IMGUPD_SRC_QV, IMGUPD_FLAG_NONE, msg), -1);
    EXPECT_STREQ(msg, "Please run kvx update -f to upgrade to this version");
    EXPECT_TRUE(tool_runs().empty());
    EXPECT_TRUE(sel_results().empty());

    ASSERT_EQ(imgupd_install(1, 0, IMGUPD_SRC_ETH, IMGUPD_FLAG_NONE, msg), 0) << msg;
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"burn_image primary eth -f"});
}

TEST(Install, ResetFlagSkipsChecksAndTreeDelta) {
    package p = newer();
    p.upgrade_type = "9.0";
    board_setup(package{});
    write_tree(kQvTree, p);
    char msg[IMGUPD_MSG_SIZE] = "";
    ASSERT_EQ(imgupd_install(1, 1, IMGUPD_SRC_QV, IMGUPD_FLAG_RESET, msg), 0) << msg;
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"burn_image backup qv -F", "burn_image primary qv -F"}));
}

TEST(Install, FlashTypeDecision) {
    struct row { const char *flash; const char *list; bool have_metadata; const char *env_extra; int want; } rows[] = {
        {"amlv128u", "other", true, "", 1},          // the original flash installs anything
        {"amlv1", "other", true, "", 1},             // a prefix of it too
        {"", "other", true, "", 1},                  // no flash= in the environment
        {"amlv256x", "amlv512y,amlv256x", true, "", 1},
        {"amlv256x", "amlv256xb", true, "", 1},      // an entry beginning with the board's type
        {"amlv999z", "amlv512y,amlv256x", true, "", 0},
        {"amlv256x", "", true, "", 0},               // no flash_type line
        {"amlv256x", "amlv256x", false, "", 0},      // no Metadata
        {"amlv256x", "amlv256x", true, "!exit=1\n", 0},  // fw_printenv fails
    };
    for (const auto &r : rows) {
        package p;
        p.flash_types = r.list;
        board_setup(package{}, r.flash);
        if (*r.env_extra) board_write("/sim/fw_env", r.env_extra);
        if (r.have_metadata) write_tree(kQvTree, p);
        EXPECT_EQ(imgupd_flash_type_supported(IMGUPD_SRC_QV), r.want) << r.flash << " / " << r.list;
        run({"/bin/rm", "-rf", board_root() + "/usr", board_root() + "/tmp"});
    }
    board_write("/m/meta", "flash_type amlv256x\n");
    EXPECT_EQ(imgupd_flash_type_check("amlv256x", true, *board_read("/m/meta")), 0);  // no '='
}

TEST(Install, DifferenceChecks) {
    board_setup(package{});
    write_tree(kQvTree, package{});
    EXPECT_EQ(imgupd_uboot_diff(IMGUPD_SRC_QV), 0);
    EXPECT_EQ(imgupd_linux_diff(IMGUPD_SRC_QV), 0);
    EXPECT_EQ(imgupd_version_diff(IMGUPD_SRC_QV), 0);
    EXPECT_EQ(imgupd_rootfs_diff(IMGUPD_SRC_QV), 0);

    package p;
    p.uboot = "U-Boot 1.2";
    p.linux_version = "2.6.11";
    p.files = {};  // only a removal
    write_tree(kQvTree, p);
    EXPECT_EQ(imgupd_uboot_diff(IMGUPD_SRC_QV), 1);
    EXPECT_EQ(imgupd_linux_diff(IMGUPD_SRC_QV), 1);
    EXPECT_EQ(imgupd_rootfs_diff(IMGUPD_SRC_QV), 2);
    p.files = {{"bin/app", "changed"}};
    write_tree(kQvTree, p);
    EXPECT_EQ(imgupd_rootfs_diff(IMGUPD_SRC_QV), 1);

    tool_conf("tree_delta.primary=105\n");  // a failed difference run counts as different
    write_tree(kQvTree, package{});
    EXPECT_EQ(imgupd_rootfs_diff(IMGUPD_SRC_QV), 1);
    run({"/bin/rm", "-rf", board(kQvTree)});
    EXPECT_EQ(imgupd_version_diff(IMGUPD_SRC_QV), 1);  // no package Metadata
}

TEST(Install, HeldLockGivesItsText) {
    board_setup(package{});
    write_tree(kQvTree, newer());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const char c = get_user_lock(IMGUPD_LOCK, nullptr) == USER_LOCK_HELD ? '1' : '0';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    char msg[IMGUPD_MSG_SIZE] = "";
    EXPECT_EQ(imgupd_install(1, 1, IMGUPD_SRC_QV, IMGUPD_FLAG_NONE, msg), -1);
    EXPECT_STRNE(msg, "");
    EXPECT_FALSE(syslog_grep("Couldn't get fw_update lock: ").empty());
    EXPECT_TRUE(tool_runs().empty());
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(imgupd_install(1, 1, IMGUPD_SRC_QV, IMGUPD_FLAG_NONE, msg), 0) << msg;
}

}  // namespace
