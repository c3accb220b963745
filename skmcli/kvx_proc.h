// Helpers for running other programs and reading firmware version texts, shared by the skm
// tool and the firmware-update programs: a shell command turned into an exit code, a program
// run by argument vector with the keyboard's interrupt and quit kept away from the caller, the
// interrupt/quit guard itself, a check of arguments for shell control sequences and the
// version splitter.
//
// The signal helpers change process-wide dispositions: single-threaded programs only.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "common/kvx_be.h"

// Runs cmd through /bin/sh (system(3)). Returns the command's exit status (0 to 255), or -1
// when the shell could not be started or the command ended by a signal. Every outcome is logged.
// Only fixed texts belong in cmd: outside text reaches programs through run_argv.
int run_system(const char *cmd);

// The same for a script whose exit status only tells success: 0 when it exited with status 0
// (nothing logged), 1 when it exited otherwise or ended by a signal (logged as run_system does),
// -1 when the shell could not be started (logged).
int run_script(const char *cmd);

// Forks and runs path with argv (argv[0] included, null-terminated): by exact path, or searched
// along PATH when use_path is set. With protect set, SIGINT and SIGQUIT are ignored in this
// process while the child runs and restored in the child before the exec. Returns the child's
// raw wait status (exit status 127 when the program could not be run), or -1 when no child
// could be started or its status could not be had.
int run_argv(const char *path, char *const argv[], int use_path, int protect);

// Ignores SIGINT, then SIGQUIT, saving each previous action. 1 done, 0 as soon as one fails.
// Note the order of the places: quit first, then interrupt.
int ignore_sigint_sigquit(struct sigaction *saved_quit, struct sigaction *saved_int);
// Puts the saved actions back, interrupt first. 1 done, 0 when either failed (logged).
// Note the order: interrupt first, then quit.
int restore_sigint_sigquit(const struct sigaction *saved_int, const struct sigaction *saved_quit);

// The first character of the earliest of "&&", "||", ";", "$", "`", ">", "<" and two double
// quotes in a row in text, or 0 when none occurs (or text is null). A check that refuses
// arguments, never a form of quoting.
char find_shell_sequence(const char *text);

// A firmware version split into its numbers (28 bytes).
struct fw_version {
    be32 major;
    be32 minor;
    be32 patch;        // 0 when absent
    be32 x_number;     // the number after an X; FW_VERSION_NO_X when there is none
    char date_build[12];  // "091118_0055" from a text ending in _091118_0055, else "999999_9999"
};
static_assert(sizeof(fw_version) == 28);
static_assert(offsetof(fw_version, minor) == 4 && offsetof(fw_version, patch) == 8);
static_assert(offsetof(fw_version, x_number) == 12 && offsetof(fw_version, date_build) == 16);

inline constexpr uint32_t FW_VERSION_NO_X = 0xFFFFFFF;
inline constexpr char FW_VERSION_NO_DATE[] = "999999_9999";

// Fills v from a version text such as "4.0.2X7_Release_091118_0055" (4, 0, 2, 7, "091118_0055").
// A null text leaves v all zero; a text without a dot logs "Invalid version format" and leaves
// the numbers and the date zero.
void parse_version(const char *text, fw_version *v);
