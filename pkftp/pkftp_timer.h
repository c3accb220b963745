// The timer both file-transfer daemons share: a SIGALRM interval timer whose handler only posts
// a tick (a bare kvx_hdr) to the daemon's private timer queue (key 17 for the sender, 18 for the
// receiver). The loop looks at that queue without waiting before each blocking receive on its
// service queue; the handler is installed without restart, so a tick also cuts that receive
// short and the loop comes round to it at once.
#pragma once

#include "common/kvx_queue.h"

// Arms the real-time interval timer: first expiry and interval in whole seconds; 0, 0 stops it.
// A failure logs fail_text at information priority. 0, or -1.
int pkftp_set_timer(unsigned first, unsigned interval, const char *fail_text);

// What arms the timer: the real interval timer unless a test installed another (null restores
// it). Tests install a recorder and post ticks themselves, so no test waits for a time-out.
using pkftp_timer_fn = int (*)(unsigned first, unsigned interval);
void pkftp_timer_install(pkftp_timer_fn fn);

// The tick: priority 1, type KVX_MSG_TYPE_TICK, pid 0, sender key 0, size 16.
kvx_hdr pkftp_tick();

// Posts one tick to the timer queue set up by pkftp_install_alarm. Async-signal-safe: a failed
// post is only noted, and reported by the next pkftp_poll_tick.
void pkftp_alarm_handler(int sig);

// Gets the timer queue of tick_key and installs pkftp_alarm_handler for SIGALRM without restart
// of interrupted calls. 0, or -1 (errno from sigaction; the queue failure is logged by the queue
// layer).
int pkftp_install_alarm(int tick_key);

// Looks for a tick on tick_key without waiting. Anything else found there (a queue of mode 0666
// takes anyone's messages) is received, dropped and counted in *dropped. True when a tick was
// taken.
bool pkftp_poll_tick(int tick_key, unsigned *dropped);
