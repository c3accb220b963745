// Devices at servers: registration, pings, maintenance polls and temporary ping rates; the
// placement of queued items into the message of each URL; the availability of URLs, the switch
// to the backup server and back; and what a status answer does to a device's state.
//
// Every time kept here (last contact, last poll, hold-offs, retry times, rate expiries) is taken
// on the monotonic clock, so setting the wall clock never stalls or floods the engine.
#include <strings.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "skmd/drm/ae_element.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_log.h"
#include "skmd/drm/ae_queue.h"
#include "skmd/drm/ae_time.h"

namespace {

constexpr uint32_t srvr = AE_LOG_CATEGORY_SERVER;

ae_drm_engine &engine() { return ae_drm_engine_state(); }

// The URL as log texts show it: without user and password.
std::string shown(const ae_drm_server_url *url) { return ae_url_format(url->url, false); }

const char *model_of(int32_t device_id) {
    const ae_drm_device *d = ae_drm_find_device(device_id);
    return d != nullptr && d->model ? d->model.get() : "";
}

const char *serial_of(int32_t device_id) {
    const ae_drm_device *d = ae_drm_find_device(device_id);
    return d != nullptr && d->serial_number ? d->serial_number.get() : "";
}

ae_drm_device_server_state *state_of(ae_drm_server *server, size_t device_id) {
    if (server == nullptr || device_id >= server->states.size()) return nullptr;
    return server->states[device_id].get();
}

// The backup server, when there is one.
ae_drm_server *backup_server() {
    ae_drm_server *backup = ae_drm_find_server(1);
    return backup != nullptr && backup->type == AE_DRM_SERVER_BACKUP ? backup : nullptr;
}

// The state may send: it is active and any hold-off has passed (a passed hold-off is cleared).
bool ae_drm_state_usable(ae_drm_device_server_state *state) {
    if (state->active < 1) return false;
    if (ae_time_is_zero(state->hold_off_until)) return true;
    if (ae_time_compare(state->hold_off_until, engine().last_tick) > 0) return false;
    state->hold_off_until = {0, 0};
    return true;
}

// At least interval has passed from since to the last tick.
bool elapsed(ae_time_value since, ae_time_value interval) {
    return ae_time_compare(ae_time_sub(engine().last_tick, since), interval) >= 0;
}

void ae_drm_register_device(int32_t d, ae_drm_device_server_state *state) {
    if (!ae_drm_state_usable(state) || !ae_drm_device_enabled(d) || state->registered || state->maintenance) return;
    ae_drm_post *post = ae_drm_get_post(AE_DRM_E_MESSAGE, state);
    if (post == nullptr) return;
    ae_drm_e_message_add_registration(post->message, d, ae_drm_state_owner(state), state->server->configured_ping_rate);
    state->last_contact = engine().last_tick;
}

void ae_drm_ping_device(int32_t d, ae_drm_device_server_state *state) {
    if (!ae_drm_state_usable(state) || !ae_drm_device_enabled(d) || !state->registered || state->maintenance) return;
    if (!ae_drm_state_url(state)->available || !elapsed(state->last_contact, state->server->current_ping_rate)) return;
    ae_drm_post *post = ae_drm_get_post(AE_DRM_E_MESSAGE, state);
    if (post == nullptr) return;
    ae_drm_e_message_add_ping(post->message, d, ae_drm_state_owner(state));
    state->last_contact = engine().last_tick;
}

void ae_drm_poll_maintenance(int32_t d, ae_drm_device_server_state *state) {
    if (!ae_drm_state_usable(state) || !ae_drm_device_enabled(d) || !state->maintenance) return;
    if (!elapsed(state->last_poll, state->poll_interval)) return;
    ae_drm_post *post = ae_drm_get_post(AE_DRM_MT_MESSAGE, state);
    if (post == nullptr) return;
    ae_drm_e_message_add_maintenance(post->message, d, ae_drm_state_owner(state));
    state->last_poll = engine().last_tick;
}

// A temporary ping rate that has run out gives way to the configured one again.
void ae_drm_check_rate_expiry(ae_drm_server *server) {
    if (ae_time_is_zero(server->rate_expiry) || ae_time_compare(engine().last_tick, server->rate_expiry) < 0) return;
    server->rate_expiry = {0, 0};
    server->current_ping_rate = server->configured_ping_rate;
    if (engine().callbacks.cb_ping_rate_update != nullptr) {
        ae_drm_ping_rate rate = {server->configured_ping_rate, nullptr};
        engine().callbacks.cb_ping_rate_update(server->id, &rate);
    }
    ae_drm_queue_ping_rate(server->id, server->configured_ping_rate);
}

// An entry of the URL list that nothing uses any more: no server's, no state's override, no
// pending post.
bool url_unused(const ae_drm_server_url *entry) {
    if (entry->pending_post != nullptr) return false;
    for (const auto &server : engine().servers) {
        if (!server) continue;
        if (server->url == entry) return false;
        for (const auto &state : server->states)
            if (state && state->url_override == entry) return false;
    }
    return true;
}

}  // namespace

