// The request work against the simulated appliance web server: byte ranges, listings, sizes,
// management API calls, core walks, the health check and the telo trigger.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "common/kvx_clock.h"
#include "diagfetchd/cd_http.h"
#include "diagfetchd/cd_work.h"
#include "diagfetchd/cd_xml.h"
#include "diagfetchd/tests/cd_test_support.h"
#include "telod/telo_order.h"

using namespace cd_test;
using namespace std::chrono_literals;

namespace {

// System V key that each built request carries as its sender key and that serve reads the reply
// from. The two uses must agree, or serve waits out its two seconds and returns nothing.
constexpr int kReplyKey = KVX_QKEY_SKMCLI;

// Takes a real host path, so callers holding a board name pass it through kvx_test::board first. A
// file that cannot be opened gives a marker text, which keeps a missing file apart from an empty
// one. The loop ends on a read error as well as at end of file, so an error part way gives the
// bytes read so far.
std::string host_read(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The field is taken by reference to its array type, so sizeof gives the room in the array and
// longer text is cut with its terminator kept; a plain pointer would give the size of the pointer.
// The fixed format matters because some paths hold a percent sign, as in "a b%c".
template <typename T> void put_text(T &field, const std::string &text) {
    std::snprintf(field, sizeof field, "%s", text.c_str());
}

// Builds the header shared by every request here. len is the size of the whole record, while the
// header's size leaves out the first four bytes, the same four that code_of puts back in front of
// a received body.
cd_msg head(uint32_t type, size_t len) {
    cd_msg m{};
    m.hdr.priority = 1;
    m.hdr.type = KVX_MSG_TYPE_CD;
    m.hdr.pid = getpid();
    m.hdr.sender_key = kReplyKey;
    m.hdr.size = static_cast<uint32_t>(len - 4);
    m.task_id = 77;
    m.rqst_type = type;
    return m;
}

// length is what the request asks for and size is what the destination is said to hold. They are
// set apart so that a test can make either the smaller one or put one out of range.
cd_file_data_rqst file_rq(const std::string &path, int64_t offset, uint32_t length, const std::string &destn,
                          uint32_t size) {
    cd_file_data_rqst r{};
    r.msg = head(CD_RQST_GET_FILE_DATA, sizeof r);
    put_text(r.path, path);
    r.offset = offset;
    r.length = length;
    put_text(r.destn, destn);
    r.destn_size = size;
    return r;
}

// Serves both the file statistics and the core validation requests, which share this record and
// differ in the type alone.
cd_path_rqst path_rq(uint32_t type, const std::string &path) {
    cd_path_rqst r{};
    r.msg = head(type, sizeof r);
    put_text(r.path, path);
    return r;
}

// A non-clustered appliance on 127.0.0.2 and a control block read from its configuration.
class CdWork : public ::testing::Test {
  protected:
    // The order matters: the web server's port is read after it has started, and the configuration
    // must be on disk before the control block is built from it. The first address becomes the
    // configured host. Each test calls this itself because the addresses and the cluster setting
    // differ between tests.
    void start(const std::vector<std::string> &addresses = {"127.0.0.2"}, bool clustered = false) {
        web.start(addresses);
        cfg.port = web.port;
        cfg.clustered = clustered;
        cfg.host = addresses[0];
        write_config(cfg);
        k = std::make_unique<ctrl>();
        k->cb.rcv_buf = rcv;
    }
    // Keeps the GET requests and drops the HEAD and POST ones, so a count of file and directory
    // fetches is not disturbed by management calls. The result is a copy and stays usable after
    // clear_requests.
    std::vector<web_request> gets() const {
        std::vector<web_request> out;
        for (const auto &r : web.requests())
            if (r.method == "GET") out.push_back(r);
        return out;
    }
    // Walks the running validation to its end; its result.
    int walk() {
        // The bound turns a walk that would not end into a result of -1 instead of a hanging test.
        // A step returning 0 means go on; any other value is the verdict.
        for (int i = 0; i < 100000; ++i) {
            int rc = core_validation_step(&k->cb);
            if (rc != 0) {
                // The validation is ended before the verdict is returned, so the next one is not
                // refused as busy.
                reset_core_validation(&k->cb);
                return rc;
            }
        }
        return -1;
    }
    // One request through the daemon's loop; the reply on the reply key.
    std::optional<kvx_test::raw_msg> serve(const void *rq, size_t len) {
        // The record has to be in the queue before cd_serve_one runs, since that call does one
        // turn of the loop. EXPECT is used because ASSERT cannot return from a function that has a
        // value; a lost request then shows as an empty result as well.
        EXPECT_TRUE(kvx_test::raw_send_record(CD_QKEY, rq, len));
        cd_serve_one(&k->cb);
        return kvx_test::raw_recv(kReplyKey, 2000ms);
    }
    // Reads the return code out of a reply whose body lacks the first four bytes of the record.
    // Four zero bytes are put in front so that the fields fall at their places in cd_msg.
    static int32_t code_of(const kvx_test::raw_msg &m) {
        cd_msg h{};
        std::vector<unsigned char> rec(4, 0);
        rec.insert(rec.end(), m.body.begin(), m.body.end());
        // The copy is limited to the smaller of the two sizes, as a reply may be longer than
        // cd_msg or shorter. With a short one the fields not reached stay zero, so tests that care
        // about the length check it separately.
        std::memcpy(&h, rec.data(), std::min(rec.size(), sizeof h));
        return h.ret_code;
    }
    appliance_web web;
    config cfg;
    std::unique_ptr<ctrl> k;
    unsigned char rcv[CD_MSG_MAX + 1] = {};
};

// Calls the path check directly, with no request sent. An accepted path is mapped to the server's
// tree, or kept as the appliance path when qvi_in_use is set, and then escaped; a refused path
// stands in the output buffer as it was given.
TEST_F(CdWork, PathsAreCheckedMappedAndEscaped) {
    start();
    struct row {
        bool qvi;
        const char *path;
        int rc;
        const char *out;
    };
    // In "/etc/log/a b%c" the space becomes %20 and the percent sign %25, giving
    // "/logs/a%20b%25c". A closing newline, as in a line of a names file, is kept, but it does not
    // hide a dot-dot before it. "/etc/logs" is refused because the accepted prefix ends at a
    // slash.
    const row rows[] = {
        {false, "/etc/log/messages", 0, "/logs/messages"},
        {false, "/etc/crash/core.1", 0, "/cores/core.1"},
        {true, "/etc/log/messages", 0, "/etc/log/messages"},
        {false, "/etc/log/a b%c", 0, "/logs/a%20b%25c"},
        {true, "/etc/crash/x:y", 0, "/etc/crash/x%3Ay"},
        {false, "/etc/log/dir/\n", 0, "/logs/dir/\n"},
        {false, "/etc/passwd", CD_INVALID_PATH, "/etc/passwd"},
        {true, "/etc/passwd", CD_INVALID_PATH, "/etc/passwd"},
        {false, "/etc/log/../../x", CD_INVALID_PATH, "/etc/log/../../x"},
        {true, "/etc/log/../../x", CD_INVALID_PATH, "/etc/log/../../x"},
        {false, "/etc/log/./x", CD_INVALID_PATH, "/etc/log/./x"},
        {false, "/etc/log/x/..\n", CD_INVALID_PATH, "/etc/log/x/..\n"},
        {false, "/etc/logs", CD_INVALID_PATH, "/etc/logs"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        k->cb.qvi_in_use = r.qvi;
        EXPECT_EQ(r.rc, check_file_path(&k->cb, r.path, k->cb.rqst_path, sizeof k->cb.rqst_path));
        EXPECT_STREQ(r.out, k->cb.rqst_path);
    }
    // Escapes that would not fit are refused, never cut.
    char small[8] = "a b c";
    // "a b c" would grow to "a%20b%20c", nine characters and a terminator, which the eight bytes
    // cannot hold.
    EXPECT_EQ(CD_INVALID_PATH, escape_char(small, sizeof small));
    // "a b" grows to five characters and a terminator, six of the ten bytes.
    char fits[10] = "a b";
    EXPECT_EQ(0, escape_char(fits, sizeof fits));
    EXPECT_STREQ("a%20b", fits);
}

// Each row is one request with its own buffer; the test compares the code, the count, the Range
// header, the path asked for and, for the big file, the bytes that arrived.
TEST_F(CdWork, FileDataRangesLimitsAndAnswers) {
    start();
    std::string big(3 * 1048576 + 100, '\0');
    // The second term shifts the pattern by one from each block of 4096 bytes to the next: byte 0
    // is 0 and byte 4096 is 1. Without it the data would repeat every 256 bytes, and a chunk taken
    // one block off would compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    web.put("logs/big", big);
    web.put("logs/a b%c", "spaced");
    struct row {
        const char *path;
        int64_t offset;
        uint32_t length, size;
        int rc;
        const char *range;  // null: no request
        int64_t count;
        const char *sent = "/zw_admin/logs/big";
    };
    // The last byte asked for is the offset plus the smaller of length and size, minus one: length
    // 2000 with size 1000 gives bytes=0-999. The file has 3145828 bytes, so a read of 1000 at
    // 3145700 still asks up to 3146699 but delivers the 128 that are left. Sizes 0 and 1048577,
    // length 0 and offset -1 are refused before any request goes out.
    const row rows[] = {
        {"/etc/log/big", 2097152, 1048576, 1048576, 0, "bytes=2097152-3145727", 1048576},
        {"/etc/log/big", 5, 100, 1048576, 0, "bytes=5-104", 100},
        {"/etc/log/big", 0, 2000, 1000, 0, "bytes=0-999", 1000},
        {"/etc/log/big", 3145700, 1000, 1000, 0, "bytes=3145700-3146699", 128},
        {"/etc/log/a b%c", 0, 6, 6, 0, "bytes=0-5", 6, "/zw_admin/logs/a%20b%25c"},
        {"/etc/passwd", 0, 10, 1048576, CD_INVALID_PATH, nullptr, 0},
        {"/etc/log/../../x", 0, 10, 1048576, CD_INVALID_PATH, nullptr, 0},
        {"/etc/log/big", 0, 10, 0, CD_INVALID_PARAMS, nullptr, 0},
        {"/etc/log/big", 0, 10, 1048577, CD_INVALID_PARAMS, nullptr, 0},
        {"/etc/log/big", 0, 0, 10, CD_INVALID_PARAMS, nullptr, 0},
        {"/etc/log/big", -1, 10, 10, CD_INVALID_PARAMS, nullptr, 0},
        {"/etc/log/nothere", 0, 10, 10, CD_HTTP_404, "bytes=0-9", 0, "/zw_admin/logs/nothere"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.path) + " at " + std::to_string(r.offset));
        const std::string dest = skmd_buffer();  // a buffer serves one request
        web.clear_requests();
        // Starts at a value that no row expects, so the 0 of a failed request must have been
        // written by the call.
        int32_t count = -1;
        EXPECT_EQ(r.rc, get_file_data(&k->cb, file_rq(r.path, r.offset, r.length, dest, r.size), &count));
        EXPECT_EQ(r.count, count);
        const auto sent = gets();
        if (r.range == nullptr) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(r.range, sent[0].range);
        EXPECT_EQ(r.sent, sent[0].path);
        // Comparing with a std::string compares the text, where two char pointers would be
        // compared by address. The row with the escaped name has other content and is left out.
        if (r.rc == 0 && r.sent == std::string("/zw_admin/logs/big")) {
            // The comparison is made inside EXPECT_TRUE so that a mismatch does not print up to a
            // megabyte of binary data.
            EXPECT_TRUE(host_read(kvx_test::board(dest)) ==
                        big.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.count)));
        }
    }
}

