// Downloads on a scripted user agent and a fake clock: the GET of each chunk, both checksums,
// retries, bodies that are empty or too long, the parameters refused at the start, the files
// landing beneath the download root only after the whole stream checked out, and hostile names
// and archives that must leave the root as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/kvx_base64.h"
#include "loop_test_support.h"
#include "skmd/drm/ae_filter.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_soap.h"

using namespace loop_test;

namespace {

// Sixteen digest bytes become 24 characters, the only checksum length the download accepts.
// Returning out as a string relies on base64_encode ending it with a zero byte.
std::string md5_base64(const std::string &data) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    char out[base64_encoded_size(16)];
    base64_encode(out, sizeof out, d, 16);
    return out;
}

// The fixed seed makes every run use the same bytes, so a failure can be repeated. Calls with the
// same seed share a prefix: the shorter result is the start of the longer one.
std::string random_bytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen());
    return s;
}

std::string param(const std::string &url, const std::string &name) {
    const std::string key = name + "=";
    for (size_t at = url.find('?'); at != std::string::npos; at = url.find('&', at)) {
        // Stepping past the separator is also what ends the loop, since the next find would
        // otherwise stop at the same '&' again.
        ++at;
        if (url.compare(at, key.size(), key) == 0) {
            const size_t end = url.find('&', at);
            return url.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        }
    }
    return "<none>";
}

// A file that cannot be opened reads as an empty string, so a test that cares about the difference
// has to call stat as well.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every path beneath dir with its kind and contents, for before/after comparisons.
std::string tree(const std::string &dir) {
    // The listing is written beside dir and not inside it, or find would report its own output
    // file.
    const std::string out = dir + ".listing";
    // Links are listed with their target but not followed, and only regular files are hashed.
    // Sorting makes two listings comparable whatever order the directory returns.
    const std::string cmd = "cd '" + dir + "' && find . -printf '%p %y %l\\n' -type f -exec md5sum {} + | sort > '" +
                            out + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::string t = read_file(out);
    unlink(out.c_str());
    return t;
}

