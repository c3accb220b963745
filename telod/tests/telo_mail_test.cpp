/*
 * Runs send_email against a scripted SMTP server and judges it by three things: its return value,
 * the lines the server read, and the syslog. A test edits the fixture's settings, then mail()
 * writes them to the settings file, starts the server, sends, and leaves the transcript in sent,
 * which commands() boils down to bare command words. The order file is written during set-up, so a
 * test that needs another order must overwrite it before sending. Tests that loop over a table
 * clear the syslog for each row where they check log lines, since a line from an earlier row would
 * otherwise satisfy a later one.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/kvx_log.h"
#include "telod/telo_mail.h"
#include "telod/tests/telo_test_util.h"

using namespace std::chrono_literals;

namespace {

// A server that accepts everything.
const std::string kGoodReplies =
    R"("HELO": ["250 hello\r\n"], "MAIL": ["250 ok\r\n"], "RCPT": ["250 ok\r\n"],
       "DATA": ["354 go ahead\r\n"], ".": ["250 queued\r\n"], "QUIT": ["221 bye\r\n"])";

// Builds the server's JSON script. The greeting is a comma-separated list of quoted pieces, so an
// empty string gives an empty list and a server that never greets. Callers pass raw strings, which
// leaves \r\n as a JSON escape for the server to decode.
std::string script(const std::string &greeting, const std::string &replies,
                   const std::string &extra = "") {
    return "{\"greeting\": [" + greeting + "], \"pause\": 0.05, \"replies\": {" + replies +
           (extra.empty() ? "" : ", " + extra) + "}}";
}

// Replies of the good server with some replaced (the later of two equal keys counts).
std::string replies_with(const std::string &changes) {
    // The empty case is kept apart because a trailing comma would make the JSON invalid. With a
    // changed MAIL reply the object holds MAIL twice, and the server's parser keeps the second.
    return changes.empty() ? kGoodReplies : kGoodReplies + ", " + changes;
}

// Fixture with a complete, working set-up: one local recipient, the maker's recipients off, and
// the mail host on the loopback address. A test changes only what it is about.
class TeloMail : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("smtp_client", KVX_LOG_OPTIONS, LOG_USER);
        telo_test::install_report_tools();
        // One settings line per element, in file order. The mail host must stay at index 1,
        // because the IPv6 test replaces it by position.
        settings = {"hostname kvx-7",
                    "mailhost[0] 127.0.0.1",
                    "telo_from kvx@example.com",
                    "telo_to_local[0] ops@example.com",
                    "telo_to_orvane_enabled off"};
        // This order gives the subject ending "(HEARTBEAT_LOSS) WARNING" that the message test
        // expects.
        telo_test::write_order_file(telo_test::make_order(1, 4, 1, 15));
    }
    // Puts the clock back for tests that speed it up or move it and do not restore it themselves,
    // also when an ASSERT has left the test early.
    void TearDown() override { telo_test::restore_clock(); }

    // Runs send_email against the scripted server; returns the result, transcript in sent.
    // until: the commands the transcript ends with once the server has read them all (a
    // command that got no answer may be read after the client gave up).
    int mail(const std::string &server_script, const std::string &listen = "127.0.0.1:25",
             const std::vector<std::string> *until = nullptr) {
        // Written here and not in SetUp, so that changes a test makes to settings before calling
        // mail() take effect.
        telo_test::write_settings(settings);
        telo_test::scripted_server server;
        telo_test::start_scripted(server, server_script, listen);
        int result = send_email();
        if (until != nullptr) {
            // Each poll refreshes sent, so if the ten seconds run out it holds the last transcript
            // seen. That is not reported here: the caller must compare commands() itself.
            kvx_test::eventually([&] {
                sent = server.transcript();
                return commands() == *until;
            }, 10s);
            return result;
        }
        // The server records a line as it reads it; give it a moment to catch the last one.
        std::this_thread::sleep_for(100ms);
        sent = server.transcript();
        return result;
    }
    // Commands of the transcript (the mail data left out).
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        for (size_t at = 0; at < sent.size();) {
            size_t end = sent.find("\r\n", at);
            // A last line without its line end is kept whole: "HELO x\r\nMAI" gives "HELO x" and
            // "MAI". The step of two then passes the end of the text and stops the loop.
            if (end == std::string::npos) end = sent.size();
            lines.push_back(sent.substr(at, end - at));
            at = end + 2;
        }
        std::vector<std::string> out;
        bool data = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (data) {
                // The lone dot ends the mail data and is itself skipped, so it does not show up
                // among the commands.
                data = lines[i] != ".";
                continue;
            }
            out.push_back(lines[i].substr(0, lines[i].find_first_of(":< ")));
            // DATA is followed by mail data only if the server agreed to it. After a refusal the
            // next line is QUIT, which must count as a command, so the skipping starts only when
            // the next line is a From header.
            data = lines[i] == "DATA" && i + 1 < lines.size() && lines[i + 1].rfind("From: ", 0) == 0;
        }
        return out;
    }

    std::vector<std::string> settings;
    std::string sent;
};

// The Python interpreter's startup and the 2-second pause before the greeting make each mail
// take a couple of seconds; the cases below are grouped to keep the count down.

TEST_F(TeloMail, SplitAndMultiLineRepliesStillDeliver) {
    // Replies are cut at awkward places: the greeting's second code is split as "22" and "0-more",
    // and the MAIL reply comes in three pieces. A hyphen after the code means more lines follow,
    // so the client must join the pieces and wait for a line with a space after the code before it
    // sends its next command.
    std::string s = script(R"("220-mail.example.com\r\n22", "0-more text\r\n220 re", "ady\r\n")",
                           replies_with(R"("HELO": ["250-hello\r\n250-SIZE 1000\r\n", "250 HELP\r\n"],
                                           "MAIL": ["2", "50 o", "k\r\n"],
                                           "DATA": ["354-go\r\n354 ahead\r\n"])"));
    EXPECT_EQ(0, mail(s));
    EXPECT_EQ((std::vector<std::string>{"HELO", "MAIL", "RCPT", "DATA", "QUIT"}), commands());
    // The client names itself by its own address on the connection, in brackets, not by the
    // hostname setting.
    EXPECT_NE(std::string::npos, sent.find("HELO [127.0.0.1]\r\n"));
    EXPECT_NE(std::string::npos, sent.find("MAIL FROM:<kvx@example.com>\r\n"));
    EXPECT_NE(std::string::npos, sent.find("RCPT TO:<ops@example.com>\r\n"));
    EXPECT_TRUE(kvx_test::wait_syslog("send message complete, closing connection"));
}

// One server behaviour with the expected return value of send_email, the exact commands the server
// should read, and a syslog text that must appear.
struct fault_case {
    const char *what;
    std::string script;
    int result;
    std::vector<std::string> commands;
    const char *log;
};

TEST_F(TeloMail, RefusalsAndFaultsAreFailures) {
    // With a second recipient RCPT is sent twice, which lets the table tell one refused recipient
    // from all of them refused.
    settings.push_back("telo_to_local[1] second@example.com");
    const std::vector<std::string> all = {"HELO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"};
    // A 421 greeting ends the try before any command, while later refusals still get a QUIT.
    // Refusing one recipient of two is no failure: "RCPT#1" answers only the first RCPT, and the
    // second is accepted. An odd answer to QUIT does not count either, since the mail was accepted
    // at the dot. A closed connection leaves nobody to send QUIT to.
    const fault_case cases[] = {
        {"421 greeting", script(R"("421 busy\r\n")", kGoodReplies), 1, {}, "send_email: rat=421"},
        {"503 to DATA", script(R"("220 hi\r\n")", replies_with(R"("DATA": ["503 bad sequence\r\n"])")),
         1, {"HELO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"},
         "DATA rsp failure 503 bad sequence, quitting"},
        {"MAIL refused", script(R"("220 hi\r\n")", replies_with(R"("MAIL": ["550 no\r\n"])")), 1,
         {"HELO", "MAIL", "QUIT"}, "MAIL FROM refused: 550 no, quitting"},
        {"every RCPT refused", script(R"("220 hi\r\n")", replies_with(R"("RCPT": ["550 unknown\r\n"])")),
         1, {"HELO", "MAIL", "RCPT", "RCPT", "QUIT"}, "no recipient accepted, quitting"},
        {"one RCPT of two accepted",
         script(R"("220 hi\r\n")", replies_with(R"("RCPT#1": ["550 unknown\r\n"])")), 0, all,
         "RCPT TO:<ops@example.com> refused: 550 unknown"},
        {"mail refused after the data", script(R"("220 hi\r\n")", replies_with(R"(".": ["554 spam\r\n"])")),
         1, all, "message refused: 554 spam, closing connection"},
        {"QUIT answered oddly", script(R"("220 hi\r\n")", replies_with(R"("QUIT": ["500 what\r\n"])")), 0,
         all, "buffer 500 what,connection termination failure"},
        {"connection closed after MAIL", script(R"("220 hi\r\n")", replies_with(R"("MAIL": "CLOSE")")),
         1, {"HELO", "MAIL"}, "R3: connection closed by the server"},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.what);
        kvx_test::syslog_clear();
        EXPECT_EQ(c.result, mail(c.script));
        EXPECT_EQ(c.commands, commands());
        EXPECT_TRUE(kvx_test::wait_syslog(c.log, 1s));
        // Only an accepted mail is reported as sent.
        EXPECT_EQ(c.result == 0, !kvx_test::syslog_grep("send message complete").empty());
    }
}

TEST_F(TeloMail, SilentServerEndsInATimeOut) {
    struct silent_case {
        const char *what;
        std::string script;
        std::vector<std::string> commands;
        const char *log;
    };
    // Silence is made by leaving a reply out of the script: the second row has no entry for MAIL,
    // the third none for the dot that ends the data. No QUIT is expected after a time-out.
    const silent_case cases[] = {
        {"no greeting", script("", kGoodReplies), {}, "send_email: recv one: timed out"},
        {"no answer to MAIL", script(R"("220 hi\r\n")", R"("HELO": ["250 hello\r\n"])"),
         {"HELO", "MAIL"}, "R3: timed out"},
        {"no answer to the data", script(R"("220 hi\r\n")", R"("HELO": ["250 hi\r\n"],
             "MAIL": ["250 ok\r\n"], "RCPT": ["250 ok\r\n"], "DATA": ["354 go\r\n"])"),
         {"HELO", "MAIL", "RCPT", "DATA"}, "R7: timed out"},
    };
    for (const silent_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Ten minutes pass in a second, so an answer the server does give has half a second: a
        // round in which one came later timed out at an earlier step and says nothing of the
        // silent one. Such a round is run again.
        bool late = true;
        int result = 0;
        std::chrono::steady_clock::duration took{};
        for (int round = 0; round < 5 && late; ++round) {
            kvx_test::syslog_clear();
            // At 600 times the speed, the half second an answer may take is 300 seconds on the
            // client's clock. The clock is installed anew for each round because it is restored at
            // the end of each.
            telo_test::install_fast_clock(600);
            const auto start = std::chrono::steady_clock::now();
            // Passes the expected commands as the end to wait for, since the server may read the
            // last unanswered one only after the client has given up.
            result = mail(c.script, "127.0.0.1:25", &c.commands);
            took = std::chrono::steady_clock::now() - start;
            telo_test::restore_clock();
            late = false;
            // A time-out line other than the expected one means an earlier step ran out, so the
            // round is repeated. With no time-out line at all the round counts as valid, and the
            // log check after the loop fails instead.
            for (const auto &l : kvx_test::syslog_grep("timed out")) {
                late = late || l.text.find(c.log) == std::string::npos;
            }
        }
        // Stops the whole test, because the checks below would judge a round that broke off at the
        // wrong step.
        ASSERT_FALSE(late) << "an answer before the silent step came too late five times";
        EXPECT_EQ(1, result);
        EXPECT_LT(took, 10s);
        EXPECT_EQ(c.commands, commands());
        EXPECT_TRUE(kvx_test::wait_syslog(c.log, 1s));
    }
}

// keys are the mail host settings of the row, added to a base that has none. connects tells
// whether the server should have read anything; logs must appear in the syslog and absent must
// not.
struct host_case {
    const char *what;
    std::vector<std::string> keys;
    int result;
    bool connects;
    std::vector<const char *> logs;
    std::vector<const char *> absent;
};

// Mail hosts are tried in order from digit 0 up to the first missing one; smtp_to_ip stands in
// when digit 0 is missing. Nothing listens on 127.0.0.2; the server is on 127.0.0.1.
TEST_F(TeloMail, MailHostsAreTriedInOrderUpToTheFirstGap) {
    // In the first row digit 2 holds the working host, yet the mail fails, because the missing
    // digit 1 ends the search. The fourth row shows that smtp_to_ip is no fallback for a
    // mailhost[0] that is set but cannot be reached. A key without a value counts as not set.
    const host_case cases[] = {
        {"0 and 2 set, 1 missing", {"mailhost[0] 127.0.0.2", "mailhost[2] 127.0.0.1"}, 1, false,
         {"mailhost[0]: 127.0.0.2", "connect to 127.0.0.2 failed", "Could not resolve any mailhost"},
         {"mailhost[2]", "mailhost[1]"}},
        {"0 and 1 set", {"mailhost[0] 127.0.0.2", "mailhost[1] 127.0.0.1"}, 0, true,
         {"connect to 127.0.0.2 failed", "Connecting to 127.0.0.1 over IPv4", "KVX IP 127.0.0.1"}, {}},
        {"smtp_to_ip alone", {"smtp_to_ip 127.0.0.1"}, 0, true, {"Connecting to 127.0.0.1 over IPv4"},
         {"mailhost["}},
        {"smtp_to_ip behind mailhost[0]", {"smtp_to_ip 127.0.0.1", "mailhost[0] 127.0.0.2"}, 1, false,
         {"Could not resolve any mailhost"}, {}},
        {"none", {}, 1, false, {"no mail host set"}, {"Could not resolve"}},
        {"empty smtp_to_ip", {"smtp_to_ip"}, 1, false, {"no mail host set"}, {}},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.what);
        kvx_test::syslog_clear();
        settings = {"hostname kvx-7", "telo_from kvx@example.com", "telo_to_local[0] ops@example.com"};
        settings.insert(settings.end(), c.keys.begin(), c.keys.end());
        EXPECT_EQ(c.result, mail(script(R"("220 hi\r\n")", kGoodReplies)));
        EXPECT_EQ(c.connects, !sent.empty());
        for (const char *log : c.logs) EXPECT_TRUE(kvx_test::wait_syslog(log, 1s)) << log;
        // Checked after the waits above, when the expected lines have arrived; an absence checked
        // earlier could pass merely because the log was late.
        for (const char *log : c.absent) EXPECT_TRUE(kvx_test::syslog_grep(log).empty()) << log;
    }
}

// An IPv6 address literal in HELO needs the tag "IPv6:" before the address, so ::1 becomes
// [IPv6:::1] with three colons in a row.
TEST_F(TeloMail, HeloNamesAnIpv6AddressAsSuch) {
    settings[1] = "mailhost[0] ::1";
    EXPECT_EQ(0, mail(script(R"("220 hi\r\n")", kGoodReplies), "[::1]:25"));
    EXPECT_NE(std::string::npos, sent.find("HELO [IPv6:::1]\r\n"));
    EXPECT_TRUE(kvx_test::wait_syslog("Connecting to ::1 over IPv6", 1s));
}

struct recipient_case {
    const char *what;
    std::vector<std::string> keys;
    std::vector<std::string> rcpts;  // RCPT order, which is also the To line's
};

TEST_F(TeloMail, RecipientsLocalThenTheMakersUnlessSwitchedOff) {
    // The local keys stand in the file as 0, 2, 1 but are expected as a, b, c, so the digit sets
    // the order and not the line. The maker's digits jump from 0 to 4: unlike mail hosts,
    // recipients are not cut off at a gap.
    const std::vector<std::string> local = {"telo_to_local[0] a@l", "telo_to_local[2] c@l",
                                            "telo_to_local[1] b@l"};
    const std::vector<std::string> maker = {"telo_to_orvane[0] m0@o", "telo_to_orvane[4] m4@o"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> keys = local;
        keys.insert(keys.end(), maker.begin(), maker.end());
        keys.insert(keys.end(), extra.begin(), extra.end());
        return keys;
    };
    // A missing switch means on. "offline" switches off too, because a value that begins with
    // "off" is enough. Without any local recipient the maker's alone are sufficient for a mail.
    const recipient_case cases[] = {
        {"switch missing", with({}), {"a@l", "b@l", "c@l", "m0@o", "m4@o"}},
        {"switched on", with({"telo_to_orvane_enabled on"}), {"a@l", "b@l", "c@l", "m0@o", "m4@o"}},
        {"switched off", with({"telo_to_orvane_enabled off"}), {"a@l", "b@l", "c@l"}},
        {"off by prefix", with({"telo_to_orvane_enabled offline"}), {"a@l", "b@l", "c@l"}},
        {"only the maker's", maker, {"m0@o", "m4@o"}},
    };
    for (const recipient_case &c : cases) {
        SCOPED_TRACE(c.what);
        settings = {"hostname kvx-7", "mailhost[0] 127.0.0.1", "telo_from kvx@example.com"};
        settings.insert(settings.end(), c.keys.begin(), c.keys.end());
        EXPECT_EQ(0, mail(script(R"("220 hi\r\n")", kGoodReplies)));
        std::string rcpt_lines, to = "To: ";
        for (size_t i = 0; i < c.rcpts.size(); ++i) {
            rcpt_lines += "RCPT TO:<" + c.rcpts[i] + ">\r\n";
            to += (i > 0 ? "," : "") + c.rcpts[i];
        }
        // Searched as one unbroken block from MAIL to DATA, so an extra, missing or reordered
        // recipient makes it fail.
        EXPECT_NE(std::string::npos, sent.find("MAIL FROM:<kvx@example.com>\r\n" + rcpt_lines + "DATA\r\n"))
            << sent.substr(0, 300);
        // Including the line end in the search makes sure the To line stops after the last
        // expected recipient.
        EXPECT_EQ(1u, telo_test::count(sent, to + "\r\n"));
    }
}

struct missing_case {
    const char *what;
    std::vector<std::string> settings;
    const char *log;
};

TEST_F(TeloMail, MissingOrUnsafeSettingsSendNothing) {
    // Each row lacks one thing that a mail needs. The sender row has a carriage return inside its
    // value, which a server could read as the start of a second command; the value is refused as a
    // whole, not cleaned up and used.
    const missing_case cases[] = {
        {"no hostname", {"mailhost[0] 127.0.0.1", "telo_from a@b", "telo_to_local[0] c@d"}, "no hostname"},
        {"no sender", {"hostname h", "mailhost[0] 127.0.0.1", "telo_to_local[0] c@d"}, "no telo_from"},
        {"no recipient", {"hostname h", "mailhost[0] 127.0.0.1", "telo_from a@b"}, "no recipient set"},
        {"maker's recipients off and no local one",
         {"hostname h", "mailhost[0] 127.0.0.1", "telo_from a@b", "telo_to_orvane_enabled off",
          "telo_to_orvane[0] m@o"},
         "no recipient set"},
        {"sender that would write a command",
         {"hostname h", "mailhost[0] 127.0.0.1", "telo_from a@b>\rRCPT TO:<x@y", "telo_to_local[0] c@d"},
         "telo_from holds a control character"},
        {"no settings file", {}, "no hostname"},
    };
    for (const missing_case &c : cases) {
        SCOPED_TRACE(c.what);
        kvx_test::syslog_clear();
        settings = c.settings;
        // Empty settings stand for a missing file. mail() would write the file again, so this row
        // removes it and sends by hand.
        if (settings.empty()) {
            unlink(kvx_test::board("/mnt/logs/etc/kvx_config_from_tarmo").c_str());
            telo_test::scripted_server server;
            telo_test::start_scripted(server, script(R"("220 hi\r\n")", kGoodReplies));
            EXPECT_EQ(1, send_email());
            sent = server.transcript();
        } else {
            EXPECT_EQ(1, mail(script(R"("220 hi\r\n")", kGoodReplies)));
        }
        EXPECT_EQ("", sent);
        EXPECT_TRUE(kvx_test::wait_syslog(c.log, 1s));
    }
}

TEST_F(TeloMail, OrderFileMustHoldOneOrder) {
    settings.push_back("");
    // 107 and 109 lie one byte either side of 108, so both a short and a long file are refused, as
    // is an empty one. The other settings are complete, which leaves the size as the only cause of
    // failure.
    for (size_t size : {0u, 107u, 109u}) {
        SCOPED_TRACE(size);
        kvx_test::syslog_clear();
        kvx_test::board_write("/var/run/mail.key", std::string(size, '\0'));
        EXPECT_EQ(1, mail(script(R"("220 hi\r\n")", kGoodReplies)));
        EXPECT_EQ("", sent);
        EXPECT_TRUE(kvx_test::wait_syslog("bad mmap size:" + std::to_string(size), 1s));
    }
}

// The message: headers, the settings as text, the three attachments, the closing boundary.
TEST_F(TeloMail, MessageCarriesHeadersSettingsAndAttachments) {
    // Holds both spellings of the hostname key: the subject must use the lower-case one, while the
    // text part shows both. The last two lines begin with a dot, which SMTP requires to be doubled
    // in mail data, so "." is sent as ".."; sent as it is, it would end the mail in the middle.
    settings = {"hostname kvx-7",
                "HOSTNAME kvx-7.example.com",
                "mailhost[0] 127.0.0.1",
                "telo_from kvx@example.com",
                "telo_to_local[0] ops@example.com",
                "telo_to_orvane_enabled off",
                ".dotted line",
                "."};
    EXPECT_EQ(0, mail(script(R"("220 hi\r\n")", kGoodReplies)));
    const std::string text_part =
        "\r\n--orvane mime boundary\r\nContent-Type: text/plain\r\n\r\n"
        "hostname kvx-7\r\nHOSTNAME kvx-7.example.com\r\nmailhost[0] 127.0.0.1\r\n"
        "telo_from kvx@example.com\r\ntelo_to_local[0] ops@example.com\r\n"
        "telo_to_orvane_enabled off\r\n..dotted line\r\n..\r\n";
    EXPECT_NE(std::string::npos, sent.find("DATA\r\nFrom: <kvx@example.com>\r\nTo: ops@example.com\r\n"
                                           "Date: "));
    EXPECT_NE(std::string::npos,
              sent.find("\r\nSubject: System Alert from KVX of kvx-7 (HEARTBEAT_LOSS) WARNING\r\n"
                        "Mime-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"orvane mime boundary\"\r\n\r\n" +
                        text_part + "\r\n--orvane mime boundary\r\n"))
        << sent;
    size_t sel = sent.find("filename=\"system_event_log.gz\"");
    size_t console = sent.find("filename=\"console_logs.gz\"");
    size_t mcu = sent.find("filename=\"mcu_report.gz\"");
    // Must hold before the order is compared, since a missing name gives npos, the largest value,
    // and could pass as coming last.
    EXPECT_TRUE(sel != std::string::npos && console != std::string::npos && mcu != std::string::npos);
    EXPECT_LT(sel, console);
    EXPECT_LT(console, mcu);
    EXPECT_NE(std::string::npos, sent.find("\r\n--orvane mime boundary--\r\n\r\n.\r\nQUIT\r\n"));
    // The only lone dot is the end of the data.
    EXPECT_EQ(1u, telo_test::count(sent, "\r\n.\r\n"));
}

// A report tool that hangs is killed after its time-out (a minute, here on a clock twenty times
// faster) and what it wrote is attached; the mail still goes.
TEST_F(TeloMail, AHangingReportToolIsKilledAndItsOutputAttached) {
    const std::string dumper = telo_test::report_tool("dumper");
    ASSERT_EQ(0, unlink(dumper.c_str()));
    // The script writes one line and then turns itself into sleep. With exec there is no separate
    // child, so killing the tool's process ends the sleep as well and nothing keeps its output
    // open.
    kvx_test::board_write("/usr/local/bin/dumper", "#!/bin/sh\necho partial output\nexec sleep 1000\n",
                          0755);
    // The tool's minute is three seconds: time enough for it to write before it is killed.
    telo_test::install_fast_clock(20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, mail(script(R"("220 hi\r\n")", kGoodReplies)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The message counts sixty seconds on the fast clock, about three real ones. Exactly one line
    // is expected, so the tool is neither tried again nor reported twice.
    EXPECT_EQ(1u, kvx_test::syslog_grep("dumper still running after 60 seconds, killed").size());

    const size_t at = sent.find("filename=\"console_logs.gz\"");
    ASSERT_NE(std::string::npos, at);
    // Skips the four characters of the empty line that ends the part's headers; the body runs from
    // there to the next boundary.
    const size_t body = sent.find("\r\n\r\n", at) + 4;
    const size_t end = sent.find("\r\n--orvane mime boundary", body);
    ASSERT_NE(std::string::npos, end);
    // The attachment is gzip data in base64, so undoing both must give back exactly what the tool
    // wrote before it was killed.
    const auto out = kvx_test::run({"/bin/sh", "-c", "base64 -d | gunzip"}, {},
                                   sent.substr(body, end - body));
    EXPECT_EQ("partial output\n", out.out) << out.err;
}

// A minimal mail leaves out network lines (by their exact upper-case keys) and the console log;
// a clock before 2001 gives no Date line; an unknown telo type the unknown suffix.
TEST_F(TeloMail, MinimalMailAndAClockOutOfSync) {
    // The two 600-character values test lines longer than one read of 511 characters. The g line
    // must come out as 511 and 89. The smtp_to_ip line is 611 long, and its remaining 100
    // characters must be left out along with the start, although that second piece no longer
    // begins with the key.
    settings = {"hostname kvx-7",
                "HOSTNAME kvx-7.example.com",
                "ip 10.1.1.1",
                "mailhost[0] 127.0.0.1",
                "telo_from kvx@example.com",
                "telo_to_local[0] ops@example.com",
                "telo_to_orvane_enabled off",
                std::string(600, 'g'),
                "smtp_to_ip " + std::string(600, 's'),
                "telodesk.content minimal"};
    // Replaces the order from SetUp. Type 99 has no name, and with 0 in place of 1 as the third
    // value the subject ends right after the bracket, without WARNING.
    telo_test::write_order_file(telo_test::make_order(1, 99, 0, 15));
    telo_test::install_fast_clock(1, 1000);  // 1970
    EXPECT_EQ(0, mail(script(R"("220 hi\r\n")", kGoodReplies)));
    EXPECT_NE(std::string::npos,
              sent.find("Content-Type: text/plain\r\n\r\nhostname kvx-7\r\n"
                        "telo_from kvx@example.com\r\ntelo_to_local[0] ops@example.com\r\n"
                        "telo_to_orvane_enabled off\r\n" +
                        std::string(511, 'g') + "\r\n" + std::string(89, 'g') +
                        "\r\ntelodesk.content minimal\r\n\r\n--orvane"))
        << sent.substr(0, 2000);
    EXPECT_EQ(std::string::npos, sent.find("\r\nDate: "));
    EXPECT_TRUE(kvx_test::wait_syslog("KVX time not in sync", 1s));
    EXPECT_NE(std::string::npos, sent.find("Subject: System Alert from KVX of kvx-7 (KVX_TELO_UNKNOWN)\r\n"));
    EXPECT_NE(std::string::npos, sent.find("filename=\"system_event_log.gz\""));
    EXPECT_EQ(std::string::npos, sent.find("console_logs.gz"));
    EXPECT_NE(std::string::npos, sent.find("filename=\"mcu_report.gz\""));
    // Even a short run of the letter would show that the rest of the long smtp_to_ip line had
    // slipped into the text.
    EXPECT_EQ(std::string::npos, sent.find("sssss"));
}

}  // namespace
