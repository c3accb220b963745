// Packages and uploads on a scripted user agent and a fake clock: the Ps reports of a package's
// life, the chunks of an upload (URL, body, Content-MD5), retries and their back-off, and the
// application's upload callbacks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/kvx_base64.h"
#include "loop_test_support.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_soap.h"

using namespace loop_test;

namespace {

std::string md5_hex(const std::string &data) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    char out[33];
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

std::string md5_base64(const std::string &data) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    char out[base64_encoded_size(16)];
    base64_encode(out, sizeof out, d, 16);
    return out;
}

std::string random_bytes(size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen());
    return s;
}

// The value of a query parameter of url.
std::string param(const std::string &url, const std::string &name) {
    const std::string key = name + "=";
    size_t at = url.find('?');
    while (at != std::string::npos) {
        ++at;
        if (url.compare(at, key.size(), key) == 0) {
            const size_t end = url.find('&', at);
            return url.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        }
        at = url.find('&', at);
    }
    return "<none>";
}

struct chunk {
    std::string url, body, md5;
    double at;
};

class Transfer : public Loop {
protected:
    void SetUp() override {
        Loop::SetUp();
        configure();
        char tmpl[] = "/tmp/kvx_xfer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        agent->responder = [this](const ae_web_request &r) { return respond(r); };
    }
    void TearDown() override {
        Loop::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Chunks arrive at http://up/u; each is answered by the script (status per chunk number; 0 a
    // transport failure; -1 held) or 200.
    reply respond(const ae_web_request &r) {
        if (r.url.rfind("http://up/", 0) != 0) return answer(status_answer(0));
        const size_t n = chunks.size();
        auto it = script.find(n);
        const int status = it != script.end() ? it->second : 200;
        if (status == -1) return reply{};
        script.erase(n);
        chunks.push_back({r.url, std::string(r.body, r.body_length), r.header, mono_seconds()});
        if (status == 0) return fail(AE_CONNECTION_RESET);
        return answer("ok", status);
    }

    // Runs a package command as the dispatcher would.
    int command(const std::string &method, ae_drm_soap_command_status *st = nullptr) {
        ae_drm_soap *reader = ae_drm_soap_new();
        const std::string doc = bundle(envelope(method));
        EXPECT_EQ(ae_drm_soap_parse(reader, doc.data(), doc.size()), 1) << doc;
        ae_drm_soap_method *m = ae_drm_soap_get_first_method(reader);
        ae_drm_soap_command_status status{};
        const std::string name = ae_drm_soap_get_method_name(m);
        int rc;
        if (name == "Package.Execute")
            rc = ae_drm_package_execute(0, 0, m, &status);
        else
            rc = ae_drm_package_cancel(0, m, name == "Package.PauseJob" ? 1 : 0, &status);
        if (st != nullptr) *st = status;
        ae_drm_soap_destroy(reader);
        return rc;
    }

    static std::string upload(const std::string &attrs, const std::string &files) {
        return "<FileTransfer.Upload url=\"http://up/u\" sessionId=\"s 1\" id=\"U\" " + attrs + ">" + files +
               "</FileTransfer.Upload>";
    }
    static std::string package(const std::string &job, const std::vector<std::string> &instructions) {
        std::string m = "<Package.Execute jobId=\"" + job + "\" id=\"P\">";
        for (const std::string &i : instructions) m += "<SOAP-ENV:Body>" + i + "</SOAP-ENV:Body>";
        return m + "</Package.Execute>";
    }

    std::string write_file(const std::string &name, const std::string &data) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    // Steps the packages with one I/O round each until none is left (or the step limit).
    void pump(int steps = 10000) {
        const ae_time_value zero{0, 0};
        for (int i = 0; i < steps && !ae_drm_packages().empty(); ++i) {
            ae_drm_package_step();
            if (ae_web_user_agent_busy(agent)) ae_web_user_agent_run(agent, &zero);
        }
    }

    // The Ps reports sent to the server and queued so far, in order.
    std::vector<std::string> ps() {
        std::vector<std::string> out;
        for (const sent &m : agent->log) {
            if (m.url.rfind("http://up/", 0) == 0) continue;
            for (size_t at = m.body.find("<Ps "); at != std::string::npos; at = m.body.find("<Ps ", at + 1))
                out.push_back(m.body.substr(at, m.body.find("/>", at) + 2 - at));
        }
        for (const std::string &t : queued_texts())
            if (t.rfind("<Ps ", 0) == 0) out.push_back(t);
        return out;
    }

    std::string dir;
    std::vector<chunk> chunks;
    std::map<size_t, int> script;
};

// ---------------------------------------------------------------- packages

TEST_F(Transfer, PackageLifeReportsQueuedRunningComplete) {
    const std::string path = write_file("a", "hello");
    ASSERT_EQ(command(package("J1", {upload("compression=\"none\"", "<File name=\"" + path + "\"/>")})), 1);
    pump();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(ps(), (std::vector<std::string>{"<Ps jobId=\"J1\" sc=\"0\"/>", "<Ps jobId=\"J1\" sc=\"1\"/>",
                                              "<Ps jobId=\"J1\" sc=\"2\"/>"}));
    EXPECT_EQ(logged("FileXfer package (id=J1): complete"), 1);
    EXPECT_EQ(logged("Upload (id=U): success (size: 5)"), 1);
}

TEST_F(Transfer, BadPackagesAreAnsweredWithFailure) {
    const std::string file = "<File name=\"" + dir + "/x\"/>";
    struct row {
        std::string method;
        std::string ps;
    } rows[] = {
        // Only unknown instructions.
        {package("J", {"<FileTransfer.Other/>", "<Foo/>"}), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        // No id.
        {"<Package.Execute jobId=\"J\"><SOAP-ENV:Body>" + upload("", file) + "</SOAP-ENV:Body></Package.Execute>",
         "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        // Unknown compression: error 0 before any request.
        {package("J", {upload("compression=\"zip\"", file)}), "<Ps jobId=\"J\" sc=\"3\" ec=\"0\" ii=\"0\"/>"},
        {package("J", {upload("compression=\"none\"", file + file)}), "<Ps jobId=\"J\" sc=\"3\" ec=\"27\" ii=\"0\"/>"},
        {package("J", {upload("", "")}), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        {package("J", {upload("position=\"5\"", file)}), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        {package("J", {upload("chunkSize=\"0\"", file)}), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        {package("J", {upload("chunkSize=\"-1\"", file)}), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        {package("J", {upload("chunkSize=\"x\"", file)}), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        {package("J", {upload("chunkSize=\"16777217\"", file)}), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        {package("J", {upload("retryCount=\"-2\"", file)}), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
        {package("J", {"<FileTransfer.Upload sessionId=\"s\">" + file + "</FileTransfer.Upload>"}),
         "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>"},
    };
    for (const row &r : rows) {
        ae_drm_queue_destroy(ae_drm_engine_state().queue);
        ae_drm_engine_state().queue = ae_drm_queue_new();
        ae_drm_soap_command_status st{};
        EXPECT_EQ(command(r.method, &st), 1) << r.method;
        EXPECT_EQ(st.code, 0u);
        EXPECT_EQ(ps(), std::vector<std::string>{r.ps}) << r.method;
        EXPECT_TRUE(ae_drm_packages().empty());
    }
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(logged("Upload (id=U): unrecognized compression type: zip"), 1);
    EXPECT_EQ(logged("FileXfer package (id=J): unrecognized instruction: Foo"), 1);
}

TEST_F(Transfer, UnknownInstructionIsSkippedAndSecondOfThreeFailureReportsIt) {
    const std::string a = write_file("a", "aaa");
    const std::string f = "<File name=\"" + a + "\"/>";
    ASSERT_EQ(command(package("J", {"<Foo/>", upload("compression=\"none\"", f)})), 1);
    pump();
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"J\" sc=\"2\"/>");

    chunks.clear();
    ASSERT_EQ(command(package("K", {upload("compression=\"none\"", f),
                                    upload("compression=\"none\"", "<File name=\"" + dir + "/missing\"/>"),
                                    upload("compression=\"none\"", f)})),
              1);
    pump();
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"K\" sc=\"3\" ec=\"10\" ii=\"2\"/>");
    EXPECT_EQ(logged("FileXfer package (id=K): failed at instruction 2"), 1);
}

TEST_F(Transfer, CancelQueuedAtOnceRunningAfterItsRequest) {
    const std::string a = write_file("a", random_bytes(10000));
    const std::string u = upload("compression=\"none\"", "<File name=\"" + a + "\"/>");
    ASSERT_EQ(command(package("A", {u})), 1);
    ASSERT_EQ(command(package("B", {u})), 1);
    // B has not started: gone at once.
    ASSERT_EQ(command("<Package.CancelJob jobId=\"b\"/>"), 1);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"B\" sc=\"4\"/>");
    ASSERT_EQ(ae_drm_packages().size(), 1u);

    // A's first chunk is held at the server: the cancel waits for it.
    script[0] = -1;
    ae_drm_package_step();
    ASSERT_EQ(command("<Package.CancelJob jobId=\"A\"/>"), 1);
    for (int i = 0; i < 5; ++i) ae_drm_package_step();
    EXPECT_EQ(ps().back(), "<Ps jobId=\"A\" sc=\"1\"/>");
    script.clear();
    pump();
    EXPECT_EQ(ps().back(), "<Ps jobId=\"A\" sc=\"4\"/>");
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(ae_drm_packages().empty());
}

TEST_F(Transfer, UrgentPackagePreemptsAfterTheRequestInFlight) {
    const std::string bytes = random_bytes(10000);
    const std::string a = write_file("a", bytes);
    const std::string f = "<File name=\"" + a + "\"/>";
    ASSERT_EQ(command(package("LOW", {upload("compression=\"none\" priority=\"5\"", f)})), 1);
    script[0] = -1;
    ae_drm_package_step();
    ASSERT_EQ(command(package("HIGH", {upload("compression=\"none\" priority=\"2\"", f)})), 1);
    ae_drm_package_step();
    ae_drm_package_step();
    // Still running: its chunk is in flight.
    EXPECT_EQ(ps().back(), "<Ps jobId=\"HIGH\" sc=\"0\"/>");
    script.clear();
    pump();
    const std::vector<std::string> want = {
        "<Ps jobId=\"LOW\" sc=\"0\"/>",  "<Ps jobId=\"LOW\" sc=\"1\"/>",  "<Ps jobId=\"HIGH\" sc=\"0\"/>",
        "<Ps jobId=\"LOW\" sc=\"19\"/>", "<Ps jobId=\"HIGH\" sc=\"1\"/>", "<Ps jobId=\"HIGH\" sc=\"2\"/>",
        "<Ps jobId=\"LOW\" sc=\"1\"/>",  "<Ps jobId=\"LOW\" sc=\"2\"/>",
    };
    EXPECT_EQ(ps(), want);
    ASSERT_EQ(chunks.size(), 6u);
    // LOW's first chunk was taken while it waited to be pre-empted; the overall MD5 still covers it.
    EXPECT_EQ(param(chunks.back().url, "checksum"), md5_hex(bytes));
}

// Pre-empted packages keep their refused chunks, all within one budget: a chain of ever more
// urgent packages, each arriving while the one before has a 3 MiB chunk in flight that is then
// refused. A and B are pre-empted holding theirs; C's would take the pre-empted bytes past the
// budget, so C runs on (its chunk is resent and taken) and is pre-empted only then, holding
// nothing but its filter; D waits until that moment. Every package completes, the pre-empted
// ones when they are the most urgent again, and the bytes they resend arrive whole.
TEST_F(Transfer, PreemptedPackagesShareOneBudget) {
    const size_t chunk = 3 * 1024 * 1024;
    const std::string bytes = random_bytes(chunk + 100, 7);
    const std::string f = "<File name=\"" + write_file("a", bytes) + "\"/>";
    auto pkg = [&](const std::string &job, int priority) {
        return package(job, {upload("compression=\"none\" retryCount=\"1\" chunkSize=\"" + std::to_string(chunk) +
                                        "\" priority=\"" + std::to_string(priority) + "\"",
                                    f)});
    };
    const ae_time_value zero{0, 0};
    size_t most = 0;
    auto steps = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ae_drm_package_step();
            most = std::max(most, ae_drm_packages_preempted_bytes());
            if (ae_web_user_agent_busy(agent)) ae_web_user_agent_run(agent, &zero);
        }
    };
    script[0] = -1;
    ASSERT_EQ(command(pkg("A", 9)), 1);
    steps(1);
    const char *jobs[] = {"B", "C", "D"};
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(command(pkg(jobs[k], 8 - k)), 1);
        // The chunk held at the server is refused; the next one sent is held.
        const size_t n = chunks.size();
        script[n] = 500;
        script[n + 1] = -1;
        steps(6);
    }
    EXPECT_EQ(logged("FileXfer package (id=C): runs on, preempted packages would hold"), 1);
    EXPECT_EQ(logged("FileXfer package (id=A): runs on"), 0);
    EXPECT_EQ(logged("FileXfer package (id=B): runs on"), 0);
    EXPECT_EQ(ae_drm_preemptions_deferred(), 1u);
    script.clear();
    pump();
    EXPECT_TRUE(ae_drm_packages().empty());
    EXPECT_GT(most, 2 * chunk);
    EXPECT_LE(most, AE_DRM_MAX_PREEMPTED_BYTES);
    const std::vector<std::string> want = {
        "<Ps jobId=\"A\" sc=\"0\"/>",  "<Ps jobId=\"A\" sc=\"1\"/>", "<Ps jobId=\"B\" sc=\"0\"/>",
        "<Ps jobId=\"A\" sc=\"19\"/>", "<Ps jobId=\"B\" sc=\"1\"/>", "<Ps jobId=\"C\" sc=\"0\"/>",
        "<Ps jobId=\"B\" sc=\"19\"/>", "<Ps jobId=\"C\" sc=\"1\"/>", "<Ps jobId=\"D\" sc=\"0\"/>",
        "<Ps jobId=\"C\" sc=\"19\"/>", "<Ps jobId=\"D\" sc=\"1\"/>", "<Ps jobId=\"D\" sc=\"2\"/>",
        "<Ps jobId=\"C\" sc=\"1\"/>",  "<Ps jobId=\"C\" sc=\"2\"/>", "<Ps jobId=\"B\" sc=\"1\"/>",
        "<Ps jobId=\"B\" sc=\"2\"/>",  "<Ps jobId=\"A\" sc=\"1\"/>", "<Ps jobId=\"A\" sc=\"2\"/>",
    };
    EXPECT_EQ(ps(), want);
    // A, B and C: the refused first chunk, that chunk again and the last; C sent its first chunk
    // again before D's first. Every upload's taken chunks make up the file.
    ASSERT_EQ(chunks.size(), 3u * 3u + 2u);
    EXPECT_EQ(chunks[3].body, bytes.substr(0, chunk)) << "C's refused chunk, sent again at once";
    EXPECT_EQ(param(chunks[3].url, "position"), "0");
    EXPECT_EQ(chunks[4].body, bytes.substr(0, chunk)) << "D's first chunk";
    for (size_t i = 0; i < chunks.size(); ++i) {
        const std::string position = param(chunks[i].url, "position");
        EXPECT_EQ(chunks[i].body, position == "0" ? bytes.substr(0, chunk) : bytes.substr(chunk)) << i;
        EXPECT_EQ(chunks[i].md5, "Content-MD5: " + md5_base64(chunks[i].body)) << i;
        if (position != "0") {
            EXPECT_EQ(param(chunks[i].url, "checksum"), md5_hex(bytes)) << i;
        }
    }
}

// A server may queue 64 packages; each one beyond is answered as failed (sc 3, ec 0) at once,
// without its instructions being read, and the queued ones run as before.
TEST_F(Transfer, PackagesBeyondTheCapAreAnsweredAsFailed) {
    const std::string a = write_file("a", random_bytes(100));
    const std::string f = "<File name=\"" + a + "\"/>";
    for (size_t i = 0; i < AE_DRM_MAX_PACKAGES; ++i)
        ASSERT_EQ(command(package("J" + std::to_string(i), {upload("compression=\"none\" chunkSize=\"16777216\"", f)})), 1);
    EXPECT_EQ(ae_drm_packages().size(), AE_DRM_MAX_PACKAGES);
    ae_drm_soap_command_status st{};
    ASSERT_EQ(command(package("OVER", {upload("compression=\"none\"", f)}), &st), 1);
    EXPECT_EQ(st.code, 0u);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"OVER\" sc=\"3\" ec=\"0\" ii=\"0\"/>");
    EXPECT_EQ(ae_drm_packages().size(), AE_DRM_MAX_PACKAGES);
    EXPECT_EQ(ae_drm_packages_refused(), 1u);
    EXPECT_EQ(logged("FileXfer package (id=OVER): refused, 64 packages queued"), 1);
    EXPECT_EQ(logged("FileXfer package (id=OVER): deployed"), 0);
    pump();
    EXPECT_TRUE(ae_drm_packages().empty());
    EXPECT_EQ(chunks.size(), AE_DRM_MAX_PACKAGES);
    // Room again: the next package is queued.
    ASSERT_EQ(command(package("NEXT", {upload("compression=\"none\"", f)})), 1);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"NEXT\" sc=\"0\"/>");
}

// What queued packages keep from their commands (texts, records, file names) counts against one
// figure: a package that would pass it is refused at arrival like one past the count (sc 3, ec 0)
// and nothing of it is kept; a download keeps only the first name of its list; once a package
// ends, what it kept is free again.
TEST_F(Transfer, WhatQueuedPackagesKeepCountsAgainstOneFigure) {
    std::string files, listed;
    for (int i = 0; i < 4000; ++i) {
        const std::string name = dir + "/missing/" + std::string(60, 'n') + std::to_string(i);
        files += "<File name=\"" + name + "\"/>";
    }
    const std::string many = package("MANY", {upload("", files)});
    ASSERT_EQ(command(many), 1);
    ASSERT_EQ(ae_drm_packages().size(), 1u);
    const size_t one = ae_drm_packages_kept_bytes();
    // Each name at its length and 80 bytes: about 600 KB, more than half the figure.
    EXPECT_GT(one, 4000u * 80);
    EXPECT_LE(one, AE_DRM_MAX_KEPT_BYTES);
    EXPECT_GT(2 * one, AE_DRM_MAX_KEPT_BYTES);

    ASSERT_EQ(command(package("PAST", {upload("", files)})), 1);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"PAST\" sc=\"3\" ec=\"0\" ii=\"0\"/>");
    EXPECT_EQ(ae_drm_packages().size(), 1u);
    EXPECT_EQ(ae_drm_packages_kept_bytes(), one);
    EXPECT_EQ(ae_drm_packages_refused(), 1u);
    EXPECT_EQ(logged("FileXfer package (id=PAST): refused, its instructions would keep more than the"), 1);
    EXPECT_EQ(logged("FileXfer package (id=PAST): instruction 1 initialization failed"), 0);

    // A download of as many names keeps the first only: it fits beside.
    for (int i = 0; i < 4000; ++i) listed += "<File name=\"" + std::string(60, 'n') + std::to_string(i) + "\"/>";
    const std::string download = "<FileTransfer.Download url=\"http://up/d\" sessionId=\"d\" id=\"D\" size=\"10\" "
                                 "checksum=\"AAAAAAAAAAAAAAAAAAAAAA==\"><FileList>" + listed + "</FileList></FileTransfer.Download>";
    ae_drm_set_download_root(dir.c_str());
    ASSERT_EQ(command(package("DOWN", {download})), 1);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"DOWN\" sc=\"0\"/>");
    EXPECT_EQ(ae_drm_packages().size(), 2u);
    EXPECT_LT(ae_drm_packages_kept_bytes() - one, 4096u);

