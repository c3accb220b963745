// Content filters: the null filter's reads, its errors and directions; the tar filter against
// GNU tar and gzip in both directions, and damaged archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "skmd/drm/ae_filter.h"

namespace {

// The same seed gives the same bytes, so a comparison can be repeated. Random data hardly
// compresses, which keeps the gzip streams built from it about as long as the input.
std::string random_bytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen());
    return s;
}

TEST(NullFilter, ReadsInCapacityPiecesAndIsDoneAfterTheLast) {
    ae_null_filter *f = ae_null_filter_new(AE_FILTER_ENCODE);
    const std::string data = random_bytes(10000);
    ae_file_stat st = {"f", AE_FILE_TYPE_REGULAR, 10000, 0};
    ASSERT_EQ(f->ops->start_file(f, &st), 1);
    ASSERT_EQ(f->ops->write_file_data(f, data.data(), 10000), 10000);
    char buf[4096];
    std::string out;
    // 10000 bytes read through a 4096-byte buffer come as 4096, 4096 and 1808. Before each read
    // the filter must not claim to be done, even though the whole file has been written.
    for (int64_t want : {4096, 4096, 1808}) {
        EXPECT_EQ(f->ops->is_done(f), 0);
        const int64_t n = f->ops->read_encoded(f, buf, sizeof buf);
        EXPECT_EQ(n, want);
        out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(f->ops->is_done(f), 1);
    EXPECT_EQ(out, data);

    // A second file is refused; NULL always succeeds.
    ae_file_stat other = {"g", AE_FILE_TYPE_REGULAR, 1, 0};
    // The refusal shows as a zero return with the reason kept in error_code. The null call below
    // succeeds although that error is still set.
    EXPECT_EQ(f->ops->start_file(f, &other), 0);
    EXPECT_EQ(f->ops->error_code(f), 4);
    EXPECT_STREQ(f->ops->error_text(f, 4), "null filter: Multiple files not supported");
    EXPECT_EQ(f->ops->start_file(f, nullptr), 1);
    ae_filter_destroy(f);
}

TEST(NullFilter, WrongDirectionLeavesItUnchanged) {
    ae_null_filter *e = ae_null_filter_new(AE_FILTER_ENCODE);
    ae_file_stat st = {"f", AE_FILE_TYPE_REGULAR, 3, 0};
    ASSERT_EQ(e->ops->start_file(e, &st), 1);
    const char *p = nullptr;
    ae_file_stat *s = nullptr;
    // The data calls report the wrong direction with -1, but next_file reports it with 0, so a
    // caller has to look at error_code to tell this from a file that is not there yet.
    EXPECT_EQ(e->ops->write_input(e, "abc", 3), -1);
    EXPECT_EQ(e->ops->error_code(e), 2);
    EXPECT_EQ(e->ops->next_file(e, &s), 0);
    EXPECT_EQ(e->ops->read_output(e, &p), -1);
    EXPECT_STREQ(e->ops->error_text(e, 2), "null filter: Wrong stream direction");
    // The failed calls may not move the position or the state of the file that was already
    // started.
    EXPECT_EQ(e->position, 0);
    EXPECT_EQ(e->state, 0);
    ae_filter_destroy(e);

    // Decoding: the surplus beyond the size never reaches the output.
    ae_null_filter *d = ae_null_filter_new(AE_FILTER_DECODE);
    // The decoder is told name and size up front, because the raw bytes it receives carry no
    // header to learn them from.
    ASSERT_EQ(ae_null_filter_initialize(d, &st), 1);
    char buf[8];
    EXPECT_EQ(d->ops->read_encoded(d, buf, 8), -1);
    EXPECT_EQ(d->ops->error_code(d), 2);
    ASSERT_EQ(d->ops->next_file(d, &s), 1);
    // Six bytes are offered but the file has three, so three are reported as taken and the rest
    // stays with the caller.
    EXPECT_EQ(d->ops->write_input(d, "abcdef", 6), 3);
    // The output is lent as a pointer and a length and need not end in a zero byte, so the string
    // below is built with the explicit length.
    ASSERT_EQ(d->ops->read_output(d, &p), 3);
    EXPECT_EQ(std::string(p, 3), "abc");
    EXPECT_EQ(d->ops->is_done(d), 1);
    ae_filter_destroy(d);

    // An empty file is done once no more files follow.
    ae_null_filter *z = ae_null_filter_new(AE_FILTER_ENCODE);
    ae_file_stat empty = {"e", AE_FILE_TYPE_REGULAR, 0, 0};
    ASSERT_EQ(z->ops->start_file(z, &empty), 1);
    // With no data to read, nothing marks the end of an empty file. The filter is done only after
    // the null call has said that no more files follow.
    EXPECT_EQ(z->ops->is_done(z), 0);
    EXPECT_EQ(z->ops->start_file(z, nullptr), 1);
    EXPECT_EQ(z->ops->is_done(z), 1);
    ae_filter_destroy(z);
}

// ---------------------------------------------------------------- tar

class Tar : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/kvx_tar_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }

    // Gives back the status from system, where 0 means the command succeeded. The tests below need
    // a shell with gzip and tar.
    static int run(const std::string &cmd) { return system(cmd.c_str()); }
    static std::string read_file(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    struct file {
        std::string name;
        std::string data;
        int32_t type = AE_FILE_TYPE_REGULAR;
    };

    // Encodes the files, feeding and reading in odd-sized pieces.
    static std::string encode(const std::vector<file> &files, int32_t *fail_code = nullptr) {
        ae_filter *f = ae_tar_filter_new(AE_FILTER_ENCODE);
        std::string out;
        // Neither 3001 nor 7777, the write size below, is a multiple of tar's 512-byte block, so
        // pieces begin and end in the middle of blocks.
        char buf[3001];
        auto drain = [&] {
            for (int64_t n; (n = f->ops->read_encoded(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        };
        for (const file &x : files) {
            ae_file_stat st = {x.name.c_str(), x.type, static_cast<int64_t>(x.data.size()), 1700000000};
            if (f->ops->start_file(f, &st) == 0) {
                // The code has to be read before the filter is destroyed on the next line. The
                // empty result tells the caller that the archive was given up.
                if (fail_code != nullptr) *fail_code = f->ops->error_code(f);
                ae_filter_destroy(f);
                return {};
            }
            size_t at = 0;
            while (at < x.data.size()) {
                // The filter may take less than it is offered, so the position moves on by the
                // returned count and not by the piece size.
                const int64_t n = f->ops->write_file_data(f, x.data.data() + at, std::min<int64_t>(7777, x.data.size() - at));
                EXPECT_GT(n, 0);
                // A failed EXPECT does not leave the loop; without this break a filter that takes
                // nothing would keep it running forever.
                if (n <= 0) break;
                at += static_cast<size_t>(n);
                drain();
            }
        }
        // The null call announces that no more files follow, so the end of the archive can be
        // produced. It still has to be drained before the filter counts as done.
        EXPECT_EQ(f->ops->start_file(f, nullptr), 1);
        drain();
        EXPECT_EQ(f->ops->is_done(f), 1);
        ae_filter_destroy(f);
        return out;
    }

    // Decodes in odd-sized pieces; the error text when it fails.
    static std::string decode(const std::string &archive, std::vector<file> &files) {
        ae_filter *f = ae_tar_filter_new(AE_FILTER_DECODE);
        size_t at = 0;
        std::string error;
        bool done = false;
        // The limit ends the loop if a faulty decoder makes no progress. It then falls through to
        // the not-done text below.
        for (int guard = 0; guard < 1000000 && error.empty(); ++guard) {
            ae_file_stat *st = nullptr;
            // A new file is asked for before any output is read, because output is appended to the
            // last entry in files, which must exist by then.
            if (f->ops->next_file(f, &st) == 1) {
                files.push_back({st->file_name, {}, st->type});
                continue;
            }
            // A zero from next_file may mean that no file is ready yet or that decoding failed;
            // the error code tells which.
            if (f->ops->error_code(f) != 0) break;
            const char *p = nullptr;
            const int64_t n = f->ops->read_output(f, &p);
            if (n > 0) {
                files.back().data.append(p, static_cast<size_t>(n));
                continue;
            }
            if (n < 0) break;
            // Reached when there is neither a file nor output. Being done is checked before input,
            // so that a finished decoder is not asked for more.
            if (f->ops->is_done(f)) {
                done = true;
                break;
            }
            if (at >= archive.size()) {
                // Nothing more to give: the decoder must say the archive ended early.
                ae_file_stat *s2 = nullptr;
                f->ops->next_file(f, &s2);
                if (f->ops->error_code(f) == 0) error = "(stuck)";
                break;
            }
            // At most 1000 bytes are offered at a time, which spreads headers and data over
            // several calls. Bytes not taken are offered again in the next pass.
            const int64_t taken = f->ops->write_input(f, archive.data() + at, std::min<int64_t>(1000, archive.size() - at));
            if (taken < 0) break;
            at += static_cast<size_t>(taken);
        }
        // The text is copied into a string here because the filter it came from is destroyed
        // before the function returns.
        if (error.empty() && f->ops->error_code(f) != 0) error = f->ops->error_text(f, f->ops->error_code(f));
        if (error.empty() && !done) error = "(not done)";
        ae_filter_destroy(f);
        return error;
    }

    std::string dir;
};

TEST_F(Tar, OwnArchivesPassGzipAndExtractWithGnuTar) {
    // At 2 + 70 + 1 + 77 bytes the name is too long for the 100-byte name field of a tar header,
    // but it can be split at its second slash into a prefix and a name that both fit.
    const std::string long_name = "d/" + std::string(70, 'a') + "/" + std::string(77, 'b');  // 150 bytes
    ASSERT_EQ(long_name.size(), 150u);
    const std::vector<file> files = {{"empty", ""}, {"big", random_bytes(5 * 1024 * 1024)}, {long_name, "long"}};
    const std::string archive = encode(files);
    std::ofstream(dir + "/a.tgz", std::ios::binary) << archive;
    ASSERT_EQ(run("gzip -t '" + dir + "/a.tgz'"), 0);
    ASSERT_EQ(run("mkdir '" + dir + "/x' && tar -xzf '" + dir + "/a.tgz' -C '" + dir + "/x'"), 0);
    for (const file &x : files) EXPECT_EQ(read_file(dir + "/x/" + x.name), x.data) << x.name;

    // Our own decoder reads it back too.
    std::vector<file> back;
    // An empty error text means that the decoder reached its done state, not merely that it
    // stopped.
    EXPECT_EQ(decode(archive, back), "");
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].name, files[i].name);
        EXPECT_EQ(back[i].data, files[i].data);
    }
}

