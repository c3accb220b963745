// The skm tool run as a program against the configuration daemon's stand-in, the raw queue peer
// in vitald's place and fixtures for the files it reads; the test wait runs in process under a
// fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/kvx_base64.h"
#include "common/kvx_be.h"
#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "qvcrypt/qvcrypt.h"
#include "skmcli/skm_cli.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;
using kvx_test::board;
using kvx_test::board_read;
using kvx_test::board_write;

// The path as the tool knows it. The real file lies where board() maps it, so the tests reach it
// through board(), board_read or board_write.
constexpr const char *kConf = "/mnt/logs/etc/skm_conf";

// Every key of a tuple file.
std::map<std::string, std::string> tuples(const std::string &text) {
    // A value ends at the first blank, and a key that occurs twice keeps its last value.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string k, v;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        // Both strings outlive the loop turn. On a line with a key alone, the second extraction
        // fails at the end of the stream and leaves v untouched, so without the reset it would
        // keep the previous line's value.
        k.clear();
        v.clear();
        l >> k >> v;
        if (!k.empty()) out[k] = v;
    }
    return out;
}

// A missing file and an empty one both give an empty map; tests that must tell them apart read the
// file itself.
std::map<std::string, std::string> conf() { return tuples(board_read(kConf).value_or("")); }

// KVX_TEST_WORK must be set in the environment, since a string cannot be built from the null that
// getenv returns otherwise.
std::string journal_path() { return std::string(std::getenv("KVX_TEST_WORK")) + "/journal"; }

// Counts the copy requests that the simulated daemon wrote down. The count covers the whole
// journal, so callers compare it with an earlier count or keep a running total. A journal that
// does not exist counts as 0.
int copies_journaled() {
    std::ifstream in(journal_path());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind("copy ", 0) == 0 ? 1 : 0;
    return n;
}

// The tool with args, input on its standard input.
kvx_test::run_result run_skm(std::vector<std::string> args, std::string_view input = {}) {
    // The program path goes in front, so callers pass just the tool's own arguments.
    args.insert(args.begin(), kvx_test::bin("skmcli"));
    // UTC fixes the clock times that the status output prints, and a tool that hangs is given up
    // after 60 seconds.
    return kvx_test::run(args, {"TZ=UTC"}, input, 60s);
}

// Gives each test a board with the directories, helper programs and device answers that the tool
// looks for. The configuration daemon is not started here, because some tests need none and others
// need it silent or refusing.
class Skm : public ::testing::Test {
  protected:
    kvx_test::process cfgkeepd;

    void SetUp() override {
        kvx_test::board_mkdir("/orvane/run");
        kvx_test::board_mkdir("/mnt/logs/etc");
        kvx_test::board_mkdir("/usr/local/bin");
        kvx_test::board_mkdir("/tmp/skmd");
        // The tool looks for its helpers under /usr/local/bin. The links lead to simulated
        // programs, which take their answers from the files under /sim written below, so a test
        // changes a helper's behaviour by rewriting its file.
        ASSERT_EQ(0, symlink(kvx_test::bin("fw_printenv").c_str(),
                             board("/usr/local/bin/fw_printenv").c_str()));
        ASSERT_EQ(0, symlink(kvx_test::bin("phyquery").c_str(),
                             board("/usr/local/bin/phyquery").c_str()));
        board_write("/sim/fw_env", "serial#=SN0042\nethaddr=00:a0:98:12:34:56\n");
        // Link, auto-negotiation, duplex and speed, in that order. These values raise no Ethernet
        // warning.
        board_write("/sim/phyquery", "1 1 2 2\n");
    }
    void TearDown() override {
        // Tests that never started the daemon have no process to stop.
        if (cfgkeepd.pid > 0) cfgkeepd.stop();
    }
    // Starts the daemon with its journal at journal_path(). The extra arguments choose its
    // behaviour, such as "-s copy" to leave copy requests unanswered or "-x copy" to refuse them.
    void start_cfgkeepd(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{kvx_test::bin("sim_cfgkeepd"), "-r", journal_path()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        cfgkeepd = kvx_test::spawn(argv);
        ASSERT_GT(cfgkeepd.pid, 0);
        // The journal is opened before the first receive.
        ASSERT_TRUE(kvx_test::eventually([] { return access(journal_path().c_str(), F_OK) == 0; }))
            << "sim_cfgkeepd did not start";
    }
    // A shorthand for the fixtures. The work is in the free function because run_dialogue, which
    // is no fixture member, needs it as well.
    static kvx_test::run_result skm(std::vector<std::string> args, std::string_view input = {}) {
        return run_skm(std::move(args), input);
    }
};

// ---- option forms ----

TEST_F(Skm, OptionFormsCheckEveryArgumentBeforeWritingAnything) {
    // The rows share one configuration and build on each other: after "socks" is accepted, the
    // refused "ftp" must still find SOCKS there. Moving a row can change what later rows should
    // expect.
    start_cfgkeepd();
    // The prefix has 8 characters, so 119 more make 127, the longest URL accepted here. One
    // further character must be refused.
    const std::string url127 = "https://" + std::string(119, 'a');
    const std::string url128 = url127 + "b";
    struct {
        std::vector<std::string> args;
        int exit;
        std::string output;  // expected output (exact)
        // Where one command has a good and a bad option, as with -g 10 -a 1441, the file
        // comparison in the loop also proves that the good one was not stored by itself.
        const char *key;     // key to look at after the run
        std::optional<std::string> value;  // its value then (nullopt: absent)
    } cases[] = {
        {{"setup_poll", "-f", "9"}, 255, "Invalid argument: 9\n", "skm_cfg_key_poll_period", std::nullopt},
        {{"setup_poll", "-f", "10x"}, 255, "Invalid argument: 10x\n", "skm_cfg_key_poll_period",
         std::nullopt},
        {{"setup_poll", "-z"}, 255, "Invalid option: z\n", "skm_cfg_key_cfg_id", std::nullopt},
        {{"setup_poll", "-f", "1440"}, 0, "", "skm_cfg_key_poll_period", "1440"},
        {{"setup_poll", "-g", "10", "-a", "1441"}, 255, "Invalid argument: 1441\n",
         "skm_cfg_key_poll_period_fail", std::nullopt},
        {{"setup_proxy", "-s", "socks"}, 0, "", "skm_cfg_key_proxy_protocol", "SOCKS"},
        {{"setup_proxy", "-s", "ftp"}, 255, "Invalid argument ftp\n", "skm_cfg_key_proxy_protocol",
         "SOCKS"},
        {{"setup_proxy", "-q"}, 255, "Invalid option q\n", "skm_cfg_key_proxy_protocol", "SOCKS"},
        {{"setup_proxy", "-u", "corp\\ops"}, 0, "", "skm_cfg_key_proxy_username", "corp\\ops"},
        {{"setup_proxy", "-u", "two words"}, 255, "Invalid argument two words\n",
         "skm_cfg_key_proxy_username", "corp\\ops"},
        {{"setup_http", "-u", "ad:min"}, 255, "Invalid argument: ad:min\n",
         "skm_cfg_key_http_username", std::nullopt},
        {{"setup_http", "-u", "ad min"}, 255, "Invalid argument: ad min\n",
         "skm_cfg_key_http_username", std::nullopt},
        {{"setup_http", "-u", "corp\\ops"}, 255, "Invalid argument: corp\\ops\n",
         "skm_cfg_key_http_username", std::nullopt},
        {{"setup_http", "-h", "bad_host"}, 255, "Invalid argument: bad_host\n",
         "skm_cfg_key_http_host", std::nullopt},
        {{"setup_http", "-p", "65536"}, 255, "Invalid argument: 65536\n", "skm_cfg_key_http_port",
         std::nullopt},
        {{"setup_http", "-s", "YES", "-p", "8443"}, 0, "", "skm_cfg_key_http_ssl", "yes"},
        {{"setup_policy", "-e", "YES"}, 0, "", "skm_cfg_key_policy_enable", "yes"},
        {{"setup_policy", "-e", "maybe"}, 255, "Invalid argument: maybe\n",
         "skm_cfg_key_policy_enable", "yes"},
        {{"setup_policy", "extra"}, 255, "Invalid argument: extra\n", "skm_cfg_key_policy_enable",
         "yes"},
        {{"setup_brc", "-u", url128}, 255, "Invalid argument: " + url128 + "\n",
         "skm_cfg_key_brc_url", std::nullopt},
        {{"setup_brc", "-u", url127}, 0, "", "skm_cfg_key_brc_url", url127},
        {{"setup_brc", "-u", "https://x y/eMessage"}, 255, "Invalid argument: https://x y/eMessage\n",
         "skm_cfg_key_brc_url", url127},
        {{"setup_brc", "-u", "https://x\ty/eMessage"}, 255,
         "Invalid argument: https://x\ty/eMessage\n", "skm_cfg_key_brc_url", url127},
        {{"setup_brc", "-u", "https://x/e\x01"}, 255, "Invalid argument: https://x/e\x01\n",
         "skm_cfg_key_brc_url", url127},
        {{"setup_brc", "-u", "https://x/e\x7f"}, 255, "Invalid argument: https://x/e\x7f\n",
         "skm_cfg_key_brc_url", url127},
        {{"setup_http", "-x" + std::string(128, 'p')}, 255,
         "Invalid argument: " + std::string(128, 'p') + "\n",
         "skm_cfg_key_http_password", std::nullopt},
        {{"setup_http", "-x" + std::string(300, 'p')}, 255,
         "Invalid argument: " + std::string(300, 'p') + "\n",
         "skm_cfg_key_http_password", std::nullopt},
    };
    // Commits expected so far. Accepted rows raise it by one, and it must match the journal after
    // every row.
    int copies = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Kept as raw text, so a refused command is held to leaving the file the same byte for
        // byte, not just the key under test.
        const std::string before = board_read(kConf).value_or("");
        const auto r = skm(c.args);
        EXPECT_EQ(c.exit, r.exit_code()) << r.out;
        EXPECT_EQ(c.output, r.out);
        const auto now = conf();
        if (!c.value) {
            EXPECT_EQ(0u, now.count(c.key));
        } else {
            // The placeholder spares at() an exception on a missing key and gives a readable
            // failure.
            EXPECT_EQ(*c.value, now.count(c.key) != 0 ? now.at(c.key) : "(absent)");
        }
        if (c.exit != 0) {
            EXPECT_EQ(before, board_read(kConf).value_or(""));
        } else {
            ++copies;
        }
        // A refused argument must not even reach the daemon: the count would show a copy request
        // that happened to change nothing.
        EXPECT_EQ(copies, copies_journaled());
    }
    // Every commit raised the id by one.
    EXPECT_EQ(std::to_string(copies), conf()["skm_cfg_key_cfg_id"]);
}