    // The first ends (its files are missing): what it kept is free, and the same package fits.
    ASSERT_EQ(command("<Package.CancelJob jobId=\"DOWN\"/>"), 1);
    pump();
    EXPECT_TRUE(ae_drm_packages().empty());
    EXPECT_EQ(ae_drm_packages_kept_bytes(), 0u);
    ASSERT_EQ(command(package("AGAIN", {upload("", files)})), 1);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"AGAIN\" sc=\"0\"/>");
    ae_drm_set_download_root(nullptr);
}

TEST_F(Transfer, PauseStopsWithoutEndCallback) {
    static std::vector<int> events;
    static int ends = 0;
    events.clear();
    ends = 0;
    ae_drm_set_on_file_transfer_event([](int32_t, int32_t e, void *) { events.push_back(e); });
    ae_drm_set_on_file_upload_end([](int32_t, int32_t, void *) { ++ends; });
    const std::string a = write_file("a", random_bytes(10000));
    ASSERT_EQ(command(package("A", {upload("compression=\"none\"", "<File name=\"" + a + "\"/>")})), 1);
    ae_drm_package_step();
    ASSERT_EQ(command("<Package.PauseJob jobId=\"A\"/>"), 1);
    pump();
    EXPECT_EQ(ps().back(), "<Ps jobId=\"A\" sc=\"17\"/>");
    EXPECT_EQ(events, std::vector<int>{AE_FILE_TRANSFER_PAUSE});
    EXPECT_EQ(ends, 0);
}

