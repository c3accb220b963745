// Remote sessions: interfaces, sessions, channels, the POST/GET loop and the frames.
//
// Bytes of a channel travel in turns: a read of at most 4095 bytes from the TCP peer, one data
// POST carrying every unsent byte of the channel, and the next read only once that POST ended.
// A channel has at most one data POST in flight; its success drops exactly the bytes it carried,
// its failure leaves them for the next POST. Control frames (pings, replies, closes, statuses)
// go out at once and leave the channels' bytes alone. Three failed requests in a row stop the
// session.
#include "skmd/drm/ae_remote.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "skmd/drm/ae_element.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_log.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_pages.h"
#include "skmd/drm/ae_queue.h"
#include "skmd/drm/ae_soap.h"
#include "skmd/drm/ae_time.h"
#include "skmd/drm/ae_url.h"
#include "skmd/drm/ae_web_agent.h"

namespace {

constexpr uint32_t kCat = AE_LOG_CATEGORY_REMOTE;
constexpr uint32_t kNetCat = AE_LOG_CATEGORY_NETWORK | AE_LOG_CATEGORY_REMOTE;
constexpr size_t kReadMax = 4095;
constexpr int64_t kDefaultTimeout = 30;
constexpr int64_t kKeepAlive = 10;
constexpr int kMaxFailures = 3;
constexpr size_t kMaxGetBody = 16 * 1024 * 1024;
constexpr size_t kBodyStep = 1024 * 1024;  // a GET body grows by at most this much beyond its need
constexpr uint32_t kDappPriority = 1;

enum : int32_t { CH_NEW = 0, CH_CONNECTING = 1, CH_CONNECTED = 2, CH_CLOSED = 3 };
enum : int32_t { SESSION_STARTED = 1, SESSION_STOPPED = 2 };

struct ae_drm_remote_interface {
    int32_t device_id;
    std::string name, description, lo, host;
    uint16_t port;
};

struct ae_drm_remote_session {
    int32_t device_id = 0;
    std::string host;
    uint16_t port = 0;
    std::string id;
    ae_time_value timeout{kDefaultTimeout, 0};
    std::string post_url, get_url;
    int32_t state = SESSION_STARTED;
    int failures = 0;
    int outstanding = 0;
    bool get_loop = false;
    ae_time_value last_post{0, 0};
    int posts = 0;                      // POSTs in flight
    std::deque<std::string> controls;   // control frames waiting for a free POST
    bool ping_reply = false;            // one reply stands for every ping since the last one went
    bool get_held = false;              // the next GET waits until the channels have drained
    uint64_t connection_errors = 0;     // failed channel connections
};

struct ae_drm_remote_channel {
    ae_drm_remote_session *s = nullptr;
    int32_t number = -1;
    int32_t state = CH_NEW;
    ae_web_connection *conn = nullptr;
    size_t unwritten = 0;  // bytes from the server handed to the connection and not yet written
    std::string input;     // from the TCP peer, for the server
    bool posting = false;  // a data POST of this channel is in flight
    size_t in_flight = 0;  // the bytes it carries
    int32_t status_code = 0;
    const char *status_text = nullptr;
    bool pending = false;  // a notice waits for a free POST
};

// The server's tunnel bytes held across every session: what the channels' connections have not
// written yet, and the memory of the GET bodies being received, counted twice (the copy their
// frames make in the connections is counted ahead).
size_t held_unwritten = 0;
size_t held_bodies = 0;

size_t held_total() { return held_unwritten + held_bodies; }

struct ae_drm_remote_transaction {
    ae_web_request request;
    ae_drm_remote_session *s = nullptr;
    ae_drm_remote_channel *c = nullptr;
    std::string frame;
    ae_pages response;   // the GET body as received
    size_t length = 0;
    size_t counted = 0;  // twice the response's memory, in held_bodies
    size_t bytes = 0;

