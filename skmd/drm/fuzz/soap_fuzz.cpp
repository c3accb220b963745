// The answer reader and the command dispatch under a fuzzer: arbitrary bytes as a server's
// answer body, parsed, walked (methods, parameters, values, attributes), its statuses read and
// its commands dispatched as the engine does for a completed post, and the URL of each status
// merged with the post's URL (an https post must never give an http URL).
#include <cstddef>
#include <cstdint>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_execute.h"
#include "skmd/drm/ae_queue.h"
#include "skmd/drm/ae_soap.h"

namespace {

// A started engine with a master device and a primary server, made once.
ae_drm_server_url *engine_url() {
    static ae_drm_server_url *url = [] {
        ae_initialize();
        ae_drm_set_log_level(0);
        int32_t id = -1;
        ae_drm_add_device(AE_DRM_DEVICE_MASTER, "M", "S", &id);
        ae_drm_add_device(AE_DRM_DEVICE_MANAGED, "Box", "B-1", &id);
        const ae_time_value rate = {300, 0};
        ae_drm_add_server(AE_DRM_SERVER_PRIMARY, "https://main/eMessage", "O", &rate, &id);
        return ae_drm_find_server(0)->url;
    }();
    return url;
}

void walk(ae_xml_element *element, int depth) {
    if (depth > 8) return;
    ae_drm_soap_get_parameter_name(element);
    ae_drm_soap_get_parameter_value(element);
    for (const char *name : {"name", "type", "cmdId", "duration", "intv", "url"})
        ae_drm_soap_get_attribute_value_by_name(element, name);
    for (ae_xml_element *p = ae_drm_soap_get_first_parameter(element); p != nullptr; p = ae_drm_soap_get_next_parameter(p))
        walk(p, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ae_drm_server_url *url = engine_url();
    ae_drm_soap *reader = ae_drm_soap_new();
    if (reader == nullptr) return 0;
    ae_drm_post post;
    post.server_id = 0;
    post.url = url;
    if (ae_drm_soap_parse(reader, reinterpret_cast<const char *>(data), size)) {
        for (ae_drm_soap_method *m = ae_drm_soap_get_first_method(reader); m != nullptr; m = ae_drm_soap_get_next_method(m)) {
            walk(m, 0);
            ae_drm_read_response_status(&post, m);
            ae_drm_dispatch_command(&post, m);
        }
        for (const ae_drm_response_status &status : post.statuses) {
            ae_drm_server_url *entry = ae_drm_url_from_status(url, status.url.get(), "/MtMessage");
            if (entry != nullptr && (!entry->url.secure || entry->text.rfind("https://", 0) != 0)) __builtin_trap();
        }
        ae_drm_soap_get_method_by_name(reader, "EEnterpriseProxy.Response");
    }
    ae_drm_soap_destroy(reader);
    // What the commands queued goes, so the queue never fills up across inputs.
    ae_drm_engine &engine = ae_drm_engine_state();
    ae_drm_queue_destroy(engine.queue);
    engine.queue = ae_drm_queue_new();
    return 0;
}
