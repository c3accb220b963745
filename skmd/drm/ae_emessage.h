// Composition of the document of one POST: an eMessage, or an MtMessage for maintenance polls.
// Registrations, pings, maintenance polls and queued item texts are added per device (one De per
// device, whose kind is fixed by the first addition) within a size budget: every addition but the
// first item of a fresh data De is refused when the document would pass the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_text.h"
#include "skmd/drm/ae_xml.h"

enum : int32_t { AE_DRM_E_MESSAGE = 0, AE_DRM_MT_MESSAGE = 1 };

// Kinds of De elements.
enum : int32_t {
    AE_DRM_DE_REGISTRATION = 0,
    AE_DRM_DE_PING = 1,
    AE_DRM_DE_MAINTENANCE = 2,
    AE_DRM_DE_DATA = 3,
};

// Size budget of one message.
inline constexpr int64_t AE_DRM_MESSAGE_LIMIT = 51200;

struct ae_drm_device_element {
    int32_t device_id;
    int32_t kind;
    ae_text owner;
    ae_xml_element *element;  // the De, owned by the document
};

struct ae_drm_e_message {
    ae_xml_element *document;  // the root element
    int32_t type;              // AE_DRM_E_MESSAGE or AE_DRM_MT_MESSAGE
    int32_t major;
    int32_t minor;
    int64_t limit;
    int64_t id;
    std::string time_stamp;  // of the tick in which the message was made
    std::vector<std::unique_ptr<ae_drm_device_element>> devices;  // in the order first added
    int64_t size;  // accounted size of the document (prolog included)
};

// A new empty message with the next message id (a process-wide count from 0); tick_time is the
// wall-clock time of the tick, written into registrations and pings. nullptr without memory.
ae_drm_e_message *ae_drm_e_message_new(int32_t type, int32_t major, int32_t minor, int64_t limit,
                                       ae_time_value tick_time);
void ae_drm_e_message_destroy(ae_drm_e_message *message);

// Each returns 1 when added, 0 when not (no such device, no room, or the device's De does not
// take it).
int ae_drm_e_message_add_registration(ae_drm_e_message *message, int32_t device_id, const char *owner,
                                      ae_time_value ping_rate);
int ae_drm_e_message_add_ping(ae_drm_e_message *message, int32_t device_id, const char *owner);
int ae_drm_e_message_add_maintenance(ae_drm_e_message *message, int32_t device_id, const char *owner);
int ae_drm_e_message_add_data(ae_drm_e_message *message, int32_t device_id, const char *owner, const char *text,
                              size_t length);

ae_drm_device_element *ae_drm_e_message_find_device(ae_drm_e_message *message, int32_t device_id);

// The document's text, prolog first; its length is the message's size. False when memory runs out.
bool ae_drm_e_message_to_text(const ae_drm_e_message *message, std::string &out);
