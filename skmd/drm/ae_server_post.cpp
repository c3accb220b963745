// The POST of one message to one server URL: at most one per URL at a time, made during a tick,
// submitted when the URL's retry time has passed, and ended by its answer. An answer with at least
// one status ends the post (confirmed items leave the queue); a transport failure, another HTTP
// status or an answer without a status keeps it, and the same bytes go out again after the retry
// period.
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "skmd/drm/ae_element.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_log.h"
#include "skmd/drm/ae_queue.h"
#include "skmd/drm/ae_soap.h"
#include "skmd/drm/ae_time.h"

namespace {

constexpr uint32_t ntwk = AE_LOG_CATEGORY_NETWORK;

ae_drm_engine &engine() { return ae_drm_engine_state(); }

std::string shown(const ae_drm_server_url *url) { return ae_url_format(url->url, false); }

// The post stays the URL's pending post, closed, for the same bytes to go out again.
void keep(ae_drm_post *post) {
    post->response_body.clear();
    post->response_body.shrink_to_fit();
    post->statuses.clear();
    post->request.status = 0;
    post->in_flight = 0;
}

// The post is answered: the items it carried for confirmed devices leave the queue.
void ae_drm_post_done(ae_drm_post *post) {
    post->url->pending_post = nullptr;
    ae_drm_e_message *message = post->message;
    for (const auto &de : message->devices) {
        if (de->kind != AE_DRM_DE_DATA) continue;
        for (const ae_drm_response_status &status : post->statuses) {
            if (status.code != 0 || (!status.all_devices && status.device_id != de->device_id)) continue;
            ae_drm_queue_remove_delivered(engine().queue, message->id, status.all_devices ? -1 : de->device_id);
            if (status.all_devices) {
                // Every device's items of this message are gone.
                ae_drm_post_destroy(post);
                return;
            }
            break;
        }
    }
    ae_drm_post_destroy(post);
}

ae_drm_post *post_of(ae_web_request *request) { return static_cast<ae_drm_post *>(request->user_data); }

void ae_drm_post_on_error(ae_web_request *request, int32_t result) {
    ae_drm_post *post = post_of(request);
    if (engine().callbacks.cb_web_error != nullptr) engine().callbacks.cb_web_error(post->server_id, result);
    const char *text = ae_get_error_string(result);
    ae_log_ex(AE_LOG_ERROR, ntwk, "HTTP error: %s", text != nullptr ? text : "unknown error");
    ae_drm_url_result(post->url, false);
    keep(post);
}

// The answer is gathered whole, up to AE_DRM_MAX_RESPONSE bytes; a longer one fails the post.
bool ae_drm_post_on_entity(ae_web_request *request, const char *data, size_t length) {
    ae_drm_post *post = post_of(request);
    if (length > AE_DRM_MAX_RESPONSE - post->response_body.size()) return false;
    try {
        post->response_body.append(data, length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void ae_drm_post_on_completed(ae_web_request *request, int32_t status) {
    ae_drm_post *post = post_of(request);
    std::string url = shown(post->url);
    if (status == 200) {
        ae_log_ex(AE_LOG_DEBUG, ntwk, "eMessage delivered to %s: id=%lld", url.c_str(),
                  static_cast<long long>(post->message->id));
        ae_drm_process_response(post);
        return;
    }
    ae_log_ex(AE_LOG_ERROR, ntwk, "Unexpected HTTP status received while posting to %s: %d", url.c_str(), status);
    ae_drm_url_result(post->url, false);
    keep(post);
}

constexpr ae_web_request_handler post_handler = {ae_drm_post_on_error, nullptr, ae_drm_post_on_entity,
                                                 ae_drm_post_on_completed};

}  // namespace

ae_drm_post::~ae_drm_post() { ae_drm_e_message_destroy(message); }

void ae_drm_post_destroy(ae_drm_post *post) { delete post; }

namespace {

// A new post of the state's URL, which becomes the URL's pending post; nullptr without memory.
ae_drm_post *ae_drm_post_new(int32_t type, ae_drm_device_server_state *state) {
    ae_drm_server_url *url = ae_drm_state_url(state);
    ae_drm_server *server = state->server;
    auto *post = new (std::nothrow) ae_drm_post;
    if (post == nullptr) return nullptr;
    try {
        post->request.url = url->text;
    } catch (const std::bad_alloc &) {
        delete post;
        return nullptr;
    }
    post->request.handler = &post_handler;
    post->request.user_data = post;
    post->request.method = "POST";
    post->request.http11 = server->http11;
    post->request.persistent = server->persistent;
    post->request.timeout = server->timeout;
    post->message = ae_drm_e_message_new(type, AE_DRM_PROTOCOL_MAJOR, AE_DRM_PROTOCOL_MINOR,
                                         AE_DRM_MESSAGE_LIMIT, engine().last_tick_wall);
    if (post->message == nullptr) {
        delete post;
        return nullptr;
    }
    post->server_id = server->id;
    post->url = url;
    url->pending_post = post;
    return post;
}

}  // namespace

ae_drm_post *ae_drm_get_post(int32_t type, ae_drm_device_server_state *state) {
    ae_drm_server_url *url = ae_drm_state_url(state);
    if (ae_drm_post *pending = url->pending_post)
        return pending->open && pending->message->type == type ? pending : nullptr;
    return ae_drm_post_new(type, state);
}

void ae_drm_submit_posts() {
    std::vector<ae_web_request *> due;
    for (auto &entry : engine().urls) {
        ae_drm_server_url *url = entry.get();
        ae_drm_post *post = url->pending_post;
        if (post == nullptr || post->in_flight) continue;
        if (!ae_time_is_zero(url->retry_at) && ae_time_compare(url->retry_at, engine().last_tick) > 0) continue;
        if (post->open) {
            if (!ae_drm_e_message_to_text(post->message, post->request_body)) continue;
            post->open = 0;
            std::string shown_url = shown(url);
            ae_log_ex(AE_LOG_DEBUG, ntwk, "Posting message (%d bytes) to %s:\n%s",
                      static_cast<int>(post->request_body.size()), shown_url.c_str(), post->request_body.c_str());
        }
        try {
            due.push_back(&post->request);
        } catch (const std::bad_alloc &) {
            continue;
        }
        post->request.body = post->request_body.data();
        post->request.body_length = post->request_body.size();
        post->in_flight = 1;
    }
    if (due.empty() || ae_web_user_agent_submit(engine().user_agent, due.data(), due.size()) == AE_SUCCESS) return;
    // Nothing was taken: the posts go out at a later tick.
    for (ae_web_request *request : due) post_of(request)->in_flight = 0;
}

void ae_drm_process_response(ae_drm_post *post) {
    if (ae_drm_soap *reader = ae_drm_soap_new()) {
        if (ae_drm_soap_parse(reader, post->response_body.data(), post->response_body.size())) {
            for (ae_drm_soap_method *m = ae_drm_soap_get_first_method(reader); m != nullptr;
                 m = ae_drm_soap_get_next_method(m)) {
                if (strcasecmp(m->name.c_str(), "EEnterpriseProxy.Response") == 0) ae_drm_read_response_status(post, m);
                else ae_drm_dispatch_command(post, m);
            }
        }
        ae_drm_soap_destroy(reader);
    }
    if (ae_drm_apply_statuses(post)) ae_drm_post_done(post);
    else keep(post);
}
