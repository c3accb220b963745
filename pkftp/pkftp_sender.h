// pkftp_sender: sends a module file that the appliance asks for. Requests and acknowledgements
// arrive on queue key 19; the control message and the data blocks go to the appliance's key 19
// through the link writer. One block is out at a time: each acknowledgement releases the next.
// A block not acknowledged within 5 seconds is sent again once; the second time-out of a
// transfer ends it.
#pragma once

#include <cstdint>
#include <string>

#include "pkftp/pkftp_io.h"
#include "pkftp/pkftp_path.h"
#include "pkftp/pkftp_proto.h"

enum class pkftp_send_phase {
    idle,      // no transfer: nothing to send, time-outs ignored
    sending,   // blocks still to send
    last_sent, // waiting for the last block's acknowledgement
};

struct pkftp_sender_state {
    pkftp_pkt data;  // 1024: a data block on its way out
    pkftp_pkt req;   // 404: requests and acknowledgements come in here
    pkftp_pkt ctrl;  // 456: the control message
    uint16_t sessId = 0;
    int next_seq = 1;        // the next block to send
    int numBlocks = 0;
    int last_bytes = 0;      // fileSize modulo 1000, as announced
    uint32_t fileSize = 0;
    int timeouts = 0;        // in this transfer; cleared only by a new request
    bool pending = false;    // data still to send
    pkftp_send_phase phase = pkftp_send_phase::idle;
    pkftp_fd file;           // the open copy
    std::string copy_path;   // the copy (board path resolved), "" before the first request
    unsigned dropped = 0;    // messages received and thrown away as malformed
};

// Allocates the buffers, gets queue keys 19 and 17 and installs the SIGALRM handler. 0, or -1
// (logged) when the daemon cannot work.
int pkftp_sender_init(pkftp_sender_state &st);

// Handles the message in st.req (zero beyond what was received): a request (seq 0) or an
// acknowledgement, then sends the next block when one is due.
void pkftp_sender_handle(pkftp_sender_state &st);

// Handles one tick.
void pkftp_sender_timeout(pkftp_sender_state &st);

// Copies the module file src (open on src_fd, a regular file) into /tmp/PKFTP under the
// decimal sessId and leaves the copy open in st.file with st.fileSize set. 0, or -1 (logged;
// no copy left behind).
int pkftp_copy_to_temp(pkftp_sender_state &st, int src_fd, const std::string &src);

// Closes the open copy, if any, and forgets it. close's result (0 when nothing was open).
int pkftp_close_file(pkftp_sender_state &st);

// One pass of the loop: a tick from key 17 if there is one, then one blocking receive from
// key 19 and its handling.
void pkftp_sender_pass(pkftp_sender_state &st);

// The loop; never returns.
[[noreturn]] void pkftp_sender_loop(pkftp_sender_state &st);
