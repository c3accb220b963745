// The archive-member check, on archives of Python's tarfile (the fuzz seeds) and of GNU tar.
#include <gtest/gtest.h>

#include <fstream>

#include "imgupd/imgupd_tools.h"
#include "tests/harness/kvx_testsupport.h"

using namespace kvx_test;

namespace {

int check_seed(const std::string &name, std::string &reason) {
    std::ifstream in(KVX_SOURCE_DIR "/imgupd/fuzz/corpus/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(bytes.empty()) << name;
    return imgupd_tar_check(reinterpret_cast<const unsigned char *>(bytes.data()) + 1,
                            bytes.size() - 1, reason);
}

TEST(TarCheck, MembersOfEachKind) {
    struct row { const char *seed; int want; const char *why; } rows[] = {
        {"tar_good", 0, ""},
        {"tar_longname", 0, ""},
        {"tar_pax", 0, ""},
        {"tar_dotdot", -1, "unsafe member name"},
        {"tar_absolute", -1, "unsafe member name"},
        {"tar_symlink_through", -1, "unsafe member name: KVX_FW/l/x"},
        {"tar_hardlink", -1, "unsafe hard link target"},
        {"tar_truncated", -1, "archive ends"},
    };
    for (const auto &r : rows) {
        std::string reason;
        EXPECT_EQ(check_seed(r.seed, reason), r.want) << r.seed << ": " << reason;
        EXPECT_NE(reason.find(r.why), std::string::npos) << r.seed << ": " << reason;
    }
}

TEST(TarCheck, GnuTarPackageWithLinksPasses) {
    const std::string dir = scratch_dir();
    board_write("/pkg/KVX_FW/rootfs/bin/busybox", "bb");
    board_write("/pkg/KVX_FW/install/Metadata", "m");
    ASSERT_EQ(symlink("busybox", board("/pkg/KVX_FW/rootfs/bin/sh").c_str()), 0);
    ASSERT_EQ(symlink("/var/tmp", board("/pkg/KVX_FW/rootfs/tmp").c_str()), 0);
    ASSERT_EQ(link(board("/pkg/KVX_FW/install/Metadata").c_str(), board("/pkg/KVX_FW/m2").c_str()), 0);
    auto r = run({"/bin/tar", "-cf", dir + "/p.tar", "-C", board("/pkg"), "KVX_FW"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::string reason;
    EXPECT_EQ(imgupd_tar_check_file(dir + "/p.tar", reason), 0) << reason;

    // The same tree with a file placed through the link to /var/tmp.
    board_write("/pkg/m", "evil");
    r = run({"/bin/tar", "-rf", dir + "/p.tar", "-C", board("/pkg"), "--transform",
             "s,^m,KVX_FW/rootfs/tmp/evil,", "m"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(imgupd_tar_check_file(dir + "/p.tar", reason), -1);
    EXPECT_NE(reason.find("KVX_FW/rootfs/tmp/evil"), std::string::npos) << reason;
}

}  // namespace
