// pwguard: keeps the board's account-lockout check running. No options, no queue, no state.
#include <string>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "utils/pwguard.h"

int main() {
    kvx_log(LOG_INFO, "pwguard started");
    kvx_daemonize("pwguard", PWGUARD_PID_FILE);
    const std::string script = pwguard_command(kvx_board_path(PWGUARD_SCRIPT));
    for (;;) pwguard_round(script);
}
