#include "pkftp/tests/pkftp_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/stat.h>

#include "common/kvx_pkt.h"
#include "pkftp/pkftp_io.h"
#include "pkftp/pkftp_timer.h"

namespace pkftp_test {

namespace {

std::vector<std::pair<unsigned, unsigned>> timer_calls;

int record_timer(unsigned first, unsigned interval) {
    timer_calls.emplace_back(first, interval);
    return 0;
}

template <size_t N>
void put_text(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

template <typename Record>
bytes as_bytes(const Record &r) {
    bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

}  // namespace

bytes request(uint16_t sessId, const std::string &srcfile, const std::string &dstfile) {
    pkftp_request r{};
    r.sessId = sessId;
    r.seq = 0;
    put_text(r.srcfile, srcfile);
    put_text(r.dstfile, dstfile);
    return as_bytes(r);
}

bytes ctrl(const ctrl_opts &o) {
    pkftp_ctrl c{};
    c.sessId = o.sessId;
    c.seq = 0;
    c.numBlocks = static_cast<uint16_t>(pkftp_num_blocks(o.fileSize));
    put_text(c.fileName, o.fileName);
    put_text(c.dstfileName, o.dstfileName);
    c.fileSize = o.fileSize;
    c.msgSize = PKFTP_BLOCK;
    put_text(c.chksum, o.chksum);
    c.symlink = o.symlink ? 1 : 0;
    bytes b = as_bytes(c);
    if (o.version >= 0) b.push_back(static_cast<unsigned char>(o.version));
    return b;
}

bytes data_block(uint16_t sessId, int seq, const bytes &block) {
    pkftp_hdr h;
    h.sessId = sessId;
    h.seq = static_cast<uint16_t>(seq);
    bytes b = as_bytes(h);
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

bytes sender_ack(uint16_t sessId, int seq) {
    pkftp_hdr h;
    h.sessId = sessId;
    h.seq = static_cast<uint16_t>(seq);
    return as_bytes(h);
}

void post(int key, const bytes &payload) {
    pkftp_pkt p = pkftp_alloc_pkt(KVX_PKT_MAX_PAYLOAD);
    ASSERT_TRUE(p);
    ASSERT_LE(payload.size(), static_cast<size_t>(KVX_PKT_MAX_PAYLOAD));
    std::memcpy(p.get(), payload.data(), payload.size());
    ASSERT_EQ(static_cast<int>(payload.size()),
              kvx_sendmsg_type_pkt_local(p.get(), static_cast<int>(payload.size()), key, 0));
}

std::optional<out_pkt> next_out(std::chrono::milliseconds timeout) {
    auto m = kvx_test::raw_recv(KVX_QKEY_LINKD, timeout, 1);
    if (!m) return std::nullopt;
    // After the priority word: type, pid, key, size, then destination, tag, pad, payload.
    EXPECT_GE(m->body.size(), 20u);
    if (m->body.size() < 20) return std::nullopt;
    uint32_t type = 0, size = 0;
    for (int i = 0; i < 4; ++i) type = (type << 8) | m->body[static_cast<size_t>(i)];
    for (int i = 12; i < 16; ++i) size = (size << 8) | m->body[static_cast<size_t>(i)];
    EXPECT_EQ(KVX_MSG_TYPE_PKT, type);
    EXPECT_EQ(m->body.size(), size) << "size field and message length agree";
    out_pkt p;
    p.dest = m->body[16];
    p.payload.assign(m->body.begin() + 20, m->body.end());
    return p;
}

int out_count() { return kvx_test::raw_qnum(KVX_QKEY_LINKD); }

ctrl_view parse_ctrl(const out_pkt &p) {
    ctrl_view v{};
    EXPECT_GE(p.payload.size(), sizeof(pkftp_ctrl));
    if (p.payload.size() < sizeof(pkftp_ctrl)) return v;
    pkftp_ctrl c;
    std::memcpy(&c, p.payload.data(), sizeof c);
    v.sessId = c.sessId;
    v.seq = c.seq;
    v.numBlocks = c.numBlocks;
    v.fileSize = c.fileSize;
    v.msgSize = c.msgSize;
    v.chksum.assign(c.chksum, strnlen(c.chksum, sizeof c.chksum));
    v.symlink = c.symlink;
    v.length = p.payload.size();
    return v;
}

ack_view parse_ack(const out_pkt &p) {
    ack_view v{};
    EXPECT_EQ(sizeof(pkftp_ack), p.payload.size());
    if (p.payload.size() != sizeof(pkftp_ack)) return v;
    pkftp_ack a;
    std::memcpy(&a, p.payload.data(), sizeof a);
    EXPECT_EQ(0, a.zero);
    EXPECT_EQ(0, a.zero2);
    v.sessId = a.sessId;
    v.kind = a.kind;
    v.seq = a.seq;
    v.error = a.error;
    return v;
}

timer_recorder::timer_recorder() {
    timer_calls.clear();
    pkftp_timer_install(record_timer);
}
timer_recorder::~timer_recorder() { pkftp_timer_install(nullptr); }
const std::vector<std::pair<unsigned, unsigned>> &timer_recorder::calls() const {
    return timer_calls;
}
std::pair<unsigned, unsigned> timer_recorder::last() const {
    return timer_calls.empty() ? std::pair<unsigned, unsigned>{0, 0} : timer_calls.back();
}
void timer_recorder::clear() { timer_calls.clear(); }

bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &c : b) c = static_cast<unsigned char>(rng());
    return b;
}

std::string as_string(const bytes &b) { return std::string(b.begin(), b.end()); }

std::string md5_of(const bytes &data) {
    auto r = kvx_test::run({"/usr/bin/md5sum"}, {}, as_string(data));
    EXPECT_EQ(0, r.exit_code());
    return r.out.substr(0, 32);
}

int mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string &path) { return mode_of(path) >= 0; }

std::string read_host(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

size_t log_count(std::string_view text) { return kvx_test::syslog_grep(text).size(); }

void write_host(const std::string &path, const std::string &text, mode_t mode) {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

path_override::path_override(const std::string &dir, bool alone) {
    const char *old = getenv("PATH");
    old_ = old != nullptr ? old : "";
    setenv("PATH", alone ? dir.c_str() : (dir + ":" + old_).c_str(), 1);
}
path_override::~path_override() { setenv("PATH", old_.c_str(), 1); }

}  // namespace pkftp_test
