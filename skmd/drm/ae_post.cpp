// The posting calls: each record becomes its element, the element becomes XML text at once, and
// the text waits in the outbound queue. The caller keeps its record.
#include <new>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_element.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_queue.h"

namespace {

// Serialises element (taking it over) and queues its text.
int32_t queue_element(ae_xml_element *element, int32_t type, int32_t device_id, int32_t server_id,
                      uint32_t priority) {
    // Owned from here on, so each return below frees the element. Callers pass a builder's result
    // straight in: a null one comes back as AE_NO_MEMORY.
    ae_xml_element_ptr owned(element);
    if (!owned) return AE_NO_MEMORY;
    ae_text text = ae_drm_element_to_text(owned.get());
    // The tree is freed before queueing, so it does not take memory beside the new item.
    owned.reset();
    if (!text) return AE_INVALID_ARGUMENT;
    // The queue's answer goes back to the poster unchanged. A text of 47 bytes is accounted as (47
    // + 53) * 1.6 = 160, and AE_QUEUE_FULL means it was not kept.
    return ae_drm_queue_add(ae_drm_engine_state().queue, type, device_id, server_id, std::move(text), priority);
}

// Items are only accepted for devices that exist: an item for any other id could never be placed
// in a message and would sit in the queue for good.
bool postable(int32_t device_id) {
    // The null test comes first for a reason: ae_drm_queue_add locks the queue without checking
    // the pointer.
    return ae_drm_engine_state().queue != nullptr && ae_drm_find_device(device_id) != nullptr;
}

// The SOAPStatus answering a server command, queued.
int32_t ae_drm_queue_soap_status(int32_t device_id, int32_t server_id, uint32_t priority,
                                 const ae_drm_soap_command_id *command_id, const ae_drm_soap_command_status *status) {
    return queue_element(ae_drm_element_soap_status(command_id, status), AE_DRM_QUEUE_ITEM_SOAP_STATUS, device_id,
                         server_id, priority);
}

}  // namespace

int32_t ae_drm_post_data_item(int32_t device_id, int32_t server_id, uint32_t priority, const ae_drm_data_item *item) {
    // Tested before building, so that a record that cannot be written is told apart from a null
    // element, which queue_element reports as lack of memory.
    if (!postable(device_id) || !ae_drm_data_item_writable(item)) return AE_INVALID_ARGUMENT;
    return queue_element(ae_drm_element_data(item), AE_DRM_QUEUE_ITEM_DATA, device_id, server_id, priority);
}

int32_t ae_drm_post_alarm(int32_t device_id, int32_t server_id, uint32_t priority, const ae_drm_alarm *alarm) {
    if (!postable(device_id) || alarm == nullptr || !ae_drm_name_writable(alarm->name)) return AE_INVALID_ARGUMENT;
    // The data item is optional, but one that is present must pass the same test as a posted one,
    // or the whole alarm is refused.
    if (alarm->data_item != nullptr && !ae_drm_data_item_writable(alarm->data_item)) return AE_INVALID_ARGUMENT;
    // The type limits what alarms may take: with a queue size of 1000 they hold at most 500
    // together, and a new one displaces only alarms of its own or lower priority.
    return queue_element(ae_drm_element_alarm(alarm), AE_DRM_QUEUE_ITEM_ALARM, device_id, server_id, priority);
}

int32_t ae_drm_post_event(int32_t device_id, int32_t server_id, uint32_t priority, const ae_drm_event *event) {
    if (!postable(device_id) || event == nullptr || !ae_drm_name_writable(event->name)) return AE_INVALID_ARGUMENT;
    // Unlike an alarm, an event that finds the queue full may displace data, events and e-mails
    // too, if their priority is not higher.
    return queue_element(ae_drm_element_event(event), AE_DRM_QUEUE_ITEM_EVENT, device_id, server_id, priority);
}

int32_t ae_drm_post_email(int32_t device_id, int32_t server_id, uint32_t priority, const ae_drm_email *email) {
    if (!postable(device_id) || email == nullptr) return AE_INVALID_ARGUMENT;
    return queue_element(ae_drm_element_email(email), AE_DRM_QUEUE_ITEM_EMAIL, device_id, server_id, priority);
}

int32_t ae_drm_post_file_upload_request_ex(int32_t device_id, int32_t server_id, uint32_t priority,
                                           ae_file_upload_spec **specs, const ae_file_upload_request_param *params) {
    if (!postable(device_id) || specs == nullptr) return AE_INVALID_ARGUMENT;
    // The compression field counts only when its mask bit is set; a value without a name is then
    // refused before anything is built.
    if (params != nullptr && (params->mask & AE_UPLOAD_PARAM_COMPRESSION) &&
        ae_file_compression_name(params->compression) == nullptr)
        return AE_INVALID_ARGUMENT;
    // Queued as OTHER, the request cannot be pushed out by a later item.
    return queue_element(ae_drm_element_upload_request(specs, params), AE_DRM_QUEUE_ITEM_OTHER, device_id, server_id,
                         priority);
}

int32_t ae_drm_post_file_upload_request(int32_t device_id, int32_t server_id, uint32_t priority,
                                        ae_file_upload_spec **specs) {
    // Null params skip the compression check.
    return ae_drm_post_file_upload_request_ex(device_id, server_id, priority, specs, nullptr);
}

int32_t AePostSOAPStatus(int32_t device_id, int32_t server_id, uint32_t priority,
                         const ae_drm_soap_command_id *command_id, const ae_drm_soap_command_status *status) {
    if (!postable(device_id) || command_id == nullptr || status == nullptr) return AE_INVALID_ARGUMENT;
    return ae_drm_queue_soap_status(device_id, server_id, priority, command_id, status);
}

int32_t ae_drm_post_opaque(int32_t device_id, int32_t server_id, uint32_t priority, const char *text) {
    if (!postable(device_id) || text == nullptr) return AE_INVALID_ARGUMENT;
    ae_text escaped;
    // This text has no element to serialise, so it is escaped here. The string may throw while
    // growing, and the catch turns that into a result code.
    try {
        std::string out;
        ae_xml_escape(text, out);
        if (!ae_text_set(escaped, std::string_view(out))) return AE_NO_MEMORY;
    } catch (const std::bad_alloc &) {
        return AE_NO_MEMORY;
    }
    // The accounted size follows the escaped text, which can be longer than what the caller
    // passed.
    return ae_drm_queue_add(ae_drm_engine_state().queue, AE_DRM_QUEUE_ITEM_OTHER, device_id, server_id,
                            std::move(escaped), priority);
}
