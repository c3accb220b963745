// The three components vitald watches, in their fixed order.
#pragma once

#include <cstdint>

#include "common/kvx_queue.h"

struct hd_comp_info {
    const char *log_name;      // in "Health check for %s failed..."
    const char *short_name;    // "CD", "NE", "SKM"
    const char *send_name;     // in "Cannot send health check command to %s."
    int key;                   // the daemon's queue key
    uint32_t kvx_type;
    int request_payload;       // payload bytes of the request
    uint32_t request_timer;    // seconds a request may stay unanswered
    uint32_t check_limit;      // seconds a queued check command waits
    int alert_id;              // component id in alerts
    const char *busy_text;
    // The component's own code for "did not answer" in its alerts: HTTP operation timeout,
    // hostexecd's "message receive failed", skmd's "not ready".
    int32_t busy_code;
    const char *reg_prefix;    // registry key prefix
};

inline constexpr hd_comp_info hd_comps[3] = {
    {"collect diagnostics", "CD", "collect diagnostics", KVX_QKEY_DIAGFETCHD, KVX_MSG_TYPE_CD, 144,
     10, 20, 2, "HTTP health check interface busy", 10, "_http"},
    {"NE", "NE", "NE", KVX_QKEY_HOSTEXECD, KVX_MSG_TYPE_NE, 155, 60, 70, 1,
     "Telnet health check interface busy", -3, "_telnet"},
    {"SKM", "SKM", "SKM", KVX_QKEY_SKMD, KVX_MSG_TYPE_SKM, 539, 60, 70, 3,
     "BRC health check interface busy", -5, "_skm"},
};

// Longest failure reason kept in the registry (the store takes 510 bytes with the zero byte).
inline constexpr int HD_REASON_MAX = 509;
