#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "telod/telo_smtp.h"
#include "telod/tests/telo_test_util.h"

using namespace std::chrono_literals;

namespace {

// A session on one end of a socket pair; the test plays the server on the other.
struct pair_session {
    telo_smtp s;
    int peer = -1;
    pair_session() {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        telo_smtp_open(s, fds[0]);
        peer = fds[1];
    }
    ~pair_session() {
        telo_smtp_close(s);
        if (peer >= 0) close(peer);
    }
    void serve(const std::string &bytes) const {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
    }
};

struct reply_case {
    const char *what;
    std::vector<std::string> pieces;  // as the server sends them, with a pause between
    std::vector<int> codes;           // replies read, in order
    const char *last_line;            // text of the last reply's last line
};

// However a server cuts or spreads its replies, each read takes exactly one whole reply.
TEST(TeloSmtp, RepliesAreReadWholeWhateverTheirShape) {
    const std::string long_line(700, 'x');
    const reply_case cases[] = {
        {"one line", {"220 ready\r\n"}, {220}, "220 ready"},
        {"split inside the code", {"22", "0 rea", "dy\r", "\n"}, {220}, "220 ready"},
        {"multi-line", {"250-first\r\n250-second\r\n250 last\r\n"}, {250}, "250 last"},
        {"multi-line split across lines", {"220-a\r\n22", "0-b\r\n220 c\r\n"}, {220}, "220 c"},
        {"two replies in one piece", {"250 one\r\n354 two\r\n"}, {250, 354}, "354 two"},
        {"bare line feeds and a bare code", {"250-x\n250\n"}, {250}, "250"},
        {"a line longer than the buffer", {"250-" + long_line + "\r\n250 ok\r\n", "221 bye\r\n"},
         {250, 221}, "221 bye"},
        {"no code", {"hello\r\n"}, {0}, "hello"},
    };
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.what);
        pair_session p;
        std::thread server([&] {
            for (const std::string &piece : c.pieces) {
                p.serve(piece);
                std::this_thread::sleep_for(20ms);
            }
        });
        for (int code : c.codes) EXPECT_EQ(code, telo_smtp_reply(p.s, 5));
        server.join();
        EXPECT_STREQ(c.last_line, p.s.reply.data());
        EXPECT_FALSE(p.s.broken);
    }
}

TEST(TeloSmtp, ClosedOrSilentServerBreaksTheSessionOnce) {
    {
        pair_session p;
        p.serve("250-half a rep");
        shutdown(p.peer, SHUT_WR);
        EXPECT_EQ(-1, telo_smtp_reply(p.s, 5));
        EXPECT_TRUE(p.s.broken);
        EXPECT_STREQ("connection closed by the server", p.s.error);
        // Broken stays broken: no further send or wait.
        EXPECT_EQ(-1, telo_smtp_send_text(p.s, "QUIT\r\n"));
    }
    {
        // Five minutes of silence, on a clock running 600 times faster.
        telo_test::install_fast_clock(600);
        pair_session p;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, telo_smtp_reply(p.s, TELO_SMTP_GREETING_TIMEOUT));
        auto took = std::chrono::steady_clock::now() - start;
        telo_test::restore_clock();
        EXPECT_STREQ("timed out", p.s.error);
        EXPECT_LT(took, 5s);
        EXPECT_GE(took, 400ms);
    }
}

TEST(TeloSmtp, ServerThatStopsReadingTimesTheSendOut) {
    telo_test::install_fast_clock(600);
    pair_session p;
    int small = 4096;
    setsockopt(p.s.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string block(64 * 1024, 'A');
    int result = 0;
    for (int i = 0; i < 64 && result == 0; ++i) result = telo_smtp_send(p.s, block.data(), block.size());
    telo_test::restore_clock();
    EXPECT_EQ(-1, result);
    EXPECT_STREQ("timed out", p.s.error);
}

}  // namespace
