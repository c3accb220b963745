// The appliance's end of the serial line, for tests, benchmarks and scripts/run.
//
// Owns the master side of a pseudo-terminal pair whose slave stands for the module's /dev/ttyS0,
// and speaks the wire format with the link codec: sends full frames to any destination key and
// short console/debugger frames, decodes what the module sends, and can split, delay, corrupt
// and pace its bytes. Services of the appliance (console, heartbeats, events, file transfer)
// build on sim_send_* and sim_recv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/link_wire.h"

struct sim_link {
    int master = -1;
    int slave_hold = -1;    // keeps the line up while the daemons reopen the port
    std::string slave_path;
    std::string link_path;  // symlink made to the slave; removed on close

    // What the appliance does to the bytes it sends.
    size_t split = 0;          // bytes per write (0: a frame in one write)
    long delay_us = 0;         // pause between the pieces of a split frame
    long pace_bps = 0;         // bytes per second over all writes (0: as fast as the pty takes)
    unsigned corrupt_next = 0; // frames still to send with one content byte changed

    // Receive side: the same frame search as the module's reader.
    std::vector<unsigned char> rx_bytes;
    link_rx_buf rx;

    // Counters (short frames one per byte: a run of them counts its frames, not one).
    uint64_t bytes_out = 0, bytes_in = 0;
    uint64_t full_out = 0, short_out = 0;
    uint64_t full_in = 0, short_in = 0, errors_in = 0;

    long long pace_start_ns = 0;
    uint64_t paced_bytes = 0;
};

// Creates the pair, sets the line raw and, when link_path is not empty, points a symlink there at
// the slave (replacing what was there). 0, or -1 with errno.
int sim_link_open(sim_link &l, const std::string &link_path);
// Hangs up: closes both ends and removes the symlink.
void sim_link_close(sim_link &l);

// Bytes as they are, through the impairments (split, delay, pace). 0, or -1.
int sim_write_bytes(sim_link &l, const unsigned char *bytes, size_t n);

// A packet {version, dest, length, payload} in a full frame, whatever its size. The length field
// is len unless length_field is given (a packet that lies about its size).
std::vector<unsigned char> sim_full_frame(int dest, const unsigned char *payload, size_t len,
                                          int length_field = -1, int version = 1);
// Short frames: one unit per byte, START is 0xFA, 0xFB or 0xFC.
std::vector<unsigned char> sim_short_frames(unsigned char start, const unsigned char *data,
                                            size_t n);

// Sends a full frame (corrupted when corrupt_next is set).
int sim_send_full(sim_link &l, int dest, const unsigned char *payload, size_t len);
// Sends short frames.
int sim_send_short(sim_link &l, unsigned char start, const unsigned char *data, size_t n);

// A packet from the module.
struct sim_packet {
    int kind = LINK_KIND_FULL;  // LINK_KIND_*
    int dest = 0;
    std::vector<unsigned char> payload;
    link_fault fault = link_fault::none;  // a frame that did not convert
};

// Waits up to timeout_ms for the next frame or run from the module. 1 with p (p.fault tells a
// broken frame), 0 on time-out, -1 when the line is gone.
int sim_recv(sim_link &l, sim_packet &p, int timeout_ms);