// ---------------------------------------------------------------- uploads

TEST_F(Transfer, UncompressedChunksCarryPositionsTotalsAndChecksums) {
    ae_drm_set_log_level(AE_LOG_DEBUG);
    const std::string data = random_bytes(10000);
    const std::string a = write_file("a", data);
    ASSERT_EQ(command(package("J", {upload("compression=\"none\" clientId=\"c&amp;d\"", "<File name=\"" + a + "\"/>")})),
              1);
    pump();
    ASSERT_EQ(chunks.size(), 3u);
    const char *positions[] = {"0", "4096", "8192"};
    const std::string zero(32, '0');
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(param(chunks[i].url, "position"), positions[i]);
        EXPECT_EQ(param(chunks[i].url, "total"), "10000");
        EXPECT_EQ(param(chunks[i].url, "checksum"), i < 2 ? zero : md5_hex(data));
        EXPECT_EQ(chunks[i].md5, "Content-MD5: " + md5_base64(chunks[i].body));
        EXPECT_EQ(chunks[i].body, data.substr(i * 4096, 4096));
    }
    EXPECT_EQ(chunks[0].url, "http://up/u?mn=M&sn=S&ow=O&session_id=s%201&checksum=" + zero +
                                 "&position=0&total=10000&compression=none");
    EXPECT_EQ(logged("Upload (id=U): initialized: package=J, clientId=c&d, compression=none, position=0"), 1);
}

