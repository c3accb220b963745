// pkftp_rcvr: receives files that the appliance pushes. Control messages and data blocks arrive
// on queue key 8; acknowledgements go to the appliance's key 8 through the link writer. The
// control message, every tenth block and the last block are acknowledged; the last
// acknowledgement tells whether the file's MD5 checksum matched. A gap in the block numbers is
// answered with a negative acknowledgement when the appliance speaks protocol version 1 or
// later. Destinations lie below /tmp/PKFTP.
#pragma once

#include <cstdint>
#include <string>

#include "pkftp/pkftp_io.h"
#include "pkftp/pkftp_path.h"
#include "pkftp/pkftp_proto.h"

struct pkftp_rcvr_state {
    pkftp_pkt ack;   // 12: kept across messages; its error flag carries over to a NACK
    pkftp_pkt data;  // 1024: every message from the appliance comes in here
    bool idle = true;        // no transfer accepts data
    int ack_point = PKFTP_ACK_EVERY;  // the block that gets the next periodic acknowledgement
    int last_seq = 0;        // highest block written in order
    bool gap = false;        // a gap was seen and not yet filled
    bool nack_resent = false;  // the time-out handling resent the NACK in this transfer
    int timeouts = 0;        // time-outs without a gap in this transfer
    int version = 0;         // from the control message
    uint16_t sessId = 0;
    int numBlocks = 0;
    uint32_t fileSize = 0;
    uint32_t written = 0;    // bytes of this transfer written to the file
    int msgSize = 0;
    char chksum[PKFTP_CHKSUM_FIELD + 1] = {};
    std::string fileName;
    std::string dstfileName;
    std::string dst_rel;     // the destination below /tmp/PKFTP, when it was accepted
    pkftp_fd file;           // the destination, open for writing
    unsigned dropped = 0;    // messages received and thrown away as malformed
    unsigned past_size = 0;  // blocks that went past the announced file size
};

// Allocates the buffers, gets queue keys 8 and 18 and installs the SIGALRM handler. 0, or -1
// (logged) when the daemon cannot work.
int pkftp_rcvr_init(pkftp_rcvr_state &st);

// Handles the message of len bytes in st.data: a control message (seq 0) or a data block.
void pkftp_rcvr_handle(pkftp_rcvr_state &st, int len);

// Handles one tick from key 18.
void pkftp_rcvr_timeout(pkftp_rcvr_state &st);

// Removes an old destination file and creates the destination's directory (mode 0700),
// without leaving /tmp/PKFTP or passing through a symbolic link. The directory, ready for the
// file.
pkftp_dst pkftp_prepare_dst(const std::string &rel);

// Fills kind, seq and sessId into the acknowledgement buffer and sends its 12 bytes to the
// appliance's key 8. 0, or -1 (logged).
int pkftp_send_ack(uint32_t kind, int seq, uint16_t sessId, unsigned char *buf);

// One pass of the loop: a tick from key 18 if there is one, then one blocking receive from
// key 8 and its handling.
void pkftp_rcvr_pass(pkftp_rcvr_state &st);

// The loop; never returns.
[[noreturn]] void pkftp_rcvr_loop(pkftp_rcvr_state &st);
