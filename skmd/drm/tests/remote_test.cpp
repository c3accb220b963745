// Remote sessions on a scripted user agent and a fake clock: the frame layout, the GET-body walk,
// the session's start, the control commands both ways, channels with their TCP connections played
// by the test, failures that stop a session, keep-alive pings, and the bytes of a channel posted
// once each and in order.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "loop_test_support.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_remote.h"
#include "skmd/drm/ae_soap.h"

using namespace loop_test;

namespace {

uint32_t le32(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string words(std::initializer_list<uint32_t> list) {
    std::string out;
    for (uint32_t v : list)
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// One frame the agent posted.
struct frame {
    uint32_t type = 0, channel = 0, command = 0, parameter = 0;
    std::string text, data;
};

frame parse(const std::string &body) {
    frame f;
    EXPECT_GE(body.size(), 16u);
    EXPECT_EQ(body.size() % 8, 0u);
    f.type = le32(body, 0);
    const uint32_t length = le32(body, 4);
    f.channel = le32(body, 8);
    EXPECT_EQ(le32(body, 12), 0u);
    EXPECT_LE(16 + length, body.size());
    if (f.type == 1) {
        f.data = body.substr(16, length);
    } else {
        f.command = le32(body, 16);
        f.parameter = le32(body, 20);
        if (length > 8) f.text = body.substr(24, length - 9);
    }
    return f;
}

std::string control(uint32_t channel, uint32_t command) { return ae_drm_remote_control_frame(channel, command, 0, nullptr); }

// ---------------------------------------------------------------- frames

TEST(RemoteFrames, LayoutAndPadding) {
    const std::string d = ae_drm_remote_data_frame(3, "abcde", 5);
    EXPECT_EQ(d, words({1, 5, 3, 0}) + "abcde" + std::string(3, '\0'));
    const std::string st = ae_drm_remote_control_frame(4, 7, 2, "Socket connection failed");
    EXPECT_EQ(st.size(), 56u);
    EXPECT_EQ(st.substr(0, 24), words({2, 33, 4, 0, 7, 2}));
    EXPECT_EQ(st.substr(24, 25), std::string("Socket connection failed") + '\0');
    EXPECT_EQ(st.substr(49), std::string(7, '\0'));
    EXPECT_EQ(control(0, 3), words({2, 8, 0, 0, 3, 0}));
}

TEST(RemoteFrames, WalkFindsTheControlFrameAfterPaddingAndStopsAtTheEnd) {
    std::vector<std::string> seen;
    ae_drm_remote_frame_sink sink;
    sink.data = [&](uint32_t c, const char *d, size_t n) { seen.push_back("d" + std::to_string(c) + ":" + std::string(d, n)); };
    sink.control = [&](uint32_t c, uint32_t cmd, uint32_t) { seen.push_back("c" + std::to_string(c) + ":" + std::to_string(cmd)); };
    std::string body = ae_drm_remote_data_frame(1, "twelve bytes", 12);
    ASSERT_EQ(body.size(), 32u);
    body += control(6, 6);
    // An unknown type is passed over by its length; a short control frame is skipped.
    body += words({9, 3, 0, 0}) + "xyz" + std::string(5, '\0');
    body += words({2, 4, 0, 0, 3}) + std::string(4, '\0');
    body += control(0, 3);
    EXPECT_TRUE(ae_drm_remote_walk(body.data(), body.size(), sink));
    EXPECT_EQ(seen, (std::vector<std::string>{"d1:twelve bytes", "c6:6", "c0:3"}));

    // A length past the body ends the walk after the frames before it; nothing is read past it.
    for (const std::string &bad : {words({1, 0xFFFFFFF0u, 1, 0}) + "ab", words({2, 8, 0, 0, 3}), std::string("\1\0\0", 3)}) {
        seen.clear();
        const std::string whole = control(0, 3) + bad;
        std::vector<char> exact(whole.begin(), whole.end());  // no slack behind the body for ASan
        EXPECT_FALSE(ae_drm_remote_walk(exact.data(), exact.size(), sink));
        EXPECT_EQ(seen, std::vector<std::string>{"c0:3"});
    }
}

// ---------------------------------------------------------------- sessions

class Remote : public Loop {
protected:
    void SetUp() override {
        Loop::SetUp();
        configure();
        ae_drm_set_log_level(AE_LOG_DEBUG);
        ASSERT_EQ(ae_drm_add_remote_interface(0, "ssh", "Secure shell", "lo", "127.0.0.1", 2222), AE_SUCCESS);
        agent->responder = [this](const ae_web_request &r) { return respond(r); };
    }

    reply respond(const ae_web_request &r) {
        if (r.url == "http://tun/put") {
            if (hold_posts) return reply{};
            frame f = parse(std::string(r.body, r.body_length));
            if (hold_data && f.type == 1) return reply{};
            posts.push_back(f);
            if (!post_script.empty()) {
                const int s = post_script.front();
                post_script.pop_front();
                if (s == 0) return fail(AE_CONNECTION_RESET);
                return answer("", s);
            }
            return answer("");
        }
        if (r.url == "http://tun/get" || r.url == "http://tun/get2") {
            std::deque<reply> &bodies = r.url == "http://tun/get" ? get_bodies : get2_bodies;
            if (bodies.empty()) return reply{};
            ++gets_answered;
            reply rep = bodies.front();
            bodies.pop_front();
            return rep;
        }
        return answer(status_answer(0));
    }

    ae_drm_soap_command_status start(const std::string &attrs, int *rc = nullptr) {
        ae_drm_soap *reader = ae_drm_soap_new();
        const std::string doc = bundle(envelope("<RConnection.StartInterface " + attrs + "/>"));
        EXPECT_EQ(ae_drm_soap_parse(reader, doc.data(), doc.size()), 1);
        ae_drm_soap_command_status status{};
        const int r = ae_drm_remote_session_start(0, ae_drm_soap_get_first_method(reader), 0, &status);
        if (rc != nullptr) *rc = r;
        ae_drm_soap_destroy(reader);
        return status;
    }

    // A started session whose start frame was answered (the GET loop runs).
    void started() {
        ae_drm_soap_command_status st = start(kAttrs);
        ASSERT_EQ(st.code, 0u);
        pump();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].type, 2u);
        EXPECT_EQ(posts[0].command, 1u);
        EXPECT_EQ(posts[0].parameter, 1u);
        posts.clear();
    }

    void pump(int rounds = 5) {
        const ae_time_value zero{0, 0};
        for (int i = 0; i < rounds; ++i) ae_web_user_agent_run(agent, &zero);
    }

    // The server sends frames in the answer to the outstanding GET.
    void server_sends(const std::string &frames) {
        get_bodies.push_back(answer(frames));
        pump();
    }

    fake_connection &conn(size_t n) { return *agent->connections.at(n); }

    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const frame &f : posts)
            out.push_back(f.type == 1 ? "data " + std::to_string(f.channel) + " " + f.data
                                      : std::to_string(f.command) + "/" + std::to_string(f.parameter) +
                                            (f.channel ? " ch" + std::to_string(f.channel) : "") +
                                            (f.text.empty() ? "" : " " + f.text));
        return out;
    }

    static constexpr const char *kAttrs =
        "interfacename=\"ssh\" sessionid=\"S1\" puturl=\"http://tun/put\" geturl=\"http://tun/get\" timeout=\"20\"";
    std::vector<frame> posts;
    std::deque<int> post_script;
    std::deque<reply> get_bodies;
    std::deque<reply> get2_bodies;  // for a second session's GETs
    bool hold_data = false;
    bool hold_posts = false;  // every POST waits for its answer
    int gets_answered = 0;

    // Requests of a URL submitted and not yet answered.
    size_t in_flight(const std::string &url) {
        size_t n = 0;
        for (const ae_web_request *r : agent->pending)
            if (r->url == url) ++n;
        return n;
    }
};

