// The telnet layer of hostexecd.
#include "hostexecd/netl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "hostexecd/ne_log.h"

namespace {

// A pass is one read, and an empty one sleeps for the session's wait_ms. With a wait_ms of 10, a
// silent peer holds a stage for about 10 seconds.
constexpr int kPasses = 1000;        // reads without progress before a stage gives up
constexpr int kLoginRead = 1024;     // one read of the login dialogue
constexpr int kCarry = 160;          // text kept from the previous read (longest needle - 1)
constexpr long kConnectMs = 5000;
constexpr long kWriteMs = 5000;      // a write that cannot go out for this long fails
constexpr long kPasswordPauseMs = 250;
constexpr long kWaitSliceMs = 100;  // longest wait between two looks at the stop flag

// Set through netl_set_stop_flag. The flag belongs to the caller and must outlive its use here;
// while this is null, no wait ends early.
const volatile sig_atomic_t *stop_flag = nullptr;

bool stopping() { return stop_flag != nullptr && *stop_flag != 0; }

// Polls fd for events for at most ms in slices, ending early when the daemon stops. poll's
// result: > 0 ready, 0 time-out or stop (errno ECANCELED for a stop), < 0 failure.
int poll_until(int fd, short events, long ms) {
    // The end is fixed once, so slices and interrupted polls use up the same time: 5000 ms stay
    // 5000 ms however many signals arrive.
    const long long deadline = kvx_mono_ms() + ms;
    for (;;) {
        // Tested before each slice, so a stop is noticed within about 100 ms even when no signal
        // interrupts poll. Both outcomes return 0, and errno is what tells them apart.
        if (stopping()) {
            errno = ECANCELED;
            return 0;
        }
        const long long left = deadline - kvx_mono_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        struct pollfd pfd {fd, events, 0};
        const int pr = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kWaitSliceMs)));
        if (pr > 0) return pr;
        if (pr < 0 && errno != EINTR) return pr;
    }
}

// The same two options are accepted on both sides; negotiate refuses a request to turn on another
// one.
bool supported(uint8_t option) { return option == TN_OPT_ECHO || option == TN_OPT_SGA; }

// Appends three bytes and moves n past them. The room comes from fill_ra_buf, which sizes its
// answers buffer for the worst case.
void reply(uint8_t *out, size_t &n, uint8_t command, uint8_t option) {
    out[n++] = TN_IAC;
    out[n++] = command;
    out[n++] = option;
}

const char *command_name(uint8_t c) {
    switch (c) {
    case TN_DO: return "DO";
    case TN_DONT: return "DONT";
    case TN_WILL: return "WILL";
    case TN_WONT: return "WONT";
    default: return "?";
    }
}

// One option request of the peer, answered by the Q method: a request for the state in force and
// an acknowledgement of this side's own request get no answer, so the two sides never loop.
void negotiate(tn_filter &f, uint8_t command, uint8_t option, uint8_t *out, size_t &n) {
    const bool enable = command == TN_DO || command == TN_WILL;
    // DO and DONT concern this side's options, WILL and WONT the peer's. The two states are
    // separate because an option such as ECHO can be on in one direction and off in the other.
    tn_q &q = (command == TN_DO || command == TN_DONT) ? f.us[option] : f.him[option];
    const uint8_t yes = (command == TN_DO || command == TN_DONT) ? TN_WILL : TN_DO;
    const uint8_t no = (command == TN_DO || command == TN_DONT) ? TN_WONT : TN_DONT;
    const size_t before = n;
    if (enable) {
        switch (q) {
        case tn_q::no:
            // A WILL for an unsupported option gets DONT and the state stays no. WILL ECHO gets DO
            // ECHO and the state becomes yes, so a second WILL ECHO gets no answer.
            if (supported(option)) {
                q = tn_q::yes;
                reply(out, n, yes, option);
            } else {
                reply(out, n, no, option);
            }
            break;
        case tn_q::yes: break;
        case tn_q::want_no: q = tn_q::no; break;  // the peer answered our refusal with a yes
        case tn_q::want_yes: q = tn_q::yes; break;
        }
    } else {
        switch (q) {
        case tn_q::no: break;
        case tn_q::yes:
            // Turning off an option in force is confirmed once; a repeated request then finds the
            // state no and stays unanswered.
            q = tn_q::no;
            reply(out, n, no, option);
            break;
        case tn_q::want_no:
        case tn_q::want_yes: q = tn_q::no; break;
        }
    }
    // out[n - 2] is the middle byte of the three just appended, the command of the answer.
    ne_log(NE_LOG_OPTIONS, "tn_filter: got %s %d, %s", command_name(command), option,
           n > before ? command_name(out[n - 2]) : "no answer");
}

}  // namespace

