// A process on either side of a user session lock, for the two-process lock tests.
//
//   userlock_probe hold <resource> [callback] [ms]
//       takes the lock (no callback, or one that reports the signal), prints "held <result>",
//       then waits: forever, or <ms> milliseconds before it exits (releasing the lock).
//       With a callback every takeover signal prints "callback <sig>". An exit through the
//       normal exit path prints "atexit".
//   userlock_probe retry <resource> <n>
//       get_user_lock_retry; prints "result <r>".
//   userlock_probe take <resource> [prompt]
//       interactive acquisition (default or given prompt); prints "result <r>". When held,
//       prints "self <pid>" and "holder <pid>" (the lock's holder as another process sees it)
//       and "owner <line>" (the lock file); otherwise tries once more without asking and prints
//       "again <r>".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_path.h"
#include "common/kvx_user_lock.h"

namespace {

volatile sig_atomic_t callback_sig = 0;

void on_takeover(int sig) { callback_sig = sig; }

void say_atexit() {
    std::printf("atexit\n");
    std::fflush(stdout);
}

std::string lock_path(const char *resource) {
    return kvx_board_path(std::string("/orvane/run/") + resource);
}

// The lock's holder as a different process sees it (a process never conflicts with itself).
pid_t holder_seen_from_child(const char *resource) {
    int pipefd[2];
    if (pipe(pipefd) < 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        int fd = open(lock_path(resource).c_str(), O_RDWR | O_CLOEXEC);
        struct flock q {};
        q.l_type = F_WRLCK;
        q.l_whence = SEEK_SET;
        pid_t holder = -1;
        if (fd >= 0 && fcntl(fd, F_GETLK, &q) == 0) holder = q.l_type == F_UNLCK ? 0 : q.l_pid;
        if (write(pipefd[1], &holder, sizeof holder) != sizeof holder) _exit(1);
        _exit(0);
    }
    close(pipefd[1]);
    pid_t holder = -1;
    if (read(pipefd[0], &holder, sizeof holder) != sizeof holder) holder = -1;
    close(pipefd[0]);
    waitpid(child, nullptr, 0);
    return holder;
}

int hold(int argc, char **argv) {
    const char *resource = argv[2];
    bool with_callback = false;
    long ms = -1;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "callback") == 0) with_callback = true;
        else ms = std::atol(argv[i]);
    }
    std::atexit(say_atexit);
    const int rc = get_user_lock(resource, with_callback ? on_takeover : nullptr);
    std::printf("held %d\n", rc);
    std::fflush(stdout);
    if (rc != 1) return 3;
    if (ms >= 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return 0;
    }
    for (;;) {
        pause();
        if (callback_sig != 0) {
            std::printf("callback %d\n", static_cast<int>(callback_sig));
            std::fflush(stdout);
            callback_sig = 0;
        }
    }
}

int take(int argc, char **argv) {
    const char *resource = argv[2];
    const int rc = argc > 3 ? get_user_lock_prompt(resource, nullptr, argv[3])
                            : get_user_lock_interactive(resource, nullptr);
    std::printf("\nresult %d\n", rc);
    if (rc == 1) {
        std::printf("self %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        std::printf("holder %d\n", static_cast<int>(holder_seen_from_child(resource)));
        char line[64] = {};
        int fd = open(lock_path(resource).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (read(fd, line, sizeof line - 1) < 0) line[0] = '\0';
            close(fd);
        }
        std::printf("owner %s\n", line);
    } else {
        std::printf("again %d\n", get_user_lock(resource, nullptr));
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) return hold(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "take") == 0) return take(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "retry") == 0) {
        const int rc = get_user_lock_retry(argv[2], std::atoi(argv[3]));
        std::printf("result %d\n", rc);
        return 0;
    }
    return 64;
}