// None of these commands commits, so no daemon runs. Output is compared whole, so the help
// commands that print nothing are held to that.
TEST_F(Skm, CommandTableAndExitStatus) {
    struct {
        std::vector<std::string> args;
        int exit;
        const char *output;
    } cases[] = {
        {{}, 255, "Missing required argument.\n"},
        {{"frobnicate"}, 254, "Unrecognized command argument frobnicate.\n"},
        {{"help"}, 0, "SKM entered.\n"},
        {{"test_help"}, 0, "SKM entered.\n"},
        {{"setup_help"}, 0, ""},
        {{"show_help"}, 0, ""},
    };
    for (const auto &c : cases) {
        const auto r = skm(c.args);
        EXPECT_EQ(c.exit, r.exit_code());
        EXPECT_EQ(c.output, r.out);
    }
}

// ---- dialogues ----

struct dialogue_case {
    const char *name;
    // Full text of the configuration file. It replaces whatever the previous case left.
    const char *stored;     // configuration before
    std::vector<std::string> args;
    // One line per question. An empty line accepts the default shown in brackets, and the tool
    // meets end of input once the text is used up.
    std::string input;
    int exit;
    // Fragments looked for one by one; their order in the output is not checked.
    std::vector<std::string> said;                       // output contains each
    std::map<std::string, std::string> keys;              // values after ("-" absent)
    // True expects exactly one copy request. False expects none and a file that is byte for byte
    // the stored text.
    bool written;
};

// Runs one dialogue case on its stored configuration and checks what it said and left.
void run_dialogue(const dialogue_case &c) {
    SCOPED_TRACE(c.name);
    board_write(kConf, c.stored);
    // The journal runs on across the cases of a test, so just the difference counts.
    const int copies = copies_journaled();
    const auto r = run_skm(c.args, c.input);
    EXPECT_EQ(c.exit, r.exit_code()) << r.out;
    for (const auto &s : c.said) EXPECT_NE(std::string::npos, r.out.find(s)) << s << "\n" << r.out;
    // Read after the tool has ended, so these are the values left by the commit.
    const auto now = conf();
    for (const auto &[k, v] : c.keys) {
        if (v == "-") {
            EXPECT_EQ(0u, now.count(k)) << k;
        } else {
            EXPECT_EQ(v, now.count(k) != 0 ? now.at(k) : "(absent)") << k;
        }
    }
    EXPECT_EQ(copies + (c.written ? 1 : 0), copies_journaled());
    if (!c.written) EXPECT_EQ(c.stored, board_read(kConf).value_or(""));
}

