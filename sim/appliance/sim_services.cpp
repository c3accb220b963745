/*
 * Builds and exchanges the heartbeats and event packets of the simulated appliance.
 * sim_services_tick sends what is due by the monotonic clock, while sim_services_take recognises
 * an upbeat and may answer it at once. Both use the same send functions, which stamp the
 * appliance's clock and count only successful sends. Counters, tokens and last-sent times live in
 * the caller's sim_services.
 */
#include "sim/appliance/sim_services.h"

#include <cstring>

#include "beats/beat_records.h"
#include "common/kvx_clock.h"
#include "common/kvx_queue.h"
#include "evlog/selpkt.h"

namespace {

struct cycle_event {
    int type;
    std::vector<uint32_t> words;
};

// One of each kind the appliance reports: OS, boot loader, the four firmware types, and a
// boot-loader and a firmware time stamp.
const cycle_event kCycle[] = {
    {SEL_PELOX, {0x101}},
    {SEL_CFE, {5, 0xc0de}},
    {SEL_FW, {1, 2, 3}},
    {SEL_FW_9, {4, 5, 6}},
    {SEL_FW_10, {7, 8, 9}},
    {SEL_FW_13, {10, 11, 12}},
    {SEL_CFE, {SELPKT_CFE_TIMESTAMP, 0}},
    {SEL_FW, {SELPKT_FW_TIMESTAMP, 0, 0}},
};

// A negative last_ms means not yet sent, so the first call is due. The interval restarts from now
// and missed turns are not made up: with 5 seconds, a call at 7300 ms makes the next due at 12300.
// The time is taken before the send, so a failed send also waits a full interval.
bool due(long long &last_ms, int every_s) {
    if (every_s <= 0) return false;
    const long long now = kvx_mono_ms();
    if (last_ms >= 0 && now - last_ms < every_s * 1000LL) return false;
    last_ms = now;
    return true;
}

}  // namespace

time_t sim_appliance_now(const sim_services &s) { return time(nullptr) + s.clock_offset; }

std::vector<unsigned char> sim_downbeat(uint32_t token, uint32_t time) {
    downbeat b;
    b.token = token;
    b.time = time;
    std::vector<unsigned char> out(sizeof b);
    std::memcpy(out.data(), &b, sizeof b);
    return out;
}

std::vector<unsigned char> sim_event_packet(int type, time_t t, uint32_t severity,
                                            const std::vector<uint32_t> &words,
                                            const std::string &text) {
    auto word = [&](size_t i) { return i < words.size() ? words[i] : 0; };
    if (type == SEL_PELOX) {
        selpkt_pelox p{};
        p.time = static_cast<uint32_t>(t);
        p.severity = severity;
        p.type = SEL_PELOX;
        p.event = word(0);
        // Longer text is cut to the field. Shorter text is followed by zeros from p{}, but text
        // that fills the field has no terminator.
        std::memcpy(p.text, text.data(), std::min(text.size(), sizeof p.text));
        for (uint32_t i = 0; i < 4; ++i) p.data[i] = i + 1;
        std::vector<unsigned char> out(sizeof p);
        std::memcpy(out.data(), &p, sizeof p);
        return out;
    }
    struct tm tm {};
    gmtime_r(&t, &tm);
    selpkt_fw p{};
    p.sec = static_cast<uint8_t>(tm.tm_sec);
    p.min = static_cast<uint8_t>(tm.tm_min);
    p.hour = static_cast<uint8_t>(tm.tm_hour);
    p.mday = static_cast<uint8_t>(tm.tm_mday);
    // Months stay 0 to 11 and years count from 1900, as in struct tm: January 2025 is stored as 0
    // and 125.
    p.mon = static_cast<uint8_t>(tm.tm_mon);
    p.year = static_cast<uint8_t>(tm.tm_year);
    p.severity = static_cast<uint16_t>(severity);
    p.source = 0x5a;
    p.type = static_cast<uint16_t>(type);
    for (size_t i = 0; i < 3; ++i) p.data[i] = word(i);
    // The struct is filled alike for both kinds and only the copied length differs, so the header
    // plus either data length must fit in selpkt_fw.
    const size_t data_len = type == SEL_CFE ? SELPKT_CFE_DATA_LEN : SELPKT_FW_DATA_LEN;
    std::vector<unsigned char> out(SELPKT_HDR_LEN + data_len);
    std::memcpy(out.data(), &p, out.size());
    return out;
}

int sim_send_downbeat(sim_link &l, sim_services &s, uint32_t token) {
    const auto b = sim_downbeat(token, static_cast<uint32_t>(sim_appliance_now(s)));
    if (sim_send_full(l, BEAT_DEST, b.data(), b.size()) != 0) return -1;
    ++s.downbeats_out;
    return 0;
}

int sim_send_event(sim_link &l, sim_services &s, int type, const std::vector<uint32_t> &words) {
    // Numbered from the events sent so far, so a failed send leaves its number to the next event.
    const std::string text = "appliance event " + std::to_string(s.events_out + 1);
    const auto p = sim_event_packet(type, sim_appliance_now(s), 1, words, text);
    if (sim_send_full(l, KVX_QKEY_EVRELAYD, p.data(), p.size()) != 0) return -1;
    ++s.events_out;
    return 0;
}

bool sim_services_take(sim_link &l, sim_services &s, const sim_packet &p) {
    if (p.fault != link_fault::none || p.kind != LINK_KIND_FULL || p.dest != BEAT_DEST ||
        p.payload.size() != sizeof(upbeat)) {
        return false;
    }
    upbeat u;
    std::memcpy(&u, p.payload.data(), sizeof u);
    ++s.upbeats_in;
    s.last_upbeat_token = u.token;
    s.last_upbeat_time = u.time;
    // A failed answer does not change the return value: the upbeat has been taken and counted.
    if (s.answer_upbeats) sim_send_downbeat(l, s, u.token);
    return true;
}

void sim_services_tick(sim_link &l, sim_services &s) {
    // The token moves on even if the send fails.
    if (due(s.last_beat_ms, s.beat_every)) sim_send_downbeat(l, s, s.next_token++);
    if (due(s.last_event_ms, s.event_every)) {
        // next_event only grows and the remainder picks the entry: with eight entries, 9 selects
        // the one at index 1.
        const cycle_event &e = kCycle[s.next_event++ % std::size(kCycle)];
        sim_send_event(l, s, e.type, e.words);
    }
}
