// Files and programs for the firmware-update programs. Nothing here goes through a shell.
#include "imgupd/imgupd_tools.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"

namespace {

volatile sig_atomic_t running_child = 0;
bool limit_lines = false;
int inherited_fd = -1;

constexpr size_t kCaptureMax = 64 * 1024;
// What an installer's handlers pass on to the running tool.
constexpr int kPassedSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// What a tool is started with besides its arguments.
struct tool_opts {
    int in_fd = -1;          // standard input (-1: /dev/null)
    int cwd_fd = -1;         // the directory it runs in (-1: this process's own)
    int out_fd = -1;         // standard output (-1: the messages file)
    int err_fd = -1;         // standard error (-1: the messages file)
    off_t file_max = -1;     // RLIMIT_FSIZE (-1: none)
    bool holds_lock = false; // outlives this process and inherits the install lock
};

// The board's messages file opened for appending (its directory made first), or -1.
int open_messages() {
    const std::string messages = kvx_board_path(IMGUPD_MESSAGES);
    imgupd_make_dirs(messages.substr(0, messages.rfind('/')));
    return open(messages.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Starts path as o says. Returns the pid, or -1.
pid_t start_tool(const char *path, std::initializer_list<std::string_view> args, const tool_opts &o) {
    std::vector<std::string> words;
    const char *slash = std::strrchr(path, '/');
    words.emplace_back(slash != nullptr ? slash + 1 : path);
    for (std::string_view a : args) {
        if (!a.empty()) words.emplace_back(a);  // an empty flag word is no argument
    }
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const int log_fd = o.out_fd < 0 || o.err_fd < 0 ? open_messages() : -1;
    const pid_t parent = getpid();
    // The signals an installer passes on wait from the fork until the tool's pid is known, so
    // none of them is lost in between; the tool takes them at their default (or still ignored)
    // before it unblocks them.
    sigset_t passed, saved_mask;
    sigemptyset(&passed);
    for (int sig : kPassedSignals) sigaddset(&passed, sig);
    sigprocmask(SIG_BLOCK, &passed, &saved_mask);
    const pid_t pid = fork();
    if (pid < 0) {
        IMGUPD_LOG_ERRNO(LOG_ERR, "fork failed for %s", path);
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        if (log_fd >= 0) close(log_fd);
        return -1;
    }
    if (pid == 0) {
        for (int sig : kPassedSignals) {
            struct sigaction now {};
            if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) signal(sig, SIG_DFL);
        }
        if (o.holds_lock) {
            if (inherited_fd >= 0) fcntl(inherited_fd, F_SETFD, 0);
        } else {
            // Killed when its installer ends. An installer that died before this line leaves the
            // tool with another parent already: then it goes at once. A hang-up is the
            // installer's to act on (wget would take it as an order to log to a file of the
            // current directory and go on).
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent) _exit(127);
            signal(SIGHUP, SIG_IGN);
        }
        if (o.cwd_fd >= 0 && fchdir(o.cwd_fd) < 0) _exit(127);
        const int null_fd = open("/dev/null", O_RDWR);
        if (o.in_fd >= 0) {
            if (dup2(o.in_fd, 0) < 0) _exit(127);
        } else if (null_fd >= 0) {
            dup2(null_fd, 0);
        }
        const int fallback = log_fd >= 0 ? log_fd : null_fd;
        const int err_fd = o.err_fd >= 0 ? o.err_fd : fallback;
        const int out_fd = o.out_fd >= 0 ? o.out_fd : fallback;
        if (err_fd >= 0) dup2(err_fd, 2);
        if (out_fd >= 0) dup2(out_fd, 1);
        if (o.file_max >= 0) {
            const struct rlimit lim = {static_cast<rlim_t>(o.file_max), static_cast<rlim_t>(o.file_max)};
            if (setrlimit(RLIMIT_FSIZE, &lim) < 0) _exit(127);
            signal(SIGXFSZ, SIG_DFL);
        }
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        execv(path, argv.data());
        _exit(127);
    }
    running_child = pid;
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    if (log_fd >= 0) close(log_fd);
    return pid;
}

int finish_tool(const char *path, pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    running_child = 0;
    if (got < 0) {
        IMGUPD_LOG_ERRNO(LOG_ERR, "waitpid failed for %s", path);
        return -1;
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 127) {
            IMGUPD_LOG(LOG_ERR, "%s could not be run", path);
            return -1;
        }
        IMGUPD_LOG(LOG_INFO, "%s exited with %d", path, code);
        return code;
    }
    IMGUPD_LOG(LOG_ERR, "%s ended by signal %d", path, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ ? IMGUPD_TOOL_FILE_CAP : -1;
}

int run_tool(const char *path, std::initializer_list<std::string_view> args, const tool_opts &o) {
    const pid_t pid = start_tool(path, args, o);
    if (pid < 0) return -1;
    return finish_tool(path, pid);
}

// Reads a tool's output from pipe until the tool closed it, appending at most
// IMGUPD_TOOL_OUTPUT_MAX bytes to the messages file; kills pid once deadline_ms (monotonic, 0:
// none) has passed. True when it was killed so.
bool pass_output(const char *path, pid_t pid, int pipe_fd, long long deadline_ms) {
    const int log_fd = open_messages();
    size_t kept = 0, dropped = 0;
    bool killed = false;
    char buf[4096];
    for (;;) {
        int wait_ms = -1;
        if (deadline_ms > 0 && !killed) {
            const long long left = deadline_ms - kvx_mono_ms();
            if (left <= 0) {
                IMGUPD_LOG(LOG_ERR, "%s still running at its deadline: killed", path);
                kill(pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = static_cast<int>(std::min(left, 200LL));
            }
        }
        struct pollfd p = {pipe_fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(pipe_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        const size_t take = std::min(static_cast<size_t>(n), IMGUPD_TOOL_OUTPUT_MAX - kept);
        if (take > 0 && log_fd >= 0 && write(log_fd, buf, take) < 0) {
            // The messages file is no place to say so; what the tool said is lost.
        }
        kept += take;
        dropped += static_cast<size_t>(n) - take;
    }
    if (log_fd >= 0) close(log_fd);
    if (dropped > 0) IMGUPD_LOG(LOG_ERR, "%s: %zu bytes of its output left out", path, dropped);
    return killed;
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
    const int rc = type == FTW_DP ? rmdir(path) : unlink(path);
    if (rc < 0 && errno != ENOENT) {
        IMGUPD_LOG_ERRNO(LOG_ERR, "Unable to remove %s", path);
        return -1;
    }
    return 0;
}

}  // namespace

void imgupd_limit_lines(bool on) { limit_lines = on; }

void imgupd_log_at(kvx_log_limit &place, int with_errno, int priority, const char *format, ...) {
    const int saved_errno = errno;
    if (limit_lines) {
        unsigned long left_out = 0;
        if (!kvx_log_limit_pass(place, &left_out)) return;
        if (left_out != 0) kvx_log(priority, KVX_LOG_LEFT_OUT_FORMAT, left_out);
    }
    va_list ap;
    va_start(ap, format);
    errno = saved_errno;
    kvx_vlog(with_errno, priority, format, ap);
    va_end(ap);
    errno = saved_errno;
}

int imgupd_run_tool(const char *path, std::initializer_list<std::string_view> args) {
    return run_tool(path, args, tool_opts{});
}

int imgupd_run_board_tool(const char *path, std::initializer_list<std::string_view> args) {
    tool_opts o;
    o.holds_lock = true;
    return run_tool(path, args, o);
}

int imgupd_run_tool_limited(off_t file_max, int deadline_s, const char *path,
                            std::initializer_list<std::string_view> args, imgupd_tool_fds fds) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
        IMGUPD_LOG_ERRNO(LOG_ERR, "pipe failed for %s", path);
        return -1;
    }
    tool_opts o;
    o.out_fd = fds.out >= 0 ? fds.out : pipe_fds[1];
    o.err_fd = pipe_fds[1];
    o.in_fd = fds.in;
    o.cwd_fd = fds.cwd;
    o.file_max = file_max;
    const long long deadline_ms = deadline_s > 0 ? kvx_mono_ms() + deadline_s * 1000LL : 0;
    const pid_t pid = start_tool(path, args, o);
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return -1;
    }
    const bool killed = pass_output(path, pid, pipe_fds[0], deadline_ms);
    close(pipe_fds[0]);
    const int rc = finish_tool(path, pid);
    return killed ? IMGUPD_TOOL_DEADLINE : rc;
}