// The three want_yes states must match the three requests of get_init_seq. If one were missing
// here, the peer's acknowledgement would look like a new request and be answered once more.
void tn_filter_init(tn_filter &f) {
    f = tn_filter{};
    f.us.fill(tn_q::no);
    f.him.fill(tn_q::no);
    f.us[TN_OPT_SGA] = tn_q::want_yes;
    f.us[TN_OPT_ECHO] = tn_q::want_yes;
    f.him[TN_OPT_SGA] = tn_q::want_yes;
}

void netl_set_stop_flag(const volatile sig_atomic_t *flag) { stop_flag = flag; }

// Returns the length written, 9 bytes for the three requests. Room is checked before each one:
// with size 8, two fit, 2 bytes are left and the result is -15.
int get_init_seq(uint8_t *buf, int size) {
    static constexpr uint8_t pairs[][2] = {{TN_WILL, TN_OPT_SGA}, {TN_WILL, TN_OPT_ECHO},
                                           {TN_DO, TN_OPT_SGA}};
    int n = 0;
    for (const auto &p : pairs) {
        if (size - n < 3) return -15;
        buf[n++] = TN_IAC;
        buf[n++] = p[0];
        buf[n++] = p[1];
    }
    return n;
}

// Splits raw bytes into text and answers, one byte at a time. The state lives in f, so a sequence
// cut off by the end of one read is continued by the next call. With a fresh filter, IAC DO SGA
// followed by 'l' gives the text "l" and no answer, because SGA had been requested by this side.
size_t get_resp(tn_filter &f, const uint8_t *in, size_t n, uint8_t *text, size_t *text_n,
                uint8_t *replies) {
    size_t t = 0, r = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        switch (f.state) {
        case tn_filter::st::data:
            if (b == TN_IAC) {
                f.state = tn_filter::st::iac;
            } else if (b != 0) {
                // Zero bytes are dropped, so the login dialogue can search the text as a C string.
                text[t++] = b;
            }
            break;
        case tn_filter::st::iac:
            if (b == TN_IAC) {
                // A doubled IAC stands for one data byte of that value.
                text[t++] = b;
                f.state = tn_filter::st::data;
            } else if (b == TN_DO || b == TN_DONT || b == TN_WILL || b == TN_WONT) {
                f.command = b;
                f.state = tn_filter::st::option;
            } else if (b == TN_SB) {
                f.state = tn_filter::st::sb;
            } else {
                // A two-byte command (NOP, GA, ...) is skipped; a byte below 240 is no command.
                if (b < TN_SE) f.invalid = true;
                ++f.sequences;
                f.state = tn_filter::st::data;
            }
            break;
        case tn_filter::st::option:
            // The command byte was kept in f because it may have come with an earlier read.
            negotiate(f, f.command, b, replies, r);
            ++f.sequences;
            f.state = tn_filter::st::data;
            break;
        case tn_filter::st::sb:
            // The contents of a subnegotiation are thrown away unanswered; only IAC SE ends it.
            if (b == TN_IAC) f.state = tn_filter::st::sb_iac;
            break;
        case tn_filter::st::sb_iac:
            if (b == TN_SE) {
                ++f.sequences;
                f.state = tn_filter::st::data;
            } else {
                f.state = tn_filter::st::sb;  // IAC IAC inside: a data byte of the subnegotiation
            }
            break;
        }
    }
    *text_n = t;
    return r;
}

