/*
 * Builds the XML elements of the protocol from the application's records and the engine's own
 * values, and turns finished elements into text. A typical builder creates an element held by an
 * owning handle, adds attributes through attrs, appends text or child elements, and releases the
 * raw pointer through finish, so the caller owns a non-null result. Failure is all or nothing: a
 * refused attribute, an unusable record, a failed child or exhausted memory gives nullptr, and the
 * handle frees whatever was built so far. Nested builders rely on this, since a child's nullptr
 * makes its parent fail too. No state is kept between calls.
 */
#include "skmd/drm/ae_element.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "skmd/drm/ae_time.h"

namespace {

// The longest result, -9223372036854775808, needs 20 characters and the NUL, so 32 bytes cannot
// truncate.
std::string format_i64(int64_t value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

// Lower case, without prefix or padding: 0xc0000002 gives "c0000002" and 0 gives "0". Eight digits
// is the most a 32-bit value needs.
std::string format_hex(uint32_t value) {
    char buf[16];
    snprintf(buf, sizeof buf, "%" PRIx32, value);
    return buf;
}

// "%f", then trailing zeros and a trailing point removed.
std::string format_analog(double value) {
    // The first call only measures, because "%f" of a large double such as 1e300 runs to more than
    // 300 characters. The second call may write size() + 1 bytes, since the string has room for
    // its terminating NUL.
    int length = snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<size_t>(length), '\0');
    snprintf(text.data(), text.size() + 1, "%f", value);
    // 2.500000 becomes "2.5"; 10.000000 loses six zeros and then the point, and trimming ends
    // there, so the zero of "10" stays. Six decimals are the limit: 0.0000001 goes out as "0".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

const char *yes_no(int32_t flag) { return flag != 0 ? "y" : "n"; }

// nullptr marks a type outside the enum. ae_drm_data_item_writable uses that to refuse the record,
// so a new data type needs a code here as well as a case in ae_drm_element_data_item.
const char *data_type_code(int32_t type) {
    switch (type) {
    case AE_DRM_DATA_ANALOG: return "a";
    case AE_DRM_DATA_DIGITAL: return "d";
    case AE_DRM_DATA_STRING: return "s";
    default: return nullptr;
    }
}

const char *quality_code(int32_t quality) {
    switch (quality) {
    case AE_DRM_QUALITY_GOOD: return "g";
    case AE_DRM_QUALITY_BAD: return "b";
    case AE_DRM_QUALITY_UNCERTAIN: return "u";
    default: return nullptr;
    }
}

// Adds attributes in order; any failure makes the whole builder fail.
struct attrs {
    ae_xml_element *element;
    // Stays false after the first failure. The short-circuit in add then skips the remaining
    // attributes, so a builder can chain calls and test the flag once at the end.
    bool ok = true;
    attrs &add(std::string_view name, const char *value) {
        ok = ok && ae_xml_element_add_attribute(element, name, value);
        return *this;
    }
    attrs &add(std::string_view name, const std::string &value) {
        ok = ok && ae_xml_element_add_attribute(element, name, std::string_view(value));
        return *this;
    }
};

// Runs a builder; memory running out anywhere in it makes it give nullptr (the partly built
// element is freed by its owning handle).
template <class F>
ae_xml_element *guarded(F &&build) {
    // Only std::bad_alloc is turned into nullptr; another exception type would pass through. The
    // builders' lambdas spell out their return type because they return both nullptr and a typed
    // pointer, which deduction would reject.
    try {
        return build();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Takes the handle by value: on success ownership leaves as a raw pointer, on failure the element
// is freed when the parameter is destroyed.
ae_xml_element *finish(ae_xml_element_ptr element, bool ok) { return ok ? element.release() : nullptr; }

// The text goes into the node as given, so callers escape free text first. The handle lets go only
// after the append succeeded; releasing earlier would leak the node on failure, and not releasing
// would free a node the tree now holds.
bool append_text(ae_xml_element *element, std::string_view text) {
    ae_xml_node_ptr node(ae_xml_text_new(text));
    if (!node || !ae_xml_element_append(element, node.get())) return false;
    node.release();
    return true;
}

// Takes ownership of child at once, whether or not the append succeeds. A nullptr child counts as
// failure, which lets callers pass a nested builder's result straight in without checking it.
bool append_element(ae_xml_element *element, ae_xml_element *child) {
    ae_xml_element_ptr owned(child);
    if (!owned || !ae_xml_element_append(element, owned.get())) return false;
    owned.release();
    return true;
}

}  // namespace

// A missing name passes this test; only a name that is present has its characters checked.
bool ae_drm_name_writable(const char *name) { return name == nullptr || ae_xml_text_valid(name); }

// Tests a record without building anything. Type and quality must be known codes, and the union is
// read as a pointer only when the type says string, because for the other types those bytes hold a
// number.
bool ae_drm_data_item_writable(const ae_drm_data_item *item) {
    if (item == nullptr || !ae_drm_name_writable(item->name)) return false;
    const ae_drm_data_value &v = item->value;
    if (data_type_code(v.type) == nullptr || quality_code(v.quality) == nullptr) return false;
    return v.type != AE_DRM_DATA_STRING || v.data.string != nullptr;
}

// The version is joined from its two parts, so major 1 and minor 2 give v="1.2".
ae_xml_element *ae_drm_element_e_message(int64_t id, int32_t major, int32_t minor) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("eMessage", false));
        if (!e) return nullptr;
        std::string version = std::to_string(major) + "." + std::to_string(minor);
        attrs a{e.get()};
        a.add("id", format_i64(id)).add("rc", "0").add("v", version);
        return finish(std::move(e), a.ok);
    });
}

