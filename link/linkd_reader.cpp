// linkd_reader: frames from the appliance to the local queues.
//
// Reads the serial port, cuts full frames and runs of short console/debugger frames out of the
// receive buffer, turns each into a packet and puts it, without waiting, on the queue its
// destination names. Every failure is counted, logged once and followed by a write of the
// statistics record.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/msg.h>
#include <unistd.h>

#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "link/link_daemon.h"
#include "link/link_stats.h"
#include "link/link_wire.h"

namespace {

linkd_options opt;
linkd_reader_stats stats;
linkd_stats_file stats_file{-1, &stats, sizeof stats};
uint64_t delivered = 0;
kvx_log_limit delivery_failures[KVX_QKEY_MAX + 1];

void flush() { stats_file.flush(); }

struct reader_buffers {
    std::unique_ptr<unsigned char[]> rx, frame, packet, msg;
    link_rx_buf rxb;
};

// Takes the next frame or run; 0 with its length and kind, 1 when the search found a fault
// (already counted and logged). Ends the process when the port fails.
int linkd_read_frame(int port, reader_buffers &b, size_t *len, int *kind) {
    link_rx_buf &rx = b.rxb;
    for (;;) {
        if (opt.track_max) {
            stat_max(stats.max_gdb_frames_pending,
                     static_cast<uint32_t>(linkd_count_byte(rx.b, rx.n, LINK_SHORT_GDB)));
            stat_max(stats.max_fw_frames_pending,
                     static_cast<uint32_t>(linkd_count_byte(rx.b, rx.n, LINK_SHORT_FW_CONSOLE)));
            stat_max(stats.max_console_frames_pending,
                     static_cast<uint32_t>(linkd_count_byte(rx.b, rx.n, LINK_SHORT_PELOX_CONSOLE)));
            stat_max(stats.max_frames_pending,
                     static_cast<uint32_t>(linkd_count_byte(rx.b, rx.n, LINK_START)));
        }
        const link_search s = link_find_frame(rx, b.frame.get(), LINK_FRAME_BUF);
        if (s.merged > 0) stat_add64(stats.short_frames_merged, s.merged);
        switch (s.found) {
        case link_found::frame:
            *len = s.length;
            *kind = s.kind;
            return 0;
        case link_found::frame_too_long:
            // The frame buffer now holds zeros; the conversion refuses it as a frame with no
            // START, and the frame is counted as dropped.
            LINKD_FAIL(frame_buf_length_errors,
                       "frame length %d larger than maximum frame length; frame buffer overflow",
                       static_cast<int>(s.length));
            *len = LINK_FRAME_BUF;
            *kind = LINK_KIND_FULL;
            return 0;
        case link_found::stray_end:
            // An END with no START in front: what stands up to it is no frame.
            LINKD_FAIL(frame_delimiter_errors,
                       "frame missing START character; found 0x%02x; frame delimeter error",
                       s.first);
            return 1;
        case link_found::nothing:
            break;
        }

        if (rx.n > LINK_RX_BUF - 1) {
            stat_inc(stats.frames_dropped);
            LINKD_FAIL(frame_buf_length_errors,
                       "frame buffer filled to %d; frame buffer overflow; frame dropped",
                       static_cast<int>(rx.n));
            rx.n = 0;
        }
        const size_t room = std::min(LINK_PORT_READ, LINK_RX_BUF - rx.n);
        const ssize_t r = read(port, rx.b + rx.n, room);
        if (r <= 0) {
            stat_inc(stats.port_read_errors);
            kvx_log_errno(LOG_ERR, "port read error; %d bytes", static_cast<int>(r));
            flush();
            std::exit(1);
        }
        stat_add64(stats.bytes_read, static_cast<uint64_t>(r));
        rx.n += static_cast<size_t>(r);
        if (opt.dump) linkd_hexdump(rx.b, rx.n);
    }
}

// Counts and logs a conversion fault; always 1.
int report_fault(const link_result &r) {
    switch (r.fault) {
    case link_fault::none:
        return 0;
    case link_fault::frame_underflow:
        LINKD_FAIL(frame_buf_length_errors,
                   "frame length %d less than required frame characters; frame underflow error",
                   r.a);
        break;
    case link_fault::frame_no_start:
        LINKD_FAIL(frame_delimiter_errors,
                   "frame missing START character; found 0x%02x; frame delimeter error", r.a);
        break;
    case link_fault::frame_no_end:
        LINKD_FAIL(frame_delimiter_errors,
                   "frame missing END character; found 0x%02x; frame delimeter error", r.a);
        break;
    case link_fault::escape_before_end:
        LINKD_FAIL(frame_delimiter_errors,
                   "missing data character after ESCAPE character; found END character; frame "
                   "delimeter error");
        break;
    case link_fault::packet_overflow:
        LINKD_FAIL(packet_buf_length_errors,
                   "packet length %d larger than maximum packet length; packet buffer overflow",
                   r.a);
        break;
    case link_fault::crc_too_short:
        LINKD_FAIL(frame_crc_errors, "packet size %d too small for CRC; CRC error; %s packet", r.a,
                   kvx_qkey_name(r.b));
        break;
    case link_fault::crc_mismatch:
        LINKD_FAIL(frame_crc_errors,
                   "frame CRC error; expected 0x%04x; calculated 0x%04x; %s packet", r.a, r.b,
                   kvx_qkey_name(r.dest));
        break;
    case link_fault::bad_destination:
        LINKD_FAIL(packet_destination_errors, "packet destination %d invalid", r.a);
        break;
    case link_fault::short_underflow:
        LINKD_FAIL(frame_buf_length_errors, "short frame length %d; frame buffer underflow", r.a);
        break;
    case link_fault::short_no_start:
        LINKD_FAIL(frame_delimiter_errors,
                   "short frame missing START character; found 0x%02x; frame delimeter error",
                   r.a);
        break;
    case link_fault::short_unit_no_start:
        LINKD_FAIL(frame_delimiter_errors, "short frame missing START character; found 0x%02x",
                   r.a);
        break;
    case link_fault::short_overflow:
        LINKD_FAIL(packet_buf_length_errors, "packet length %d; packet buffer overflow", r.a);
        break;
    case link_fault::short_missing_data:
        LINKD_FAIL(frame_buf_length_errors,
                   "short frame missing data character after START character; frame buffer size "
                   "error");
        break;
    default:
        // Faults of the sending side never come out of the receiving conversions.
        LINKD_FAIL(packet_buf_length_errors, "packet conversion error %d",
                   static_cast<int>(r.fault));
        break;
    }
    return 1;
}

// Wraps the packet into a link_msg for its destination. 0, or 1 (counted and logged).
int linkd_packet_to_message(int kind, const unsigned char *packet, size_t plen, link_msg *m,
                            size_t msg_size, int *qid) {
    if (plen < LINK_PACKET_HDR) {
        LINKD_FAIL(packet_buf_length_errors,
                   "packet length %d less than packet header length; packet buffer underflow",
                   static_cast<int>(plen));
        return 1;
    }
    const auto *hdr = reinterpret_cast<const link_packet_hdr *>(packet);
    const int dest = hdr->dest;
    *qid = kvx_getqid(dest, 0);
    if (*qid < 0) return 1;  // the queue layer has logged it

    m->hdr.priority = 1;
    m->hdr.type = KVX_MSG_TYPE_PKT;
    m->hdr.pid = 0;
    m->hdr.sender_key = 0;
    const size_t length = hdr->length;
    m->hdr.size = static_cast<uint32_t>(length + 20);
    m->dest = static_cast<uint8_t>(dest);
    m->console_tag = kind == LINK_KIND_FW_RUN ? 1 : dest == LINK_DEST_CONSOLE ? 2 : 0;
    m->pad[0] = m->pad[1] = 0;
    if (length + KVX_PKT_HDR_SIZE > msg_size) {
        LINKD_FAIL(message_buf_length_errors,
                   "message length %d larger than maximum message length; message buffer overflow",
                   static_cast<int>(length + KVX_PKT_HDR_SIZE));
        return 1;
    }
    // The length field must describe exactly the bytes the frame carried: anything else would
    // deliver bytes that never came over the line.
    if (length + LINK_PACKET_HDR != plen) {
        LINKD_FAIL(packet_buf_length_errors,
                   "packet length %d does not match packet header length %d; packet length error",
                   static_cast<int>(plen - LINK_PACKET_HDR), static_cast<int>(length));
        return 1;
    }
    std::memcpy(m->payload, packet + LINK_PACKET_HDR, length);
    return 0;
}

// Sends without waiting. 0, or 1 (counted; the line is limited per destination key).
int linkd_deliver_message(int qid, const link_msg *m) {
    const uint32_t size = m->hdr.size;
    if (size < 20) {
        LINKD_FAIL(message_buf_length_errors,
                   "message length %d less than minimum length of packet message; message buffer "
                   "underflow",
                   static_cast<int>(size));
        return 1;
    }
    // The quiet send: a full destination is logged here, a few lines a minute per destination,
    // not by the queue layer once per packet as well.
    if (kvx_sendmsgq_quiet(qid, m, IPC_NOWAIT) == 0) {
        stat_add64(stats.message_bytes_sent, size);
        stat_add64(stats.messages_sent[m->dest], 1);
        ++delivered;
        if (opt.flush_every != 0 && delivered % static_cast<uint64_t>(opt.flush_every) == 0) {
            flush();
        }
        return 0;
    }
    stat_inc(stats.messages_dropped);
    // Anyone may fill a destination's key for a moment: the line is limited per destination
    // (kvx_log_limited), so neither that nor a flood on another key hides a later real fault.
    KVX_LOG_LIMITED(delivery_failures[m->dest < KVX_QKEY_MAX + 1 ? m->dest : 0], LOG_ERR,
                    "%s message delivery failure", kvx_qkey_name(m->dest));
    flush();
    return 1;
}

void linkd_reader_loop(int port) {
    reader_buffers b;
    b.rx.reset(new (std::nothrow) unsigned char[LINK_RX_BUF]);
    b.frame.reset(new (std::nothrow) unsigned char[LINK_FRAME_BUF]);
    b.packet.reset(new (std::nothrow) unsigned char[LINK_PACKET_BUF]);
    b.msg.reset(new (std::nothrow) unsigned char[LINK_MSG_BUF]);
    if (!b.rx || !b.frame || !b.packet || !b.msg) {
        stat_inc(stats.memory_allocation_errors);
        kvx_log_errno(LOG_ERR, "memory allocation error");
        flush();
        return;
    }
    b.rxb = link_rx_buf{b.rx.get(), LINK_RX_BUF, 0};
    auto *m = reinterpret_cast<link_msg *>(b.msg.get());

    for (;;) {
        size_t len = 0;
        int kind = 0;
        if (linkd_read_frame(port, b, &len, &kind) != 0) {
            LINKD_DROP("read frame error; frame dropped");
            continue;
        }
        const link_result r =
            kind == LINK_KIND_FULL
                ? linkd_frame_to_packet(b.frame.get(), len, b.packet.get(), LINK_PACKET_BUF)
                : linkd_short_frame_to_packet(b.frame.get(), len, b.packet.get(), LINK_PACKET_BUF);
        if (r.fault != link_fault::none) {
            report_fault(r);
            LINKD_DROP("frame to packet conversion error; frame dropped");
            continue;
        }
        stat_add64(kind == LINK_KIND_FULL ? stats.normal_frames_received
                                          : stats.short_frames_received,
                   1);
        int qid = -1;
        if (linkd_packet_to_message(kind, b.packet.get(), r.length, m, LINK_MSG_BUF, &qid) != 0) {
            LINKD_DROP("packet to message conversion error; frame dropped");
            continue;
        }
        if (linkd_deliver_message(qid, m) != 0) {
            stat_inc(stats.frames_dropped);
            flush();
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    kvx_clock_file_from_env();  // a test's faster clock (its log limits' minute); none on the board
    linkd_parse_options("linkd_reader", argc, argv, opt);
    const int port = linkd_start(
        opt, stats_file,
        {&stats.restarts, &stats.port_config_errors, &stats.port_open_errors}, O_RDONLY, 1);
    linkd_reader_loop(port);
    linkd_exit(opt, stats_file);
}
