// Start-up, shut-down, settings and callback slots of the engine, and its devices and servers.
#include "skmd/drm/ae_engine.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_log.h"
#include "skmd/drm/ae_package.h"
#include "skmd/drm/ae_remote.h"
#include "skmd/drm/ae_queue.h"
#include "skmd/drm/ae_time.h"
#include "skmd/drm/ae_web.h"
#include "skmd/drm/ae_web_agent.h"
#include "skmd/drm/ae_xml.h"

namespace {

// The one engine of the process. Device and server ids are indexes into its vectors, where a slot
// may be empty. Servers point into urls without owning the entries, and each per-device state
// points back to the server that holds it.
ae_drm_engine engine;

void on_sigpipe(int) {}

// The operating-system layer: a broken connection must show as a write error, not end the
// process; the handler (rather than ignoring the signal) is not inherited by programs run later.
int32_t os_initialize() {
    struct sigaction sa {};
    sa.sa_handler = on_sigpipe;
    sigemptyset(&sa.sa_mask);
    // System calls interrupted by the signal are resumed where the platform allows it, instead of
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &sa, nullptr) == 0 ? AE_SUCCESS : AE_INTERNAL_ERROR;
}

// The values are positional, so reordering the fields of ae_drm_settings, or inserting one, means
// changing this list too.
ae_drm_settings default_settings() {
    return {AE_DRM_DEFAULT_QUEUE_SIZE, AE_DRM_DEFAULT_RETRY_PERIOD, 0, AE_DRM_DEFAULT_LOG_LEVEL, 0};
}

// A text that was never set matches nothing; b must not be nullptr.
bool same_text(const ae_text &a, const char *b) { return a.get() != nullptr && std::strcmp(a.get(), b) == 0; }

// A new state of a device at a server: a backup server's states start inactive.
std::unique_ptr<ae_drm_device_server_state> new_state(ae_drm_server *server) {
    auto state = std::make_unique<ae_drm_device_server_state>();
    ae_time_value now = ae_time_mono_now();
    // A plain pointer is enough, because the state is stored in this server's own states and goes
    // away with it.
    state->server = server;
    state->url_override = nullptr;
    state->registered = 0;
    state->maintenance = 0;
    // Both times start at the moment of creation rather than at zero, so a new state does not look
    // as if its last contact and poll were long ago.
    state->last_contact = now;
    state->last_poll = now;
    state->poll_interval = AE_DRM_DEFAULT_POLL_INTERVAL;
    state->active = server->type == AE_DRM_SERVER_BACKUP ? 0 : 1;
    state->hold_off_until = {0, 0};
    return state;
}

}  // namespace

ae_drm_engine &ae_drm_engine_state() { return engine; }

// Gives nullptr both for an id out of range and for an empty slot, such as id 0 while no master
// has been added. Devices are allocated singly, so the pointer survives later additions but not
// ae_drm_shutdown.
ae_drm_device *ae_drm_find_device(int32_t device_id) {
    if (device_id < 0 || static_cast<size_t>(device_id) >= engine.devices.size()) return nullptr;
    return engine.devices[static_cast<size_t>(device_id)].get();
}

// Slots 0 and 1 belong to the primary and the backup server. When only an additional server
// exists, it has id 2, and ids 0 and 1 give nullptr here.
ae_drm_server *ae_drm_find_server(int32_t server_id) {
    if (server_id < 0 || static_cast<size_t>(server_id) >= engine.servers.size()) return nullptr;
    return engine.servers[static_cast<size_t>(server_id)].get();
}

// ---------------------------------------------------------------- start-up and shut-down

int32_t ae_drm_initialize() {
    // A repeated start drops the devices, servers and queue of the previous run, so everything
    // must be added again afterwards.
    ae_drm_shutdown();
    engine.queue = ae_drm_queue_new();
    if (engine.queue == nullptr) return AE_NO_MEMORY;
    // If this fails, the queue made above stays in the engine until the next ae_drm_shutdown,
    // which ae_drm_initialize also runs first.
    engine.user_agent = ae_web_user_agent_new();
    if (engine.user_agent == nullptr) return AE_NO_MEMORY;
    // Settings and callbacks are reset here and not at shut-down, so the setters must be called
    // after initialisation; what was set before is lost.
    engine.settings = default_settings();
    engine.callbacks = ae_drm_callbacks{};
    engine.last_tick = {0, 0};
    engine.last_tick_wall = {0, 0};
    // The upload back-off draws from the platform's generator.
    srand(static_cast<unsigned>(ae_time_now().sec));
    ae_drm_packages_start();
    ae_drm_remote_initialize();
    return AE_SUCCESS;
}

