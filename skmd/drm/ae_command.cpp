// Server commands read from an answer: the status answer, and the dispatch of every other method
// to a built-in handler or the application's callback, with the SOAPStatus that reports its
// outcome to the server.
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_soap.h"
#include "skmd/drm/ae_time.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The whole text as a decimal integer within [min, max] (blanks around it allowed). A value the
// server wrote badly is refused rather than read as 0.
bool parse_integer(const char *text, int64_t min, int64_t max, int64_t &out) {
    // A null text counts as bad, so callers can hand over the result of an attribute or parameter
    // lookup without checking it first.
    if (text == nullptr) return false;
    while (is_blank(*text)) ++text;
    if (*text == '\0') return false;
    // strtoll reports overflow through errno but leaves errno alone on success, so a stale value
    // would make a good number look bad. The errno check matters most where max is INT64_MAX,
    // because an overflowing text comes back clamped to exactly that value and would pass the
    // range test.
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (end == text || errno != 0) return false;
    while (is_blank(*end)) ++end;
    // Anything but blanks after the digits refuses the text: "12 " gives 12, "12x" fails. The
    // output is written only on success, so a caller's initial value survives a failure.
    if (*end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

// Follows the same rules as parse_integer, with a finiteness test in place of a range: strtod
// accepts "inf" and "nan" without setting errno, so those have to be refused separately.
bool parse_double(const char *text, double &out) {
    if (text == nullptr) return false;
    while (is_blank(*text)) ++text;
    if (*text == '\0') return false;
    errno = 0;
    char *end = nullptr;
    double value = strtod(text, &end);
    if (end == text || errno != 0 || !std::isfinite(value)) return false;
    while (is_blank(*end)) ++end;
    if (*end != '\0') return false;
    out = value;
    return true;
}

// Splits milliseconds into whole seconds and microseconds: 1500 becomes {1, 500000}.
ae_time_value from_ms(int64_t ms) { return {ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)}; }

// One command being dispatched.
struct command {
    ae_drm_post *post;
    ae_drm_soap_method *method;
    // Index into the engine's device list, or 0 when the command does not carry both a model and a
    // serial number.
    int32_t device_id;
    // Starts as "not implemented". A handler that returns true without touching it therefore tells
    // the server that nothing here serves the command.
    ae_drm_soap_command_status status;
};

// Each handler returns false when the command's parameters are bad.

bool set_tag(command &c) {
    // The callback is looked up before the parameters are read, so without one even a malformed
    // command is answered "not implemented" rather than "invalid parameters".
    auto on_set_tag = ae_drm_engine_state().callbacks.cb_command_set_tag;
    if (on_set_tag == nullptr) return true;
    ae_xml_element *element = ae_drm_soap_get_parameter_by_name(c.method, "DataItem");
    const char *name = ae_drm_soap_get_attribute_value_by_name(element, "name");
    const char *type = ae_drm_soap_get_attribute_value_by_name(element, "type");
    const char *text = ae_drm_soap_get_parameter_value(element);
    if (name == nullptr || type == nullptr || text == nullptr) return false;

    ae_drm_data_item item{};
    item.name = name;
    item.value.quality = AE_DRM_QUALITY_GOOD;
    item.value.time_stamp = ae_time_now();
    if (strcasecmp(type, "STRING") == 0) {
        item.value.type = AE_DRM_DATA_STRING;
        item.value.data.string = text;
    } else if (strcasecmp(type, "DIGITAL") == 0) {
        int64_t value = 0;
        // The range is checked before the cast below, so "3000000000" is refused instead of being
        // cut to a different 32-bit value.
        if (!parse_integer(text, INT32_MIN, INT32_MAX, value)) return false;
        item.value.type = AE_DRM_DATA_DIGITAL;
        item.value.data.digital = static_cast<int32_t>(value);
    } else if (strcasecmp(type, "ANALOG") == 0) {
        if (!parse_double(text, item.value.data.analog)) return false;
        item.value.type = AE_DRM_DATA_ANALOG;
    } else {
        return false;
    }
    // The item lives on this stack frame, so the pointer is good only until the callback returns.
    on_set_tag(c.device_id, &item, &c.status);
    return true;
}

// A child element that is present must hold a good value; an absent one is simply absent.
enum class reading { absent, good, bad };

// The output changes only for a good reading. Keeping bad apart from absent lets a caller accept a
// missing optional child yet refuse a garbled one.
reading read_child_integer(ae_xml_element *method, const char *name, int64_t min, int64_t max, int64_t &out) {
    ae_xml_element *child = ae_drm_soap_get_parameter_by_name(method, name);
    if (child == nullptr) return reading::absent;
    return parse_integer(ae_drm_soap_get_parameter_value(child), min, max, out) ? reading::good : reading::bad;
}

bool set_time(command &c) {
    auto on_set_time = ae_drm_engine_state().callbacks.cb_command_set_time;
    if (on_set_time == nullptr) return true;
    int64_t seconds = 0;
    int64_t zone = 0;
    reading ti = read_child_integer(c.method, "Ti", INT64_MIN / 2, INT64_MAX / 2, seconds);
    reading tz = read_child_integer(c.method, "Tz", INT32_MIN, INT32_MAX, zone);
    if (ti == reading::bad || tz == reading::bad) return false;
    // Either child may be missing, but a command with neither has nothing to set and is refused.
    if (ti == reading::absent && tz == reading::absent) return false;
    ae_time_value time = {seconds, 0};
    auto zone32 = static_cast<int32_t>(zone);
    // A null pointer tells the callback which part was not sent: with Ti "1700000000" and no Tz it
    // gets {1700000000, 0} and a null zone.
    on_set_time(c.device_id, ti == reading::good ? &time : nullptr, tz == reading::good ? &zone32 : nullptr, &c.status);
    return true;
}

bool restart(command &c) {
    auto on_restart = ae_drm_engine_state().callbacks.cb_command_restart;
    if (on_restart == nullptr) return true;
    int64_t hard = 0;
    // Here the child is required, so absent is refused just like bad.
    if (read_child_integer(c.method, "ha", INT64_MIN, INT64_MAX, hard) != reading::good) return false;
    // Any positive number counts as a hard restart: 2 passes 1, while 0 and -1 pass 0.
    on_restart(c.device_id, hard > 0 ? 1 : 0, &c.status);
    return true;
}

// A new ping rate for the server whose answer carried the command: for the given duration, or for
// good (reported in later registrations). A rate of 0 or less would ping on every tick and is
// refused.
bool ae_drm_command_ping_update(command &c) {
    ae_drm_engine &engine = ae_drm_engine_state();
    ae_drm_server *server = ae_drm_find_server(c.post->server_id);
    ae_xml_element *ra = ae_drm_soap_get_parameter_by_name(c.method, "Ra");
    int64_t rate_ms = 0;
    if (server == nullptr || !parse_integer(ae_drm_soap_get_parameter_value(ra), 1, INT64_MAX / 2, rate_ms))
        return false;
    const char *duration_text = ae_drm_soap_get_attribute_value_by_name(ra, "duration");
    int64_t duration_ms = 0;
    // A duration that is present but malformed refuses the whole command. This test comes before
    // any change to the server, so a refused command leaves the old rate in force.
    if (duration_text != nullptr && !parse_integer(duration_text, 0, INT64_MAX / 2, duration_ms)) return false;

    ae_time_value rate = from_ms(rate_ms);
    ae_time_value duration = from_ms(duration_ms);
    c.status = {AE_DRM_SOAP_COMMAND_STATUS_SUCCESS, nullptr};
    server->current_ping_rate = rate;
    if (duration_text != nullptr) {
        // The expiry counts from the engine's last tick, and the configured rate stays as it was.
        // Rate "5000" with duration "60000" sets the current rate to {5, 0} and the expiry to 60
        // seconds after that tick.
        server->rate_expiry = ae_time_add(engine.last_tick, duration);
    } else {
        // Overwrites the expiry that an earlier temporary rate may have left, which would
        // otherwise still apply to this lasting one.
        server->rate_expiry = {0, 0};
        server->configured_ping_rate = rate;
    }
    if (engine.callbacks.cb_ping_rate_update != nullptr) {
        // The duration pointer refers to a local and is null for a lasting change.
        ae_drm_ping_rate update = {rate, duration_text != nullptr ? &duration : nullptr};
        engine.callbacks.cb_ping_rate_update(server->id, &update);
    }
    ae_drm_queue_ping_rate(server->id, rate);
    return true;
}

// A zero result from the hook means bad parameters, and the dispatcher then replaces whatever
// status the hook wrote. The secure flag comes from the URL of the post whose answer carried the
// command.
bool remote_start(command &c) {
    auto start = ae_drm_engine_hooks().remote_session_start;
    if (start == nullptr) return true;
    return start(c.device_id, c.method, c.post->url->url.secure ? 1 : 0, &c.status) != 0;
}

bool package_execute(command &c) {
    auto execute = ae_drm_engine_hooks().package_execute;
    if (execute == nullptr) return true;
    return execute(c.device_id, c.post->server_id, c.method, &c.status) != 0;
}

bool package_cancel(command &c) {
    auto cancel = ae_drm_engine_hooks().package_cancel;
    if (cancel == nullptr) return true;
    return cancel(c.device_id, c.method, 0, &c.status) != 0;
}

// Shares the cancel hook; the third argument, 1 here and 0 in package_cancel, tells the two apart.
bool package_pause(command &c) {
    auto cancel = ae_drm_engine_hooks().package_cancel;
    if (cancel == nullptr) return true;
    return cancel(c.device_id, c.method, 1, &c.status) != 0;
}

// Any other method goes to the application.
bool application(command &c) {
    const ae_drm_callbacks &cb = ae_drm_engine_state().callbacks;
    // Only one callback runs, and the extended one wins when both are set. With neither, the
    // status stays "not implemented".
    if (cb.cb_soap_method_ex != nullptr) {
        ae_drm_soap_command_id id = {ae_drm_soap_get_attribute_value_by_name(c.method, "cmdId"),
                                     ae_drm_soap_get_attribute_value_by_name(c.method, "userId")};
        cb.cb_soap_method_ex(c.device_id, c.post->server_id, c.method, &id, &c.status);
    } else if (cb.cb_soap_method != nullptr) {
        cb.cb_soap_method(c.device_id, c.method, &c.status);
    }
    // The result is true even if the callback disliked the parameters, so the application has to
    // report that through the status itself.
    return true;
}

struct command_row {
    const char *name;
    bool (*handle)(command &c);
};

// Names are matched without regard to case, and a method found in no row goes to application().
// Both start commands share a handler, which passes the method on so the hook can tell them apart.
constexpr command_row command_rows[] = {
    {"DynamicData.SetTag", set_tag},
    {"EEnterpriseProxy.St", set_time},
    {"EEnterpriseProxy.Rs", restart},
    {"EEnterpriseProxy.Pu", ae_drm_command_ping_update},
    {"RConnection.StartInterface", remote_start},
    {"RConnection.StartApplication", remote_start},
    {"Package.Execute", package_execute},
    {"Package.CancelJob", package_cancel},
    {"Package.PauseJob", package_pause},
};

}  // namespace