ae_xml_element *ae_drm_element_mt_message(int64_t id) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("MtMessage", false));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("id", format_i64(id));
        return finish(std::move(e), a.ok);
    });
}

// The caller chooses the element's form through empty. Elsewhere in these builders, true is used
// for elements that carry attributes alone and false for those that can take text or children.
ae_xml_element *ae_drm_element_device(const char *model, const char *serial_number, const char *owner, bool empty) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("De", empty));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("mn", model).add("sn", serial_number).add("ow", owner);
        return finish(std::move(e), a.ok);
    });
}

// The rate passes through ae_time_to_ms, as in ae_drm_element_ping_rate, so both elements express
// it in the same unit. The time stamp arrives already formatted, unlike in the record builders,
// which format their own.
ae_xml_element *ae_drm_element_registration(ae_time_value ping_rate, const std::string &time_stamp) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("Re", true));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("r", format_i64(ae_time_to_ms(ping_rate))).add("t", time_stamp).add("y", "3");
        return finish(std::move(e), a.ok);
    });
}

ae_xml_element *ae_drm_element_ping(const std::string &time_stamp) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("Pi", true));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("t", time_stamp);
        return finish(std::move(e), a.ok);
    });
}

ae_xml_element *ae_drm_element_data_item(const ae_drm_data_item *item, bool with_time) {
    return guarded([&]() -> ae_xml_element * {
        // This check guarantees that both codes below are non-null and that a string value has a
        // pointer to read.
        if (!ae_drm_data_item_writable(item)) return nullptr;
        const ae_drm_data_value &v = item->value;
        const char *type = data_type_code(v.type);
        const char *quality = quality_code(v.quality);
        std::string value;
        switch (v.type) {
        case AE_DRM_DATA_ANALOG: value = format_analog(v.data.analog); break;
        case AE_DRM_DATA_DIGITAL: value = std::to_string(v.data.digital); break;
        // Only strings reach this branch, since unknown types were refused above. They are escaped
        // because they may hold markup characters; the two numeric forms need no escaping.
        default: ae_xml_escape(v.data.string, value); break;
        }

        ae_xml_element_ptr e(ae_xml_element_new("Di", false));
        if (!e) return nullptr;
        attrs a{e.get()};
        if (with_time) a.add("t", ae_drm_format_time_stamp(v.time_stamp, false));
        a.add("n", item->name).add("y", type).add("q", quality);
        bool ok = a.ok && append_text(e.get(), value);
        return finish(std::move(e), ok);
    });
}

