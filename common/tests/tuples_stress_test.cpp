// Many writers on one tuple file: 8 processes, one of them with 2 writer threads, each setting
// its own keys 200 times, while a reader checks every snapshot of the file.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tupleslib.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kWriters = kProcesses + 1;  // process 0 runs two writer threads
constexpr int kRounds = 200;
constexpr int kAppendEvery = 50;

std::string key_a(int w) { return "w" + std::to_string(w) + "_a"; }
std::string key_b(int w) { return "w" + std::to_string(w) + "_b"; }

// One writer: its key a set to 1..200 in place, its key b created on the first round and set
// every 50 rounds. Returns the number of failed calls.
int write_rounds(int writer, const std::string &file) {
    int failures = 0;
    for (int round = 1; round <= kRounds; ++round) {
        const std::string v = std::to_string(round);
        if (set_tuple_prop(key_a(writer).c_str(), v.c_str(), file.c_str(), 0) != 0) ++failures;
        if (round == 1 || round % kAppendEvery == 0) {
            if (set_tuple_prop(key_b(writer).c_str(), v.c_str(), file.c_str(), 1) != 0)
                ++failures;
        }
    }
    return failures;
}

std::string read_all(const std::string &file) {
    std::string s;
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return "<unreadable>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Checks one snapshot: whole (first and last line there, every line complete and well-formed),
// no key lost, no value gone back. Returns an empty string or what is wrong.
std::string check_snapshot(const std::string &text, std::map<std::string, int> &seen) {
    if (text.rfind("# begin\n", 0) != 0) return "first line missing";
    if (text.empty() || text.back() != '\n') return "last line incomplete";
    if (text.find("\nzz_end 1\n") == std::string::npos) return "end marker missing";
    std::map<std::string, int> now;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "# begin") continue;
        const size_t sp = line.find(' ');
        if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos)
            return "malformed line: " + line;
        const std::string key = line.substr(0, sp);
        if (now.count(key) != 0) return "duplicate entry " + key;
        now[key] = std::stoi(line.substr(sp + 1));
    }
    for (const auto &[key, value] : seen) {
        auto it = now.find(key);
        if (it == now.end()) return "entry lost: " + key;
        if (it->second < value) return "value went back: " + key;
    }
    seen = now;
    return {};
}

TEST(TupleStress, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
    kvx_test::board_mkdir("/tmp");
    kvx_test::board_mkdir("/etc");
    std::string initial = "# begin\n";
    for (int w = 0; w < kWriters; ++w) initial += key_a(w) + " 0\n";
    initial += "zz_end 1\n";
    kvx_test::board_write("/etc/stress.conf", initial);
    const std::string file = kvx_test::board("/etc/stress.conf");

    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // released when the parent closes its end
            int failures = 0;
            if (p == 0) {
                std::atomic<int> thread_failures{0};
                std::thread t1([&] { thread_failures += write_rounds(kProcesses, file); });
                std::thread t2([&] { thread_failures += write_rounds(0, file); });
                t1.join();
                t2.join();
                failures = thread_failures;
            } else {
                failures = write_rounds(p, file);
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }

    std::atomic<bool> done{false};
    std::string reader_error;
    int snapshots = 0;
    std::thread reader([&] {
        std::map<std::string, int> seen;
        while (!done && reader_error.empty()) {
            reader_error = check_snapshot(read_all(file), seen);
            ++snapshots;
        }
    });

    close(gate[1]);
    close(gate[0]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failure";
    }
    done = true;
    reader.join();
    EXPECT_EQ("", reader_error);
    EXPECT_GT(snapshots, 10);

    std::map<std::string, int> final_values;
    ASSERT_EQ("", check_snapshot(read_all(file), final_values));
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(kRounds, final_values[key_a(w)]) << key_a(w);
        EXPECT_EQ(kRounds, final_values[key_b(w)]) << key_b(w);
    }
    EXPECT_EQ(static_cast<size_t>(2 * kWriters + 1), final_values.size());
}

}  // namespace
