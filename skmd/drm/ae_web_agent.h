// The engine's HTTP user agent: asynchronous requests that run side by side, one I/O round per
// call, and a busy test. A request carries its method, URL, body, persistent flag and time-out
// and tells its owner what became of it through its handler table: an error, the head of the
// response, each piece of the body, the completion.
//
// The user agent is an object with a table of operations, so that the engine's tests can put a
// scripted one in the place of the real one (ae_web_user_agent_new, over libcurl's multi
// interface). The real one follows the web settings of ae_web.h: the proxy records, the TLS
// level, the trust anchors of the TLS client context and the validation flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "skmd/drm/ae_drm.h"

struct ae_web_request;
struct ae_web_user_agent;

// What a request reports to its owner. Every slot may be empty. The agent never touches the
// request again after on_error or on_completed, so the owner may destroy it there (but not in
// on_response or on_entity, which run in the middle of the transfer).
struct ae_web_request_handler {
    // The transfer failed; result is an ae_result (5 to 35, or 1 and 3 for the agent's own
    // troubles).
    void (*on_error)(ae_web_request *request, int32_t result);
    // The head of the final response arrived (once per transfer, before its body).
    void (*on_response)(ae_web_request *request, int32_t status);
    // A piece of the body. False stops the transfer, which then ends with on_error(14).
    bool (*on_entity)(ae_web_request *request, const char *data, size_t length);
    // The whole response arrived.
    void (*on_completed)(ae_web_request *request, int32_t status);
};

// One HTTP request. The owner fills the fields, submits it and keeps it (and the body) alive
// until on_error or on_completed; destroying a submitted request withdraws it without a call.
// A request may be submitted again once it has ended.
struct ae_web_request {
    const ae_web_request_handler *handler = nullptr;
    void *user_data = nullptr;
    const char *method = "POST";  // "POST" or "GET"
    int32_t http11 = 1;           // 1: HTTP/1.1, 0: HTTP/1.0
    std::string url;              // normalised URL (user info, when any, is the server's login)
    int32_t persistent = 0;       // keep the connection for the next request to that server
    ae_time_value timeout = {30, 0};
    const char *body = nullptr;   // POST body (not copied)
    size_t body_length = 0;
    std::string header;           // one extra header line without its line end ("Name: value"), or empty
    int32_t status = 0;           // HTTP status of the final response; 0 until one arrived
    // One header of the final response to keep (its name, or nullptr): its value is set, with
    // has_response_header, before on_response.
    const char *response_header_name = nullptr;
    std::string response_header;
    int32_t has_response_header = 0;

    // Set by the user agent while the request is submitted.
    ae_web_user_agent *agent = nullptr;
    void *transfer = nullptr;

    ae_web_request() = default;
    ae_web_request(const ae_web_request &) = delete;
    ae_web_request &operator=(const ae_web_request &) = delete;
    ~ae_web_request();
};

// A plain TCP connection that the user agent moves on in the same I/O round as its requests
// (remote-session channels). It belongs to the agent; its owner hears of it through its handler
// until it closes it. The handler may call the connection operations from inside an event.
struct ae_web_connection;
struct ae_web_connection_handler {
    void (*connected)(void *owner);                                    // the connect completed
    void (*closed)(void *owner);                                       // the peer closed
    void (*received)(void *owner, const char *data, size_t length);    // an armed read took bytes
    void (*sent)(void *owner, size_t count);                           // queued bytes went out
    void (*error)(void *owner, int32_t result);                        // connect, read or write failed
};

struct ae_web_user_agent_ops {
    void (*destroy)(ae_web_user_agent *agent);
    // Takes the requests: 0, or 3 when none could be taken (memory). A request that is taken but
    // cannot start ends with on_error in the next round.
    int32_t (*submit)(ae_web_user_agent *agent, ae_web_request *const *requests, size_t count);
    // One I/O round: waits at most timeout (nullptr: no time-out) for activity, moves every
    // transfer on and reports the ones that ended. 0, or the agent's own failure (1).
    int32_t (*run)(ae_web_user_agent *agent, const ae_time_value *timeout);
    // True while a submitted request has not ended.
    bool (*busy)(const ae_web_user_agent *agent);
    // Withdraws a submitted request without calling it back.
    void (*cancel)(ae_web_user_agent *agent, ae_web_request *request);
    // Starts a non-blocking connect to host:port; nullptr when it fails at once. (These four may be
    // empty in an agent without connections.)
    ae_web_connection *(*connect)(ae_web_user_agent *agent, const char *host, uint16_t port,
                                  const ae_web_connection_handler *handler, void *owner);
    // Queues a copy of the bytes for sending: 0, or 3.
    int32_t (*send)(ae_web_user_agent *agent, ae_web_connection *connection, const char *data, size_t length);
    // Arms one read of at most max bytes.
    void (*receive)(ae_web_user_agent *agent, ae_web_connection *connection, size_t max);
    // Closes the connection and forgets it; no event follows.
    void (*close)(ae_web_user_agent *agent, ae_web_connection *connection);
};

struct ae_web_user_agent {
    const ae_web_user_agent_ops *ops;
};

// The real user agent, over libcurl; nullptr when it cannot be made.
ae_web_user_agent *ae_web_user_agent_new();
void ae_web_user_agent_destroy(ae_web_user_agent *agent);
int32_t ae_web_user_agent_submit(ae_web_user_agent *agent, ae_web_request *const *requests, size_t count);
int32_t ae_web_user_agent_run(ae_web_user_agent *agent, const ae_time_value *timeout);
bool ae_web_user_agent_busy(const ae_web_user_agent *agent);