TEST_F(Remote, StartParametersAndUrls) {
    ae_drm_soap_command_status st = start("interfacename=\"other\" sessionid=\"S\" puturl=\"http://a/p\" geturl=\"http://a/g\"");
    EXPECT_EQ(st.code, 0xc0000002u);
    EXPECT_STREQ(st.reason, "failed");
    int rc = 1;
    for (const char *bad : {"interfacename=\"ssh\" puturl=\"http://a/p\" geturl=\"http://a/g\"",
                            "interfacename=\"ssh\" sessionid=\"S\" puturl=\"ftp://a/p\" geturl=\"http://a/g\"",
                            "interfacename=\"ssh\" sessionid=\"S\" puturl=\"http://a/p\" geturl=\"http://a/g\" port=\"70000\""}) {
        start(bad, &rc);
        EXPECT_EQ(rc, 0) << bad;
    }
    EXPECT_EQ(ae_drm_remote_session_count(), 0u);
    // The scheme follows the connection, server and port replace host and port.
    st = start("applicationname=\"ssh\" sessionid=\"S\" puturl=\"https://a/p\" geturl=\"http://a:81/g\" "
               "server=\"tun\" port=\"8080\" sslport=\"9\"");
    EXPECT_EQ(st.code, 0u);
    ASSERT_EQ(agent->log.size(), 1u);
    EXPECT_EQ(agent->log[0].url, "http://tun:8080/p");
    EXPECT_EQ(logged("Remote session (id=S): started"), 1);
    EXPECT_EQ(logged("Remote session (id=S): postUrl=http://tun:8080/p, getUrl=http://tun:8080/g"), 1);
    // A second interface of the same name is refused.
    EXPECT_EQ(ae_drm_add_remote_interface(0, "ssh", "", "", "127.0.0.1", 1), AE_ALREADY_EXISTS);
}

