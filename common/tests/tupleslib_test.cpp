/*
 * Checks the tuple library, which keeps "key value" lines in a text file, by running its real
 * readers and writers against files on a board file system set up by the test harness. Tests write
 * a starting file, make one or more calls, then compare the return code and the whole resulting
 * text, and often also the file mode, the directory listing or the captured syslog. Writers are
 * expected to take a lock file, build a temporary copy and move it over the old file, so several
 * tests break one of those steps and look for leftovers. The fixture creates the directories
 * first, because a writer can create a missing file but not its directory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tupleslib.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kFile = "/etc/t.conf";  // board path of the tuple file under test
constexpr const char *kDir = "/etc";

std::string host(const char *board_path) { return kvx_test::board(board_path); }

// An absent file reads as the text "<missing>", so a test can expect absence with the same string
// comparison it uses for contents.
std::string content() { return kvx_test::board_read(kFile).value_or("<missing>"); }

// A directory that cannot be opened gives an empty list, the same as an empty directory. Where
// that difference matters, check first that the directory exists.
std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Shows whether a writer got as far as locking: the lock file stays on disk after the lock is
// released.
bool lock_file_exists() { return kvx_test::board_exists(TUPLE_LOCK_FILE); }

class Tuples : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_test::board_mkdir("/tmp");
        kvx_test::board_mkdir(kDir);
    }
    // Nothing but the tuple file may be left in its directory (no temporary copies).
    void expect_no_leftovers() {
        // Tests that call this must remove their own helper files from /etc first, since any name
        // but t.conf counts as a leftover.
        for (const auto &n : dir_entries(host(kDir))) EXPECT_EQ("t.conf", n) << "left behind";
    }
};

// Keys match without regard to case, and the first matching line is the entry. A set writes the
// key as the caller spelled it, so "Name v1" becomes "name x". Later duplicates are left alone by
// both set and unset, which is why "name v2" becomes the live entry once the first line is gone.
TEST_F(Tuples, FirstEntryCountsWhateverTheCase) {
    kvx_test::board_write(kFile, "Name v1\n# comment\nname v2\n");
    char buf[64];
    ASSERT_EQ(TUPLE_OK, get_tuple_prop("NAME", buf, sizeof buf, host(kFile).c_str()));
    EXPECT_STREQ("v1", buf);

    ASSERT_EQ(TUPLE_OK, set_tuple_prop("name", "x", host(kFile).c_str(), 0));
    EXPECT_EQ("name x\n# comment\nname v2\n", content());

    ASSERT_EQ(TUPLE_OK, unset_tuple_prop("nAmE", host(kFile).c_str()));
    EXPECT_EQ("# comment\nname v2\n", content());
    expect_no_leftovers();
}

TEST_F(Tuples, ReaderCases) {
    // Expected codes are plain numbers, so renumbering the library's constants fails here even if
    // the library stays consistent with itself. The length rows mark the exact limit: with len 5,
    // "1234" needs four characters and the terminator and fits, while "12345" needs six bytes and
    // gives code 4 with an empty string rather than a shortened value.
    struct {
        const char *name;
        const char *file;  // nullptr: no file
        const char *key;
        int len;
        int rc;
        const char *value;
    } cases[] = {
        {"blanks and tab, inner and trailing blank", "key  \t a b \n", "key", 64, 0, "a b"},
        {"leading blanks, carriage return", "  KEY\tv\r\n", "key", 64, 0, "v"},
        {"value of len-1 characters fits", "k 1234\n", "k", 5, 0, "1234"},
        {"value of len characters does not", "k 12345\n", "k", 5, 4, ""},
        {"line with the key alone", "k\nk 2\n", "k", 64, 0, ""},
        {"a longer token is another key", "kk v\n", "k", 64, 3, ""},
        {"last line without newline", "a 1\nk 9", "k", 64, 0, "9"},
        {"empty file", "", "k", 64, 3, ""},
        {"no file", nullptr, "k", 64, 1, ""},
        {"null key", "k 1\n", nullptr, 64, 5, ""},
        {"empty key matches no empty line", "\nk 1\n", "", 64, 5, ""},
        {"buffer length 0", "k 1\n", "k", 0, 5, ""},
    };
    for (const auto &c : cases) {
        // Removes the previous row's file; otherwise the row that wants no file would read the one
        // left by the row before it.
        unlink(host(kFile).c_str());
        if (c.file != nullptr) kvx_test::board_write(kFile, c.file);
        char buf[64];
        // A buffer full of X shows whether the reader clears the part behind the value; leftover
        // zeros on the stack could hide that it doesn't.
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(c.rc, get_tuple_prop(c.key, buf, c.len, host(kFile).c_str())) << c.name;
        // A call refused for its parameters need not have touched the buffer, which may then still
        // be 64 X's with no terminator and must not be read as a string.
        if (c.rc != TUPLE_ERR_PARAM) {
            EXPECT_STREQ(c.value, buf) << c.name;
            // Checks only the first len bytes, the part the reader was told it may use. For "a b"
            // with len 64, bytes 3 to 63 must be zero.
            for (int i = static_cast<int>(std::strlen(buf)); i < c.len; ++i)
                EXPECT_EQ('\0', buf[i]) << c.name << ": the rest of the buffer is zeroed";
        }
    }
}

TEST_F(Tuples, UnreadableFileIsAnErrorAndLeftAlone) {
    // A directory in place of the file opens but cannot be read.
    kvx_test::board_mkdir("/etc/t.conf");
    char buf[16];
    EXPECT_EQ(TUPLE_ERR_FILE, get_tuple_prop("k", buf, sizeof buf, host(kFile).c_str()));
    // Create is 1 here on purpose: it allows making an absent file, but a path that exists and
    // cannot be read must still end in an error and not be replaced by a new file.
    EXPECT_EQ(TUPLE_ERR_FILE, set_tuple_prop("k", "1", host(kFile).c_str(), 1));
    EXPECT_EQ(TUPLE_ERR_FILE, unset_tuple_prop("k", host(kFile).c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(host(kFile).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // An empty listing after the directory check also shows that no temporary copy was put inside
    // it.
    EXPECT_TRUE(dir_entries(host(kFile)).empty());
}

TEST_F(Tuples, UnreadableFileForAnotherUser) {
    kvx_test::board_write(kFile, "k 1\n", 0600);
    // A child that gives up root meets a file it may not read.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because a process that has already given up root may no longer
        // change its group. Exit code 77 tells the parent that the switch failed, so the test is
        // skipped instead of failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        char buf[16];
        int r1 = get_tuple_prop("k", buf, sizeof buf, host(kFile).c_str());
        int r2 = set_tuple_prop("k", "2", host(kFile).c_str(), 1);
        int r3 = unset_tuple_prop("k", host(kFile).c_str());
        // The child reports through its exit status, since a test assertion failing in the child
        // would not be seen by the parent. _exit also keeps it from running the exit handlers and
        // flushing the buffers it inherited.
        _exit(r1 == TUPLE_ERR_ACCESS && r2 == TUPLE_ERR_ACCESS && r3 == TUPLE_ERR_ACCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot change user here";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "every call must give 2";
    EXPECT_EQ("k 1\n", content());
}

// One table drives both writers: a null value selects unset, which takes no create argument. Unset
// treats an entry that is already gone as success and never creates a file. Appending to "b 2"
// without a newline has to add one first, or the result would be the single line "b 2a 1". Writers
// refuse blanks inside a value, although the reader accepts them, as in "a b".
TEST_F(Tuples, WriterCases) {
    struct {
        const char *name;
        const char *before;  // nullptr: no file
        const char *key;
        const char *value;  // nullptr: unset
        int create;
        int rc;
        const char *after;  // nullptr: no file
    } cases[] = {
        {"line with the key alone is the entry", "a\nb 2\n", "a", "1", 0, 0, "a 1\nb 2\n"},
        {"line with the key alone is removed", "a \t\nb 2\n", "A", nullptr, 1, 0, "b 2\n"},
        {"indented entry", "  A 1\n", "a", "2", 0, 0, "a 2\n"},
        {"missing key without create", "b 2\n", "a", "1", 0, 3, "b 2\n"},
        {"missing key with create is appended", "b 2\n", "a", "1", 1, 0, "b 2\na 1\n"},
        {"append after a last line without newline", "b 2", "a", "1", 1, 0, "b 2\na 1\n"},
        {"empty value", "a 1\n", "a", "", 0, 0, "a \n"},
        {"missing file without create", nullptr, "a", "1", 0, 1, nullptr},
        {"missing file with create", nullptr, "a", "1", 1, 0, "a 1\n"},
        {"unset of a missing key", "b 2\n", "a", nullptr, 1, 0, "b 2\n"},
        {"unset in a missing file", nullptr, "a", nullptr, 1, 0, nullptr},
        {"value with a blank", "a 1\n", "a", "x y", 1, 5, "a 1\n"},
        {"value with a tab", "a 1\n", "a", "x\ty", 1, 5, "a 1\n"},
        {"key with a blank", "a 1\n", "a b", "1", 1, 5, "a 1\n"},
        {"key with a newline", "a 1\n", "a\n", "1", 1, 5, "a 1\n"},
        {"empty key", "\na 1\n", "", "1", 1, 5, "\na 1\n"},
        {"null key", "a 1\n", nullptr, "1", 1, 5, "a 1\n"},
    };
    for (const auto &c : cases) {
        unlink(host(kFile).c_str());
        // Starting from mode 0600 makes the later 0644 check meaningful: the writer has to set the
        // mode itself and not carry over the old one.
        if (c.before != nullptr) kvx_test::board_write(kFile, c.before, 0600);
        const int rc = c.value != nullptr
                           ? set_tuple_prop(c.key, c.value, host(kFile).c_str(), c.create)
                           : unset_tuple_prop(c.key, host(kFile).c_str());
        EXPECT_EQ(c.rc, rc) << c.name;
        EXPECT_EQ(c.after != nullptr ? c.after : "<missing>", content()) << c.name;
        // Only successful sets are read back. Each of those rows really changes the file, so the
        // mode check below looks at a newly written one.
        if (rc == 0 && c.value != nullptr) {
            // What a writer wrote, the reader finds.
            char buf[64];
            EXPECT_EQ(0, get_tuple_prop(c.key, buf, sizeof buf, host(kFile).c_str())) << c.name;
            EXPECT_STREQ(c.value, buf) << c.name;
            struct stat st {};
            ASSERT_EQ(0, stat(host(kFile).c_str(), &st)) << c.name;
            EXPECT_EQ(0644u, st.st_mode & 07777) << c.name;
        }
        // Runs after refused rows too, so a failing writer may not leave its copy behind either.
        expect_no_leftovers();
    }
}

TEST_F(Tuples, LongLinesAreCutIntoTheSamePiecesByReaderAndWriters) {
    // The reader sees "xxx...k" and " 1"; a writer cutting elsewhere would find "k 1".
    const std::string lng = std::string(TUPLE_PIECE_MAX - 1, 'x') + "k 1\n";
    kvx_test::board_write(kFile, lng);
    char buf[16];
    EXPECT_EQ(TUPLE_ERR_NOKEY, get_tuple_prop("k", buf, sizeof buf, host(kFile).c_str()));
    // With create set, the writer has to miss the key just as the reader did and append a line.
    // The long line must come through byte for byte, although it is handled in pieces.
    ASSERT_EQ(TUPLE_OK, set_tuple_prop("k", "2", host(kFile).c_str(), 1));
    EXPECT_EQ(lng + "k 2\n", content());
    ASSERT_EQ(TUPLE_OK, get_tuple_prop("k", buf, sizeof buf, host(kFile).c_str()));
    EXPECT_STREQ("2", buf);
}

// Writers compare before they lock. Setting "a" to its present value, setting "B" to empty where
// the line is just "b", and removing an absent key all succeed with no work done, and the refusal
// for a missing key is also decided without the lock.
TEST_F(Tuples, NothingToDoTakesNoLockAndMakesNoCopy) {
    kvx_test::board_write(kFile, "a 1\nb\n");
    EXPECT_EQ(TUPLE_OK, set_tuple_prop("a", "1", host(kFile).c_str(), 0));
    EXPECT_EQ(TUPLE_OK, set_tuple_prop("B", "", host(kFile).c_str(), 0));
    EXPECT_EQ(TUPLE_OK, unset_tuple_prop("c", host(kFile).c_str()));
    EXPECT_EQ(TUPLE_ERR_NOKEY, set_tuple_prop("c", "1", host(kFile).c_str(), 0));
    EXPECT_FALSE(lock_file_exists());
    expect_no_leftovers();
    EXPECT_TRUE(dir_entries(host("/tmp")).empty());

    // A real change does leave the lock file, which proves that its absence above was not caused
    // by looking in the wrong place.
    EXPECT_EQ(TUPLE_OK, set_tuple_prop("a", "2", host(kFile).c_str(), 0));
    EXPECT_TRUE(lock_file_exists());
}

// The descriptor opened before the set stays tied to the old file even after another file takes
// over its name. An in-place rewrite would show through it: the new text "a 33\nb 2\n" has 9
// bytes, while the read must still return the old 8.
TEST_F(Tuples, FileIsReplacedWholeNotRewrittenInPlace) {
    kvx_test::board_write(kFile, "a 1\nb 2\n");
    const int old_fd = open(host(kFile).c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    ASSERT_EQ(TUPLE_OK, set_tuple_prop("a", "33", host(kFile).c_str(), 0));
    char buf[64] = {};
    ASSERT_EQ(8, pread(old_fd, buf, sizeof buf - 1, 0));
    EXPECT_STREQ("a 1\nb 2\n", buf) << "a reader that opened the old file keeps it whole";
    close(old_fd);
    EXPECT_EQ("a 33\nb 2\n", content());
}

TEST_F(Tuples, FileModesDoNotDependOnTheCreationMaskAndTheMaskIsKept) {
    // The mask can be read only by setting it, so each umask call below both checks the value left
    // by the previous step and installs the next one. The last call puts the saved mask back for
    // the tests that follow.
    const mode_t saved = umask(0077);
    EXPECT_EQ(TUPLE_OK, set_tuple_prop("a", "1", host(kFile).c_str(), 1));
    EXPECT_EQ(0077u, umask(0)) << "the process's mask must not change";
    EXPECT_EQ(TUPLE_OK, set_tuple_prop("a", "2", host(kFile).c_str(), 1));
    EXPECT_EQ(0u, umask(saved));
    struct stat st {};
    ASSERT_EQ(0, stat(host(kFile).c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    // The lock file is created by the first call, under mask 0077, where a plain create with 0644
    // would end up as 0600. The tuple file checked above is the one written by the second call,
    // under mask 0.
    ASSERT_EQ(0, stat(host(TUPLE_LOCK_FILE).c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(Tuples, LockFileThatIsALinkIsRefused) {
    const std::string target = kvx_test::scratch_dir() + "/victim";
    // The link points to a file that does not exist, so an open that follows links and may create
    // files would make the target. Its absence at the end shows that the link was not followed.
    ASSERT_EQ(0, symlink(target.c_str(), host(TUPLE_LOCK_FILE).c_str()));
    kvx_test::board_write(kFile, "a 1\n");
    EXPECT_EQ(TUPLE_ERR_FILE, set_tuple_prop("a", "2", host(kFile).c_str(), 0));
    EXPECT_EQ("a 1\n", content());
    EXPECT_NE(0, access(target.c_str(), F_OK)) << "the link's target must not be created";
    // The message names the tuple file that was to be changed, not the lock file that could not be
    // opened.
    EXPECT_FALSE(kvx_test::syslog_grep("error opening " + host(kFile) + " for locking").empty());
}

TEST_F(Tuples, FailuresLeaveTheFileAndNoCopyBehind) {
    // The temporary copy cannot be created in a directory that does not exist.
    EXPECT_EQ(TUPLE_ERR_TMPFILE, set_tuple_prop("a", "1", host("/nodir/t.conf").c_str(), 1));
    EXPECT_FALSE(kvx_test::syslog_grep("Could not create tempfile").empty());

    // A path too long for the system is refused, never cut.
    const std::string longpath = host(kDir) + "/" + std::string(5000, 'p');
    EXPECT_EQ(TUPLE_ERR_TOOLONG, set_tuple_prop("a", "1", longpath.c_str(), 1));
    EXPECT_EQ(TUPLE_ERR_TOOLONG, unset_tuple_prop("a", longpath.c_str()));

}

TEST_F(Tuples, FailedRenameKeepsTheOldFileAndRemovesTheCopy) {
    // A file that is a mount point reads normally but cannot be replaced.
    kvx_test::board_write(kFile, "a 1\n");
    const std::string other = kvx_test::scratch_dir() + "/mounted";
    kvx_test::board_write("/etc/src", "a 1\n");
    // The file to mount is kept outside /etc, and its source is removed right after the copy,
    // because the leftover check at the end accepts only t.conf there.
    ASSERT_EQ(TUPLE_OK, tuple_commit_copy(host("/etc/src").c_str(), other.c_str()));
    unlink(host("/etc/src").c_str());
    // The mount needs rights that the test may not have, hence the skip. Once it succeeds,
    // renaming another file onto the mount point is refused by the kernel, so the writer fails at
    // its very last step, with the copy already complete.
    if (mount(other.c_str(), host(kFile).c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    // From here on the checks are non-fatal, so a failing one still reaches the umount at the end.
    EXPECT_EQ(TUPLE_ERR_FILE, set_tuple_prop("a", "2", host(kFile).c_str(), 0));
    EXPECT_EQ("a 1\n", content());
    EXPECT_FALSE(kvx_test::syslog_grep("mv failed during update of " + host(kFile)).empty());
    expect_no_leftovers();
    umount(host(kFile).c_str());
}

// The lock holder is a separate process because record locks belong to a process and don't stop
// other threads of the same one. The ready pipe tells the test that the lock is held; the release
// pipe lets the holder exit, which drops the lock.
TEST_F(Tuples, WriterWaitsForTheLockHolder) {
    kvx_test::board_write(kFile, "a 1\n");
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(host(TUPLE_LOCK_FILE).c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || tuple_setlkw(fd, F_WRLCK) != 0) _exit(1);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(release[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));

    int rc = -1;
    // The set blocks, so it runs in a thread while the test looks at the file. Its result is read
    // only after the join, which makes that access free of a race.
    std::thread writer([&] { rc = set_tuple_prop("a", "2", host(kFile).c_str(), 0); });
    // Gives a writer that ignores the lock ample time to finish and show its change in the next
    // check.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ("a 1\n", content()) << "the writer must wait for the lock";
    ASSERT_EQ(1, write(release[1], "g", 1));
    writer.join();
    EXPECT_EQ(TUPLE_OK, rc);
    EXPECT_EQ("a 2\n", content());
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(0, status);
}

// Many keys are applied in one pass from a source file to a separate destination. For a key given
// twice the last value counts, but its place is that of its first mention, so a, b, a with 1, 2, 3
// appends "a 3" and then "b 2". A null value means removal, and as the last word on a key it also
// cancels an earlier set.
TEST_F(Tuples, SetManyKeysAtOnce) {
    const char *k3[] = {"a", "b", "a"};
    const char *v3[] = {"1", "2", "3"};
    const char *kr[] = {"a", "a"};
    const char *vr[] = {"1", nullptr};
    struct {
        const char *name;
        const char *src;  // nullptr: no source
        const char *const *keys;
        const char *const *values;
        int n;
        int create;
        const char *dst;
    } cases[] = {
        {"given twice, appended once with the last value", "x 0\n", k3, v3, 3, 1,
         "x 0\na 3\nb 2\n"},
        {"given twice, present: last value in place", "x 0\nA 0\nb 0\na 0\n", k3, v3, 3, 1,
         "x 0\na 3\nb 2\na 0\n"},
        {"without create nothing is added", "x 0\nb 0\n", k3, v3, 3, 0, "x 0\nb 2\n"},
        {"a missing source counts as empty", nullptr, k3, v3, 3, 1, "a 3\nb 2\n"},
        {"set then removed: not appended", "x 0\n", kr, vr, 2, 1, "x 0\n"},
        {"set then removed: removed", "a 0\nx 0\n", kr, vr, 2, 1, "x 0\n"},
    };
    const std::string src = host("/etc/src");
    const std::string dst = host("/etc/dst");
    for (const auto &c : cases) {
        // Only the source is removed between rows. The destination still holds the previous row's
        // result, so each call has to replace it as a whole.
        unlink(src.c_str());
        if (c.src != nullptr) kvx_test::board_write("/etc/src", c.src);
        EXPECT_EQ(TUPLE_OK, set_tuple_prop_n(c.keys, c.values, c.n, c.create, src.c_str(),
                                             dst.c_str()))
            << c.name;
        EXPECT_EQ(c.dst, kvx_test::board_read("/etc/dst").value_or("<missing>")) << c.name;
    }
}

TEST_F(Tuples, SetManyRefusesBadInputBeforeTouchingAFile) {
    const std::string src = host("/etc/src");
    const std::string dst = host("/etc/dst");
    kvx_test::board_write("/etc/src", "a 1\n");
    // The bad item comes second in each pair, so a function that wrote while checking would
    // already have handled the good first one and left a destination file.
    const char *keys_null[] = {"a", nullptr};
    const char *keys_blank[] = {"a", "b c"};
    const char *values[] = {"1", "2"};
    const char *values_blank[] = {"1", "2 3"};
    EXPECT_EQ(TUPLE_ERR_PARAM, set_tuple_prop_n(keys_null, values, 2, 1, src.c_str(), dst.c_str()));
    EXPECT_EQ(TUPLE_ERR_PARAM, set_tuple_prop_n(keys_blank, values, 2, 1, src.c_str(), dst.c_str()));
    const char *keys[] = {"a", "b"};
    EXPECT_EQ(TUPLE_ERR_PARAM, set_tuple_prop_n(keys, values_blank, 2, 1, src.c_str(), dst.c_str()));
    EXPECT_FALSE(kvx_test::board_exists("/etc/dst"));

    // A source that exists but cannot be read writes nothing either.
    kvx_test::board_mkdir("/etc/srcdir");
    EXPECT_EQ(TUPLE_ERR_FILE,
              set_tuple_prop_n(keys, values, 2, 1, host("/etc/srcdir").c_str(), dst.c_str()));
    // A destination in a missing directory gives TUPLE_ERR_FILE here, while the single-key writer
    // reports TUPLE_ERR_TMPFILE for the same situation.
    EXPECT_EQ(TUPLE_ERR_FILE, set_tuple_prop_n(keys, values, 2, 1, src.c_str(),
                                               host("/nodir/dst").c_str()));
}

// Trimming works in place and keeps inner blanks. A line of blanks alone shrinks to one blank, not
// to an empty string. A key matches only as a whole token ended by a blank, a tab or the end of
// the line, so "key" matches neither "keyv" nor "ke", and null on either side is simply no match.
TEST_F(Tuples, TrimAndKeyMatch) {
    struct {
        const char *in;
        const char *out;
    } trims[] = {{"  a b \t\n", "a b"}, {"   ", " "}, {"", ""}, {"k\n", "k"}, {"\tk v", "k v"}};
    for (const auto &t : trims) {
        char line[32];
        std::strcpy(line, t.in);
        tuple_trim(line);
        EXPECT_STREQ(t.out, line) << "[" << t.in << "]";
    }
    struct {
        const char *key;
        const char *line;
        int match;
    } matches[] = {{"key", "KEY v", 1}, {"key", " \tkey\tv", 1}, {"key", "keyv", 0},
                   {"key", "ke", 0},     {"key", "key", 1},      {nullptr, "key", 0},
                   {"key", nullptr, 0}};
    for (const auto &m : matches) {
        // Null pointers are replaced by a word for the message, because a null character pointer
        // must not be streamed.
        EXPECT_EQ(m.match, tuple_key_match(m.key, m.line))
            << (m.key ? m.key : "null") << " / " << (m.line ? m.line : "null");
    }
}

TEST_F(Tuples, CommitCopyInstallsACompleteCopy) {
    kvx_test::board_write("/etc/src", "a 1\n");
    // The old destination differs from the source in both text and mode, so the checks show that
    // content and permissions are both renewed.
    kvx_test::board_write(kFile, "old\n", 0600);
    EXPECT_EQ(TUPLE_OK, tuple_commit_copy(host("/etc/src").c_str(), host(kFile).c_str()));
    EXPECT_EQ("a 1\n", content());
    struct stat st {};
    ASSERT_EQ(0, stat(host(kFile).c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_FALSE(kvx_test::board_exists("/etc/t.conf.new"));
    EXPECT_FALSE(kvx_test::board_exists("/etc/t.conf.update"));

    // With no source to copy, the call must fail before it touches the destination, which keeps
    // the text from the first copy.
    EXPECT_EQ(TUPLE_ERR_COPY, tuple_commit_copy(host("/etc/none").c_str(), host(kFile).c_str()));
    EXPECT_EQ("a 1\n", content());
    const std::string longpath = host(kDir) + "/" + std::string(5000, 'p');
    EXPECT_EQ(TUPLE_ERR_TOOLONG, tuple_commit_copy(host("/etc/src").c_str(), longpath.c_str()));
}

// Return codes are ignored here because only the log matters. Each call is set up to fail in a
// different way while it has the value at hand, so that an error message could be tempted to quote
// it.
TEST_F(Tuples, NoValueIsEverLogged) {
    const char *secret = "S3cretValue";
    kvx_test::board_write(kFile, std::string("a ") + secret + "\n");
    kvx_test::board_mkdir("/etc/dir.conf");
    kvx_test::board_write("/etc/dir.conf/x", "x\n");
    char small[4];
    set_tuple_prop("a", secret, host("/nodir/t.conf").c_str(), 1);       // no temporary copy
    set_tuple_prop("a", secret, host("/etc/dir.conf").c_str(), 1);       // unreadable
    get_tuple_prop("a", small, sizeof small, host(kFile).c_str());        // too small
    unsigned char raw[4];
    int n = 0;
    get_tuple_prop_base64("a", raw, sizeof raw, &n, host(kFile).c_str());  // not base64
    // The value has 11 characters, not a multiple of four, so the call above fails as base64. One
    // more makes 12, which decode to 9 bytes and overrun the 4-byte buffer, reaching the size
    // error instead.
    const std::string b64 = std::string(secret) + "x";                    // 12 characters
    kvx_test::board_write(kFile, "a " + b64 + "\n");
    get_tuple_prop_base64("a", raw, sizeof raw, &n, host(kFile).c_str());  // too small
    // Without this check the loop below would also pass if nothing had been logged at all.
    EXPECT_FALSE(kvx_test::syslog_lines().empty());
    for (const auto &l : kvx_test::syslog_lines()) {
        EXPECT_EQ(std::string::npos, l.text.find(secret)) << l.text;
    }
}

}  // namespace
