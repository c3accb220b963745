// pwguard: keeps the board's account-lockout check running. No options, no queue, no state.
#include <csignal>
#include <string>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "utils/pwguard.h"

int main() {
    // Whatever the parent left: a child must be waited for (an ignored SIGCHLD would make every
    // run look like a failure to start the shell), and no signal stays blocked.
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    kvx_log(LOG_INFO, "pwguard started");
    kvx_daemonize("pwguard", PWGUARD_PID_FILE);
    const std::string script = pwguard_command(kvx_board_path(PWGUARD_SCRIPT));
    for (;;) pwguard_round(script);
}
