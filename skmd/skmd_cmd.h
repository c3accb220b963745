// The record of KVX message type 9 (KVX_MSG_TYPE_SKM): requests to skmd and its answers, in both
// directions. skmd, vitald and skmcli share it. Words are big-endian; offsets from the start of
// the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"

// Commands (offset 28).
enum skmd_cmd_command : uint32_t {
    SKM_CMD_HEALTH_CHECK = 1,
    SKM_CMD_HEALTH_ALERT = 2,
    SKM_CMD_UPDATE_CONFIG = 3,
    SKM_CMD_TARMO_INFO_CHANGED = 4,
    SKM_CMD_RUNTIME_REGISTRY_CHANGED = 5,
    SKM_CMD_SET_LOG_LEVEL = 6,
};

// Kinds (offset 24).
inline constexpr uint32_t SKM_KIND_REQUEST = 1;
inline constexpr uint32_t SKM_KIND_RESPONSE = 2;

// Statuses of a health-check reply and of a pro-active alert (offset 32).
inline constexpr int32_t SKM_STATUS_GOOD = 0;
inline constexpr int32_t SKM_STATUS_DRM_ERROR = -3;   // the DRM engine reported an error
inline constexpr int32_t SKM_STATUS_NOT_READY = -5;   // skmd is not ready (its status is bad)
// Statuses of SKM_CMD_HEALTH_ALERT.
inline constexpr int32_t SKM_COMPONENT_GOOD = 1;
inline constexpr int32_t SKM_COMPONENT_FAILED = 2;

// Component ids of SKM_CMD_HEALTH_ALERT (byte 556).
inline constexpr uint8_t SKM_COMPONENT_TELNET = 1;
inline constexpr uint8_t SKM_COMPONENT_HTTP = 2;
inline constexpr uint8_t SKM_COMPONENT_BRC = 3;

inline constexpr int SKM_CMD_TEXT_SIZE = 512;

struct skmd_cmd {
    kvx_hdr hdr;                      // priority 1, type 9, pid, sender key, size = length - 4
    be32 seq;                         // chosen by the requester, echoed; 0 in unsolicited alerts
    be32 kind;                        // 1 request, 2 response
    be32 command;                     // skmd_cmd_command
    bei32 status;
    be32 data_len;                    // bytes of data at 556
    char text[SKM_CMD_TEXT_SIZE];     // NUL-terminated reason or alert text
    be32 zero;                        // 0, so a text of 512 characters still ends
    // Per command: the config id in health-check replies and pro-active alerts, the log level in
    // SKM_CMD_SET_LOG_LEVEL; in SKM_CMD_HEALTH_ALERT the component id is its first byte.
    be32 data;
    bei32 component_code;             // SKM_CMD_HEALTH_ALERT only
};
static_assert(sizeof(skmd_cmd) == 564 && std::is_trivially_copyable_v<skmd_cmd>);
static_assert(offsetof(skmd_cmd, seq) == 20 && offsetof(skmd_cmd, kind) == 24);
static_assert(offsetof(skmd_cmd, command) == 28 && offsetof(skmd_cmd, status) == 32);
static_assert(offsetof(skmd_cmd, data_len) == 36 && offsetof(skmd_cmd, text) == 40);
static_assert(offsetof(skmd_cmd, zero) == 552 && offsetof(skmd_cmd, data) == 556);
static_assert(offsetof(skmd_cmd, component_code) == 560);

// The component id byte of SKM_CMD_HEALTH_ALERT.
inline uint8_t skmd_cmd_component(const skmd_cmd &m) { return m.data.bytes[0]; }

// Lengths sent.
inline constexpr int SKM_CMD_LEN_REQUEST = 559;   // health check and update-config requests
inline constexpr int SKM_CMD_LEN_REPLY = 560;     // health-check replies and pro-active alerts
inline constexpr int SKM_CMD_LEN_ALERT = 564;     // SKM_CMD_HEALTH_ALERT
