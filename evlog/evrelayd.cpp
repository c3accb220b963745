// evrelayd: relays the appliance's event packets (queue key 9) to the event log (key 7).
// No options. Runs as a daemon until it is killed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/msg.h>

#include "common/kvx_clock.h"
#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "common/kvx_sel.h"
#include "evlog/selpkt.h"

namespace {

constexpr int kPayloadMax = KVX_PKT_MAX_PAYLOAD;
constexpr int kBytesPerLine = 8;
// Bytes of a refused packet that are dumped; the rest is counted in one line.
constexpr int kRefusedDumpBytes = 2 * kBytesPerLine;

// The packet at debug priority, eight bytes a line, its first `shown` bytes.
void log_packet(int len, const unsigned char *pkt, int shown) {
    kvx_log(LOG_DEBUG, "Receiving %d bytes sel pkt: ", len);
    if (shown < len) len = std::max(shown, 0);
    for (int first = 0; first < len; first += kBytesPerLine) {
        const int last = std::min(first + kBytesPerLine, len) - 1;
        std::string hex;
        char two[4];
        for (int i = first; i <= last; ++i) {
            std::snprintf(two, sizeof two, "%02x ", pkt[i]);
            hex += two;
        }
        kvx_log(LOG_DEBUG, "Bytes %02d - %02d: %s", first, last, hex.c_str());
    }
}

// A refused packet: its first bytes, then the count of the rest.
void log_refused_packet(int len, const unsigned char *pkt) {
    log_packet(len, pkt, kRefusedDumpBytes);
    if (len > kRefusedDumpBytes) {
        kvx_log(LOG_DEBUG, "Bytes %02d - %02d: %d bytes not shown", kRefusedDumpBytes, len - 1, len - kRefusedDumpBytes);
    }
}

}  // namespace

int main() {
    kvx_clock_file_from_env();
    kvx_daemonize("evrelayd", "/var/run/evrelayd.pid");
    kvx_claim_key(KVX_QKEY_EVRELAYD);  // anyone may post events there, only this daemon reads them
    auto *buf = static_cast<unsigned char *>(kvx_malloc_pkt_buf(kPayloadMax));
    if (buf == nullptr) {
        kvx_log(LOG_ERR, "Error: Fail to allocate buf\n");
        return 1;
    }
    // Messages of any priority are taken: a stranger's message of another priority, or one
    // longer than any packet, is dropped and counted instead of staying queued for good.
    kvx_rx_drops drops;
    for (;;) {
        const int len = kvx_readmsg_pkt_only(buf, kPayloadMax, KVX_QKEY_EVRELAYD, 0, drops);
        if (len < 0) {
            if (errno != EINTR) kvx_sleep(1);  // a queue gone wrong: no busy loop
            continue;
        }
        sel_record rec{};
        if (selpkt_parse(len, buf, &rec) == 0) {
            log_packet(len, buf, len);
            sel_send_records(1, 1, &rec);
            continue;
        }
        // A refused packet is dumped within the limit of lines a peer can repeat: any local user
        // can post junk on key 9 without end. The summary counts the packets not dumped; a dump
        // is a few lines however long the packet.
        static kvx_log_limit refused_dumps;
        unsigned long left_out = 0;
        if (kvx_log_limit_pass(refused_dumps, &left_out)) {
            if (left_out != 0) kvx_log(LOG_DEBUG, KVX_LOG_LEFT_OUT_FORMAT, left_out);
            log_refused_packet(len, buf);
        }
    }
}