void imgupd_tools_inherit(int fd) { inherited_fd = fd; }

int imgupd_run_capture(const char *path, std::initializer_list<std::string_view> args,
                       std::string &out) {
    out.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        IMGUPD_LOG_ERRNO(LOG_ERR, "pipe failed for %s", path);
        return -1;
    }
    tool_opts o;
    o.out_fd = fds[1];
    const pid_t pid = start_tool(path, args, o);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < kCaptureMax) out.append(buf, std::min(static_cast<size_t>(n), kCaptureMax - out.size()));
    }
    close(fds[0]);
    return finish_tool(path, pid);
}

void imgupd_forward_signal(int sig) {
    const pid_t pid = running_child;
    if (pid > 0) kill(pid, sig);
}

int imgupd_remove_file(const std::string &path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return -1;
}

namespace {

bool is_own(const struct stat &st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool imgupd_dir_is_own(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && is_own(st);
}

bool imgupd_file_is_own(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && is_own(st);
}

int imgupd_remove_tree(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) < 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return imgupd_remove_file(path);
    if (!is_own(st)) {
        if (rmdir(path.c_str()) == 0 || errno == ENOENT) return 0;
        IMGUPD_LOG(LOG_ERR, "%s is not a directory of this user: not removed", path.c_str());
        return -1;
    }
    // FTW_PHYS: links are removed, never followed; FTW_MOUNT: nothing on another file system.
    if (nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) return -1;
    return lstat(path.c_str(), &st) < 0 && errno == ENOENT ? 0 : -1;
}

int imgupd_make_dirs(const std::string &path) {
    if (path.empty()) return -1;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        struct stat st {};
        if (lstat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                IMGUPD_LOG(LOG_ERR, "%s is not a directory", part.c_str());
                return -1;
            }
            continue;
        }
        if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) {
            IMGUPD_LOG_ERRNO(LOG_ERR, "mkdir %s failed", part.c_str());
            return -1;
        }
    }
    return 0;
}