// port="0" (or sslport="0") keeps the URL's own port; only a port above 65535 is refused.
TEST_F(Remote, PortZeroKeepsTheUrlsPort) {
    ae_drm_soap_command_status st = start("interfacename=\"ssh\" sessionid=\"Z\" puturl=\"http://a:81/p\" "
                                          "geturl=\"http://a/g\" port=\"0\"");
    EXPECT_EQ(st.code, 0u);
    ASSERT_EQ(agent->log.size(), 1u);
    EXPECT_EQ(agent->log[0].url, "http://a:81/p");
    EXPECT_EQ(logged("Remote session (id=Z): postUrl=http://a:81/p, getUrl=http://a/g"), 1);
}

TEST_F(Remote, PingStopAndChannels) {
    started();
    EXPECT_EQ(agent->log.back().url, "http://tun/get");
    server_sends(control(0, 3));
    EXPECT_EQ(commands(), std::vector<std::string>{"4/0"});
    posts.clear();

    // Channel 1 opens to the interface; a second open of it is refused and the first stays.
    server_sends(control(1, 5));
    ASSERT_EQ(agent->connections.size(), 1u);
    EXPECT_EQ(conn(0).host, "127.0.0.1");
    EXPECT_EQ(conn(0).port, 2222);
    conn(0).handler->connected(conn(0).owner);
    EXPECT_EQ(conn(0).read_max, 4095u);
    server_sends(control(1, 5));
    EXPECT_EQ(commands(), std::vector<std::string>{"7/11 ch1 Channel already in use"});
    EXPECT_EQ(ae_drm_remote_channel_count(), 1u);
    EXPECT_FALSE(conn(0).closed);
    posts.clear();

    // Bytes both ways.
    server_sends(ae_drm_remote_data_frame(1, "to peer", 7) + ae_drm_remote_data_frame(9, "lost", 4));
    EXPECT_EQ(conn(0).sent, "to peer");
    EXPECT_EQ(logged("Remote session (id=S1): channel not found during send: 9"), 1);
    conn(0).read_max = 0;
    conn(0).handler->received(conn(0).owner, "from peer", 9);
    pump();
    EXPECT_EQ(commands(), std::vector<std::string>{"data 1 from peer"});
    EXPECT_EQ(conn(0).read_max, 4095u);  // the next read once the POST ended
    posts.clear();

    // A closed port and a connect that fails later both report 7/2.
    agent->refuse_connects = 1;
    server_sends(control(2, 5));
    server_sends(control(3, 5));
    ASSERT_EQ(agent->connections.size(), 2u);
    conn(1).handler->error(conn(1).owner, AE_CONNECTION_REFUSED);
    pump();
    EXPECT_EQ(commands(), (std::vector<std::string>{"7/2 ch2 Socket connection failed", "7/2 ch3 Socket connection failed"}));
    EXPECT_EQ(ae_drm_remote_channel_count(), 1u);
    posts.clear();

    // The server stops the session: channels close, the agent posts 2, and the session goes once
    // no request is outstanding.
    server_sends(control(0, 2));
    EXPECT_TRUE(conn(0).closed);
    EXPECT_EQ(commands(), std::vector<std::string>{"2/1"});
    EXPECT_EQ(logged("Remote session (id=S1): stopped"), 1);
    EXPECT_EQ(ae_drm_remote_session_count(), 0u);
    EXPECT_EQ(ae_drm_remote_channel_count(), 0u);
}

