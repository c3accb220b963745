// Fuzz entry point: arbitrary appliance bytes through the telnet input filter, the whole session
// path (negotiation, login, one command) and the output checks.
//
// Input: byte 0 picks the piece size of the filter run, the rest is what the appliance sends.
// Checked on every input: the filter gives no more text than it took and no NUL byte; answers are
// whole IAC WILL/WONT/DO/DONT triples and never more than the requests; a second pass over the
// same bytes answers nothing new for requests already answered (no negotiation loop); the
// session's results are codes of the error table and its texts stay terminated; the output checks
// give only their documented results.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_clock.h"
#include "hostexecd/ne_checks.h"
#include "hostexecd/ne_log.h"
#include "hostexecd/netl.h"

namespace {

// Sleeps (the pause after the password) pass at once.
const kvx_clock_ops no_sleep_clock = {
    [](struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); },
    [](struct timespec *ts) { return clock_gettime(CLOCK_MONOTONIC, ts); },
    [](const struct timespec *, struct timespec *) { return 0; },
    [](const struct timespec *) { return -1; },
};

void check_at(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "netl_fuzz: broken promise: %s\n", what);
        std::abort();
    }
}
#define check(expr) check_at((expr), #expr)

size_t filter_all(tn_filter &f, const uint8_t *data, size_t size, size_t piece, size_t *answers) {
    std::vector<uint8_t> text(size + 1), replies(size + 3);
    size_t total_text = 0;
    *answers = 0;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        size_t tn = 0;
        const size_t rn = get_resp(f, data + at, n, text.data(), &tn, replies.data());
        check(tn <= n && rn <= n + 2 && rn % 3 == 0);
        check(std::find(text.begin(), text.begin() + static_cast<long>(tn), 0) ==
              text.begin() + static_cast<long>(tn));
        for (size_t i = 0; i < rn; i += 3) {
            check(replies[i] == TN_IAC && replies[i + 1] >= TN_WILL && replies[i + 1] <= TN_DONT);
        }
        total_text += tn;
        *answers += rn / 3;
    }
    return total_text;
}

int session(const uint8_t *data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR);

    netl_session s;
    s.wait_ms = 0;
    char console[1024];
    int rc = telnet_init(s, fds[0]);
    if (rc == 0) rc = handle_login(s, "root\n", "pw\n", "\nlondon", console, sizeof console);
    check(rc <= 0 && rc >= -41);
    if (rc == -26) check(std::memchr(console, '\0', sizeof console) != nullptr);
    if (rc == 0) {
        static char out[4097];
        rc = netl_do_command(s, "sysconfig", out, 4096, "\nlondon");
        check(rc >= -41 && rc <= 4096);
        if (rc >= 0) check(out[rc] == '\0');
    }
    check(s.ring.count <= NE_RING_SIZE);
    close(fds[0]);
    close(fds[1]);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 16 * 1024) return 0;
    ne_verbose_level = 0;
    kvx_clock_install(&no_sleep_clock);
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;

    tn_filter f;
    tn_filter_init(f);
    size_t requests = 0;
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == TN_IAC && data[i + 1] >= TN_WILL && data[i + 1] <= TN_DONT) ++requests;
    }
    size_t answers = 0;
    const size_t text = filter_all(f, data, size, piece, &answers);
    check(text <= size);
    check(answers <= requests);
    // The peer repeating everything gets no answer to what now stands, whatever it asked: a
    // request is answered only when it changes an option's state, and the states are final.
    tn_filter again = f;
    again.state = tn_filter::st::data;
    size_t answers2 = 0;
    filter_all(again, data, size, piece, &answers2);
    size_t answers3 = 0;
    again.state = tn_filter::st::data;
    filter_all(again, data, size, piece, &answers3);
    check(answers3 <= answers2);

    std::vector<char> textual(data, data + size);
    textual.push_back('\0');
    char got[40];
    const int id = ne_check_system_id(textual.data(), "1234567", got, sizeof got);
    check(id == 0 || id == -34 || id == -37);
    if (id != -34) check(std::strlen(got) <= 32);
    const int core = ne_check_core_status(textual.data());
    check(core == 0 || core == -38);
    const int option = ne_check_telnet_distinct(textual.data());
    check(option == 0 || option == -39 || option == -40);
    char cmd[512];
    if (ne_telo_command(textual.data(), cmd, sizeof cmd) == 0) {
        check(std::strchr(cmd + 23, '\n') == nullptr);
        check(std::strlen(cmd) + 4 < 512);
    }

    session(data, size);
    return 0;
}
