// Test fixtures around the mail module and daemon: the board's mail settings and report tools,
// the order file, the scripted SMTP server, Debian's aiosmtpd as the mail sink, and a fast clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telod/telo_order.h"
#include "tests/harness/kvx_testsupport.h"

namespace telo_test {

// Debian's interpreter, which carries python3-aiosmtpd.
inline constexpr const char *kPython = "/usr/bin/python3";

// Links the report tool stand-ins into /usr/local/bin of the board and makes /tmp.
void install_report_tools();
// Path of a built report tool stand-in as the board sees it.
std::string report_tool(const char *name);
// Writes the appliance's settings file, one line per entry.
void write_settings(const std::vector<std::string> &lines);
// A send or cancel order as the clients build it.
telo_mail_order make_order(uint32_t op_code, uint32_t telo_type, uint32_t times, uint32_t minutes);
// Writes /var/run/mail.key holding order.
void write_order_file(const telo_mail_order &order);

// The scripted SMTP server (sim/telo/smtp_script.py), serving until stopped.
struct scripted_server {
    kvx_test::process proc;
    std::string transcript_path;
    // Everything the client sent so far.
    std::string transcript() const;
    ~scripted_server();
};
// Starts it with a JSON script on listen ("127.0.0.1:25") and waits until it listens.
void start_scripted(scripted_server &server, const std::string &script,
                    const std::string &listen = "127.0.0.1:25");

// aiosmtpd on 127.0.0.1:25 storing every mail in a maildir.
struct mail_sink {
    kvx_test::process proc;
    std::string dir;
    // Paths of the mails received so far.
    std::vector<std::string> mails() const;
    ~mail_sink();
};
void start_sink(mail_sink &sink);

// A monotonic clock running factor times faster than the real one, with sleeps shortened to
// match, so a wait of minutes passes in seconds; the wall clock stays real unless wall_seconds
// is given.
void install_fast_clock(int factor, long long wall_seconds = -1);
void restore_clock();

// Contents of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
// Number of times needle occurs in text.
size_t count(const std::string &text, const std::string &needle);

}  // namespace telo_test