// Appends one entry to the post for each readable Status element, so an answer may yield several
// or none. When memory runs out it stops early and keeps the entries already added.
void ae_drm_read_response_status(ae_drm_post *post, ae_drm_soap_method *method) {
    for (ae_xml_element *p = ae_drm_soap_get_first_parameter(method); p != nullptr; p = ae_drm_soap_get_next_parameter(p)) {
        if (strcasecmp(p->name.c_str(), "Status") != 0) continue;
        int64_t code = 0;
        // A status whose text is no number is no status: a garbled answer never confirms items.
        if (!parse_integer(ae_drm_soap_get_parameter_value(p), INT32_MIN, INT32_MAX, code)) continue;
        try {
            ae_drm_response_status status;
            status.code = static_cast<int32_t>(code);
            if (!ae_text_set(status.owner, ae_drm_soap_get_attribute_value_by_name(p, "owner"))) return;
            ae_xml_element *inst = ae_drm_soap_get_first_parameter(p);
            // Only the first child is examined, so an Inst element placed after another child is
            // ignored.
            if (inst != nullptr && strcasecmp(inst->name.c_str(), "Inst") == 0) {
                int64_t interval = 0;
                // A missing, malformed or non-positive interval does not spoil the status: the
                // entry keeps its default interval and is still added.
                if (parse_integer(ae_drm_soap_get_attribute_value_by_name(inst, "intv"), 1, INT32_MAX, interval))
                    status.interval = interval;
                if (!ae_text_set(status.url, ae_drm_soap_get_attribute_value_by_name(inst, "url"))) return;
            }
            // The entry is stored only after all its fields are filled, so a failure above never
            // leaves a half-read status in the post.
            post->statuses.push_back(std::move(status));
        } catch (const std::bad_alloc &) {
            return;
        }
    }
}

