// Management API calls: the posted documents, the call itself and the telo trigger.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/kvx_log.h"
#include "diagfetchd/cd_http.h"
#include "diagfetchd/cd_work.h"
#include "diagfetchd/cd_xml.h"

namespace {

// Bounds one request element with its NUL. The prologue and closing tag add 123 bytes, so the
// largest element (319) makes 442, well inside dorq_body's 864; keep that margin when changing
// either size.
constexpr size_t kElementMax = 320;
constexpr const char *kPrologue = "<?xml version='1.0' encoding='utf-8' ?><!DOCTYPE orvane SYSTEM "
                                  "'file:/etc/orvane_tarmo.dtd'><orvane version=\"1.4\">";

// Text as XML character data: it cannot change the document's structure.
std::string xml_text(const char *text) {
    std::string out;
    // A null text becomes an empty string. The scan runs over the input, not the output, so an
    // added entity is not escaped again: "a<b" gives "a&lt;b". Quotes pass unchanged, so the
    // result belongs between tags, not inside an attribute.
    for (const char *p = text == nullptr ? "" : text; *p != '\0'; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += *p;
        }
    }
    return out;
}

// snprintf returns the length it wanted, without the NUL, so n equal to cap already means a cut
// text: with 320 bytes, 319 fits and 320 does not.
bool fits(int n, size_t cap) { return n >= 0 && static_cast<size_t>(n) < cap; }

}  // namespace

// Leaves the complete document in cb->dorq_body and returns 0. When an element is refused,
// dorq_body still holds its earlier text, so a caller must not post after a nonzero result. Only
// the telo case reads arg.
int build_dorq_request(cd_ctrl_blk *cb, int rqst_id, const char *arg) {
    char element[kElementMax];
    int n = 0;
    switch (rqst_id) {
    case DORQ_TRIGGER_TELO:
        // The clustered form has 93 bytes of fixed markup, which leaves 226 for message and node
        // name together, counted after escaping (each '&' takes five).
        if (cb->clustered)
            n = std::snprintf(element, sizeof element,
                              "<telodesk-invoke><message>%s</message><node-name>%s</node-name><type>all</type>"
                              "</telodesk-invoke>",
                              xml_text(arg).c_str(), xml_text(cb->node_name).c_str());
        else
            n = std::snprintf(element, sizeof element,
                              "<options-set><name>telodesk.doit</name><value>%s</value></options-set>",
                              xml_text(arg).c_str());
        if (!fits(n, sizeof element)) {
            CD_LOG_LIMITED(0, LOG_ERR, "Buffer overflow while constructing dorq_fn for DORQ_TRIGGER_TELO case");
            return CD_INVALID_PARAMS;
        }
        break;
    case DORQ_SYSTEM_GET_INFO:
        std::snprintf(element, sizeof element, "%s", "<system-get-info/>");
        break;
    case DORQ_AUTOINDEX_ENABLE:
        std::snprintf(element, sizeof element, "%s",
                      "<options-get><name>httpd.autoindex.enable</name></options-get>");
        break;
    case DORQ_NET_INTERFACE_GET_ITER:
        n = std::snprintf(element, sizeof element,
                          "<net-interface-get-iter><desired-attributes><net-interface-info><address/>"
                          "</net-interface-info></desired-attributes><query><net-interface-info><role>node_mgmt"
                          "</role><vserver>%s</vserver></net-interface-info></query></net-interface-get-iter>",
                          xml_text(cb->node_name).c_str());
        if (!fits(n, sizeof element)) {
            CD_LOG_LIMITED(0, LOG_ERR, "%s",
                          "Buffer overflow while constructing dorq_fn for DORQ_NET_INTERFACE_GET_ITER case");
            return CD_INVALID_PARAMS;
        }
        break;
    default:
        kvx_log(LOG_ERR, "Invalid Dorq request - %d - received", rqst_id);
        return CD_PELOXI_INVALID_RQST;
    }
    n = std::snprintf(cb->dorq_body, sizeof cb->dorq_body, "%s%s</orvane>", kPrologue, element);
    if (!fits(n, sizeof cb->dorq_body)) {
        kvx_log(LOG_ERR, "Buffer overflow while constructing dorq_post_fields");
        // A cut document is not left behind to be posted.
        cb->dorq_body[0] = '\0';
        return CD_INVALID_PARAMS;
    }
    return 0;
}

// Each step runs only while rc is 0, and the first failure is what the caller gets. The answer
// passes through a scratch file, which is parsed into cb once the transfer has succeeded.
int invoke_dorq(cd_ctrl_blk *cb, int rqst_id, const char *arg) {
    cd_count(g_cd_stats.dorq);
    int rc = build_url(cb, CD_DORQ_SERVLET);
    if (rc == 0) rc = build_dorq_request(cb, rqst_id, arg);
    std::string name;
    if (rc == 0 && !cd_make_temp_file(name)) {
        kvx_log(LOG_ERR, "error generating the temp file name\n");
        rc = CD_TEMPFILE;
    }
    if (rc == 0) {
        cd_sink sink;
        sink.fd = cd_open_below(CD_TMP_DIR, name, O_WRONLY | O_TRUNC);
        // An answer is read whole only up to its limit: a longer one is refused as it arrives.
        sink.limit = CD_XML_MAX;
        sink.over_code = CD_PELOXI_TOO_BIG;
        if (sink.fd < 0) {
            kvx_log(LOG_ERR, "File open error in invoke_dorq method");
            rc = CD_FILE_OPEN;
        } else {
            CURL *h = cb->curl;
            // read_bytes leaves its range set on this shared handle; without the reset the call
            // would ask for part of the answer.
            curl_easy_setopt(h, CURLOPT_RANGE, static_cast<const char *>(nullptr));
            // libcurl keeps this pointer and does not copy the text, so dorq_body must stay
            // unchanged until the transfer ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, cb->dorq_body);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(cb->dorq_body)));
            cd_attach_sink(h, &sink);
            rc = cd_transfer(cb, h, CD_DORQ_SERVLET, &sink);
            // The sink is a local, while the handle outlives this call.
            cd_detach_sink(h);
            // Puts the shared handle back to GET, so a later transfer does not post this body.
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            close(sink.fd);
            if (rc == 0) rc = cd_xml_parser_parse(name.c_str(), rqst_id, cb);
        }
        // Also reached when the open failed, since the file exists by then. A failed unlink is
        // only logged and leaves rc as it was.
        if (unlink(name.c_str()) != 0)
            kvx_log_errno(LOG_ERR, "error unlinking the temp file %s generated for dorq output\n", name.c_str());
    }
    if (rc != 0) cd_count(g_cd_stats.dorq_failed);
    return rc;
}

int trigger_telo(cd_ctrl_blk *cb, const char *message) {
    // Cleared first, so an acceptance from an earlier call cannot pass for this one's.
    cb->telo_accepted = 0;
    if (int rc = invoke_dorq(cb, DORQ_TRIGGER_TELO, message); rc != 0) return rc;
    // An answer that arrived and parsed but did not set the flag is still a failure, though
    // dorq_failed does not count it.
    return cb->telo_accepted ? 0 : CD_TELO_TRIGGER;
}