// Has to run before the first read or write of a connection, or buffered text and a half-read
// sequence of the previous one would run into the new session. It does not close the old
// descriptor.
void ra_reset(netl_session &s, int fd) {
    s.fd = fd;
    s.ring.rd = s.ring.wr = s.ring.count = 0;
    s.reply_failed = false;
    tn_filter_init(s.filter);
}

namespace {

// Reads what the connection has (at most length raw bytes, within the ring's free space), filters
// it into the ring and sends the answers. 0 or -30.
int fill_ra_buf(netl_session &s, int length, int tries, long wait_ms) {
    size_t room = std::min<size_t>(NE_RING_SIZE - s.ring.count, static_cast<size_t>(length));
    uint8_t raw[NE_RING_SIZE];
    size_t got = 0;
    while (tries > 0 && room > 0) {
        if (stopping()) {
            ne_log(NE_LOG_ERROR, "Error: fill_ra_buf: read - %s", "stopping");
            return -30;
        }
        const ssize_t n = read(s.fd, raw + got, room);
        // End of stream is no error here: bytes already read are still processed, and without any
        // the result is 0, the same as for silence. The callers' pass limit ends the stage in both
        // cases.
        if (n == 0) break;  // end of stream
        if (n > 0) {
            got += static_cast<size_t>(n);
            room -= static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ne_log(NE_LOG_ERROR, "Error: fill_ra_buf: read - %s", std::strerror(errno));
            return -30;
        }
        // Once something has been read, an empty socket ends the loop at once; waiting is only for
        // the first bytes.
        if (got > 0) break;  // the connection is drained
        // Only empty reads use up tries. With tries at 1 there is one sleep and then a return of
        // 0, and data that came during the sleep is picked up by the next call.
        --tries;
        kvx_sleep_ms(wait_ms);
    }
    if (got == 0) return 0;

    uint8_t text[NE_RING_SIZE];
    // An option byte whose IAC and command came with the previous read turns one byte into a
    // three-byte answer. So n raw bytes can give n + 2 bytes of answers, for example 4 give 6.
    uint8_t answers[NE_RING_SIZE + 2];
    size_t text_n = 0;
    const size_t answers_n = get_resp(s.filter, raw, got, text, &text_n, answers);
    if (answers_n > 0 && nwrite(s.fd, answers, static_cast<int>(answers_n)) !=
                             static_cast<int>(answers_n)) {
        // Only noted, so that the text of the same read still reaches the ring; telnet_init turns
        // it into -17.
        s.reply_failed = true;
    }
    ne_ring &r = s.ring;
    for (size_t i = 0; i < text_n; ++i) {
        // This cannot overrun unread text: filtering never makes text longer than the raw bytes,
        // and those were limited to the free space.
        r.data[r.wr] = text[i];
        r.wr = (r.wr + 1) % NE_RING_SIZE;
    }
    r.count += text_n;
    ne_log(NE_LOG_RING, "fill_ra_buf: read %zu bytes, %zu of text, %zu waiting", got, text_n,
           r.count);
    return 0;
}

}  // namespace

// Goes to the socket only when the ring is empty, so a call may return fewer than len bytes while
// more are on the way. 0 means that no text came, which includes a read holding only option
// sequences.
int ra_read(netl_session &s, uint8_t *buf, int len, int tries, long wait_ms) {
    if (len < 0 || tries < 0 || wait_ms < 0) return -41;
    if (s.fd < 0) return -31;
    ne_ring &r = s.ring;
    if (r.count == 0) {
        const int rc = fill_ra_buf(s, NE_RING_SIZE, tries, wait_ms);
        if (rc != 0) return rc;
    }
    const size_t n = std::min<size_t>(r.count, static_cast<size_t>(len));
    for (size_t i = 0; i < n; ++i) {
        buf[i] = r.data[r.rd];
        r.rd = (r.rd + 1) % NE_RING_SIZE;
    }
    r.count -= n;
    return static_cast<int>(n);
}

