// The appliance's debugger service on the simulated line: the debugger bytes the module sends to
// key 13 are bridged to a real gdbserver (`gdbserver - <program>`, speaking on its standard
// input and output), and gdbserver's output goes back to key 13, as 0xFB short frames or as full
// frames.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "sim/appliance/sim_appliance.h"

struct sim_gdb {
    std::string program;       // the debuggee; empty: the service is off
    bool full_frames = false;  // gdbserver's output back in full frames (else short frames)

    pid_t pid = -1;            // the running gdbserver
    int to_fd = -1;            // its standard input
    int from_fd = -1;          // its standard output (non-blocking)

    uint64_t sessions = 0;     // gdbservers started
    uint64_t bytes_in = 0;     // debugger bytes from the module
    uint64_t bytes_out = 0;    // bytes sent back to the module
};

// Sends bytes to the module's key 13 in the service's form. 0, or -1.
int sim_gdb_send(sim_link &l, sim_gdb &g, const unsigned char *data, size_t n);
// The stub's first packet after the appliance comes up (the module waits for it once per boot).
int sim_gdb_first_packet(sim_link &l, sim_gdb &g);
// A packet from the module: debugger bytes (key 13) go to gdbserver, which is started at the
// first packet start ('$') while none runs; bytes before it are dropped. true when it was for
// key 13.
bool sim_gdb_take(sim_link &l, sim_gdb &g, const sim_packet &p);
// Forwards what gdbserver wrote; reaps it when it has ended.
void sim_gdb_poll(sim_link &l, sim_gdb &g);
// Ends a running gdbserver (and its debuggee).
void sim_gdb_stop(sim_gdb &g);