int imgupd_make_own_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) {
        IMGUPD_LOG_ERRNO(LOG_ERR, "mkdir %s failed", path.c_str());
        return -1;
    }
    if (imgupd_dir_is_own(path)) return 0;
    IMGUPD_LOG(LOG_ERR, "%s is not a directory of this user", path.c_str());
    return -1;
}

bool imgupd_find_line(std::string_view text, std::string_view needle, std::string &line) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view l = text.substr(start, end - start);
        if (l.find(needle) != std::string_view::npos) {
            line.assign(l);
            return true;
        }
        start = end + 1;
    }
    return false;
}

int imgupd_read_file(const std::string &path, std::string &out, size_t max, std::string *why) {
    out.clear();
    std::string reason;
    const auto refuse = [&](const char *text) {
        reason = text;
        if (why != nullptr) *why = reason;
        return -1;
    };
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const std::string tmp = kvx_board_path("/tmp") + "/";
    int fd;
    if (path.compare(0, tmp.size(), tmp) == 0) {
        // Anyone may have put a name under /tmp: no link on the way or at the end is followed.
        const int top = open(tmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        fd = top < 0 ? -1 : kvx_openat_beneath(top, path.c_str() + tmp.size(), kFlags, 0);
        if (top >= 0) {
            const int saved = errno;
            close(top);
            errno = saved;
        }
    } else {
        fd = open(path.c_str(), kFlags | O_NOFOLLOW);
    }
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        if (errno == ELOOP || errno == EXDEV) return refuse("is reached through a symbolic link");
        if (errno == ENOTDIR) return refuse("is reached through something that is not a directory");
        return refuse("cannot be opened");
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse("is not a regular file");
    }
    if (static_cast<unsigned long long>(st.st_size) > max) {
        close(fd);
        return refuse("is too long");
    }
    // One byte more than the cap tells a file that grew past it meanwhile.
    out.resize(max + 1);
    size_t got = 0;
    bool ok = true;
    while (got < out.size()) {
        const ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(got);
    if (!ok) {
        out.clear();
        return refuse("cannot be read");
    }
    if (got > max) {
        out.clear();
        return refuse("is too long");
    }
    return 1;
}

int imgupd_env_value(std::string_view name, std::string &value) {
    std::string out;
    const std::string tool = kvx_board_path(IMGUPD_FW_PRINTENV);
    if (imgupd_run_capture(tool.c_str(), {}, out) != 0) return -1;
    const std::string key = std::string(name) + "=";
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view l(out.data() + start, end - start);
        if (l.substr(0, key.size()) == key) {
            value.assign(l.substr(key.size()));
            return 1;
        }
        start = end + 1;
    }
    return 0;
}

