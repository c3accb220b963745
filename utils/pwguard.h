// The account-lockout runner: runs the board's login-audit script once a minute and logs when it
// cannot be run or does not succeed.
#pragma once

#include <string>

inline constexpr const char *PWGUARD_SCRIPT = "/usr/local/bin/login_audit.sh";
inline constexpr const char *PWGUARD_PID_FILE = "/var/run/pwguard.pid";
inline constexpr unsigned PWGUARD_PERIOD_S = 60;

// The shell command line that runs the script at path: the path single-quoted (a board root
// with blanks or shell characters still names the one file) behind "exec", so that the script
// replaces the shell and a script ended by a signal is seen as such.
std::string pwguard_command(const std::string &path);

// One round: runs script (a shell command line) and waits for it, logs a run that did not
// succeed, then sleeps PWGUARD_PERIOD_S seconds on the module clock. Returns the run's result
// (0 success, 1 failed, -1 no shell).
int pwguard_round(const std::string &script);
