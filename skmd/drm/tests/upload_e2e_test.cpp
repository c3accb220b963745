// Uploads end to end: drm_demo (the engine inside a program, run as the daemon runs it) against the
// simulated remote-support server over HTTPS with certificate verification. The server sends a
// Package.Execute in its answer to the registration and takes the chunks at its upload receiver,
// which checks every chunk's Content-MD5, that positions follow on, and the whole stream's MD5.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drm_sim_support.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen());
    return s;
}

std::string text_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a log file\n";
    s.resize(n);
    return s;
}

std::string write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// A Ps the server received: the message's sequence number, jobId, sc, ec, ii ("-": not given).
struct ps_record {
    int seq;
    std::string job, sc, ec, ii;
};

std::vector<ps_record> ps_records(const drm_sim::server &server) {
    std::vector<ps_record> out;
    std::istringstream in(drm_sim::read_file(server.dir() + "/records/ps"));
    for (std::string line; std::getline(in, line);) {
        auto f = split(line, '\t');
        if (f.size() == 5) out.push_back({std::atoi(f[0].c_str()), f[1], f[2], f[3], f[4]});
    }
    return out;
}

// "sc" or "sc/ec/ii" of every Ps, in the order received.
std::vector<std::string> ps_codes(const drm_sim::server &server) {
    std::vector<std::string> out;
    for (const ps_record &p : ps_records(server)) out.push_back(p.ec == "-" ? p.sc : p.sc + "/" + p.ec + "/" + p.ii);
    return out;
}

// A chunk the upload receiver answered.
struct chunk_record {
    int seq;
    int connection;
    std::map<std::string, std::string> query;
    size_t length;
    std::string answer;
};

