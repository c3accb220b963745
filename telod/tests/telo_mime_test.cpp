/*
 * Compares the bytes that the attachment code writes to a mail session with independently made
 * ones, and checks which settings lines count as network settings. An attachment case opens a
 * session over a socket pair, lets the code under test write into it, closes the sending end and
 * then takes everything that arrived. The result must be a fixed part header followed by a base64
 * body. Expected bodies are literals or come from Python, so a mistake in the encoder is not
 * repeated in the check. The peer is read after the sending has ended, so a part has to fit into
 * the socket's buffers.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_log.h"
#include "telod/telo_mail.h"
#include "telod/telo_mime.h"
#include "telod/tests/telo_test_util.h"

using namespace std::chrono_literals;

namespace {

// A session whose server side only collects what is sent.
class collected_session {
  public:
    // EXPECT is used because the fatal ASSERT macros return from a void function and cannot stand
    // in a constructor.
    collected_session() {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        telo_smtp_open(s, fds[0]);
        peer_ = fds[1];
        // Asks for 1048576 bytes of send buffer, since a write that overfills it would wait for a
        // reader that starts later, in finish(). The kernel may grant less.
        int big = 1 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    ~collected_session() { close(peer_); }
    // Closes the sending side and returns everything sent.
    std::string finish() {
        // The close has to come first: read() returns 0 once the other end is closed and drained,
        // and with it still open the loop would wait for more.
        telo_smtp_close(s);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(peer_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    telo_smtp s;

  private:
    int peer_ = -1;
};

// The leading CRLF ends whatever line came before the boundary, and the empty line at the end
// closes the headers, so the body starts right after this text.
std::string part_head(const char *name) {
    return std::string("\r\n--orvane mime boundary\r\nContent-Type: application/x-gzip\r\n"
                       "Content-Disposition: attachment; filename=\"") +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
}

// Closes the file before returning its path, so the next reader finds all bytes written. O_TRUNC
// drops the rest of a longer earlier file at the same path.
std::string scratch_file(const std::string &bytes) {
    std::string path = kvx_test::scratch_dir() + "/attachment";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
    return path;
}

// 131 is odd, so the values run through all 256 bytes before they repeat: 7, 138, 13, 144 and so
// on. Zero bytes and bytes above 127 are therefore covered in longer inputs.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// Python's base64 of a file, cut into 72-character lines, each ending in CRLF.
std::string python_base64_lines(const std::string &path) {
    // An empty file gives an empty text here, because the range has no steps, while the attachment
    // code sends one bare CRLF. That is why the empty case is checked against a literal.
    auto r = kvx_test::run({telo_test::kPython, "-c",
                            "import base64,sys\n"
                            "e=base64.b64encode(open(sys.argv[1],'rb').read()).decode()\n"
                            "sys.stdout.write(''.join(e[i:i+72]+'\\r\\n' for i in range(0,len(e),72)))",
                            path});
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return r.out;
}

std::string attached_text(const std::string &bytes) {
    collected_session c;
    EXPECT_EQ(0, send_already_gunzipped(c.s, scratch_file(bytes).c_str(), "a.gz", 0));
    std::string out = c.finish();
    const std::string head = part_head("a.gz");
    EXPECT_EQ(head, out.substr(0, head.size()));
    // The min keeps substr from throwing when less than a header arrived; the mismatch has then
    // already been reported above.
    return out.substr(std::min(head.size(), out.size()));
}

TEST(TeloMime, Base64LinesOfAnAttachment) {
    // Short inputs: padding, and a text that ends exactly at a full line.
    EXPECT_EQ("YWJj\r\n", attached_text("abc"));
    // Four bytes are one full group and one byte over, which takes two padding signs; five bytes
    // leave two over and take one.
    EXPECT_EQ("YWJjZA==\r\n", attached_text("abcd"));
    EXPECT_EQ("YWJjZGU=\r\n", attached_text("abcde"));
    EXPECT_EQ("\r\n", attached_text(""));

    // 54 bytes make 18 groups of 4 characters, exactly one line of 72, and 74 with its CRLF. A
    // second CRLF would mean an empty line was added after a full one.
    std::string full = attached_text(pattern(54));
    EXPECT_EQ(74u, full.size());
    EXPECT_EQ(1u, telo_test::count(full, "\r\n"));
    EXPECT_EQ(python_base64_lines(scratch_file(pattern(54))), full);

    // Across 512-byte blocks (bits carried from one block to the next) and many lines.
    for (size_t n : {55u, 512u, 1000u, 1537u}) {
        SCOPED_TRACE(n);
        // 55 bytes spill one byte into a second line, 512 leave two bytes over at the block's end
        // (170 groups and 2), and 1537 put a single byte into a fourth block.
        EXPECT_EQ(python_base64_lines(scratch_file(pattern(n))), attached_text(pattern(n)));
    }
}

TEST(TeloMime, MissingAttachmentFileLeavesAnEmptyPart) {
    kvx_openlog("telo_mime_test", KVX_LOG_OPTIONS, LOG_USER);
    collected_session c;
    // The part header still goes out when the file cannot be found, so the mail keeps its
    // structure; the return value and the log line carry the failure.
    EXPECT_EQ(1, send_already_gunzipped(c.s, "/nonexistent/file.gz", "x.gz", 0));
    EXPECT_EQ(part_head("x.gz"), c.finish());
    EXPECT_TRUE(kvx_test::wait_syslog("send_already_gunzipped stat error on attachment file "
                                      "/nonexistent/file.gz"));
}

// Decodes the base64 body of a part and gunzips it.
std::string decode_attachment(const std::string &b64) {
    // Compares contents, not gzip bytes, which may differ in header fields or compression.
    // b64decode skips the line ends, and damaged or cut data raises an error that shows as a
    // nonzero exit code.
    auto r = kvx_test::run({telo_test::kPython, "-c",
                            "import base64,gzip,sys\n"
                            "sys.stdout.buffer.write(gzip.decompress(base64.b64decode(sys.stdin.read())))"},
                           {}, b64);
    EXPECT_EQ(0, r.exit_code()) << r.err;
    return r.out;
}

// A missing directory gives the same empty list as an empty one. Names that start with a dot are
// left out, which covers the two directory links.
std::vector<std::string> board_tmp_entries() {
    std::vector<std::string> out;
    DIR *d = opendir(kvx_test::board("/tmp").c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

struct tool_case {
    const char *tool;
    std::vector<std::string> argv;  // the command line the mail runs (tool path first)
    std::vector<std::string> stand_in_argv;
    bool installed;
};

// The attachment is the gzip of what the tool printed, whether it printed 1000 bytes, lines of
// text, or nothing at all because it failed or is missing; no temporary file is left behind.
TEST(TeloMime, CommandOutputIsAttachedGzipped) {
    kvx_openlog("telo_mime_test", KVX_LOG_OPTIONS, LOG_USER);
    telo_test::install_report_tools();
    const tool_case cases[] = {
        {"sel", {"/usr/local/bin/sel", "rd_last", "500"}, {"rd_last", "500"}, true},
        {"dumper", {"/usr/local/bin/dumper", "-a"}, {"-a"}, true},
        {"mcu_report.sh", {"/usr/local/bin/mcu_report.sh"}, {}, true},
        {"absent", {"/usr/local/bin/absent_tool"}, {}, false},
    };
    for (const tool_case &c : cases) {
        SCOPED_TRACE(c.tool);
        std::string expected;
        if (c.installed) {
            std::vector<std::string> argv{telo_test::report_tool(c.tool)};
            argv.insert(argv.end(), c.stand_in_argv.begin(), c.stand_in_argv.end());
            expected = kvx_test::run(argv).out;
        }
        // These pointers borrow the strings of the case table, which outlives the call. The
        // closing null marks the end of the arguments.
        std::vector<const char *> argv;
        for (const std::string &a : c.argv) argv.push_back(a.c_str());
        argv.push_back(nullptr);

        collected_session s;
        attach_command_output(s.s, argv.data(), "report.gz", 0);
        std::string out = s.finish();
        const std::string head = part_head("report.gz");
        // Must be fatal: the substr below would throw on an output shorter than the header.
        ASSERT_EQ(head, out.substr(0, head.size()));
        EXPECT_EQ(expected, decode_attachment(out.substr(head.size())));
        EXPECT_TRUE(board_tmp_entries().empty());
    }
    // The stand-in's bytes are what the attachment must carry: over one block, not whole groups.
    std::string sel = kvx_test::run({telo_test::report_tool("sel"), "rd_last", "500"}).out;
    EXPECT_GT(sel.size(), 512u);
    EXPECT_NE(0u, sel.size() % 3);
}

// The board gets no /tmp here, so the temporary file cannot be made. Unlike a missing attachment
// file, this leaves the session without even a part header.
TEST(TeloMime, WithoutTmpNothingIsAttached) {
    kvx_openlog("telo_mime_test", KVX_LOG_OPTIONS, LOG_USER);
    kvx_test::board_mkdir("/usr/local/bin");
    const char *argv[] = {"/usr/local/bin/sel", "rd_last", "500", nullptr};
    collected_session s;
    attach_command_output(s.s, argv, "report.gz", 0);
    EXPECT_EQ("", s.finish());
    EXPECT_TRUE(kvx_test::wait_syslog("mkstemp couldn't create filename"));
}

TEST(TeloMime, NetworkLinesOfTheSettings) {
    // A keyword must start the line in exact case and be followed by a value: "ip" alone, "ipaddr
    // 1" and a leading space all give 0. An index counts as part of the keyword, so "mailhost[0]"
    // matches but "telo_to_local[0]" does not.
    const std::pair<const char *, int> cases[] = {
        {"dhcp off", 1},         {"ip 10.0.0.2", 1},       {"netmask 255.0.0.0", 1},
        {"gateway 10.0.0.1", 1}, {"smtp_to_ip 10.0.0.9", 1}, {"telo_to_local a@b", 1},
        {"HOSTNAME kvx1", 1},    {"PARTNER_HOSTNAME kvx2", 1}, {"ip6_addr ::2", 1},
        {"ip6_prefix 64", 1},    {"ip6_gate ::1", 1},       {"mailhost[0] 10.0.0.9", 1},
        {"hostname kvx1", 0},    {"ipaddr 1", 0},          {"ip", 0},
        {" ip 10.0.0.2", 0},     {"telo_to_local[0] a@b", 0}, {"telo_from kvx@x", 0},
        {"", 0},                 {"Dhcp on", 0},
    };
    for (const auto &[line, expected] : cases) EXPECT_EQ(expected, is_network_cfg_line(line)) << line;
    EXPECT_EQ(0, is_network_cfg_line(nullptr));
}

}  // namespace