// Wraps a single item that carries its own time. If the item cannot be written, the inner nullptr
// makes the wrapper fail as well, so no empty wrapper is produced.
ae_xml_element *ae_drm_element_data(const ae_drm_data_item *item) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("Da", false));
        if (!e) return nullptr;
        bool ok = append_element(e.get(), ae_drm_element_data_item(item, true));
        return finish(std::move(e), ok);
    });
}

ae_xml_element *ae_drm_element_alarm(const ae_drm_alarm *alarm) {
    return guarded([&]() -> ae_xml_element * {
        if (alarm == nullptr) return nullptr;
        ae_xml_element_ptr e(ae_xml_element_new("Al", false));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("t", ae_drm_format_time_stamp(alarm->time_stamp, false))
            .add("n", alarm->name)
            .add("sv", std::to_string(alarm->severity))
            .add("de", alarm->description)
            .add("y", alarm->type)
            .add("at", yes_no(alarm->active))
            .add("ak", yes_no(alarm->acknowledged));
        bool ok = a.ok;
        // The item is written without a time because the alarm element already has its own. An
        // item that is present but not writable fails the whole alarm rather than being left out.
        if (ok && alarm->data_item != nullptr) ok = append_element(e.get(), ae_drm_element_data_item(alarm->data_item, false));
        return finish(std::move(e), ok);
    });
}

ae_xml_element *ae_drm_element_event(const ae_drm_event *event) {
    return guarded([&]() -> ae_xml_element * {
        if (event == nullptr) return nullptr;
        ae_xml_element_ptr e(ae_xml_element_new("Ev", true));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("t", ae_drm_format_time_stamp(event->time_stamp, false))
            .add("n", event->name)
            .add("sv", std::to_string(event->severity))
            .add("me", event->message);
        return finish(std::move(e), a.ok);
    });
}

ae_xml_element *ae_drm_element_email(const ae_drm_email *email) {
    return guarded([&]() -> ae_xml_element * {
        if (email == nullptr) return nullptr;
        ae_xml_element_ptr e(ae_xml_element_new("Em", false));
        if (!e) return nullptr;
        // Missing parts count as empty text: name "Pump" with address "a@b" gives "Pump <a@b>",
        // and with both missing the result is " <>".
        std::string from = std::string(email->sender_name != nullptr ? email->sender_name : "") + " <" +
                           (email->sender_address != nullptr ? email->sender_address : "") + ">";
        attrs a{e.get()};
        a.add("to", email->recipient)
            .add("fr", from)
            .add("su", email->subject)
            .add("sr", email->mail_server)
            .add("cn", email->content_type);
        bool ok = a.ok;
        // A mail without a body is still valid and simply gets no text node.
        if (ok && email->body != nullptr) {
            std::string body;
            ae_xml_escape(email->body, body);
            ok = append_text(e.get(), body);
        }
        return finish(std::move(e), ok);
    });
}

ae_xml_element *ae_drm_element_ping_rate(ae_time_value rate) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("Pr", true));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("r", format_i64(ae_time_to_ms(rate)));
        return finish(std::move(e), a.ok);
    });
}

// The code is sent in hexadecimal, and the time is the moment of building, not of the command's
// arrival. A deferred command posted later therefore carries the later time.
ae_xml_element *ae_drm_element_soap_status(const ae_drm_soap_command_id *command_id,
                                           const ae_drm_soap_command_status *status) {
    return guarded([&]() -> ae_xml_element * {
        if (command_id == nullptr || status == nullptr) return nullptr;
        ae_xml_element_ptr e(ae_xml_element_new("SOAPStatus", true));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("cmdId", command_id->cmd_id)
            .add("sc", format_hex(status->code))
            .add("xsc", status->reason)
            .add("t", ae_drm_format_time_stamp(ae_time_now(), true))
            .add("userId", command_id->user_id);
        return finish(std::move(e), a.ok);
    });
}

