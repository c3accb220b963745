// One SMTP connection of the mail sender: whole lines out, whole replies in, every wait bounded.
//
// Replies are read line by line, multi-line replies included, so a reply that arrives in pieces
// or spans several lines cannot put the dialogue out of step. Each wait has a time-out measured
// on the monotonic clock of the clock seam; once a send or receive has failed the connection is
// marked broken and every later call fails at once, so a dead server costs one time-out only.
#pragma once

#include <array>
#include <cstddef>

// Time-outs of the dialogue, in seconds (the minimums that RFC 5321 asks of a client).
inline constexpr int TELO_SMTP_GREETING_TIMEOUT = 5 * 60;
inline constexpr int TELO_SMTP_COMMAND_TIMEOUT = 5 * 60;   // HELO, MAIL, RCPT, QUIT
inline constexpr int TELO_SMTP_DATA_TIMEOUT = 2 * 60;      // reply to DATA
inline constexpr int TELO_SMTP_BLOCK_TIMEOUT = 3 * 60;     // each send
inline constexpr int TELO_SMTP_DOT_TIMEOUT = 10 * 60;      // reply to the final dot

// A reply line is at most 512 characters with its line end.
inline constexpr size_t TELO_SMTP_REPLY_MAX = 512;

struct telo_smtp {
    int fd = -1;
    bool broken = false;
    const char *error = "";   // what made the connection fail (for the log)
    // Received bytes not yet consumed as a line.
    std::array<char, 2 * TELO_SMTP_REPLY_MAX> in{};
    size_t in_len = 0;
    // The last line of the last reply, without its line end.
    std::array<char, TELO_SMTP_REPLY_MAX + 1> reply{};
};

// Takes over a connected socket (made non-blocking here); the connection closes it.
void telo_smtp_open(telo_smtp &s, int fd);
void telo_smtp_close(telo_smtp &s);

// Sends len bytes: 0, or -1 (broken, error set).
int telo_smtp_send(telo_smtp &s, const char *data, size_t len);
int telo_smtp_send_text(telo_smtp &s, const char *text);
// Formats into a 512-byte line buffer and sends; a text that does not fit is refused (-1).
int telo_smtp_sendf(telo_smtp &s, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Reads one whole reply within timeout_s seconds and returns its code (the number the last line
// starts with; 0 when it starts with none), or -1 (broken, error set).
int telo_smtp_reply(telo_smtp &s, int timeout_s);
