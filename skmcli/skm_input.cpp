// Reading answers: one line reader on descriptor 0 (no stdio buffering, so nothing typed ahead is
// swallowed for a program started later), the password reader with echo off on a terminal, and
// the yes/no question.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "skmcli/skm_cli.h"

namespace {

// The terminal settings to put back should the user interrupt a password question.
struct termios saved_tio;
volatile sig_atomic_t tio_saved = 0;

void restore_tio_and_die(int sig) {
    if (tio_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &saved_tio);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

skm_read skm_read_line(std::string &out) {
    std::fflush(stdout);
    out.clear();
    bool any = false;
    bool too_long = false;
    for (;;) {
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of input: a last line without its newline still counts.
            if (!any) return skm_read::end;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (out.size() < SKM_TEXT_MAX) {
            out.push_back(c);
        } else {
            too_long = true;
        }
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (too_long) {
        out.clear();
        return skm_read::too_long;
    }
    return skm_read::line;
}

skm_read skm_read_password(std::string &out) {
    std::fflush(stdout);
    const bool tty = isatty(STDIN_FILENO) != 0;
    struct sigaction old_int {};
    struct sigaction old_quit {};
    bool echo_off = false;
    if (tty && tcgetattr(STDIN_FILENO, &saved_tio) == 0) {
        struct sigaction sa {};
        sa.sa_handler = restore_tio_and_die;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int);
        sigaction(SIGQUIT, &sa, &old_quit);
        tio_saved = 1;
        struct termios quiet = saved_tio;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    const skm_read r = skm_read_line(out);
    if (tty) {
        if (echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_tio);
        if (tio_saved != 0) {
            tio_saved = 0;
            sigaction(SIGINT, &old_int, nullptr);
            sigaction(SIGQUIT, &old_quit, nullptr);
        }
        // The user's return was not echoed.
        std::printf("\n");
    }
    return r;
}

int ask_yes_no(const char *question, int default_yes) {
    for (;;) {
        std::printf("%s [%s]: ", question, default_yes != 0 ? "yes" : "no");
        std::string line;
        const skm_read r = skm_read_line(line);
        if (r == skm_read::end) {
            std::printf("\n");
            return default_yes != 0 ? 1 : 0;
        }
        if (r == skm_read::line) {
            for (char &c : line) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            if (line == "y") line = "yes";
            if (line == "n") line = "no";
            if (line == "yes") return 1;
            if (line == "no") return 0;
            if (line.empty()) return default_yes != 0 ? 1 : 0;
        }
        std::printf("%s \n", "Please enter yes or no");
    }
}
