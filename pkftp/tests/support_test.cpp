// The pieces under both daemons: the messages' bytes, the checksum from md5sum, and the checks
// on paths the appliance names.
#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "pkftp/pkftp_md5.h"
#include "pkftp/pkftp_path.h"
#include "pkftp/pkftp_proto.h"
#include "pkftp/tests/pkftp_test_util.h"

namespace {

using namespace pkftp_test;

// No block count goes in: the 3 checked below follows from 2500 bytes cut into blocks of 1000, two
// full ones and one of 500. In the message 2500 appears as 0x09c4 and 1000 as 0x03e8.
TEST(PkftpMessages, BytesAreBigEndianAtTheirOffsets) {
    ctrl_opts o;
    o.sessId = 0x1234;
    o.fileName = "/a";
    o.dstfileName = "/tmp/b";
    o.fileSize = 2500;
    o.chksum = std::string(32, 'f');
    o.symlink = true;
    o.version = 1;
    const bytes c = ctrl(o);
    // The version byte goes last, at offset 456, so setting it makes the message 457 bytes long.
    ASSERT_EQ(457u, c.size());
    EXPECT_EQ(0x12, c[0]);
    EXPECT_EQ(0x34, c[1]);
    EXPECT_EQ(0, c[2] | c[3]);                    // seq 0
    EXPECT_EQ(3, c[4] << 8 | c[5]);               // numBlocks
    EXPECT_EQ('/', c[6]);                         // fileName
    // Offset 207 holds the second character of /tmp/b; a field placed one byte early would show m
    // here, one byte late a slash.
    EXPECT_EQ('t', c[207]);                       // dstfileName from 206
    EXPECT_EQ((bytes{0, 0, 0x09, 0xc4}), bytes(c.begin() + 408, c.begin() + 412));
    EXPECT_EQ((bytes{0x03, 0xe8}), bytes(c.begin() + 412, c.begin() + 414));  // 1000
    EXPECT_EQ('f', c[414]);
    EXPECT_EQ('f', c[445]);
    EXPECT_EQ(0, c[446]);                          // zeros after the 32 digits
    EXPECT_EQ(1, c[455]);                          // symlink flag
    EXPECT_EQ(1, c[456]);                          // version

    // The struct is copied out raw, so the expected list pins its layout in memory: twelve bytes,
    // high byte first. The empty braces zero the members that are not assigned, since the
    // comparison covers them too.
    pkftp_ack a{};
    a.sessId = 0x0102;
    a.kind = PKFTP_KIND_NACK;
    a.seq = 0x0506;
    a.error = 1;
    bytes ab(sizeof a);
    std::memcpy(ab.data(), &a, sizeof a);
    EXPECT_EQ((bytes{0x01, 0x02, 0, 0, 0, 0, 0, 4, 0x05, 0x06, 1, 0}), ab);

    // Two path fields of 200 bytes follow a 4-byte head, which gives 404 and puts the second path
    // at 204.
    const bytes r = request(0x0a0b, "/src", "/dst");
    ASSERT_EQ(404u, r.size());
    EXPECT_EQ('/', r[4]);
    EXPECT_EQ('/', r[204]);
    EXPECT_EQ('d', r[205]);
}

class Md5 : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("pkftp_test", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::syslog_clear();
    }
    // A descriptor on a file holding data, named name in a scratch directory.
    int file_with(const bytes &data, const std::string &name = "f") {
        // The write leaves the offset at the end of the data, so a digest of this descriptor comes
        // out right only if it does not start from the current offset. The caller owns the
        // descriptor.
        const std::string path = kvx_test::scratch_dir() + "/" + name;
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
        return fd;
    }
};

