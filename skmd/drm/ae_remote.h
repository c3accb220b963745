// Remote sessions: the server reaches a TCP service that the application registered (a remote
// interface) through outgoing HTTP requests only. The engine POSTs frames to the server, one per
// request, and keeps a GET outstanding through which the server sends frames back. A frame carries
// bytes of a tunnelled TCP connection (a channel) or a control command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_xml.h"

// The frame header; every word little-endian on the wire. The payload follows, padded with zero
// bytes to a multiple of 8.
struct ae_drm_remote_frame {
    uint32_t type;      // 1 data, 2 control
    uint32_t length;    // payload bytes
    uint32_t channel;   // data: its channel; control: the channel concerned, else 0
    uint32_t reserved;  // 0 when sent, ignored when received
};
static_assert(sizeof(ae_drm_remote_frame) == 16, "the tunnel frame header is 16 bytes");

enum : uint32_t { AE_REMOTE_FRAME_DATA = 1, AE_REMOTE_FRAME_CONTROL = 2 };
enum ae_drm_remote_command : uint32_t {
    AE_REMOTE_STARTED = 1,
    AE_REMOTE_STOP = 2,
    AE_REMOTE_PING = 3,
    AE_REMOTE_PING_REPLY = 4,
    AE_REMOTE_OPEN = 5,
    AE_REMOTE_CLOSE = 6,
    AE_REMOTE_STATUS = 7,
};
enum : uint32_t { AE_REMOTE_STATUS_CONNECT_FAILED = 2, AE_REMOTE_STATUS_IN_USE = 11 };

// A data frame with length bytes for channel.
std::string ae_drm_remote_data_frame(uint32_t channel, const char *data, size_t length);
// A control frame: command and parameter, and text (with its NUL) when not nullptr.
std::string ae_drm_remote_control_frame(uint32_t channel, uint32_t command, uint32_t parameter, const char *text);

// Walks the frames of a GET body in order: each data frame to data, each control frame of at
// least 8 bytes to control; other types are passed over by their length. False when a frame's
// header or payload runs past the body (the frames before it were handed on).
struct ae_drm_remote_frame_sink {
    std::function<void(uint32_t channel, const char *data, size_t length)> data;
    std::function<void(uint32_t channel, uint32_t command, uint32_t parameter)> control;
};
bool ae_drm_remote_walk(const char *body, size_t length, const ae_drm_remote_frame_sink &sink);

// What a server can make the engine hold: sessions at once; channels of a session (an open
// beyond is answered 7/2 "Socket connection failed"); POSTs of a session in flight; control
// frames of a session waiting for a POST (more are dropped and counted; any number of pings wait
// as one reply); the server's bytes the channels' connections of all sessions hold unwritten
// before every session's next GET waits for them to drain. The server's bytes held across all
// sessions (unwritten bytes and twice the GET bodies being received) count in the engine's
// figure AE_DRM_MAX_HELD_BYTES with what pre-empted packages keep; a GET body that would pass it
// is refused (the GET fails).
constexpr size_t AE_DRM_REMOTE_MAX_SESSIONS = 16;
constexpr size_t AE_DRM_REMOTE_MAX_CHANNELS = 64;
constexpr size_t AE_DRM_REMOTE_MAX_POSTS = 4;
constexpr size_t AE_DRM_REMOTE_MAX_CONTROLS = 64;
constexpr size_t AE_DRM_REMOTE_MAX_UNWRITTEN = 256 * 1024;

// Start-up and shut-down of the interface list, sessions and channels (fills and empties the
// engine's remote hooks).
void ae_drm_remote_initialize();
void ae_drm_remote_shutdown();

// RConnection.StartInterface / StartApplication: 1 with the status set, or 0 (invalid parameters).
int ae_drm_remote_session_start(int32_t device_id, ae_drm_soap_method *method, int secure,
                                ae_drm_soap_command_status *status);
// Every engine tick: the interface announcement after start-up, keep-alive pings.
void ae_drm_remote_tick(ae_time_value now);

// For the tests: sessions and channels alive.
size_t ae_drm_remote_session_count();
size_t ae_drm_remote_channel_count();
// Control frames dropped because a session's queue was full, and opens refused beyond the cap.
uint64_t ae_drm_remote_controls_dropped();
uint64_t ae_drm_remote_opens_refused();
// GET bodies refused (over 16 MiB, or past the engine's figure), and the tunnel bytes held now.
uint64_t ae_drm_remote_bodies_refused();
size_t ae_drm_remote_held();