ae_xml_element *ae_drm_element_package_status(const char *job_id, int64_t state, int64_t error,
                                              int64_t instruction) {
    return guarded([&]() -> ae_xml_element * {
        constexpr int64_t no_error = 26;
        ae_xml_element_ptr e(ae_xml_element_new("Ps", true));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("jobId", job_id).add("sc", format_i64(state));
        // The error code and instruction index are sent together or not at all. With error 26 only
        // jobId and sc appear; with error 5 and instruction 2 the element also gets ec="5" and
        // ii="2".
        if (error != no_error) a.add("ec", format_i64(error)).add("ii", format_i64(instruction));
        return finish(std::move(e), a.ok);
    });
}

// These names go into the upload request's "ct" attribute; nullptr for an unknown value makes that
// request fail.
const char *ae_file_compression_name(int32_t compression) {
    switch (compression) {
    case AE_FILE_COMPRESSION_NONE: return "none";
    case AE_FILE_COMPRESSION_TAR_GZIP: return "tar-gzip";
    default: return nullptr;
    }
}

// Only the name and the delete flag are sent; the position in the record stays local.
ae_xml_element *ae_drm_element_file(const ae_file_upload_spec *spec) {
    return guarded([&]() -> ae_xml_element * {
        if (spec == nullptr) return nullptr;
        ae_xml_element_ptr e(ae_xml_element_new("Fi", true));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("n", spec->file_name).add("d", yes_no(spec->delete_after_upload));
        return finish(std::move(e), a.ok);
    });
}

ae_xml_element *ae_drm_element_upload_request(ae_file_upload_spec *const *specs,
                                              const ae_file_upload_request_param *params) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("Ur", false));
        if (!e) return nullptr;
        attrs a{e.get()};
        if (params != nullptr) {
            // A field is read only when its mask bit is set, so the others may be left unset. Mask
            // 9 (1 + 8) sends cid and ct and never looks at h or p.
            if (params->mask & AE_UPLOAD_PARAM_CLIENT_ID) a.add("cid", params->client_id);
            if (params->mask & AE_UPLOAD_PARAM_H) a.add("h", params->h);
            if (params->mask & AE_UPLOAD_PARAM_P) a.add("p", std::to_string(params->p));
            if (params->mask & AE_UPLOAD_PARAM_COMPRESSION) {
                const char *name = ae_file_compression_name(params->compression);
                if (name == nullptr) return nullptr;
                a.add("ct", name);
            }
        }
        bool ok = a.ok;
        // Stops at the terminating nullptr or at the first file that fails, which then fails the
        // whole request. Without the terminator the loop would run past the array. A null specs
        // gives a request with no file entries.
        for (size_t i = 0; ok && specs != nullptr && specs[i] != nullptr; ++i)
            ok = append_element(e.get(), ae_drm_element_file(specs[i]));
        return finish(std::move(e), ok);
    });
}

ae_xml_element *ae_drm_element_applications() { return ae_xml_element_new("Dapp", false); }

// The port is written with a leading letter, so 8080 becomes co="C8080".
ae_xml_element *ae_drm_element_application(const char *name, const char *description, const char *lo, int32_t port) {
    return guarded([&]() -> ae_xml_element * {
        ae_xml_element_ptr e(ae_xml_element_new("Ap", true));
        if (!e) return nullptr;
        attrs a{e.get()};
        a.add("n", name).add("de", description).add("lo", lo).add("co", "C" + std::to_string(port));
        return finish(std::move(e), a.ok);
    });
}

// Only reads the element; the caller still owns it and must free it. Reserving the computed size
// first avoids repeated growth while the tree is written.
ae_text ae_drm_element_to_text(const ae_xml_element *element) {
    ae_text text;
    try {
        std::string out;
        out.reserve(ae_xml_node_size(element));
        ae_xml_node_write(element, out);
        ae_text_set(text, std::string_view(out));
    } catch (const std::bad_alloc &) {
        // Returns a fresh empty text instead of the local one, so running out of memory never
        // hands back partial XML.
        return ae_text();
    }
    return text;
}
