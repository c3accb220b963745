// Test support shared by every test program: a raw queue peer, board-root helpers, process
// helpers and the reader of captured syslog lines. Everything here assumes it runs inside the
// sandbox (tests/harness/kvx_sandbox), which gives each test fresh namespaces and a KVX_ROOT.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <syslog.h>  // the LOG_* values of syslog_line
#include <vector>

namespace kvx_test {

// ---- raw queue peer: plain msgsnd/msgrcv on a key, bypassing the module's queue layer ----

// A message as the kernel sees it: the SysV type and the bytes after it.
struct raw_msg {
    long mtype = 0;
    std::vector<unsigned char> body;
};

// Queue id of key (created 0666 when missing); aborts the test on failure.
int raw_qid(int key);
// Sends body with message type mtype to key without waiting; true when sent (false when the
// queue is full).
bool raw_send(int key, long mtype, const void *body, size_t len);
// Sends a board-layout record (big-endian priority word first) as the module would.
bool raw_send_record(int key, const void *record, size_t len);
// Receives one message of mtype (0 = any) from key, waiting up to timeout. Capacity is the
// largest body accepted (longer messages are truncated).
std::optional<raw_msg> raw_recv(int key, std::chrono::milliseconds timeout, long mtype = 0,
                                size_t capacity = 65536);
// Messages waiting on key (0 when no queue has that key; the count creates none).
int raw_qnum(int key);

// ---- board root ----

// $KVX_ROOT (the sandbox makes a fresh one per test). Every board helper ends the test when it
// is not set, so no test can write to the host's own /etc or /var/run.
std::string board_root();
// Absolute host path of a board path ("/var/run/x.pid" -> "$KVX_ROOT/var/run/x.pid").
std::string board(std::string_view board_path);
// Creates the board directory (and parents).
void board_mkdir(std::string_view board_path);
// Writes a board file (creating parent directories) with the given mode. The file is replaced
// whole (temporary file and rename), so a reader never sees half of it.
void board_write(std::string_view board_path, std::string_view content, mode_t mode = 0644);
// Reads a board file; nullopt when it cannot be read.
std::optional<std::string> board_read(std::string_view board_path);
bool board_exists(std::string_view board_path);

// A fresh scratch directory for the test (under the sandbox's work dir).
std::string scratch_dir();

// ---- processes ----

struct process {
    pid_t pid = -1;
    // Signals the process (if still running) and reaps it; returns the wait status.
    int stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
};

// Starts argv[0] (a path) with argv and extra environment entries ("NAME=value" sets, a bare
// "NAME" removes); stdin is /dev/null; stdout and stderr are appended to the files given (empty:
// inherit; one file may take both). pid is -1, with the reason on stderr, when it cannot start.
process spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              const std::string &stdout_path = {}, const std::string &stderr_path = {});
// Path of a built program ("linkd_reader" -> KVX_BUILD_BIN/linkd_reader).
std::string bin(std::string_view program);
// Waits for a pid file (board path) to hold a live pid; returns it, or -1 after timeout.
pid_t wait_pid_file(std::string_view board_path, std::chrono::milliseconds timeout);
// Waits for pid (a child) to exit; returns the wait status, or nullopt after timeout.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);
// Runs a program to completion (environment as for spawn) with stdin_data as its input and gives
// its exit status and output. It runs in its own process group; after timeout the group is
// killed (status: killed by SIGKILL). Output that processes it left behind write within half a
// second after it ended is kept.
struct run_result {
    int status = -1;  // wait status
    int exit_code() const;  // exit status, 128 + signal, or -1
    std::string out;
    std::string err;
};
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               std::string_view stdin_data = {},
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
// Polls cond every 10 ms until it holds or timeout passes. The default is generous: a
// sanitized daemon on a loaded machine can take seconds to start, and a wait that holds
// returns at once.
bool eventually(const std::function<bool()> &cond,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// ---- fuzz seed corpora ----

struct corpus_file {
    std::string path;
    std::vector<unsigned char> bytes;
};
// Every file of a fuzz target's corpus directory, in name order.
std::vector<corpus_file> read_corpus(const std::string &dir);

// ---- captured syslog ----
//
// The readers here and board_read/board_exists leave errno as they found it, so a test can look
// at the log before checking the errno its own code left.

// One openlog/syslog call recorded by the capture library.
struct syslog_line {
    std::string ident;
    int options = 0;
    int facility = 0;
    int priority = 0;   // level only (facility bits removed)
    pid_t pid = 0;
    std::string text;   // the message exactly as passed (newlines included)
};

// Every line recorded so far in this sandbox.
std::vector<syslog_line> syslog_lines();
// Lines whose text contains needle.
std::vector<syslog_line> syslog_grep(std::string_view needle);
// Waits until a line containing needle was recorded.
bool wait_syslog(std::string_view needle,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
// Forgets everything recorded so far (truncates the capture file).
void syslog_clear();

}  // namespace kvx_test
