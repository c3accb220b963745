// Fuzz entry point: arbitrary line bytes through the reader's frame search and the frame and
// run conversions, fed in pieces as a port would deliver them.
//
// Checked on every input: the receive buffer never grows past its capacity; every frame the
// search returns is within the frame buffer; every packet a conversion accepts fits the packet
// buffer and survives being framed again and searched and converted back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/link_wire.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Frames the packet again and reads it back: the same destination and payload must come out.
void round_trip(const unsigned char *packet, size_t plen, int kind) {
    const auto *hdr = reinterpret_cast<const link_packet_hdr *>(packet);
    if (plen < LINK_PACKET_HDR || hdr->length + LINK_PACKET_HDR != plen) return;
    std::vector<unsigned char> frame(LINK_FRAME_BUF);
    const link_result enc = link_packet_to_frame(packet, plen, frame.data(), frame.size());
    if (enc.fault != link_fault::none) return;  // escaping can outgrow the frame buffer
    check(enc.length <= frame.size());

    std::vector<unsigned char> rxb(LINK_RX_BUF);
    std::memcpy(rxb.data(), frame.data(), enc.length);
    link_rx_buf rx{rxb.data(), rxb.size(), enc.length};
    std::vector<unsigned char> again(LINK_FRAME_BUF), back(LINK_PACKET_BUF);
    const link_search s = link_find_frame(rx, again.data(), again.size());
    check(s.found == link_found::frame && s.length == enc.length && rx.n == 0);
    const link_result dec =
        s.kind == LINK_KIND_FULL
            ? linkd_frame_to_packet(again.data(), s.length, back.data(), back.size())
            : linkd_short_frame_to_packet(again.data(), s.length, back.data(), back.size());
    check(dec.fault == link_fault::none && dec.length == plen);
    check(std::memcmp(back.data() + 1, packet + 1, plen - 1) == 0);
    if (kind == LINK_KIND_FULL && s.kind == LINK_KIND_FULL) check(back[0] == packet[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;

    std::vector<unsigned char> rxb(LINK_RX_BUF), frame(LINK_FRAME_BUF), packet(LINK_PACKET_BUF);
    link_rx_buf rx{rxb.data(), rxb.size(), 0};
    size_t at = 0;
    for (;;) {
        const link_search s = link_find_frame(rx, frame.data(), frame.size());
        check(rx.n <= rx.cap);
        if (s.found == link_found::frame) {
            check(s.length > 0 && s.length <= frame.size());
            const link_result r =
                s.kind == LINK_KIND_FULL
                    ? linkd_frame_to_packet(frame.data(), s.length, packet.data(), packet.size())
                    : linkd_short_frame_to_packet(frame.data(), s.length, packet.data(),
                                               packet.size());
            if (r.fault == link_fault::none) {
                check(r.length >= (s.kind == LINK_KIND_FULL ? 0u : LINK_PACKET_HDR + 1));
                check(r.length <= packet.size());
                if (r.length >= 2) check(r.dest >= 1 && r.dest <= LINK_MAX_DEST);
                round_trip(packet.data(), r.length, s.kind);
            }
            continue;
        }
        if (s.found != link_found::nothing) continue;
        if (at == size) break;
        if (rx.n == rx.cap) rx.n = 0;  // a full buffer with no frame is emptied, as the reader does
        const size_t take = std::min({piece, size - at, rx.cap - rx.n});
        std::memcpy(rx.b + rx.n, data + at, take);
        rx.n += take;
        at += take;
    }
    return 0;
}
