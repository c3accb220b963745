// The engine's process-wide state, shared by its modules: settings, callback slots, devices,
// servers with their per-device states, server URLs and the outbound queue.
//
// Times kept for intervals (last contact, last poll, hold-offs, retry times, the last tick) are
// monotonic-clock values (ae_time_mono_now); wall-clock values serve only as time stamps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_text.h"
#include "skmd/drm/ae_url.h"

struct ae_drm_queue;

// Global settings; ae_initialize sets the defaults below.
struct ae_drm_settings {
    uint32_t queue_size;          // limit of the outbound queue in accounted bytes
    ae_time_value retry_period;   // wait after a failed post; hold-off after a refused registration
    int32_t time_stamp_mode;      // above 0: items carry "systime" instead of their time
    int32_t log_level;            // log threshold
    int32_t yield_on_idle;        // non-zero: the execute loop returns once no transfer runs
};

inline constexpr uint32_t AE_DRM_DEFAULT_QUEUE_SIZE = 1048576;
inline constexpr ae_time_value AE_DRM_DEFAULT_RETRY_PERIOD = {30, 0};
inline constexpr int32_t AE_DRM_DEFAULT_LOG_LEVEL = AE_LOG_INFO;
inline constexpr ae_time_value AE_DRM_DEFAULT_SERVER_TIMEOUT = {30, 0};
inline constexpr ae_time_value AE_DRM_DEFAULT_POLL_INTERVAL = {120, 0};

// A device (index in the device array = device id; id 0 is the master).
struct ae_drm_device {
    int32_t type;  // 0 master, other managed
    ae_text model;          // written as De "mn"
    ae_text serial_number;  // written as De "sn"
    int32_t enabled;
};

// A member of the engine's URL list: where posts go, and how that place has been answering.
struct ae_drm_server_url {
    std::string text;  // normalised URL
    ae_url url;        // its parts
    int32_t available = 0;  // 0 at creation; 1 after a successful answer; 0 after 3 failures in a row
    int32_t failures = 0;   // consecutive failures since the last success
    ae_time_value retry_at = {0, 0};  // no post before this time; {0, 0}: no wait
};

struct ae_drm_server;

// The state of one device at one server.
struct ae_drm_device_server_state {
    ae_drm_server *server;
    ae_drm_server_url *url_override;  // used instead of the server's URL when set
    ae_text owner_override;           // used instead of the server's owner when set
    int32_t registered;
    int32_t maintenance;
    ae_time_value last_contact;  // last registration, ping or data placed
    ae_time_value last_poll;     // last maintenance poll
    ae_time_value poll_interval;
    int32_t active;  // may send only while at least 1
    ae_time_value hold_off_until;  // {0, 0}: none
};

// A server (index in the server array = server id: 0 primary, 1 backup, 2 and up additional).
struct ae_drm_server {
    int32_t id;
    int32_t type;  // 0 primary, 2 backup, other additional
    ae_drm_server_url *url;
    ae_text owner;
    ae_time_value configured_ping_rate;
    ae_time_value current_ping_rate;
    ae_time_value rate_expiry;  // {0, 0}: no temporary rate
    int32_t http11;             // 1: POST as HTTP/1.1, 0: HTTP/1.0
    int32_t persistent;
    ae_time_value timeout;
    std::vector<std::unique_ptr<ae_drm_device_server_state>> states;  // index = device id
};

struct ae_drm_engine {
    ae_drm_settings settings{};
    ae_drm_callbacks callbacks{};
    std::vector<std::unique_ptr<ae_drm_device>> devices;  // may hold an empty slot 0 (no master)
    std::vector<std::unique_ptr<ae_drm_server>> servers;  // may hold empty slots 0 and 1
    std::vector<std::unique_ptr<ae_drm_server_url>> urls;
    ae_drm_queue *queue = nullptr;
    ae_time_value last_tick = {0, 0};  // {0, 0} after start-up: the first pass ticks at once
};

ae_drm_engine &ae_drm_engine_state();

// The device or server of an id, or nullptr.
ae_drm_device *ae_drm_find_device(int32_t device_id);
ae_drm_server *ae_drm_find_server(int32_t server_id);

// The engine part of start-up and shut-down (ae_initialize, ae_shutdown).
int32_t ae_drm_initialize();
void ae_drm_shutdown();
