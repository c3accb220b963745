// The appliance's heartbeat and event services on the simulated line: downbeats stamped with the
// appliance's own clock, upbeats received and answered, and event packets of every type for the
// module's event-log relay.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "sim/appliance/sim_appliance.h"

struct sim_services {
    long clock_offset = 0;        // the appliance's clock minus the host's, in seconds
    int beat_every = 0;           // seconds between downbeats of its own (0: none)
    bool answer_upbeats = false;  // every upbeat is answered by a downbeat carrying its token
    int event_every = 0;          // seconds between event packets of the cycle (0: none)

    uint32_t next_token = 1;
    size_t next_event = 0;
    long long last_beat_ms = -1, last_event_ms = -1;

    uint64_t downbeats_out = 0, upbeats_in = 0, events_out = 0;
    uint32_t last_upbeat_token = 0, last_upbeat_time = 0;
};

// The appliance's clock now.
time_t sim_appliance_now(const sim_services &s);

// A downbeat payload.
std::vector<unsigned char> sim_downbeat(uint32_t token, uint32_t time);
// An event packet of type stamped t: type 6 an OS event with the first word as its event word,
// the text and the four data words 1..4; types 7, 8, 9, 10, 13 a boot-loader or firmware event
// dated t (UTC) with its data words (missing ones 0); any other type the firmware layout.
std::vector<unsigned char> sim_event_packet(int type, time_t t, uint32_t severity,
                                            const std::vector<uint32_t> &words,
                                            const std::string &text);

// Sends a downbeat stamped with the appliance's clock. 0, or -1.
int sim_send_downbeat(sim_link &l, sim_services &s, uint32_t token);
// Sends an event packet to the relay's key 9, stamped with the appliance's clock. 0, or -1.
int sim_send_event(sim_link &l, sim_services &s, int type, const std::vector<uint32_t> &words);
// A packet from the module: an upbeat (key 6, 8 bytes) is counted and, when asked, answered.
// true when it was an upbeat.
bool sim_services_take(sim_link &l, sim_services &s, const sim_packet &p);
// Sends the downbeat and the event that are due (the first ones at once).
void sim_services_tick(sim_link &l, sim_services &s);