std::vector<chunk_record> chunk_records(const drm_sim::server &server) {
    std::vector<chunk_record> out;
    std::istringstream in(drm_sim::read_file(server.dir() + "/records/chunks"));
    for (std::string line; std::getline(in, line);) {
        auto f = split(line, '\t');
        if (f.size() != 7) continue;
        chunk_record c{std::atoi(f[0].c_str()), std::atoi(f[1].c_str()), {}, std::stoul(f[3]), f[4]};
        for (const std::string &pair : split(f[2], '&')) {
            size_t eq = pair.find('=');
            if (eq != std::string::npos) c.query[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string uploaded(const drm_sim::server &server, const std::string &session) {
    return drm_sim::read_file(server.dir() + "/uploads/" + session);
}

bool upload_done(const drm_sim::server &server, const std::string &session) {
    struct stat st {};
    return stat((server.dir() + "/uploads/" + session + ".done").c_str(), &st) == 0;
}

// The package command of a script line: one upload of files to the server's receiver.
std::string upload_package(const drm_sim::server &server, const std::string &job, const std::string &session,
                           const std::string &attributes, const std::vector<std::string> &files) {
    std::string names;
    for (const std::string &f : files) names += (names.empty() ? "\"" : ", \"") + f + "\"";
    return R"({"package": {"jobId": ")" + job + R"(", "id": "P-)" + job +
           R"(", "instructions": [{"name": "FileTransfer.Upload", "attributes": {"id": "U", "url": ")" +
           server.url("/upload", "localhost") + R"(", "sessionId": ")" + session + "\"" + attributes +
           R"(}, "files": [)" + names + "]}]}}";
}

// Runs drm_demo until its packages have ended and their reports were delivered (at most run_s).
kvx_test::run_result demo(const drm_sim::server &server, std::vector<std::string> args, int run_s = 30) {
    std::vector<std::string> argv = {kvx_test::bin("drm_demo"), "--url", server.url("/eMessage", "localhost"),
                                     "--ca", drm_sim::cert("ca.pem"), "--log-level", "4", "--until-transfers",
                                     "--run", std::to_string(run_s)};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvx_test::run(argv, {}, {}, std::chrono::seconds(run_s + 60));
}

// Extracts a gzip-compressed tar archive with GNU tar into dir; tar's exit code.
int gnu_tar_extract(const std::string &archive, const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    return kvx_test::run({"/bin/tar", "-xzf", archive, "-C", dir}, {}, {}, 30s).exit_code();
}

std::string scratch(const std::string &name) {
    std::string d = kvx_test::scratch_dir() + "/" + name;
    mkdir(d.c_str(), 0755);
    return d;
}

TEST(DrmUploadEndToEnd, ThreeFilesTarGzipOnKeptConnections) {
    drm_sim::server server("server");
    const std::string src = scratch("files");
    const std::vector<std::pair<std::string, std::string>> files = {
        {src + "/core.bin", random_bytes(300000, 1)},
        {src + "/messages.log", text_bytes(70000)},
        {src + "/empty", ""},
    };
    std::vector<std::string> names;
    for (const auto &[name, data] : files) names.push_back(write_file(name, data));
    server.plan(upload_package(server, "J1", "S1", R"(, "chunkSize": "65536")", names));

    kvx_test::run_result r = demo(server, {});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(ps_codes(server), (std::vector<std::string>{"0", "1", "2"})) << r.err.substr(0, 4000);
    ASSERT_TRUE(upload_done(server, "S1")) << server.log();
    const std::string out = scratch("out");
    ASSERT_EQ(gnu_tar_extract(server.dir() + "/uploads/S1", out), 0);
    for (const auto &[name, data] : files) EXPECT_EQ(drm_sim::read_file(out + name), data) << name;

    // Several chunks, all answered 200, each on a connection kept from before; the engine's
    // messages and chunks share at most two connections.
    auto chunks = chunk_records(server);
    ASSERT_GE(chunks.size(), 3u);
    std::set<int> connections;
    for (const auto &rec : server.records()) connections.insert(rec.connection);
    EXPECT_LE(connections.size(), 2u);
    size_t position = 0;
    for (const chunk_record &c : chunks) {
        EXPECT_EQ(c.answer, "200");
        EXPECT_EQ(c.query.at("compression"), "tar-gzip");
        EXPECT_EQ(c.query.at("position"), std::to_string(position));
        position += c.length;
    }
    EXPECT_EQ(chunks.back().query.at("total"), std::to_string(position));
    EXPECT_EQ(position, uploaded(server, "S1").size());
}

TEST(DrmUploadEndToEnd, UncompressedWithAFailedSecondChunkCompletes) {
    drm_sim::server server("server");
    const std::string data = random_bytes(10000, 2);
    const std::string file = write_file(scratch("files") + "/dump", data);
    server.plan(upload_package(server, "J2", "S2", R"(, "compression": "none", "retryCount": "2")", {file}));
    server.plan(R"({"path": "/upload"})");
    server.plan(R"({"path": "/upload", "http": 500})");

    kvx_test::run_result r = demo(server, {});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(ps_codes(server), (std::vector<std::string>{"0", "1", "2"})) << r.err.substr(0, 4000);
    EXPECT_EQ(uploaded(server, "S2"), data);
    auto chunks = chunk_records(server);
    ASSERT_EQ(chunks.size(), 4u);
    const char *positions[] = {"0", "4096", "4096", "8192"};
    const char *answers[] = {"200", "500", "200", "200"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chunks[i].query.at("position"), positions[i]) << i;
        EXPECT_EQ(chunks[i].answer, answers[i]) << i;
        EXPECT_EQ(chunks[i].query.at("total"), "10000");
    }
    EXPECT_TRUE(has(r.err, "Upload (id=U): retry 1/2 from position: 4096")) << r.err.substr(0, 4000);
}

TEST(DrmUploadEndToEnd, ChecksumRefusedOnTheLastChunkFailsThePackage) {
    drm_sim::server server("server");
    const std::string file = write_file(scratch("files") + "/dump", random_bytes(10000, 3));
    server.plan(upload_package(server, "J3", "S3", R"(, "compression": "none", "retryCount": "3")", {file}));
    server.plan(R"({"path": "/upload", "repeat": 2})");
    server.plan(R"({"path": "/upload", "http": 571})");

    kvx_test::run_result r = demo(server, {});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(ps_codes(server), (std::vector<std::string>{"0", "1", "3/21/1"})) << r.err.substr(0, 4000);
    // Never retried.
    auto chunks = chunk_records(server);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].answer, "571");
    EXPECT_EQ(chunks[2].query.at("position"), "8192");
    EXPECT_FALSE(upload_done(server, "S3"));
    EXPECT_TRUE(has(r.err, "Upload (id=U): HTTP status: 571")) << r.err.substr(0, 4000);
}

// The first chunk is held at the server for five seconds; the cancel arrives meanwhile, in the
// answer to the message that carries Ps 0 and 1. The package ends only after that chunk's answer,
// and no further chunk goes out.
TEST(DrmUploadEndToEnd, CancelMidUploadWaitsForTheChunkInFlight) {
    drm_sim::server server("server");
    const std::string file = write_file(scratch("files") + "/dump", random_bytes(20000, 4));
    server.plan(upload_package(server, "J4", "S4", R"(, "compression": "none")", {file}));
    server.plan(R"({"path": "/upload", "delay": 5})");
    server.plan(R"({"cancel_job": "J4"})");

    kvx_test::run_result r = demo(server, {});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(ps_codes(server), (std::vector<std::string>{"0", "1", "4"})) << r.err.substr(0, 4000);
    EXPECT_TRUE(has(r.out, "transfer_event 0\n")) << r.out;
    auto chunks = chunk_records(server);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].answer, "200");

    // The server writes a request's index line once it has answered it: the chunk's line comes
    // before that of the message with Ps 4, and the cancel's message came before the chunk's.
    auto ps = ps_records(server);
    ASSERT_EQ(ps.size(), 3u);
    std::vector<int> answered;
    for (const auto &rec : server.records()) answered.push_back(rec.seq);
    auto at = [&](int seq) { return std::find(answered.begin(), answered.end(), seq) - answered.begin(); };
    EXPECT_LT(at(ps[1].seq), at(chunks[0].seq));
    EXPECT_LT(at(chunks[0].seq), at(ps[2].seq));
}

// drm_demo supplies the files itself through the upload callbacks, in pieces with "nothing yet"
// between them.
TEST(DrmUploadEndToEnd, ApplicationSuppliedUploadInPieces) {
    drm_sim::server server("server");
    const std::string src = scratch("files");
    const std::vector<std::pair<std::string, std::string>> files = {
        {src + "/core.7", random_bytes(15000, 5)},
        {src + "/listing", text_bytes(6000)},
    };
    std::vector<std::string> names;
    for (const auto &[name, data] : files) names.push_back(write_file(name, data));
    server.plan(upload_package(server, "J5", "S5", R"(, "chunkSize": "8192")", names));

    kvx_test::run_result r = demo(server, {"--supply-uploads", "--piece", "7000"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(ps_codes(server), (std::vector<std::string>{"0", "1", "2"})) << r.err.substr(0, 4000);
    EXPECT_TRUE(has(r.out, "upload_begin 2\n")) << r.out;
    // Three pieces of the first file, one of the second, "nothing yet" after each.
    EXPECT_TRUE(has(r.out, "upload_end 1 4 4\n")) << r.out;
    ASSERT_TRUE(upload_done(server, "S5"));
    const std::string out = scratch("out");
    ASSERT_EQ(gnu_tar_extract(server.dir() + "/uploads/S5", out), 0);
    for (const auto &[name, data] : files) EXPECT_EQ(drm_sim::read_file(out + name), data) << name;
}

}  // namespace