// The answers follow the order of the questions. In the fresh setup, nine lines answer policy,
// proxy, host, SSL, port, user, password, commit and test: the empty ones yield yes, no, yes, 443
// and yes. Adding a question to the tool shifts all the answers after it.
TEST_F(Skm, DialoguesAnsweredFromStandardInput) {
    start_cfgkeepd();
    // The port default depends on the SSL answer. With SSL switched from no to yes, the stored
    // 8080 gives way to 443; with SSL left at yes, the stored 8443 is offered again. In the
    // over-long case the 200 digits use up one answer, and no rest of the line may spill into the
    // next question.
    const dialogue_case cases[] = {
        {"fresh setup with returns",
         "",
         {"setup"},
         "\n\nappliance1\n\n\nroot\nPw-1\n\nno\n",
         0,
         {"Enter HTTPS port number [443]: ", "Committing configuration changes... done\n",
          "Skelmar is enabled.\n", "Do you want to test current configuration? [yes]: "},
         {{"skm_cfg_key_policy_enable", "yes"},
          {"skm_cfg_key_proxy_enable", "no"},
          {"skm_cfg_key_http_host", "appliance1"},
          {"skm_cfg_key_http_ssl", "yes"},
          {"skm_cfg_key_http_port", "443"},
          {"skm_cfg_key_http_username", "root"},
          {"skm_cfg_key_cfg_id", "1"},
          {"skm_cfg_key_brc_url", "-"},
          {"skm_cfg_key_proxy_protocol", "-"},
          {"skm_cfg_key_poll_period", "-"}},
         true},
        {"switching SSL on suggests 443",
         "skm_cfg_key_cfg_id 7\nskm_cfg_key_http_host h1\nskm_cfg_key_http_ssl no\n"
         "skm_cfg_key_http_port 8080\nskm_cfg_key_http_username u1\n",
         {"setup_http"},
         "\nYes\n\n\nsecret\n\n",
         0,
         {"Enter the HTTP host name or ip-address of your storage controller [h1]: ",
          "Do you want to use HTTP with SSL? [no]: ", "Enter HTTPS port number [443]: ",
          "Enter HTTP username [u1]: "},
         {{"skm_cfg_key_http_ssl", "yes"}, {"skm_cfg_key_http_port", "443"},
          {"skm_cfg_key_cfg_id", "8"}, {"skm_cfg_key_http_host", "h1"}},
         true},
        {"unchanged SSL keeps the stored port",
         "skm_cfg_key_http_host h1\nskm_cfg_key_http_ssl yes\nskm_cfg_key_http_port 8443\n"
         "skm_cfg_key_http_username u1\n",
         {"setup_http"},
         "\n\n\n\nsecret\n\n",
         0,
         {"Enter HTTPS port number [8443]: "},
         {{"skm_cfg_key_http_port", "8443"}, {"skm_cfg_key_cfg_id", "1"}},
         true},
        {"bad answers are asked again",
         "",
         {"setup_poll"},
         "9\nabc\n\n61\n\n\n",
         0,
         {"Invalid input. Please try again\n"},
         {{"skm_cfg_key_poll_period", "1440"},
          {"skm_cfg_key_poll_period_fail", "61"},
          {"skm_cfg_key_poll_warn_time", "480"}},
         true},
        {"an over-long line is refused whole",
         "",
         {"setup_poll"},
         std::string(200, '1') + "\n\n\n\n\n",
         0,
         {"Invalid input. Please try again\n"},
         {{"skm_cfg_key_poll_period", "1440"}},
         true},
        {"end of input mid-dialogue",
         "skm_cfg_key_http_host h1\nskm_cfg_key_cfg_id 3\n",
         {"setup_http"},
         "\n",
         255,
         {"Unable to receive/process user input. Aborting setup now\n"},
         {{"skm_cfg_key_http_host", "h1"}, {"skm_cfg_key_cfg_id", "3"}},
         false},
        {"no input at all", "", {"setup"}, "", 255, {"Aborting setup now"}, {}, false},
        {"commit declined",
         "skm_cfg_key_cfg_id 3\n",
         {"setup_policy"},
         "no\nno\n",
         1,
         {"Disabling the Skelmar may increase", "SKM setup canceled, changes were not saved.\n\n"},
         {{"skm_cfg_key_cfg_id", "3"}, {"skm_cfg_key_policy_enable", "-"}},
         false},
        {"clear declined",
         "skm_cfg_key_cfg_id 3\n",
         {"setup_clear"},
         "no\n",
         1,
         {"Configuration clear cancelled.\n"},
         {{"skm_cfg_key_cfg_id", "3"}},
         false},
        {"clear",
         "skm_cfg_key_cfg_id 3\nskm_cfg_key_telnet_host t1\n",
         {"setup_clear"},
         "\n",
         0,
         {"Clearing Skelmar configuration... done\nSkelmar is disabled.\n"},
         {{"skm_cfg_key_cfg_id", "-"}, {"skm_cfg_key_telnet_host", "-"}},
         true},
    };
    // The cases share the running daemon and its journal, but each starts from its own stored
    // text.
    for (const auto &c : cases) run_dialogue(c);
}

// An operator's mistakes and a closed input: each is refused with the check's message and the
// question is asked again, or the change is cancelled; nothing is written that was not meant.
TEST_F(Skm, OperatorMistakesAreRefusedAndLeaveTheConfigurationAlone) {
    start_cfgkeepd();
    using namespace std::string_literals;
    // A complete HTTP setup with id 3. A wrongly accepted answer would change it, and a good
    // commit is visible as id 4.
    const char *stored = "skm_cfg_key_cfg_id 3\nskm_cfg_key_http_host h1\nskm_cfg_key_http_ssl yes\n"
                         "skm_cfg_key_http_port 443\nskm_cfg_key_http_username u1\n";
    // The inputs with a NUL byte need the s suffix: a plain literal would end at the NUL and hide
    // the rest from the tool. Cut there, "ho\0st" would become the acceptable host "ho", which is
    // why it must be refused as a whole. End of input at a setting's question aborts with 255,
    // while at a confirmation it counts as no and gives 1.
    const dialogue_case cases[] = {
        {"URL with a blank, then a good one",
         stored,
         {"setup_brc"},
         "https://x y/eMessage\nhttps://ok.example/eMessage\n\n",
         0,
         {"Invalid input. Please try again\n", "Committing configuration changes... done\n"},
         {{"skm_cfg_key_brc_url", "https://ok.example/eMessage"}, {"skm_cfg_key_cfg_id", "4"}},
         true},
        {"URL with a tab, then the end of input",
         stored,
         {"setup_brc"},
         "https://x\ty/eMessage\n",
         255,
         {"Invalid input. Please try again\n", "Aborting setup now"},
         {{"skm_cfg_key_brc_url", "-"}},
         false},
        {"host holding a NUL byte is refused, not cut",
         stored,
         {"setup_http"},
         "ho\0st\n"s,
         255,
         {"Invalid input. Please try again\n", "Aborting setup now"},
         {{"skm_cfg_key_http_host", "h1"}},
         false},
        {"password holding a NUL byte is refused",
         stored,
         {"setup_http"},
         "\n\n\n\npa\0ss\n"s,
         255,
         {"Invalid input. Please try again\n", "Aborting setup now"},
         {{"skm_cfg_key_http_password", "-"}},
         false},
        {"a NUL byte at a yes/no question",
         stored,
         {"setup_policy"},
         "y\0s\nno\nno\n"s,
         1,
         {"Please enter yes or no \n", "SKM setup canceled, changes were not saved.\n"},
         {{"skm_cfg_key_policy_enable", "-"}},
         false},
        {"end of input at the commit confirmation cancels",
         stored,
         {"setup_poll"},
         "\n\n\n",
         1,
         {"SKM setup canceled, changes were not saved.\n"},
         {{"skm_cfg_key_poll_period", "-"}, {"skm_cfg_key_cfg_id", "3"}},
         false},
        {"clear with no input at all cancels",
         stored,
         {"setup_clear"},
         "",
         1,
         {"Configuration clear cancelled.\n"},
         {{"skm_cfg_key_http_host", "h1"}},
         false},
    };
    // Each case puts the stored text back first, so the one that commits does not affect the next.
    for (const auto &c : cases) run_dialogue(c);
}

