// The configuration read, the credentials on the wire, and the daemon's temp directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "diagfetchd/cd_http.h"
#include "diagfetchd/tests/cd_test_support.h"

using namespace cd_test;

namespace {

// Checks what the daemon reads from its board files, with most tests writing a configuration,
// building a ctrl and comparing its params and cb with the captured syslog. The files must be
// written before the ctrl is built; a later change is seen only by another cd_read_config call or
// a new ctrl. The log is shared by successive steps, so it is cleared before lines are counted.
// The remaining tests send the stored password to a local web server, reopen the statistics file
// and prepare the temp directory.
TEST(CdConfig, ConfigIdTable) {
    struct row {
        const char *value;  // nullptr: key missing
        uint32_t id;
        const char *line;
    };
    // Four rows log the same error text, so the limit starts afresh here; lines logged earlier
    // could otherwise use it up and suppress one of these.
    kvx_log_limits_restart();
    // The upper bound lies between two rows: 2147483646 is accepted and 2147483647, the largest
    // 32-bit signed value, is refused. Zero, a negative number and trailing text also give 0, and
    // a missing key has its own message.
    for (const row &r : {row{"0", 0, "Error computing config id. Using default config id 0."},
                         row{"-5", 0, "Error computing config id. Using default config id 0."},
                         row{"2147483647", 0, "Error computing config id. Using default config id 0."},
                         row{"12x", 0, "Error computing config id. Using default config id 0."},
                         row{"2147483646", 2147483646u, "CD loaded with config id 2147483646"},
                         row{nullptr, 0, "Error reading config id string from file. Using default config id 0"}}) {
        SCOPED_TRACE(r.value ? r.value : "(missing)");
        // Each line is written as it stands: the errors within the limit of lines a peer can
        // repeat (an update request per message), the id because it is new to this daemon.
        config c;
        c.cfg_id = r.value ? r.value : "";
        write_config(c);
        kvx_test::syslog_clear();
        ctrl k;
        EXPECT_EQ(r.id, k.params.cfg_id.get());
        const auto lines = kvx_test::syslog_grep(r.line);
        ASSERT_EQ(1u, lines.size());
        // The grep matches part of a line, while this comparison also rules out extra text before
        // or after it.
        EXPECT_EQ(std::string(r.line) + "\n", lines[0].text);
        EXPECT_EQ(0u, k.cb.config_error) << "an id problem is not a configuration error";
        EXPECT_EQ(1u, k.params.policy_enabled.get());
    }
}

// A new configuration id is an event: logged every time it changes, however many changes came
// before; the same id read again is no change. An error that every update request repeats is
// limited.
TEST(CdConfig, EveryChangeOfTheConfigIdIsLoggedTheSameIdAgainIsNot) {
    kvx_log_limits_restart();
    config c;
    c.cfg_id = "7";
    write_config(c);
    kvx_test::syslog_clear();
    ctrl k;
    // Building the ctrl already read id 7, so its line comes first.
    std::vector<std::string> expect = {"CD loaded with config id 7\n"};
    for (const char *id : {"8", "8", "9", "7", "7", "10", "11", "12", "13", "14", "14", "15"}) {
        // Worked out before c.cfg_id is overwritten. Starting from 7, the twelve entries make nine
        // changes; the repeated 8, 7 and 14 make none. Going from 9 back to 7 counts, because an
        // id is compared with the one just before it, not with all those seen.
        const bool change = c.cfg_id != id;
        c.cfg_id = id;
        write_config(c);
        cd_read_config(&k.cb);
        if (change) expect.push_back(std::string("CD loaded with config id ") + id + "\n");
    }
    c.cfg_id = "0";
    write_config(c);
    // Twenty reads must exceed KVX_LOG_WINDOW_LINES for the limit to show; only that many error
    // lines are expected.
    for (int i = 0; i < 20; ++i) cd_read_config(&k.cb);
    for (unsigned i = 0; i < KVX_LOG_WINDOW_LINES; ++i)
        expect.push_back("Error computing config id. Using default config id 0.\n");
    c.cfg_id = "15";
    write_config(c);
    cd_read_config(&k.cb);
    // 15 was the last good id, but the refused value put the default 0 in its place, so reading 15
    // again is a change and is logged.
    expect.push_back("CD loaded with config id 15\n");
    std::vector<std::string> got;
    for (const auto &l : kvx_test::syslog_lines())
        if (l.text.find("config id") != std::string::npos) got.push_back(l.text);
    // Comparing whole lists checks the order and the number of lines as well as their text.
    EXPECT_EQ(expect, got);
}

TEST(CdConfig, ClusteredOrNotPicksTheHostKey) {
    config c;
    c.host = "10.1.1.1";
    write_config(c);
    // No IS_CLUSTERED_PELOX at all: the appliance's own host key.
    kvx_test::board_write(CD_TARMO_CONF, "HOSTNAME n7\n");
    {
        ctrl k;
        EXPECT_EQ(0u, k.cb.config_error);
        EXPECT_STREQ("10.1.1.1", k.params.http_host);
        EXPECT_EQ(0u, k.cb.clustered);
        EXPECT_STREQ("n7", k.cb.node_name);
        EXPECT_STREQ("http://", k.cb.scheme);
    }
    c.clustered = true;
    c.https = true;
    write_config(c);
    {
        ctrl k;
        EXPECT_EQ(0u, k.cb.config_error);
        // The address is the same as in the first block, but with clustered set it arrives in
        // cluster_host instead of http_host.
        EXPECT_STREQ("10.1.1.1", k.params.cluster_host);
        EXPECT_EQ(1u, k.params.using_cluster_host.get());
        EXPECT_EQ(1u, k.cb.qvi_in_use);
        EXPECT_EQ(1u, k.cb.clustered);
        EXPECT_STREQ("https://", k.cb.scheme);
    }
    // A missing policy key: a configuration error, and the policy reads as off.
    kvx_test::board_write(CD_SKM_CONF, "skm_cfg_key_http_host 10.1.1.1\n");
    {
        kvx_test::syslog_clear();
        ctrl k;
        EXPECT_EQ(1u, k.cb.config_error);
        EXPECT_EQ(0u, k.params.policy_enabled.get());
        EXPECT_EQ(1u, kvx_test::syslog_grep("CD config read error").size());
    }
}

TEST(CdConfig, StoredPasswordPassesBasicAuthAndIsNeverLogged) {
    appliance_web web;
    web.start({"127.0.0.2"}, false, {"--password", "Tr0ub4dor&3"});
    web.put("logs/messages", "line one\n");
    config c;
    c.port = web.port;
    c.password = "Tr0ub4dor&3";
    write_config(c);
    ctrl k;
    const std::string out = kvx_test::scratch_dir() + "/out";
    cd_sink sink;
    sink.fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    curl_easy_setopt(k.cb.curl, CURLOPT_WRITEFUNCTION, cd_sink_write);
    curl_easy_setopt(k.cb.curl, CURLOPT_WRITEDATA, &sink);
    EXPECT_EQ(0, cd_transfer(&k.cb, k.cb.curl, "/etc/log/messages", &sink));
    close(sink.fd);
    // The buffer is longer than the expected body, so surplus bytes would show up in the
    // comparison.
    std::string got(64, '\0');
    int fd = open(out.c_str(), O_RDONLY);
    got.resize(static_cast<size_t>(read(fd, got.data(), got.size())));
    close(fd);
    EXPECT_EQ("line one\n", got);
    // A single request answered 200 shows that the credentials go out with the first request,
    // without a 401 round before it.
    ASSERT_EQ(1u, web.requests().size());
    EXPECT_EQ("200", web.requests()[0].answer);

    // Another password is refused at once, with the code for bad credentials.
    c.password = "wrong";
    write_config(c);
    ctrl bad;
    curl_easy_setopt(bad.cb.curl, CURLOPT_WRITEFUNCTION, cd_sink_write);
    EXPECT_EQ(CD_HTTP_AUTH, cd_transfer(&bad.cb, bad.cb.curl, "/etc/log/messages", nullptr));
    // The log is not cleared in this test, so the lines of both configuration reads and both
    // transfers are searched. The first search text stops before the ampersand and so also finds a
    // copy in which that character was escaped.
    for (const auto &l : kvx_test::syslog_lines()) {
        EXPECT_EQ(std::string::npos, l.text.find("Tr0ub4dor")) << l.text;
        EXPECT_EQ(std::string::npos, l.text.find("wrong")) << l.text;
    }
}

TEST(CdStats, MissingFileStartsFromZeroAndWritesNothing) {
    kvx_test::syslog_clear();
    // A value other than zero, so that the 0 checked below proves that opening resets the record.
    g_cd_stats.starts.value = 5;
    cd_stats_open();
    EXPECT_EQ(0u, g_cd_stats.starts.value.get());
    EXPECT_EQ(-1, g_cd_stats_fd);
    EXPECT_EQ(1u, kvx_test::syslog_grep("error opening stats file").size());
    cd_count(g_cd_stats.starts);
    // With the descriptor at -1 the write is skipped silently: no file appears and no write error
    // is logged.
    cd_stats_write(g_cd_stats_fd, &g_cd_stats, sizeof g_cd_stats);
    EXPECT_FALSE(kvx_test::board_exists(CD_STATS_FILE));
    EXPECT_TRUE(kvx_test::syslog_grep("Error writing").empty());

    // A file shorter than the record: what it holds is kept, the rest stays zero.
    kvx_test::board_write(CD_STATS_FILE, std::string("\0\0\0\x09", 4));
    cd_stats_open();
    // The bytes 00 00 00 09 fill the first field, most significant byte first, giving 9. The start
    // counted in memory above is replaced, not added.
    EXPECT_EQ(9u, g_cd_stats.starts.value.get());
    EXPECT_EQ(1u, kvx_test::syslog_grep("error reading stats").size());
    cd_stats_write(g_cd_stats_fd, &g_cd_stats, sizeof g_cd_stats);
    // The size is exactly one record, so the write began at the start of the file and not after
    // the four bytes already read.
    EXPECT_EQ(sizeof(cd_stats), kvx_test::board_read(CD_STATS_FILE).value_or("").size());
    close(g_cd_stats_fd);
    // The descriptor is global; left at its old number, a later write could reach whatever file is
    // given that number next.
    g_cd_stats_fd = -1;
}

TEST(CdTmpDir, FilesAreRemovedAndAPlantedLinkKeepsItsTarget) {
    kvx_test::board_mkdir("/tmp/diagfetchd");
    // Sets a mode open to other users whatever the umask was, so the 0700 found later must come
    // from cd_prepare_tmp_dir.
    ASSERT_EQ(0, chmod(kvx_test::board("/tmp/diagfetchd").c_str(), 0755));
    kvx_test::board_write("/tmp/diagfetchd/stale", "x");
    EXPECT_EQ(0, cd_prepare_tmp_dir());
    EXPECT_FALSE(kvx_test::board_exists("/tmp/diagfetchd/stale"));
    struct stat st {};
    // lstat looks at the path itself, so a link in the directory's place would not pass for it.
    ASSERT_EQ(0, lstat(kvx_test::board("/tmp/diagfetchd").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777) << "closed to other users";
    std::string name;
    ASSERT_EQ(1, cd_make_temp_file(name));
    EXPECT_EQ(0u, name.find(kvx_test::board("/tmp/diagfetchd/")));

    // rmdir needs an empty directory, and the path must be free before the link can take its name.
    ASSERT_EQ(0, unlink(name.c_str()));
    ASSERT_EQ(0, rmdir(kvx_test::board("/tmp/diagfetchd").c_str()));
    kvx_test::board_write("/victim/keep", "precious");
    ASSERT_EQ(0, symlink(kvx_test::board("/victim").c_str(), kvx_test::board("/tmp/diagfetchd").c_str()));
    kvx_test::syslog_clear();
    // Had the clean-up followed the link, it would have removed the file in /victim just as it
    // removed the stale one above.
    EXPECT_EQ(-1, cd_prepare_tmp_dir());
    EXPECT_EQ("precious", kvx_test::board_read("/victim/keep").value_or(""));
    EXPECT_EQ(0, cd_make_temp_file(name)) << "no temp file behind a link";
    EXPECT_EQ(1u, kvx_test::syslog_grep("left as it is").size());
}

}  // namespace