// A test sets stream and perhaps script, starts a package with command(package(...)) and drives it
// with pump(). The agent's GETs come back to respond(), which serves stream and records the URLs
// in gets, and last_ps() tells the outcome. Set stream before calling package(), which takes the
// size and checksum from it.
class Download : public Loop {
protected:
    void SetUp() override {
        Loop::SetUp();
        configure();
        char tmpl[] = "/tmp/kvx_dl_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Helper files go in base, next to root, so that listings of root show only what downloads
        // put there.
        base = tmpl;
        root = base + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(ae_drm_set_download_root(root.c_str()), AE_SUCCESS);
        agent->responder = [this](const ae_web_request &r) { return respond(r); };
    }
    void TearDown() override {
        // The root is withdrawn before the directory it names is deleted.
        ae_drm_set_download_root(nullptr);
        Loop::TearDown();
        const std::string cmd = "rm -rf '" + base + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // GETs of http://dl/d are answered from stream: [position, position + size), with a right
    // Content-MD5 unless the script says otherwise for that GET's number.
    enum class how { right, wrong_md5, no_md5, empty, oversized, status500, reset, hold };
    // The number of GETs recorded so far picks the script entry, so clearing gets starts the
    // script again at its first entry. GETs beyond its end are answered correctly.
    reply respond(const ae_web_request &r) {
        // Requests to other addresses get an ordinary status answer and are not counted, which
        // keeps gets to the downloads alone.
        if (r.url.rfind("http://dl/", 0) != 0) return answer(status_answer(0));
        const size_t n = gets.size();
        const how h = n < script.size() ? script[n] : how::right;
        // A held GET is not recorded, so it does not use up its script entry.
        if (h == how::hold) return reply{};
        gets.push_back(r.url);
        const size_t pos = std::stoull(param(r.url, "position"));
        const size_t size = std::stoull(param(r.url, "size"));
        // The last chunk is cut to what is left: position 8192 of 10000 bytes gives 1808 although
        // 4096 were asked for. The guard is needed because substr throws for a position beyond the
        // end.
        std::string body = pos < stream.size() ? stream.substr(pos, size) : std::string();
        reply rep = answer(body);
        rep.has_header = true;
        rep.header = md5_base64(body);
        switch (h) {
        case how::wrong_md5: rep.header = md5_base64("x"); break;
        case how::no_md5: rep.has_header = false; break;
        // For the empty and the oversized body the header is computed over the altered body, so
        // the length is what fails and not the checksum.
        case how::empty: rep.body.clear(); rep.header = md5_base64(""); break;
        case how::oversized: rep.body += "surplus"; rep.header = md5_base64(rep.body); break;
        // Body and checksum stay right here, leaving the status as the only reason to fail.
        case how::status500: rep.status = 500; break;
        case how::reset: return fail(AE_CONNECTION_RESET);
        default: break;
        }
        return rep;
    }

    // The return value is 1 even for a package whose parameters are refused; the refusal shows
    // only in the queued Ps. The reader is destroyed before the package takes its first step, so
    // the package must not depend on the parsed document after this call.
    int command(const std::string &method) {
        ae_drm_soap *reader = ae_drm_soap_new();
        const std::string doc = bundle(envelope(method));
        EXPECT_EQ(ae_drm_soap_parse(reader, doc.data(), doc.size()), 1) << doc;
        ae_drm_soap_command_status status{};
        const int rc = ae_drm_package_execute(0, 0, ae_drm_soap_get_first_method(reader), &status);
        ae_drm_soap_destroy(reader);
        return rc;
    }

    // A package with one download of the stream; attrs and children as given.
    std::string package(const std::string &attrs, const std::string &children = "<FileList><File name=\"f.bin\"/></FileList>",
                        const std::string &checksum = "") {
        // An empty checksum argument means the right one for the current stream. The session id
        // below contains a space so that the GET has to percent-encode it.
        const std::string sum = checksum.empty() ? md5_base64(stream) : checksum;
        return "<Package.Execute jobId=\"J\" id=\"P\"><SOAP-ENV:Body><FileTransfer.Download url=\"http://dl/d\" "
               "sessionId=\"s 1\" id=\"D\" size=\"" +
               std::to_string(stream.size()) + "\" checksum=\"" + sum + "\" " + attrs + ">" + children +
               "</FileTransfer.Download></SOAP-ENV:Body></Package.Execute>";
    }

    // Each round takes one package step and then polls the agent without waiting. The step limit
    // keeps a download that never finishes from hanging the test, so callers must check the
    // outcome afterwards.
    void pump(int steps = 10000) {
        const ae_time_value zero{0, 0};
        for (int i = 0; i < steps && !ae_drm_packages().empty(); ++i) {
            ae_drm_package_step();
            if (ae_web_user_agent_busy(agent)) ae_web_user_agent_run(agent, &zero);
        }
    }

    // The last Ps queued.
    std::string last_ps() {
        // The queue collects the messages of several commands within a test, so the newest Ps is
        // the one that counts.
        std::string last = "<none>";
        for (const std::string &t : queued_texts())
            if (t.rfind("<Ps ", 0) == 0) last = t;
        return last;
    }

    // Tar-gzip archives made by Python's tarfile (one run for all: it starts slowly), each from
    // entry lines "kind|name|data": f a file, d a directory, s a symbolic link, h a hard link.
    std::vector<std::string> archives(const std::vector<std::string> &specs) {
        // Each entry line must split into exactly three fields, so neither name nor data may
        // contain '|'. A carriage return is written as <CR> because Python's text mode would read
        // a real one as the end of the line. Names go into the archive as given, including "..".
        const std::string script = base + "/mk.py";
        std::ofstream(script) << "import io, sys, tarfile\n"
                                 "for n in range(1, len(sys.argv), 2):\n"
                                 "  t = tarfile.open(sys.argv[n + 1], 'w:gz', format=tarfile.USTAR_FORMAT)\n"
                                 "  for line in open(sys.argv[n]).read().split('\\n'):\n"
                                 "    if not line: continue\n"
                                 "    kind, name, data = line.split('|')\n"
                                 "    name = name.replace('<CR>', '\\r')\n"
                                 "    i = tarfile.TarInfo(name)\n"
                                 "    if kind == 'f': i.size = len(data); t.addfile(i, io.BytesIO(data.encode()))\n"
                                 "    elif kind == 'd': i.type = tarfile.DIRTYPE; t.addfile(i)\n"
                                 "    elif kind == 's': i.type = tarfile.SYMTYPE; i.linkname = data; t.addfile(i)\n"
                                 "    elif kind == 'h': i.type = tarfile.LNKTYPE; i.linkname = data; t.addfile(i)\n"
                                 "  t.close()\n";
        std::string cmd = "python3 '" + script + "'";
        for (size_t i = 0; i < specs.size(); ++i) {
            // Spec n is read from entriesN and its archive written to entriesN.tgz, so the results
            // can be collected in the order of the specs.
            const std::string in = base + "/entries" + std::to_string(i);
            std::ofstream(in) << specs[i];
            cmd += " '" + in + "' '" + in + ".tgz'";
        }
        EXPECT_EQ(system(cmd.c_str()), 0);
        std::vector<std::string> out;
        for (size_t i = 0; i < specs.size(); ++i) out.push_back(read_file(base + "/entries" + std::to_string(i) + ".tgz"));
        return out;
    }
    std::string archive(const std::string &spec) { return archives({spec}).front(); }

    // Staging directories are hidden entries of the root whose names start with ".download-",
    // hence ls -a. True means that grep found at least one.
    bool staging_left() {
        const std::string cmd = "ls -a '" + root + "' | grep -q '^\\.download-'";
        return system(cmd.c_str()) == 0;
    }

    // TearDown deletes base with everything in it, root included.
    std::string base, root;
    // The whole body behind the download address, of which each GET receives a slice.
    std::string stream;
    // One entry for each recorded GET, counted from the last time gets was cleared.
    std::vector<how> script;
    std::vector<std::string> gets;
};

// ---------------------------------------------------------------- chunks and checksums

TEST_F(Download, ThreeChunksThenTheFinalCheck) {
    // With the default chunk of 4096 bytes, 10000 bytes are fetched at 0, 4096 and 8192. The last
    // GET still asks for 4096 although only 1808 remain.
    stream = random_bytes(10000);
    ASSERT_EQ(command(package("compression=\"none\"")), 1);
    pump();
    ASSERT_EQ(gets.size(), 3u);
    const char *positions[] = {"0", "4096", "8192"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(param(gets[i], "position"), positions[i]);
        EXPECT_EQ(param(gets[i], "size"), "4096");
        EXPECT_EQ(param(gets[i], "session_id"), "s%201");
        EXPECT_EQ(param(gets[i], "mn"), "M");
        EXPECT_EQ(param(gets[i], "ow"), "O");
    }
    EXPECT_EQ(read_file(root + "/f.bin"), stream);
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"2\"/>");
    EXPECT_EQ(logged("Download (id=D): started (size: 10000)"), 1);
    EXPECT_EQ(logged("Download (id=D): success"), 1);
    EXPECT_FALSE(staging_left());
}

