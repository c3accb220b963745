/*
 * Gives tests four tools: a direct SysV message queue peer, file access below a board root, child
 * processes under control, and a parser for a captured syslog file. Programs go through child_plan
 * and start, which fork, exec and report a failed exec; spawn hands back the pid, while run also
 * feeds input and collects output until the program ends. Waiting is polling against a
 * steady-clock deadline, mostly through eventually and wait_exit. The environment ties the parts
 * together: it names the board root and the capture file, and started programs inherit it with the
 * requested changes.
 */
#include "tests/harness/kvx_testsupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/kvx_path.h"
#include "tests/harness/kvx_exec_report.h"

extern char **environ;

namespace kvx_test {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A helper that cannot do its job ends the test program: every case runs as its own process,
// so this fails exactly the case that called it, with the reason on standard error.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal(const char *format, ...) {
    std::fputs("kvx_testsupport: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::abort();
}

// Owns one descriptor and closes it on scope exit. A negative value means none is held, so
// descriptor 0 counts as a real one. Copying is deleted because two owners would close the same
// number twice.
struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

// The readers below keep errno as it was, so a test can check the errno its own code left after
// looking at the captured log or a board file.
struct errno_keeper {
    // The value is taken when the object is constructed, so a function declares its keeper first:
    // everything after it may disturb errno, and the destructor runs last and puts the old value
    // back.
    int saved = errno;
    errno_keeper() = default;
    errno_keeper(const errno_keeper &) = delete;
    errno_keeper &operator=(const errno_keeper &) = delete;
    ~errno_keeper() { errno = saved; }
};

// A write may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
// with 6 written, the next call offers the last 4. An interrupted call is retried, and zero length
// succeeds without a write.
bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until end of file instead of asking for the size first, because /proc entries, which
// process_state reads through here, report a size of 0. An empty file gives an empty string;
// nullopt means that opening or reading failed.
std::optional<std::string> read_file(const std::string &path) {
    fd_guard f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Creates the path one prefix at a time: "/a/b" makes "/a", then "/a/b". The search starts at
// position 1 so that the leading slash does not yield an empty first prefix. Existing entries are
// accepted, which makes repeated calls harmless.
void mkdir_parents(const std::string &path) {
    if (path.empty()) return;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST)
            fatal("cannot create %s: %s", part.c_str(), std::strerror(errno));
        if (at == std::string::npos) break;
    }
}

// An empty value counts as unset, so callers can rely on a non-empty string.
std::string required_env(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        fatal("%s is not set: run the test inside kvx_sandbox", name);
    return value;
}

// The environment of a started program: ours, with entries "NAME=value" set and bare "NAME"
// entries removed.
std::vector<std::string> child_environment(const std::vector<std::string> &changes) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto &change : changes) {
        // A bare name has no '=', so eq is npos and substr takes the whole entry as the name. Old
        // entries go first in both cases, which leaves one value per changed name and lets a later
        // change win over an earlier one.
        const size_t eq = change.find('=');
        const std::string name = change.substr(0, eq);
        // The character after the name must be '=': changing "AB" removes "AB=1" but leaves
        // "ABC=1" alone.
        std::erase_if(env, [&](const std::string &e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                   e[name.size()] == '=';
        });
        if (eq != std::string::npos) env.push_back(change);
    }
    return env;
}

// Builds the null-terminated array that execve expects. The pointers lead into the given strings,
// which must outlive the result and stay unmodified.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What a child does between fork and exec. Only async-signal-safe calls: the test program may
// have threads.
struct child_plan {
    // argv and envp point into these two vectors of the same object. A copied plan would still
    // point into the original's strings, so plans are built in place and passed by reference.
    // Everything that allocates happens in the constructor, before the fork.
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;
    std::vector<char *> argv;
    std::vector<char *> envp;
    int stdin_fd = -1;   // -1: /dev/null
    int stdout_fd = -1;  // -1: inherit
    int stderr_fd = -1;  // -1: inherit
    bool own_group = false;

    child_plan(const std::vector<std::string> &a, const std::vector<std::string> &env)
        : argv_strings(a), env_strings(child_environment(env)) {
        if (argv_strings.empty()) fatal("empty argument vector");
        argv = pointers(argv_strings);
        envp = pointers(env_strings);
    }
};

