// The appliance's side of file transfer, on the simulated line: it pulls module files (request
// to the module's service 19, control message and blocks back, one acknowledgement per block)
// and pushes files to the module (control message and blocks to the module's service 8, in
// windows up to the receiver's next acknowledgement point, going back after a negative
// acknowledgement or when an acknowledgement is overdue). Either direction can lose or reorder a
// block, hold back an acknowledgement, or fall silent.
//
// The engine is driven by the caller's loop: sim_pkftp_packet for every packet from the module,
// sim_pkftp_poll at least every 100 ms. sim_pkftp_run_* is that loop for one transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/appliance/sim_appliance.h"

struct sim_pkftp_push_opts {
    std::vector<unsigned char> data;   // the file
    std::string dst;                   // dstfileName on the module
    std::string fileName = "/pelox/file";  // the link target when symlink is set
    bool symlink = false;
    int version = 1;                   // -1: a 456-byte control message (version 0 by length)
    uint16_t sessId = 1;
    bool wrong_chksum = false;         // announce a checksum that does not match
    int lose = 0;                      // this block is left out the first time (0: none)
    int swap = 0;                      // this block and the next go out in reverse order once
    int silent_after = 0;              // nothing more is sent after this block (0: never)
    int retry_ms = 3000;               // an overdue acknowledgement: send again from the last one
    int give_up_ms = 30000;            // no progress for this long ends the transfer
};

struct sim_pkftp_pull_opts {
    std::string src;                   // module file
    std::string dst = "/pelox/pulled"; // appliance path (only logged by the module)
    uint16_t sessId = 1;
    int hold_ack = 0;                  // this block's acknowledgement is not sent the first time
    int silent_after = 0;              // no acknowledgement from this block on (0: never)
    int give_up_ms = 30000;
};

enum class sim_pkftp_outcome {
    running,
    ok,             // arrived and the checksum matched
    refused,        // error flag on the control message's acknowledgement, or fileSize 0
    bad_checksum,   // all blocks went, but the checksum did not match
    timed_out,      // no progress for give_up_ms
};
const char *sim_pkftp_outcome_name(sim_pkftp_outcome o);

struct sim_pkftp_result {
    sim_pkftp_outcome outcome = sim_pkftp_outcome::running;
    std::vector<unsigned char> data;  // a pulled file
    std::string chksum;               // the checksum the module announced (pull)
    uint32_t fileSize = 0;            // announced by the module (pull)
    unsigned blocks_out = 0;          // blocks sent (push), retransmissions included
    unsigned blocks_in = 0;           // blocks received (pull), duplicates included
    unsigned acks = 0, nacks = 0;     // acknowledgements received (push)
    unsigned retries = 0;             // windows sent again after an overdue acknowledgement
    double seconds = 0;               // from the first message to the outcome
};

enum class sim_pkftp_kind { none, push, pull };

struct sim_pkftp {
    sim_pkftp_kind kind = sim_pkftp_kind::none;
    sim_pkftp_push_opts push;
    sim_pkftp_pull_opts pull;
    sim_pkftp_result result;
    // Push.
    int numBlocks = 0;
    bool ctrl_acked = false;
    int acked = 0;          // highest block the module acknowledged
    bool recovering = false;  // went back after a NACK; further NACKs wait for an ACK
    bool lost_done = false, swap_done = false, silent = false;
    // Pull.
    int expected = 1;
    bool ctrl_seen = false;
    bool held_done = false;
    long long started_ns = 0, progress_ns = 0, sent_ns = 0;
};

// Starts a transfer (the engine must be idle or done).
void sim_pkftp_start_push(sim_pkftp &e, sim_link &l, const sim_pkftp_push_opts &o);
void sim_pkftp_start_pull(sim_pkftp &e, sim_link &l, const sim_pkftp_pull_opts &o);
// A packet from the module. True when it was file-transfer traffic (service 8 or 19).
bool sim_pkftp_packet(sim_pkftp &e, sim_link &l, const sim_packet &p);
// Retries and give-up.
void sim_pkftp_poll(sim_pkftp &e, sim_link &l);
bool sim_pkftp_done(const sim_pkftp &e);

// One whole transfer over the line. Packets for other services go to other (when given).
// pace_in_bps > 0 reads the module's bytes no faster than that (a serial line's rate).
sim_pkftp_result sim_pkftp_run_push(sim_link &l, const sim_pkftp_push_opts &o,
                                    long pace_in_bps = 0,
                                    const std::function<void(const sim_packet &)> &other = {});
sim_pkftp_result sim_pkftp_run_pull(sim_link &l, const sim_pkftp_pull_opts &o,
                                    long pace_in_bps = 0,
                                    const std::function<void(const sim_packet &)> &other = {});

// MD5 of bytes as 32 lower-case hexadecimal digits (the appliance's own digest, not md5sum's).
std::string sim_md5_hex(const unsigned char *data, size_t n);
