// Builders of the elements the engine writes, each with its fixed attribute order, and the
// serialisation of a built element into queued item text. Each builder returns a new element that
// the caller frees (ae_xml_node_free), or nullptr when memory runs out or the record cannot be
// written (a data value of unknown type or quality, a string value without text, an unknown
// compression).
#pragma once

#include <cstdint>
#include <string>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_text.h"
#include "skmd/drm/ae_xml.h"

// Protocol version written into every eMessage.
inline constexpr int32_t AE_DRM_PROTOCOL_MAJOR = 3;
inline constexpr int32_t AE_DRM_PROTOCOL_MINOR = 7;

// Roots: "eMessage" (id, rc "0", v "major.minor") and "MtMessage" (id).
ae_xml_element *ae_drm_element_e_message(int64_t id, int32_t major, int32_t minor);
ae_xml_element *ae_drm_element_mt_message(int64_t id);
// "De": mn, sn, ow (omitted when owner is nullptr); marked empty for maintenance polls.
ae_xml_element *ae_drm_element_device(const char *model, const char *serial_number, const char *owner, bool empty);
// "Re": r (ping rate in ms), t (the message's time stamp text), y "3".
ae_xml_element *ae_drm_element_registration(ae_time_value ping_rate, const std::string &time_stamp);
// "Pi": t.
ae_xml_element *ae_drm_element_ping(const std::string &time_stamp);
// "Da" holding one "Di" for the item.
ae_xml_element *ae_drm_element_data(const ae_drm_data_item *item);
// "Di": t (only with_time), n, y, q; the value as text.
ae_xml_element *ae_drm_element_data_item(const ae_drm_data_item *item, bool with_time);
// "Al": t, n, sv, de, y, at, ak; a "Di" without t when the alarm carries an item.
ae_xml_element *ae_drm_element_alarm(const ae_drm_alarm *alarm);
// "Ev": t, n, sv, me.
ae_xml_element *ae_drm_element_event(const ae_drm_event *event);
// "Em": to, fr ("name <address>"), su, sr, cn; the escaped body.
ae_xml_element *ae_drm_element_email(const ae_drm_email *email);
// "Pr": r (ping rate in ms).
ae_xml_element *ae_drm_element_ping_rate(ae_time_value rate);
// "SOAPStatus": cmdId, sc (hex), xsc, t (always the real time), userId.
ae_xml_element *ae_drm_element_soap_status(const ae_drm_soap_command_id *command_id,
                                           const ae_drm_soap_command_status *status);
// "Ps": jobId, sc; ec and ii unless error is 26 (none).
ae_xml_element *ae_drm_element_package_status(const char *job_id, int64_t state, int64_t error,
                                              int64_t instruction);
// "Ur": cid, h, p, ct by the parameter mask (none without parameters); one "Fi" per file entry.
ae_xml_element *ae_drm_element_upload_request(ae_file_upload_spec *const *specs,
                                              const ae_file_upload_request_param *params);
// "Fi": n, d.
ae_xml_element *ae_drm_element_file(const ae_file_upload_spec *spec);
// "Dapp": the caller appends its "Ap" elements.
ae_xml_element *ae_drm_element_applications();
// "Ap": n, de, lo, co ("C" and the port).
ae_xml_element *ae_drm_element_application(const char *name, const char *description, const char *lo, int32_t port);

// True when a name (of a data item, alarm or event) can be written as it is: none, or text that
// XML can carry. Names identify things at the server, so they are refused rather than mended;
// free texts (values, descriptions, e-mail texts, reasons) are mended by the writer instead.
bool ae_drm_name_writable(const char *name);
// True when the item can be written: a writable name, a known type and quality, and a text for a
// string value.
bool ae_drm_data_item_writable(const ae_drm_data_item *item);

// The name of a compression as written ("none", "tar-gzip"), or nullptr for unknown values.
const char *ae_file_compression_name(int32_t compression);

// The element's text without the prolog, as queued; none when memory runs out.
ae_text ae_drm_element_to_text(const ae_xml_element *element);
