// kvx_sandbox -- <command> [args...]
//
// Runs one test command in a sandbox of its own: fresh IPC, network, mount and PID namespaces,
// loopback up, a fresh work directory with the board root and the syslog capture file, private
// empty /tmp, /run and /var/lib, and no CAP_SYS_TIME. The first child is pid 1 of the new PID namespace: it reaps every process of
// the namespace until the command ends, and when it exits the kernel kills whatever the command
// left behind. Queues die with the IPC namespace. The sandbox ends with the process that started
// it too (even one killed by SIGKILL): its end is taken as a SIGTERM. The exit status is the
// command's (128 + signal when a signal ended it).
//
// SIGUSR1 asks the command to stop in its own order: the sandbox makes the empty file "stop" in
// the work directory, where the command may look for it. The file goes with the work directory,
// however the sandbox ends, so a stop asked leaves nothing behind.
//
// Environment read: TMPDIR (where the work directory goes, /tmp by default), KVX_KEEP_SANDBOX
// (keep the work directory and print its path), LD_PRELOAD and ASAN_OPTIONS (extended: uses of
// locals after return are checked).
// Environment set for the command: KVX_TEST_WORK, KVX_ROOT, KVX_SYSLOG_CAPTURE, LD_PRELOAD,
// ASAN_OPTIONS.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness/kvx_exec_report.h"

#include <algorithm>
#include <vector>

#ifndef KVX_SYSLOG_CAPTURE_LIB
#error "KVX_SYSLOG_CAPTURE_LIB must name the capture library"
#endif
#ifndef KVX_SANDBOX_SOURCE_DIR
#error "KVX_SANDBOX_SOURCE_DIR must name the source tree"
#endif
#ifndef KVX_SANDBOX_BUILD_DIR
#error "KVX_SANDBOX_BUILD_DIR must name the build tree"
#endif

namespace {

constexpr int kExitSetupFailed = 125;
constexpr int kExitNotFound = 127;
constexpr int kExitUsage = 2;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    std::fputs("kvx_sandbox: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

[[noreturn]] void die(const char *what) {
    say("%s: %s", what, std::strerror(errno));
    std::exit(kExitSetupFailed);
}

// Status of a wait, as a shell reports it.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitSetupFailed;
}

bool write_file(const char *path, const std::string &content) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return ok;
}

// Without root, a user namespace in which we are root makes the other namespaces possible.
void map_root_in_user_namespace(uid_t uid, gid_t gid) {
    if (!write_file("/proc/self/setgroups", "deny")) die("/proc/self/setgroups");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"))
        die("/proc/self/uid_map");
    if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        die("/proc/self/gid_map");
}

void bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    struct ifreq ifr {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) die("SIOCGIFFLAGS lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) die("SIOCSIFFLAGS lo");
    close(fd);
}

// Removes CAP_SYS_TIME from the bounding set (so no program started later can regain it) and
// from this process's own sets.
void drop_sys_time() {
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) < 0) die("PR_CAPBSET_DROP CAP_SYS_TIME");
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_TIME, 0, 0);

    struct __user_cap_header_struct header {};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (syscall(SYS_capget, &header, data) < 0) die("capget");
    const unsigned word = CAP_TO_INDEX(CAP_SYS_TIME);
    const __u32 mask = CAP_TO_MASK(CAP_SYS_TIME);
    data[word].effective &= ~mask;
    data[word].permitted &= ~mask;
    data[word].inheritable &= ~mask;
    if (syscall(SYS_capset, &header, data) < 0) die("capset");
}

bool has_entry(const std::string &list, const std::string &entry) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(": ", start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, entry) == 0) return true;
        start = end + 1;
    }
    return false;
}

void set_environment(const std::string &work) {
    const std::string root = work + "/root";
    const std::string capture = work + "/syslog";
    setenv("KVX_TEST_WORK", work.c_str(), 1);
    setenv("KVX_ROOT", root.c_str(), 1);
    setenv("KVX_SYSLOG_CAPTURE", capture.c_str(), 1);

    const std::string lib = KVX_SYSLOG_CAPTURE_LIB;
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || *preload == '\0') {
        setenv("LD_PRELOAD", lib.c_str(), 1);
    } else if (!has_entry(preload, lib)) {
        setenv("LD_PRELOAD", (lib + ":" + preload).c_str(), 1);
    }

    // A use of a function's locals after it returned is caught too (the caller's options may turn
    // that off); a sanitized program otherwise refuses to run when its runtime is not first in the
    // list.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string options = "detect_stack_use_after_return=1";
    if (asan != nullptr && *asan != '\0') options += std::string(":") + asan;
    options += ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

void make_work_dir(std::string &work) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    pattern += "/kvx-sbx.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) die(pattern.c_str());
    work = pattern;
    // Programs that give up root still reach the board root and the capture file.
    if (chmod(work.c_str(), 0755) < 0) die(work.c_str());
    if (mkdir((work + "/root").c_str(), 0755) < 0) die("mkdir root");
    const std::string capture = work + "/syslog";
    int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || fchmod(fd, 0666) < 0) die(capture.c_str());
    close(fd);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    if (remove(path) < 0 && errno != ENOENT) say("cannot remove %s: %s", path, std::strerror(errno));
    return 0;
}