    ae_drm_remote_transaction() = default;
    ae_drm_remote_transaction(const ae_drm_remote_transaction &) = delete;
    ae_drm_remote_transaction &operator=(const ae_drm_remote_transaction &) = delete;
    ~ae_drm_remote_transaction() { held_bodies -= counted; }
};

struct remote_state {
    std::vector<std::unique_ptr<ae_drm_remote_interface>> interfaces;
    std::vector<std::unique_ptr<ae_drm_remote_session>> sessions;
    std::vector<std::unique_ptr<ae_drm_remote_channel>> channels;
    std::vector<std::unique_ptr<ae_drm_remote_transaction>> transactions;
    bool announced = false;
    uint64_t controls_dropped = 0;
    uint64_t opens_refused = 0;
    uint64_t starts_refused = 0;
    uint64_t bodies_refused = 0;
    // The limits of the lines above and of failed channel connections.
    struct {
        kvx_log_limit controls_dropped, opens_refused, starts_refused, connection_errors, bodies_refused;
    } logs;
};

remote_state remote;

using session = ae_drm_remote_session;
using channel = ae_drm_remote_channel;
using transaction = ae_drm_remote_transaction;

ae_web_user_agent *agent() { return ae_drm_engine_state().user_agent; }

bool alive(const session *s) {
    for (auto &p : remote.sessions)
        if (p.get() == s) return true;
    return false;
}

bool alive(const channel *c) {
    for (auto &p : remote.channels)
        if (p.get() == c) return true;
    return false;
}

channel *find_channel(const session *s, uint32_t number) {
    for (auto &c : remote.channels)
        if (c->s == s && static_cast<uint32_t>(c->number) == number) return c.get();
    return nullptr;
}

std::vector<channel *> channels_of(const session *s) {
    std::vector<channel *> out;
    for (auto &c : remote.channels)
        if (c->s == s) out.push_back(c.get());
    return out;
}

size_t channel_count(const session *s) {
    size_t n = 0;
    for (auto &c : remote.channels)
        if (c->s == s) ++n;
    return n;
}

// The channels of all sessions hold more than the limit of the server's bytes unwritten.
bool backed_up() { return held_unwritten > AE_DRM_REMOTE_MAX_UNWRITTEN; }

void ae_drm_remote_get_frames(session *s);

// The GETs held back for full channels go out once the channels have drained below the limit.
void resume_gets() {
    if (backed_up()) return;
    std::vector<session *> held;
    for (auto &s : remote.sessions)
        if (s->get_held && s->state == SESSION_STARTED) held.push_back(s.get());
    for (session *s : held) {
        if (!alive(s) || !s->get_held) continue;
        s->get_held = false;
        ae_drm_remote_get_frames(s);
    }
}

// Closes the connection; the bytes it had not written go with it.
void let_go(channel *c) {
    ae_web_user_agent *a = agent();
    if (c->conn != nullptr && a != nullptr && a->ops->close != nullptr) a->ops->close(a, c->conn);
    c->conn = nullptr;
    held_unwritten -= std::min(c->unwritten, held_unwritten);
    c->unwritten = 0;
}

void remove_channel(channel *c) {
    let_go(c);
    for (auto it = remote.channels.begin(); it != remote.channels.end(); ++it) {
        if (it->get() == c) {
            remote.channels.erase(it);
            break;
        }
    }
    resume_gets();
}

// Frees a stopped session once no request of it is outstanding.
void ae_drm_remote_session_release(session *s) {
    if (s->state != SESSION_STOPPED || s->outstanding > 0) return;
    for (channel *c : channels_of(s)) remove_channel(c);
    for (auto it = remote.sessions.begin(); it != remote.sessions.end(); ++it) {
        if (it->get() == s) {
            remote.sessions.erase(it);
            return;
        }
    }
}

std::unique_ptr<transaction> take(transaction *t) {
    for (auto it = remote.transactions.begin(); it != remote.transactions.end(); ++it) {
        if (it->get() == t) {
            std::unique_ptr<transaction> own = std::move(*it);
            remote.transactions.erase(it);
            return own;
        }
    }
    return nullptr;
}

void put_le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t get_le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void pad(std::string &frame) {
    while (frame.size() % 8 != 0) frame += '\0';
}

// ---------------------------------------------------------------- requests

void ae_drm_remote_post_on_error(ae_web_request *r, int32_t result);
void ae_drm_remote_post_on_completed(ae_web_request *r, int32_t status);
void ae_drm_remote_get_on_error(ae_web_request *r, int32_t result);
bool get_on_entity(ae_web_request *r, const char *data, size_t length);
void ae_drm_remote_get_on_completed(ae_web_request *r, int32_t status);

constexpr ae_web_request_handler post_handler = {ae_drm_remote_post_on_error, nullptr, nullptr,
                                                 ae_drm_remote_post_on_completed};
constexpr ae_web_request_handler get_handler = {ae_drm_remote_get_on_error, nullptr, get_on_entity,
                                                ae_drm_remote_get_on_completed};

// Submits a request of the session; false when it could not be made or taken.
bool submit(session *s, std::unique_ptr<transaction> t, const char *method, const std::string &url,
            const ae_web_request_handler *handler) {
    ae_web_user_agent *a = agent();
    if (a == nullptr) return false;
    transaction *raw = t.get();
    raw->s = s;
    raw->request.method = method;
    raw->request.url = url;
    raw->request.timeout = s->timeout;
    raw->request.persistent = 1;
    raw->request.handler = handler;
    raw->request.user_data = raw;
    if (!raw->frame.empty()) {
        raw->request.body = raw->frame.data();
        raw->request.body_length = raw->frame.size();
    }
    try {
        remote.transactions.push_back(std::move(t));
    } catch (const std::bad_alloc &) {
        return false;
    }
    ae_web_request *list[] = {&raw->request};
    if (ae_web_user_agent_submit(a, list, 1) != AE_SUCCESS) {
        take(raw);
        return false;
    }
    ++s->outstanding;
    return true;
}

// POSTs one frame; a data frame names its channel and the bytes it carries. The caller has made
// sure that the session has a POST free.
bool ae_drm_remote_post_frame(session *s, std::string frame, channel *c = nullptr, size_t bytes = 0) {
    std::unique_ptr<transaction> t(new (std::nothrow) transaction);
    if (!t) return false;
    t->frame = std::move(frame);
    t->c = c;
    t->bytes = bytes;
    if (!submit(s, std::move(t), "POST", s->post_url, &post_handler)) return false;
    ++s->posts;
    s->last_post = ae_time_mono_now();
    if (c != nullptr) {
        c->posting = true;
        c->in_flight = bytes;
    }
    return true;
}

bool post_free(const session *s) { return s->posts < static_cast<int>(AE_DRM_REMOTE_MAX_POSTS); }

// Posts the control frames that wait, oldest first, then the ping reply, while POSTs are free.
void flush_controls(session *s) {
    while (post_free(s)) {
        if (!s->controls.empty()) {
            std::string frame = std::move(s->controls.front());
            s->controls.pop_front();
            ae_drm_remote_post_frame(s, std::move(frame));
        } else if (s->ping_reply) {
            s->ping_reply = false;
            try {
                ae_drm_remote_post_frame(s, ae_drm_remote_control_frame(0, AE_REMOTE_PING_REPLY, 0, nullptr));
            } catch (const std::bad_alloc &) {
            }
        } else {
            return;
        }
    }
}

// A control frame goes out at once while the session has a POST free, else waits in the
// session's queue; one that finds the queue full is dropped and counted.
void post_control(session *s, uint32_t channel_number, uint32_t command, uint32_t parameter,
                  const char *text = nullptr) {
    try {
        std::string frame = ae_drm_remote_control_frame(channel_number, command, parameter, text);
        if (s->controls.empty() && post_free(s)) {
            ae_drm_remote_post_frame(s, std::move(frame));
            return;
        }
        if (s->controls.size() < AE_DRM_REMOTE_MAX_CONTROLS) {
            s->controls.push_back(std::move(frame));
            return;
        }
    } catch (const std::bad_alloc &) {
    }
    ++remote.controls_dropped;
    AE_LOG_LIMITED(remote.logs.controls_dropped, AE_LOG_ERROR, kCat,
                   "Remote session (id=%s): control frame dropped, too many waiting", s->id.c_str());
}

void ae_drm_remote_get_frames(session *s) {
    std::unique_ptr<transaction> t(new (std::nothrow) transaction);
    if (t) submit(s, std::move(t), "GET", s->get_url, &get_handler);
}

// ---------------------------------------------------------------- channels

void ae_drm_remote_channel_receive(channel *c) {
    ae_web_user_agent *a = agent();
    if (c->conn != nullptr && a != nullptr && a->ops->receive != nullptr) a->ops->receive(a, c->conn, kReadMax);
}

// Sends the channel's unsent bytes, closes it or reports its status, as its state asks; waits
// while the channel's data POST is in flight or the session has no POST free.
void ae_drm_remote_channel_notify(channel *c) {
    session *s = c->s;
    if (c->posting || !post_free(s)) {
        c->pending = true;
        return;
    }
    c->pending = false;
    if (s->state != SESSION_STARTED) return;
    if (!c->input.empty()) {
        try {
            ae_drm_remote_post_frame(
                s, ae_drm_remote_data_frame(static_cast<uint32_t>(c->number), c->input.data(), c->input.size()), c,
                c->input.size());
        } catch (const std::bad_alloc &) {
        }
        return;
    }
    if (c->status_code != 0) {
        post_control(s, static_cast<uint32_t>(c->number), AE_REMOTE_STATUS, static_cast<uint32_t>(c->status_code),
                     c->status_text);
        remove_channel(c);
    } else if (c->state == CH_CLOSED) {
        post_control(s, static_cast<uint32_t>(c->number), AE_REMOTE_CLOSE, 0);
        ae_log_ex(AE_LOG_DEBUG, kCat, "Remote session (id=%s): channel disconnected: %d", s->id.c_str(), c->number);
        remove_channel(c);
    }
}

void notify_all(session *s) {
    for (channel *c : channels_of(s))
        if (alive(c)) ae_drm_remote_channel_notify(c);
}

void ae_drm_remote_channel_close(channel *c) {
    c->state = CH_CLOSED;
    let_go(c);
    resume_gets();
    ae_drm_remote_channel_notify(c);
}

void on_connected(void *owner) {
    auto *c = static_cast<channel *>(owner);
    if (c->state != CH_CONNECTING) return;
    c->state = CH_CONNECTED;
    c->input.clear();
    ae_drm_remote_channel_receive(c);
}

void on_closed(void *owner) { ae_drm_remote_channel_close(static_cast<channel *>(owner)); }

void on_received(void *owner, const char *data, size_t length) {
    auto *c = static_cast<channel *>(owner);
    try {
        c->input.append(data, length);
    } catch (const std::bad_alloc &) {
        ae_drm_remote_channel_close(c);
        return;
    }
    ae_drm_remote_channel_notify(c);
}

void on_sent(void *owner, size_t count) {
    auto *c = static_cast<channel *>(owner);
    const size_t n = std::min(count, c->unwritten);
    c->unwritten -= n;
    held_unwritten -= std::min(n, held_unwritten);
    resume_gets();
}

void on_connection_error(void *owner, int32_t result) {
    auto *c = static_cast<channel *>(owner);
    const bool connecting = c->state == CH_CONNECTING;
    let_go(c);
    const char *text = ae_get_error_string(result);
    // A server that opens channel after channel to a dead port cannot flood the log.
    ++c->s->connection_errors;
    AE_LOG_LIMITED(remote.logs.connection_errors, AE_LOG_ERROR, kCat, "Remote connection error: %s",
                   text != nullptr ? text : "unknown error");
    if (connecting) {
        c->status_code = AE_REMOTE_STATUS_CONNECT_FAILED;
        c->status_text = "Socket connection failed";
    }
    c->state = CH_CLOSED;
    resume_gets();
    ae_drm_remote_channel_notify(c);
}

constexpr ae_web_connection_handler connection_handler = {on_connected, on_closed, on_received, on_sent,
                                                          on_connection_error};

// Starts the channel's plain TCP connection to the interface; false when it fails at once.
bool ae_drm_remote_channel_open(channel *c) {
    ae_web_user_agent *a = agent();
    if (a != nullptr && a->ops->connect != nullptr)
        c->conn = a->ops->connect(a, c->s->host.c_str(), c->s->port, &connection_handler, c);
    if (c->conn == nullptr) return false;
    c->state = CH_CONNECTING;
    return true;
}

void ae_drm_remote_channel_connect(session *s, uint32_t number) {
    if (find_channel(s, number) != nullptr) {
        post_control(s, number, AE_REMOTE_STATUS, AE_REMOTE_STATUS_IN_USE, "Channel already in use");
        return;
    }
    // A session's channels are capped: each holds a descriptor.
    if (channel_count(s) >= AE_DRM_REMOTE_MAX_CHANNELS) {
        ++remote.opens_refused;
        AE_LOG_LIMITED(remote.logs.opens_refused, AE_LOG_ERROR, kCat, "Remote session (id=%s): channel %d refused, %zu open",
                       s->id.c_str(), static_cast<int>(number), AE_DRM_REMOTE_MAX_CHANNELS);
        post_control(s, number, AE_REMOTE_STATUS, AE_REMOTE_STATUS_CONNECT_FAILED, "Socket connection failed");
        return;
    }
    std::unique_ptr<channel> c(new (std::nothrow) channel);
    if (!c) return;
    c->s = s;
    c->number = static_cast<int32_t>(number);
    if (!ae_drm_remote_channel_open(c.get())) {
        post_control(s, number, AE_REMOTE_STATUS, AE_REMOTE_STATUS_CONNECT_FAILED, "Socket connection failed");
        return;
    }
    try {
        remote.channels.push_back(std::move(c));
    } catch (const std::bad_alloc &) {
        let_go(c.get());
        return;
    }
    ae_log_ex(AE_LOG_DEBUG, kCat, "Remote session (id=%s): connecting channel: %d (%s:%d)", s->id.c_str(),
              static_cast<int>(number), s->host.c_str(), static_cast<int>(s->port));
}

// The server's bytes for a channel go straight to its connection, which holds them until they
// are written; the session's next GET waits while they are too many (see get_ended).
void ae_drm_remote_channel_deliver(session *s, uint32_t number, const char *data, size_t length) {
    channel *c = find_channel(s, number);
    if (c == nullptr) {
        ae_log_ex(AE_LOG_DEBUG, kCat, "Remote session (id=%s): channel not found during send: %d", s->id.c_str(),
                  static_cast<int>(number));
        return;
    }
    if (c->state == CH_CLOSED || length == 0) return;
    ae_web_user_agent *a = agent();
    if (c->conn == nullptr || a == nullptr || a->ops->send == nullptr ||
        a->ops->send(a, c->conn, data, length) != AE_SUCCESS) {
        ae_drm_remote_channel_close(c);
        return;
    }
    c->unwritten += length;
    held_unwritten += length;
}

// ---------------------------------------------------------------- sessions

void ae_drm_remote_session_stop(session *s) {
    if (s->state == SESSION_STOPPED) return;
    s->state = SESSION_STOPPED;
    s->get_held = false;
    s->controls.clear();
    s->ping_reply = false;
    for (channel *c : channels_of(s)) {
        c->state = CH_CLOSED;
        let_go(c);
    }
    post_control(s, 0, AE_REMOTE_STOP, 1);
    ae_log_ex(AE_LOG_INFO, kCat, "Remote session (id=%s): stopped", s->id.c_str());
}

void ae_drm_remote_on_control(session *s, uint32_t number, uint32_t command) {
    switch (command) {
    case AE_REMOTE_STOP: ae_drm_remote_session_stop(s); break;
    case AE_REMOTE_PING:
        s->ping_reply = true;
        flush_controls(s);
        break;
    case AE_REMOTE_OPEN: ae_drm_remote_channel_connect(s, number); break;
    case AE_REMOTE_CLOSE:
        if (channel *c = find_channel(s, number)) ae_drm_remote_channel_close(c);
        break;
    default: break;
    }
}

void failed(session *s) {
    if (++s->failures >= kMaxFailures) ae_drm_remote_session_stop(s);
}

void post_ended(transaction *t, bool success) {
    session *s = t->s;
    channel *c = t->c;
    --s->outstanding;
    --s->posts;
    if (c != nullptr && alive(c)) {
        c->posting = false;
        c->in_flight = 0;
        if (success) c->input.erase(0, std::min(t->bytes, c->input.size()));
    } else {
        c = nullptr;
    }
    if (success) {
        s->failures = 0;
    } else {
        failed(s);
    }
    if (s->state == SESSION_STARTED) {
        if (success && !s->get_loop) {
            s->get_loop = true;
            ae_drm_remote_get_frames(s);
        }
        if (c != nullptr && c->state == CH_CONNECTED) ae_drm_remote_channel_receive(c);
    }
    // Control frames first, then the channels' notices, while POSTs are free.
    flush_controls(s);
    if (s->state == SESSION_STARTED) notify_all(s);
    ae_drm_remote_session_release(s);
}

void ae_drm_remote_post_on_error(ae_web_request *r, int32_t result) {
    std::unique_ptr<transaction> t = take(static_cast<transaction *>(r->user_data));
    const char *text = ae_get_error_string(result);
    ae_log_ex(AE_LOG_ERROR, kNetCat, "Remote session (id=%s): POST error:  %s", t->s->id.c_str(),
              text != nullptr ? text : "unknown error");
    post_ended(t.get(), false);
}

void ae_drm_remote_post_on_completed(ae_web_request *r, int32_t status) {
    std::unique_ptr<transaction> t = take(static_cast<transaction *>(r->user_data));
    if (status != 200)
        ae_log_ex(AE_LOG_ERROR, kNetCat, "Remote session (id=%s): POST status: %d", t->s->id.c_str(),
                  static_cast<int>(status));
    post_ended(t.get(), status == 200);
}

// The next GET, unless the channels' connections (of any session) still hold too many of the
// server's bytes: then it waits until they have been written (or their channels have gone).
void get_ended(session *s) {
    if (s->state == SESSION_STARTED) {
        if (backed_up())
            s->get_held = true;
        else
            ae_drm_remote_get_frames(s);
    }
    ae_drm_remote_session_release(s);
}

void ae_drm_remote_get_on_error(ae_web_request *r, int32_t result) {
    std::unique_ptr<transaction> t = take(static_cast<transaction *>(r->user_data));
    session *s = t->s;
    --s->outstanding;
    const char *text = ae_get_error_string(result);
    ae_log_ex(AE_LOG_ERROR, kNetCat, "Remote session (id=%s): GET error: %s", s->id.c_str(),
              text != nullptr ? text : "unknown error");
    failed(s);
    get_ended(s);
}

// A GET body is taken whole, at most 16 MiB, and only while the tunnel bytes held across all
// sessions, beside what the pre-empted packages keep, stay within the engine's figure; it grows
// (its pages moved, never copied) by at most 1 MiB beyond what it needs, and its memory counts at
// once, twice: its frames are copied into their channels' connections before it is freed.
bool get_on_entity(ae_web_request *r, const char *data, size_t length) {
    auto *t = static_cast<transaction *>(r->user_data);
    const size_t need = t->length + length;
    if (need > t->response.capacity()) {
        const size_t want = std::min(kMaxGetBody, need + std::min(t->response.capacity(), kBodyStep));
        const size_t others = held_total() + ae_drm_packages_preempted_bytes();
        if (need > kMaxGetBody || others > AE_DRM_MAX_HELD_BYTES ||
            2 * want - t->counted > AE_DRM_MAX_HELD_BYTES - others) {
            ++remote.bodies_refused;
            AE_LOG_LIMITED(remote.logs.bodies_refused, AE_LOG_ERROR, kNetCat,
                           "Remote session (id=%s): GET body refused at %zu bytes, %zu tunnel bytes held",
                           t->s->id.c_str(), need, held_total());
            return false;
        }
        if (!t->response.resize(want)) return false;
        held_bodies += 2 * t->response.capacity() - t->counted;
        t->counted = 2 * t->response.capacity();
    }
    memcpy(t->response.data() + t->length, data, length);
    t->length = need;
    return true;
}

void ae_drm_remote_get_on_completed(ae_web_request *r, int32_t status) {
    std::unique_ptr<transaction> t = take(static_cast<transaction *>(r->user_data));
    session *s = t->s;
    --s->outstanding;
    if (status != 200) {
        ae_log_ex(AE_LOG_ERROR, kNetCat, "Remote session (id=%s): GET status: %d", s->id.c_str(),
                  static_cast<int>(status));
        failed(s);
        get_ended(s);
        return;
    }
    bool whole = true;
    if (s->state == SESSION_STARTED) {
        ae_drm_remote_frame_sink sink;
        sink.data = [s](uint32_t number, const char *data, size_t length) {
            if (s->state == SESSION_STARTED) ae_drm_remote_channel_deliver(s, number, data, length);
        };
        sink.control = [s](uint32_t number, uint32_t command, uint32_t) {
            if (s->state == SESSION_STARTED) ae_drm_remote_on_control(s, number, command);
        };
        whole = ae_drm_remote_walk(t->response.data(), t->length, sink);
    }
    // The body is used: its memory goes before the next GET can bring another.
    t.reset();
    if (whole) {
        s->failures = 0;
    } else {
        // A frame running past the body ends it as a failed GET.
        ae_log_ex(AE_LOG_ERROR, kNetCat, "Remote session (id=%s): GET body ends inside a frame", s->id.c_str());
        failed(s);
    }
    get_ended(s);
}

// The session URL from an attribute: the command's scheme, the "server" host and the port
// attribute when given and not 0. False when it does not parse or the port is above 65535.
bool ae_drm_remote_make_url(ae_drm_soap_method *m, const char *attribute, int secure, std::string &out) {
    const char *text = ae_drm_soap_get_attribute_value_by_name(m, attribute);
    ae_url url;
    if (text == nullptr || !ae_url_parse(text, url)) return false;
    url.secure = secure != 0;
    if (const char *server = ae_drm_soap_get_attribute_value_by_name(m, "server")) url.host = server;
    if (const char *port = ae_drm_soap_get_attribute_value_by_name(m, secure ? "sslport" : "port")) {
        int64_t v = 0;
        if (!ae_drm_parse_count(port, v) || v > 65535) return false;
        if (v != 0) url.port = static_cast<uint16_t>(v);
    }
    ae_url check;
    out = ae_url_format(url, true);
    return !out.empty() && ae_url_parse(out, check);
}

std::string for_log(const std::string &url) {
    ae_url parsed;
    return ae_url_parse(url, parsed) ? ae_url_format(parsed, false) : std::string("(bad URL)");
}

void announce() {
    ae_drm_engine &engine = ae_drm_engine_state();
    if (engine.queue == nullptr || remote.interfaces.empty()) return;
    for (auto &server : engine.servers) {
        if (!server) continue;
        size_t i = 0;
        while (i < remote.interfaces.size()) {
            const int32_t device = remote.interfaces[i]->device_id;
            ae_xml_element_ptr dapp(ae_drm_element_applications());
            bool ok = static_cast<bool>(dapp);
            for (; i < remote.interfaces.size() && remote.interfaces[i]->device_id == device; ++i) {
                const ae_drm_remote_interface &f = *remote.interfaces[i];
                ae_xml_element *ap = ae_drm_element_application(f.name.c_str(), f.description.c_str(), f.lo.c_str(),
                                                                f.port);
                if (ap == nullptr || !ok || !ae_xml_element_append(dapp.get(), ap)) {
                    if (ap != nullptr) ae_xml_node_free(ap);
                    ok = false;
                }
            }
            if (!ok) continue;
            ae_text text = ae_drm_element_to_text(dapp.get());
            if (text)
                ae_drm_queue_add(engine.queue, AE_DRM_QUEUE_ITEM_OTHER, device, server->id, std::move(text),
                                 kDappPriority);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- frames

std::string ae_drm_remote_data_frame(uint32_t channel_number, const char *data, size_t length) {
    std::string f;
    f.reserve(16 + length + 8);
    put_le32(f, AE_REMOTE_FRAME_DATA);
    put_le32(f, static_cast<uint32_t>(length));
    put_le32(f, channel_number);
    put_le32(f, 0);
    f.append(data, length);
    pad(f);
    return f;
}

std::string ae_drm_remote_control_frame(uint32_t channel_number, uint32_t command, uint32_t parameter,
                                        const char *text) {
    const size_t text_length = text != nullptr ? strlen(text) + 1 : 0;
    std::string f;
    put_le32(f, AE_REMOTE_FRAME_CONTROL);
    put_le32(f, static_cast<uint32_t>(8 + text_length));
    put_le32(f, channel_number);
    put_le32(f, 0);
    put_le32(f, command);
    put_le32(f, parameter);
    if (text != nullptr) f.append(text, text_length);
    pad(f);
    return f;
}

bool ae_drm_remote_walk(const char *body, size_t length, const ae_drm_remote_frame_sink &sink) {
    const auto *p = reinterpret_cast<const unsigned char *>(body);
    uint64_t at = 0;
    while (at < length) {
        if (length - at < sizeof(ae_drm_remote_frame)) return false;
        ae_drm_remote_frame h{get_le32(p + at), get_le32(p + at + 4), get_le32(p + at + 8),
                                     get_le32(p + at + 12)};
        const uint64_t payload = at + sizeof h;
        if (h.length > length - payload) return false;
        if (h.type == AE_REMOTE_FRAME_DATA) {
            if (sink.data) sink.data(h.channel, body + payload, h.length);
        } else if (h.type == AE_REMOTE_FRAME_CONTROL && h.length >= 8) {
            if (sink.control) sink.control(h.channel, get_le32(p + payload), get_le32(p + payload + 4));
        }
        at = (payload + h.length + 7) / 8 * 8;
    }
    return true;
}

// ---------------------------------------------------------------- the engine's side

int ae_drm_remote_session_start(int32_t device_id, ae_drm_soap_method *m, int secure,
                                ae_drm_soap_command_status *status) {
    const char *name = ae_drm_soap_get_attribute_value_by_name(m, "interfacename");
    if (name == nullptr) name = ae_drm_soap_get_attribute_value_by_name(m, "applicationname");
    const ae_drm_remote_interface *f = nullptr;
    for (auto &i : remote.interfaces)
        if (name != nullptr && i->device_id == device_id && i->name == name) f = i.get();
    // Sessions are capped like everything a server can start: one beyond is answered "failed".
    if (f == nullptr || remote.sessions.size() >= AE_DRM_REMOTE_MAX_SESSIONS) {
        if (f != nullptr) {
            ++remote.starts_refused;
            AE_LOG_LIMITED(remote.logs.starts_refused, AE_LOG_ERROR, kCat, "Remote session: refused, %zu sessions running",
                           remote.sessions.size());
        }
        status->code = AE_DRM_SOAP_COMMAND_STATUS_FAILED;
        status->reason = "failed";
        return 1;
    }
    std::unique_ptr<session> s(new (std::nothrow) session);
    if (!s) {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_FAILED;
        status->reason = "failed";
        return 1;
    }
    try {
        const char *id = ae_drm_soap_get_attribute_value_by_name(m, "sessionid");
        if (id == nullptr || !ae_drm_remote_make_url(m, "puturl", secure, s->post_url) || !ae_drm_remote_make_url(m, "geturl", secure, s->get_url))
            return 0;
        s->id = id;
        if (const char *timeout = ae_drm_soap_get_attribute_value_by_name(m, "timeout")) {
            int64_t v = 0;
            if (!ae_drm_parse_count(timeout, v)) return 0;
            if (v > 0) s->timeout = {v, 0};
        }
        s->device_id = device_id;
        s->host = f->host;
        s->port = f->port;
        remote.sessions.push_back(std::move(s));
    } catch (const std::bad_alloc &) {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_FAILED;
        status->reason = "failed";
        return 1;
    }
    session *started = remote.sessions.back().get();
    ae_log_ex(AE_LOG_INFO, kCat, "Remote session (id=%s): started", started->id.c_str());
    ae_log_ex(AE_LOG_DEBUG, kCat, "Remote session (id=%s): postUrl=%s, getUrl=%s", started->id.c_str(),
              for_log(started->post_url).c_str(), for_log(started->get_url).c_str());
    post_control(started, 0, AE_REMOTE_STARTED, 1);
    status->code = AE_DRM_SOAP_COMMAND_STATUS_SUCCESS;
    status->reason = nullptr;
    return 1;
}

void ae_drm_remote_tick(ae_time_value now) {
    if (!remote.announced) {
        remote.announced = true;
        announce();
    }
    std::vector<session *> list;
    for (auto &s : remote.sessions) list.push_back(s.get());
    for (session *s : list) {
        if (!alive(s)) continue;
        if (s->state == SESSION_STARTED) {
            int64_t seconds = now.sec - s->last_post.sec;
            if (now.usec < s->last_post.usec) --seconds;
            if (seconds >= kKeepAlive) post_control(s, 0, AE_REMOTE_PING, 0);
        }
        if (alive(s)) ae_drm_remote_session_release(s);
    }
}

void ae_drm_remote_initialize() {
    ae_drm_remote_shutdown();
    ae_drm_hooks &h = ae_drm_engine_hooks();
    h.remote_tick = ae_drm_remote_tick;
    h.remote_session_start = ae_drm_remote_session_start;
}

void ae_drm_remote_shutdown() {
    // Requests first (they point at sessions and channels), then channels with their connections.
    remote.transactions.clear();
    // No GET goes out again while the channels go.
    for (auto &s : remote.sessions) s->get_held = false;
    while (!remote.channels.empty()) remove_channel(remote.channels.back().get());
    remote.sessions.clear();
    remote.interfaces.clear();
    remote.announced = false;
    remote.controls_dropped = remote.opens_refused = remote.starts_refused = remote.bodies_refused = 0;
    remote.logs = {};
}

size_t ae_drm_remote_session_count() { return remote.sessions.size(); }
size_t ae_drm_remote_channel_count() { return remote.channels.size(); }
uint64_t ae_drm_remote_controls_dropped() { return remote.controls_dropped; }
uint64_t ae_drm_remote_opens_refused() { return remote.opens_refused; }
uint64_t ae_drm_remote_bodies_refused() { return remote.bodies_refused; }
size_t ae_drm_remote_held() { return held_total(); }

int32_t ae_drm_add_remote_interface(int32_t device_id, const char *name, const char *description, const char *lo,
                                    const char *host, uint16_t port) {
    if (name == nullptr || host == nullptr || port == 0 || ae_drm_find_device(device_id) == nullptr) return AE_INVALID_ARGUMENT;
    for (auto &i : remote.interfaces)
        if (i->device_id == device_id && i->name == name) return AE_ALREADY_EXISTS;
    try {
        std::unique_ptr<ae_drm_remote_interface> f(new ae_drm_remote_interface{device_id, name, description != nullptr ? description : "",
                                                                 lo != nullptr ? lo : "", host, port});
        remote.interfaces.push_back(std::move(f));
    } catch (const std::bad_alloc &) {
        return AE_NO_MEMORY;
    }
    return AE_SUCCESS;
}