// The staging directory's name comes from the kernel's generator: the same rand() seed (the
// start-up second) gives another name each time, so an archive cannot be made to name it ahead.
TEST_F(Download, StagingNameIsUnpredictable) {
    stream = random_bytes(10000);
    std::vector<std::string> names;
    for (int run = 0; run < 2; ++run) {
        // Seeding alike before both runs would make a name drawn from rand() repeat.
        srand(7);
        ASSERT_EQ(command(package("compression=\"none\"")), 1);
        const ae_time_value zero{0, 0};
        // One step and one poll leave the package part way through its three chunks, while its
        // staging directory still exists. After pump() there would be nothing to read.
        ae_drm_package_step();
        ae_web_user_agent_run(agent, &zero);
        DIR *d = opendir(root.c_str());
        ASSERT_NE(d, nullptr);
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(".download-", 0) == 0) names.push_back(e->d_name);
        closedir(d);
        pump();
        EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"2\"/>");
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    for (const std::string &n : names) {
        // The prefix ".download-" is 10 characters long and 16 lower-case hexadecimal digits
        // follow it, so the search for other characters starts at 10.
        EXPECT_EQ(n.size(), 10u + 16u) << n;
        EXPECT_EQ(n.find_first_not_of("0123456789abcdef", 10), std::string::npos) << n;
    }
    EXPECT_FALSE(staging_left());
}

