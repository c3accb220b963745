// The mail daemon's pieces: receiving orders from queue key 11, the shared order file
// /var/run/mail.key, the first-notification and reminder children, and the reaping of children.
#pragma once

#include <sys/types.h>

#include "telod/telo_order.h"

struct telod_options {
    int debug = 0;
    bool foreground = false;
};

// One order and some spare room: a message longer than an order is received cut to the buffer,
// and its length shows that it is not an order.
struct telod_rx {
    telo_mail_order order;
    unsigned char spare[4];
};

enum class telod_rx_result { order, interrupted, dropped, failed };

// Receives one message from qid (blocking). An oversized, short or foreign message is dropped and
// counted in dropped; it never ends the daemon.
telod_rx_result telod_receive(int qid, telod_rx &rx, unsigned &dropped);

// Children (first notifications and reminders) that may live at once: a send order that would
// need more is dropped, counted and logged. Anyone may post orders on key 11.
inline constexpr int TELOD_MAX_CHILDREN = 16;
// The longest wait before a reminder, in minutes (one day); a longer interval is cut to it.
inline constexpr uint32_t TELOD_MAX_RETRY_MINUTES = 1440;

// Writes the order into /var/run/mail.key (in place: children map it) and, for a send order,
// starts the reminder child (when reminders are asked for) and the first-notification child,
// unless that would take the live children above TELOD_MAX_CHILDREN (then the order is dropped:
// 0 with both pids -1). Children end with the daemon. Their pids go to *reminder and *first (-1
// when not started). 0, or -1 on a failure that ends the daemon (logged).
int telod_handle_order(const telod_options &opt, const telo_mail_order &order, pid_t *first,
                       pid_t *reminder);

// The first notification: one mail now.
void crazy_child();
// The reminder: after minutes, one more mail unless the count in the shared order is 0 by then.
void lazy_child(telo_mail_order *shared, uint32_t minutes);
// Takes one reminder from the count in the shared order, atomically, so that reminders waking
// together send one mail per reminder left. false when the count is already 0.
bool telod_take_reminder(telo_mail_order *shared);

// The SIGCHLD handler reaps every ended child and notes it; telod_report_children logs what was
// noted. The handler interrupts blocking calls (no restart). 0, or -1.
int telod_install_sigchld();
void telod_report_children();
// Children started and not yet reaped.
int telod_live_children();
// Send orders dropped because of the cap on children.
unsigned telod_orders_dropped();