// ---- archive members ----

namespace {

constexpr size_t kBlock = 512;

// Octal (or GNU base-256) number field; false when it holds neither.
bool tar_number(const unsigned char *f, size_t n, unsigned long long &v) {
    v = 0;
    if (f[0] & 0x80) {
        for (size_t i = 1; i < n; ++i) {
            if (v >> 55) return false;
            v = (v << 8) | f[i];
        }
        return (f[0] & 0x7f) == 0;
    }
    size_t i = 0;
    while (i < n && f[i] == ' ') ++i;
    bool any = false;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (v >> 60) return false;
        v = v * 8 + (f[i] - '0');
        any = true;
    }
    for (; i < n; ++i) {
        if (f[i] != ' ' && f[i] != '\0') return false;
    }
    return any;
}

std::string field(const unsigned char *f, size_t n) {
    return std::string(reinterpret_cast<const char *>(f), strnlen(reinterpret_cast<const char *>(f), n));
}

// Normalises a member name: its components (empty ones and "." left out) joined by '/'. false
// for an absolute name, a ".." component or a control character. One pass over the name.
bool normalise(std::string_view name, std::string &normal) {
    if (name.empty() || name[0] == '/') {
        normal.clear();
        return false;
    }
    normal.resize(name.size());
    char *out = normal.data();
    const char *in = name.data();
    const size_t size = name.size();
    size_t len = 0;
    for (size_t start = 0; start <= size;) {
        size_t end = start;
        while (end < size && in[end] != '/') {
            const unsigned char ch = static_cast<unsigned char>(in[end]);
            if (ch < 0x20 || ch == 0x7f) return false;
            ++end;
        }
        const size_t n = end - start;
        if (n == 2 && in[start] == '.' && in[start + 1] == '.') return false;
        if (n != 0 && !(n == 1 && in[start] == '.')) {
            if (len != 0) out[len++] = '/';
            std::memcpy(out + len, in + start, n);
            len += n;
        }
        start = end + 1;
    }
    normal.resize(len);
    return len != 0;
}

// The archive's symbolic links by normalised name. Each name is filed under a polynomial hash
// (modulo 2^61 - 1, with a base drawn at random once per process, so an archive cannot be made
// to collide on purpose) that extends a byte at a time: every leading part of a name is looked
// up as the hash passes its end, so a name of any depth is checked in one pass over it. Only
// leading parts as long as some link's name are looked up at all.
class link_names {
public:
    // True when one of the leading component sequences of a normalised name, the whole name
    // included unless whole_may_be_link, is a link.
    bool leads_through(const std::string &normal, bool whole_may_be_link) const {
        if (names_.empty()) return false;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(normal.data());
        const size_t limit = std::min(normal.size(), lengths_.size());  // no link is longer
        uint64_t h = 0;
        size_t hashed = 0;
        for (size_t from = 0; from < limit;) {
            const void *slash = std::memchr(bytes + from, '/', limit - from);
            if (slash == nullptr) break;
            const size_t end = static_cast<size_t>(static_cast<const unsigned char *>(slash) - bytes);
            if (lengths_[end] != 0) {
                h = extend(h, bytes + hashed, end - hashed);
                hashed = end;
                if (has(h, std::string_view(normal.data(), end))) return true;
            }
            from = end + 1;
        }
        return !whole_may_be_link && contains(normal);
    }
    bool contains(const std::string &normal) const {
        return length_used(normal.size()) && has(hash(normal), normal);
    }
    // True when the name was not there yet.
    bool add(const std::string &normal) {
        const uint64_t h = hash(normal);
        if (has(h, normal)) return false;
        names_.emplace(h, normal);
        if (lengths_.size() <= normal.size()) lengths_.resize(normal.size() + 1);
        lengths_[normal.size()] = 1;
        return true;
    }
    void remove(const std::string &normal) {
        if (!length_used(normal.size())) return;
        const auto range = names_.equal_range(hash(normal));
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == normal) {
                names_.erase(it);
                return;
            }
        }
    }