// The second GET fails its checksum, and the retry fetches from 0 again instead of resuming at
// 4096. Its three chunks carry no Content-MD5 and are accepted, with the checksum of the whole
// stream still to match at the end.
TEST_F(Download, WrongChunkChecksumRestartsAtZeroAbsentIsNotChecked) {
    stream = random_bytes(10000);
    script = {how::right, how::wrong_md5, how::no_md5, how::no_md5, how::no_md5};
    ASSERT_EQ(command(package("compression=\"none\" retryCount=\"1\"")), 1);
    pump();
    std::vector<std::string> positions;
    for (const std::string &g : gets) positions.push_back(param(g, "position"));
    EXPECT_EQ(positions, (std::vector<std::string>{"0", "4096", "0", "4096", "8192"}));
    EXPECT_EQ(logged("Download (id=D): failed with code: 15"), 1);
    EXPECT_EQ(logged("Download (id=D): retry 1/1"), 1);
    EXPECT_EQ(read_file(root + "/f.bin"), stream);
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"2\"/>");
}

// 5000 bytes make two chunks. The first try gets a good chunk and a bad one, the retry two good
// ones, which gives four GETs.
TEST_F(Download, BadBodiesFailTheChunkAndAreRetried) {
    struct row {
        how h;
        int code;
    } rows[] = {{how::empty, 14}, {how::oversized, 14}, {how::status500, 14}, {how::reset, 18}};
    stream = random_bytes(5000);
    for (const row &r : rows) {
        // Clearing gets restarts the script for this row, and clearing the log lets each row
        // expect exactly one failure line.
        gets.clear();
        drm_test::log_lines.clear();
        script = {how::right, r.h};
        ASSERT_EQ(command(package("compression=\"none\" retryCount=\"1\"")), 1);
        pump();
        EXPECT_EQ(gets.size(), 4u) << static_cast<int>(r.h);
        EXPECT_EQ(logged("Download (id=D): failed with code: " + std::to_string(r.code)), 1);
        EXPECT_EQ(read_file(root + "/f.bin"), stream);
        EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"2\"/>");
        // Without retries the failure is the package's.
        gets.clear();
        // Now the first GET already fails and no retry is allowed, so the same code appears in the
        // Ps, with ii 1 for the instruction that was running.
        script = {r.h};
        ASSERT_EQ(command(package("compression=\"none\"")), 1);
        pump();
        EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"3\" ec=\"" + std::to_string(r.code) + "\" ii=\"1\"/>");
    }
}

// Every chunk passes its own Content-MD5 and only the checksum of the whole stream differs. The
// 3000 bytes fit one chunk, so retryCount 2 gives three GETs and three checksum errors.
TEST_F(Download, WrongStreamChecksumKeepsTheOldFile) {
    stream = random_bytes(3000);
    std::ofstream(root + "/f.bin") << "old";
    ASSERT_EQ(command(package("compression=\"none\" retryCount=\"2\"", "<FileList><File name=\"f.bin\"/></FileList>",
                              md5_base64("other"))),
              1);
    pump();
    EXPECT_EQ(gets.size(), 3u);
    EXPECT_EQ(logged("Download (id=D): checksum error"), 3);
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"3\" ec=\"21\" ii=\"1\"/>");
    EXPECT_EQ(read_file(root + "/f.bin"), "old");
    EXPECT_FALSE(staging_left());
}

