// File transfers ordered while the simulated appliance serves (scripts/run): a job file
// NAME.job dropped into the spool directory holds one line,
//   push LOCAL DST [version V] [lose N] [swap N] [silent N]   (a file of the appliance to DST)
//   pull SRC LOCAL [hold N] [silent N]                       (module file SRC into LOCAL)
// The appliance takes it (renaming it NAME.run), carries it out between its other services and
// answers with NAME.result: "<outcome> <bytes> <seconds>" (outcome as sim_pkftp_outcome_name),
// or "error <reason>" for a job it cannot read. One job runs at a time, oldest name first.
#pragma once

#include <string>

#include "sim/appliance/sim_pkftp.h"

struct sim_pkftp_spool {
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