TEST_F(Remote, PeerCloseAndServerCloseGiveSix) {
    started();
    server_sends(control(1, 5) + control(2, 5));
    conn(0).handler->connected(conn(0).owner);
    conn(1).handler->connected(conn(1).owner);
    conn(0).handler->closed(conn(0).owner);
    server_sends(control(2, 6));
    pump();
    EXPECT_EQ(commands(), (std::vector<std::string>{"6/0 ch1", "6/0 ch2"}));
    EXPECT_TRUE(conn(1).closed);
    EXPECT_EQ(ae_drm_remote_channel_count(), 0u);
    EXPECT_EQ(logged("channel disconnected: 1"), 1);
}

TEST_F(Remote, ThreeFailuresInARowStopTwoAndASuccessDoNot) {
    started();
    const std::string three_pings = control(0, 3) + control(0, 3) + control(0, 3);
    post_script = {0, 500, 200};
    server_sends(three_pings);
    EXPECT_EQ(ae_drm_remote_session_count(), 1u);
    EXPECT_EQ(logged("Remote session (id=S1): POST error:  "), 1);
    EXPECT_EQ(logged("Remote session (id=S1): POST status: 500"), 1);
    EXPECT_EQ(logged("Remote session (id=S1): stopped"), 0);
    post_script = {0, 0, 0};
    server_sends(three_pings);
    // The third failure in a row stops the session; it goes once its GET has ended too.
    EXPECT_EQ(logged("Remote session (id=S1): stopped"), 1);
    EXPECT_EQ(commands().back(), "2/1");
    EXPECT_EQ(ae_drm_remote_session_count(), 1u);
    server_sends("");
    EXPECT_EQ(ae_drm_remote_session_count(), 0u);
    posts.clear();

    // GET failures count the same way.
    drm_test::log_lines.clear();
    started();
    get_bodies = {answer("", 500), fail(AE_CONNECTION_RESET), answer(control(0, 3))};
    pump(10);
    EXPECT_EQ(ae_drm_remote_session_count(), 1u);
    get_bodies = {fail(AE_CONNECTION_RESET), answer("", 503), answer(words({1, 100, 1, 0}))};
    pump(10);
    EXPECT_EQ(logged("Remote session (id=S1): GET body ends inside a frame"), 1);
    EXPECT_EQ(logged("Remote session (id=S1): stopped"), 1);
}

TEST_F(Remote, QuietSessionPingsAfterTenSeconds) {
    started();
    ae_drm_remote_tick(ae_time_mono_now());
    advance(ae_time_value{9, 999999});
    ae_drm_remote_tick(ae_time_mono_now());
    pump();
    EXPECT_TRUE(posts.empty());
    advance(ae_time_value{0, 1});
    ae_drm_remote_tick(ae_time_mono_now());
    pump();
    EXPECT_EQ(commands(), std::vector<std::string>{"3/0"});
}

TEST_F(Remote, ControlPostEndingDuringADataPostSendsEachByteOnceInOrder) {
    started();
    server_sends(control(1, 5));
    conn(0).handler->connected(conn(0).owner);
    hold_data = true;
    conn(0).handler->received(conn(0).owner, "abc", 3);
    pump();
    // While the data POST is held, a ping's reply is posted and answered, and more bytes come.
    server_sends(control(0, 3));
    conn(0).handler->received(conn(0).owner, "def", 3);
    pump();
    EXPECT_EQ(commands(), std::vector<std::string>{"4/0"});
    hold_data = false;
    pump(10);
    EXPECT_EQ(commands(), (std::vector<std::string>{"4/0", "data 1 abc", "data 1 def"}));
}