// A refusal at the start reports ii 0, where a download that fails while running reports 1, and no
// GET is sent. Code 2 stands for bad parameters here, while an unknown compression gives 0; "NONE"
// shows that the value is case-sensitive.
TEST_F(Download, ParametersRefusedAtTheStart) {
    stream = "abc";
    const std::string files = "<FileList><File name=\"f.bin\"/></FileList>";
    struct row {
        std::string method;
        int code;
    } rows[] = {
        {package("compression=\"none\"", files, "YWJj"), 2},              // checksum not 24 characters
        {package("compression=\"none\"", files, std::string(23, 'A')), 2},
        {package("compression=\"NONE\"", files), 0},
        {package("compression=\"zip\"", files), 0},
        {package("chunkSize=\"0\"", files), 2},
        {package("chunkSize=\"16777217\"", files), 2},
        {package("retryCount=\"x\"", files), 2},
        {package("", ""), 2},
        {package("compression=\"none\"", "<FileList><File name=\"../f\"/></FileList>"), 2},
        {package("compression=\"none\"", "<FileList><File name=\"/etc/f\"/></FileList>"), 2},
        {package("compression=\"none\"", "<Destination path=\"a\\..\\..\"/>" + files), 2},
        {package("compression=\"none\"", "<Destination path=\"/tmp\"/>" + files), 2},
    };
    for (const row &r : rows) {
        // Many rows expect the same text, so a fresh queue is needed for each: a Ps left from the
        // row before could otherwise satisfy the check.
        ae_drm_queue_destroy(ae_drm_engine_state().queue);
        ae_drm_engine_state().queue = ae_drm_queue_new();
        EXPECT_EQ(command(r.method), 1);
        EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"3\" ec=\"" + std::to_string(r.code) + "\" ii=\"0\"/>") << r.method;
    }
    // Size 0.
    ae_drm_queue_destroy(ae_drm_engine_state().queue);
    ae_drm_engine_state().queue = ae_drm_queue_new();
    // The stream is emptied before package() runs, so the size attribute is 0 while the checksum
    // is a valid one for no data. The size alone causes the refusal.
    stream.clear();
    EXPECT_EQ(command(package("compression=\"none\"", files, md5_base64(""))), 1);
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>");
    // No download root and no application to take the data.
    ae_drm_set_download_root(nullptr);
    stream = "abc";
    EXPECT_EQ(command(package("compression=\"none\"", files)), 1);
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"3\" ec=\"2\" ii=\"0\"/>");
    // Checked once at the end, this covers all the cases above: none of them fetched anything or
    // left a package behind.
    EXPECT_TRUE(gets.empty());
    EXPECT_TRUE(ae_drm_packages().empty());
}

// ---------------------------------------------------------------- archives

