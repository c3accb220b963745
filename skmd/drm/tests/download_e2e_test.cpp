// Downloads end to end: drm_demo with a download root against the simulated server's download
// source over HTTPS: a GNU tar archive with nested directories and an uncompressed 1 MiB file land
// equal to their sources; a wrong checksum is retried, then fails, and leaves the old file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drm_sim_support.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

// The script goes to the shell as one argument, so callers put each path in single quotes and
// check exit_code() themselves.
kvx_test::run_result sh(const std::string &script) { return kvx_test::run({"/bin/sh", "-c", script}, {}, {}, 60s); }

// Command output ends in a newline that must not get into an attribute or a comparison. Testing
// for empty first keeps back() valid when the output is blank.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The base64 MD5 and the size of a file.
std::string md5_of(const std::string &path) { return trimmed(sh("openssl dgst -md5 -binary '" + path + "' | base64").out); }
std::string size_of(const std::string &path) { return trimmed(sh("stat -c %s '" + path + "'").out); }

// A Package.Execute script line with one download of downloads/<session> into dest.
std::string package(const drm_sim::server &server, const std::string &job, const std::string &session,
                    const std::string &attrs, const std::string &dest, const std::string &name) {
    // The file must already be in the server's downloads directory, because its checksum and size
    // are read here, when the line is built.
    const std::string file = server.dir() + "/downloads/" + session;
    std::string checksum = md5_of(file);
    // The XML travels inside a JSON string, so each attribute quote needs a backslash in the
    // finished line: the source's three backslashes and quote become \" there.
    std::string xml = "<FileTransfer.Download url=\\\"" + server.url("/download", "localhost") +
                      "\\\" sessionId=\\\"" + session + "\\\" id=\\\"" + job + "\\\" size=\\\"" + size_of(file) +
                      "\\\" checksum=\\\"" + checksum + "\\\" " + attrs + ">";
    // An empty dest leaves the element out, and the file then lands directly in the download root.
    if (!dest.empty()) xml += "<Destination path=\\\"" + dest + "\\\"/>";
    xml += "<FileList><File name=\\\"" + name + "\\\"/></FileList></FileTransfer.Download>";
    return R"({"package": {"jobId": ")" + job + R"(", "id": "P", "instructions": [")" + xml + R"("]}})";
}

// The exit code tells nothing about a download's outcome: the wrong checksum test also expects 0.
// Tests therefore read the result from the server's records/ps.
kvx_test::run_result demo(const drm_sim::server &server, const std::string &root, const char *seconds) {
    return kvx_test::run({kvx_test::bin("drm_demo"), "--url", server.url("/eMessage", "localhost"), "--ca",
                          drm_sim::cert("ca.pem"), "--download-root", root, "--run", seconds},
                         {}, {}, 90s);
}

TEST(DrmDownloadEndToEnd, ArchiveAndPlainFileLandEqualToTheirSources) {
    drm_sim::server server("server");
    const std::string work = kvx_test::scratch_dir(), root = work + "/root";
    // The tree covers an empty directory, a zero-length file and nested ones. Random bytes hardly
    // compress, so the archive of about 205000 bytes needs several chunks of 65536. With set -e a
    // failed step fails the assertion.
    ASSERT_EQ(sh("set -e; cd '" + work + "'; mkdir -p root src/a/b/c src/empty; "
                 "head -c 200000 /dev/urandom > src/a/one; head -c 5000 /dev/urandom > src/a/b/c/two; "
                 ": > src/a/b/zero; head -c 1048576 /dev/urandom > big; "
                 "tar --format=ustar -czf '" + server.dir() + "/downloads/arch' src; "
                 "cp big '" + server.dir() + "/downloads/plain'")
                  .exit_code(),
              0);
    // The four backslashes become two in the JSON and one after decoding, so the destination is
    // dest\in and lands as dest/in. The File name of an archive names nothing on disk, as the
    // listing of the root below confirms.
    server.plan(package(server, "JT", "arch", "chunkSize=\\\"65536\\\"", "dest\\\\in", "ignored"));
    server.plan(package(server, "JN", "plain", "compression=\\\"none\\\" chunkSize=\\\"65536\\\"", "", "big.bin"));
    kvx_test::run_result r = demo(server, root, "12");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    const std::string ps = drm_sim::read_file(server.dir() + "/records/ps");
    EXPECT_NE(ps.find("\tJT\t2\t-\t-\n"), std::string::npos) << ps << r.err;
    EXPECT_NE(ps.find("\tJN\t2\t-\t-\n"), std::string::npos) << ps;
    kvx_test::run_result diff = sh("diff -r '" + work + "/src' '" + root + "/dest/in/src' && cmp '" + work + "/big' '" +
                                   root + "/big.bin'");
    EXPECT_EQ(diff.exit_code(), 0) << diff.out << diff.err;
    // The -A option lists dot names too, so a staging directory left behind would fail this
    // comparison.
    EXPECT_EQ(trimmed(sh("ls -A '" + root + "'").out), "big.bin\ndest");
    // Sixteen GETs of 64 KiB for the plain file.
    const std::string gets = drm_sim::read_file(server.dir() + "/records/gets");
    size_t plain = 0;
    // Searching on from at + 1 finds the next match and not the same one again; 1048576 / 65536
    // gives the 16 expected.
    for (size_t at = gets.find("session_id=plain"); at != std::string::npos; at = gets.find("session_id=plain", at + 1))
        ++plain;
    EXPECT_EQ(plain, 16u) << gets;
}

TEST(DrmDownloadEndToEnd, WrongChecksumIsRetriedThenFailsAndKeepsTheOldFile) {
    drm_sim::server server("server");
    const std::string work = kvx_test::scratch_dir(), root = work + "/root";
    ASSERT_EQ(sh("set -e; mkdir -p '" + root + "'; echo old > '" + root + "/f'; head -c 10000 /dev/urandom > '" +
                 server.dir() + "/downloads/s'")
                  .exit_code(),
              0);
    // Without a chunkSize the chunks are 4096 bytes, so 10000 bytes take three GETs (4096, 4096,
    // 1808), and retryCount 2 allows three tries.
    std::string line = package(server, "JW", "s", "compression=\\\"none\\\" retryCount=\\\"2\\\"", "", "f");
    const std::string good = md5_of(server.dir() + "/downloads/s");
    // The replacement has the 24 characters of a real base64 MD5, so the package is accepted and
    // fails only when the finished stream is compared.
    line.replace(line.find(good), good.size(), "AAAAAAAAAAAAAAAAAAAAAA==");
    server.plan(line);
    kvx_test::run_result r = demo(server, root, "8");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    const std::string ps = drm_sim::read_file(server.dir() + "/records/ps");
    // The fields after the job are the state, the error code and the instruction index: 3, 21 and
    // 1 here, where a success has 2 and two dashes.
    EXPECT_NE(ps.find("\tJW\t3\t21\t1\n"), std::string::npos) << ps << r.err;
    EXPECT_EQ(drm_sim::read_file(root + "/f"), "old\n");
    EXPECT_EQ(trimmed(sh("ls -A '" + root + "'").out), "f");
    // Three tries of three chunks each.
    const std::string gets = drm_sim::read_file(server.dir() + "/records/gets");
    EXPECT_EQ(std::count(gets.begin(), gets.end(), '\n'), 9) << gets;
}

}  // namespace
