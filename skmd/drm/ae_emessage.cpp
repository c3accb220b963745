/*
 * Builds one message as an XML tree and keeps a running byte count beside it, so that room can be
 * judged without serialising the tree. An addition first finds the device's De or creates one,
 * then appends its content there; maintenance polls need no content. The count starts at the size
 * of the bare document and grows with each node appended, which is why nodes must enter the tree
 * through the functions here. A separate list of records remembers device, kind and owner for each
 * De, while the tree alone owns the elements.
 */
#include "skmd/drm/ae_emessage.h"

#include <new>

#include "skmd/drm/ae_element.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_time.h"

namespace {

// Ids of messages: one count for the life of the process (not reset by a restart of the engine).
int64_t next_message_id = 0;

// Appends child under parent when the message stays within its limit; the message grows by the
// child's size. On refusal the child is freed.
bool ae_drm_e_message_add_if_fits(ae_drm_e_message *message, ae_xml_element *parent, ae_xml_node *child) {
    // Takes ownership at once, so every refusal below frees the child; it is let go only after the
    // parent has accepted it.
    ae_xml_node_ptr owned(child);
    if (!owned) return false;
    int64_t size = static_cast<int64_t>(ae_xml_node_size(child));
    // Reaching the limit exactly is allowed: with limit 51200 and size 51000, a child of 200 bytes
    // goes in and one of 201 is refused.
    if (message->size + size > message->limit) return false;
    if (!ae_xml_element_append(parent, child)) return false;
    owned.release();
    message->size += size;
    return true;
}

// The device's De: the one the message has already (whatever its kind), or a new one appended
// within the limit. nullptr when the device is not configured, or when there is no room.
ae_drm_device_element *ae_drm_e_message_device_element(ae_drm_e_message *message, int32_t device_id, int32_t kind,
                                      const char *owner) {
    // An existing De comes back without a look at its kind or owner, so callers must check whether
    // it suits their addition.
    if (ae_drm_device_element *existing = ae_drm_e_message_find_device(message, device_id)) return existing;
    const ae_drm_device *device = ae_drm_find_device(device_id);
    if (device == nullptr) return nullptr;
    try {
        auto record = std::make_unique<ae_drm_device_element>();
        record->device_id = device_id;
        record->kind = kind;
        if (!ae_text_set(record->owner, owner)) return nullptr;
        // Room for the record is made before the De enters the tree, so the push_back below cannot
        // fail and leave a counted De that no record knows.
        message->devices.reserve(message->devices.size() + 1);
        ae_xml_element *de = ae_drm_element_device(device->model.get(), device->serial_number.get(), owner,
                                                   kind == AE_DRM_DE_MAINTENANCE);
        if (de == nullptr || !ae_drm_e_message_add_if_fits(message, message->document, de)) return nullptr;
        record->element = de;
        message->devices.push_back(std::move(record));
        return message->devices.back().get();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace

ae_drm_e_message *ae_drm_e_message_new(int32_t type, int32_t major, int32_t minor, int64_t limit,
                                       ae_time_value tick_time) {
    try {
        auto message = std::make_unique<ae_drm_e_message>();
        message->type = type;
        message->major = major;
        message->minor = minor;
        message->limit = limit;
        // The id is only read here; the count moves on after the document is built, so a failed
        // creation uses up no id.
        message->id = next_message_id;
        message->time_stamp = ae_drm_format_time_stamp(tick_time, false);
        message->document = type == AE_DRM_MT_MESSAGE ? ae_drm_element_mt_message(message->id)
                                                      : ae_drm_element_e_message(message->id, major, minor);
        if (message->document == nullptr) return nullptr;
        // The starting size covers the prolog and the empty root, so later additions are measured
        // against the whole text to be sent.
        message->size = static_cast<int64_t>(ae_xml_document_size(message->document));
        ++next_message_id;
        return message.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The struct holds the root as a plain pointer, so the tree is freed by hand. The records hold
// only borrowed pointers to their De elements and go with the struct.
void ae_drm_e_message_destroy(ae_drm_e_message *message) {
    if (message == nullptr) return;
    ae_xml_node_free(message->document);
    delete message;
}

// The records are allocated singly, so a returned pointer stays valid while the vector grows,
// until the message is destroyed.
ae_drm_device_element *ae_drm_e_message_find_device(ae_drm_e_message *message, int32_t device_id) {
    for (auto &record : message->devices)
        if (record->device_id == device_id) return record.get();
    return nullptr;
}

int ae_drm_e_message_add_registration(ae_drm_e_message *message, int32_t device_id, const char *owner,
                                      ae_time_value ping_rate) {
    ae_drm_device_element *de = ae_drm_e_message_device_element(message, device_id, AE_DRM_DE_REGISTRATION, owner);
    // Only a De without children takes a registration or a ping, so a second registration, or a
    // ping after one, returns 0.
    if (de == nullptr || de->element->first_child != nullptr) return 0;
    return ae_drm_e_message_add_if_fits(message, de->element, ae_drm_element_registration(ping_rate, message->time_stamp)) ? 1 : 0;
}

int ae_drm_e_message_add_ping(ae_drm_e_message *message, int32_t device_id, const char *owner) {
    ae_drm_device_element *de = ae_drm_e_message_device_element(message, device_id, AE_DRM_DE_PING, owner);
    if (de == nullptr || de->element->first_child != nullptr) return 0;
    return ae_drm_e_message_add_if_fits(message, de->element, ae_drm_element_ping(message->time_stamp)) ? 1 : 0;
}

// The De itself is the poll, so nothing is appended under it. Asking again for the same device
// finds that De and returns 1 without growing the message.
int ae_drm_e_message_add_maintenance(ae_drm_e_message *message, int32_t device_id, const char *owner) {
    ae_drm_device_element *de = ae_drm_e_message_device_element(message, device_id, AE_DRM_DE_MAINTENANCE, owner);
    return de != nullptr && de->kind == AE_DRM_DE_MAINTENANCE ? 1 : 0;
}

int ae_drm_e_message_add_data(ae_drm_e_message *message, int32_t device_id, const char *owner, const char *text,
                              size_t length) {
    if (text == nullptr) return 0;
    ae_drm_device_element *de = ae_drm_e_message_device_element(message, device_id, AE_DRM_DE_DATA, owner);
    // A De made for another kind takes no items, so a device that registers or pings in this
    // message must send its data in a later one.
    if (de == nullptr || de->kind != AE_DRM_DE_DATA) return 0;
    ae_xml_text *node = ae_xml_text_new(std::string_view(text, length));
    if (node == nullptr) return 0;
    // From the second item on, the limit applies as usual.
    if (de->element->first_child != nullptr) return ae_drm_e_message_add_if_fits(message, de->element, node) ? 1 : 0;
    // The first item under a fresh data De always goes in, so that one item larger than the
    // budget still travels, alone.
    ae_xml_element_append(de->element, node);
    // This path bypasses the helper, so the size is counted here. It may now pass the limit: size
    // 300 plus an item of 60000 gives 60300, after which further items and new De elements are
    // refused.
    message->size += static_cast<int64_t>(length);
    return 1;
}

bool ae_drm_e_message_to_text(const ae_drm_e_message *message, std::string &out) {
    try {
        out.clear();
        // The accounted size is the expected length of the text, so one reservation up front
        // spares regrowing the string while writing.
        out.reserve(static_cast<size_t>(message->size));
        ae_xml_document_write(message->document, out);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}
