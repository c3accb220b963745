// Fixture of the execute-loop tests: a started engine on a fake clock (sleeping and waiting move it
// on at once) with a scripted user agent in the place of the real one. The test's responder
// decides what becomes of every request: an answer, a transport failure, or nothing yet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drm_test_support.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_queue.h"
#include "skmd/drm/ae_time.h"
#include "skmd/drm/ae_web_agent.h"

namespace loop_test {

// ---------------------------------------------------------------- clock

inline struct timespec wall = {drm_test::kWallSec, drm_test::kWallNsec};
inline struct timespec mono = {1000, 0};
inline int sleeps = 0;

inline void advance(struct timespec d) {
    for (struct timespec *t : {&wall, &mono}) {
        t->tv_sec += d.tv_sec;
        t->tv_nsec += d.tv_nsec;
        if (t->tv_nsec >= 1000000000) {
            t->tv_nsec -= 1000000000;
            t->tv_sec += 1;
        }
    }
}
inline void advance(ae_time_value d) { advance(timespec{static_cast<time_t>(d.sec), static_cast<long>(d.usec) * 1000}); }

inline int clock_wall(struct timespec *ts) {
    *ts = wall;
    return 0;
}
inline int clock_mono(struct timespec *ts) {
    *ts = mono;
    return 0;
}
inline int clock_sleep(const struct timespec *req, struct timespec *) {
    ++sleeps;
    advance(*req);
    return 0;
}
inline int clock_set(const struct timespec *) { return -1; }
inline constexpr kvx_clock_ops clock_ops = {clock_wall, clock_mono, clock_sleep, clock_set};

// Monotonic seconds now, as a double.
inline double mono_seconds() { return static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) / 1e9; }

// ---------------------------------------------------------------- user agent

struct reply {
    enum kind_t { hold, answer, fail } kind = hold;
    int32_t status = 200;
    std::string body;
    int32_t error = 0;
    std::string header;  // the value of the header the request asks for, when has_header
    bool has_header = false;
};

inline reply answer(const std::string &body, int32_t status = 200) { return {reply::answer, status, body, 0, {}, false}; }
inline reply fail(int32_t error) { return {reply::fail, 0, {}, error, {}, false}; }

// One request as the server would have received it.
struct sent {
    std::string url;
    std::string body;
    double at;  // monotonic seconds
    int32_t http11;
    int32_t persistent;
};

// A plain TCP connection of the scripted agent: the test plays its events.
struct fake_connection {
    std::string host;
    uint16_t port = 0;
    const ae_web_connection_handler *handler = nullptr;
    void *owner = nullptr;
    std::string sent;     // every byte the owner sent
    size_t read_max = 0;  // the armed read
    bool closed = false;  // the owner closed it
};

struct fake_agent : ae_web_user_agent {
    std::vector<std::unique_ptr<fake_connection>> connections;
    int refuse_connects = 0;  // this many connects fail at once
    std::vector<ae_web_request *> pending;
    std::vector<sent> log;
    std::function<reply(const ae_web_request &)> responder;
    int rounds = 0;
    int refuse_submits = 0;  // this many submits are refused (out of memory) before one is taken
};

inline void fake_destroy(ae_web_user_agent *a) {
    auto *f = static_cast<fake_agent *>(a);
    for (ae_web_request *r : f->pending) r->agent = nullptr;
    delete f;
}

inline int32_t fake_submit(ae_web_user_agent *a, ae_web_request *const *requests, size_t count) {
    auto *f = static_cast<fake_agent *>(a);
    if (f->refuse_submits > 0) {
        --f->refuse_submits;
        return AE_NO_MEMORY;
    }
    for (size_t i = 0; i < count; ++i) {
        ae_web_request *r = requests[i];
        r->agent = f;
        f->pending.push_back(r);
        f->log.push_back({r->url, std::string(r->body, r->body_length), mono_seconds(), r->http11, r->persistent});
    }
    return AE_SUCCESS;
}

inline void fake_cancel(ae_web_user_agent *a, ae_web_request *r) {
    auto *f = static_cast<fake_agent *>(a);
    f->pending.erase(std::remove(f->pending.begin(), f->pending.end(), r), f->pending.end());
    r->agent = nullptr;
}

// Delivers what the responder decides; when nothing ended, the wait passes on the fake clock.
inline int32_t fake_run(ae_web_user_agent *a, const ae_time_value *timeout) {
    auto *f = static_cast<fake_agent *>(a);
    ++f->rounds;
    bool delivered = false;
    std::vector<ae_web_request *> now = f->pending;
    for (ae_web_request *r : now) {
        if (std::find(f->pending.begin(), f->pending.end(), r) == f->pending.end()) continue;
        reply rep = f->responder ? f->responder(*r) : reply{};
        if (rep.kind == reply::hold) continue;
        fake_cancel(f, r);
        delivered = true;
        if (rep.kind == reply::fail) {
            r->handler->on_error(r, rep.error);
            continue;
        }
        r->has_response_header = rep.has_header && r->response_header_name != nullptr ? 1 : 0;
        r->response_header = rep.header;
        // The head comes before the body, as with the real agent.
        r->status = rep.status;
        if (r->handler->on_response != nullptr) r->handler->on_response(r, rep.status);
        if (r->handler->on_entity != nullptr && !rep.body.empty() &&
            !r->handler->on_entity(r, rep.body.data(), rep.body.size())) {
            r->handler->on_error(r, AE_BAD_HTTP_RESPONSE);
            continue;
        }
        r->status = rep.status;
        r->handler->on_completed(r, rep.status);
    }
    if (!delivered && timeout != nullptr) advance(*timeout);
    return AE_SUCCESS;
}