void ae_drm_shutdown() {
    // Packages go first, without a status: their requests belong to the user agent.
    ae_drm_packages_stop();
    ae_drm_remote_shutdown();
    // Unfinished posts are destroyed while the user agent still exists; it goes last.
    for (auto &url : engine.urls) {
        ae_drm_post_destroy(url->pending_post);
        url->pending_post = nullptr;
    }
    // Servers go before the URL entries they point to, so no server is left with a dangling url.
    engine.devices.clear();
    engine.servers.clear();
    engine.urls.clear();
    ae_drm_queue_destroy(engine.queue);
    // Clearing the pointer keeps a second shut-down, such as the one at the start of
    // ae_drm_initialize, from destroying the same queue again; the same holds for the user agent
    // below.
    engine.queue = nullptr;
    ae_web_user_agent_destroy(engine.user_agent);
    engine.user_agent = nullptr;
}

// Each step runs only if the one before succeeded, and the first failure is the result. Steps
// already done are not undone here.
int32_t ae_initialize() {
    ae_log_reset_writers();
    int32_t result = os_initialize();
    if (result == AE_SUCCESS) result = ae_web_initialize();
    if (result == AE_SUCCESS) result = ae_drm_initialize();
    return result;
}

void ae_shutdown() {
    // The engine goes before the web layer, because its shut-down still destroys posts and the
    // user agent.
    ae_drm_shutdown();
    ae_web_shutdown();
}

// ---------------------------------------------------------------- settings

void ae_drm_set_queue_size(uint32_t bytes) { engine.settings.queue_size = bytes; }

// The period is copied, so the caller's value need not outlive the call; nullptr leaves the
// present one in place.
void ae_drm_set_retry_period(const ae_time_value *period) {
    if (period != nullptr) engine.settings.retry_period = *period;
}

void ae_drm_set_time_stamp_mode(int32_t mode) { engine.settings.time_stamp_mode = mode; }

void ae_drm_set_log_level(int32_t level) { engine.settings.log_level = level; }

// Writes the same field as ae_drm_set_log_level, so the later call of the two wins. Passing 0
// switches to AE_LOG_NONE, not back to the default level.
void ae_drm_set_debug(int32_t flag) { engine.settings.log_level = flag != 0 ? AE_LOG_DEBUG : AE_LOG_NONE; }

void ae_drm_set_yield_on_idle(int32_t flag) { engine.settings.yield_on_idle = flag; }

// ---------------------------------------------------------------- callback slots

void ae_drm_set_on_web_error(ae_drm_on_web_error cb) { engine.callbacks.cb_web_error = cb; }
// Each slot holds one function: a later call replaces the earlier one, and nullptr empties the
// slot.
void ae_drm_set_on_device_registered(ae_drm_on_device_registered cb) { engine.callbacks.cb_device_registered = cb; }
void ae_drm_set_on_queue_status(ae_drm_on_queue_status cb) { engine.callbacks.cb_queue_status = cb; }
void ae_drm_set_on_soap_method(ae_drm_on_soap_method cb) { engine.callbacks.cb_soap_method = cb; }
// Kept in its own slot, so setting this form leaves the plain one set as well; the same goes for
// the two upload-begin callbacks.
void ae_drm_set_on_soap_method_ex(ae_drm_on_soap_method_ex cb) { engine.callbacks.cb_soap_method_ex = cb; }
void ae_drm_set_on_command_set_tag(ae_drm_on_command_set_tag cb) { engine.callbacks.cb_command_set_tag = cb; }
void ae_drm_set_on_command_set_time(ae_drm_on_command_set_time cb) { engine.callbacks.cb_command_set_time = cb; }
void ae_drm_set_on_command_restart(ae_drm_on_command_restart cb) { engine.callbacks.cb_command_restart = cb; }
void ae_drm_set_on_ping_rate_update(ae_drm_on_ping_rate_update cb) { engine.callbacks.cb_ping_rate_update = cb; }
void ae_drm_set_on_file_download_begin(ae_drm_on_file_download_begin cb) {
    engine.callbacks.cb_file_download_begin = cb;
}
void ae_drm_set_on_file_download_data(ae_drm_on_file_download_data cb) { engine.callbacks.cb_file_download_data = cb; }
void ae_drm_set_on_file_download_end(ae_drm_on_file_download_end cb) { engine.callbacks.cb_file_download_end = cb; }
void ae_drm_set_on_file_upload_begin(ae_drm_on_file_upload_begin cb) { engine.callbacks.cb_file_upload_begin = cb; }
void ae_drm_set_on_file_upload_begin_ex(ae_drm_on_file_upload_begin_ex cb) {
    engine.callbacks.cb_file_upload_begin_ex = cb;
}
void ae_drm_set_on_file_upload_data(ae_drm_on_file_upload_data cb) { engine.callbacks.cb_file_upload_data = cb; }
void ae_drm_set_on_file_upload_end(ae_drm_on_file_upload_end cb) { engine.callbacks.cb_file_upload_end = cb; }
void ae_drm_set_on_file_transfer_event(ae_drm_on_file_transfer_event cb) {
    engine.callbacks.cb_file_transfer_event = cb;
}