// The server misbehaves in two ways on a request for the first 100 of 5000 bytes. Both must give
// the same code, a count of 0 and a single GET, because asking again would not make the server
// honour ranges.
TEST_F(CdWork, WrongRangeAnswersEndAtOnce) {
    start();
    web.put("logs/big", std::string(5000, 'x'));
    for (const char *kind : {"ignore_range", "bad_range"}) {
        SCOPED_TRACE(kind);
        const std::string dest = skmd_buffer();
        // The fault is keyed by the path the server sees, not by the appliance path in the
        // request.
        web.script(std::string("\"faults\": [{\"path\": \"/zw_admin/logs/big\", \"kind\": \"") + kind + "\"}]");
        web.clear_requests();
        int32_t count = -1;
        EXPECT_EQ(CD_NO_RANGE_SUPPORT, get_file_data(&k->cb, file_rq("/etc/log/big", 0, 100, dest, 100), &count));
        EXPECT_EQ(0, count);
        EXPECT_EQ(1u, gets().size());  // no further attempt
    }
    // An unusable range answer is reported to the requester but does not count as a failed
    // transfer.
    EXPECT_EQ(0u, g_cd_stats.transfers_failed.value.get());
}

// Tries several ways out of the requester's directory: a link as the last part, a link to a
// directory on the way, dot-dot, a directory in place of a file, and two places outside
// altogether. The destination is checked before the appliance is asked, so a refusal costs no GET.
TEST_F(CdWork, DestinationsOutsideTheRequesterDirectoryAreRefused) {
    start();
    web.put("logs/messages", "0123456789");
    kvx_test::board_write("/etc/target", "keep");
    // The returned name is dropped; the call is made for what it sets up, as the symlink calls
    // below fail unless /tmp/skmd exists.
    skmd_file("x");
    // The link has a well-formed buffer name, so a check of the name alone would let it through
    // and the write would land in /etc/target.
    ASSERT_EQ(0, symlink(kvx_test::board("/etc/target").c_str(), kvx_test::board("/tmp/skmd/skmd_buf.Link01").c_str()));
    kvx_test::board_mkdir("/tmp/skmd/sub");
    ASSERT_EQ(0, symlink(kvx_test::board("/etc").c_str(), kvx_test::board("/tmp/skmd/etc").c_str()));
    for (const char *destn : {"/tmp/skmd/skmd_buf.Link01", "/tmp/other/x", "/tmp/skmd/../target", "/tmp/skmd/etc/target",
                              "/tmp/skmd/sub", "/etc/target"}) {
        SCOPED_TRACE(destn);
        web.clear_requests();
        int32_t count = -1;
        EXPECT_EQ(CD_BUF_OPEN, get_file_data(&k->cb, file_rq("/etc/log/messages", 0, 10, destn, 10), &count));
        EXPECT_TRUE(gets().empty());
    }
    EXPECT_EQ("keep", kvx_test::board_read("/etc/target").value_or(""));
    // A listing file skmd made takes a byte range too; one it did not make is not created.
    const std::string listing = skmd_file("skmd_dst_file_list.a1B2c3");
    int32_t count = -1;
    EXPECT_EQ(CD_BUF_OPEN, get_file_data(&k->cb, file_rq("/etc/log/messages", 0, 10, listing, 10), &count));
    EXPECT_FALSE(kvx_test::board_exists(listing));
    // The same name refused two lines earlier is accepted once an empty file exists under it; the
    // earlier refusal must therefore not mark the name as used.
    kvx_test::board_write(listing, "");
    EXPECT_EQ(0, get_file_data(&k->cb, file_rq("/etc/log/messages", 0, 10, listing, 10), &count));
    EXPECT_EQ("0123456789", kvx_test::board_read(listing).value_or(""));
}

