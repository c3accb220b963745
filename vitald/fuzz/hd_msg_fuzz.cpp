// Fuzz entry point: arbitrary bytes as a message received on queue key 28, through the checks
// that classify it (command, one of the three replies, or dropped).
//
// Checked on every input: a message shorter than the words read from it is dropped; a command
// or reply reads only words that arrived; a reply's text never exceeds its field or the bytes
// that arrived and holds no NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vitald/hd.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the received length, so that a read past it is caught by the sanitizer.
    std::vector<unsigned char> msg(data, data + size);
    const hd_rx rx = hd_check_msg(msg.empty() ? nullptr : msg.data(), msg.size());
    switch (rx.what) {
    case hd_rx::kind::drop:
        check(rx.why != nullptr && rx.why[0] != '\0');
        break;
    case hd_rx::kind::command:
        check(size >= sizeof(hd_cmd_msg) && rx.type == KVX_MSG_TYPE_HD);
        break;
    case hd_rx::kind::reply: {
        check(rx.comp >= 0 && rx.comp < HD_NCOMP);
        const hd_reply_layout &L = hd_reply_layouts[rx.comp];
        check(rx.type == L.kvx_type && size >= L.cfg_id + 4);
        check(rx.text.size() <= L.text_size && L.text + rx.text.size() <= size);
        check(std::memchr(rx.text.data(), 0, rx.text.size()) == nullptr);
        check(rx.payload_len == size - sizeof(kvx_hdr));
        break;
    }
    }
    return 0;
}
