// linkd_writer: packets from queue key 1 to the appliance.
//
// Blocks on queue key 1, turns each link_msg into a packet, frames it (a short frame for a single
// console or debugger byte, otherwise a full frame with checksum) and writes the frame to the
// port before it reads the next message, so frames never interleave on the line.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/msg.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "link/link_daemon.h"
#include "link/link_stats.h"
#include "link/link_wire.h"

namespace {

linkd_options opt;
linkd_writer_stats stats;
linkd_stats_file stats_file{-1, &stats, sizeof stats};
uint64_t written = 0;
kvx_rx_drops rx_drops{"linkd"};

// The largest message: a full link_msg, 1044 bytes after the priority word.
constexpr size_t kMaxBody = LINK_MSG_BUF - 4;

void flush() { stats_file.flush(); }

// Receives one message. The receive asks for one byte more than the largest message and cuts
// what is longer, so an oversized message is taken off the queue alone and recognised by its
// length; nothing else waiting on the queue is lost for it. 0 with *mlen (count + 4), or 1.
int linkd_read_message(int qid, unsigned char *buf, size_t size, size_t *mlen) {
    if (size <= 23) {
        LINKD_FAIL(message_buf_length_errors,
                   "max message length %d not large enough for packet header; message buffer "
                   "overflow",
                   static_cast<int>(size));
        return 1;
    }
    auto *h = reinterpret_cast<kvx_hdr *>(buf);
    const size_t capacity = size - 4;
    h->size = static_cast<uint32_t>(capacity);
    // Messages of any priority are taken, so a stranger's message of another priority or type,
    // or one too short for a packet or longer than the buffer, cannot jam the queue (senders
    // toward the appliance would wait for good): the queue layer drops it, counts it and logs
    // a bounded number of lines; here it counts as a read error and a dropped frame.
    const unsigned long before = rx_drops.total();
    int n;
    do {
        n = kvx_readmsgq_one_priority(qid, buf, 1, KVX_MSG_TYPE_PKT, KVX_PKT_HDR_SIZE - 4, 0,
                                      rx_drops);
    } while (n < 0 && errno == EINTR);
    for (unsigned long i = before; i < rx_drops.total(); ++i) {
        stat_inc(stats.message_read_errors);
        stat_inc(stats.frames_dropped);
    }
    if (rx_drops.total() != before) flush();
    const uint32_t field = h->size;
    if (n >= 0 && static_cast<size_t>(n) <= kMaxBody && static_cast<uint32_t>(n) == field) {
        stat_add64(stats.messages_received, 1);
        if (h->type != KVX_MSG_TYPE_PKT) {
            LINKD_FAIL(message_read_errors, "message type %d is not a packet message",
                       static_cast<int>(h->type.get()));
            return 1;
        }
        *mlen = static_cast<size_t>(n) + 4;
        return 0;
    }
    LINKD_FAIL(message_read_errors,
               "message queue reports message length of %d; message reports length of %d; "
               "message buffer size error",
               n, static_cast<int>(field));
    return 1;
}

// The message's payload to a packet. 0 with *plen, or 1.
int linkd_message_to_packet(const unsigned char *msg, size_t mlen, unsigned char *packet,
                            size_t cap, size_t *plen) {
    if (mlen < KVX_PKT_HDR_SIZE) {
        LINKD_FAIL(message_buf_length_errors,
                   "message length %d smaller than message header; message buffer underflow",
                   static_cast<int>(mlen));
        return 1;
    }
    if (cap <= 3) {
        LINKD_FAIL(packet_buf_length_errors,
                   "maximum packet length %d too small for packet header; message buffer overflow",
                   static_cast<int>(cap));
        return 1;
    }
    const auto *m = reinterpret_cast<const link_msg *>(msg);
    const int dest = m->dest;
    const size_t payload = m->hdr.size - 20;
    // Counters exist for keys 0 to 31 only.
    if (dest <= LINK_MAX_DEST) stat_add64(stats.packets_created[dest], 1);
    const size_t length = payload + LINK_PACKET_HDR;
    if (length > cap) {
        LINKD_FAIL(packet_buf_length_errors,
                   "%s packet length %d too large for buffer; packet buffer overflow",
                   kvx_qkey_name(dest), static_cast<int>(length));
        return 1;
    }
    auto *hdr = reinterpret_cast<link_packet_hdr *>(packet);
    hdr->version = 1;
    hdr->dest = static_cast<uint8_t>(dest);
    hdr->length = static_cast<uint16_t>(payload);
    std::memcpy(packet + LINK_PACKET_HDR, m->payload, payload);
    *plen = length;
    return 0;
}

// The packet to line bytes. 0 with *flen, or 1.
int linkd_packet_to_frame(const unsigned char *packet, size_t plen, unsigned char *frame,
                          size_t cap, size_t *flen) {
    const link_result r = link_packet_to_frame(packet, plen, frame, cap);
    switch (r.fault) {
    case link_fault::none:
        *flen = r.length;
        return 0;
    case link_fault::packet_underflow:
        LINKD_FAIL(packet_buf_length_errors,
                   "packet length %d smaller than packet header; packet buffer underflow", r.a);
        return 1;
    case link_fault::frame_buf_too_small:
        LINKD_FAIL(frame_buf_length_errors,
                   "maximum frame length %d smaller than required delimeters; frame buffer "
                   "overflow",
                   r.a);
        return 1;
    default:
        LINKD_FAIL(frame_buf_length_errors, "frame length %d too large; frame buffer overflow",
                   r.a);
        return 1;
    }
}

// Writes the frame; a short write ends the process.
void linkd_write_frame(int port, const unsigned char *frame, size_t len) {
    if (opt.dump) linkd_hexdump(frame, len);
    const long w = linkd_write_retry(port, frame, len);
    if (w > 0) stat_add64(stats.frame_bytes_sent, static_cast<uint64_t>(w));
    if (w < static_cast<long>(len)) {
        stat_inc(stats.write_port_errors);
        kvx_log_errno(LOG_ERR, "port write error");
        flush();
        std::exit(1);
    }
    stat_add64(frame[0] == LINK_START ? stats.normal_frames_sent : stats.short_frames_sent, 1);
    ++written;
    if (opt.flush_every != 0 && written % static_cast<uint64_t>(opt.flush_every) == 0) flush();
}

void linkd_writer_loop(int port) {
    // One byte beyond the largest message, so that an oversized one shows by its length.
    constexpr size_t kMsgBuf = LINK_MSG_BUF + 1;
    std::unique_ptr<unsigned char[]> frame(new (std::nothrow) unsigned char[LINK_FRAME_BUF]);
    std::unique_ptr<unsigned char[]> packet(new (std::nothrow) unsigned char[LINK_PACKET_BUF]);
    std::unique_ptr<unsigned char[]> msg(new (std::nothrow) unsigned char[kMsgBuf]);
    if (!frame || !packet || !msg) {
        stat_inc(stats.memory_allocation_errors);
        kvx_log_errno(LOG_ERR, "memory allocation error");
        flush();
        return;
    }

    // Anyone may post packets there, only this daemon reads them.
    const int qid = kvx_claim_key(KVX_QKEY_LINKD);
    if (qid < 0) {
        stat_inc(stats.message_queue_get_errors);
        kvx_log_errno(LOG_ERR, "message queue %s id look-up error", kvx_qkey_name(KVX_QKEY_LINKD));
        flush();
        return;
    }
    if (kvx_getq_qbytes(qid) < static_cast<int>(LINK_MSG_BUF) &&
        kvx_setq_qbytes(qid, static_cast<int>(LINK_MSG_BUF)) != 0) {
        stat_inc(stats.message_queue_resize_errors);
        kvx_log_errno(LOG_ERR, "message queue %s resize error", kvx_qkey_name(KVX_QKEY_LINKD));
        flush();
        return;
    }

    for (;;) {
        if (opt.track_max) {
            const int qnum = kvx_getq_qnum(qid);
            const int cbytes = kvx_getq_cbytes(qid);
            if (qnum > 0) stat_max(stats.max_messages_queued, static_cast<uint32_t>(qnum));
            if (cbytes > 0) stat_max(stats.max_bytes_queued, static_cast<uint32_t>(cbytes));
        }
        size_t mlen = 0, plen = 0, flen = 0;
        if (linkd_read_message(qid, msg.get(), kMsgBuf, &mlen) != 0) {
            LINKD_DROP("message queue read error; frame dropped");
            continue;
        }
        if (linkd_message_to_packet(msg.get(), mlen, packet.get(), LINK_PACKET_BUF, &plen) != 0) {
            LINKD_DROP("message to packet conversion error; frame dropped");
            continue;
        }
        if (linkd_packet_to_frame(packet.get(), plen, frame.get(), LINK_FRAME_BUF, &flen) != 0) {
            LINKD_DROP("packet to frame conversion error; frame dropped");
            continue;
        }
        linkd_write_frame(port, frame.get(), flen);
    }
}

}  // namespace

int main(int argc, char **argv) {
    linkd_parse_options("linkd_writer", argc, argv, opt);
    const int port = linkd_start(
        opt, stats_file,
        {&stats.restarts, &stats.port_config_errors, &stats.port_open_errors}, O_WRONLY, 255);
    linkd_writer_loop(port);
    linkd_exit(opt, stats_file);
}
