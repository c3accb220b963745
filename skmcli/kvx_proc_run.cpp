// Running other programs: through the shell, or by argument vector with the interrupt/quit
// guard.
#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "skmcli/kvx_proc.h"

namespace {

// Logs how a shell command that did not end normally with status 0 ended and returns its exit
// status (-1 when it ended by a signal), then logs the raw and the exit status.
int log_system_end(const char *cmd, int status) {
    int result = -1;
    if (WIFEXITED(status)) {
        result = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
        kvx_log(LOG_ERR, "%s : child exited due to signal. system return code = %d", cmd, status);
    } else {
        kvx_log(LOG_ERR, "%s : child exited abnormally. system return code = %d", cmd, status);
    }
    kvx_log(LOG_INFO, "system() returned ret1 = %d, ret2 = %d", status, result);
    return result;
}

// system(3) with the failure to start a shell logged; -1 then.
int checked_system(const char *cmd) {
    if (cmd == nullptr) {
        // system(NULL) only asks whether a shell exists; there is no command to run.
        kvx_log(LOG_ERR, "system(%s) failed.\n", "(null)");
        return -1;
    }
    const int status = std::system(cmd);
    if (status == -1) kvx_log(LOG_ERR, "system(%s) failed.\n", cmd);
    return status;
}

}  // namespace

int run_system(const char *cmd) {
    const int status = checked_system(cmd);
    if (status == -1) return -1;
    return log_system_end(cmd, status);
}

int run_script(const char *cmd) {
    const int status = checked_system(cmd);
    if (status == -1) return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    log_system_end(cmd, status);
    return 1;
}

int ignore_sigint_sigquit(struct sigaction *saved_quit, struct sigaction *saved_int) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(SIGINT, &ign, saved_int) < 0) return 0;
    if (sigaction(SIGQUIT, &ign, saved_quit) < 0) return 0;
    return 1;
}

int restore_sigint_sigquit(const struct sigaction *saved_int, const struct sigaction *saved_quit) {
    int ok = 1;
    if (sigaction(SIGINT, saved_int, nullptr) < 0) {
        kvx_log(LOG_ERR, "Couldn't restore SIGINT in install");
        ok = 0;
    }
    if (sigaction(SIGQUIT, saved_quit, nullptr) < 0) {
        kvx_log(LOG_ERR, "Couldn't restore SIGQUIT in install");
        ok = 0;
    }
    return ok;
}

int run_argv(const char *path, char *const argv[], int use_path, int protect) {
    if (path == nullptr || argv == nullptr) {
        kvx_log(LOG_ERR, "run_argv: no program given");
        return -1;
    }
    struct sigaction saved_int {};
    struct sigaction saved_quit {};
    bool guarded = false;
    if (protect != 0) {
        // The current actions are read first, so that after a partial failure the restore
        // still puts back what was there.
        guarded = true;
        sigaction(SIGINT, nullptr, &saved_int);
        sigaction(SIGQUIT, nullptr, &saved_quit);
        if (ignore_sigint_sigquit(&saved_quit, &saved_int) == 0) {
            kvx_log(LOG_ERR, "Couldn't ignore signal handlers");
        }
    }

    const pid_t pid = fork();
    if (pid < 0) {
        kvx_log_errno(LOG_ERR, "fork failed");
        if (guarded) restore_sigint_sigquit(&saved_int, &saved_quit);
        return -1;
    }
    if (pid == 0) {
        // The program itself can be interrupted again.
        if (guarded && restore_sigint_sigquit(&saved_int, &saved_quit) == 0) {
            kvx_log(LOG_ERR, "Couldn't restore sig handlers");
        }
        if (use_path != 0) {
            execvp(path, argv);
            kvx_log(LOG_ERR, "execvp failed");
        } else {
            execv(path, argv);
            kvx_log(LOG_ERR, "execv failed");
        }
        _exit(127);
    }

    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // No status to hand back (SIGCHLD ignored, for instance): never pass off a made-up one.
        kvx_log(LOG_ERR, "waitpid error");
        status = -1;
    }
    if (guarded && restore_sigint_sigquit(&saved_int, &saved_quit) == 0) {
        kvx_log(LOG_ERR, "Couldn't restore signal handlers");
    }
    return status;
}
