/*
 * Builds the quoted shell command and runs one blocking round: run the script, log a nonzero
 * result, then sleep out the whole period.
 */
#include "utils/pwguard.h"

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "skmcli/kvx_proc.h"

std::string pwguard_command(const std::string &path) {
    std::string out = "exec '";
    for (char c : path) {
        if (c == '\'') {
            // Closes the quote, adds an escaped one and reopens: it's becomes it'\''s.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

int pwguard_round(const std::string &script) {
    const int result = run_script(script.c_str());
    if (result != 0) kvx_log(LOG_ERR, "Passwd Account lockout script could not be run");
    unsigned left = PWGUARD_PERIOD_S;
    while (left > 0) left = static_cast<unsigned>(kvx_sleep(left));
    return result;
}
