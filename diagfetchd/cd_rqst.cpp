/*
 * Refuses a malformed request before its fields are used as C strings: the total length is
 * bounded, the length its type needs is met, and the text fields checked in the switch must each
 * hold a NUL within their own bytes.
 */
#include "diagfetchd/cd_rqst.h"

#include <cstring>

#include "diagfetchd/cd_msg.h"

namespace {

bool terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

int cd_check_rqst(const unsigned char *buf, size_t n) {
    if (n < sizeof(cd_msg) || n > CD_MSG_MAX) return CD_INVALID_PARAMS;
    cd_msg head;
    // Copied rather than cast, since buf need not be aligned for the struct.
    std::memcpy(&head, buf, sizeof head);
    const uint32_t type = head.rqst_type;
    if (n < cd_rqst_length(type)) return CD_INVALID_PARAMS;
    switch (type) {
    case CD_RQST_GET_FILE_DATA: {
        cd_file_data_rqst r;
        std::memcpy(&r, buf, sizeof r);
        if (!terminated(r.path, sizeof r.path) || !terminated(r.destn, sizeof r.destn)) return CD_INVALID_PARAMS;
        break;
    }
    case CD_RQST_GET_DIR_LISTING: {
        cd_dir_listing_rqst r;
        std::memcpy(&r, buf, sizeof r);
        if (!terminated(r.names_file, sizeof r.names_file) || !terminated(r.destn, sizeof r.destn))
            return CD_INVALID_PARAMS;
        break;
    }
    case CD_RQST_GET_FILE_STATS:
    case CD_RQST_VALIDATE_CORE: {
        cd_path_rqst r;
        std::memcpy(&r, buf, sizeof r);
        if (!terminated(r.path, sizeof r.path)) return CD_INVALID_PARAMS;
        break;
    }
    case CD_RQST_TRIGGER_TELO:
        // This text runs to the end of the message, so a message with no byte after cd_msg is
        // refused.
        if (!terminated(reinterpret_cast<const char *>(buf) + sizeof(cd_msg), n - sizeof(cd_msg)))
            return CD_INVALID_PARAMS;
        break;
    default:
        break;
    }
    return 0;
}