TEST_F(Transfer, NoOverallChecksumAndEmptyFile) {
    const std::string a = write_file("a", random_bytes(100));
    ASSERT_EQ(command(package("J", {upload("compression=\"none\" requireOverallMD5=\"FALSE\"",
                                           "<File name=\"" + a + "\"/>")})),
              1);
    pump();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(param(chunks[0].url, "checksum"), std::string(32, '0'));

    // An empty file: one empty last chunk, total 0, the MD5 of nothing.
    chunks.clear();
    const std::string e = write_file("e", "");
    ASSERT_EQ(command(package("K", {upload("compression=\"none\"", "<File name=\"" + e + "\"/>")})), 1);
    pump();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(param(chunks[0].url, "total"), "0");
    EXPECT_EQ(param(chunks[0].url, "checksum"), md5_hex(""));
    EXPECT_EQ(ps().back(), "<Ps jobId=\"K\" sc=\"2\"/>");
}

TEST_F(Transfer, RetriesFollowTheBackOffWhileTheLoopSleeps) {
    const std::string a = write_file("a", random_bytes(100));
    script = {{0, 500}, {1, 503}, {2, 0}};
    ASSERT_EQ(command(package("J", {upload("compression=\"none\" retryCount=\"3\" retryMinDelay=\"2000\" "
                                           "retryMaxDelay=\"3000\"",
                                           "<File name=\"" + a + "\"/>")})),
              1);
    // Through the execute loop, so the waits are the loop's sleeps on the fake clock.
    const int sleeps_before = sleeps;
    EXPECT_EQ(run_for(10), AE_SUCCESS);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_NEAR(chunks[1].at - chunks[0].at, 0.0, 0.01);
    EXPECT_GE(chunks[2].at - chunks[1].at, 2.0 - 1e-6);
    EXPECT_LE(chunks[2].at - chunks[1].at, 3.0 + 1e-6);
    EXPECT_GE(chunks[3].at - chunks[2].at, 2.0 - 1e-6);
    EXPECT_LE(chunks[3].at - chunks[2].at, 3.0 + 1e-6);
    for (const chunk &c : chunks) EXPECT_EQ(c.body, chunks[0].body);
    EXPECT_EQ(ps().back(), "<Ps jobId=\"J\" sc=\"2\"/>");
    EXPECT_EQ(logged("Upload (id=U): retry 3/3 from position: 0"), 1);
    // Asleep, not spinning: a handful of sleeps per second of waiting.
    EXPECT_LT(sleeps - sleeps_before, 40);
}