TEST_F(Md5, DigestsMatchTheKnownAnswersAndCoreutils) {
    struct {
        bytes data;
        std::string digest;
    } cases[] = {
        {{}, "d41d8cd98f00b204e9800998ecf8427e"},
        {{'a', 'b', 'c'}, "900150983cd24fb0d6963f7d28e17f72"},
        {random_bytes(1 << 20, 3), ""},  // coreutils decides
    };
    // An empty digest is filled in from md5_of, which is why the loop takes its cases by non-const
    // reference.
    for (auto &c : cases) {
        if (c.digest.empty()) c.digest = md5_of(c.data);
        // A name that would make md5sum escape its output line, were it given the name.
        pkftp_fd fd(file_with(c.data, "odd\\name\nx"));
        char out[PKFTP_CHKSUM_FIELD];
        // The filler shows that the zeros checked below were written by the call and did not just
        // happen to be there.
        std::memset(out, 'Z', sizeof out);
        ASSERT_EQ(0, pkftp_md5sum(fd.get(), out));
        EXPECT_EQ(c.digest, std::string(out));
        EXPECT_EQ(bytes(9, 0), bytes(out + 32, out + 41)) << "zeros after the digits";
        EXPECT_EQ(static_cast<off_t>(c.data.size()), lseek(fd.get(), 0, SEEK_CUR));
    }
}

TEST_F(Md5, WithoutAUsableToolTheFieldStaysZeroAndAnErrorIsLogged) {
    // No tool, a tool that prints something other than a digest, and one that fails.
    struct {
        const char *script;
        const char *why;
    } cases[] = {
        {"", "no md5sum on the PATH"},
        {"#!/bin/sh\necho hello\n", "output that is no digest"},
        {"#!/bin/sh\necho d41d8cd98f00b204e9800998ecf8427e\nexit 1\n", "a failed run"},
        {"#!/bin/sh\necho D41D8CD98F00B204E9800998ECF8427E\n", "upper-case digits"},
    };
    // The failed run prints the correct digest of the empty file used here, and the last script
    // prints the same digits in capitals, so nothing but the exit status and the letter case can
    // cause those two refusals.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        kvx_test::syslog_clear();
        // A new directory per case keeps the previous script from being found again.
        const std::string dir = kvx_test::scratch_dir();
        if (*c.script != '\0') write_host(dir + "/md5sum", c.script, 0755);
        pkftp_fd fd(file_with({}));
        char out[PKFTP_CHKSUM_FIELD];
        std::memset(out, 'Z', sizeof out);
        {
            // Passing true keeps the system's md5sum out of reach; otherwise the case with an
            // empty directory would succeed. The enclosing block ends the override before the
            // checks.
            path_override path(dir, true);
            EXPECT_EQ(-1, pkftp_md5sum(fd.get(), out));
        }
        EXPECT_EQ(bytes(sizeof out, 0), bytes(out, out + sizeof out));
        EXPECT_EQ(1u, log_count("md5sum failed"));
    }
}

TEST(PkftpPaths, FieldsThatFillTheirWidthAreRefusedNotCut) {
    // The zero at index 6 ends the text, so the x behind it is ignored.
    char field[8] = {'/', 't', 'm', 'p', '/', 'a', 0, 'x'};
    EXPECT_EQ("/tmp/a", pkftp_field_text(field, sizeof field).value_or("?"));
    // Now the eight bytes are letters and no zero ends the text.
    std::memset(field, 'a', sizeof field);
    EXPECT_FALSE(pkftp_field_text(field, sizeof field));
}

TEST(PkftpPaths, OnlyPlainPathsBelowTmpPkftpAreDestinations) {
    // Dots are judged by whole segments: ..c and ... are ordinary names, while . and .. are
    // refused. The root must match as a whole segment too, so PKFTPx does not pass, and the root
    // alone leaves nothing below it.
    struct {
        const char *path;
        const char *below;  // null: refused
    } cases[] = {
        {"/tmp/PKFTP/a", "a"},
        {"/tmp/PKFTP/imgupd_qv/linux/vmlinux.UBoot", "imgupd_qv/linux/vmlinux.UBoot"},
        {"/tmp/PKFTP/a.b/..c/...", "a.b/..c/..."},
        {"/tmp/a", nullptr},
        {"/tmp/victim", nullptr},
        {"/tmp/KVX_FW.tar.gz", nullptr},
        {"/tmp/skmd/x", nullptr},
        {"/tmp/PKFTPx/a", nullptr},
        {"/tmp/PKFTP", nullptr},
        {"/tmp/PKFTP/", nullptr},
        {"/tmp", nullptr},
        {"/tmp/", nullptr},
        {"/tmpx/a", nullptr},
        {"/var/tmp/PKFTP/a", nullptr},
        {"tmp/PKFTP/a", nullptr},
        {"", nullptr},
        {"/tmp/PKFTP/a/", nullptr},
        {"/tmp/PKFTP//a", nullptr},
        {"/tmp/PKFTP/./a", nullptr},
        {"/tmp/PKFTP/a/..", nullptr},
        {"/tmp/PKFTP/../PKFTP/a", nullptr},
        {"/tmp/PKFTP/a\tb", nullptr},
        {"/tmp/PKFTP/a\x7f", nullptr},
    };
    for (const auto &c : cases) {
        const auto got = pkftp_below_root(c.path);
        // Null has to be sorted out first, because comparing a null pointer with a string is
        // undefined.
        if (c.below == nullptr) {
            EXPECT_FALSE(got) << c.path;
        } else {
            EXPECT_EQ(c.below, got.value_or("?")) << c.path;
        }
    }
}