TEST_F(Tar, NamesThatFitNothingAndHugeFilesFailStartFile) {
    int32_t code = 0;
    // One byte over the 100 of the name field and without a slash, so there is no place to split
    // off a prefix.
    EXPECT_EQ(encode({{std::string(101, 'n'), "x"}}, &code), "");
    EXPECT_EQ(code, AE_TAR_NAME_TOO_LONG);
    ae_filter *f = ae_tar_filter_new(AE_FILTER_ENCODE);
    // 8 GiB is 8589934592 bytes, one more than the eleven octal digits of the size field can
    // express. The declared size alone causes the failure, before any data is written.
    ae_file_stat huge = {"h", AE_FILE_TYPE_REGULAR, 8LL << 30, 0};
    EXPECT_EQ(f->ops->start_file(f, &huge), 0);
    EXPECT_EQ(f->ops->error_code(f), AE_TAR_FILE_TOO_LARGE);
    ae_filter_destroy(f);
}

TEST_F(Tar, GnuTarArchivesDecode) {
    ASSERT_EQ(run("mkdir -p '" + dir + "/src/sub' && cd '" + dir + "/src' && head -c 70000 /dev/urandom > sub/r && "
                  "printf hi > t && ln -s t link"),
              0);
    // A record of 256 KiB: the zeros after the end of the archive are read and dropped.
    for (const std::string format : {"--format=ustar", "", "--blocking-factor=512"}) {
        ASSERT_EQ(run("cd '" + dir + "/src' && tar " + format + " -czf ../g.tgz sub t link"), 0);
        std::vector<file> got;
        EXPECT_EQ(decode(read_file(dir + "/g.tgz"), got), "") << format;
        // The directory counts as an entry of its own, so the three names given to tar make four
        // files. The later lines index into the list, hence the ASSERT.
        ASSERT_EQ(got.size(), 4u) << format;
        EXPECT_EQ(got[0].name, "sub/");
        EXPECT_EQ(got[0].type, 2);
        EXPECT_EQ(got[1].name, "sub/r");
        EXPECT_EQ(got[1].data, read_file(dir + "/src/sub/r"));
        EXPECT_EQ(got[2].name, "t");
        EXPECT_EQ(got[2].data, "hi");
        EXPECT_EQ(got[3].name, "link");
        // A symbolic link is listed with type 0, apart from the directory's type 2, so a caller
        // can tell it from both directories and regular files.
        EXPECT_EQ(got[3].type, 0);
    }
}