TEST_F(Skm, PasswordsAreStoredEncryptedAndKeptWhenNotRetyped) {
    start_cfgkeepd();
    // The password is attached to its option and contains a blank, which user names may not have.
    const auto r = skm({"setup_http", "-h", "appliance", "-u", "root", "-xS3cr et!"});
    ASSERT_EQ(0, r.exit_code()) << r.out;
    auto stored = conf()["skm_cfg_key_http_password"];
    // The 8 characters take 172 in storage. The search below covers the whole file, so a plain
    // copy under another key would be found too.
    EXPECT_EQ(172u, stored.size());
    EXPECT_EQ(std::string::npos, board_read(kConf)->find("S3cr"));
    char pw[129] = {};
    // Reading it back shows that the stored text can still be turned into the password and is not
    // merely unreadable.
    ASSERT_EQ(0, get_tuple_passwd("skm_cfg_key_http_password", pw, sizeof pw, board(kConf).c_str()));
    EXPECT_STREQ("S3cr et!", pw);

    // An empty answer, then "no": the stored password stays as it was, not rewritten.
    const auto keep = skm({"setup_http"}, "\n\n\n\n\nno\n\n");
    // Four empty lines keep host, SSL, port and user, the fifth is the empty password, "no"
    // declines to go without one, and the last accepts the commit.
    ASSERT_EQ(0, keep.exit_code()) << keep.out;
    EXPECT_NE(std::string::npos,
              keep.out.find("Continue without a password? (answering no will retain your old "
                            "password) [no]: "));
    EXPECT_EQ(stored, conf()["skm_cfg_key_http_password"]);

    // Without a password stored, an empty answer and "no" ask again.
    board_write(kConf, "skm_cfg_key_http_host h\nskm_cfg_key_http_username u\n");
    // There is no old password to fall back on here, so "no" leads back to the password question
    // and one more line is needed.
    const auto again = skm({"setup_http"}, "\n\n\n\n\nno\nnewpw\n\n");
    ASSERT_EQ(0, again.exit_code()) << again.out;
    // The prompts follow each other without a line break because the answers come from a pipe and
    // are not echoed. The note about the old password must be missing.
    EXPECT_NE(std::string::npos, again.out.find("Continue without a password? [no]: Enter HTTP password: "));
    ASSERT_EQ(0, get_tuple_passwd("skm_cfg_key_http_password", pw, sizeof pw, board(kConf).c_str()));
    EXPECT_STREQ("newpw", pw);

    // An empty password by option; a password that cannot be encrypted writes nothing.
    ASSERT_EQ(0, skm({"setup_proxy", "-x"}).exit_code());
    // -x without a value is a valid, empty password: it is stored and must read back as an empty
    // text, not as an error.
    ASSERT_EQ(0, get_tuple_passwd("skm_cfg_key_proxy_password", pw, sizeof pw, board(kConf).c_str()));
    EXPECT_STREQ("", pw);
    // Makes the simulated fw_printenv fail, on which encrypting a password depends.
    board_write("/sim/fw_env", "!exit=1\n");
    const std::string before = *board_read(kConf);
    EXPECT_EQ(255, skm({"setup_proxy", "-xother"}).exit_code());
    EXPECT_EQ(before, *board_read(kConf));
}

// ---- commit ----

TEST_F(Skm, CommitCopiesThroughTheDaemonAndTellsThreeDaemons) {
    start_cfgkeepd();
    // The id is one below the largest 32-bit signed value, and the next commit must start again at
    // 1. The telnet keys belong to no option used here and must come through the rewrite
    // unchanged.
    board_write(kConf,
                "skm_cfg_key_cfg_id 2147483646\nskm_cfg_key_telnet_host 10.0.0.9\n"
                "skm_cfg_key_telnet_port 23\nskm_cfg_key_telnet_username admin\n"
                "skm_cfg_key_telnet_password QUJD\n");
    // The order check at the end counts log lines, so lines from before these two commits must go.
    kvx_test::syslog_clear();
    ASSERT_EQ(0, skm({"setup_poll", "-f", "60"}).exit_code());
    auto c = conf();
    EXPECT_EQ("1", c["skm_cfg_key_cfg_id"]);
    EXPECT_EQ("10.0.0.9", c["skm_cfg_key_telnet_host"]);
    EXPECT_EQ("23", c["skm_cfg_key_telnet_port"]);
    EXPECT_EQ("admin", c["skm_cfg_key_telnet_username"]);
    EXPECT_EQ("QUJD", c["skm_cfg_key_telnet_password"]);
    EXPECT_EQ("60", c["skm_cfg_key_poll_period"]);
    ASSERT_EQ(0, skm({"setup_poll", "-f", "70"}).exit_code());
    EXPECT_EQ("2", conf()["skm_cfg_key_cfg_id"]);
    // No temporary copy is left behind.
    EXPECT_EQ(0, system(("test -z \"$(ls " + board("/orvane") + " | grep skm_config)\"").c_str()));

    // The copy request's bytes.
    std::ifstream in(journal_path());
    // Later lines overwrite earlier ones, so what remains is the packet of the second commit.
    std::string line, pkt;
    while (std::getline(in, line)) {
        if (line.rfind("pkt ", 0) == 0) pkt = line;
    }
    // This prefix is 11 characters long, which is where the hex text starts. The 262 bytes are 6
    // of header and two path fields of 128, hence 524 digits.
    ASSERT_EQ(0u, pkt.rfind("pkt 262 20 ", 0)) << pkt;
    const std::string hex = pkt.substr(11);
    ASSERT_EQ(524u, hex.size());
    EXPECT_EQ("001200010100", hex.substr(0, 12));  // the first request of its process: seq 0
    // Turns n packet bytes from offset off back into characters, two hex digits each: byte 6
    // starts at digit 12.
    auto bytes_at = [&](size_t off, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>(std::stoi(hex.substr(2 * (off + i), 2), nullptr, 16));
        return s;
    };
    // The fixed part of the temporary name has 18 characters and the name ends at 24, leaving 6
    // that vary. All that follows in the field must be zero, so that no leftover memory is sent.
    EXPECT_EQ(0u, bytes_at(6, 128).rfind("/orvane/skm_config", 0));
    EXPECT_EQ(std::string(128 - 24, '\0'), bytes_at(6 + 24, 128 - 24));
    // The target field starts at 134, which is 6 + 128, and its path has 22 characters.
    EXPECT_EQ("/mnt/logs/etc/skm_conf" + std::string(128 - 22, '\0'), bytes_at(134, 128));

    // The update-config messages: two rounds of three.
    struct expect {
        int key;
        uint32_t type;
        // Also the value expected in the size word of the header.
        size_t body;  // bytes after the priority word
        // Offsets count from the end of the 16-byte header. A payload word not listed here must be
        // 0.
        std::map<size_t, uint32_t> words;  // payload offset -> value
    } want[] = {
        {24, KVX_MSG_TYPE_CD, 160, {{0, 0}, {4, 0}, {8, 8}}},
        {26, KVX_MSG_TYPE_SKM, 555, {{0, 0}, {4, 1}, {8, 3}, {16, 0}}},
        {28, KVX_MSG_TYPE_HD, 24, {{0, 9}, {4, 0}}},
    };
    // Both commits have been sent by now, so each queue holds two messages, read one after the
    // other.
    for (const auto &w : want) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(w.key);
            auto m = kvx_test::raw_recv(w.key, 1s);
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(1, m->mtype);
            ASSERT_EQ(w.body, m->body.size());
            // The words are big-endian. Copying them out avoids reading a word through a byte
            // buffer that need not be aligned for it.
            auto word = [&](size_t off) {
                be32 v;
                std::memcpy(&v, m->body.data() + off, 4);
                return static_cast<uint32_t>(v);
            };
            EXPECT_EQ(w.type, word(0));
            EXPECT_EQ(0u, word(4));   // pid
            EXPECT_EQ(29u, word(8));  // sender key
            EXPECT_EQ(w.body, word(12));
            for (const auto &[off, v] : w.words) EXPECT_EQ(v, word(16 + off)) << off;
            // Checks the unlisted words from the end of the header on. A body of 555 bytes is no
            // multiple of 4: the last step is at 552, where 552 + 4 exceeds 555, so that partial
            // word is left out.
            for (size_t i = 16; i < w.body; i += 4) {
                if (w.words.count(i - 16) == 0 && i + 4 <= w.body) EXPECT_EQ(0u, word(i)) << i;
            }
        }
    }
    // Sent in the order diagfetchd, skmd, vitald.
    std::vector<std::string> order;
    // The three queues are separate and cannot show which message went first. The log can.
    for (const auto &l : kvx_test::syslog_grep("Sending update config message")) order.push_back(l.text);
    // Three lines for each of the two commits; the first three stand for one round.
    ASSERT_EQ(6u, order.size());
    EXPECT_EQ("Sending update config message to CD. \n", order[0]);
    EXPECT_EQ("Sending update config message to SKM. \n", order[1]);
    EXPECT_EQ("Sending update config message to vitald.\n", order[2]);
}

