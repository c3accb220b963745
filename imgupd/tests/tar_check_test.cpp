// The archive-member check, on archives of Python's tarfile (the fuzz seeds) and of GNU tar.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

#include "imgupd/imgupd_tools.h"
#include "imgupd/tests/imgupd_fixture.h"
#include "tests/harness/kvx_testsupport.h"

using namespace kvx_test;
using namespace imgupd_test;

namespace {

int check_seed(const std::string &name, std::string &reason) {
    const std::string bytes = file_bytes(KVX_SOURCE_DIR "/imgupd/fuzz/corpus/" + name);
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

// A hard link to a symbolic link of the archive is a symbolic link too (tar makes it one): a
// member placed through it is refused as one through the link itself.
TEST(TarCheck, AHardLinkToALinkIsALink) {
    const std::string dir = scratch_dir();
    board_write("/pkg/KVX_FW/install/Metadata", "m");
    ASSERT_EQ(symlink("/var/tmp", board("/pkg/KVX_FW/l0").c_str()), 0);
    ASSERT_EQ(link(board("/pkg/KVX_FW/l0").c_str(), board("/pkg/KVX_FW/m").c_str()), 0);
    auto r = run({"/bin/tar", "-cf", dir + "/p.tar", "--sort=name", "-C", board("/pkg"), "KVX_FW"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::string reason;
    ASSERT_EQ(imgupd_tar_check_file(dir + "/p.tar", reason), 0) << reason;
    board_write("/pkg/x", "evil");
    r = run({"/bin/tar", "-rf", dir + "/p.tar", "-C", board("/pkg"), "--transform", "s,^x,KVX_FW/m/x,", "x"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    const auto listing = run({"/bin/tar", "-tvf", dir + "/p.tar"});
    ASSERT_NE(listing.out.find("KVX_FW/m link to KVX_FW/l0"), std::string::npos) << listing.out;
    EXPECT_EQ(imgupd_tar_check_file(dir + "/p.tar", reason), -1);
    EXPECT_EQ(reason, "unsafe member name: KVX_FW/m/x");
}

long peak_rss_kib() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A 300 MiB member is stepped over, not read: the check's memory does not grow with it.
TEST(TarCheck, HugeMemberIsSkippedNotRead) {
    const std::string path = scratch_dir() + "/big.tar";
    const unsigned long long size = 300ull << 20;
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string h = tar_header("KVX_FW/jffs2_rootfs.img", size, '0');
        ASSERT_EQ(write(fd, h.data(), h.size()), 512);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(512 + size + 1024)), 0);  // sparse body and end
        close(fd);
    }
    const long before = peak_rss_kib();
    std::string reason;
    EXPECT_EQ(imgupd_tar_check_file(path, reason), 0) << reason;
    EXPECT_LT(peak_rss_kib() - before, 16 * 1024);
}

// Archives made to make the check hold memory or take the wrong path.
TEST(TarCheck, HostileArchives) {
    const std::string end(1024, '\0');
    std::string many_links;
    for (int i = 0; i < 2000; ++i) {
        const std::string name(3000, static_cast<char>('a' + i % 26));
        const std::string body = name + "/" + std::to_string(i) + '\0';
        std::string blocks = body + std::string((512 - body.size() % 512) % 512, '\0');
        many_links += tar_header("././@LongLink", body.size(), 'L') + blocks + tar_header("x", 0, '2');
    }
    std::string many_members;
    for (size_t i = 0; i <= IMGUPD_TAR_MEMBERS_MAX; ++i) many_members += tar_header("KVX_FW/d", 0, '5');
    struct row { const char *what; std::string bytes; const char *why; } rows[] = {
        {"oversized long name", tar_header("././@LongLink", 1 << 20, 'L') + std::string(1 << 20, 'a') +
                                    tar_header("f", 0, '0') + end, "oversized name"},
        {"size past the end", tar_header("f", 1ull << 40, '0') + end, "archive ends inside a member"},
        {"symbolic-link names past the cap", many_links + end, "too many symbolic links"},
        {"members past the cap", many_members + end, "too many members"},
        {"sparse member", tar_header("f", 0, 'S') + end, "refused type"},
        {"device node", tar_header("f", 0, '3') + end, "refused type"},
        {"only the end blocks", end, "empty archive"},
        {"nothing", "", "archive ends inside a header"},
    };
    for (const auto &r : rows) {
        std::string reason;
        EXPECT_EQ(imgupd_tar_check(reinterpret_cast<const unsigned char *>(r.bytes.data()),
                                   r.bytes.size(), reason), -1) << r.what;
        EXPECT_NE(reason.find(r.why), std::string::npos) << r.what << ": " << reason;
        const std::string file = scratch_dir() + "/hostile.tar";
        std::ofstream(file, std::ios::binary) << r.bytes;
        std::string file_reason;
        EXPECT_EQ(imgupd_tar_check_file(file, file_reason), -1) << r.what;
        EXPECT_EQ(file_reason, reason) << r.what;
    }
}

// GNU long-name members, one after the other: {name, type}, and the end of the archive.
std::string long_members(const std::vector<std::pair<std::string, char>> &members) {
    std::string out;
    for (const auto &[name, type] : members) out += tar_long_member(name, type);
    return out + std::string(1024, '\0');
}

std::string deep(int depth, const std::string &last) {
    std::string name;
    for (int i = 1; i < depth; ++i) name += "a/";
    return name + last;
}

// Names of 32,000 components (the most that fit in a 64 KiB name): the check follows each name
// once, whatever its depth and whatever links of the archive share its leading components.
TEST(TarCheck, DeepNamesAreCheckedInOnePass) {
    const int depth = 32000;
    std::vector<std::pair<std::string, char>> plain, beside_link, through_link;
    beside_link.emplace_back(deep(depth, "z"), '2');
    through_link.emplace_back(deep(depth / 2, "a"), '2');
    for (int i = 0; i < 40; ++i) {
        plain.emplace_back(deep(depth, "a"), '0');
        beside_link.emplace_back(deep(depth, "a"), '0');
    }
    through_link.emplace_back(deep(depth, "a"), '0');
    struct row { const char *what; std::string bytes; int want; const char *why; } rows[] = {
        {"40 deep members", long_members(plain), 0, ""},
        {"40 deep members beside a deep link", long_members(beside_link), 0, ""},
        {"a deep member through a deep link", long_members(through_link), -1, "unsafe member name"},
    };
    // Processor time, not the clock's: a loaded machine stretches the one, not the other. A check
    // here takes 0.15 s at most (ASan); one that walked each name again per component would take
    // minutes.
    for (const auto &r : rows) {
        const std::clock_t start = std::clock();
        std::string reason;
        EXPECT_EQ(imgupd_tar_check(reinterpret_cast<const unsigned char *>(r.bytes.data()),
                                   r.bytes.size(), reason), r.want) << r.what << ": " << reason;
        EXPECT_NE(reason.find(r.why), std::string::npos) << r.what << ": " << reason;
        const double took = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        std::printf("%s: %.3f s of processor time\n", r.what, took);
        EXPECT_LT(took, 5.0) << r.what;
    }
}

// An installer that is interrupted leaves the check at the next member.
TEST(TarCheck, StopsWhenInterrupted) {
    const std::string bytes = long_members({{"KVX_FW/install/Metadata", '0'}, {"KVX_FW/u-boot.bin", '0'}});
    volatile sig_atomic_t stop = 0;
    std::string reason;
    EXPECT_EQ(imgupd_tar_check(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                               reason, &stop), 0) << reason;
    stop = 1;
    EXPECT_EQ(imgupd_tar_check(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                               reason, &stop), -1);
    EXPECT_EQ(reason, "check interrupted");
}

}  // namespace