// The staging directory is made root's own, 0700, whatever stood at its name: another user's
// entry or a directory others may write is renamed aside (untouched), root's own non-directory
// removed; a plain directory of this user is kept.
TEST(PkftpPaths, TheStagingDirectoryIsMadeAPlainDirectoryOfItsOwn) {
    kvx_openlog("pkftp_test", KVX_LOG_OPTIONS, LOG_USER);
    kvx_test::board_mkdir("/tmp");
    const std::string dir = kvx_test::board("/tmp/PKFTP");
    const std::string outside = kvx_test::scratch_dir();
    ASSERT_EQ(0, pkftp_staging_dir());
    EXPECT_EQ(0700, mode_of(dir));
    // The directory is passed as $0 and quoted, with the pattern left outside the quotes so that
    // it expands. With no match ls prints nothing to the pipe and wc still answers 0.
    const auto aside_count = [] {
        return kvx_test::run({"/bin/sh", "-c", "ls -d \"$0\"/PKFTP.aside.* 2>/dev/null | wc -l",
                              kvx_test::board("/tmp")}).out;
    };
    struct {
        const char *what;
        // A failed ASSERT inside one of these functions returns from that function alone, not from
        // the test. The ownership changes need root. The last case adds a chmod because the umask
        // may strip the group's write bit from mkdir.
        std::function<void()> plant;
        bool aside;
    } cases[] = {
        {"another user's link", [&] { ASSERT_EQ(0, symlink(outside.c_str(), dir.c_str())); ASSERT_EQ(0, lchown(dir.c_str(), 1001, 1001)); }, true},
        {"root's link", [&] { ASSERT_EQ(0, symlink(outside.c_str(), dir.c_str())); }, false},
        {"root's file", [&] { kvx_test::board_write("/tmp/PKFTP", ""); }, false},
        {"another user's file", [&] { kvx_test::board_write("/tmp/PKFTP", "theirs"); ASSERT_EQ(0, chown(dir.c_str(), 1001, 1001)); }, true},
        {"a directory of another user", [&] { ASSERT_EQ(0, mkdir(dir.c_str(), 0700)); ASSERT_EQ(0, chown(dir.c_str(), 1001, 1001)); }, true},
        {"a directory its group may write", [&] { ASSERT_EQ(0, mkdir(dir.c_str(), 0770)); ASSERT_EQ(0, chmod(dir.c_str(), 0770)); }, true},
    };
    // Entries set aside stay there between cases, so the count is a running total: 1, 1, 1, 2, 3,
    // 4.
    int asides = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Given a link, rm removes the link itself and leaves the directory it points to.
        kvx_test::run({"/bin/rm", "-rf", dir});
        c.plant();
        ASSERT_EQ(0, pkftp_staging_dir());
        EXPECT_EQ(0700, mode_of(dir));
        if (c.aside) ++asides;
        EXPECT_EQ(std::to_string(asides) + "\n", aside_count());
    }
    // Mode 0755 gives write permission to the owner alone, so the directory is accepted as it
    // stands and its mode is not tightened to 0700.
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    EXPECT_EQ(0, pkftp_staging_dir());
    EXPECT_EQ(0755, mode_of(dir)) << "a plain directory of its own is kept";
}

}  // namespace