TEST_F(Skm, SilentConfigurationDaemonFailsTheCommitAfterFiveSeconds) {
    // The daemon runs but leaves copy requests unanswered, so the tool has to give up by itself.
    start_cfgkeepd({"-s", "copy"});
    board_write(kConf, "skm_cfg_key_cfg_id 4\n");
    const auto t0 = std::chrono::steady_clock::now();
    // Three empty lines take the poll defaults and the fourth accepts the commit.
    const auto r = skm({"setup_poll"}, "\n\n\n\n");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(35, r.exit_code()) << r.out;
    // A shorter time would mean that the failure came from something other than the wait.
    EXPECT_GE(took, 5s);
    EXPECT_NE(std::string::npos,
              r.out.find("Committing configuration changes... Error committing configuration "
                         "changes. Aborting.\n"));
    EXPECT_EQ("skm_cfg_key_cfg_id 4\n", *board_read(kConf));
    // The three update messages go out although the copy failed, one on each queue.
    for (int key : {24, 26, 28}) EXPECT_EQ(1, kvx_test::raw_qnum(key)) << key;
    EXPECT_FALSE(kvx_test::syslog_grep("no update config response from setkeepd.").empty());

    // A refusal is a failure too.
    cfgkeepd.stop();
    // Drops the stopped process from the handle before another daemon takes its place.
    cfgkeepd = {};
    start_cfgkeepd({"-x", "copy"});
    const auto opt = skm({"setup_poll", "-f", "20"});
    // A refusal ends with the same status as silence, so callers cannot tell the two apart by it.
    EXPECT_EQ(35, opt.exit_code());
    EXPECT_EQ("Error committing configuration changes. Aborting.\n", opt.out)
        << "the option form says its failure in one line";
    EXPECT_EQ("skm_cfg_key_cfg_id 4\n", *board_read(kConf));
}

// ---- show and status ----

class SkmShow : public Skm {
  protected:
    // The base set-up comes first because it makes the directories these files go into.
    void SetUp() override {
        Skm::SetUp();
        // Both password values end in CIPHER, so one search finds either of them in any output.
        // Some keys are left out on purpose, such as the BRC URL, for which show prints a default.
        board_write(kConf,
                    "skm_cfg_key_cfg_id 5\nskm_cfg_key_policy_enable yes\n"
                    "skm_cfg_key_proxy_enable no\nskm_cfg_key_proxy_protocol HTTP\n"
                    "skm_cfg_key_proxy_host px\nskm_cfg_key_proxy_port 3128\n"
                    "skm_cfg_key_proxy_use_credentials no\nskm_cfg_key_proxy_username pu\n"
                    "skm_cfg_key_proxy_password PROXYCIPHER\nskm_cfg_key_http_host appliance1\n"
                    "skm_cfg_key_http_ssl yes\nskm_cfg_key_http_port 443\n"
                    "skm_cfg_key_http_username root\nskm_cfg_key_http_password HTTPCIPHER\n"
                    "skm_cfg_key_poll_period 1440\n");
        board_write("/mnt/logs/etc/kvx_config_from_tarmo", "SYSTEM_ID 0151234567\n");
    }
};