// Relies on taken bytes staying in the ring until a later fill overwrites them, so it must follow
// the ra_read that delivered them. It moves rd back, from 5 to 2 for three bytes, and compares
// what is there with the caller's copy. On -28 the ring has already been moved.
int ra_unread(netl_session &s, const uint8_t *bytes, int n) {
    ne_ring &r = s.ring;
    if (n < 0) return -41;
    // Never further back than the bytes already taken (the free part of the ring).
    const size_t back = std::min<size_t>(static_cast<size_t>(n), NE_RING_SIZE - r.count);
    // Adding NE_RING_SIZE first keeps the position from going below zero: rd 1 and back 3 give
    // NE_RING_SIZE - 2.
    r.rd = (r.rd + NE_RING_SIZE - back) % NE_RING_SIZE;
    r.count += back;
    bool same = back == static_cast<size_t>(n);
    for (size_t i = 0; same && i < back; ++i) same = r.data[(r.rd + i) % NE_RING_SIZE] == bytes[i];
    if (!same) {
        ne_log(NE_LOG_FATAL, "FATAL: ra_unread: check_ra_unread failed");
        return -28;
    }
    return 0;
}

// Makes one try with the session's wait and translates the ring layer's codes into the telnet read
// codes; 0 still means nothing yet.
int telnet_data_read(netl_session &s, uint8_t *buf, int len) {
    const int rc = ra_read(s, buf, len, 1, s.wait_ms);
    if (rc >= 0) return rc;
    if (rc == -30) return -12;
    if (rc == -31) return -13;
    return -14;
}

// Returns len or -1, never a partial count. After -1, part of the data may already have gone out.
int nwrite(int fd, const void *buf, int len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    int done = 0;
    while (done < len) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; with it, send just fails.
        const ssize_t n = send(fd, p + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && !stopping()) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Each wait gets the full kWriteMs again, so a slow peer that keeps taking bytes is
            // not cut off.
            if (poll_until(fd, POLLOUT, kWriteMs) > 0) continue;
        }
        return -1;
    }
    return len;
}

int telnet_data_write(netl_session &s, const void *buf, int len) {
    if (s.fd < 0) return -13;
    return nwrite(s.fd, buf, len);
}

// On success the caller owns the connected descriptor. Each failure closes the socket before
// returning -8, -9 or -10.
int make_conn(const char *host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ne_log(NE_LOG_ERROR, "Error: make_conn: socket - %s", std::strerror(errno));
        return -8;
    }
    const int flags = fcntl(fd, F_GETFL);
    // The socket stays non-blocking for the whole session: fill_ra_buf and nwrite depend on EAGAIN
    // to do their own waiting and to look at the stop flag.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ne_log(NE_LOG_ERROR, "Error: make_conn: fcntl - %s", std::strerror(errno));
        close(fd);
        return -8;
    }
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    const int gai = getaddrinfo(host, nullptr, &hints, &res);
    if (gai != 0 || res == nullptr) {
        ne_log(NE_LOG_ERROR, "Error: make_conn: host lookup %s - %s", host, gai_strerror(gai));
        if (res != nullptr) freeaddrinfo(res);
        close(fd);
        return -9;
    }
    struct sockaddr_in addr;
    // The hints allow only IPv4, so the address has this type. The first result is the only one
    // tried, and the port is filled in afterwards because no service was looked up.
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    freeaddrinfo(res);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ne_log(NE_LOG_CONNECT, "make_conn: connecting to %s port %d", host, port);

    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) return fd;
    // Both codes mean that the attempt goes on in the background, so its end is awaited instead of
    // calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) {
        ne_log(NE_LOG_ERROR, "Error: make_conn: errno (%d) not in progress - %s", errno,
               std::strerror(errno));
        close(fd);
        return -10;
    }
    // An interrupted wait resumes with the time that is left, unless the daemon stops.
    const int pr = poll_until(fd, POLLOUT, kConnectMs);
    if (pr <= 0) {
        ne_log(NE_LOG_ERROR, "Error: make_conn: %s",
               pr == 0 && errno == ETIMEDOUT ? "connect timed out" : std::strerror(errno));
        close(fd);
        return -10;
    }
    int conn_stat = 0;
    socklen_t len = sizeof conn_stat;
    // A writable socket only shows that the attempt is over, as a refused connection wakes poll
    // too. SO_ERROR holds the actual outcome.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &conn_stat, &len) < 0) conn_stat = errno;
    if (conn_stat != 0) {
        ne_log(NE_LOG_ERROR, "Error: make_conn: conn_stat (%d) is not zero: %s", conn_stat,
               std::strerror(conn_stat));
        close(fd);
        return -10;
    }
    return fd;
}

