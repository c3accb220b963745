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

// The terminal settings to put back should the user interrupt, stop or end the tool at a
// password question, and the quiet ones to take up again when it is continued.
struct termios saved_tio;
struct termios quiet_tio;
volatile sig_atomic_t tio_saved = 0;

void restore_tio_and_die(int sig) {
    if (tio_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &saved_tio);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Ctrl-Z: the shell gets its terminal back echoing; when the tool is continued, the question
// goes on with echo off again.
void restore_tio_and_stop(int sig) {
    const int saved_errno = errno;
    if (tio_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &saved_tio);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);  // stops here until continued
    struct sigaction sa {};
    sa.sa_handler = restore_tio_and_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    if (tio_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &quiet_tio);
    errno = saved_errno;
}

// The signals that would leave the terminal without echo, and what each does meanwhile.
struct guarded_signal {
    int sig;
    void (*handler)(int);
};
constexpr guarded_signal kGuarded[] = {{SIGINT, restore_tio_and_die},
                                       {SIGQUIT, restore_tio_and_die},
                                       {SIGTERM, restore_tio_and_die},
                                       {SIGHUP, restore_tio_and_die},
                                       {SIGTSTP, restore_tio_and_stop}};
constexpr size_t kNumGuarded = sizeof kGuarded / sizeof kGuarded[0];

}  // namespace

skm_read skm_read_line(std::string &out) {
    std::fflush(stdout);
    out.clear();
    bool any = false;
    bool too_long = false;
    bool nul = false;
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
        if (c == '\0') nul = true;  // never cut at it: the whole answer is refused
        if (out.size() < SKM_TEXT_MAX) {
            out.push_back(c);
        } else {
            too_long = true;
        }
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (too_long || nul) {
        explicit_bzero(out.data(), out.size());
        out.clear();
        return too_long ? skm_read::too_long : skm_read::refused;
    }
    return skm_read::line;
}

skm_read skm_read_password(std::string &out) {
    std::fflush(stdout);
    const bool tty = isatty(STDIN_FILENO) != 0;
    struct sigaction old[kNumGuarded] = {};
    bool echo_off = false;
    if (tty && tcgetattr(STDIN_FILENO, &saved_tio) == 0) {
        quiet_tio = saved_tio;
        quiet_tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        for (size_t i = 0; i < kNumGuarded; ++i) {
            struct sigaction sa {};
            sa.sa_handler = kGuarded[i].handler;
            sigemptyset(&sa.sa_mask);
            sigaction(kGuarded[i].sig, &sa, &old[i]);
        }
        tio_saved = 1;
        echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet_tio) == 0;
    }
    const skm_read r = skm_read_line(out);
    if (tty) {
        if (echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_tio);
        if (tio_saved != 0) {
            tio_saved = 0;
            for (size_t i = 0; i < kNumGuarded; ++i) sigaction(kGuarded[i].sig, &old[i], nullptr);
        }
        // The user's return was not echoed.
        std::printf("\n");
    }
    return r;
}

namespace {

int ask(const char *question, int default_yes, int at_end) {
    for (;;) {
        std::printf("%s [%s]: ", question, default_yes != 0 ? "yes" : "no");
        std::string line;
        const skm_read r = skm_read_line(line);
        if (r == skm_read::end) {
            std::printf("\n");
            return at_end;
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

}  // namespace

int ask_yes_no(const char *question, int default_yes) {
    return ask(question, default_yes, default_yes != 0 ? 1 : 0);
}

int ask_confirm(const char *question) { return ask(question, 1, 0); }