TEST_F(SkmShow, ShowPrintsTheStoredConfigurationWithoutPasswords) {
    // With the proxy off, the plain form stops at "Use proxy: no" although proxy settings are
    // stored; -v prints them too.
    auto r = skm({"show"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Skelmar is enabled.\n\n"
              "Bralco URL: https://support.bralco.net/eMessage\n\n"
              "Use proxy: no\n\n"
              "Storage controller HTTP host: appliance1\n"
              "HTTP with SSL enabled: yes\n"
              "Storage controller HTTP port: 443\n"
              "Storage controller HTTP username: root\n",
              r.out);
    r = skm({"show", "-v"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_NE(std::string::npos, r.out.find("Use proxy: no\nProxy protocol: HTTP\nProxy host: px\n"
                                            "Proxy port: 3128\nUse username/password for proxy "
                                            "authentication: no\nProxy username: pu\n\n"));
    // Every command here reads a configuration with passwords in it, so each one could leak them.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"show"}, {"show", "-v"}, {"show_proxy"}, {"show_http"}, {"status", "-v"}}) {
        const auto o = skm(args).out;
        EXPECT_EQ(std::string::npos, o.find("CIPHER")) << o;
    }
    // Just one of the poll settings is stored, and the others are left out rather than shown with
    // a default.
    EXPECT_EQ("Poll period when all components report healthy (minutes): 1440\n",
              skm({"show_poll"}).out);
    EXPECT_EQ("Skelmar is enabled.\n", skm({"show_policy"}).out);
    EXPECT_EQ(255, skm({"show", "-k"}).exit_code());

    // On a cluster the host line disappears while the other HTTP settings stay.
    board_write("/mnt/logs/etc/kvx_config_from_tarmo", "IS_CLUSTERED_PELOX TRUE\n");
    EXPECT_EQ("HTTP with SSL enabled: yes\nStorage controller HTTP port: 443\n"
              "Storage controller HTTP username: root\n",
              skm({"show_http"}).out);

    // When disabled, the plain form ends after the state line; -v still prints what is stored.
    board_write(kConf, "skm_cfg_key_policy_enable no\nskm_cfg_key_brc_url https://x/eMessage\n");
    EXPECT_EQ("Skelmar is disabled.\n\n", skm({"show"}).out);
    EXPECT_EQ("Skelmar is disabled.\n\nBralco URL: https://x/eMessage\n\n",
              skm({"show", "-v"}).out);

    const std::string not_enabled =
        "The Skelmar has not been enabled. \nPlease run \"skm setup\" command to enable the "
        "Skelmar.\n";
    // An empty configuration is not the same as a disabled one: without the policy key the user
    // gets the hint to run setup, and the status is still 0. A missing file must give the same
    // text.
    board_write(kConf, "");
    r = skm({"show"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(not_enabled, r.out);
    ASSERT_EQ(0, unlink(board(kConf).c_str()));
    EXPECT_EQ(not_enabled, skm({"show"}).out);
    EXPECT_EQ(not_enabled, skm({"status"}).out);
    // Unlike show and status, test cannot do its work without a configuration and reports failure.
    EXPECT_EQ(255, skm({"test"}).exit_code());
}

// The registry holds failure reasons in Base64, which keeps a text with blanks in one piece as a
// value. The buffer takes inputs of up to about 760 characters.
std::string b64(const std::string &s) {
    char out[1024];
    base64_encode(out, sizeof out, reinterpret_cast<const unsigned char *>(s.data()), s.size());
    return out;
}

TEST_F(SkmShow, StatusBriefAndDetailed) {
    // 1700000000 is 22:13 Nov 14 2023 UTC.
    board_write("/tmp/vitald_registry",
                "_http_status ok\n_http_last_poll_time 1700000000\n"
                "_skm_status failed\n_skm_last_poll_time 1700000060\n"
                "_skm_last_successful_poll_time 1699990000\n_skm_failed_since bogus\n"
                "_skm_failure_reason " + b64("Could not resolve host") + "\n");
    // The offset is decimal and the size hexadecimal, and both must be understood: 268435456 of
    // 0x20000000 (536870912) is 50%, and the size reads 512.00 MB. The completion time has a key
    // but no value and must print as an empty field.
    board_write("/tmp/skmd/skmd_job_stats",
                "Ping_rate 3660\nLast_uploaded_core_name core.0\nLast_uploaded_core_status "
                "Uploading\nLast_uploaded_core_offset 268435456\nLast_uploaded_core_size "
                "0x20000000\nLast_uploaded_core_start_time 1700000000\n"
                "Last_uploaded_core_completion_time\nLast_ran_TELO_status Success\n");
    // The brief form shows one line per connection, with the reason just for the failed one. The
    // rate of 3660 seconds is 3600 + 60, hence 1 hour 1 minute.
    auto r = skm({"status"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Skelmar is enabled.\n\nConnection status:\n"
              "HTTP                : ok        \n"
              "BRC                 : failed    [ Could not resolve host ]\n"
              "\n"
              "Support Information:\n"
              "System ID           : 0151234567\n"
              "Heartbeat check     : every 1 hour 1 minute\n",
              r.out);
    // The later poll time is 60 seconds on, so 22:14, and the last success is 10000 seconds before
    // the first, so 19:26. The text "bogus" is no time and shows as not available.
    r = skm({"status", "-v"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Skelmar is enabled.\n\nConnection status:\n"
              "HTTP:\n"
              "Status              : ok\n"
              "Last checked        : 22:13 Nov 14 2023\n"
              "\n"
              "BRC:\n"
              "Status              : failed\n"
              "Last checked        : 22:14 Nov 14 2023\n"
              "Last successful at  : 19:26 Nov 14 2023\n"
              "Failed since        : not available\n"
              "Failure reason      : Could not resolve host\n"
              "\n"
              "Support Information:\n"
              "System ID           : 0151234567\n"
              "Heartbeat check     : every 1 hour 1 minute\n"
              "\n"
              "Recent activity: \n"
              "Core upload:\n"
              "Name                : core.0              \n"
              "Status              : Uploading           (50% of 512.00 MB complete)\n"
              "Start               : 22:13 Nov 14 2023   \n"
              "Completion          :                     \n"
              "\n"
              "TELO trigger:\n"
              "Status              : Success             \n"
              "\n",
              r.out);
    EXPECT_EQ(255, skm({"status", "-q"}).exit_code());

    // Nothing recorded: the components say so, and no activity is found.
    ASSERT_EQ(0, unlink(board("/tmp/skmd/skmd_job_stats").c_str()));
    // "unknown" is a state of its own and reads as a test in progress, whereas HTTP, with no entry
    // at all, is not available.
    board_write("/tmp/vitald_registry", "_skm_status unknown\n");
    r = skm({"status", "-v"});
    EXPECT_NE(std::string::npos, r.out.find("HTTP:\nStatus              : not available\n"
                                            "Last checked        : not available\n\n"));
    EXPECT_NE(std::string::npos, r.out.find("BRC:\nStatus              : test in progress\n"));
    EXPECT_NE(std::string::npos, r.out.find("Heartbeat check     : not available \n"));
    EXPECT_NE(std::string::npos, r.out.find("Recent activity: \nNo recent activity found\n"));
}

TEST_F(SkmShow, HeartbeatAndSizeTexts) {
    // Seconds are dropped once there are minutes or hours, so 3601 is 1 hour. Zero takes the
    // singular, and a negative number or one with text behind it is not available.
    const std::pair<const char *, const char *> rates[] = {
        {"3660", "every 1 hour 1 minute"}, {"7200", "every 2 hours"},  {"59", "every 59 seconds"},
        {"3601", "every 1 hour"},          {"1", "every 1 second"},    {"0", "every 0 second"},
        {"120", "every 2 minutes"},        {"7320", "every 2 hours 2 minutes"},
        {"-5", "not available"},           {"12x", "not available"},
    };
    for (const auto &[rate, text] : rates) {
        board_write("/tmp/skmd/skmd_job_stats", std::string("Ping_rate ") + rate + "\n");
        EXPECT_NE(std::string::npos,
                  skm({"status"}).out.find(std::string("Heartbeat check     : ") + text + "\n"))
            << rate;
    }
    // The unit is chosen before rounding: one byte less than 1 GB is still in MB and rounds up to
    // 1024.00.
    const std::pair<long long, const char *> sizes[] = {
        {0, "0 bytes"},          {1023, "1023 bytes"},          {1024, "1.00 KB"},
        {1536, "1.50 KB"},       {1LL << 20, "1.00 MB"},        {1LL << 29, "512.00 MB"},
        {(1LL << 30) - 1, "1024.00 MB"}, {3LL << 30, "3.00 GB"},
    };
    for (const auto &[n, text] : sizes) EXPECT_EQ(text, skm_size_text(n)) << n;
}

TEST_F(SkmShow, CoreProgressOnlyForSoundCounts) {
    // Offset, size and expected text. The percentage is cut, not rounded: 1 of 3 is 33. Zero of
    // zero counts as complete, while an offset that is negative, empty, too large for the type or
    // beyond the size prints nothing. 0x10 and 020 are both 16. In the last row, offset times 100
    // would not fit in 64 bits.
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"0", "0", "(100% of 0 bytes complete)"},
        {"1", "3", "(33% of 3 bytes complete)"},
        {"4", "3", ""},
        {"-1", "3", ""},
        {"99999999999999999999", "3", ""},
        {"", "3", ""},
        {"0x10", "020", "(100% of 16 bytes complete)"},
        {"9000000000000000000", "9200000000000000000", "(97% of "},
    };
    for (const auto &[off, size, text] : cases) {
        board_write("/tmp/skmd/skmd_job_stats",
                    std::string("Last_uploaded_core_status Uploading\nLast_uploaded_core_offset ") +
                        off + "\nLast_uploaded_core_size " + size + "\n");
        const auto o = skm({"status", "-v"}).out;
        const std::string line = "Status              : Uploading           " + std::string(text);
        EXPECT_NE(std::string::npos, o.find(line)) << off << " " << size << "\n" << o;
        // The search above also succeeds when some progress text follows the padding. The line
        // break right behind it proves that none does.
        if (*text == '\0') EXPECT_NE(std::string::npos, o.find(line + "\n")) << o;
    }
    EXPECT_FALSE(kvx_test::syslog_grep("Error converting core offset into integer. (").empty());
}

TEST_F(SkmShow, FailureReasonWrapsUnderItself) {
    std::string reason;
    // Every seventh word is ten characters longer, so lines break at varying widths. Each word is
    // followed by a blank, including the last.
    for (int i = 0; i < 40; ++i) reason += "word" + std::to_string(i) + (i % 7 == 0 ? "xxxxxxxxxx " : " ");
    board_write("/tmp/vitald_registry",
                "_http_status failed\n_http_failure_reason " + b64(reason) + "\n");
    const auto o = skm({"status"}).out;
    const size_t start = o.find("HTTP                : failed    [ ");
    ASSERT_NE(std::string::npos, start) << o;
    const size_t end = o.find(" ]\n", start);
    ASSERT_NE(std::string::npos, end) << o;
    // Takes the text from the start of the HTTP line through the closing bracket, without the line
    // break after it.
    std::istringstream lines(o.substr(start, end + 2 - start));
    std::string line, words;
    int n = 0;
    // The wrapped lines must start in the column where the reason starts on the first line.
    const size_t indent = std::strlen("HTTP                : failed    [ ");
    while (std::getline(lines, line)) {
        EXPECT_LT(line.size(), 78u) << line;
        if (n > 0) {
            EXPECT_EQ(std::string(indent, ' '), line.substr(0, indent)) << line;
            // Together with the check above, this pins the indent exactly: not a blank less, not
            // one more.
            EXPECT_NE(' ', line[indent]) << line;
        }
        // Joins the pieces with one blank where a line was broken. The result equals the reason if
        // the text was broken at blanks and nothing was lost or repeated.
        words += (n > 0 ? " " : "") + line.substr(indent);
        ++n;
    }
    // Makes sure that the text really was long enough to wrap several times.
    EXPECT_GT(n, 3);
    // Removes the blank behind the last word, since the output has a single one before the
    // bracket.
    reason.pop_back();
    EXPECT_EQ(reason + " ]", words);
}

// ---- tests through vitald's queue ----

struct answer_plan {
    int32_t status;
    std::string text;
    // Time between receiving the command and sending anything back.
    std::chrono::milliseconds delay{0};
    // Sends two replies that are not meant for the caller before the right one.
    bool stray_first = false;
};

// Answers each command on key 28 like vitald would, after the plan's delay; counts commands.
class fake_vitald {
  public:
    // The thread starts in the body, when all members it uses have been built.
    explicit fake_vitald(std::vector<answer_plan> plans) : plans_(std::move(plans)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_vitald() {
        // The flag must be set before the join. The thread looks at it between receives, which
        // time out after 100 ms, so this ends even if some plans were not used.
        stop_ = true;
        thread_.join();
    }
    // A command is added before its reply is sent, so once the tool has ended with its answers the
    // list holds the commands behind them.
    std::vector<uint32_t> commands;

  private:
    void serve() {
        size_t i = 0;
        while (!stop_ && i < plans_.size()) {
            // The short timeout lets the loop come back to the stop flag on an empty queue.
            auto m = kvx_test::raw_recv(28, 100ms);
            if (!m) continue;
            // Six words: type, pid, sender key and size from the header, then command and cookie.
            be32 w[6];
            if (m->body.size() < sizeof w) continue;
            std::memcpy(w, m->body.data(), sizeof w);
            // Command 9 is the update-config message that a commit puts on this queue. It gets no
            // reply and must not use up a plan.
            if (static_cast<uint32_t>(w[0]) != KVX_MSG_TYPE_HD || static_cast<uint32_t>(w[4]) == 9)
                continue;
            commands.push_back(w[4]);
            const answer_plan &p = plans_[i++];
            std::this_thread::sleep_for(p.delay);
            hd_cmd_reply rec{};
            rec.hdr.priority = 1;
            rec.hdr.type = KVX_MSG_TYPE_HD;
            // The tool recognises its answer by pid and cookie together, so both are returned as
            // they came.
            rec.hdr.pid = static_cast<int32_t>(static_cast<uint32_t>(w[1]));
            // The size leaves out the 4-byte priority word in front of the record, which is 288
            // bytes in all.
            rec.hdr.size = 284;
            rec.cookie = static_cast<uint32_t>(w[5]);
            rec.status = p.status;
            std::snprintf(rec.text, sizeof rec.text, "%s", p.text.c_str());
            if (p.stray_first) {
                // One stray has a foreign pid with the right cookie, the other the right pid with
                // a foreign cookie. A tool that checked just one of the two would take one of them
                // for its answer.
                auto stray = rec;
                stray.hdr.pid = 1;
                stray.status = 0;
                kvx_test::raw_send_record(29, &stray, sizeof stray);
                stray = rec;
                stray.cookie = 0x5555;
                kvx_test::raw_send_record(29, &stray, sizeof stray);
            }
            kvx_test::raw_send_record(29, &rec, sizeof rec);
        }
    }
    std::vector<answer_plan> plans_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(SkmShow, TestAsksVitaldAndReportsItsAnswer) {
    // The verdict starts in a fixed column: the label is filled up to 50 with dots, and 16 more
    // follow. This label has 25 characters; the storage controller's has 42, hence 8 in its row
    // below.
    const std::string pad = std::string(16, '.') + std::string(50 - 25, '.');
    struct {
        std::vector<std::string> args;
        std::vector<answer_plan> plans;
        int exit;
        std::string out;
    } cases[] = {
        {{"test_brc"}, {{0, "Success"}}, 0, "Testing Bralco connection " + pad + " ok\n"},
        {{"test_brc"}, {{4, "Health check in progress"}}, 253,
         "Testing Bralco connection " + pad +
             " failed\nHealth check in progress. Please try again later\n"},
        {{"test_brc"}, {{5, "Queue full"}}, 253,
         "Testing Bralco connection " + pad + " failed\nQueue full. Please try again later\n"},
        {{"test_brc"}, {{-2, "Connection refused"}}, 254,
         "Testing Bralco connection " + pad + " failed\nConnection refused\n"},
        {{"test_brc"}, {{0, "Success", 1500ms, true}}, 0,
         "Testing Bralco connection " + pad + " ok\n"},
        {{"test_http"}, {{0, "Success"}}, 0,
         "Testing storage controller HTTP connection " + std::string(16 + 8, '.') + " ok\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        // Lives for one case. Its thread is gone before the next one starts, so two readers do not
        // compete for the queue.
        fake_vitald vitald(c.plans);
        const auto r = skm(c.args);
        EXPECT_EQ(c.exit, r.exit_code());
        EXPECT_EQ(c.out, r.out);
    }
    // This line comes from the case with strays: it shows that they did arrive and were thrown
    // away.
    EXPECT_FALSE(kvx_test::syslog_grep("Unexpected message (Type = 10) discarded.").empty());
}

TEST_F(SkmShow, TestCombinesBothChecksAndLooksAtTheEthernetLink) {
    {
        // The block ends this responder before the next one starts on the same queue.
        fake_vitald vitald({{0, "Success"}, {0, "Success"}});
        const auto r = skm({"test"});
        EXPECT_EQ(0, r.exit_code());
        EXPECT_NE(std::string::npos, r.out.find("HTTP connection")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("\nAll configuration tests passed.\n")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Warning")) << r.out;
        // Both checks run one after the other, HTTP (2) before BRC (4).
        EXPECT_EQ((std::vector<uint32_t>{2, 4}), vitald.commands);
    }
    // Link up, auto-negotiation failed, half duplex, 10 Mbps: the numbers behind the warning text
    // expected below.
    board_write("/sim/phyquery", "1 3 1 1\n");
    {
        fake_vitald vitald({{0, "Success"}, {-2, "down"}});
        const auto r = skm({"test"});
        // One failed check decides the result even though the other passed.
        EXPECT_EQ(254, r.exit_code());
        EXPECT_NE(std::string::npos,
                  r.out.find("Warning: Ethernet configuration not optimal\n(Link: up, Speed: 10 "
                             "Mbps, Duplex: half, Auto-negotiation: failed)\n"
                             "One or more configuration tests failed.\n"))
            << r.out;
    }
    // The values are followed by an exit status of 3, which is 768 as a raw wait status. A query
    // that fails gives no warning and does not spoil the tests; it is just logged.
    board_write("/sim/phyquery", "7 9 1 2\nexit 3\n");
    {
        fake_vitald vitald({{0, "Success"}, {0, "Success"}});
        const auto r = skm({"test"});
        EXPECT_EQ(0, r.exit_code());
        EXPECT_EQ(std::string::npos, r.out.find("Warning")) << r.out;
        EXPECT_FALSE(
            kvx_test::syslog_grep("Error fetching ethernet information for eth0. Error code = 768")
                .empty());
    }
}

TEST_F(SkmShow, EthernetStateFromPhyquery) {
    // Zeroed first, so the values checked below must have come from the call.
    skm_eth_state s{};
    board_write("/sim/phyquery", "1 4 2 2\n");
    ASSERT_EQ(0, skm_eth_info("eth0", &s));
    EXPECT_EQ(1u, s.link);
    EXPECT_EQ(4u, s.autoneg);
    EXPECT_EQ(2u, s.duplex);
    EXPECT_EQ(2u, s.speed);
    board_write("/sim/phyquery", "1 4 2 2\nshort 9\n");
    // Output that ends too early has its own result, 3, although the program itself ran.
    EXPECT_EQ(3, skm_eth_info("eth0", &s));
    EXPECT_FALSE(kvx_test::syslog_grep("error reading output of phyquery (read_status = 9)").empty());
    board_write("/sim/phyquery", "1 4 2 2\nexit 2\n");
    // A failing program passes its raw wait status on, so the exit code sits in the second byte.
    EXPECT_EQ(2 << 8, skm_eth_info("eth0", &s));
    EXPECT_EQ(1, skm_eth_info(nullptr, &s));
    // The name has 17 characters, more than the 15 that Linux allows for an interface.
    EXPECT_EQ(1, skm_eth_info("eth0123456789abcd", &s));
    // The interface name is an argument, never shell text.
    board_write("/sim/phyquery", "1 1 2 2\n");
    // Run through a shell, the name would be split at the semicolon and "id" would run as a
    // command.
    EXPECT_EQ(0, skm_eth_info("eth0;id", &s));
    ASSERT_EQ(0, unlink(board("/usr/local/bin/phyquery").c_str()));
    // A missing program gives 127 in the same raw form.
    EXPECT_EQ(127 << 8, skm_eth_info("eth0", &s));
}

// The 80-second wait under a fake clock: a sleep moves the monotonic clock by its length and
// returns at once; a stray, when one is set, is posted on key 29 during every sleep.
std::atomic<long long> fake_mono_ns{0};
// Empty means that no stray is sent.
std::vector<unsigned char> stray_record;
int fake_mono(struct timespec *ts) {
    ts->tv_sec = static_cast<time_t>(fake_mono_ns / 1000000000);
    ts->tv_nsec = static_cast<long>(fake_mono_ns % 1000000000);
    return 0;
}
// Time moves here and nowhere else during a wait, so code under this clock must sleep to reach its
// deadline. The stray goes out after the clock has moved, so the waiting code finds a message each
// time it wakes.
int fake_sleep(const struct timespec *req, struct timespec *) {
    fake_mono_ns += static_cast<long long>(req->tv_sec) * 1000000000 + req->tv_nsec;
    if (!stray_record.empty()) {
        kvx_test::raw_send_record(29, stray_record.data(), stray_record.size());
    }
    return 0;
}
void fake_clock_install() {
    // Starts from the current functions, so the ones not replaced here keep working as before.
    kvx_clock_ops ops = kvx_clock();
    ops.mono_now = fake_mono;
    ops.sleep_for = fake_sleep;
    // Static, so the pointer handed over below remains valid after this function returns.
    static kvx_clock_ops installed;
    installed = ops;
    kvx_clock_install(&installed);
}

TEST_F(SkmShow, NoAnswerTimesOutWithTheVerdictInTheSameColumn) {
    fake_clock_install();
    // The tool's code runs in this process, so the test has to open the log that the program would
    // open itself.
    kvx_openlog("skmcli", 0, LOG_USER);
    ::testing::internal::CaptureStdout();
    // Nobody reads the command queue in this test, so the wait must run to its deadline.
    const int rc = skm_run_test(HD_CMD_BRC_CHECK);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The normal clock comes back before the checks, since raw_recv further down waits in real
    // time.
    kvx_clock_install(nullptr);
    EXPECT_EQ(34, rc);
    const std::string pad = std::string(16, '.') + std::string(50 - 25, '.');
    EXPECT_EQ("Testing Bralco connection " + pad +
                  " failed\nTest command timed out. Please try again later\n",
              out);
    EXPECT_FALSE(kvx_test::syslog_grep("skm_test: ").empty());
    EXPECT_FALSE(kvx_test::syslog_grep("test response not received.").empty());
    // The request stays for vitald: command 4 with the cookie.
    auto m = kvx_test::raw_recv(28, 1s);
    ASSERT_TRUE(m.has_value());
    // 16 bytes of header plus command and cookie.
    ASSERT_EQ(24u, m->body.size());
    be32 w[6];
    std::memcpy(w, m->body.data(), sizeof w);
    // The sender key names the queue on which the tool waits for its reply.
    EXPECT_EQ(29u, w[2]);
    EXPECT_EQ(4u, w[4]);
    EXPECT_EQ(0xAAAAu, w[5]);
}

// Whatever arrives on key 29 while the test waits, and however often, the wait ends at its one
// deadline about 80 seconds on, with the verdict in the usual column; nothing is taken for the
// answer.
TEST_F(SkmShow, StraysDuringTheWaitCountAgainstItsDeadline) {
    // Builds a reply of any length. The total includes the priority word, which the size field
    // leaves out. A short total cuts the reply off, and a long one is filled up with zeros.
    auto record = [](uint32_t type, int32_t pid, uint32_t cookie, size_t total) {
        std::vector<unsigned char> b(total, 0);
        hd_cmd_reply r{};
        r.hdr.priority = 1;
        r.hdr.type = type;
        r.hdr.pid = pid;
        r.hdr.size = static_cast<uint32_t>(total - 4);
        r.cookie = cookie;
        std::memcpy(b.data(), &r, std::min(total, sizeof r));
        return b;
    };
    // The test runs in this process, so a reply must carry this pid to be a match. The cases vary
    // pid, cookie, type and length so that each stray is wrong in a different way.
    const int32_t me = static_cast<int32_t>(getpid());
    struct {
        const char *name;
        std::vector<unsigned char> stray;
    } cases[] = {
        {"nothing", {}},
        {"another run's answer", record(KVX_MSG_TYPE_HD, me + 1, 0xAAAA, 288)},
        {"another cookie", record(KVX_MSG_TYPE_HD, me, 0x5555, 288)},
        {"junk shorter than a header", {0, 0, 0, 1, 9, 9, 9}},
        {"a foreign type, oversized", record(77, me, 0xAAAA, 6000)},
        {"our answer cut before its text", record(KVX_MSG_TYPE_HD, me, 0xAAAA, 26)},
    };
    kvx_openlog("skmcli", 0, LOG_USER);
    const std::string pad = std::string(16, '.') + std::string(50 - 25, '.');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier runs leave their unanswered request on this queue. It is emptied so that the
        // requests do not pile up over the cases.
        while (kvx_test::raw_recv(28, 0ms)) {
        }
        stray_record = c.stray;
        // Each case starts at the same 1000 seconds, which is also the base for the waited time
        // below.
        fake_mono_ns = 1000000000000LL;
        fake_clock_install();
        ::testing::internal::CaptureStdout();
        const int rc = skm_run_test(HD_CMD_HTTP_CHECK);
        const std::string out = ::testing::internal::GetCapturedStdout();
        kvx_clock_install(nullptr);
        // The record is shared with other tests that use this clock, and it must not go on sending
        // into their waits.
        stray_record.clear();
        EXPECT_EQ(34, rc);
        EXPECT_EQ("Testing storage controller HTTP connection " + std::string(16 + 8, '.') +
                      " failed\nTest command timed out. Please try again later\n",
                  out);
        // Measured on the fake clock. The lower bound shows that no stray ends the wait early. The
        // upper one shows that none restarts it: with a stray at every sleep, a deadline renewed
        // by each message would never be reached.
        const long long waited_ms = (fake_mono_ns - 1000000000000LL) / 1000000;
        EXPECT_GE(waited_ms, 80000);
        EXPECT_LE(waited_ms, 81000);
        // 80 s of strays: a few lines in each of the two windows of a minute it spans.
        EXPECT_LE(kvx_test::syslog_grep("Unexpected message").size(), 2 * KVX_LOG_WINDOW_LINES) << "strays log bounded";
        // The log limit is checked for each case by itself, so the lines of this one must not
        // count in the next.
        kvx_test::syslog_clear();
    }
}

}  // namespace
