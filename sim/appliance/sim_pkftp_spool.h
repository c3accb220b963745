// File transfers ordered while the simulated appliance serves (scripts/run): a job file
// NAME.job dropped into the spool directory holds one line,
//   push LOCAL DST [version V] [lose N] [swap N] [silent N]   (a file of the appliance to DST)
//   pull SRC LOCAL [hold N] [silent N]                       (module file SRC into LOCAL)
//   fwupdate DIR CMDS   one firmware update: every regular file under the package tree DIR
//                       is pushed to /tmp/PKFTP/imgupd_qv/<same path>, then the commands CMDS
//                       ("1,2,4,5,6") go to the module's service 21, each after the answer to
//                       the one before; the answers are written to NAME.fw, one line
//                       "<command> <status> <message>" each, and the result is
//                       "ok <files> <commands>", or "failed <reason>".
// The appliance takes it (renaming it NAME.run), carries it out between its other services and
// answers with NAME.result: "<outcome> <bytes> <seconds>" (outcome as sim_pkftp_outcome_name),
// or "error <reason>" for a job it cannot read. One job runs at a time, oldest name first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/appliance/sim_pkftp.h"

// A firmware update in progress.
struct sim_fw_job {
    bool active = false;
    std::vector<std::pair<std::string, std::string>> files;  // local path, module path
    size_t next_file = 0;
    std::vector<uint32_t> commands;
    size_t next_command = 0;
    bool waiting = false;      // a command is out, its answer not yet in
    long long deadline_ms = 0;
    std::string answers;       // lines for NAME.fw
};

struct sim_pkftp_spool {
    sim_fw_job fw;
    std::string dir;       // empty: no spool
    sim_pkftp engine;
    std::string job;       // the running job's path without ".run", empty when none
    std::string local_out; // a pull's destination
    uint16_t next_sessId = 1;
};

// Finishes a transfer that has ended and starts the next job. Call every pass of the loop.
void sim_pkftp_spool_poll(sim_pkftp_spool &s, sim_link &l);
// A packet from the module; true when the spool's transfer took it.
bool sim_pkftp_spool_packet(sim_pkftp_spool &s, sim_link &l, const sim_packet &p);