TEST_F(Transfer, FailuresEndTheUploadAndKeepTheFile) {
    struct row {
        std::map<size_t, int> script;
        std::string retry;
        size_t sends;
        std::string ps;
    } rows[] = {
        {{{0, 571}}, "retryCount=\"5\"", 1, "<Ps jobId=\"J\" sc=\"3\" ec=\"21\" ii=\"1\"/>"},
        {{{0, 500}}, "", 1, "<Ps jobId=\"J\" sc=\"3\" ec=\"14\" ii=\"1\"/>"},
        {{{0, 0}, {1, 0}}, "retryCount=\"1\"", 2, "<Ps jobId=\"J\" sc=\"3\" ec=\"18\" ii=\"1\"/>"},
    };
    const std::string a = write_file("a", random_bytes(100));
    for (const row &r : rows) {
        chunks.clear();
        script = r.script;
        ASSERT_EQ(command(package("J", {upload("compression=\"none\" " + r.retry,
                                               "<File name=\"" + a + "\" delete=\"TRUE\"/>")})),
                  1);
        pump();
        EXPECT_EQ(chunks.size(), r.sends);
        EXPECT_EQ(ps().back(), r.ps);
        EXPECT_EQ(access(a.c_str(), F_OK), 0);
    }
    // After success it is gone.
    ASSERT_EQ(command(package("J", {upload("compression=\"none\"", "<File name=\"" + a + "\" delete=\"true\"/>")})),
              1);
    pump();
    EXPECT_EQ(ps().back(), "<Ps jobId=\"J\" sc=\"2\"/>");
    EXPECT_NE(access(a.c_str(), F_OK), 0);
}