private:
    static constexpr uint64_t kMod = (1ULL << 61) - 1;
    static uint64_t base() {
        static const uint64_t b = [] {
            uint64_t r = 0;
            if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
                r = static_cast<uint64_t>(kvx_mono_ms()) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(getpid());
            }
            return (1ULL << 32) + r % (kMod - (1ULL << 33));
        }();
        return b;
    }
    // The hash of the bytes hashed into h followed by n more.
    static uint64_t extend(uint64_t h, const unsigned char *p, size_t n) {
        const uint64_t b = base();
        for (size_t i = 0; i < n; ++i) {
            const unsigned __int128 x = static_cast<unsigned __int128>(h) * b;
            h = static_cast<uint64_t>(x & kMod) + static_cast<uint64_t>(x >> 61);
            if (h >= kMod) h -= kMod;
            h += p[i] + 1u;
            if (h >= kMod) h -= kMod;
        }
        return h;
    }
    static uint64_t hash(std::string_view s) {
        return extend(0, reinterpret_cast<const unsigned char *>(s.data()), s.size());
    }
    // Some link's name has (or had) this length.
    bool length_used(size_t n) const { return n < lengths_.size() && lengths_[n] != 0; }
    bool has(uint64_t h, std::string_view name) const {
        const auto range = names_.equal_range(h);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == name) return true;
        }
        return false;
    }
    std::unordered_multimap<uint64_t, std::string> names_;
    std::vector<unsigned char> lengths_;
};

// A name that is safe and leads through no symbolic link of the archive (the name itself may
// be one only when whole_may_be_link); normal gets it normalised.
bool name_ok(std::string_view name, const link_names &links, bool whole_may_be_link,
             std::string &normal) {
    return normalise(name, normal) && !links.leads_through(normal, whole_may_be_link);
}

// Records "LEN key=value\n" of a pax header.
bool pax_records(std::string_view data, std::string &path, std::string &linkpath) {
    size_t pos = 0;
    while (pos < data.size()) {
        if (data[pos] == '\0') break;
        size_t sp = pos;
        size_t len = 0;
        while (sp < data.size() && data[sp] >= '0' && data[sp] <= '9') {
            len = len * 10 + (data[sp] - '0');
            if (len > data.size()) return false;
            ++sp;
        }
        if (sp == pos || sp >= data.size() || data[sp] != ' ' || len <= sp - pos + 1 ||
            pos + len > data.size() || data[pos + len - 1] != '\n') {
            return false;
        }
        const std::string_view rec = data.substr(sp + 1, pos + len - 1 - (sp + 1));
        const size_t eq = rec.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string_view key = rec.substr(0, eq);
        if (key == "path") path.assign(rec.substr(eq + 1));
        if (key == "linkpath") linkpath.assign(rec.substr(eq + 1));
        pos += len;
    }
    return true;
}

}  // namespace