// ---------------------------------------------------------------- devices

int32_t ae_drm_add_device(int32_t type, const char *model, const char *serial_number, int32_t *device_id) {
    if (model == nullptr || serial_number == nullptr || device_id == nullptr) return AE_INVALID_ARGUMENT;
    // Model and serial number go into every message as they are: text XML cannot carry is refused.
    if (!ae_xml_text_valid(model) || !ae_xml_text_valid(serial_number)) return AE_INVALID_ARGUMENT;
    // Slot 0 is given only to a master, so a filled slot 0 means that one exists already.
    if (type == AE_DRM_DEVICE_MASTER && !engine.devices.empty() && engine.devices[0]) return AE_ALREADY_EXISTS;
    // The pair of model and serial number must be unique whatever the type; devices that share
    // only one of the two are accepted.
    for (const auto &device : engine.devices)
        if (device && same_text(device->model, model) && same_text(device->serial_number, serial_number))
            return AE_ALREADY_EXISTS;

    try {
        auto device = std::make_unique<ae_drm_device>();
        device->type = type;
        device->enabled = 1;
        if (!ae_text_set(device->model, model) || !ae_text_set(device->serial_number, serial_number))
            return AE_NO_MEMORY;

        // The master takes slot 0; any other device the next slot from 1.
        size_t index = type == AE_DRM_DEVICE_MASTER ? 0 : std::max<size_t>(engine.devices.size(), 1);
        // The count never shrinks. A first device that is not the master gets index 1 and count 2,
        // leaving slot 0 empty; a master added later gets index 0 and the count stays 2.
        size_t new_count = std::max(engine.devices.size(), index + 1);

        // Every server gets a state for the new device; nothing changes until all are made.
        std::vector<std::unique_ptr<ae_drm_device_server_state>> states;
        // Empty server slots get an empty entry, so that states[i] belongs to engine.servers[i] in
        // the commit below.
        for (const auto &server : engine.servers) {
            if (server) states.push_back(new_state(server.get()));
            else states.emplace_back();
        }
        // With the capacity reserved here, the resize calls of the commit cannot run out of
        // memory. Otherwise a failure halfway could leave some servers with a state for the device
        // and others without.
        for (const auto &server : engine.servers)
            if (server && server->states.size() < new_count) server->states.reserve(new_count);
        engine.devices.reserve(new_count);

        // Commit (no allocation below).
        for (size_t i = 0; i < engine.servers.size(); ++i) {
            if (!engine.servers[i]) continue;
            auto &server_states = engine.servers[i]->states;
            // A server's states are indexed by device id and kept as long as engine.devices, with
            // empty entries for empty device slots.
            if (server_states.size() < new_count) server_states.resize(new_count);
            server_states[index] = std::move(states[i]);
        }
        if (engine.devices.size() < new_count) engine.devices.resize(new_count);
        engine.devices[index] = std::move(device);
        *device_id = static_cast<int32_t>(index);
        return AE_SUCCESS;
    } catch (const std::bad_alloc &) {
        // Only spare capacity may remain from a failed attempt; the new device and its states are
        // freed with the local variables.
        return AE_NO_MEMORY;
    }
}

int32_t ae_drm_set_device_enabled(int32_t device_id, int32_t enabled) {
    ae_drm_device *device = ae_drm_find_device(device_id);
    if (device == nullptr) return AE_INVALID_ARGUMENT;
    // Only the flag changes: the device keeps its id and its states at the servers.
    device->enabled = enabled;
    return AE_SUCCESS;
}