// The next chunk is read while a chunk's request is in flight; a failure met there counts only once
// that chunk is through (a refused chunk is sent again first), and the package fails after it.
TEST_F(Transfer, ReadAheadFailureWaitsForTheChunkInFlight) {
    const std::string data = random_bytes(10000);
    const struct row {
        int first;
        size_t sends;
    } rows[] = {{200, 1}, {500, 2}};
    for (const row &r : rows) {
        chunks.clear();
        const int failures = logged("Upload (id=U): failed with code: 10");
        const std::string a = write_file("a", data);
        ASSERT_EQ(command(package("J", {upload("compression=\"none\" retryCount=\"1\"", "<File name=\"" + a + "\"/>")})),
                  1);
        script[0] = -1;
        ae_drm_package_step();
        // The file ends short of the size it had when opened: reading ahead meets it.
        ASSERT_EQ(truncate(a.c_str(), 5000), 0);
        for (int i = 0; i < 3; ++i) ae_drm_package_step();
        EXPECT_EQ(ps().back(), "<Ps jobId=\"J\" sc=\"1\"/>");
        EXPECT_EQ(logged("Upload (id=U): failed with code: 10"), failures);
        script = {{0, r.first}};
        pump();
        EXPECT_EQ(chunks.size(), r.sends);
        for (const chunk &c : chunks) EXPECT_EQ(c.body, data.substr(0, 4096));
        EXPECT_EQ(ps().back(), "<Ps jobId=\"J\" sc=\"3\" ec=\"10\" ii=\"1\"/>");
    }
    EXPECT_EQ(logged("Upload (id=U): failed with code: 10"), 2);
}