// An https post keeps https whatever the status says, so a server reached over TLS never sends a
// device to plain http. An entry already in the list is used again; otherwise an entry nothing
// uses any more is taken over, and only when there is none does the list grow.
ae_drm_server_url *ae_drm_url_from_status(const ae_drm_server_url *post_url, const char *status_url,
                                   const char *default_path) {
    ae_url merged;
    bool has_host = false;
    std::string_view text = status_url != nullptr ? status_url : "";
    if (!text.empty()) {
        ae_url given;
        if (text.size() >= 7 && (strncasecmp(text.data(), "http://", 7) == 0 ||
                                 (text.size() >= 8 && strncasecmp(text.data(), "https://", 8) == 0))) {
            if (!ae_url_parse(text, given)) return nullptr;
            has_host = true;
        } else if (text.front() == '/') {
            // A path on the same server: parsed against a placeholder host that is then dropped.
            if (!ae_url_parse(std::string("http://host") + std::string(text), given)) return nullptr;
        } else {
            if (!ae_url_parse(std::string("http://") + std::string(text), given)) return nullptr;
            has_host = true;
        }
        merged = given;
    }
    if (post_url->url.secure) merged.secure = true;
    if (!has_host) {
        merged.host = post_url->url.host;
        merged.port = post_url->url.port;
        merged.has_user = merged.has_password = false;
        merged.user.clear();
        merged.password.clear();
    }
    if (merged.path.empty()) merged.path = default_path;

    try {
        std::string normal = ae_url_format(merged, true);
        if (normal.empty()) return nullptr;
        for (auto &entry : engine().urls)
            if (entry->text == normal) return entry.get();
        ae_url parsed;
        if (!ae_url_parse(normal, parsed)) return nullptr;
        for (auto &entry : engine().urls) {
            if (!url_unused(entry.get())) continue;
            *entry = ae_drm_server_url{};
            entry->url = std::move(parsed);
            entry->text = std::move(normal);
            return entry.get();
        }
        auto entry = std::make_unique<ae_drm_server_url>();
        entry->url = std::move(parsed);
        entry->text = std::move(normal);
        engine().urls.push_back(std::move(entry));
        return engine().urls.back().get();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

namespace {

// What one status does to one device's state at one server (only for a state that took part in
// the post: active, using the post's URL, with a De in the message).
void ae_drm_apply_status(int32_t d, ae_drm_device_server_state *state, ae_drm_post *post, const ae_drm_response_status &status) {
    if (state->active <= 0 || ae_drm_state_url(state) != post->url) return;
    const ae_drm_device_element *de = ae_drm_e_message_find_device(post->message, d);
    if (de == nullptr) return;
    const ae_drm_settings &settings = engine().settings;
    std::string url = shown(post->url);
    switch (status.code) {
    case 0:
        if (de->kind != AE_DRM_DE_REGISTRATION) return;
        state->registered = 1;
        if (engine().callbacks.cb_device_registered != nullptr) engine().callbacks.cb_device_registered(d);
        ae_log_ex(AE_LOG_INFO, srvr, "Device registered with server %s: model: %s, serial number: %s", url.c_str(),
                  model_of(d), serial_of(d));
        return;
    case 1:
        state->registered = 0;
        state->hold_off_until = ae_time_add(ae_time_mono_now(), settings.retry_period);
        ae_log_ex(AE_LOG_INFO, srvr, "Device has not been registered with server %s: model: %s, serial number: %s",
                  url.c_str(), model_of(d), serial_of(d));
        return;
    case 2: {
        ae_drm_server_url *entry = ae_drm_url_from_status(post->url, status.url.get(), "/MtMessage");
        if (entry == nullptr) return;
        state->url_override = entry;
        state->registered = 0;
        state->maintenance = 1;
        state->poll_interval = {status.interval, 0};
        ae_log_ex(AE_LOG_INFO, srvr, "Entering maintenance mode with server %s for device: model: %s, serial number: %s",
                  url.c_str(), model_of(d), serial_of(d));
        return;
    }
    case 1000: {
        ae_drm_server_url *entry = ae_drm_url_from_status(post->url, status.url.get(), "/eMessage");
        if (entry == nullptr) return;
        if (status.owner && !ae_text_set(state->owner_override, status.owner.get())) return;
        state->url_override = entry;
        state->maintenance = 0;
        // The device is sent elsewhere: it registers again there (a registered device would
        // otherwise never register at the new URL, which starts unavailable, so it would send
        // nothing more).
        state->registered = 0;
        state->hold_off_until = ae_time_add(ae_time_mono_now(), settings.retry_period);
        ae_log_ex(AE_LOG_INFO, srvr, "Exiting maintenance mode with server %s for device: model: %s, serial number: %s",
                  url.c_str(), model_of(d), serial_of(d));
        return;
    }
    default: return;
    }
}

// Moves device d off a main URL that went down, or back once it is up again.
void ae_drm_switch_server(int32_t d, ae_drm_device_server_state *state, ae_drm_server_url *url, bool up) {
    if (ae_drm_state_url(state) != url || state->maintenance || state->server->type == AE_DRM_SERVER_BACKUP) return;
    ae_drm_device_server_state *backup = state_of(backup_server(), static_cast<size_t>(d));
    if (backup == nullptr) return;
    std::string shown_url = shown(url);
    if (!up) {
        backup->registered = 0;
        backup->active += 1;
        ae_log_ex(AE_LOG_INFO, srvr, "Switching to backup server (%s) for device: model: %s, serial number: %s",
                  shown_url.c_str(), model_of(d), serial_of(d));
    } else if (backup->active > 0) {
        // Only a switch that happened is undone (a URL's first success switches nothing).
        backup->active -= 1;
        ae_log_ex(AE_LOG_INFO, srvr, "Switching to main server (%s) for device: model: %s, serial number: %s",
                  shown_url.c_str(), model_of(d), serial_of(d));
    }
}

}  // namespace

ae_drm_server_url *ae_drm_state_url(const ae_drm_device_server_state *state) {
    return state->url_override != nullptr ? state->url_override : state->server->url;
}

const char *ae_drm_state_owner(const ae_drm_device_server_state *state) {
    return state->owner_override ? state->owner_override.get() : state->server->owner.get();
}

bool ae_drm_device_enabled(int32_t device_id) {
    if (device_id == 0) return true;
    const ae_drm_device *d = ae_drm_find_device(device_id);
    return d == nullptr || d->enabled != 0;
}

void ae_drm_queue_ping_rate(int32_t server_id, ae_time_value rate) {
    ae_xml_element_ptr element(ae_drm_element_ping_rate(rate));
    if (!element) return;
    ae_text text = ae_drm_element_to_text(element.get());
    if (!text) return;
    ae_drm_queue_add(engine().queue, AE_DRM_QUEUE_ITEM_OTHER, 0, server_id, std::move(text), 1);
}

void ae_drm_process_servers() {
    for (auto &server : engine().servers) {
        if (!server) continue;
        ae_drm_check_rate_expiry(server.get());
        for (size_t d = 0; d < server->states.size(); ++d) {
            ae_drm_device_server_state *state = server->states[d].get();
            if (state == nullptr) continue;
            auto id = static_cast<int32_t>(d);
            ae_drm_register_device(id, state);
            ae_drm_ping_device(id, state);
            ae_drm_poll_maintenance(id, state);
        }
    }
}

void ae_drm_process_queue() {
    std::vector<ae_drm_server_url *> open_urls;
    try {
        for (auto &entry : engine().urls) open_urls.push_back(entry.get());
    } catch (const std::bad_alloc &) {
        return;
    }
    auto is_open = [&](ae_drm_server_url *url) {
        return std::find(open_urls.begin(), open_urls.end(), url) != open_urls.end();
    };

    ae_drm_queue_iterator it = ae_drm_queue_begin(engine().queue);
    while (!open_urls.empty()) {
        ae_drm_queue_item *item = ae_drm_queue_next(it);
        if (item == nullptr) break;
        if (!ae_drm_device_enabled(item->device_id) || item->device_id < 0) continue;
        auto d = static_cast<size_t>(item->device_id);
        ae_drm_server *server = ae_drm_find_server(item->server_id);
        if (server == nullptr) server = ae_drm_find_server(0);
        ae_drm_device_server_state *state = state_of(server, d);
        if (state == nullptr) continue;
        if (!ae_drm_state_url(state)->available) {
            if (ae_drm_server *backup = backup_server()) {
                state = state_of(backup, d);
                if (state == nullptr) continue;
            }
        }
        if (!ae_drm_state_usable(state) || !state->registered || state->maintenance) continue;
        ae_drm_server_url *url = ae_drm_state_url(state);
        // That URL's message was closed or filled earlier in this tick: nothing more goes there.
        if (!is_open(url)) continue;
        ae_drm_post *post = url->available ? ae_drm_get_post(AE_DRM_E_MESSAGE, state) : nullptr;
        if (post != nullptr && ae_drm_e_message_add_data(post->message, item->device_id, ae_drm_state_owner(state),
                                                         item->text.get(), item->text.length())) {
            item->message_id = post->message->id;
            state->last_contact = engine().last_tick;
        } else {
            open_urls.erase(std::remove(open_urls.begin(), open_urls.end(), url), open_urls.end());
        }
    }
    ae_drm_queue_end(engine().queue);
}

void ae_drm_url_result(ae_drm_server_url *url, bool success) {
    int32_t was_available = url->available;
    bool reached_limit = false;
    std::string shown_url = shown(url);
    if (success) {
        url->available = 1;
        url->failures = 0;
        url->retry_at = {0, 0};
        if (!was_available) ae_log_ex(AE_LOG_INFO, srvr, "Server is available: %s", shown_url.c_str());
    } else {
        url->retry_at = ae_time_add(ae_time_mono_now(), engine().settings.retry_period);
        url->failures += 1;
        if (url->failures == 3) {
            url->available = 0;
            reached_limit = true;
            ae_log_ex(AE_LOG_WARNING, srvr, "Server is unavailable: %s", shown_url.c_str());
        }
    }
    if (url->available == was_available && !reached_limit) return;
    for (auto &server : engine().servers) {
        if (!server) continue;
        for (size_t d = 0; d < server->states.size(); ++d)
            if (ae_drm_device_server_state *state = server->states[d].get())
                ae_drm_switch_server(static_cast<int32_t>(d), state, url, url->available != 0);
    }
}

bool ae_drm_apply_statuses(ae_drm_post *post) {
    if (post->statuses.empty()) {
        std::string shown_url = shown(post->url);
        ae_log_ex(AE_LOG_ERROR, srvr, "Invalid response to message sent to %s: id=%lld", shown_url.c_str(),
                  static_cast<long long>(post->message->id));
        ae_drm_url_result(post->url, false);
        return false;
    }
    ae_drm_url_result(post->url, true);
    for (const ae_drm_response_status &status : post->statuses) {
        for (auto &server : engine().servers) {
            if (!server) continue;
            for (size_t d = 0; d < server->states.size(); ++d) {
                ae_drm_device_server_state *state = server->states[d].get();
                if (state == nullptr || (!status.all_devices && static_cast<int32_t>(d) != status.device_id)) continue;
                ae_drm_apply_status(static_cast<int32_t>(d), state, post, status);
            }
        }
    }
    return true;
}
