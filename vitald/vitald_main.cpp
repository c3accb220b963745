// vitald: watches the three paths remote support depends on (the appliance's web server through
// diagfetchd, the telnet login through hostexecd, the remote support server through skmd),
// raises and clears alerts to skmd and answers the test commands of skmcli. The main thread
// receives on queue key 28; a second thread polls.
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "common/kvx_clock.h"
#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "skmcli/kvx_msg.h"
#include "vitald/hd.h"

namespace {

hd_daemon the_daemon;

void *hd_poll_thread(void *arg) {
    hd_daemon &d = *static_cast<hd_daemon *>(arg);
    while (!d.stop.load()) hd_poll_pass(d);
    return nullptr;
}

int hd_start_poll_thread(hd_daemon &d) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        pthread_t t;
        const int rc = pthread_create(&t, nullptr, hd_poll_thread, &d);
        if (rc == 0) {
            pthread_detach(t);
            return 0;
        }
        kvx_log(LOG_ERR, "Thread creation failed. Retrying... %s", std::strerror(rc));
        kvx_sleep(10);
    }
    return -1;
}

}  // namespace

int main() {
    kvx_clock_file_from_env();  // simulation runs only; nothing changes on the board
    kvx_openlog("vitald", KVX_LOG_OPTIONS, LOG_USER);
    kvx_log(LOG_INFO, "vitald started");
    kvx_daemonize("vitald", HD_PID_FILE);

    hd_daemon &d = the_daemon;
    hd_read_config(d);
    if (hd_init(d) != 0) {
        kvx_log(LOG_ERR, "hd_init failed. vitald exiting.");
        std::exit(-1);
    }
    if (hd_start_poll_thread(d) != 0) {
        kvx_log(LOG_ERR, "Cannot setup poll handler.\n");
        std::exit(-2);
    }
    void *msg = nullptr;
    for (int attempt = 0; attempt < 6 && msg == nullptr; ++attempt) {
        msg = kvx_msg_alloc(HD_RCV_PAYLOAD);
        if (msg != nullptr) break;
        kvx_log(LOG_ERR,
                "insufficient memory. Cannot allocate kvx_msg object to receive messages.");
        kvx_sleep(10);
    }
    if (msg == nullptr) std::exit(-4);
    for (;;) {
        // A failed receive (logged by the message layer) starts the next one; a pause keeps a
        // queue that keeps failing from spinning.
        if (hd_receive_one(d, msg) != 0) kvx_sleep(1);
    }
}
