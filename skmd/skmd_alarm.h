// skmd_alarm: turns vitald's component alerts into alarms on the remote support server.
#pragma once

#include <cstdint>

// Alarm numbers.
inline constexpr int SKMD_ALARM_HTTP_CRED = 1;
inline constexpr int SKMD_ALARM_HTTP_HEALTH = 2;
inline constexpr int SKMD_ALARM_TELNET_CRED = 3;
inline constexpr int SKMD_ALARM_TELNET_HEALTH = 4;

const char *skmd_alarm_name(int alarm);

// status 1 component good, 2 failed; text is the alert's 512-byte text field, which receives
// the error texts. 0 or -1.
int skmd_health_alert(int32_t status, int component, int32_t code, char *text);
int skmd_clear_health_alarms(int component, char *text);
int skmd_raise_health_alarm(int component, int32_t code, char *text);
int skmd_alarm_for_component(int component, int32_t code, char *text);
int skmd_alarm_for_cd_code(int32_t code, char *text);
int skmd_alarm_for_ne_code(int32_t code, char *text);
int skmd_alarm_for_skm(char *text);