TEST_F(Download, ArchiveLandsUnderTheDestinationWithItsDirectories) {
    // Chunks of 100 bytes split the archive at arbitrary places, so the decoder has to carry its
    // state from one GET to the next.
    stream = archive("d|top/|\nf|top/a.txt|alpha\nd|top/sub|\nf|top/sub/b.txt|beta\nf|top/empty|\n");
    std::ofstream(root + "/keep") << "kept";
    // The destination ends in a backslash, which acts as a separator and adds no level of its own.
    // The File name x is not used, because the entries bring their own names.
    ASSERT_EQ(command(package("chunkSize=\"100\"", "<Destination path=\"dest\\\"/><FileList><File name=\"x\"/></FileList>")), 1);
    pump();
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"2\"/>");
    EXPECT_EQ(read_file(root + "/dest/top/a.txt"), "alpha");
    EXPECT_EQ(read_file(root + "/dest/top/sub/b.txt"), "beta");
    EXPECT_EQ(read_file(root + "/dest/top/empty"), "");
    EXPECT_EQ(read_file(root + "/keep"), "kept");
    struct stat st {};
    ASSERT_EQ(stat((root + "/dest/top/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(staging_left());
}

TEST_F(Download, HostileArchivesChangeNothing) {
    // The target lies beside root, and the link planted in root leads to it, so an entry named
    // planted/x would end up outside if links were followed.
    const std::string outside = base + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/planted").c_str()), 0);
    std::ofstream(root + "/victim") << "precious";
    // Each archive begins with a harmless entry, so the refusal comes when a file has already been
    // accepted, and that file must not land either. The second entries are a parent path, an
    // absolute path, backslash parents, a control character, both kinds of link, a path through
    // the planted link and a path beneath a plain file.
    const std::vector<std::string> entries = {
        "f|good|1\nf|../x|evil\n",
        "f|good|1\nf|" + outside + "/x|evil\n",
        "f|good|1\nf|a\\..\\..\\x|evil\n",
        "f|good|1\nf|bad<CR>name|evil\n",
        "f|good|1\ns|link|" + outside + "\n",
        "f|good|1\nh|hard|victim\n",
        "f|good|1\nf|planted/x|evil\n",
        "f|good|1\nf|victim/x|evil\n",
    };
    // Taken after the link and the victim are in place, so that they belong to the state that must
    // be preserved.
    const std::string before = tree(root);
    const std::vector<std::string> made = archives(entries);
    for (size_t n = 0; n < entries.size(); ++n) {
        const std::string &e = entries[n];
        stream = made[n];
        drm_test::log_lines.clear();
        ASSERT_EQ(command(package("retryCount=\"3\"")), 1);
        pump();
        EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"3\" ec=\"0\" ii=\"1\"/>") << e;
        // Exactly one such line despite retryCount 3 shows that a refused name is final and not
        // tried again.
        EXPECT_EQ(logged("could not create file"), 1) << e;
        EXPECT_EQ(tree(root), before) << e;
        EXPECT_FALSE(staging_left()) << e;
    }
    // The listing of root does not follow the planted link, so the directory behind it needs its
    // own check.
    const std::string cmd = "test -z \"$(ls -A '" + outside + "')\"";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(read_file(root + "/victim"), "precious");
}

// A download keeps the name of every entry it wrote until its files go into place: 10,000 land,
// one more fails the download with error 0 (a name given twice counts once) and nothing lands.
// Pre-empted, a download counts those names in what pre-empted packages keep.
TEST_F(Download, EntriesAreCappedAndCountedWhenPreempted) {
    // Numbers are padded on the left to width, so with width 8 entry 0 is e/nnnnnnn0. The number
    // must not be longer than width, or the unsigned subtraction would wrap.
    auto dirs = [](size_t n, size_t width) {
        std::string spec;
        for (size_t i = 0; i < n; ++i) {
            const std::string number = std::to_string(i);
            spec += "d|e/" + std::string(width - number.size(), 'n') + number + "|\n";
        }
        return spec;
    };
    // The second archive holds the full 10,000 names, then the first of them again and one new
    // name. The repeat adds nothing, so e/extra is the 10,001st. In the third, "e/" and 90
    // characters make names of 92 bytes.
    const std::vector<std::string> made =
        archives({dirs(AE_DRM_DOWNLOAD_MAX_ENTRIES, 8), dirs(AE_DRM_DOWNLOAD_MAX_ENTRIES, 8) + "d|e/nnnnnnn0|\nd|e/extra|\n",
                  dirs(2000, 90)});
    const std::string before = tree(root);
    // The archive over the limit goes first, while root is still empty, so the comparison with
    // before shows that none of its entries landed.
    stream = made[1];
    ASSERT_EQ(command(package("retryCount=\"3\" chunkSize=\"1048576\"")), 1);
    pump();
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"3\" ec=\"0\" ii=\"1\"/>");
    EXPECT_EQ(logged("Download (id=D): more than 10000 entries"), 1);
    EXPECT_EQ(gets.size(), 1u) << "not retried";
    EXPECT_EQ(tree(root), before);
    EXPECT_FALSE(staging_left());

    stream = made[0];
    ASSERT_EQ(command(package("chunkSize=\"1048576\"")), 1);
    pump();
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"2\"/>");
    size_t landed = 0;
    // The loop ends when readdir has no more entries. If the directory cannot be opened the count
    // stays 0 and the check below fails.
    for (DIR *d = opendir((root + "/e").c_str()); d != nullptr;) {
        dirent *e = readdir(d);
        if (e == nullptr) {
            closedir(d);
            break;
        }
        if (e->d_name[0] != '.') ++landed;
    }
    EXPECT_EQ(landed, AE_DRM_DOWNLOAD_MAX_ENTRIES);

    // 2000 entries of 92-byte names decoded by the first GET (all but the last byte), then a more
    // urgent package: the pre-empted download keeps their names with its filter.
    stream = made[2];
    // A chunk one byte short of the stream leaves a single byte for a second GET. The missing byte
    // belongs to the gzip trailer, so all names are decoded while the download is still
    // unfinished.
    const std::string first = package("priority=\"5\" chunkSize=\"" + std::to_string(stream.size() - 1) + "\"");
    ASSERT_EQ(command(first), 1);
    const ae_time_value zero{0, 0};
    ae_drm_package_step();
    while (ae_web_user_agent_busy(agent)) ae_web_user_agent_run(agent, &zero);
    std::string urgent = package("chunkSize=\"1048576\"");
    // The 9 is the length of jobId="J". The urgent package gives no priority, which still ranks
    // ahead of 5.
    urgent.replace(urgent.find("jobId=\"J\""), 9, "jobId=\"K\"");
    ASSERT_EQ(command(urgent), 1);
    // This step notices the more urgent package and sets the first one aside.
    ae_drm_package_step();
    ASSERT_EQ(ae_drm_packages().back()->state, AE_PACKAGE_PREEMPTED);
    // The names alone are 2000 * 92 = 184000 bytes on top of the filter's state. The upper bound
    // of 400 bytes a name leaves room for bookkeeping but would catch names counted several times
    // over.
    EXPECT_GE(ae_drm_packages_preempted_bytes(), AE_TAR_FILTER_STATE_BYTES + 2000 * 92);
    EXPECT_LE(ae_drm_packages_preempted_bytes(), AE_TAR_FILTER_STATE_BYTES + 2000 * 400);
    pump();
    EXPECT_TRUE(ae_drm_packages().empty());
    // The last Ps belongs to J, so the pre-empted download was resumed after K and completed with
    // the names it had kept.
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"2\"/>");
    EXPECT_FALSE(staging_left());
}

