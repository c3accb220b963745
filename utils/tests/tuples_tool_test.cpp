/*
 * Runs the built tuples tool as a child process against a small file of key and value lines, and
 * checks its exit status, its two output streams and what it leaves in the file. The tables hold
 * rows of tool_case, which check() runs one by one, writing the file afresh each time so that no
 * row sees what another left in it. Length limits are tested in pairs, at the last accepted length
 * and one character past it.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "tests/harness/kvx_testsupport.h"

namespace {

const std::string kUsage =
    "usage: tuples -s|-S|-g|-t|-u -k <key-name> -f <file-name> [-v <val-name>]\n";
// The same file that the rows call t.conf: the child inherits the directory set in SetUp.
constexpr const char *kFile = "/etc/t.conf";

// The content pointers are not owned, so strings behind them must outlive the check. In after,
// nullptr means unchanged, while "" means the file exists and is empty.
struct tool_case {
    const char *name;
    std::vector<std::string> args;
    const char *before;  // content of t.conf, nullptr: no file
    int exit;
    std::string out;
    std::string err;    // exact standard error
    const char *after;  // nullptr: the same as before
};

class TuplesTool : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_test::board_mkdir("/tmp");
        kvx_test::board_mkdir("/etc");
        // Relative names keep every file argument short, whatever the board root.
        ASSERT_EQ(0, chdir(kvx_test::board("/etc").c_str()));
    }

    void check(const tool_case &c) {
        // Removed first, so that a row with a null before really starts without the file.
        unlink(kvx_test::board(kFile).c_str());
        if (c.before != nullptr) kvx_test::board_write(kFile, c.before);
        std::vector<std::string> argv{kvx_test::bin("tuples")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = kvx_test::run(argv);
        EXPECT_EQ(c.exit, r.exit_code()) << c.name;
        EXPECT_EQ(c.out, r.out) << c.name;
        EXPECT_EQ(c.err, r.err) << c.name;
        // With both pointers null the file must still be missing afterwards: a failed or read-only
        // action may not create it.
        const char *after = c.after != nullptr ? c.after : c.before;
        EXPECT_EQ(after != nullptr ? after : "<missing>",
                  kvx_test::board_read(kFile).value_or("<missing>"))
            << c.name;
    }
};

// Actions run in a fixed order, whatever the order of the options: "-t -g" prints the value before
// the test result, and "-g ... -S" stores x first and then reads x back. A failing action ends the
// run, so "-s -u" on a missing key never prints the unset line.
TEST_F(TuplesTool, Actions) {
    // Keys match without regard to case, and a set rewrites the key as given: "-s -k B -v 3" turns
    // "b 2" into "B 3".
    const tool_case cases[] = {
        {"-s of a missing key fails and changes nothing", {"-s", "-k", "a", "-v", "1", "-f", "t.conf"},
         "b 2\n", 255, "Set=1, key a val 1 file t.conf\n", "", nullptr},
        {"-S appends", {"-S", "-k", "a", "-v", "1", "-f", "t.conf"}, "b 2\n", 0,
         "Setforce=1, key a val 1 file t.conf\n", "", "b 2\na 1\n"},
        {"-s changes a present key", {"-s", "-k", "B", "-v", "3", "-f", "t.conf"}, "b 2\n", 0,
         "Set=1, key B val 3 file t.conf\n", "", "B 3\n"},
        {"-u of a missing key succeeds", {"-u", "-k", "a", "-f", "t.conf"}, "b 2\n", 0,
         "unset=1, key a file t.conf\nKey a deleted\n", "", nullptr},
        {"-u removes", {"-u", "-k", "b", "-f", "t.conf"}, "b 2\nc 3\n", 0,
         "unset=1, key b file t.conf\nKey b deleted\n", "", "c 3\n"},
        {"-g and -t of a present key", {"-t", "-g", "-k", "b", "-f", "t.conf"}, "b 2\n", 0,
         "Value of key b is 2\ntest=1, key b file t.conf\nKey present\n", "", nullptr},
        {"-t of a missing key", {"-t", "-k", "a", "-f", "t.conf"}, "b 2\n", 255,
         "test=1, key a file t.conf\nKey not present\n", "", nullptr},
        {"-g of a missing key fails silently", {"-g", "-k", "a", "-f", "t.conf"}, "b 2\n", 255, "",
         "", nullptr},
        {"-g of a missing file", {"-g", "-k", "a", "-f", "t.conf"}, nullptr, 255, "", "", nullptr},
        {"-s without -v prints the usage and goes on", {"-s", "-g", "-k", "b", "-f", "t.conf"},
         "b 2\n", 0, "Value of key b is 2\n", kUsage, nullptr},
        {"-h alone", {"-h"}, nullptr, 0, "", kUsage, nullptr},
        {"no action", {"-k", "b", "-f", "t.conf"}, "b 2\n", 0, "", "", nullptr},
        {"a line with the key alone is set, then removed",
         {"-s", "-u", "-k", "a", "-v", "1", "-f", "t.conf"}, "a\n", 0, "Set=1, key a val 1 file t.conf\nunset=1, key a file t.conf\nKey a deleted\n",
         "", ""},
        {"a failing action ends the tool", {"-s", "-u", "-k", "x", "-v", "1", "-f", "t.conf"},
         "a 1\n", 255, "Set=1, key x val 1 file t.conf\n", "", nullptr},
        {"second -k, -f and -v: the first counts",
         {"-g", "-k", "b", "-k", "c", "-f", "t.conf", "-f", "o.conf", "-S", "-v", "x", "-v", "y"},
         "b 2\n", 0, "Setforce=1, key b val x file t.conf\nValue of key b is x\n",
         "You can specify only one key at a time\n" + kUsage +
             "You can specify only on file name\n" + kUsage +
             "You can only specify one value at a time\n" + kUsage,
         "b x\n"},
        {"a platform failure shows its cause", {"-S", "-k", "a", "-v", "1", "-f", "nodir/t.conf"},
         nullptr, 255, "Setforce=1, key a val 1 file nodir/t.conf\n",
         "Error cause :: No such file or directory\n", nullptr},
        {"a value with a blank is refused", {"-S", "-k", "a", "-v", "1 2", "-f", "t.conf"}, "b 2\n",
         255, "Setforce=1, key a val 1 2 file t.conf\n", "", nullptr},
    };
    for (const auto &c : cases) check(c);
}

// A refused argument leaves standard output empty, without even the Setforce line, and the file
// unchanged: lengths are checked before any action starts.
TEST_F(TuplesTool, OverlongArgumentsAreRefusedNeverCut) {
    const std::string name99(99, 'f'), name100(100, 'f');
    const std::string key79(79, 'k'), key80(80, 'k');
    const std::string val79(79, 'v'), val80(80, 'v');
    // A named string, because the last row keeps only its c_str(), which must stay valid through
    // the loop.
    const std::string with79 = "b 2\n" + key79 + " " + val79 + "\n";
    const tool_case cases[] = {
        {"file name of 100", {"-S", "-k", "a", "-v", "1", "-f", name100}, "b 2\n", 255, "",
         "tuples: the file name is longer than 99 characters\n" + kUsage, nullptr},
        {"key of 80", {"-S", "-k", key80, "-v", "1", "-f", "t.conf"}, "b 2\n", 255, "",
         "tuples: the key is longer than 79 characters\n" + kUsage, nullptr},
        {"value of 80", {"-S", "-k", "a", "-v", val80, "-f", "t.conf"}, "b 2\n", 255, "",
         "tuples: the value is longer than 79 characters\n" + kUsage, nullptr},
        {"key and value of 79", {"-S", "-k", key79, "-v", val79, "-f", "t.conf"}, "b 2\n", 0,
         "Setforce=1, key " + key79 + " val " + val79 + " file t.conf\n", "",
         with79.c_str()},
    };
    for (const auto &c : cases) check(c);

    // Run outside the table because check() looks only at t.conf, and this case writes a file with
    // a 99-character name. The file does not exist before, so it also shows that -S creates it.
    auto r = kvx_test::run({kvx_test::bin("tuples"), "-S", "-k", "a", "-v", "1", "-f", name99});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    EXPECT_EQ("a 1\n", kvx_test::board_read("/etc/" + name99).value_or(""));
}

// The value of big is 511 + 1 = 512 characters and cannot be read; the one of 511 can. The long
// line comes first, so the second read also shows that it does not hide later keys. The file is
// written directly, since the tool refuses values over 79 characters.
TEST_F(TuplesTool, ValuesOver511CharactersCannotBeRead) {
    const std::string v511(511, 'x');
    kvx_test::board_write(kFile, "big " + v511 + "x\nok " + v511 + "\n");
    auto r = kvx_test::run({kvx_test::bin("tuples"), "-g", "-k", "big", "-f", "t.conf"});
    EXPECT_EQ(255, r.exit_code());
    r = kvx_test::run({kvx_test::bin("tuples"), "-g", "-k", "ok", "-f", "t.conf"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Value of key ok is " + v511 + "\n", r.out);
}

// Not a table row, because getopt's message starts with the program's path and check() compares
// standard error exactly.
TEST_F(TuplesTool, UnknownOptionIsReportedAndIgnored) {
    kvx_test::board_write(kFile, "b 2\n");
    auto r = kvx_test::run({kvx_test::bin("tuples"), "-x", "-g", "-k", "b", "-f", "t.conf"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Value of key b is 2\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("invalid option -- 'x'")) << r.err;
}

}  // namespace