void remove_tree(const std::string &dir) {
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Directories that get an empty file system of their own, so a program that forgets the board
// root fails its test instead of writing to the host.
struct private_dir {
    const char *path;
    const char *options;
};
constexpr private_dir kPrivateDirs[] = {
    {"/tmp", "mode=1777"}, {"/run", "mode=0755"}, {"/var/lib", "mode=0755"}};

// True when path is dir or lies below it.
bool lies_in(const std::string &path, const std::string &dir) {
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/' || dir == "/");
}

// A directory that must stay visible inside the private directories: its real path and a
// descriptor that still reaches it once the private file system covers its name.
struct kept_dir {
    std::string path;
    int fd;
};

std::vector<kept_dir> dirs_to_keep(const std::string &work) {
    std::vector<std::string> wanted = {work, KVX_SANDBOX_SOURCE_DIR, KVX_SANDBOX_BUILD_DIR};
    // A sandbox started inside another keeps the outer one's work directory in view.
    if (const char *outer = std::getenv("KVX_TEST_WORK"); outer != nullptr && *outer == '/')
        wanted.emplace_back(outer);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) wanted.emplace_back(cwd);
    std::vector<std::string> real;
    for (const std::string &w : wanted) {
        char buf[PATH_MAX];
        if (realpath(w.c_str(), buf) == nullptr) continue;  // not there: nothing to keep
        bool covered = false;
        for (const private_dir &d : kPrivateDirs) covered = covered || lies_in(buf, d.path);
        if (covered) real.emplace_back(buf);
    }
    // Parents first; a directory below one already kept comes with it.
    std::sort(real.begin(), real.end(),
              [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
    std::vector<kept_dir> keep;
    for (const std::string &r : real) {
        bool inside = false;
        for (const kept_dir &k : keep) inside = inside || lies_in(r, k.path);
        if (inside) continue;
        const int fd = open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) die(r.c_str());
        keep.push_back({r, fd});
    }
    return keep;
}

void make_dirs(const std::string &path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) die(part.c_str());
    }
    if (mkdir(path.c_str(), 0755) < 0 && errno != EEXIST) die(path.c_str());
}

// Mounts the private directories in a mount namespace of init's own (the outer process must
// still see the work directory to remove it), then puts the kept directories back in place.
void mount_private_dirs(const std::string &work) {
    if (unshare(CLONE_NEWNS) < 0) die("unshare mount namespace");
    std::vector<kept_dir> keep = dirs_to_keep(work);
    for (const private_dir &d : kPrivateDirs) {
        struct stat st {};
        if (lstat(d.path, &st) < 0 || !S_ISDIR(st.st_mode)) continue;
        if (mount("tmpfs", d.path, "tmpfs", MS_NOSUID | MS_NODEV, d.options) < 0) die(d.path);
    }
    for (const kept_dir &k : keep) {
        make_dirs(k.path);
        const std::string from = "/proc/self/fd/" + std::to_string(k.fd);
        if (mount(from.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            die(k.path.c_str());
        close(k.fd);
    }
}

// pid 1 of the new PID namespace: sets up what needs the new namespaces, runs the command and
// reaps every process until the command has ended.
[[noreturn]] void run_init(char **command, const std::string &work) {
    // Should the outer process die (a killed test run), the whole namespace goes with us.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);

    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
        die("mount /proc");
    mount_private_dirs(work);
    bring_loopback_up();
    drop_sys_time();
    set_environment(work);

    // Exec failure is reported through a close-on-exec pipe so that init can name the reason.
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) die("pipe2");
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        close(report[0]);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(command[0], command);
        const int err = errno;
        kvx_exec_report::send_errno(report[1]);
        _exit(err == ENOENT ? kExitNotFound : 126);
    }
    close(report[1]);
    if (int err = kvx_exec_report::receive(report[0]); err != 0)
        say("cannot run %s: %s", command[0], std::strerror(err));

    for (;;) {
        int status = 0;
        pid_t pid = wait(&status);
        if (pid < 0) {
            if (errno == EINTR) continue;
            die("wait");
        }
        if (pid == child) std::exit(exit_code_of(status));
    }
}

volatile sig_atomic_t init_pid = 0;
volatile sig_atomic_t caught_signal = 0;
// "<work>/stop", made by the handler below (set before the handler is installed).
char stop_path[PATH_MAX];

void on_signal(int sig) {
    caught_signal = sig;
    if (init_pid > 0) kill(init_pid, SIGKILL);
}

void on_stop_request(int) {
    const int saved = errno;
    const int fd = open(stop_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    errno = saved;
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) {
        std::fputs("usage: kvx_sandbox [--] <command> [args...]\n", stderr);
        return kExitUsage;
    }
    char **command = argv + first;
    const pid_t parent = getppid();

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) < 0) die("unshare");
    if (uid != 0) map_root_in_user_namespace(uid, gid);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) die("make / private");

    std::string work;
    make_work_dir(work);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    std::snprintf(stop_path, sizeof stop_path, "%s/stop", work.c_str());
    struct sigaction stop {};
    stop.sa_handler = on_stop_request;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &stop, nullptr);
    // The sandbox does not outlive its starter: a SIGTERM when it ends, and the same at once when
    // it ended before the request was made (we then belong to another parent already).
    if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) < 0) die("PR_SET_PDEATHSIG");
    if (getppid() != parent) on_signal(SIGTERM);

    pid_t child = fork();
    if (child < 0) {
        signal(SIGUSR1, SIG_IGN);
        remove_tree(work);
        die("fork");
    }
    if (child == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) signal(sig, SIG_DFL);
        run_init(command, work);
    }
    init_pid = child;
    if (caught_signal != 0) kill(child, SIGKILL);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    init_pid = 0;
    // A stop asked now would make its file in a directory being removed.
    signal(SIGUSR1, SIG_IGN);

    if (std::getenv("KVX_KEEP_SANDBOX") != nullptr) {
        say("kept %s", work.c_str());
    } else {
        remove_tree(work);
    }
    if (caught_signal != 0) return 128 + caught_signal;
    return exit_code_of(status);
}
