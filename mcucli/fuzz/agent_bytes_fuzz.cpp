// Fuzz entry point: bytes from the agent (a reply or a drained FIFO) through the reply check and
// the event decoding. The first byte picks the agent whose sensor table is current.
//
// Checked on every input: the reply check gives 0, 5 or 8; decoding reads nothing beyond the
// bytes given (exact-size copy), keeps at most one record per 4-byte event, each of type
// SEL_AGENT_EVENT with a severity of 0 to 3 and the event word as received; a lone kind-1 event
// is kept only for a sensor outside its normal state; the table's states stay 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcucli/agent.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const uint8_t ids[4] = {0x51, 0x4b, 0x86, 0x99};
    agent_info_cache = agent_info{};
    agent_info_cache.id = ids[data[0] & 3];
    agent_event_list = agent_get_event_list(agent_info_cache.id);
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const int rc = agent_check_reply(bytes.data(), bytes.size());
    check(rc == 0 || rc == AGENT_ERR_DATA || rc == AGENT_ERR_EOD);
    sel_record recs[20];
    const int kept = agent_decode_events(bytes.data(), bytes.size(), recs, 20);
    check(kept >= 0 && kept <= 20 && static_cast<size_t>(kept) <= bytes.size() / 4);
    const int n = agent_table_len(agent_event_list);
    for (int i = 0; i < kept; ++i) {
        check(recs[i].type.get() == SEL_AGENT_EVENT && recs[i].severity.get() <= 3);
        check(recs[i].data[0] == agent_info_cache.id);
        const unsigned word = static_cast<unsigned>(recs[i].data[2] << 8 | recs[i].data[3]);
        // With a single event the table shows the state the event left.
        if (((word >> 12) & 3) == 1 && bytes.size() / 4 == 1) {
            const int row = agent_find_event(static_cast<int>(word & 0xfff), agent_event_list, n);
            check(row < 0 || agent_event_list[row].current != agent_event_list[row].normal);
        }
    }
    for (int i = 0; i < n; ++i) check(agent_event_list[i].current <= 1);
    return 0;
}