void ae_drm_dispatch_command(ae_drm_post *post, ae_drm_soap_method *method) {
    const char *model = ae_drm_soap_get_attribute_value_by_name(method, "mn");
    const char *serial = ae_drm_soap_get_attribute_value_by_name(method, "sn");
    int32_t device_id = 0;
    // Both attributes are needed to pick a device; with only one of them the command goes to
    // device 0.
    if (model != nullptr && serial != nullptr) {
        // A command for a device we do not have is dropped without a status.
        device_id = -1;
        const auto &devices = ae_drm_engine_state().devices;
        for (size_t i = 0; i < devices.size(); ++i) {
            const ae_drm_device *d = devices[i].get();
            // Slots in the list can be null and are skipped without renumbering, because the index
            // itself is the device id.
            if (d != nullptr && d->model.view() == model && d->serial_number.view() == serial) {
                device_id = static_cast<int32_t>(i);
                break;
            }
        }
        if (device_id < 0) return;
    }

    // The status is preset before the handler runs, since handlers without a callback or hook rely
    // on it.
    command c{post, method, device_id, {AE_DRM_SOAP_COMMAND_STATUS_NOT_IMPLEMENTED, "not implemented"}};
    bool (*handle)(command &) = application;
    for (const command_row &row : command_rows)
        if (strcasecmp(method->name.c_str(), row.name) == 0) handle = row.handle;
    // A false result overrides any status the handler had already set.
    if (!handle(c)) c.status = {AE_DRM_SOAP_COMMAND_STATUS_INVALID_PARAMS, "invalid parameters"};

    // For a deferred command nothing is posted here, so the server gets no outcome from this call.
    if (c.status.code == AE_DRM_SOAP_COMMAND_STATUS_DEFERRED) return;
    ae_drm_soap_command_id id = {ae_drm_soap_get_attribute_value_by_name(method, "cmdId"),
                                 ae_drm_soap_get_attribute_value_by_name(method, "userId")};
    AePostSOAPStatus(device_id, post->server_id, 1, &id, &c.status);
}