int telnet_init(netl_session &s, int fd) {
    // Comes before the requests are sent, because the filter must already expect their
    // acknowledgements.
    ra_reset(s, fd);
    uint8_t init[16];
    const int init_n = get_init_seq(init, sizeof init);
    if (init_n < 0) return init_n;
    if (nwrite(fd, init, init_n) != init_n) {
        ne_log(NE_LOG_ERROR, "Error: telnet_init: nwrite - %s", std::strerror(errno));
        return -17;
    }
    // Negotiation is over with the first text of the session, which is given back to the ring
    // for the login. Every pass counts, also one that brings only option sequences: a peer that
    // keeps negotiating (or sends no-ops without end) ends the stage like a silent one.
    for (int pass = 0; pass < kPasses; ++pass) {
        uint8_t text[256];
        const int n = ra_read(s, text, sizeof text, 1, s.wait_ms);
        if (n < 0) {
            ne_log(NE_LOG_ERROR, "Error: telnet_init: read failed");
            return -16;
        }
        // Both filter failures are tested before the text, so a read that brings text together
        // with a failed answer or an invalid command still fails.
        if (s.reply_failed) {
            ne_log(NE_LOG_ERROR, "Error: telnet_init: nwrite - %s", std::strerror(errno));
            return -17;
        }
        if (s.filter.invalid) {
            ne_log(NE_LOG_ERROR, "Error: telnet_init: invalid telnet command");
            return -18;
        }
        if (n > 0) {
            ne_log(NE_LOG_OPTIONS, "telnet_init: negotiation over");
            return ra_unread(s, text, n);
        }
    }
    ne_log(NE_LOG_ERROR, "Error: telnet_init: %s", "Telnet initialization - did not get any request");
    return -19;
}

namespace {

// The text the login dialogue looks at: the end of the previous read (so that a text split
// across two reads is found) and the latest read.
struct login_text {
    // Room for the kept tail, one full read and the closing zero: 160 + 1024 + 1.
    char buf[kCarry + kLoginRead + 1] = {};
    int len = 0;

    // Replaces the text by the next read, keeping the tail of what was there. 0 or -20.
    int next(netl_session &s) {
        // With 1184 characters held, the last 160 move to the front and the next read lands behind
        // them. Up to 160 characters stay in place, so an empty read loses nothing recent.
        if (len > kCarry) {
            std::memmove(buf, buf + len - kCarry, kCarry);
            len = kCarry;
        }
        const int n = telnet_data_read(s, reinterpret_cast<uint8_t *>(buf + len), kLoginRead);
        if (n < 0) return -20;
        len += n;
        buf[len] = '\0';
        return 0;
    }
    // Forgets the text seen so far, once it has been acted on.
    void consume() {
        len = 0;
        buf[0] = '\0';
    }
    bool has(const char *needle) const { return std::strstr(buf, needle) != nullptr; }
};

int write_line(netl_session &s, const char *line) {
    const int len = static_cast<int>(std::strlen(line));
    return telnet_data_write(s, line, len) == len ? 0 : -21;
}

}  // namespace