inline bool fake_busy(const ae_web_user_agent *a) { return !static_cast<const fake_agent *>(a)->pending.empty(); }

inline ae_web_connection *fake_connect(ae_web_user_agent *a, const char *host, uint16_t port,
                                       const ae_web_connection_handler *handler, void *owner) {
    auto *f = static_cast<fake_agent *>(a);
    if (f->refuse_connects > 0) {
        --f->refuse_connects;
        return nullptr;
    }
    auto c = std::make_unique<fake_connection>();
    c->host = host;
    c->port = port;
    c->handler = handler;
    c->owner = owner;
    f->connections.push_back(std::move(c));
    return reinterpret_cast<ae_web_connection *>(f->connections.back().get());
}
inline int32_t fake_send(ae_web_user_agent *, ae_web_connection *c, const char *data, size_t length) {
    reinterpret_cast<fake_connection *>(c)->sent.append(data, length);
    return AE_SUCCESS;
}
inline void fake_receive(ae_web_user_agent *, ae_web_connection *c, size_t max) {
    reinterpret_cast<fake_connection *>(c)->read_max = max;
}
inline void fake_close(ae_web_user_agent *, ae_web_connection *c) { reinterpret_cast<fake_connection *>(c)->closed = true; }

inline constexpr ae_web_user_agent_ops fake_ops = {fake_destroy, fake_submit,  fake_run,     fake_busy, fake_cancel,
                                                   fake_connect, fake_send,    fake_receive, fake_close};

// ---------------------------------------------------------------- answers

inline std::string envelope(const std::string &method) {
    return "<SOAP-ENV:Envelope><SOAP-ENV:Body>" + method + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
inline std::string response(const std::string &statuses) {
    return envelope("<EEnterpriseProxy.Response>" + statuses + "</EEnterpriseProxy.Response>");
}
inline std::string bundle(const std::string &envelopes) {
    return "<?xml version=\"1.0\"?><SoapResponseBundle>" + envelopes + "</SoapResponseBundle>";
}
// The usual answer: one Status with code.
inline std::string status_answer(int code = 0) {
    return bundle(response("<Status>" + std::to_string(code) + "</Status>"));
}

inline size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------- fixture

class Loop : public drm_test::Engine {
protected:
    void SetUp() override {
        drm_test::Engine::SetUp();
        wall = {drm_test::kWallSec, drm_test::kWallNsec};
        mono = {1000, 0};
        sleeps = 0;
        kvx_clock_install(&clock_ops);
        ae_drm_engine &engine = ae_drm_engine_state();
        ae_web_user_agent_destroy(engine.user_agent);
        agent = new fake_agent;
        agent->ops = &fake_ops;
        engine.user_agent = agent;
        ae_drm_set_time_stamp_mode(1);
    }

    // The master (M, S) and a primary server http://main/eMessage (owner O, ping rate 300 s);
    // with_backup adds http://backup/eMessage.
    void configure(bool with_backup = false) {
        add_master();
        const ae_time_value rate{300, 0};
        int32_t id = -1;
        ASSERT_EQ(ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "http://main/eMessage", "O", &rate, &id), AE_SUCCESS);
        if (with_backup) {
            ASSERT_EQ(ae_drm_add_server(AE_DRM_SERVER_BACKUP, "http://backup/eMessage", "B", &rate, &id), AE_SUCCESS);
        }
    }

    // Runs the engine for seconds of fake time (ticks at every whole second, the last one at the
    // end), then lets the answers to the last tick's posts arrive (a microsecond more, no tick).
    int32_t run_for(int64_t seconds) {
        ae_time_value limit{seconds, 0};
        int32_t result = AeDRMExecute(&limit);
        ae_time_value settle{0, 1};
        if (result == AE_SUCCESS) result = AeDRMExecute(&settle);
        return result;
    }

    ae_drm_device_server_state *state(int32_t server, int32_t device = 0) {
        return ae_drm_find_server(server)->states[static_cast<size_t>(device)].get();
    }

    // Requests sent to url so far.
    std::vector<sent> sent_to(const std::string &url) {
        std::vector<sent> out;
        for (const sent &s : agent->log)
            if (s.url == url) out.push_back(s);
        return out;
    }

    // Lines logged whose text contains needle.
    int logged(const std::string &needle) {
        int n = 0;
        for (const drm_test::log_line &l : drm_test::log_lines)
            if (l.text.find(needle) != std::string::npos) ++n;
        return n;
    }

    int32_t post_string_item(const char *name, const char *value, uint32_t priority = 1) {
        ae_drm_data_item item{};
        item.name = name;
        item.value.type = AE_DRM_DATA_STRING;
        item.value.quality = AE_DRM_QUALITY_GOOD;
        item.value.data.string = value;
        return ae_drm_post_data_item(0, 0, priority, &item);
    }

    size_t queued() { return queued_texts().size(); }

    fake_agent *agent = nullptr;
};

}  // namespace loop_test