// ---------------------------------------------------------------- servers

int32_t ae_drm_add_server(int32_t type, const char *url, const char *owner, const ae_time_value *ping_rate,
                          int32_t *server_id) {
    if (ping_rate == nullptr || server_id == nullptr) return AE_INVALID_ARGUMENT;
    auto slot_used = [](size_t slot) { return engine.servers.size() > slot && engine.servers[slot]; };
    // There can be one primary and one backup server; other types are not limited here.
    if ((type == AE_DRM_SERVER_PRIMARY && slot_used(0)) || (type == AE_DRM_SERVER_BACKUP && slot_used(1)))
        return AE_ALREADY_EXISTS;

    try {
        auto entry = std::make_unique<ae_drm_server_url>();
        if (url == nullptr || !ae_url_parse(url, entry->url)) return AE_BAD_URL;
        // The stored text is formatted from the parsed URL, so it may differ in form from what the
        // caller passed.
        entry->text = ae_url_format(entry->url, true);
        if (entry->text.empty()) return AE_BAD_URL;

        // Additional servers start at slot 2 even when the first two are empty: the first gets
        // index 2 and count 3, the next index 3 and count 4. A primary added later fills slot 0
        // without changing the count.
        size_t index = type == AE_DRM_SERVER_PRIMARY  ? 0
                       : type == AE_DRM_SERVER_BACKUP ? 1
                                                      : std::max<size_t>(engine.servers.size(), 2);
        size_t new_count = std::max(engine.servers.size(), index + 1);

        auto server = std::make_unique<ae_drm_server>();
        server->id = static_cast<int32_t>(index);
        server->type = type;
        if (!ae_text_set(server->owner, owner)) return AE_NO_MEMORY;
        server->configured_ping_rate = *ping_rate;
        server->current_ping_rate = *ping_rate;
        server->rate_expiry = {0, 0};
        server->http11 = 1;
        server->persistent = 0;
        server->timeout = AE_DRM_DEFAULT_SERVER_TIMEOUT;
        // The entry is moved into engine.urls below, but only its owning pointer moves, so this
        // address stays valid.
        server->url = entry.get();
        // One slot per device slot, so that device ids index the states directly; empty device
        // slots get no state.
        server->states.resize(engine.devices.size());
        for (size_t d = 0; d < engine.devices.size(); ++d)
            if (engine.devices[d]) server->states[d] = new_state(server.get());

        // Both vectors get their room first, so a failure cannot leave a URL entry in the engine
        // without its server.
        engine.urls.reserve(engine.urls.size() + 1);
        engine.servers.reserve(new_count);
        // Commit (no allocation below).
        engine.urls.push_back(std::move(entry));
        if (engine.servers.size() < new_count) engine.servers.resize(new_count);
        // The server object itself stays where it is, so the pointers to it in its states remain
        // right.
        engine.servers[index] = std::move(server);
        *server_id = static_cast<int32_t>(index);
        return AE_SUCCESS;
    } catch (const std::bad_alloc &) {
        return AE_NO_MEMORY;
    }
}

int32_t ae_drm_set_server_http_version(int32_t server_id, int32_t version) {
    ae_drm_server *server = ae_drm_find_server(server_id);
    // The value is stored directly in http11, so only 0 and 1 are accepted; anything else leaves
    // the setting as it was.
    if (server == nullptr || version < 0 || version > 1) return AE_INVALID_ARGUMENT;
    server->http11 = version;
    return AE_SUCCESS;
}

int32_t ae_drm_set_server_persistent(int32_t server_id, int32_t persistent) {
    ae_drm_server *server = ae_drm_find_server(server_id);
    if (server == nullptr) return AE_INVALID_ARGUMENT;
    server->persistent = persistent;
    return AE_SUCCESS;
}

int32_t ae_drm_set_server_timeout(int32_t server_id, const ae_time_value *timeout) {
    ae_drm_server *server = ae_drm_find_server(server_id);
    // A nullptr is refused and keeps the present time-out, unlike a zero time, which restores the
    // default.
    if (server == nullptr || timeout == nullptr) return AE_INVALID_ARGUMENT;
    // No time-out at all is never meant: zero or less stands for the default.
    server->timeout = ae_time_compare(*timeout, ae_time_value{0, 0}) > 0 ? *timeout : AE_DRM_DEFAULT_SERVER_TIMEOUT;
    return AE_SUCCESS;
}
