// Packets in and out of the file-transfer daemons.
#pragma once

#include <cstddef>
#include <memory>
#include <sys/types.h>

// A packet buffer (kvx_malloc_pkt_buf) that frees itself.
struct pkftp_pkt_free {
    void operator()(unsigned char *p) const;
};
using pkftp_pkt = std::unique_ptr<unsigned char, pkftp_pkt_free>;
// A zero-filled packet buffer for n payload bytes; empty when it cannot be had.
pkftp_pkt pkftp_alloc_pkt(int n);

// Receives one packet from key, blocking, into a packet buffer of at least max payload bytes.
// Messages of any priority are taken: one that is not a packet of priority 1 or is longer than
// max is taken off the queue, dropped and counted in *dropped (kvx_readmsg_pkt_only), so it can
// never block the queue. Returns the payload length, or kvx_readmsg_pkt_only's negative result
// (errno EINTR when a tick cut the wait short).
int pkftp_receive(void *buf, int max, int key, unsigned *dropped);

// Sends len payload bytes of a packet buffer to the appliance's service dest (through queue
// key 1), waiting while the queue is full. The timer signal is held back during the send, so a
// tick never cuts it short; it is delivered right after. len, or -1.
int pkftp_send(void *buf, int len, int dest);

// Reads n bytes (fewer only at the end of the file), riding out interruptions. The count read,
// or -1.
ssize_t pkftp_read_full(int fd, unsigned char *p, size_t n);
// Writes all n bytes. 0, or -1.
int pkftp_write_full(int fd, const unsigned char *p, size_t n);

// Gets the service queue and the timer queue and installs the SIGALRM handler that posts ticks
// to the timer queue; a handler that cannot be installed logs sig_fail_text with the error
// text. The service queue's id, or -1.
int pkftp_setup_queues(int service_key, int tick_key, const char *sig_fail_text);
