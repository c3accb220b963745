// skmd_alarm: health-check alerts and their alarms.
#include "skmd/skmd_alarm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "skmd/skmd_ae.h"
#include "skmd/skmd_cmd.h"
#include "skmd/skmd_log.h"

namespace {

// Turns a component's good or failed report into alarms posted through skmd_post_alarm. A good
// report clears both alarms of the component, while a failed one picks a single alarm from the
// return code and posts it with the alert text as its data item. The caller's 512-byte text buffer
// runs through the whole path: it brings the reason in and takes error texts out, so a later step
// may find it rewritten.
constexpr int kText = SKM_CMD_TEXT_SIZE;
constexpr const char *kDescription = "SKM generated alarm";

void set_text(char *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void set_text(char *text, const char *format, ...) {
    char buffer[kText];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    // The full 512 bytes are copied whatever the length of the message, so text must have room for
    // kText bytes.
    std::memcpy(text, buffer, sizeof buffer);
    // Every alert that waits is handled in a pass, and anyone may send them.
    static kvx_log_limit limit;
    skmd_log_limited(limit, LOG_ERR, "%s", text);
}

// Replaces the text by the invalid-code text, which quotes the previous text.
void invalid_code(char *text, const char *number, int32_t code) {
    // The old text is both an argument and the destination of the print below, and printing a
    // buffer into itself is undefined, so it is copied first.
    char previous[kText];
    std::memcpy(previous, text, kText);
    previous[kText - 1] = '\0';
    skmd_snprintf(text, kText, "Internal error SKMD-%s - invalid error code (%d) %s", number, code, previous);
    static kvx_log_limit limit;
    skmd_log_limited(limit, LOG_ERR, "%s", text);
}

}  // namespace

// Raising and clearing both take the alarm's name from here, so the two agree on which alarm they
// mean. An unknown number gives an empty name.
const char *skmd_alarm_name(int alarm) {
    switch (alarm) {
    case SKMD_ALARM_HTTP_CRED: return "http username/password alarm";
    case SKMD_ALARM_HTTP_HEALTH: return "http health check alarm";
    case SKMD_ALARM_TELNET_CRED: return "telnet username/password alarm";
    case SKMD_ALARM_TELNET_HEALTH: return "telnet health check alarm";
    default: return "";
    }
}

int skmd_health_alert(int32_t status, int component, int32_t code, char *text) {
    // The text comes from a fixed-size field that may lack its end; the %s below would then read
    // past it.
    text[kText - 1] = '\0';
    // A pass handles every alert that waits, and anyone may send them: the lines are limited.
    static kvx_log_limit good_line, bad_line;
    if (status == SKM_COMPONENT_GOOD) {
        skmd_log_limited(good_line, LOG_ERR, "Posting good alert for %d", component);
        return skmd_clear_health_alarms(component, text);
    }
    if (status == SKM_COMPONENT_FAILED) {
        skmd_log_limited(bad_line, LOG_ERR, "Posting bad alert for %d. RC is %d and msg is %s", component, code, text);
        return skmd_raise_health_alarm(component, code, text);
    }
    set_text(text, "Incorrect health status received(%d)", status);
    return -1;
}

int skmd_clear_health_alarms(int component, char *text) {
    int first = 0;
    int second = 0;
    const char *failure = nullptr;
    switch (component) {
    case SKM_COMPONENT_TELNET:
        first = SKMD_ALARM_TELNET_CRED;
        second = SKMD_ALARM_TELNET_HEALTH;
        failure = "Error posting NE Health check alarm";
        break;
    case SKM_COMPONENT_HTTP:
        first = SKMD_ALARM_HTTP_CRED;
        second = SKMD_ALARM_HTTP_HEALTH;
        failure = "Error posting CD Health check alarms ";
        break;
    case SKM_COMPONENT_BRC:
        static kvx_log_limit none_line;
        skmd_log_limited(none_line, LOG_ERR, "No SKM alarms is required");
        return -1;
    default:
        static kvx_log_limit invalid_line;
        skmd_log_limited(invalid_line, LOG_ERR, "Invalid component ID recieved");
        return -1;
    }
    // Both are cleared whether or not they stand; only the second posting's result counts.
    skmd_post_alarm(skmd_alarm_name(first), 1, 1, nullptr, nullptr, kDescription);
    if (skmd_post_alarm(skmd_alarm_name(second), 1, 1, nullptr, nullptr, kDescription) != 0) {
        set_text(text, "%s", failure);
        return -1;
    }
    return 0;
}

// A code outside -41 to -1 still yields an alarm: 5 rewrites the text with SKMD-270 and returns
// SKMD_ALARM_TELNET_HEALTH, while -25 keeps the text and returns SKMD_ALARM_TELNET_CRED.
int skmd_alarm_for_ne_code(int32_t code, char *text) {
    if (code < -41 || code > -1) invalid_code(text, "270", code);
    const int alarm = (code == -23 || code == -25 || code == -26) ? SKMD_ALARM_TELNET_CRED : SKMD_ALARM_TELNET_HEALTH;
    skmd_log_msg(LOG_DEBUG, "Alarm is (%d) for NE return code (%d)", alarm, code);
    return alarm;
}

// Valid codes run from 1 to 52, and 15 alone means credentials. Code 0 rewrites the text with
// SKMD-271 and still returns SKMD_ALARM_HTTP_HEALTH.
int skmd_alarm_for_cd_code(int32_t code, char *text) {
    if (code < 1 || code > 52) invalid_code(text, "271", code);
    const int alarm = code == 15 ? SKMD_ALARM_HTTP_CRED : SKMD_ALARM_HTTP_HEALTH;
    skmd_log_msg(LOG_DEBUG, "Alarm is (%d) for CD return code (%d)", alarm, code);
    return alarm;
}

int skmd_alarm_for_skm(char *text) {
    set_text(text, "Health check alerts for SKM not needed");
    return -1;
}

int skmd_alarm_for_component(int component, int32_t code, char *text) {
    int alarm = -1;
    switch (component) {
    case SKM_COMPONENT_TELNET: alarm = skmd_alarm_for_ne_code(code, text); break;
    case SKM_COMPONENT_HTTP: alarm = skmd_alarm_for_cd_code(code, text); break;
    case SKM_COMPONENT_BRC: return skmd_alarm_for_skm(text);
    default:
        set_text(text, "Incorrect comp ID receieved (%d)", component);
        return -1;
    }
    skmd_log_msg(LOG_DEBUG, "Found alarm (%d)", alarm);
    return alarm;
}

int skmd_raise_health_alarm(int component, int32_t code, char *text) {
    // This call may rewrite the text, so the item is filled only afterwards and carries the final
    // wording. A negative result, as for BRC or an unknown component, posts nothing.
    const int alarm = skmd_alarm_for_component(component, code, text);
    if (alarm < 0) return -1;
    ae_drm_data_item item{};
    char value[kText];
    skmd_fill_error_item(&item, value, text);
    if (skmd_post_alarm(skmd_alarm_name(alarm), 0, 1, nullptr, &item, kDescription) != 0) {
        set_text(text, "Error posting Health check alarm (%s)", skmd_alarm_name(alarm));
        return -1;
    }
    return 0;
}
