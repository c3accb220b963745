// Fuzz entry point: a stream of file-transfer messages and time-outs through the receiver, as
// the appliance (or anyone posting on its queue) could send them.
//
// The input is a series of records: a 16-bit big-endian word, then that word's low 10 bits of
// message bytes (at most 1024, cut at the end of the input); a word with its top bit set is a
// time-out instead. Checked after every record: the file being received never holds more than
// the control message announced and never more than was counted as written.
//
// The receiver creates files below $KVX_ROOT/tmp/PKFTP and sends acknowledgements on queue key 1, so
// run it inside the test sandbox (docs/pkftp.md): it refuses to run without KVX_ROOT.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "common/kvx_path.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "pkftp/pkftp_rcvr.h"
#include "pkftp/pkftp_timer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int no_timer(unsigned, unsigned) { return 0; }

bool set_up() {
    if (kvx_board_root().empty()) {
        std::fputs("pkftp_fuzz: KVX_ROOT is not set; run it inside kvx_sandbox\n", stderr);
        std::exit(2);
    }
    mkdir(kvx_board_path("/tmp").c_str(), 0755);
    pkftp_timer_install(no_timer);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    pkftp_rcvr_state st;
    check(pkftp_rcvr_init(st) == 0);
    while (size >= 2) {
        const unsigned word = (static_cast<unsigned>(data[0]) << 8) | data[1];
        data += 2;
        size -= 2;
        if ((word & 0x8000) != 0) {
            pkftp_rcvr_timeout(st);
        } else {
            size_t n = word & 0x3ff;
            if (n > KVX_PKT_MAX_PAYLOAD) n = KVX_PKT_MAX_PAYLOAD;
            if (n > size) n = size;
            std::memset(st.data.get(), 0, KVX_PKT_MAX_PAYLOAD);
            std::memcpy(st.data.get(), data, n);
            pkftp_rcvr_handle(st, static_cast<int>(n));
            data += n;
            size -= n;
        }
        if (st.file.ok()) {
            struct stat sb {};
            check(fstat(st.file.get(), &sb) == 0);
            check(static_cast<uint64_t>(sb.st_size) == st.written);
            check(st.written <= st.fileSize);
        }
        // Acknowledgements are not read by anyone here.
        kvx_flushmsgq(KVX_QKEY_LINKD);
    }
    return 0;
}