TEST_F(Download, BrokenArchiveIsADecodingError) {
    const std::string good = archive("f|a|hello\n");
    std::string cut = good, garbled = good;
    // The gzip trailer is 8 bytes, so cutting 10 also removes the end of the compressed data. Byte
    // 2 of the header gives the compression method, and 'X' is not the value for deflate.
    cut.resize(cut.size() - 10);  // gzip trailer cut
    garbled[2] = 'X';             // not deflate
    for (const std::string &bad : {cut, garbled}) {
        // package() computes size and checksum from the damaged bytes, so both agree and decoding
        // is the only thing that can fail.
        stream = bad;
        drm_test::log_lines.clear();
        ASSERT_EQ(command(package("")), 1);
        pump();
        EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"3\" ec=\"12\" ii=\"1\"/>");
        EXPECT_EQ(logged("Download (id=D): content decoding error: "), 1);
        EXPECT_FALSE(staging_left());
        struct stat st {};
        // The entry may have been decoded before the error showed, yet it must not appear in the
        // root.
        EXPECT_NE(stat((root + "/a").c_str(), &st), 0);
    }
}

// ---------------------------------------------------------------- the application's sink

struct app_record {
    std::vector<std::string> names;
    std::string data;
    std::vector<int> ends;
};
// The callbacks are plain function pointers and cannot capture, so begin takes the record from
// here and passes it to the other two as user.
app_record *app = nullptr;

TEST_F(Download, ApplicationTakesTheDataAndHearsEveryEnd) {
    app_record rec;
    app = &rec;
    ae_drm_set_on_file_download_begin([](int32_t, void **user) -> int32_t {
        *user = app;
        // A retry sends the stream from the start, so the data of the failed try has to go, or its
        // bytes would stand in front of the good ones.
        app->data.clear();
        return 1;
    });
    ae_drm_set_on_file_download_data([](int32_t, ae_file_stat *stat, const char *data, int32_t length, void *user) -> int32_t {
        auto *r = static_cast<app_record *>(user);
        // A call with null data and length 0 carries only the entry's name; any other call brings
        // bytes to append.
        if (data == nullptr && length == 0) r->names.push_back(stat->file_name);
        else r->data.append(data, static_cast<size_t>(length));
        return 1;
    });
    ae_drm_set_on_file_download_end([](int32_t, int32_t ok, void *user) { static_cast<app_record *>(user)->ends.push_back(ok); });
    // With no root set, the three callbacks are what lets the package be accepted.
    ae_drm_set_download_root(nullptr);
    stream = random_bytes(6000);
    // 6000 bytes make two chunks. The second fails with status 500 and ends the first try with 0,
    // then the retry runs through and ends with 1. The names are not cleared in between, so a
    // single f.bin means that only one try announced it.
    script = {how::right, how::status500};
    ASSERT_EQ(command(package("compression=\"none\" retryCount=\"1\"")), 1);
    pump();
    EXPECT_EQ(rec.ends, (std::vector<int>{0, 1}));
    EXPECT_EQ(rec.names, std::vector<std::string>{"f.bin"});
    EXPECT_EQ(rec.data, stream);
    EXPECT_EQ(last_ps(), "<Ps jobId=\"J\" sc=\"2\"/>");
    // The record is local to this test, so the pointer must not outlive it.
    app = nullptr;
}

}  // namespace