// A server that floods a session with control frames and opens: at most four POSTs are in flight,
// any number of pings wait as one reply, opens beyond 64 channels are answered 7/2 without a
// connection, and status frames beyond the queue are dropped and counted. Everything that waited
// goes out once the POSTs are answered.
TEST_F(Remote, FloodsOfControlFramesAndOpensAreBounded) {
    started();
    hold_posts = true;
    std::string pings;
    for (int i = 0; i < 1000; ++i) pings += control(0, 3);
    server_sends(pings);
    EXPECT_EQ(in_flight("http://tun/put"), AE_DRM_REMOTE_MAX_POSTS);

    std::string opens;
    for (uint32_t n = 1; n <= 200; ++n) opens += control(n, 5);
    server_sends(opens);
    EXPECT_EQ(agent->connections.size(), AE_DRM_REMOTE_MAX_CHANNELS);
    EXPECT_EQ(ae_drm_remote_channel_count(), AE_DRM_REMOTE_MAX_CHANNELS);
    EXPECT_EQ(ae_drm_remote_opens_refused(), 200u - AE_DRM_REMOTE_MAX_CHANNELS);
    EXPECT_EQ(ae_drm_remote_controls_dropped(), 200u - AE_DRM_REMOTE_MAX_CHANNELS - AE_DRM_REMOTE_MAX_CONTROLS);
    // 72 drops: the first five logged as they stand, the rest left out (a summary counts them
    // once the minute is up).
    EXPECT_EQ(logged("Remote session (id=S1): control frame dropped, too many waiting"), 5);
    EXPECT_EQ(logged("Remote session (id=S1): channel 69 refused, 64 open"), 1);
    EXPECT_EQ(logged("Remote session (id=S1): channel 70 refused"), 0);
    EXPECT_EQ(logged(" times)"), 0);
    EXPECT_EQ(in_flight("http://tun/put"), AE_DRM_REMOTE_MAX_POSTS);

    hold_posts = false;
    pump(40);
    EXPECT_EQ(in_flight("http://tun/put"), 0u);
    size_t replies = 0, refused = 0;
    for (const std::string &c : commands()) {
        replies += c == "4/0";
        refused += c.rfind("7/2 ch", 0) == 0 && c.find("Socket connection failed") != std::string::npos;
    }
    EXPECT_EQ(replies, AE_DRM_REMOTE_MAX_POSTS + 1);
    EXPECT_EQ(refused, AE_DRM_REMOTE_MAX_CONTROLS);
    // The session goes on: the next ping is answered.
    posts.clear();
    server_sends(control(0, 3));
    EXPECT_EQ(commands(), std::vector<std::string>{"4/0"});

    // Every channel's connect fails: each is reported 7/2; 64 errors make 5 log lines.
    for (size_t n = 0; n < agent->connections.size(); ++n)
        conn(n).handler->error(conn(n).owner, AE_CONNECTION_REFUSED);
    pump(40);
    EXPECT_EQ(logged("Remote connection error"), 5);
    EXPECT_EQ(logged("Remote connection error: Connection refused"), 5);
    EXPECT_EQ(logged(" times)"), 0);
    EXPECT_EQ(ae_drm_remote_channel_count(), 0u);
}

// The server's bytes for a channel wait in its connection; while more than 256 KiB are unwritten
// the session's next GET waits, and it goes out once they drained (or the channel closed).
TEST_F(Remote, NextGetWaitsWhileAChannelHoldsTooManyBytes) {
    started();
    server_sends(control(1, 5) + control(2, 5));
    conn(0).handler->connected(conn(0).owner);
    conn(1).handler->connected(conn(1).owner);
    EXPECT_EQ(in_flight("http://tun/get"), 1u);
    const std::string big(AE_DRM_REMOTE_MAX_UNWRITTEN + 1, 'b');
    server_sends(ae_drm_remote_data_frame(1, big.data(), big.size()));
    EXPECT_EQ(conn(0).sent, big);
    EXPECT_EQ(in_flight("http://tun/get"), 0u);
    conn(0).handler->sent(conn(0).owner, 1);  // down to the limit: the GET goes
    EXPECT_EQ(in_flight("http://tun/get"), 1u);
    conn(0).handler->sent(conn(0).owner, big.size() - 1);

    // Again; this time the channel closes with its bytes unwritten.
    server_sends(ae_drm_remote_data_frame(2, big.data(), big.size()) + ae_drm_remote_data_frame(1, "x", 1));
    EXPECT_EQ(in_flight("http://tun/get"), 0u);
    server_sends(std::string());  // nothing is asked for: the answer stays unused
    EXPECT_EQ(in_flight("http://tun/get"), 0u);
    get_bodies.clear();
    conn(1).handler->closed(conn(1).owner);
    EXPECT_EQ(in_flight("http://tun/get"), 1u);
}

