// linkstat as a program, against big-endian records the test writes through the writers' own
// structs. Counters hold their own offset in the record, so a golden line shows at once whether
// a label reads the right field. Times print in UTC.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "beats/beat_records.h"
#include "diagfetchd/cd_msg.h"
#include "hostexecd/ne_msg.h"
#include "link/link_stats.h"
#include "skmd/skmd_log.h"
#include "tests/harness/kvx_testsupport.h"
#include "utils/linkstat.h"
#include "utils/linkstat_records.h"
#include "vitald/hd_records.h"

namespace {

constexpr uint32_t kTime = 1700000000;  // Nov 14 22:13:20 UTC

// The expected output; KVX_UPDATE_GOLDEN=1 writes the actual one in its place (to review).
std::string golden(const std::string &name, const std::string *actual = nullptr) {
    const std::string path = std::string(KVX_SOURCE_DIR) + "/utils/tests/golden/" + name;
    const char *update = std::getenv("KVX_UPDATE_GOLDEN");
    if (actual != nullptr && update != nullptr && std::string(update) == "1") std::ofstream(path) << *actual;
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename T>
std::string bytes(const T &rec) {
    return std::string(reinterpret_cast<const char *>(&rec), sizeof(rec));
}

// Every 8-byte counter of a record of counters holds its offset.
template <typename T>
T counters_at_offsets() {
    T rec{};
    static_assert(sizeof(T) % sizeof(stat_counter) == 0);
    auto *c = reinterpret_cast<stat_counter *>(&rec);
    for (size_t i = 0; i < sizeof(T) / sizeof(stat_counter); ++i) c[i].value = static_cast<uint32_t>(8 * i);
    return rec;
}

#define SET(rec, field) (rec).field.value = static_cast<uint32_t>(offsetof(decltype(rec), field))
#define SET64(rec, field) \
    ((rec).field = stat_counter64{}, (rec).field.value = static_cast<uint64_t>(offsetof(decltype(rec), field)))

linkd_reader_stats reader_record() {
    auto r = counters_at_offsets<linkd_reader_stats>();
    SET64(r, bytes_read);
    SET64(r, normal_frames_received);
    SET64(r, short_frames_received);
    SET64(r, short_frames_merged);
    for (auto &m : r.messages_sent) {
        m = stat_counter64{};
        m.value = static_cast<uint64_t>(reinterpret_cast<char *>(&m) - reinterpret_cast<char *>(&r));
    }
    r.messages_sent[0].value = 999;  // key 0 is not printed
    SET64(r, message_bytes_sent);
    r.restarts.overflow = 1;
    r.message_bytes_sent.value = 0xffffffffffffffffull >> 1;
    r.message_bytes_sent.overflow = 1;
    return r;
}

linkd_writer_stats writer_record() {
    auto w = counters_at_offsets<linkd_writer_stats>();
    SET64(w, messages_received);
    SET64(w, normal_frames_sent);
    SET64(w, short_frames_sent);
    for (auto &m : w.packets_created) {
        m = stat_counter64{};
        m.value = static_cast<uint64_t>(reinterpret_cast<char *>(&m) - reinterpret_cast<char *>(&w));
    }
    SET64(w, frame_bytes_sent);
    return w;
}

cd_stats cd_record() {
    cd_stats s{};
    auto timed = [&](cd_timed_counter &t) {
        const auto off = static_cast<uint32_t>(reinterpret_cast<char *>(&t) - reinterpret_cast<char *>(&s));
        t.count.value = off;
        t.time = kTime + off;
    };
    SET(s, starts);
    for (cd_timed_counter *t : {&s.file_data, &s.dir_listing, &s.file_stats, &s.validate_core, &s.cancel_validation,
                                &s.sync, &s.dorq, &s.health_chk, &s.update_config, &s.invalid, &s.file_data_ok,
                                &s.file_data_failed, &s.dir_listing_ok, &s.dir_listing_failed,
                                &s.validation_started, &s.validation_refused, &s.http_206, &s.http_403,
                                &s.http_404, &s.http_416, &s.http_500, &s.http_503}) {
        timed(*t);
    }
    s.http_206.time = 0;  // never set: NA
    SET(s, cores_valid);
    SET(s, cores_corrupt);
    SET(s, telo);
    SET(s, telo_failed);
    s.telo_time = kTime + 112;
    SET(s, dorq_failed);
    SET(s, health_passed);
    SET(s, health_failed);
    SET(s, transfers_failed);
    return s;
}

skmd_stats skmd_record() {
    skmd_stats s{};
    for (int i = 0; i < SKMD_STAT_PAIRS; ++i) s.pair[i].value = static_cast<uint32_t>(8 * i);
    s.ping_rate = 528;
    s.entitlement = 3;
    return s;
}

ecc_stats ecc_record() {
    ecc_stats e{};
    e.total_corrections = 513;
    e.total_uncorrectable = 7;
    e.total_uncorrectable_overflow = 1;
    return e;
}

// The twelve records at their board paths (no watcher list).
void write_all_records() {
    kvx_test::board_mkdir("/proc/kvx");
    kvx_test::board_write("/proc/kvx/linkd_reader", bytes(reader_record()));
    kvx_test::board_write("/proc/kvx/linkd_writer", bytes(writer_record()));
    kvx_test::board_write("/proc/kvx/conlog", bytes(counters_at_offsets<conlog_stats>()));
    kvx_test::board_write("/proc/kvx/t2k", bytes(counters_at_offsets<t2k_stats>()));
    kvx_test::board_write("/proc/kvx/k2t", bytes(counters_at_offsets<k2t_stats>()));
    kvx_test::board_write("/proc/kvx/ecc", bytes(ecc_record()));
    kvx_test::board_write("/proc/kvx/watcher", bytes(counters_at_offsets<watcher_stats>()));
    kvx_test::board_write("/proc/kvx/trapfwdd", bytes(counters_at_offsets<trapfwdd_stats>()));
    kvx_test::board_write("/proc/kvx/diagfetchd", bytes(cd_record()));
    kvx_test::board_write("/proc/kvx/ne", bytes(counters_at_offsets<ne_stats>()));
    kvx_test::board_write("/proc/kvx/skmd", bytes(skmd_record()));
    kvx_test::board_write("/proc/kvx/rs_vitald", bytes(counters_at_offsets<hd_stats>()));
}

// A clock file that puts the module's clock at when (the host's clock plus an offset).
std::string clock_at(time_t when) {
    const std::string path = kvx_test::scratch_dir() + "/clock";
    const auto host_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::ofstream(path) << when << " " << (static_cast<long long>(when) * 1000000000LL - host_ns) << "\n";
    return path;
}

class Linkstat : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, chdir(kvx_test::scratch_dir().c_str())); }
    kvx_test::run_result linkstat(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), kvx_test::bin("linkstat"));
        env.push_back("TZ=UTC");
        return kvx_test::run(args, env);
    }
    static void write(const std::string &name, const std::string &content) { std::ofstream(name) << content; }
    // The lines of one record's section (after its rule), up to the next empty line.
    static std::vector<std::string> section(const std::string &out, const std::string &title) {
        std::vector<std::string> lines;
        const size_t at = out.find("\n" + title + "\n");
        if (at == std::string::npos) return lines;
        size_t pos = out.find('\n', out.find('\n', at + 1) + 1) + 1;  // past the title and the rule
        while (pos < out.size()) {
            const size_t end = out.find('\n', pos);
            if (end == pos || end == std::string::npos) break;
            lines.push_back(out.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }
};

std::string row(const std::string &label, const std::string &value, char flag = ' ') {
    char b[128];
    std::snprintf(b, sizeof(b), "%-35s %15s%c", label.c_str(), value.c_str(), flag);
    return b;
}

TEST_F(Linkstat, EveryRecordWithP) {
    write_all_records();
    const auto r = linkstat({"-p"}, {"KVX_CLOCK_FILE=" + clock_at(kTime)});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(golden("linkstat_all.txt", &r.out), r.out);
    EXPECT_EQ("", r.err);
}

TEST_F(Linkstat, SelectionsAndUsage) {
    write_all_records();
    const std::string rule(51, '-');
    // -o: both records under the letter, collect diagnostics first; -u and -d in table order.
    auto r = linkstat({"-o", "-u", "-d"});
    EXPECT_EQ(0, r.exit_code());
    size_t d = r.out.find("\ndownbeat daemon\n"), u = r.out.find("\nupbeat daemon\n");
    size_t cd = r.out.find("\ncollect diagnostics daemon\n"), hd = r.out.find("\nHealth Check Daemon\n");
    ASSERT_NE(std::string::npos, d);
    EXPECT_TRUE(d < u && u < cd && cd < hd) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("skm daemon"));
    EXPECT_EQ(45u, section(r.out, "Health Check Daemon").size());
    EXPECT_EQ(row("curr_state[NE]", "80"), section(r.out, "Health Check Daemon")[10]);
    EXPECT_EQ(row("last_alert_tickstamp[TARMO]", "352"), section(r.out, "Health Check Daemon")[44]);
    EXPECT_EQ('\n', r.out.back());

    // -R: the reader record from the given file.
    write("rd", bytes(counters_at_offsets<linkd_reader_stats>()));
    r = linkstat({"-R", "rd"});
    EXPECT_EQ(0, r.exit_code());
    ASSERT_EQ(0u, r.out.find("\npacket reader daemon\n" + rule + "\n" + row("restarts", "0") + "\n")) << r.out;
    EXPECT_EQ(21u + 31 + 1, section(r.out, "packet reader daemon").size());

    // -h ends at once, before -p is seen.
    r = linkstat({"-h", "-p"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(golden("linkstat_usage.txt").replace(golden("linkstat_usage.txt").find("PROG"), 4,
                                                   kvx_test::bin("linkstat")),
              r.out);

    // Nothing selected: an empty line. An unknown option: getopt's word on it, otherwise ignored.
    r = linkstat({});
    EXPECT_EQ("\n", r.out);
    r = linkstat({"-x", "-k"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_NE(std::string::npos, r.err.find("invalid option -- 'x'"));
    EXPECT_EQ("\nupbeat daemon\n" + rule + "\n" + row("upbeat restarts", "0") + "\n" + row("upbeat packets", "8") +
                  "\n\n",
              linkstat({"-x", "-u"}).out);
}

TEST_F(Linkstat, UnreadableRecordsAndLongPaths) {
    const std::string rule(51, '-');
    write("k2", bytes(counters_at_offsets<k2t_stats>()));
    // A missing file is named with the reason; the next record follows.
    auto r = linkstat({"-D", "nothere", "-U", "k2"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("\ndownbeat daemon\n" + rule + "\nnothere: No such file or directory\n\nupbeat daemon\n" + rule + "\n" +
                  row("upbeat restarts", "0") + "\n" + row("upbeat packets", "8") + "\n\n",
              r.out);

    // One collect-diagnostics record given to -O: printed under its own title only.
    write("cd", bytes(cd_record()));
    r = linkstat({"-O", "cd"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(54u, section(r.out, "collect diagnostics daemon").size());
    EXPECT_EQ((std::vector<std::string>{"Unable to read all the stats."}), section(r.out, "Health Check Daemon"));

    // Short, long and empty files; a directory.
    write("short", std::string(15, '\0'));
    write("long", std::string(17, '\0'));
    write("empty", "");
    ASSERT_EQ(0, mkdir("dir", 0755));
    for (const char *name : {"short", "long", "empty", "dir"}) {
        r = linkstat({"-U", name});
        EXPECT_EQ((std::vector<std::string>{"Unable to read all the stats."}), section(r.out, "upbeat daemon"))
            << name;
    }

    // A path of 30 characters is used; 31 are refused, never cut to another file's name.
    const std::string p30(30, 'k'), p31(31, 'k');
    write(p30, bytes(counters_at_offsets<k2t_stats>()));
    r = linkstat({"-U", p30});
    EXPECT_EQ(2u, section(r.out, "upbeat daemon").size());
    r = linkstat({"-U", p31});
    EXPECT_EQ(1, r.exit_code());
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("at most 30 characters")) << r.err;
}

TEST_F(Linkstat, WatcherLabelsFromItsList) {
    write("wa", bytes(counters_at_offsets<watcher_stats>()));
    kvx_test::board_mkdir("/etc");
    kvx_test::board_write("/etc/watcher.conf", "# programs the watcher keeps alive\n\n/usr/sbin/alpha\nbeta\n" +
                                                   std::string(100, 'z') + "\n/bin/gamma");
    auto lines = section(linkstat({"-A", "wa"}).out, "watcher daemon");
    EXPECT_EQ((std::vector<std::string>{row("watcher restarts", "0"), row("alpha restarts", "8"),
                                        row("beta restarts", "16"), row(std::string(79, 'z') + " restarts", "24")}),
              lines);

    // Sixty-four paths at most; a list of comments only gives the empty labels.
    std::string list;
    for (int i = 0; i < 70; ++i) list += "/p" + std::to_string(i) + "\n";
    kvx_test::board_write("/etc/watcher.conf", list);
    lines = section(linkstat({"-A", "wa"}).out, "watcher daemon");
    ASSERT_EQ(65u, lines.size());
    EXPECT_EQ(row("p63 restarts", "512"), lines[64]);
    kvx_test::board_write("/etc/watcher.conf", "#only\n");
    lines = section(linkstat({"-A", "wa"}).out, "watcher daemon");
    ASSERT_EQ(65u, lines.size());
    EXPECT_EQ(row("", "8"), lines[1]);
}

// Files that are not records: a FIFO or a device given to an upper-case option ends at once
// with the error, and a watcher list that is a FIFO or holds NUL bytes never stalls linkstat or
// shifts a label onto another program's counter.
TEST_F(Linkstat, HostileFilesNeitherBlockNorShift) {
    ASSERT_EQ(0, mkfifo("fifo", 0644));
    struct row_case { const char *what; std::vector<std::string> args; } reads[] = {
        {"a FIFO with no writer", {"-U", "fifo"}},
        {"a character device", {"-U", "/dev/zero"}},
        {"a FIFO before another record", {"-U", "fifo", "-D", "nothere"}},
    };
    for (const auto &c : reads) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = linkstat(c.args);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
        EXPECT_EQ(0, r.exit_code()) << c.what;
        EXPECT_EQ((std::vector<std::string>{"Unable to read all the stats."}), section(r.out, "upbeat daemon"))
            << c.what;
    }
    EXPECT_EQ((std::vector<std::string>{"nothere: No such file or directory"}),
              section(linkstat({"-U", "fifo", "-D", "nothere"}).out, "downbeat daemon"));

    write("wa", bytes(counters_at_offsets<watcher_stats>()));
    kvx_test::board_mkdir("/etc");
    const std::string nul_line = std::string("/usr/sbin/al\0pha\n", 17);
    struct list_case { const char *what; std::string list; std::vector<std::string> want; } lists[] = {
        {"a NUL inside a line", nul_line + "beta\n",
         {row("watcher restarts", "0"), row("al restarts", "8"), row("beta restarts", "16")}},
        {"a line of NULs", std::string(200, '\0') + "\nbeta\n",
         {row("watcher restarts", "0"), row(" restarts", "8"), row("beta restarts", "16")}},
    };
    for (const auto &c : lists) {
        kvx_test::board_write("/etc/watcher.conf", c.list);
        EXPECT_EQ(c.want, section(linkstat({"-A", "wa"}).out, "watcher daemon")) << c.what;
    }
    unlink(kvx_test::board("/etc/watcher.conf").c_str());
    ASSERT_EQ(0, mkfifo(kvx_test::board("/etc/watcher.conf").c_str(), 0644));
    const auto lines = section(linkstat({"-A", "wa"}).out, "watcher daemon");
    ASSERT_EQ(65u, lines.size()) << "a FIFO as the list: the unlabelled counters";
    EXPECT_EQ(row("", "8"), lines[1]);
}

TEST_F(Linkstat, EccWindowOnTheModuleClock) {
    const time_t now = kTime;
    auto e = ecc_record();
    const time_t ages[] = {30 * 60, 5 * 3600, 3 * 86400, 10 * 86400};
    for (size_t i = 0; i < std::size(ages); ++i) e.entries[i].time = static_cast<uint64_t>(now - ages[i]);
    e.entries[4].time = 1072224000;  // before the clock was ever sane: never counted
    e.max_daily.value = 5;
    e.max_weekly.value = 2;
    e.max_weekly.overflow = 1;
    write("ecc", bytes(e));
    auto r = linkstat({"-E", "ecc"}, {"KVX_CLOCK_FILE=" + clock_at(now)});
    EXPECT_EQ((std::vector<std::string>{
                  row("total corrections", "513"), row("total uncorrectable errors", "7", '+'),
                  row("hourly corrections", "1"), row("max hourly corrections", "1"), row("daily corrections", "2"),
                  row("max daily corrections", "5"), row("weekly corrections", "3"),
                  row("max weekly corrections", "3", '+')}),
              section(r.out, "ECC memory"));
    // Nothing is written back.
    EXPECT_EQ(bytes(e), kvx_test::run({"/bin/cat", "ecc"}).out);

    // A clock before 24 December 2003 (ten minutes, so a slow start cannot carry it past): the
    // totals only.
    r = linkstat({"-E", "ecc"}, {"KVX_CLOCK_FILE=" + clock_at(ECC_EPOCH - 600)});
    EXPECT_EQ((std::vector<std::string>{row("total corrections", "513"), row("total uncorrectable errors", "7", '+')}),
              section(r.out, "ECC memory"));
}

}  // namespace
