/*
 * Runs a Python web server as a child process for tests and exchanges files with it in a scratch
 * directory: the port, the applied script number and the request log are read from there, scripts
 * and tree content are written there. Configuration and certificates go to the board's file tree
 * instead. The server has to start first, because its work directory and port are set then;
 * write_config can then store that port, and a ctrl built afterwards reads it. The sleep recorder
 * is a single object shared by each fake_clock.
 */
#include "diagfetchd/tests/cd_test_support.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_clock.h"
#include "common/tupleslib.h"
#include "diagfetchd/cd_http.h"
#include "diagfetchd/cd_work.h"
#include "qvcrypt/qvcrypt.h"

using namespace std::chrono_literals;

namespace cd_test {

namespace {

// Backslash t and backslash n become tab and newline; after a backslash, other characters stand
// for themselves. Two backslashes followed by t therefore give one backslash and a plain t. A lone
// backslash at the end is kept.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A file that can't be opened reads as an empty string, so polling callers may ask before the
// server has written it.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fake_sleeps g_sleeps;

// Counts whole seconds only: a sleep of 1.5 s adds 1 to the count and 1 to the seconds.
int fake_sleep(const struct timespec *req, struct timespec *) {
    ++g_sleeps.count;
    g_sleeps.seconds += req->tv_sec;
    return 0;
}

int real_wall(struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); }
int real_mono(struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); }
int no_set(const struct timespec *) { return -1; }

// Only sleeping is faked. Both clocks stay real, so a recorded sleep of 30 s moves neither of them
// forward.
const kvx_clock_ops kFakeOps{real_wall, real_mono, fake_sleep, no_set};

}  // namespace

appliance_web::~appliance_web() {
    if (proc_.pid > 0) proc_.stop(SIGKILL, 1000ms);
}