TEST_F(Tar, DamagedArchivesNameTheirFault) {
    const std::string good = encode({{"a", random_bytes(2000)}});
    auto damaged = [&](const std::string &a) {
        std::vector<file> got;
        return decode(a, got);
    };
    std::string bad_magic = good;
    bad_magic[0] = 'x';
    EXPECT_EQ(damaged(bad_magic), "gzip: Bad magic");
    std::string method = good;
    // The third byte of a gzip header names the compression method, and deflate, the one in use,
    // is 8.
    method[2] = 7;
    EXPECT_EQ(damaged(method), "gzip: Unsupported method");
    std::string crc = good;
    // A gzip stream ends with four bytes of CRC and four of length. The sixth byte from the end
    // lies in the CRC and the second from the end, used below, in the length. Flipping a bit
    // guarantees a changed value.
    crc[crc.size() - 6] ^= 1;
    EXPECT_EQ(damaged(crc), "gzip: CRC error");
    std::string length = good;
    length[length.size() - 2] ^= 1;
    EXPECT_EQ(damaged(length), "gzip: Incorrect length");
    std::string block = good;
    // The gzip header here is ten bytes long, so this is the first deflate byte. Its low three
    // bits, now all set, announce a block of the reserved type 3.
    block[10] = static_cast<char>(0xff);
    EXPECT_EQ(damaged(block), "gzip: Bad block");

    // Tar-level faults inside a sound gzip stream.
    auto regzip = [&](const std::string &tar) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before gzip reads it. Compressing afresh gives a valid CRC and length, which leaves the
        // tar layer to find the fault.
        std::ofstream(dir + "/t.tar", std::ios::binary) << tar;
        run("gzip -c '" + dir + "/t.tar' > '" + dir + "/t.tgz'");
        return read_file(dir + "/t.tgz");
    };
    ASSERT_EQ(run("printf abc > '" + dir + "/f' && tar --format=ustar -cf '" + dir + "/o.tar' -C '" + dir + "' f"), 0);
    std::string tar = read_file(dir + "/o.tar");
    std::string m = tar;
    // Offset 257 is where the ustar magic starts in a tar header.
    m[257] = 'X';
    EXPECT_EQ(damaged(regzip(m)), "tar: Bad magic");
    std::string c = tar;
    // Changes the stored name from f to g. The magic stays right, but the sum over the header
    // bytes no longer matches the recorded checksum.
    c[0] = 'g';
    EXPECT_EQ(damaged(regzip(c)), "tar: CRC error");
    // Keeps the 512-byte header and 100 bytes of the data block. The three bytes of the file are
    // there, but the rest of the padded block and the end of the archive are not.
    EXPECT_EQ(damaged(regzip(tar.substr(0, 512 + 100))), "tar: Premature end of input");
}

}  // namespace
