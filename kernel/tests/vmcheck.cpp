/*
 * Gives the test programs counted checks, a view of the kernel log, and helpers for modules,
 * device nodes and files. check() and finish() share two file-local counters, so a program calls
 * finish() last and exits with its result. kmsg keeps one descriptor and a growing list of
 * records: mark() empties the list, and a query first drains the descriptor into it. A device test
 * needs load_module() before make_char_node(), which finds the major through char_major() and
 * read_text().
 */
#include "kernel/tests/vmcheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace vmcheck {
namespace {
int passed_count = 0;
int failed_count = 0;
}  // namespace

bool check(bool ok, const char *file, int line, const char *what, const std::string &detail) {
    if (ok) {
        ++passed_count;
        return true;
    }
    ++failed_count;
    std::printf("FAIL %s:%d: %s%s%s\n", file, line, what, detail.empty() ? "" : ": ",
                detail.c_str());
    // Flushed at once, so the line is not left in the stdio buffer if the process dies in a later
    // step.
    std::fflush(stdout);
    return false;
}

int finish(const char *name) {
    std::printf("%s: %d passed, %d failed\n", name, passed_count, failed_count);
    std::fflush(stdout);
    return failed_count == 0 ? 0 : 1;
}

std::string errno_text(int err) { return err == 0 ? "ok" : std::strerror(err); }

// O_NONBLOCK lets since_mark() stop at the end of the log with EAGAIN instead of waiting for the
// next record. If the open fails, fd_ stays negative and the list stays empty.
kmsg::kmsg() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) { mark(); }

kmsg::~kmsg() {
    if (fd_ >= 0) close(fd_);
}

void kmsg::mark() {
    if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
    seen_.clear();
}

std::vector<kmsg::record> kmsg::since_mark() {
    if (fd_ < 0) return seen_;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf - 1);
        if (n < 0 && errno == EPIPE) continue;  // overwritten records: go on
        if (n <= 0) break;
        buf[n] = '\0';
        // "<prefix>,<seq>,<usec>,<flags>[,...];<text>\n" with prefix = facility << 3 | level
        const char *semi = std::strchr(buf, ';');
        if (!semi) continue;
        std::string text(semi + 1);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // The low three bits are the level: a prefix of 12 is facility 1, level 4, and 12 & 7
        // gives 4.
        seen_.push_back({std::atoi(buf) & 7, text});
    }
    return seen_;
}

bool kmsg::has(int level, const std::string &text) {
    // Records read by earlier queries stay in seen_, so several queries after one mark() can be
    // made in any order.
    for (const auto &r : since_mark())
        if (r.level == level && r.text == text) return true;
    return false;
}

bool kmsg::has_prefix(int level, const std::string &prefix) {
    for (const auto &r : since_mark())
        if (r.level == level && r.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

int load_module(const std::string &name, const std::string &params) {
    const std::string path = "/lib/kvx/" + name + ".ko";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const long rc = syscall(SYS_finit_module, fd, params.c_str(), 0);
    // Taken before close(), which may change errno.
    const int err = rc == 0 ? 0 : errno;
    close(fd);
    return err;
}

int unload_module(const std::string &name) {
    // With O_NONBLOCK a module still in use fails at once rather than holding up the test.
    return syscall(SYS_delete_module, name.c_str(), O_NONBLOCK) == 0 ? 0 : errno;
}

bool module_loaded(const std::string &name) { return exists("/sys/module/" + name); }

int char_major(const std::string &name) {
    std::istringstream in(read_text("/proc/devices"));
    std::string line;
    bool character = false;
    while (std::getline(in, line)) {
        if (line == "Character devices:") {
            character = true;
            continue;
        }
        if (line == "Block devices:") break;
        if (!character) continue;
        int major = -1;
        char dev[64] = {};
        if (std::sscanf(line.c_str(), "%d %63s", &major, dev) == 2 && name == dev) return major;
    }
    return -1;
}

bool make_char_node(const std::string &name) {
    const int major = char_major(name);
    if (major < 0) return false;
    const std::string path = "/dev/" + name;
    // mknod() refuses an existing path, and an old node could carry the major of an earlier load.
    unlink(path.c_str());
    return mknod(path.c_str(), S_IFCHR | 0600, makedev(major, 0)) == 0;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int write_text(const std::string &path, const std::string &text) {
    // Without O_CREAT a mistyped path gives ENOENT instead of a new file.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t n = write(fd, text.data(), text.size());
    // A short write sets no errno, so it is reported as EIO.
    const int err = n < 0 ? errno : (static_cast<size_t>(n) == text.size() ? 0 : EIO);
    close(fd);
    return err;
}

void sleep_ms(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep() writes the time left back into ts, so a
    // signal does not lengthen the sleep.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace vmcheck