// A failed ASSERT returns from this function only; the calling test runs on, with port still 0 on
// a first start.
void appliance_web::start(const std::vector<std::string> &addresses, bool https,
                          const std::vector<std::string> &extra) {
    work = kvx_test::scratch_dir();
    std::vector<std::string> argv{"/usr/bin/python3", KVX_SOURCE_DIR "/sim/appliance_web/appliance_web.py",
                                  "--work", work, "--addresses"};
    std::string list;
    for (const auto &a : addresses) list += (list.empty() ? "" : ",") + a;
    argv.push_back(list);
    if (https) {
        certs = work + "/certs";
        auto r = kvx_test::run({"/usr/bin/python3", KVX_SOURCE_DIR "/sim/drm_server/make_test_certs.py", certs});
        ASSERT_EQ(0, r.exit_code()) << r.err;
        kvx_test::board_write(CD_CA_FILE, read_file(certs + "/ca.pem"));
        // Entries beginning with a dash are passed as they are; the others are file names to be
        // prefixed with the certificate directory.
        for (const char *a : {"--cert", "/server.pem", "--key", "/server.key"})
            argv.push_back(a[0] == '-' ? std::string(a) : certs + a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = kvx_test::spawn(argv, {}, work + "/server.out", work + "/server.out");
    ASSERT_GT(proc_.pid, 0);
    ASSERT_TRUE(kvx_test::eventually([&] { return access((work + "/port").c_str(), R_OK) == 0; }, 20s))
        << read_file(work + "/server.out");
    port = std::stoi(read_file(work + "/port"));
}

// Each call takes a new generation number, which tells this script's acknowledgement from an
// earlier one's. With empty members the first script is just {"generation": 1}.
void appliance_web::script(const std::string &members) {
    ++generation_;
    const std::string text = "{\"generation\": " + std::to_string(generation_) +
                             (members.empty() ? "" : ", " + members) + "}";
    const std::string tmp = work + "/script.json.tmp";
    {
        // The inner block closes and flushes the file before the rename. Renaming within one
        // directory replaces the script in one step, so the server can't read half of it.
        std::ofstream out(tmp);
        out << text;
    }
    ASSERT_EQ(0, rename(tmp.c_str(), (work + "/script.json").c_str()));
    const std::string want = std::to_string(generation_);
    // The whole text is compared, so the server must write the bare number without a newline.
    ASSERT_TRUE(kvx_test::eventually([&] { return read_file(work + "/applied") == want; }, 10s))
        << read_file(work + "/server.out");
}

std::vector<web_request> appliance_web::requests() const {
    std::vector<web_request> out;
    std::istringstream in(read_file(work + "/requests.log"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            // Unescaping comes after the split, so an escaped tab inside a field isn't taken for a
            // separator.
            f.push_back(unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // Short lines are padded with empty fields and surplus ones dropped, which keeps the seven
        // indexes below valid.
        f.resize(7);
        out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    return out;
}

void appliance_web::clear_requests() const { truncate((work + "/requests.log").c_str(), 0); }

void appliance_web::put(const std::string &rel, const std::string &content) const {
    std::ofstream out(work + "/tree/" + rel, std::ios::binary);
    out << content;
}

void write_config(const config &c) {
    // The board key comes from the boot loader's environment.
    kvx_test::board_mkdir("/usr/local/bin");
    const std::string tool = kvx_test::board("/usr/local/bin/fw_printenv");
    // Repeated calls in one sandbox find the link in place; a second symlink to the same name
    // would fail.
    if (access(tool.c_str(), F_OK) != 0) {
        ASSERT_EQ(0, symlink(kvx_test::bin("fw_printenv").c_str(), tool.c_str()));
    }
    kvx_test::board_write("/sim/fw_env", "serial#=KVX0123456789\nethaddr=00:a0:b8:3c:5d:7e\nrev#=3\n");

    std::string conf = "skm_cfg_key_policy_enable " + c.policy + "\n";
    if (!c.cfg_id.empty()) conf += "skm_cfg_key_cfg_id " + c.cfg_id + "\n";
    conf += (c.clustered ? "skm_cfg_key_http_host_cluster " : "skm_cfg_key_http_host ") + c.host + "\n";
    conf += "skm_cfg_key_http_port " + std::to_string(c.port) + "\n";
    conf += "skm_cfg_key_http_username " + c.user + "\n";
    conf += std::string("skm_cfg_key_http_ssl ") + (c.https ? "yes" : "no") + "\n";
    kvx_test::board_mkdir("/tmp");
    kvx_test::board_write(CD_SKM_CONF, conf, 0600);
    unsigned char block[QV_PASSWD_BLOCK] = {};
    // At most one byte less than the block is copied into zeroed memory, so the block always ends
    // in a zero byte and longer passwords are cut. "secret" fills 6 bytes and the rest stays zero.
    std::memcpy(block, c.password.data(), std::min(c.password.size(), sizeof block - 1));
    unsigned char cipher[QV_PASSWD_BLOCK];
    ASSERT_EQ(0, qv_encrypt(block, cipher, QV_PASSWD_BLOCK));
    // This edits the file written above, so it has to follow that write. The cipher is binary,
    // hence the base64 form.
    ASSERT_EQ(0, set_tuple_prop_base64("skm_cfg_key_http_password", cipher, QV_PASSWD_BLOCK,
                                       kvx_test::board(CD_SKM_CONF).c_str(), 1));
    kvx_test::board_write(CD_TARMO_CONF, std::string("IS_CLUSTERED_PELOX ") + (c.clustered ? "TRUE" : "FALSE") +
                                             "\nHOSTNAME node-1\nsystem_id 0151234567\n");
}

void install_unmarkup() {
    kvx_test::board_mkdir("/usr/local/bin");
    const std::string tool = kvx_test::board("/usr/local/bin/unmarkup.sh");
    if (access(tool.c_str(), F_OK) != 0) {
        ASSERT_EQ(0, symlink(KVX_SOURCE_DIR "/sim/unmarkup/unmarkup.sh", tool.c_str()));
    }
}

core_facts make_core(const appliance_web &web, const std::string &name, const std::vector<std::string> &args) {
    const std::string out = web.work + "/tree/cores/" + name;
    std::vector<std::string> argv{"/usr/bin/python3", KVX_SOURCE_DIR "/sim/appliance_web/make_core.py", out};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = kvx_test::run(argv);
    core_facts f;
    // EXPECT is used because ASSERT can't return from a function with a result. If the generator
    // prints nothing, verdict and reads stay 0; size stays 0 if there is no file.
    EXPECT_EQ(0, r.exit_code()) << r.err;
    std::istringstream in(r.out);
    in >> f.verdict >> f.reads;
    struct stat st {};
    if (stat(out.c_str(), &st) == 0) f.size = st.st_size;
    return f;
}

std::string skmd_file(const std::string &name) {
    kvx_test::board_mkdir("/tmp/skmd");
    // An explicit chmod gives the exact mode whatever the umask is, also when the directory
    // already existed.
    chmod(kvx_test::board("/tmp/skmd").c_str(), 0700);
    return "/tmp/skmd/" + name;
}

namespace {

// A new empty file of skmd's from the template prefix + "XXXXXX" (its board name).
std::string skmd_made(const std::string &prefix) {
    // Called only for its side effect: mkstemp needs the directory to exist.
    skmd_file("");
    std::string made = kvx_test::board("/tmp/skmd/" + prefix + "XXXXXX");
    const int fd = mkstemp(made.data());
    if (fd < 0) return "/tmp/skmd/" + prefix + "none00";
    close(fd);
    // mkstemp has filled in the X characters in place. Only the part after the last slash is kept,
    // which turns the host path back into a board name.
    return "/tmp/skmd/" + made.substr(made.rfind('/') + 1);
}

}  // namespace

std::string skmd_buffer() { return skmd_made("skmd_buf."); }

std::string skmd_listing_file() { return skmd_made("skmd_dst_file_list."); }

int get_file_data(cd_ctrl_blk *cb, const cd_file_data_rqst &rq, int32_t *count) {
    cd_count_reply reply{};
    // The reply starts zeroed and its count is copied out even when the request fails, so count
    // must not be null.
    const int rc = process_get_file_data_rqst(cb, rq, &reply);
    *count = reply.count;
    return rc;
}

ctrl::ctrl() {
    // The pointer must be set before cd_read_config, which gets only the control block. It refers
    // to this object's own params, so a copied ctrl would still point into the original.
    cb.config = &params;
    cd_read_config(&cb);
    init_curl(&cb);
    cd_prepare_tmp_dir();
    // These are globals, reset here so that counts and delays from an earlier test don't carry
    // over.
    g_cd_stats = cd_stats{};
    g_cd_retry_delay = CD_RETRY_DELAY;
}

ctrl::~ctrl() {
    if (cb.curl != nullptr) curl_easy_cleanup(cb.curl);
}

// The public reference is bound to the shared recorder, which is cleared in place. A second guard
// would therefore also wipe the first one's counts.
fake_clock::fake_clock() : sleeps(g_sleeps) {
    g_sleeps = fake_sleeps{};
    kvx_clock_install(&kFakeOps);
}

fake_clock::~fake_clock() { kvx_clock_install(nullptr); }

}  // namespace cd_test