// Forks and execs; returns the pid, or -1 (after saying why) when the program cannot start.
pid_t start(const child_plan &plan) {
    int report[2];
    // Both ends are close-on-exec: a successful execve closes the child's write end without a
    // word, while a failed one sends its errno through it. That is how the parent tells a program
    // that could not start from one that ran and exited with 127.
    if (pipe2(report, O_CLOEXEC) < 0) fatal("pipe2: %s", std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0) fatal("fork: %s", std::strerror(errno));
    if (pid == 0) {
        if (plan.own_group) setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        // Blocked signals and ignored signals both survive exec. Clearing the mask and the
        // dispositions keeps a program from inheriting, say, an ignored SIGTERM that would make
        // stop wait out its grace period. The calls for SIGKILL and SIGSTOP fail, which does not
        // matter here.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        int in = plan.stdin_fd >= 0 ? plan.stdin_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The copy made by dup2 does not carry the close-on-exec flag, so the standard streams
        // stay open in the new program while the descriptors they came from close.
        if (in < 0 || dup2(in, 0) < 0) _exit(127);
        if (plan.stdout_fd >= 0 && dup2(plan.stdout_fd, 1) < 0) _exit(127);
        if (plan.stderr_fd >= 0 && dup2(plan.stderr_fd, 2) < 0) _exit(127);
        execve(plan.argv[0], plan.argv.data(), plan.envp.data());
        kvx_exec_report::send_errno(report[1]);
        _exit(127);
    }
    // The parent has to drop its own write end before reading; while it is open, the pipe cannot
    // reach end of file after a successful exec.
    close(report[1]);
    if (int err = kvx_exec_report::receive(report[0]); err != 0) {
        std::fprintf(stderr, "kvx_testsupport: cannot run %s: %s\n", plan.argv[0],
                     std::strerror(err));
        int status;
        // The child that failed to exec is reaped here, since the caller gets -1 and has no pid to
        // wait for.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

int open_output(const std::string &path) {
    // Append mode lets stdout and stderr name the same file through two separate opens: each write
    // goes to the current end instead of over the other stream's text.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fatal("cannot open %s: %s", path.c_str(), std::strerror(errno));
    return fd;
}

// State of a process from its /proc entry: 0 when there is none.
char process_state(pid_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one that ends it. In "12 (a) b) S 1" the state is two characters after that: 'S'.
    size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size()) return 0;
    return (*stat)[paren + 2];
}

// A zombie still has a /proc entry but runs no code, so it counts as gone. Without that, waiting
// for a process whose parent is slow to reap it would run into the time-out.
bool process_alive(pid_t pid) {
    char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

// Works from left to right and consumes two characters per escape, so an escaped backslash
// followed by n yields a backslash and an n, not a newline. An unknown escape gives the character
// itself, and a lone backslash at the end is kept.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// Accepts a decimal number that fills the rest of the string: "42" passes, "42x" and "" do not.
// The view is copied because strtol needs a terminator, and errno is cleared because strtol sets
// it on overflow but does not reset it on success. When the result is false, out may still have
// been changed.
bool parse_int(std::string_view s, long &out) {
    if (s.empty()) return false;
    std::string copy(s);
    char *end = nullptr;
    errno = 0;
    out = std::strtol(copy.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

std::optional<syslog_line> parse_syslog_line(std::string_view line) {
    std::string_view field[6];
    // Five tabs separate six fields. What follows the fifth tab is the text as a whole, so a
    // further tab there does not split it.
    for (int i = 0; i < 5; ++i) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        field[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    field[5] = line;
    long options, facility, level, pid;
    if (!parse_int(field[1], options) || !parse_int(field[2], facility) ||
        !parse_int(field[3], level) || !parse_int(field[4], pid))
        return std::nullopt;
    syslog_line out;
    out.ident = unescape(field[0]);
    out.options = static_cast<int>(options);
    out.facility = static_cast<int>(facility);
    out.priority = static_cast<int>(level);
    out.pid = static_cast<pid_t>(pid);
    out.text = unescape(field[5]);
    return out;
}

}  // namespace

// ---- raw queue peer ----

int raw_qid(int key) {
    // Without IPC_EXCL an existing queue is simply returned, so the test and the program under
    // test may reach the key in either order. Key 0 is IPC_PRIVATE and would give a new queue on
    // each call.
    int qid = msgget(static_cast<key_t>(key), IPC_CREAT | 0666);
    if (qid < 0) fatal("msgget(%d): %s", key, std::strerror(errno));
    return qid;
}

bool raw_send(int key, long mtype, const void *body, size_t len) {
    // msgsnd wants the type as a long directly in front of the body, but its length argument
    // counts the body alone. A body of 4 bytes thus needs a buffer of sizeof(long) + 4 and is sent
    // with length 4.
    std::vector<unsigned char> buf(sizeof(long) + len);
    std::memcpy(buf.data(), &mtype, sizeof(long));
    if (len > 0) std::memcpy(buf.data() + sizeof(long), body, len);
    const int qid = raw_qid(key);
    for (;;) {
        if (msgsnd(qid, buf.data(), len, IPC_NOWAIT) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool raw_send_record(int key, const void *record, size_t len) {
    if (len < 4) return false;
    const auto *bytes = static_cast<const unsigned char *>(record);
    // The first four bytes become the message type and are not repeated in the body: 00 00 00 05
    // 41 42 is sent as type 5 with the body 41 42. The word is read as signed, so FF FF FF FF
    // becomes -1, which msgsnd refuses because a type must be positive.
    const uint32_t word = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                          (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
    const long mtype = static_cast<int32_t>(word);
    return raw_send(key, mtype, bytes + 4, len - 4);
}

std::optional<raw_msg> raw_recv(int key, milliseconds timeout, long mtype, size_t capacity) {
    const int qid = raw_qid(key);
    std::vector<unsigned char> buf(sizeof(long) + capacity);
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // Asks without blocking and sleeps 2 ms between tries, since msgrcv has no time-out of its
        // own. The first try comes before the deadline check, so a timeout of 0 still picks up a
        // message that is already waiting.
        ssize_t n = msgrcv(qid, buf.data(), capacity, mtype, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0) {
            raw_msg out;
            std::memcpy(&out.mtype, buf.data(), sizeof(long));
            out.body.assign(buf.begin() + sizeof(long),
                            buf.begin() + static_cast<std::ptrdiff_t>(sizeof(long) + n));
            return out;
        }
        if (errno != ENOMSG && errno != EINTR) return std::nullopt;
        if (steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

int raw_qnum(int key) {
    // No IPC_CREAT here: looking at a key must not bring its queue into being.
    int qid = msgget(static_cast<key_t>(key), 0);
    if (qid < 0) return 0;
    struct msqid_ds ds {};
    if (msgctl(qid, IPC_STAT, &ds) < 0) fatal("msgctl(%d): %s", key, std::strerror(errno));
    return static_cast<int>(ds.msg_qnum);
}

// ---- board root ----

std::string board_root() {
    std::string root = kvx_board_root();
    if (root.empty()) fatal("KVX_ROOT is not set: run the test inside kvx_sandbox");
    return root;
}

std::string board(std::string_view board_path) {
    // Called for its check alone: it ends the test when the root is unset, before a path is built
    // from it.
    board_root();
    return kvx_board_path(board_path);
}

void board_mkdir(std::string_view board_path) { mkdir_parents(board(board_path)); }

void board_write(std::string_view board_path, std::string_view content, mode_t mode) {
    const std::string path = board(board_path);
    const size_t slash = path.rfind('/');
    mkdir_parents(path.substr(0, slash));
    // Replaced whole, so a program reading the file never sees half of it.
    const std::string temp = path.substr(0, slash + 1) + ".kvx-test-write." +
                             std::to_string(getpid());
    {
        fd_guard f(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (f.fd < 0) fatal("cannot create %s: %s", temp.c_str(), std::strerror(errno));
        // The mode given to open is reduced by the umask and ignored for a file that already
        // exists, so fchmod sets it exactly. The temporary file sits in the target's own directory
        // because rename replaces atomically only within one file system.
        if (!write_all(f.fd, content.data(), content.size()) || fchmod(f.fd, mode) < 0)
            fatal("cannot write %s: %s", temp.c_str(), std::strerror(errno));
    }
    if (rename(temp.c_str(), path.c_str()) < 0)
        fatal("cannot rename %s to %s: %s", temp.c_str(), path.c_str(), std::strerror(errno));
}

std::optional<std::string> board_read(std::string_view board_path) {
    errno_keeper keep;
    return read_file(board(board_path));
}

bool board_exists(std::string_view board_path) {
    errno_keeper keep;
    struct stat st {};
    // lstat does not follow a final symbolic link, so a dangling link counts as existing.
    return lstat(board(board_path).c_str(), &st) == 0;
}

std::string scratch_dir() {
    const char *work = std::getenv("KVX_TEST_WORK");
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = (work != nullptr && *work != '\0') ? work
                          : (tmp != nullptr && *tmp != '\0') ? tmp
                                                             : "/tmp";
    pattern += "/scratch.XXXXXX";
    // mkdtemp replaces the X characters inside pattern itself, so the same string then holds the
    // name of the new directory.
    if (mkdtemp(pattern.data()) == nullptr)
        fatal("mkdtemp %s: %s", pattern.c_str(), std::strerror(errno));
    return pattern;
}

// ---- processes ----

int process::stop(int sig, milliseconds grace) {
    // To kill, 0 and negative numbers mean process groups or every process it may signal, so they
    // must not get past this point. pid is set to -1 on the way out, which makes a second stop
    // return -1 without signalling a reused pid.
    if (pid <= 0) return -1;
    int status = 0;
    // A child that has already ended is reaped first, and its own status is returned without a
    // signal being sent.
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
        pid = -1;
        return status;
    }
    if (got < 0 && errno == ECHILD) {
        // Not our child (a daemon that detached): signal it and wait for it to be gone.
        if (kill(pid, sig) == 0 && !eventually([&] { return !process_alive(pid); }, grace)) {
            kill(pid, SIGKILL);
            eventually([&] { return !process_alive(pid); }, milliseconds(5000));
        }
        pid = -1;
        return -1;
    }
    kill(pid, sig);
    // After the grace period SIGKILL follows, and the wait may then block because that signal
    // cannot be caught or ignored. The status shows which of the two ended the child.
    auto done = wait_exit(pid, grace);
    if (!done) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        done = status;
    }
    pid = -1;
    return *done;
}

process spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &stdout_path, const std::string &stderr_path) {
    child_plan plan(argv, env);
    fd_guard out, err;
    if (!stdout_path.empty()) out.reset(open_output(stdout_path));
    if (!stderr_path.empty()) err.reset(open_output(stderr_path));
    // The guards close the parent's copies when this function returns; by then the child has its
    // own.
    plan.stdout_fd = out.fd;
    plan.stderr_fd = err.fd;
    return process{start(plan)};
}

std::string bin(std::string_view program) {
    const char *dir = std::getenv("KVX_BUILD_BIN");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : KVX_BUILD_BIN;
    path += '/';
    path += program;
    return path;
}

pid_t wait_pid_file(std::string_view board_path, milliseconds timeout) {
    const std::string path = board(board_path);
    pid_t found = -1;
    eventually(
        [&] {
            auto content = read_file(path);
            long pid = 0;
            if (!content) return false;
            // Trailing blanks and newlines are dropped so that "123\n" parses. strchr also matches
            // the terminator of its string, so trailing NUL bytes go too. An empty file, an
            // unfinished number or the pid of a dead process just means another try.
            while (!content->empty() && std::strchr(" \t\n", content->back()) != nullptr)
                content->pop_back();
            if (!parse_int(*content, pid) || pid <= 0 || !process_alive(static_cast<pid_t>(pid)))
                return false;
            found = static_cast<pid_t>(pid);
            return true;
        },
        timeout);
    return found;
}

std::optional<int> wait_exit(pid_t pid, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        // A pid that is not an unreaped child gives nullopt at once, the same answer as a
        // time-out. A status can be collected once: a second wait for the same pid ends here.
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

int run_result::exit_code() const {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a program killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               std::string_view stdin_data, milliseconds timeout) {
    child_plan plan(argv, env);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        fatal("pipe2: %s", std::strerror(errno));
    fd_guard in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
    plan.stdin_fd = in_r.fd;
    plan.stdout_fd = out_w.fd;
    plan.stderr_fd = err_w.fd;
    // Its own process group, so a time-out also ends whatever it started.
    plan.own_group = true;

    run_result result;
    const pid_t pid = start(plan);
    // The parent lets go of the child's ends. Otherwise its own copies would keep the output pipes
    // from reaching end of file, and a write to a program that no longer reads would not fail.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    if (pid < 0) {
        // The wait status of a normal exit with code 127, so exit_code gives 127 for a program
        // that could not start.
        result.status = 127 << 8;
        return result;
    }
    // The child makes the same call before exec. Whichever comes first creates the group, and the
    // result of the other is ignored.
    setpgid(pid, pid);

    // Closing at once gives the program an immediate end of input. With data to send, the pipe is
    // made non-blocking: a blocking write larger than the pipe could hang while the program itself
    // waits for its output to be read.
    if (stdin_data.empty())
        in_w.reset();
    else
        fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    // A program that exits without reading its input must not end us with SIGPIPE.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

    const auto deadline = steady_clock::now() + timeout;
    std::optional<steady_clock::time_point> drain_until;
    bool exited = false, timed_out = false;
    size_t written = 0;
    // Runs until both outputs have ended and the child is reaped. drain_until is set wherever
    // exited becomes true, so it holds a value when it is read below.
    while (out_r.fd >= 0 || err_r.fd >= 0 || !exited) {
        if (!exited) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                result.status = status;
                // Something it left running may hold the output open; take what comes soon.
                drain_until = steady_clock::now() + milliseconds(500);
            }
        }
        auto now = steady_clock::now();
        if (!exited && now >= deadline) {
            timed_out = true;
            // The negative pid addresses the whole group, which is why run sets own_group. The
            // status collected next is normally that of SIGKILL, but a child that ended just
            // before keeps its own.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.status = status;
            exited = true;
            drain_until = steady_clock::now() + milliseconds(100);
        }
        if (exited && now >= *drain_until) break;

        struct pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0},
                                {in_w.fd, POLLOUT, 0}};
        // poll skips negative descriptors, so a closed stream drops out without rebuilding the
        // array. The 5 ms limit brings the loop back to check for exit and time-out even when no
        // data moves.
        int ready = poll(fds, 3, 5);
        if (ready < 0 && errno != EINTR) fatal("poll: %s", std::strerror(errno));
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            fd_guard &g = i == 0 ? out_r : err_r;
            std::string &sink = i == 0 ? result.out : result.err;
            // Any event leads to a read, including a hang-up without data: the read then returns 0
            // and the stream is closed.
            if (g.fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = read(g.fd, buf, sizeof buf);
            if (n > 0) {
                sink.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                g.reset();
            }
        }
        if (in_w.fd >= 0 && fds[2].revents != 0) {
            ssize_t n = write(in_w.fd, stdin_data.data() + written, stdin_data.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // Closing after the last byte is what tells the program its input has ended. A write
            // error such as EPIPE also closes the pipe, since the rest can no longer be delivered;
            // a full pipe just waits for the next round.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_data.size())
                in_w.reset();
        }
    }
    in_w.reset();
    // Consume a SIGPIPE that our writes raised before unblocking it.
    const struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (timed_out) result.err += "\nkvx_testsupport: killed after time-out\n";
    return result;
}

bool eventually(const std::function<bool()> &cond, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        // One last check after the deadline, for a condition that came true while this thread was
        // held up. cond therefore runs at least once, and twice with a timeout of 0, so it should
        // tolerate repeated calls.
        if (steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// ---- captured syslog ----

std::vector<syslog_line> syslog_lines() {
    errno_keeper keep;
    const std::string path = required_env("KVX_SYSLOG_CAPTURE");
    auto content = read_file(path);
    if (!content) fatal("cannot read %s: %s", path.c_str(), std::strerror(errno));
    std::vector<syslog_line> lines;
    std::string_view rest(*content);
    // A line still being written has no newline yet: it is left for the next read.
    for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
        auto line = parse_syslog_line(rest.substr(0, nl));
        if (!line) fatal("malformed line in %s: %.*s", path.c_str(), static_cast<int>(nl), rest.data());
        lines.push_back(std::move(*line));
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<syslog_line> syslog_grep(std::string_view needle) {
    errno_keeper keep;
    std::vector<syslog_line> out;
    // Reads and parses the capture file anew on each call, so wait_syslog sees lines added between
    // its polls. Lines from before the wait match too; a test that needs a new one calls
    // syslog_clear first.
    for (auto &line : syslog_lines())
        if (line.text.find(needle) != std::string::npos) out.push_back(std::move(line));
    return out;
}

bool wait_syslog(std::string_view needle, milliseconds timeout) {
    errno_keeper keep;
    return eventually([&] { return !syslog_grep(needle).empty(); }, timeout);
}

void syslog_clear() {
    errno_keeper keep;
    const std::string path = required_env("KVX_SYSLOG_CAPTURE");
    if (truncate(path.c_str(), 0) < 0) fatal("cannot truncate %s: %s", path.c_str(), std::strerror(errno));
}

}  // namespace kvx_test

namespace kvx_test {

std::vector<corpus_file> read_corpus(const std::string &dir) {
    std::vector<corpus_file> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.push_back({entry.path().string(),
                         std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                                    std::istreambuf_iterator<char>())});
    }
    // Directory iteration has no defined order, so sorting makes runs repeatable. A directory that
    // cannot be opened throws from the iterator instead of going through fatal.
    std::sort(files.begin(), files.end(),
              [](const corpus_file &a, const corpus_file &b) { return a.path < b.path; });
    return files;
}

}  // namespace kvx_test
