// Fuzz entry point: arbitrary server bytes through the SMTP reply reader, delivered in pieces.
//
// Checked on every input: every reply read gives a code of 0..999 and a terminated reply text
// that fits its buffer; the input buffer never holds more than its capacity; reading ends (the
// server's end of input breaks the session) and never takes more replies than there are lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "telod/telo_smtp.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The pair's buffer holds the whole input, so the server side needs no thread.
    if (size == 0 || size > 64 * 1024) return 0;
    const size_t piece = 1 + data[0] % 97;
    ++data;
    --size;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    for (size_t at = 0; at < size; at += piece) {
        size_t n = std::min(piece, size - at);
        if (write(fds[1], data + at, n) != static_cast<ssize_t>(n)) break;
    }
    close(fds[1]);

    const size_t lines = static_cast<size_t>(std::count(data, data + size, '\n'));
    telo_smtp s;
    telo_smtp_open(s, fds[0]);
    size_t replies = 0;
    for (;;) {
        int code = telo_smtp_reply(s, 5);
        check(s.in_len <= s.in.size());
        if (code < 0) break;
        check(code <= 999);
        check(std::memchr(s.reply.data(), '\0', s.reply.size()) != nullptr);
        check(++replies <= lines);
    }
    check(s.broken);
    telo_smtp_close(s);
    return 0;
}