// The server's bytes count across sessions: while the channels of any session hold more than
// 256 KiB unwritten, every session's next GET waits; a GET body that would take what is held
// (unwritten bytes and twice the bodies being received, for the copy their frames make) past
// the engine's figure is refused and the GET fails.
TEST_F(Remote, TunnelBytesCountAcrossSessions) {
    started();
    ASSERT_EQ(start("interfacename=\"ssh\" sessionid=\"S2\" puturl=\"http://tun/put\" geturl=\"http://tun/get2\"").code,
              0u);
    pump();
    ASSERT_EQ(in_flight("http://tun/get2"), 1u);
    server_sends(control(1, 5));
    conn(0).handler->connected(conn(0).owner);
    const std::string big(AE_DRM_REMOTE_MAX_UNWRITTEN + 1, 'b');
    server_sends(ae_drm_remote_data_frame(1, big.data(), big.size()));
    EXPECT_EQ(in_flight("http://tun/get"), 0u);
    EXPECT_EQ(ae_drm_remote_held(), big.size());
    // S2 has no channel of its own; its next GET waits all the same.
    get2_bodies.push_back(answer(control(0, 3)));
    pump();
    EXPECT_EQ(in_flight("http://tun/get2"), 0u);
    conn(0).handler->sent(conn(0).owner, 1);
    EXPECT_EQ(in_flight("http://tun/get"), 1u);
    EXPECT_EQ(in_flight("http://tun/get2"), 1u);

    // A body that fits alone does not fit beside the 256 KiB the channel still holds.
    const std::string huge(AE_DRM_MAX_HELD_BYTES / 2 - 64 * 1024, 'h');
    const std::string body = ae_drm_remote_data_frame(9, huge.data(), huge.size());
    get2_bodies.push_back(answer(body));
    pump(1);
    EXPECT_EQ(ae_drm_remote_bodies_refused(), 1u);
    EXPECT_EQ(logged("Remote session (id=S2): GET body refused at"), 1);
    EXPECT_EQ(logged("Remote session (id=S2): GET error"), 1);
    EXPECT_EQ(ae_drm_remote_held(), big.size() - 1);
    EXPECT_EQ(in_flight("http://tun/get2"), 1u);
    // Once the channel has written its bytes the same body is taken (and freed after its walk).
    conn(0).handler->sent(conn(0).owner, big.size() - 1);
    EXPECT_EQ(ae_drm_remote_held(), 0u);
    get2_bodies.push_back(answer(body));
    pump(1);
    EXPECT_EQ(ae_drm_remote_bodies_refused(), 1u);
    EXPECT_EQ(logged("Remote session (id=S2): channel not found during send: 9"), 1);
    EXPECT_EQ(ae_drm_remote_held(), 0u);
    EXPECT_EQ(ae_drm_remote_session_count(), 2u);
}

TEST_F(Remote, InterfacesAreAnnouncedOnceAtTheFirstTick) {
    ASSERT_EQ(ae_drm_add_remote_interface(0, "web", "Web <ui>", "lo", "localhost", 8443), AE_SUCCESS);
    ae_drm_remote_tick(ae_time_mono_now());
    ae_drm_remote_tick(ae_time_mono_now());
    std::vector<std::string> dapp;
    for (const std::string &t : queued_texts())
        if (t.rfind("<Dapp", 0) == 0) dapp.push_back(t);
    EXPECT_EQ(dapp, std::vector<std::string>{"<Dapp><Ap n=\"ssh\" de=\"Secure shell\" lo=\"lo\" co=\"C2222\"/>"
                                             "<Ap n=\"web\" de=\"Web &lt;ui&gt;\" lo=\"lo\" co=\"C8443\"/></Dapp>"});
}

}  // namespace
