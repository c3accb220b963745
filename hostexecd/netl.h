// The telnet layer: one connection to the appliance's telnet server at a time, its option
// negotiation, the login dialogue and one typed command with its output up to the prompt.
//
// Everything read passes the telnet input filter (tn_filter) before it reaches the read-ahead
// ring, so option requests are answered wherever they come (negotiation, login, command output)
// and the ring holds only the text of the session. Results are 0 (or a byte count) or a negative
// code of the node-exec error table.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>

// Telnet bytes.
inline constexpr uint8_t TN_IAC = 255, TN_DONT = 254, TN_DO = 253, TN_WONT = 252, TN_WILL = 251,
                         TN_SB = 250, TN_SE = 240;
inline constexpr uint8_t TN_OPT_ECHO = 1, TN_OPT_SGA = 3;

// Option state of one side (RFC 1143, without a queue: this side never changes its mind).
enum class tn_q : uint8_t { no, yes, want_no, want_yes };

// The stateful input filter. Sequences may be split across reads.
struct tn_filter {
    enum class st : uint8_t { data, iac, option, sb, sb_iac };
    st state = st::data;
    uint8_t command = 0;
    std::array<tn_q, 256> us{};    // options this side performs (our WILL)
    std::array<tn_q, 256> him{};   // options the peer performs (his WILL)
    unsigned sequences = 0;        // option, command and subnegotiation sequences seen
    bool invalid = false;          // IAC followed by a byte that is no command
};

// The initial request sequence (WILL SGA, WILL ECHO, DO SGA) into buf: its 9 bytes, or -15 when
// fewer than 3 bytes of room are left for a pair.
int get_init_seq(uint8_t *buf, int size);
// The filter state after the initial sequence.
void tn_filter_init(tn_filter &f);
// Filters n input bytes: session text to text (NUL bytes, the no-ops of the network terminal,
// dropped; IAC IAC gives one byte 255), answers to the peer's option requests to replies. text
// needs room for n bytes, replies for n + 2 (a request begun in the previous input is answered
// here). The bytes of replies.
size_t get_resp(tn_filter &f, const uint8_t *in, size_t n, uint8_t *text, size_t *text_n,
                uint8_t *replies);

inline constexpr int NE_RING_SIZE = 4096;

// The read-ahead ring: the session text read from the connection and not yet taken.
struct ne_ring {
    std::array<uint8_t, NE_RING_SIZE> data{};
    size_t rd = 0, wr = 0, count = 0;
};

// The daemon's stop flag (set by its terminate signal): every read, write and wait of the layer
// looks at it and fails at once when it is set, so a peer cannot hold a stopping daemon.
void netl_set_stop_flag(const volatile sig_atomic_t *flag);

struct netl_session {
    int fd = -1;
    ne_ring ring;
    tn_filter filter;
    bool reply_failed = false;     // writing an answer to an option request failed
    // Empty reads wait this long (ms); every read of the layer makes one try.
    long wait_ms = 10;
};

// Binds the ring to fd and empties it.
void ra_reset(netl_session &s, int fd);
// Copies up to len waiting bytes (filling the ring from the connection when it is empty).
// Bytes copied (0 = none), -41 negative length, -31 no descriptor, -30 read failure.
int ra_read(netl_session &s, uint8_t *buf, int len, int tries, long wait_ms);
// Gives the n bytes just read back to the ring, so the next read takes them first. 0, or -28 when
// the ring does not hold exactly those bytes there.
int ra_unread(netl_session &s, const uint8_t *bytes, int n);
// ra_read with the codes translated: -12 read failed, -13 no connection, -14 otherwise.
int telnet_data_read(netl_session &s, uint8_t *buf, int len);
// Writes all of buf; the length, -13 without a connection, or a negative result.
int telnet_data_write(netl_session &s, const void *buf, int len);
int nwrite(int fd, const void *buf, int len);

// Descriptor, or -8, -9, -10.
int make_conn(const char *host, int port);
int telnet_init(netl_session &s, int fd);
int handle_login(netl_session &s, const char *login, const char *password, const char *prompt,
                 char *console, int console_size);
int netl_init(netl_session &s, const char *host, int port, const char *login,
              const char *password, const char *prompt, char *console, int console_size);
int netl_exit(netl_session &s);

// Types "\n\n<command>\n\n" and collects the output up to the prompt into out (size bytes and a
// terminator; out may be null). Bytes of output, or a code; -33 when the output holds
// "\nPermission denied, user".
int netl_do_command(netl_session &s, const char *command, char *out, int size,
                    const char *prompt);
int netl_write_command(netl_session &s, const char *command);
// Reads on until needle shows at or after offset from of buf. 0 with *nread bytes in buf and
// *found its position; a read code, -35 after 1000 reads, -36 when the room is used up.
int netl_read_till(netl_session &s, const char *needle, char *buf, int room, int *nread,
                   int *found, int from);
int netl_read_response(netl_session &s, const char *command, char *buf, int size,
                       const char *prompt);