// Answers requests until the host prompt shows up, which gives 0. login and password must bring
// their own newline, since write_line adds none. console ends up empty except after an expired
// password.
int handle_login(netl_session &s, const char *login, const char *password, const char *prompt,
                 char *console, int console_size) {
    if (console != nullptr && console_size > 0) console[0] = '\0';
    login_text t;
    if (t.next(s) != 0) return -20;

    // Phase 1: the login and password requests.
    int pass = 0;
    for (;;) {
        if (pass >= kPasses) {
            ne_log(NE_LOG_ERROR, "Error: handle_login: %s",
                   "Telnet login - didn't get login/password prompt");
            return -22;
        }
        if (t.has("login")) {
            ne_log(NE_LOG_LOGIN, "handle_login: got login request");
            // Forgotten before the answer goes out; otherwise the same request, kept in the tail,
            // would be answered again on the next pass.
            t.consume();
            if (write_line(s, login) != 0) return -21;
            ++pass;  // a server that asks again and again still ends the dialogue
            if (t.next(s) != 0) return -20;
            continue;
        }
        if (t.has("Password")) break;
        if (t.has(prompt)) {
            ne_log(NE_LOG_LOGIN, "handle_login: logged in without password");
            return 0;
        }
        if (t.has("Too many users")) {
            ne_log(NE_LOG_ERROR, "Error: handle_login: %s", t.buf);
            return -24;
        }
        if (t.has("Telnet access denied")) {
            ne_log(NE_LOG_ERROR, "Error: handle_login: %s", t.buf);
            return -25;
        }
        ++pass;
        if (t.next(s) != 0) return -20;
    }

    // Phase 2: nothing read from here to the prompt is logged.
    ne_log(NE_LOG_LOGIN, "handle_login: got password request");
    // The old request must go, because phase 2 takes a "\nPassword:" in the text as a refusal.
    t.consume();
    if (write_line(s, password) != 0) return -21;
    // The read after this pause may still be empty; the loop below then keeps reading.
    kvx_sleep_ms(kPasswordPauseMs);
    if (t.next(s) != 0) return -20;
    if (write_line(s, "\n") != 0) return -21;
    for (pass = 0; pass < kPasses; ++pass) {
        // A request repeated at the start of a line means that the login was turned down. Refusals
        // are tested before the prompt, so text holding both counts as a failure.
        if (t.has("Login incorrect") || t.has("\nlogin:") || t.has("\nPassword:")) {
            ne_log(NE_LOG_ERROR, "handle_login: login failed - invalid user name or password");
            return -23;
        }
        if (t.has("password has expired")) {
            ne_log(NE_LOG_ERROR, "handle_login: login failed - password expired");
            if (console != nullptr && console_size > 0) {
                // Hands over the text currently held, cut to console_size - 1 characters.
                std::snprintf(console, static_cast<size_t>(console_size), "%s", t.buf);
            }
            return -26;
        }
        if (t.has(prompt)) {
            ne_log(NE_LOG_LOGIN, "handle_login: logged in");
            return 0;
        }
        if (t.next(s) != 0) return -20;
    }
    ne_log(NE_LOG_ERROR, "handle_login: login failed - did not get host prompt");
    return -27;
}

// Connects, negotiates and logs in, in that order, and stops at the first failure. If a later step
// fails, the socket is still open in s.fd, so the caller must call netl_exit then too.
int netl_init(netl_session &s, const char *host, int port, const char *login,
              const char *password, const char *prompt, char *console, int console_size) {
    const int fd = make_conn(host, port);
    s.fd = fd;  // a failure code too: netl_exit then sees no connection
    if (fd < 0) {
        ne_log(NE_LOG_ERROR, "Error: netl_init: make_conn %d", fd);
        return fd;
    }
    int rc = telnet_init(s, fd);
    if (rc != 0) {
        ne_log(NE_LOG_ERROR, "Error: netl_init: telnet_init %d", rc);
        return rc;
    }
    rc = handle_login(s, login, password, prompt, console, console_size);
    if (rc != 0) {
        ne_log(NE_LOG_ERROR, "Error: netl_init: handle_login %d", rc);
        return rc;
    }
    return 0;
}

// Can be called twice or after a failed connect: a negative descriptor is only logged. ra_reset
// sets up the rest of the session for the next connection.
int netl_exit(netl_session &s) {
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
        s.ring.count = 0;
    } else {
        ne_log(NE_LOG_CONNECT, "netl_exit called when fd = %d", s.fd);
    }
    return 0;
}

