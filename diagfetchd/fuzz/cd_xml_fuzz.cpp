// The answer reader: any bytes parse or fail cleanly, for every request id, and a search never
// leaves the tree.
#include <cstddef>
#include <cstdint>

#include "diagfetchd/cd_ctrl.h"
#include "diagfetchd/cd_xml.h"

// Parses the input once, then has interpret_dorq_result read that same tree for each id in turn.
// Every id gets a fresh control block over one shared configuration, so node_ips holds only what
// the current id added. Input that does not parse ends the run early with 0.
extern "C" int cd_xml_fuzz_one(const uint8_t *data, size_t size) {
    static const int ids[] = {DORQ_TRIGGER_TELO, DORQ_SYSTEM_GET_INFO, DORQ_AUTOINDEX_ENABLE,
                              DORQ_NET_INTERFACE_GET_ITER, QVI_CLUSTER_INDEX, 4};
    xml_parse_state st;
    if (cd_xml_parse_text(reinterpret_cast<const char *>(data), size, st) != 0) return 0;
    cd_config_params cfg{};
    for (int id : ids) {
        cd_ctrl_blk cb;
        cb.config = &cfg;
        const int rc = interpret_dorq_result(st, id, &cb);
        if (rc < 0 || rc > CD_UNKNOWN_ERROR) __builtin_trap();
        // The last byte must be zero, so the address ends inside its array however long its text
        // was.
        for (const cd_node_ip &ip : cb.node_ips) {
            if (ip.addr[sizeof ip.addr - 1] != '\0') __builtin_trap();
        }
    }
    xml_adt_search("orvane#results#attributes-list#net-interface-info#address", st.root);
    return 0;
}

#ifndef CD_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return cd_xml_fuzz_one(data, size); }
#endif