// Only files skmd made from its templates, of this user, with one link, in a directory only this
// user may enter: a name anybody can guess, a hard link or another user's file under an accepted
// name, and a directory others may enter or that another user made are refused, nothing written.
TEST_F(CdWork, OnlySkmdsOwnFilesAreFilled) {
    start();
    web.put("logs/messages", "0123456789");
    // Giving a file to another user needs root. Without root the two rows on foreign ownership
    // leave the owner as it is and expect the fill to succeed, so they still run but check less.
    const bool root = geteuid() == 0;
    struct row {
        const char *name;
        std::function<std::string()> make;  // the destination's board name (files and directory set up)
        int rc;
        std::function<void(const std::string &)> check;
    };
    // Builds a check that ignores the destination and looks at a fixed board file instead, which
    // for the hard link rows is the file behind the link. The captured pointers stay valid because
    // the arguments are string literals. The marker tells a removed file from an emptied one.
    auto untouched = [](const char *board_file, const char *content) {
        return [=](const std::string &) { EXPECT_EQ(content, kvx_test::board_read(board_file).value_or("<gone>")); };
    };
    auto not_made = [](const std::string &destn) { EXPECT_FALSE(kvx_test::board_exists(destn)) << "made"; };
    const row rows[] = {
        {"a buffer skmd made", [] { return skmd_buffer(); }, 0,
         [](const std::string &d) { EXPECT_EQ("0123456789", kvx_test::board_read(d).value_or("")); }},
        {"the old fixed name of a buffer", [] { return skmd_file("skmd_buf_1"); }, CD_BUF_OPEN, not_made},
        {"a buffer name nobody made", [] { return skmd_file("skmd_buf.Guess1"); }, CD_BUF_OPEN, not_made},
        {"a name one letter short of the template", [] {
             // This name has five characters after the dot, where the accepted ones, such as
             // skmd_dst_file_list.a1B2c3, have six.
             kvx_test::board_write(skmd_file("skmd_buf.Short"), "keep");
             return std::string("/tmp/skmd/skmd_buf.Short");
         }, CD_BUF_OPEN, untouched("/tmp/skmd/skmd_buf.Short", "keep")},
        {"a hard link to another file under a buffer's name", [] {
             kvx_test::board_write("/etc/linked", "keep");
             const std::string d = skmd_file("skmd_buf.Hard01");
             // A hard link is an ordinary file to open, so refusing symbolic links does not catch
             // it; its link count of two gives it away. The fill would otherwise overwrite
             // /etc/linked.
             EXPECT_EQ(0, link(kvx_test::board("/etc/linked").c_str(), kvx_test::board(d).c_str()));
             return d;
         }, CD_BUF_OPEN, untouched("/etc/linked", "keep")},
        {"a hard link under a listing file's name", [] {
             kvx_test::board_write("/etc/linked2", "keep");
             const std::string d = skmd_file("skmd_dst_file_list.Hard02");
             EXPECT_EQ(0, link(kvx_test::board("/etc/linked2").c_str(), kvx_test::board(d).c_str()));
             return d;
         }, CD_BUF_OPEN, untouched("/etc/linked2", "keep")},
        {"another user's file under a buffer's name", [&] {
             const std::string d = skmd_file("skmd_buf.Other1");
             // Without root the file has to be empty, because this row then expects a fill and a
             // buffer with content is refused. With root the text is there to show that nothing
             // was written.
             kvx_test::board_write(d, root ? "keep" : "");
             if (root) {
                 EXPECT_EQ(0, chown(kvx_test::board(d).c_str(), 65534, 65534));
             }
             return d;
         }, root ? CD_BUF_OPEN : 0, [&](const std::string &d) {
             if (root) {
                 EXPECT_EQ("keep", kvx_test::board_read(d).value_or(""));
             }
         }},
        {"a buffer in a directory others may enter", [] {
             const std::string d = skmd_buffer();
             kvx_test::board_write(d, "keep");
             // The file itself stays acceptable; what changes is that group and others may now
             // enter its directory.
             chmod(kvx_test::board("/tmp/skmd").c_str(), 0755);
             return d;
         }, CD_BUF_OPEN, [](const std::string &d) { EXPECT_EQ("keep", kvx_test::board_read(d).value_or("")); }},
        {"a buffer in a directory another user made", [&] {
             const std::string d = skmd_buffer();
             kvx_test::board_write(d, root ? "keep" : "");
             if (root) {
                 EXPECT_EQ(0, chown(kvx_test::board("/tmp/skmd").c_str(), 65534, 65534));
             }
             return d;
         }, root ? CD_BUF_OPEN : 0, [&](const std::string &d) {
             if (root) {
                 EXPECT_EQ("keep", kvx_test::board_read(d).value_or(""));
             }
             // Gives the directory back to this user after the row that gave it away. Without root
             // it already has that owner, and setting the same owner again succeeds.
             EXPECT_EQ(0, chown(kvx_test::board("/tmp/skmd").c_str(), geteuid(), getegid()));
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The destination is prepared before the request log is cleared, so the GET count below
        // belongs to this row's request alone.
        const std::string destn = r.make();
        web.clear_requests();
        int32_t count = -1;
        EXPECT_EQ(r.rc, get_file_data(&k->cb, file_rq("/etc/log/messages", 0, 10, destn, 10), &count));
        if (r.rc != 0) {
            EXPECT_TRUE(gets().empty()) << "asked the appliance for a destination it refuses";
        }
        r.check(destn);
    }
}

// A chunk buffer serves one request: filled only while empty, checked on the descriptor written
// through, and only once. A second request naming a filled buffer, one naming a buffer whose fill
// failed (and was emptied), and one naming a buffer found not empty are refused without asking
// the appliance, the buffer untouched; a new file made under a name used before is filled.
TEST_F(CdWork, ABufferServesOneRequest) {
    start();
    web.put("logs/messages", "0123456789");
    web.put("logs/other", "ABCDEFGHIJ");
    // Sends one request for ten bytes and returns its code with the number of GETs it caused. The
    // two source files differ in content, so the buffer shows which request filled it.
    auto fill = [&](const std::string &destn, const char *path) {
        web.clear_requests();
        int32_t count = -1;
        // The call stands in its own statement because function arguments are evaluated in no
        // fixed order, and the GETs have to be counted after it.
        const int rc = get_file_data(&k->cb, file_rq(path, 0, 10, destn, 10), &count);
        return std::make_pair(rc, gets().size());
    };
    // first brings the buffer into its state, mostly by sending a first request of its own; the
    // loop below then sends the second request, and rc and content describe what that one does.
    struct row {
        const char *name;
        std::function<std::string()> first;  // the buffer after its first request
        int rc;                               // the second request's code
        const char *content;                  // the buffer after it
    } rows[] = {
        {"filled by its request", [&] {
             const std::string d = skmd_buffer();
             EXPECT_EQ(std::make_pair(0, size_t{1}), fill(d, "/etc/log/messages"));
             return d;
         }, CD_BUF_OPEN, "0123456789"},
        {"its fill failed and emptied it", [&] {
             // The buffer is empty again after the failed fill, so a check for emptiness alone
             // would accept it. The second request is refused because this file has been used
             // before.
             const std::string d = skmd_buffer();
             EXPECT_EQ(CD_HTTP_404, fill(d, "/etc/log/nothere").first);
             EXPECT_EQ("", kvx_test::board_read(d).value_or("<gone>"));
             return d;
         }, CD_BUF_OPEN, ""},
        {"found not empty", [&] {
             const std::string d = skmd_buffer();
             kvx_test::board_write(d, "planted");
             return d;
         }, CD_BUF_OPEN, "planted"},
        {"removed and made again under the same name", [&] {
             const std::string d = skmd_buffer();
             EXPECT_EQ(0, fill(d, "/etc/log/messages").first);
             // A new file: another inode while the old one is still held open.
             const int held = open(kvx_test::board(d).c_str(), O_RDONLY);
             // The old file loses its name but lives on through the open descriptor. Were it
             // closed before the new file is made, the file system could give the same inode
             // number out again, and the new file could be taken for the used one.
             unlink(kvx_test::board(d).c_str());
             kvx_test::board_write(d, "");
             chmod(kvx_test::board(d).c_str(), 0600);
             close(held);
             return d;
         }, 0, "ABCDEFGHIJ"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string d = r.first();
        const auto [rc, asked] = fill(d, "/etc/log/other");
        EXPECT_EQ(r.rc, rc);
        // A refused request must cause no GET and an accepted one exactly one.
        EXPECT_EQ(r.rc == 0 ? 1u : 0u, asked) << "the appliance asked for a refused destination";
        EXPECT_EQ(r.content, kvx_test::board_read(d).value_or("<gone>"));
    }
    // CD_BUF_OPEN covers many refusals, so the log line shows that at least one of these came from
    // the file having been filled earlier and not from another check.
    EXPECT_FALSE(kvx_test::syslog_grep("was filled before: refused").empty());
}

// Follows a names file with one directory per line through to the text listing. A directory that
// is refused, missing or not convertible gets a note in the listing and the request still
// succeeds; an oversized page, a missing names file or a bad size fails the whole request.
TEST_F(CdWork, DirectoryListings) {
    start();
    install_unmarkup();
    web.put("logs/messages", "0123456789");
    const std::string names = skmd_file("names");
    kvx_test::board_write(names, "/etc/log/\n/etc/nothere/\n");
    // skmd creates a new listing file before every request it sends (a file is filled once).
    std::string dest;
    // Makes a new listing file on each call and leaves its name in dest, so the checks after a
    // call read the file that this call filled.
    auto listing = [&](uint32_t max, uint32_t size, const std::string &names_file, int32_t *out) {
        dest = skmd_listing_file();
        cd_dir_listing_rqst r{};
        r.msg = head(CD_RQST_GET_DIR_LISTING, sizeof r);
        put_text(r.names_file, names_file);
        r.max_dirs = max;
        put_text(r.destn, dest);
        r.destn_size = size;
        return process_dir_listing_rqst(&k->cb, r, out);
    };
    int32_t size = 0;
    // A maximum of 0 sets no limit: both names are handled, the first listed and the second noted.
    ASSERT_EQ(0, listing(0, 1048576, names, &size));
    std::string text = host_read(kvx_test::board(dest));
    EXPECT_EQ(static_cast<int32_t>(text.size()), size);
    EXPECT_EQ(0u, text.find("Index of /zw_admin/logs/\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nmessages ")) << text;
    EXPECT_EQ(std::string::npos, text.find('<')) << text;
    const std::string note = "directory not found /etc/nothere/\r\n\r\n\r\n";
    // Has to stop the test, since the subtraction in the next check would wrap around on a shorter
    // text and substr would throw.
    ASSERT_GE(text.size(), note.size());
    EXPECT_EQ(note, text.substr(text.size() - note.size()));
    // Each newline must follow a carriage return, in the converted page as well as in the notes
    // the daemon adds.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line end at " << i;
        }
    EXPECT_EQ(1u, gets().size());  // the refused name is never asked for

    // The largest number of directories: 1 lists the first name only.
    ASSERT_EQ(0, listing(1, 1048576, names, &size));
    text = host_read(kvx_test::board(dest));
    EXPECT_EQ(std::string::npos, text.find("not found"));
    EXPECT_NE(std::string::npos, text.find("messages"));

    // A directory the server does not have: the not-found note names the appliance path.
    kvx_test::board_write(names, "/etc/crash/none/\n");
    ASSERT_EQ(0, listing(0, 1048576, names, &size));
    EXPECT_EQ("directory not found /etc/crash/none/\r\n\r\n\r\n", host_read(kvx_test::board(dest)));

    // The markup tool failing: the directory is noted as not processed.
    kvx_test::board_write(names, "/etc/log/\n");
    // The existence of this file makes the installed tool fail, so it is removed again before the
    // next case. The note then names the server's path /logs/, where the not-found notes name the
    // appliance path.
    kvx_test::board_write("/sim/unmarkup_fail", "");
    ASSERT_EQ(0, listing(0, 1048576, names, &size));
    EXPECT_EQ("\r\ndirectory /logs/\r\ncannot be processed\r\n", host_read(kvx_test::board(dest)));
    unlink(kvx_test::board("/sim/unmarkup_fail").c_str());

    // An index page over the limit (the server sends it whole).
    EXPECT_EQ(CD_WRITE_FAILED, listing(0, 40, names, &size));
    EXPECT_EQ(0, size);

    // No names file; bad sizes.
    size = 0;
    EXPECT_EQ(CD_DIR_LISTING_CMD, listing(0, 1048576, skmd_file("none"), &size));
    EXPECT_EQ(-1, size);
    EXPECT_EQ(CD_INVALID_PARAMS, listing(0, 0, names, &size));
    EXPECT_EQ(CD_INVALID_PARAMS, listing(0, 1048577, names, &size));
    // Nothing of the daemon's own is left behind.
    EXPECT_EQ(0, cd_prepare_tmp_dir());
}

// A listing file is filled only while empty and only once, as a chunk buffer is: a copy of a
// request (anyone may send one, with another number of directories) never writes into a listing
// that was made, nor into a file found not empty; a refused request asks the appliance nothing.
TEST_F(CdWork, ListingFileIsFilledOnce) {
    start();
    install_unmarkup();
    web.put("logs/messages", "0123456789");
    const std::string names = skmd_file("names");
    kvx_test::board_write(names, "/etc/log/\n/etc/nothere/\n");
    // Takes the destination from the caller, unlike the helper of the test above, because here two
    // requests have to name the same file.
    auto listing = [&](const std::string &dest, uint32_t max) {
        web.clear_requests();
        cd_dir_listing_rqst r{};
        r.msg = head(CD_RQST_GET_DIR_LISTING, sizeof r);
        put_text(r.names_file, names);
        r.max_dirs = max;
        put_text(r.destn, dest);
        r.destn_size = 1048576;
        int32_t size = 0;
        const int rc = process_dir_listing_rqst(&k->cb, r, &size);
        return std::make_pair(rc, gets().size());
    };
    // A copy cut to one directory would leave a shorter text, so overwriting would show in the
    // content. The same request sent again could write the same text, and there the GET count of 0
    // is what shows the refusal.
    struct row {
        const char *name;
        std::function<std::string()> first;  // the listing file after what came first
        uint32_t max;                         // the later request's number of directories
    } rows[] = {
        {"a copy after the listing, cut to one directory", [&] {
             const std::string d = skmd_listing_file();
             EXPECT_EQ(0, listing(d, 0).first);
             return d;
         }, 1},
        {"the same request again", [&] {
             const std::string d = skmd_listing_file();
             EXPECT_EQ(0, listing(d, 0).first);
             return d;
         }, 0},
        {"found not empty", [&] {
             const std::string d = skmd_listing_file();
             kvx_test::board_write(d, "planted");
             return d;
         }, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string d = r.first();
        // Read after the first request and compared after the second, so one check fits both a
        // finished listing and the planted text.
        const std::string before = kvx_test::board_read(d).value_or("<gone>");
        const auto [rc, asked] = listing(d, r.max);
        EXPECT_EQ(CD_BUF_OPEN, rc);
        EXPECT_EQ(0u, asked) << "the appliance asked for a refused listing";
        EXPECT_EQ(before, kvx_test::board_read(d).value_or("<gone>"));
    }
    EXPECT_FALSE(kvx_test::syslog_grep("was filled before: refused").empty());
}

// Size and time are taken from the answer to a HEAD request, so no file body is fetched. A
// directory is reported as not regular, and each failure sets both values to -1.
TEST_F(CdWork, FileStats) {
    start();
    web.put("logs/messages", "0123456789");
    struct utimbuf t {1700000000, 1700000000};
    // Sets the time on the file in the server's own tree, so the expected value is fixed and does
    // not depend on when the test runs.
    ASSERT_EQ(0, utime((web.work + "/tree/logs/messages").c_str(), &t));
    ASSERT_EQ(0, mkdir((web.work + "/tree/logs/sub").c_str(), 0755));
    struct row {
        const char *path;
        int rc;
        int64_t size;
        int32_t mtime;
    };
    const row rows[] = {
        {"/etc/log/messages", 0, 10, 1700000000},
        {"/etc/log/sub", CD_NOT_REGULAR, -1, -1},
        {"/etc/log/none", CD_HTTP_404, -1, -1},
        {"/etc/passwd", CD_INVALID_PATH, -1, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        // Both results start at 0, so the -1 of a failure must have been written by the call.
        int64_t size = 0;
        int32_t mtime = 0;
        EXPECT_EQ(r.rc, process_file_stats_rqst(&k->cb, path_rq(CD_RQST_GET_FILE_STATS, r.path), &size, &mtime));
        EXPECT_EQ(r.size, size);
        EXPECT_EQ(r.mtime, mtime);
    }
    for (const auto &r : web.requests()) EXPECT_EQ("HEAD", r.method);
}

// The opening of every management request. The documents are compared as whole strings, so a
// change of one character in what the daemon sends fails the tests below.
const std::string kPrologue =
    "<?xml version='1.0' encoding='utf-8' ?><!DOCTYPE orvane SYSTEM 'file:/etc/orvane_tarmo.dtd'>"
    "<orvane version=\"1.4\">";

// Builds the documents without sending them. The id picks the call, and for the telo trigger the
// cluster setting picks between two different documents; an unknown id and a message that does not
// fit are refused.
TEST_F(CdWork, DorqDocuments) {
    start();
    struct row {
        int id;
        bool clustered;
        const char *arg;
        int rc;
        std::string element;
    };
    // Two messages that are too long in different ways: 260 plain letters, and 80 characters that
    // look short but become 320 once each is written as an entity of four characters. The rows
    // keep pointers into these strings, so they must outlive the loop.
    const std::string long_text(260, 'm'), many_escapes(80, '<');
    const row rows[] = {
        {DORQ_TRIGGER_TELO, false, "a<b>&c", 0,
         "<options-set><name>telodesk.doit</name><value>a&lt;b&gt;&amp;c</value></options-set>"},
        {DORQ_TRIGGER_TELO, true, "report", 0,
         "<telodesk-invoke><message>report</message><node-name>node-1</node-name><type>all</type></telodesk-invoke>"},
        {DORQ_SYSTEM_GET_INFO, false, nullptr, 0, "<system-get-info/>"},
        {DORQ_AUTOINDEX_ENABLE, false, nullptr, 0, "<options-get><name>httpd.autoindex.enable</name></options-get>"},
        {DORQ_NET_INTERFACE_GET_ITER, true, nullptr, 0,
         "<net-interface-get-iter><desired-attributes><net-interface-info><address/></net-interface-info>"
         "</desired-attributes><query><net-interface-info><role>node_mgmt</role><vserver>node-1</vserver>"
         "</net-interface-info></query></net-interface-get-iter>"},
        {4, false, nullptr, CD_PELOXI_INVALID_RQST, ""},
        {DORQ_TRIGGER_TELO, false, long_text.c_str(), CD_INVALID_PARAMS, ""},
        {DORQ_TRIGGER_TELO, false, many_escapes.c_str(), CD_INVALID_PARAMS, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        k->cb.clustered = r.clustered;
        // Cleared so that a match cannot come from the document of the row before.
        std::memset(k->cb.dorq_body, 0, sizeof k->cb.dorq_body);
        EXPECT_EQ(r.rc, build_dorq_request(&k->cb, r.id, r.arg));
        if (r.rc == 0) {
            EXPECT_EQ(kPrologue + r.element + "</orvane>", k->cb.dorq_body);
        }
    }
    // What the servlet receives is the document itself.
    k->cb.clustered = 0;
    EXPECT_EQ(0, trigger_telo(&k->cb, "x < y"));
    const auto sent = web.requests();
    // A count of one also shows that the builds in the loop above sent nothing.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("POST", sent[0].method);
    EXPECT_EQ(CD_DORQ_SERVLET, sent[0].path);
    EXPECT_EQ(kPrologue + "<options-set><name>telodesk.doit</name><value>x &lt; y</value></options-set></orvane>",
              sent[0].body);
}

// Quotes text for the server's JSON script. Quotes and backslashes are escaped and nothing else,
// so the text must not hold line breaks or other control characters.
std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Feeds made-up answers to the calls and compares the code and the error text. The outcome depends
// on the call as well as on the answer, so the same document can be a success in one row and an
// error in another.
TEST_F(CdWork, DorqAnswers) {
    start();
    auto fail_doc = [](const char *no, const char *reason) {
        return std::string("<?xml version=\"1.0\"?><orvane><results status=\"failed\" errno=\"") + no +
               "\" reason=\"" + reason + "\"/></orvane>";
    };
    struct row {
        int id;
        bool clustered;
        const char *element;
        std::string answer;
        int rc;
        const char *text = "";
    };
    // A failure numbered 13001 passes as success for the telo trigger outside a cluster and is an
    // error within one. Number 13003 becomes an authentication error, while 13004 is reported with
    // its number and reason. A foreign document is not parsed, except for the telo trigger outside
    // a cluster, where it is a plain error. The last row pads a well-formed document to more than
    // 600000 bytes to pass the size limit.
    const row rows[] = {
        {DORQ_TRIGGER_TELO, false, "options-set", fail_doc("13001", "busy"), 0},
        {DORQ_TRIGGER_TELO, true, "telodesk-invoke", fail_doc("13001", "busy"), CD_PELOXI_ERROR, "PELOXI error 13001 (busy)"},
        {DORQ_SYSTEM_GET_INFO, false, "system-get-info", fail_doc("13003", "denied"), CD_HTTP_AUTH},
        {DORQ_SYSTEM_GET_INFO, false, "system-get-info", fail_doc("13004", "r"), CD_PELOXI_ERROR, "PELOXI error 13004 (r)"},
        {DORQ_AUTOINDEX_ENABLE, false, "options-get", "<orvane><results status=\"passed\"", CD_PELOXI_NOT_PARSED},
        {DORQ_SYSTEM_GET_INFO, false, "system-get-info", "<other><results status=\"passed\"/></other>", CD_PELOXI_NOT_PARSED},
        {DORQ_AUTOINDEX_ENABLE, false, "options-get", "<other/>", CD_PELOXI_NOT_PARSED},
        {DORQ_NET_INTERFACE_GET_ITER, true, "net-interface-get-iter", "<other/>", CD_PELOXI_NOT_PARSED},
        {DORQ_TRIGGER_TELO, false, "options-set", "<other/>", CD_PELOXI_ERROR},
        {DORQ_AUTOINDEX_ENABLE, false, "options-get", "<orvane>" + std::string(600000, ' ') + "</orvane>", CD_PELOXI_TOO_BIG},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.id) + " " + r.answer.substr(0, 80));
        web.script("\"dorq\": {" + json_text(r.element) + ": " + json_text(r.answer) + "}");
        k->cb.clustered = r.clustered;
        // Emptied so that the error text compared below belongs to this call.
        k->cb.peloxi_error[0] = '\0';
        // Taken before the call because the counter runs on over the rows; each must add one on a
        // non-zero result and nothing otherwise.
        const auto failed_before = g_cd_stats.dorq_failed.value.get();
        EXPECT_EQ(r.rc, r.id == DORQ_TRIGGER_TELO ? trigger_telo(&k->cb, "m") : invoke_dorq(&k->cb, r.id, nullptr));
        if (r.text[0] != '\0') {
            EXPECT_STREQ(r.text, k->cb.peloxi_error);
        }
        EXPECT_EQ(failed_before + (r.rc != 0 ? 1u : 0u), g_cd_stats.dorq_failed.value.get());
    }
    // One call is counted per row, whether it succeeded or failed.
    EXPECT_EQ(std::size(rows), g_cd_stats.dorq.count.value.get());
}

// A good answer replaces the node list. After that, each unusable answer must leave the list and
// the current node as they were, so that a bad reply does not cost the daemon the addresses it
// has.
TEST_F(CdWork, NodeAddressLists) {
    start();
    web.script("\"node_ips\": [\"127.0.0.2\", \"127.0.0.3\", \"fd00::1:2\", \"node-4.example\"]");
    k->cb.clustered = 1;
    ASSERT_EQ(0, invoke_dorq(&k->cb, DORQ_NET_INTERFACE_GET_ITER, nullptr));
    ASSERT_EQ(4u, k->cb.node_ips.size());
    const char *want[] = {"127.0.0.2", "127.0.0.3", "fd00::1:2", "node-4.example"};
    for (size_t i = 0; i < 4; ++i) EXPECT_STREQ(want[i], k->cb.node_ips[i].addr);
    // A value other than the first node, so that a reset to 0 or to -1 would be noticed.
    k->cb.current_node = 1;
    auto doc = [](const std::string &infos) {
        return json_text("<orvane><results status=\"passed\"><attributes-list>" + infos +
                         "</attributes-list></results></orvane>");
    };
    // One bad entry spoils the whole answer: the first row has a good address followed by an entry
    // without one. The others hold a space with option-like text, 46 letters, and a name with an
    // empty part between two dots.
    const std::string unusable[] = {
        doc("<net-interface-info><address>10.0.0.1</address></net-interface-info><net-interface-info/>"),
        doc("<net-interface-info><address>10.0.0.1 -k</address></net-interface-info>"),
        doc("<net-interface-info><address>" + std::string(46, 'a') + "</address></net-interface-info>"),
        doc("<net-interface-info><address>a..b</address></net-interface-info>"),
    };
    for (const std::string &answer : unusable) {
        SCOPED_TRACE(answer);
        web.script("\"dorq\": {\"net-interface-get-iter\": " + answer + "}");
        EXPECT_EQ(CD_PELOXI_NOT_PARSED, invoke_dorq(&k->cb, DORQ_NET_INTERFACE_GET_ITER, nullptr));
        EXPECT_EQ(4u, k->cb.node_ips.size());
        EXPECT_EQ(1, k->cb.current_node);
    }
}

// Builds cores in both byte orders and with several kinds of damage, then compares the verdict and
// the number of range reads with the facts that make_core gives for each.
TEST_F(CdWork, CoreWalks) {
    start();
    struct row {
        const char *name;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"native", {"--chunks", "16,3,100"}},
        {"reversed", {"--reversed", "--chunks", "5,7"}},
        {"babe", {"--magic", "babe", "--skip", "24"}},
        {"babe_rev", {"--magic", "babe", "--reversed"}},
        {"zero_skip", {"--corrupt", "zero_skip"}},
        {"bad_end", {"--corrupt", "bad_end"}},
        {"bad_end_rev", {"--reversed", "--corrupt", "bad_end"}},
        {"past_end", {"--corrupt", "past_end"}},
        {"cut_header", {"--corrupt", "cut_header"}},
        {"cut_word", {"--corrupt", "cut_word"}},
        {"cut_end", {"--corrupt", "cut_end"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const core_facts f = make_core(web, r.name, r.args);
        web.clear_requests();
        ASSERT_EQ(0, process_validate_core_rqst(&k->cb, path_rq(CD_RQST_VALIDATE_CORE, std::string("/etc/crash/") + r.name),
                                                5, kReplyKey, 1234));
        // While a validation runs the daemon must not block on an empty queue, as it uses the idle
        // turns for the steps. After the reset at the end of the row the flags are 0 again and
        // receiving may wait.
        EXPECT_EQ(IPC_NOWAIT, static_cast<int>(k->cb.rcv_flags));
        EXPECT_EQ(f.size, k->cb.core_size);
        const uint32_t before = 0;
        // Steps the walk itself instead of calling walk, because walk resets the validation on the
        // verdict and the read count is checked before that.
        const int rc = [&] {
            for (int i = 0; i < 1000; ++i) {
                int s = core_validation_step(&k->cb);
                if (s != 0) return s;
            }
            return -1;
        }();
        EXPECT_EQ(f.verdict, rc);
        EXPECT_EQ(static_cast<uint32_t>(f.reads), k->cb.range_rqst_count - before);
        for (const auto &g : gets()) {
            long long first = -1, last = -1;
            ASSERT_EQ(2, std::sscanf(g.range.c_str(), "bytes=%lld-%lld", &first, &last)) << g.range;
            // The last byte of a file is at its size minus one, so even a damaged core whose
            // headers point past the end must not lead to a request beyond it.
            EXPECT_LE(last, f.size - 1) << g.range;
        }
        reset_core_validation(&k->cb);
        EXPECT_EQ(0, g_cd_core_reversed);
        EXPECT_EQ(0u, k->cb.rcv_flags);
    }
    // The eleven rows divide into the first four, which are whole, and the seven made with
    // --corrupt.
    EXPECT_EQ(4u, g_cd_stats.cores_valid.value.get());
    EXPECT_EQ(7u, g_cd_stats.cores_corrupt.value.get());
}

// Follows the state of a validation through a failed start, a refused second start, a cancel and a
// fresh start, and then through the pauses of a long walk.
TEST_F(CdWork, ValidationStartsCancelsAndPauses) {
    start();
    // A missing core: answered at once.
    EXPECT_EQ(CD_HTTP_404, process_validate_core_rqst(&k->cb, path_rq(CD_RQST_VALIDATE_CORE, "/etc/crash/none"), 1,
                                                      kReplyKey, 1));
    // A start that fails must leave nothing running, or the later starts would be refused as busy.
    EXPECT_EQ(0u, k->cb.validation_running);
    EXPECT_EQ(CD_INVALID_PATH, process_validate_core_rqst(&k->cb, path_rq(CD_RQST_VALIDATE_CORE, "/etc/passwd"), 1,
                                                          kReplyKey, 1));
    make_core(web, "rev", {"--reversed", "--chunks", "8,8,8"});
    const core_facts native = make_core(web, "nat", {"--chunks", "8,8,8"});
    ASSERT_EQ(0, process_validate_core_rqst(&k->cb, path_rq(CD_RQST_VALIDATE_CORE, "/etc/crash/rev"), 1, kReplyKey, 1));
    // Two steps take the walk far enough to find the reversed byte order, which the cancel below
    // then has to clear.
    ASSERT_EQ(0, core_validation_step(&k->cb));
    ASSERT_EQ(0, core_validation_step(&k->cb));
    EXPECT_EQ(1, g_cd_core_reversed);
    // A second validation is refused; the first goes on.
    EXPECT_EQ(CD_VALIDATION_BUSY,
              process_validate_core_rqst(&k->cb, path_rq(CD_RQST_VALIDATE_CORE, "/etc/crash/nat"), 2, kReplyKey, 1));
    // The path is still the one of the first validation, so the refused request has not changed
    // what the next step reads.
    EXPECT_STREQ("/cores/rev", k->cb.validation_path);
    EXPECT_EQ(0, core_validation_step(&k->cb));
    // Cancelled, then a native core: its own verdict.
    reset_core_validation(&k->cb);
    // The byte order found for the cancelled core is kept in a global. Left set, it would make
    // this native core be read the wrong way round.
    ASSERT_EQ(0, process_validate_core_rqst(&k->cb, path_rq(CD_RQST_VALIDATE_CORE, "/etc/crash/nat"), 3, kReplyKey, 1));
    EXPECT_EQ(native.verdict, walk());

    // Pauses of 5 s after reads 500 and 1000 of a long walk: a walk of 516 reads that starts as
    // if 490 had been made already (half the requests of a whole walk) crosses both.
    std::string chunks;
    for (int i = 0; i < 513; ++i) chunks += "1,";
    const core_facts long_core = make_core(web, "long", {"--chunks", chunks});
    ASSERT_EQ(516, long_core.reads);
    // Stands in for the real clock until the end of the test and records the sleeps, so the pauses
    // are counted without being waited for.
    fake_clock clock;
    ASSERT_EQ(0, process_validate_core_rqst(&k->cb, path_rq(CD_RQST_VALIDATE_CORE, "/etc/crash/long"), 4, kReplyKey, 1));
    // Set after the start, as a new validation begins its count at 0. From 490 the tenth read
    // reaches 500 and the 510th reaches 1000, both within the 516 of this walk.
    k->cb.range_rqst_count = 490;
    EXPECT_EQ(CD_CORE_VALID, walk());
    EXPECT_EQ(2, clock.sleeps.count);
    EXPECT_EQ(10, clock.sleeps.seconds);
}

// Sends each check through the daemon's loop and reads the code from the reply. The counters are
// not cleared between rows, so the test keeps its own running totals to compare them with.
TEST_F(CdWork, HealthChecks) {
    start();
    cd_msg rq = head(CD_RQST_DO_HEALTH_CHK, sizeof(cd_msg));
    struct row {
        const char *script;
        int rc;
    };
    const row rows[] = {
        {"", 0},
        {"\"system_id\": \"0151234567X\"", CD_SYSTEM_ID_MISMATCH},
        {"\"system_id\": \"015123456\"", CD_SYSTEM_ID_MISMATCH},
        {"\"system_id\": \"999\"", CD_SYSTEM_ID_MISMATCH},
        {"\"autoindex\": \"off\"", CD_AUTOINDEX_OFF},
        {"\"faults\": [{\"path\": \"/zw_admin/cores/\", \"kind\": \"status\", \"status\": 403}]", CD_HTTP_403},
    };
    int passed = 0, failed = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.script);
        web.script(r.script);
        // Set in every row, so each starts with a verification due whatever the row before left
        // behind.
        k->cb.verification_due = 1;
        auto m = serve(&rq, sizeof rq);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(CD_REPLY_HEALTH - 4, m->body.size());
        EXPECT_EQ(r.rc, code_of(*m));
        (r.rc == 0 ? passed : failed)++;
        // Counted once, whether the ready check or the health check itself found the fault.
        EXPECT_EQ(static_cast<uint32_t>(passed), g_cd_stats.health_passed.value.get());
        EXPECT_EQ(static_cast<uint32_t>(failed), g_cd_stats.health_failed.value.get());
        EXPECT_EQ(0u, k->cb.health_chk_running);
    }
    // Once verified, a health check still verifies the host itself.
    web.script("");
    k->cb.verification_due = 1;
    ASSERT_TRUE(serve(&rq, sizeof rq).has_value());
    web.script("\"autoindex\": \"off\"");
    // The flag is not set again before this request, so the changed setting is found by the health
    // check itself.
    auto m = serve(&rq, sizeof rq);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(CD_AUTOINDEX_OFF, code_of(*m));

    // An appliance that never answers: the reply comes within the health time-out.
    web.script("\"faults\": [{\"path\": \"/servlets/*\", \"kind\": \"hang\", \"seconds\": 30}]");
    for (int due : {1}) {
        SCOPED_TRACE(due);
        k->cb.verification_due = static_cast<uint32_t>(due);
        // A steady clock is not moved by changes to the system time, so the measured span holds
        // even if the time of day is set during the test.
        const auto t0 = std::chrono::steady_clock::now();
        m = serve(&rq, sizeof rq);
        const auto spent = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(CD_TIMEOUT, code_of(*m));
        EXPECT_LT(spent, 14000ms);  // 10 s and the slack of a loaded machine
    }
}

// After a first fetch of 8 s about 2 s of the 10 are left for the second, which is then cut off. A
// time-out applied to each fetch separately would let both finish.
TEST_F(CdWork, HealthBudgetCoversTheWholeRequest) {
    start();
    // Each directory fetch alone stays under 10 s, together they do not.
    web.script("\"faults\": [{\"path\": \"/zw_admin/*\", \"kind\": \"delay\", \"seconds\": 8}]");
    cd_msg rq = head(CD_RQST_DO_HEALTH_CHK, sizeof(cd_msg));
    const auto t0 = std::chrono::steady_clock::now();
    auto m = serve(&rq, sizeof rq);
    const auto spent = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(CD_TIMEOUT, code_of(*m));
    EXPECT_LT(spent, 14000ms);  // without the budget: 16 s
}

TEST_F(CdWork, ClusteredHostVerification) {
    // The first address is the cluster host from the configuration; the other two are the nodes
    // that the management call names.
    start({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, true);
    web.put("logs/messages", "0123456789");
    web.script("\"node_ips\": [\"127.0.0.2\", \"127.0.0.3\"], \"faults\": [{\"address\": \"127.0.0.2\", \"kind\": \"refused\"}]");
    ASSERT_EQ(0, verify_host(&k->cb));
    // Must stop the test on a negative value, which the cast below would turn into a huge index.
    ASSERT_GE(k->cb.current_node, 0);
    EXPECT_STREQ("127.0.0.3", k->cb.node_ips[static_cast<size_t>(k->cb.current_node)].addr);
    EXPECT_STREQ("127.0.0.3", k->params.http_host);
    EXPECT_EQ(1u, k->cb.qvi_in_use);
    EXPECT_EQ(1u, k->params.using_cluster_host);
    web.clear_requests();
    int32_t count = 0;
    ASSERT_EQ(0, get_file_data(&k->cb, file_rq("/etc/log/messages", 0, 10, skmd_buffer(), 10), &count));
    EXPECT_EQ(10, count);
    const auto sent = gets();
    ASSERT_EQ(1u, sent.size());
    // On this route the node name and the unchanged appliance path form the address, where the
    // ordinary route maps the path to /zw_admin/logs.
    EXPECT_EQ("/qvi/node-1/etc/log/messages", sent[0].path);
    EXPECT_EQ("127.0.0.1", sent[0].local);

    // Without the cluster index, the node address serves the ordinary route.
    web.script("\"node_ips\": [\"127.0.0.2\", \"127.0.0.3\"], \"faults\": [{\"address\": \"127.0.0.2\", \"kind\": "
               "\"refused\"}, {\"path\": \"/qvi/\", \"kind\": \"status\", \"status\": 404}]");
    // A missing cluster index is no failure of the verification. It turns both cluster flags off,
    // and the same file is then fetched from the node 127.0.0.3.
    ASSERT_EQ(0, verify_host(&k->cb));
    EXPECT_EQ(0u, k->cb.qvi_in_use);
    EXPECT_EQ(0u, k->params.using_cluster_host);
    web.clear_requests();
    ASSERT_EQ(0, get_file_data(&k->cb, file_rq("/etc/log/messages", 0, 10, skmd_buffer(), 10), &count));
    ASSERT_EQ(1u, gets().size());
    EXPECT_EQ("/zw_admin/logs/messages", gets()[0].path);
    EXPECT_EQ("127.0.0.3", gets()[0].local);
}

// Shows that a waiting request goes before a validation step. The validation is started through
// the queue, carried on by empty turns, interrupted by a health check and then finished with the
// verdict of its core.
TEST_F(CdWork, HealthBetweenValidationSteps) {
    start();
    const core_facts f = make_core(web, "core", {"--chunks", "4,4,4,4,4,4"});
    const cd_path_rqst v = path_rq(CD_RQST_VALIDATE_CORE, "/etc/crash/core");
    ASSERT_TRUE(kvx_test::raw_send_record(CD_QKEY, &v, sizeof v));
    // Accepting the validation sends no reply yet, so this does not go through serve, which would
    // wait for one.
    cd_serve_one(&k->cb);
    ASSERT_EQ(1u, k->cb.validation_running);
    cd_serve_one(&k->cb);  // empty queue: one step
    cd_serve_one(&k->cb);
    const uint32_t reads = k->cb.range_rqst_count;
    // One step makes one range read, so two empty turns give two.
    EXPECT_EQ(2u, reads);
    cd_msg rq = head(CD_RQST_DO_HEALTH_CHK, sizeof(cd_msg));
    auto m = serve(&rq, sizeof rq);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(0, code_of(*m));
    EXPECT_EQ(reads, k->cb.range_rqst_count);  // no step while a request was waiting
    std::optional<kvx_test::raw_msg> verdict;
    // Looks for the verdict after every turn without waiting, and gives up after 50 turns so that
    // a lost reply fails the test instead of blocking it.
    for (int i = 0; i < 50 && !verdict; ++i) {
        cd_serve_one(&k->cb);
        verdict = kvx_test::raw_recv(kReplyKey, 0ms);
    }
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(f.verdict, code_of(*verdict));
    EXPECT_EQ(0u, k->cb.validation_running);
}

// The requester gets its answer and, on success, an order for the mail is put in telod's queue.
// The second half fills that queue first, to show that the daemon does not wait for room in it.
TEST_F(CdWork, TeloTriggerOrdersMailWithoutWaiting) {
    start();
    cd_telo_rqst rq{};
    rq.msg = head(CD_RQST_TRIGGER_TELO, sizeof rq);
    put_text(rq.message, "need <logs>");
    auto m = serve(&rq, sizeof rq);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(0, code_of(*m));
    auto order = kvx_test::raw_recv(KVX_QKEY_MAILERD, 1000ms);
    ASSERT_TRUE(order.has_value());
    // The exact size is required before the copy below, which would otherwise write past the end
    // of the order.
    ASSERT_EQ(sizeof(telo_mail_order) - 4, order->body.size());
    telo_mail_order o{};
    // The received body lacks the first four bytes of the record, so it is copied in behind them.
    std::memcpy(reinterpret_cast<unsigned char *>(&o) + 4, order->body.data(), order->body.size());
    EXPECT_EQ(14u, o.telo_type.get());
    EXPECT_EQ(TELO_OP_SEND, o.op_code.get());
    EXPECT_NE(std::string::npos, web.requests().back().body.find("need &lt;logs&gt;"));

    // telod's queue full: the reply still comes.
    const std::vector<unsigned char> filler(2048, 0);
    // Sends until the queue takes no more; the loop relies on raw_send reporting failure on a full
    // queue instead of waiting.
    while (kvx_test::raw_send(KVX_QKEY_MAILERD, 1, filler.data(), filler.size())) {
    }
    // The answer uses single quotes inside the XML, so it needs no escaping within the JSON
    // string.
    web.script("\"dorq\": {\"options-set\": \"<orvane><results status='failed' errno='13100' reason='no'/></orvane>\"}");
    m = serve(&rq, sizeof rq);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(CD_PELOXI_ERROR, code_of(*m));
    // The first trigger succeeded and adds nothing here; the one failure counted is that of the
    // second.
    EXPECT_EQ(1u, g_cd_stats.telo_failed.value.get());
}

}  // namespace