int netl_write_command(netl_session &s, const char *command) {
    char line[512];
    // The four newlines and the closing zero leave room for 507 characters; a command of 508 is
    // refused with -7 instead of being sent cut short.
    const int len = std::snprintf(line, sizeof line, "\n\n%s\n\n", command);
    if (len < 0 || len >= static_cast<int>(sizeof line)) return -7;
    ne_log(NE_LOG_DIALOGUE, "netl_write_command: %s", command);
    return telnet_data_write(s, line, len) == len ? len : -1;
}

// Appends to buf until needle appears at or after from, then stores its offset in *found. *nread
// keeps the running total across calls, and from must not lie beyond it. Running out of passes
// gives -35, and *found is left alone on failure.
int netl_read_till(netl_session &s, const char *needle, char *buf, int room, int *nread,
                   int *found, int from) {
    const size_t needle_len = std::strlen(needle);
    for (int i = 0; i < kPasses; ++i) {
        // A full buffer without the needle ends the search; a read with no room would return 0 and
        // look like silence.
        if (*nread >= room) return -36;
        const int n = telnet_data_read(s, reinterpret_cast<uint8_t *>(buf + *nread),
                                       room - *nread);
        if (n < 0) return n;
        if (n == 0) continue;
        *nread += n;
        const char *end = buf + *nread;
        // Searches from the same start after each read, not just the new bytes, so a needle split
        // between two reads is found.
        const char *hit = std::search(static_cast<const char *>(buf) + from, end, needle, needle + needle_len);
        if (hit != end) {
            *found = static_cast<int>(hit - buf);
            return 0;
        }
    }
    return -35;
}

// Waits for the echo of the command, then for the prompt behind it, and returns the number of
// bytes read, with echo and prompt included. For "\nfas1> version\nok\nfas1>" and the prompt
// "\nfas1", the echo is at 7, the search starts at 14 and the hit is at 17; the prompt at 0 does
// not count.
int netl_read_response(netl_session &s, const char *command, char *buf, int size,
                       const char *prompt) {
    // buf must hold size + 1 bytes. Reads fill at most size, which keeps the last one zero.
    std::memset(buf, 0, static_cast<size_t>(size) + 1);
    int nread = 0, found = 0;
    int rc = netl_read_till(s, command, buf, size, &nread, &found, 0);
    if (rc != 0) {
        ne_log(NE_LOG_ERROR, "netl_read_response: did not get cmd %s: %d", command, rc);
        return rc;
    }
    const int after = found + static_cast<int>(std::strlen(command));
    const size_t prompt_len = std::strlen(prompt);
    // The prompt may have come in the same read as the echo. Going straight to netl_read_till
    // would then wait for more data that may never come.
    const char *hit = std::search(buf + after, buf + nread, prompt, prompt + prompt_len);
    if (hit != buf + nread) return nread;
    rc = netl_read_till(s, prompt, buf, size, &nread, &found, after);
    if (rc != 0) {
        ne_log(NE_LOG_ERROR, "FATAL: netl_read_till failed cmd %s: %d", command, rc);
        return rc;
    }
    return nread;
}

// Returns the length of the output or a negative code. A failed write gives -32, whatever
// netl_write_command returned.
int netl_do_command(netl_session &s, const char *command, char *out, int size,
                    const char *prompt) {
    if (netl_write_command(s, command) < 0) {
        ne_log(NE_LOG_ERROR, "Error: netl_do_command: netl_write_command :%s", command);
        return -32;
    }
    // Without an output buffer the command is only sent; its echo and output are left unread on
    // the connection.
    if (out == nullptr || size <= 0) return 0;
    const int n = netl_read_response(s, command, out, size, prompt);
    if (n < 0) {
        // Clears the partial text, so a failed read leaves an empty string in out.
        out[0] = '\0';
        ne_log(NE_LOG_ERROR, "Error: netl_do_command: netl_read_response: %d", n);
        return n;
    }
    out[n] = '\0';
    ne_log(NE_LOG_DIALOGUE, "netl_do_command: %d bytes of output", n);
    // The host reports this refusal as ordinary output, so it is found only by looking at the
    // text, which stays in out for the caller.
    if (std::strstr(out, "\nPermission denied, user") != nullptr) return -33;
    return n;
}