// The application hands the data over in pieces with "nothing yet" between them.
struct app_source {
    std::vector<std::string> pieces;  // "" = nothing yet
    size_t next = 0;
    std::string name = "core.1";
    ae_file_stat stat{};
    int ends = -1;
    int begins = 0;
};
app_source source;

TEST_F(Transfer, ApplicationSuppliesThePieces) {
    source = app_source{};
    source.pieces = {"abc", "", "defg", "", "", "hij"};
    ae_drm_set_on_file_upload_begin([](int32_t, ae_file_upload_spec **specs, void **user) -> int32_t {
        ++source.begins;
        EXPECT_STREQ(specs[0]->file_name, "core.1");
        EXPECT_EQ(specs[1], nullptr);
        *user = &source;
        return 1;
    });
    ae_drm_set_on_file_upload_data([](int32_t, ae_file_stat **stat, const char **data, int32_t *length,
                                      void *user) -> int32_t {
        auto *s = static_cast<app_source *>(user);
        s->stat = {s->name.c_str(), AE_FILE_TYPE_REGULAR, 10, 0};
        if (s->next >= s->pieces.size()) {
            *stat = nullptr;
            return 1;
        }
        const std::string &p = s->pieces[s->next++];
        if (p.empty()) s->stat.file_name = nullptr;
        *stat = &s->stat;
        *data = p.data();
        *length = static_cast<int32_t>(p.size());
        return 1;
    });
    ae_drm_set_on_file_upload_end([](int32_t, int32_t ok, void *user) { static_cast<app_source *>(user)->ends = ok; });
    ASSERT_EQ(command(package("J", {upload("compression=\"none\" chunkSize=\"4\"", "<File name=\"core.1\"/>")})), 1);
    // Waiting for the application: the head says so (the loop may sleep).
    ae_drm_package_step();
    ae_drm_package_step();
    pump();
    EXPECT_EQ(source.begins, 1);
    EXPECT_EQ(source.ends, 1);
    std::string all;
    for (const chunk &c : chunks) all += c.body;
    EXPECT_EQ(all, "abcdefghij");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(param(chunks[2].url, "checksum"), md5_hex("abcdefghij"));
    EXPECT_EQ(ps().back(), "<Ps jobId=\"J\" sc=\"2\"/>");
}

TEST_F(Transfer, WaitingForTheApplicationLetsTheLoopSleep) {
    ae_drm_set_on_file_upload_begin([](int32_t, ae_file_upload_spec **, void **) -> int32_t { return 1; });
    ae_drm_set_on_file_upload_data([](int32_t, ae_file_stat **stat, const char **, int32_t *, void *) -> int32_t {
        static ae_file_stat nameless{nullptr, AE_FILE_TYPE_REGULAR, 0, 0};
        *stat = &nameless;
        return 1;
    });
    ASSERT_EQ(command(package("J", {upload("compression=\"none\"", "<File name=\"x\"/>")})), 1);
    ae_drm_package_step();
    ae_drm_package_step();
    EXPECT_EQ(ae_drm_package_head_waiting(), 1);
    EXPECT_EQ(ae_drm_packages().size(), 1u);
    EXPECT_TRUE(chunks.empty());
}

}  // namespace
