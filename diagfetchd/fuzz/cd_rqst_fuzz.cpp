// The request check: any bytes of any length up to a full receive give 0 or 39, and a request
// it passes has every text field terminated inside the message.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "diagfetchd/cd_msg.h"
#include "diagfetchd/cd_rqst.h"

extern "C" int cd_rqst_fuzz_one(const uint8_t *data, size_t size) {
    unsigned char buf[CD_MSG_MAX + 1] = {};
    const size_t n = size < sizeof buf ? size : sizeof buf;
    std::memcpy(buf, data, n);
    const int rc = cd_check_rqst(buf, n);
    if (rc != 0 && rc != CD_INVALID_PARAMS) __builtin_trap();
    if (rc == 0) {
        if (n < sizeof(cd_msg) || n > CD_MSG_MAX) __builtin_trap();
        cd_msg head;
        std::memcpy(&head, buf, sizeof head);
        if (head.rqst_type == CD_RQST_GET_FILE_DATA && std::strlen(reinterpret_cast<char *>(buf) + 308) >= 128)
            __builtin_trap();
        if (head.rqst_type == CD_RQST_TRIGGER_TELO && std::memchr(buf + 164, 0, n - 164) == nullptr)
            __builtin_trap();
    }
    return 0;
}

#ifndef CD_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return cd_rqst_fuzz_one(data, size); }
#endif
