// The three file requests against a real web server: nginx over TLS with Basic authentication
// and directory indexes, started in the test's sandbox from a generated configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "diagfetchd/cd_work.h"
#include "diagfetchd/tests/cd_test_support.h"
#include "sim/appliance_nginx/appliance_nginx.h"

using namespace cd_test;
using namespace std::chrono_literals;

namespace {

// Runs the file requests in-process against a live nginx, without the daemon or its queue. The
// fixture starts the server, puts its CA and a matching configuration on the board, and then
// creates the control object whose cb every request takes. The single test places a file with
// known bytes and time under the server's log directory, asks for it as a range, as size and time,
// and in a listing, and checks the results against the file and nginx's access log.
constexpr int kPort = 8443;

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // Stream iterators skip no whitespace, so bytes come back exactly; a file that can't be opened
    // reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CdNginx : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        // The skip returns from SetUp at once and the test body does not run, so k is never used
        // while null.
        if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(nginx.start("127.0.0.2", kPort, "0151234567", &error)) << error;
        work = nginx.work;
        ASSERT_EQ(0, mkdir((nginx.logs() + "/sub").c_str(), 0755));
        kvx_test::board_write(CD_CA_FILE, read_file(nginx.ca()));
        config c;
        c.port = kPort;
        c.https = true;
        write_config(c);
        k = std::make_unique<ctrl>();
    }
    sim::appliance_nginx nginx;
    std::string work;
    // Held by pointer so that it can be created after the configuration is written; declared last,
    // it is destroyed before the server.
    std::unique_ptr<ctrl> k;
};

TEST_F(CdNginx, FileDataListingAndSize) {
    std::string data(300000, '\0');
    // The i / 251 term breaks the 256-byte period of i * 13: byte 0 is 0 and byte 256 is 1, so a
    // range read at a wrong offset can't match by chance.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 251);
    write_file(work + "/root/zw_admin/logs/messages", data);
    struct utimbuf t {1700000000, 1700000000};
    ASSERT_EQ(0, utime((work + "/root/zw_admin/logs/messages").c_str(), &t));

    // A byte range.
    cd_file_data_rqst rq{};
    // Requests name the board's path; /etc/log stands for /zw_admin/logs on the server.
    std::snprintf(rq.path, sizeof rq.path, "/etc/log/messages");
    rq.offset = 1000;
    rq.length = 65536;
    const std::string dest = skmd_buffer();
    std::snprintf(rq.destn, sizeof rq.destn, "%s", dest.c_str());
    rq.destn_size = 1048576;
    int32_t count = 0;
    ASSERT_EQ(0, get_file_data(&k->cb, rq, &count)) << read_file(work + "/error.log");
    EXPECT_EQ(65536, count);
    // Compared inside EXPECT_TRUE so that a failure doesn't print 64 kB of binary. Equality also
    // proves that nothing beyond the range was written.
    EXPECT_TRUE(read_file(kvx_test::board(dest)) == data.substr(1000, 65536));

    // Size and time; a directory.
    cd_path_rqst st{};
    std::snprintf(st.path, sizeof st.path, "/etc/log/messages");
    int64_t size = 0;
    int32_t mtime = 0;
    ASSERT_EQ(0, process_file_stats_rqst(&k->cb, st, &size, &mtime));
    EXPECT_EQ(300000, size);
    EXPECT_EQ(1700000000, mtime);
    std::snprintf(st.path, sizeof st.path, "/etc/log/sub");
    EXPECT_EQ(CD_NOT_REGULAR, process_file_stats_rqst(&k->cb, st, &size, &mtime));
    // Both variables still hold the values of the successful call, so -1 shows that a refusal
    // overwrites them.
    EXPECT_EQ(-1, size);
    EXPECT_EQ(-1, mtime);

    // The listing of the log directory from nginx's index page.
    install_unmarkup();
    const std::string names = skmd_file("names"), list = skmd_file("skmd_dst_file_list.x0Y1z2");
    // The second directory doesn't exist: the request must still return 0 and note it in the
    // listing.
    kvx_test::board_write(names, "/etc/log/\n/etc/crash/none/\n");
    kvx_test::board_write(list, "");
    cd_dir_listing_rqst lr{};
    std::snprintf(lr.names_file, sizeof lr.names_file, "%s", names.c_str());
    std::snprintf(lr.destn, sizeof lr.destn, "%s", list.c_str());
    lr.destn_size = 1048576;
    int32_t lsize = 0;
    ASSERT_EQ(0, process_dir_listing_rqst(&k->cb, lr, &lsize));
    const std::string text = read_file(kvx_test::board(list));
    EXPECT_EQ(static_cast<int32_t>(text.size()), lsize);
    EXPECT_NE(std::string::npos, text.find("Index of /zw_admin/logs/\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("messages ")) << text;
    EXPECT_NE(std::string::npos, text.find("sub/")) << text;
    EXPECT_NE(std::string::npos, text.find("300000")) << text;
    // The index page's links must be gone, leaving their text.
    EXPECT_EQ(std::string::npos, text.find("<a href")) << text;
    EXPECT_NE(std::string::npos, text.find("directory not found /etc/crash/none/\r\n\r\n\r\n")) << text;

    // The size request was a HEAD.
    const std::string log = read_file(work + "/access.log");
    EXPECT_NE(std::string::npos, log.find("HEAD /zw_admin/logs/messages HTTP/1.1 200 ")) << log;
}

}  // namespace
