// What the firmware-update programs do to files and other programs: the board's tools run by
// argument vector with their output appended to the board's /var/log/messages, removals and
// directory creation done in-process without following symbolic links, the readers of Metadata
// lines and of the boot loader's environment, and the check of a package archive's members.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/kvx_log.h"

// Lines of the firmware-update modules. In a daemon that answers peers (imgupd_limit_lines set)
// every place is limited as kvx_log_limited says, so a flood of commands costs a few lines a
// minute per place; the operator's one-off update writes every line.
void imgupd_limit_lines(bool on);
void imgupd_log_at(kvx_log_limit &place, int with_errno, int priority, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define IMGUPD_LOG(priority, ...)                                    \
    do {                                                             \
        static kvx_log_limit imgupd_log_place_;                      \
        imgupd_log_at(imgupd_log_place_, 0, (priority), __VA_ARGS__); \
    } while (0)
#define IMGUPD_LOG_ERRNO(priority, ...)                              \
    do {                                                             \
        static kvx_log_limit imgupd_log_place_;                      \
        imgupd_log_at(imgupd_log_place_, 1, (priority), __VA_ARGS__); \
    } while (0)

// Board tools and the base image's tools.
inline constexpr const char *IMGUPD_TREE_DELTA = "/usr/local/bin/tree_delta";  // board path
inline constexpr const char *IMGUPD_BURN_IMAGE = "/usr/local/bin/burn_image";  // board path
inline constexpr const char *IMGUPD_FW_PRINTENV = "/usr/local/bin/fw_printenv";  // board path
inline constexpr const char *IMGUPD_MESSAGES = "/var/log/messages";  // board path
inline constexpr const char *IMGUPD_WGET = "/usr/bin/wget";
inline constexpr const char *IMGUPD_GUNZIP = "/bin/gunzip";
inline constexpr const char *IMGUPD_TAR = "/bin/tar";

// Runs path with the arguments given (argv[0] is path's last component; empty words are left
// out), standard input /dev/null, standard output and error appended to the board's
// /var/log/messages. While it runs its pid is published for imgupd_forward_signal. Returns the
// exit status, or -1 when it could not run (exit 127 from the exec counts as that) or ended by a
// signal. The tool dies with the process that started it (the kernel kills it when that process
// ends) and does not hold the install lock.
int imgupd_run_tool(const char *path, std::initializer_list<std::string_view> args);
// The same for tree_delta and burn_image, which must never be cut: they outlive a killed
// installer and hold the install lock (imgupd_tools_inherit) for as long as they run.
int imgupd_run_board_tool(const char *path, std::initializer_list<std::string_view> args);

// Results of imgupd_run_tool_limited besides the exit status and -1.
inline constexpr int IMGUPD_TOOL_FILE_CAP = -2;  // wrote past file_max (ended by SIGXFSZ)
inline constexpr int IMGUPD_TOOL_DEADLINE = -3;  // still running at the deadline: killed
// Like imgupd_run_tool, with every regular file the tool writes limited to file_max bytes (the
// kernel ends a tool that writes past it) and, when deadline_s > 0, the tool killed once it has
// run that many seconds (monotonic clock). Its output goes through a pipe that this process
// appends to the messages file (at most IMGUPD_TOOL_OUTPUT_MAX bytes a run; the rest is counted
// and left out), so the size limit applies to the tool's own files only.
// fds gives the tool descriptors this process made in place of names: standard input, standard
// output (else the pipe) and the directory it runs in (else this process's own).
struct imgupd_tool_fds {
    int in = -1;
    int out = -1;
    int cwd = -1;
};
int imgupd_run_tool_limited(off_t file_max, int deadline_s, const char *path,
                            std::initializer_list<std::string_view> args, imgupd_tool_fds fds = {});
inline constexpr size_t IMGUPD_TOOL_OUTPUT_MAX = 64 * 1024;
// A descriptor that imgupd_run_board_tool's tools inherit (-1: none). The install lock lives on
// it, so the lock stays held for as long as such a tool runs, even when this process is gone.
void imgupd_tools_inherit(int fd);
// Like imgupd_run_tool, with standard output captured into out (at most 64 KiB kept).
int imgupd_run_capture(const char *path, std::initializer_list<std::string_view> args,
                       std::string &out);
// Passes sig on to the tool running now, if any. Safe in a signal handler.
void imgupd_forward_signal(int sig);

// rm -f: 0 when the name is gone (or never was), -1 otherwise. A symbolic link is removed
// itself, never followed.
int imgupd_remove_file(const std::string &path);
// rm -rf: the tree at path, not following symbolic links. 0 when gone, -1 otherwise. A
// directory that is not this process's own (imgupd_dir_is_own) is never walked, since its owner
// could swap what lies below it for links during the walk: it is removed only when empty.
int imgupd_remove_tree(const std::string &path);
// mkdir -p, where no existing component may be a symbolic link. 0, or -1.
int imgupd_make_dirs(const std::string &path);
// A fixed directory that only this process's user may use: made with mode 0700, or, when it
// exists already, accepted only when imgupd_dir_is_own. 0, or -1 (logged).
int imgupd_make_own_dir(const std::string &path);
// A directory (not a link) owned by this process's effective user that neither group nor others
// may write.
bool imgupd_dir_is_own(const std::string &path);
// A regular file (not a link) owned by this process's effective user, with one link, that
// neither group nor others may write.
bool imgupd_file_is_own(const std::string &path);

// The first line of text containing needle (without its line end); false when none.
bool imgupd_find_line(std::string_view text, std::string_view needle, std::string &line);
// Reads the whole file into out: 1 read; 0 there is no such file; -1 refused, with why (the
// reason, "is not a regular file", "is too long", ...). A file below the board's /tmp (a package
// tree) is reached from /tmp without passing through a symbolic link on the way or at its end;
// any other file without following a link at its end. It is opened non-blocking (a FIFO cannot
// hold the reader), read only when it is a regular file, and never past max bytes: a longer file
// is refused as too long, not read further.
inline constexpr size_t IMGUPD_READ_MAX = 64 * 1024;
int imgupd_read_file(const std::string &path, std::string &out, size_t max = IMGUPD_READ_MAX,
                     std::string *why = nullptr);

// The value of NAME=value in fw_printenv's output: 1 found (value set), 0 absent, -1 when
// fw_printenv could not run or failed.
int imgupd_env_value(std::string_view name, std::string &value);

// Checks every member of a tar archive (ustar, GNU and pax forms) before anything is extracted:
// names that are absolute, hold a ".." component, lead through a symbolic link of the archive,
// or hard links to such names are refused. 0 safe, -1 refused or unreadable (why in reason).
// The check reads the archive a header at a time and skips member bodies, so its memory does not
// grow with the archive; names of more than IMGUPD_TAR_EXTENSION_MAX bytes and archives of more
// than IMGUPD_TAR_MEMBERS_MAX members or IMGUPD_TAR_LINK_NAMES_MAX bytes of symbolic-link names
// are refused. The check gives up ("check interrupted") as soon as *stop is set.
inline constexpr unsigned long long IMGUPD_TAR_EXTENSION_MAX = 64 * 1024;
inline constexpr size_t IMGUPD_TAR_MEMBERS_MAX = 100000;
inline constexpr size_t IMGUPD_TAR_LINK_NAMES_MAX = 4 * 1024 * 1024;
int imgupd_tar_check(const unsigned char *data, size_t len, std::string &reason,
                     const volatile sig_atomic_t *stop = nullptr);
int imgupd_tar_check_file(const std::string &path, std::string &reason,
                          const volatile sig_atomic_t *stop = nullptr);
// The same on an open descriptor (read with pread: its offset is left alone).
int imgupd_tar_check_fd(int fd, std::string &reason, const volatile sig_atomic_t *stop = nullptr);