namespace {

// Where the archive's bytes come from: read exactly n bytes at offset into buf, or fail.
using tar_reader = std::function<bool(unsigned long long offset, size_t n, char *buf)>;

// Steps through the headers, reading only headers and the bodies of the header-extension
// members (long names, pax records); every other body is skipped by its offset, so a check
// holds a few blocks and the names of the archive's symbolic links whatever the archive's size.
int tar_check(const tar_reader &read_at, unsigned long long len, std::string &reason,
              const volatile sig_atomic_t *stop) {
    link_names links;
    std::string normal, target;
    std::string long_name, long_link;
    bool have_long_name = false, have_long_link = false;
    unsigned long long pos = 0;
    size_t members = 0;
    size_t link_bytes = 0;  // names kept in links (never lowered: a cap on what was added)
    unsigned char h[kBlock];
    std::string body;
    while (true) {
        if (stop != nullptr && *stop) {
            reason = "check interrupted";
            return -1;
        }
        if (pos + kBlock > len || !read_at(pos, kBlock, reinterpret_cast<char *>(h))) {
            reason = "archive ends inside a header";
            return -1;
        }
        bool zero = true;
        for (size_t i = 0; i < kBlock; ++i) {
            if (h[i] != 0) {
                zero = false;
                break;
            }
        }
        if (zero) break;
        unsigned long long sum = 0;
        for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        unsigned long long stored = 0;
        if (!tar_number(h + 148, 8, stored) || stored != sum) {
            reason = "bad header checksum";
            return -1;
        }
        unsigned long long size = 0;
        if (!tar_number(h + 124, 12, size)) {
            reason = "bad member size";
            return -1;
        }
        const char type = static_cast<char>(h[156]);
        pos += kBlock;
        const unsigned long long room = len - pos;
        const unsigned long long blocks = (size + kBlock - 1) / kBlock;
        if (size > room || blocks * kBlock > room) {
            reason = "archive ends inside a member";
            return -1;
        }
        const bool extension = type == 'L' || type == 'K' || type == 'x' || type == 'g';
        if (extension) {
            if (size > IMGUPD_TAR_EXTENSION_MAX) {
                reason = "oversized name or pax header";
                return -1;
            }
            body.resize(size);
            if (size != 0 && !read_at(pos, size, body.data())) {
                reason = "archive ends inside a member";
                return -1;
            }
        }
        pos += blocks * kBlock;

        if (type == 'L' || type == 'K') {
            std::string &target = type == 'L' ? long_name : long_link;
            target.assign(body.substr(0, body.find('\0')));
            (type == 'L' ? have_long_name : have_long_link) = true;
            continue;
        }
        if (type == 'x') {
            std::string p, lp;
            if (!pax_records(body, p, lp)) {
                reason = "bad pax header";
                return -1;
            }
            if (!p.empty()) long_name = p, have_long_name = true;
            if (!lp.empty()) long_link = lp, have_long_link = true;
            continue;
        }
        if (type == 'g') {
            std::string p, lp;
            if (!pax_records(body, p, lp) || !p.empty() || !lp.empty()) {
                reason = "global pax header naming a path";
                return -1;
            }
            continue;
        }

        std::string name = field(h, 100);
        if (std::memcmp(h + 257, "ustar", 5) == 0) {
            const std::string prefix = field(h + 345, 155);
            if (!prefix.empty() && std::memcmp(h + 257, "ustar\0", 6) == 0) name = prefix + "/" + name;
        }
        std::string linkname = field(h + 157, 100);
        if (have_long_name) name = long_name;
        if (have_long_link) linkname = long_link;
        have_long_name = have_long_link = false;
        if (++members > IMGUPD_TAR_MEMBERS_MAX) {
            reason = "too many members";
            return -1;
        }

        if (type != '0' && type != '\0' && type != '7' && type != '1' && type != '2' && type != '5') {
            reason = "member of a refused type: " + name;
            return -1;
        }
        if ((type == '1' || type == '2' || type == '5') && size != 0) {
            reason = "link or directory carrying data: " + name;
            return -1;
        }
        if (!name_ok(name, links, type == '2', normal)) {
            reason = "unsafe member name: " + name;
            return -1;
        }
        if (type == '5' && links.contains(normal)) {
            reason = "directory over a symbolic link: " + name;
            return -1;
        }
        if (type == '1') {
            if (!name_ok(linkname, links, true, target)) {
                reason = "unsafe hard link target: " + linkname;
                return -1;
            }
        }
        // A hard link to a symbolic link of the archive is one more symbolic link.
        if (type == '2' || (type == '1' && links.contains(target))) {
            if (links.add(normal)) link_bytes += normal.size();
            if (link_bytes > IMGUPD_TAR_LINK_NAMES_MAX) {
                reason = "too many symbolic links";
                return -1;
            }
        } else {
            links.remove(normal);  // a later member replaces the link
        }
    }
    if (members == 0) {
        reason = "empty archive";
        return -1;
    }
    return 0;
}

}  // namespace

int imgupd_tar_check(const unsigned char *data, size_t len, std::string &reason,
                     const volatile sig_atomic_t *stop) {
    const auto read_at = [data, len](unsigned long long offset, size_t n, char *buf) {
        if (offset > len || n > len - offset) return false;
        std::memcpy(buf, data + offset, n);
        return true;
    };
    return tar_check(read_at, len, reason, stop);
}

int imgupd_tar_check_fd(int fd, std::string &reason, const volatile sig_atomic_t *stop) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        reason = "cannot read the archive";
        return -1;
    }
    const auto read_at = [fd](unsigned long long offset, size_t n, char *buf) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    };
    return tar_check(read_at, static_cast<unsigned long long>(st.st_size), reason, stop);
}

int imgupd_tar_check_file(const std::string &path, std::string &reason,
                          const volatile sig_atomic_t *stop) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        reason = "cannot read " + path;
        return -1;
    }
    const int rc = imgupd_tar_check_fd(fd, reason, stop);
    if (reason == "cannot read the archive") reason = "cannot read " + path;
    close(fd);
    return rc;
}
