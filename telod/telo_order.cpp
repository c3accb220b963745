// The client half of the mail-order module: what a program calls to order a telo mail from
// telod or to stop the reminders of the current one.
#include "telod/telo_order.h"

#include <unistd.h>

#include "common/kvx_log.h"

namespace {

// Value initialisation zeroes both notes, the telo type, the reminder count and the fields telod
// sets itself, so a caller fills in only what its operation needs. A cancel order therefore goes
// out with a type and count of 0.
telo_mail_order make_order(uint32_t op_code) {
    telo_mail_order order{};
    order.hdr.priority = 1;
    order.hdr.type = KVX_MSG_TYPE_TELO;
    order.hdr.pid = static_cast<int32_t>(getpid());
    order.hdr.sender_key = 0;
    // The size leaves out the leading priority word, 108 - 4 = 104; telod_receive drops a message
    // whose size field holds anything else.
    order.hdr.size = TELO_ORDER_SIZE;
    order.op_code = op_code;
    return order;
}

telo_mail_order send_order(uint32_t telo_type) {
    telo_mail_order order = make_order(TELO_OP_SEND);
    order.telo_type = telo_type;
    // A count of 0 makes telod start one child for the test mail; other types carry 1 and get a
    // second child for the reminder.
    order.number_of_times = telo_type == TELO_TYPE_KVX_TEST ? 0 : TELO_REMINDERS;
    order.retry_interval = TELO_RETRY_MINUTES;
    return order;
}

}  // namespace

int send_telo_order_nowait(uint32_t telo_type) {
    const telo_mail_order order = send_order(telo_type);
    const int qid = kvx_getqid(KVX_QKEY_MAILERD, 0);
    // A negative queue id ends the test before the send is tried, so both failures share one log
    // line and result.
    if (qid < 0 || kvx_sendmsgq_nolog(qid, &order, IPC_NOWAIT) != 0) {
        kvx_log(LOG_ERR, "send packet to telod fails");
        return 1;
    }
    return 0;
}

int send_telo_order(uint32_t telo_type) {
    const telo_mail_order order = send_order(telo_type);
    if (kvx_sendmsg_to_key(KVX_QKEY_MAILERD, &order) != 0) {
        kvx_log(LOG_ERR, "send packet to telod fails");
        return 1;
    }
    return 0;
}

int cancel_reminder() {
    telo_mail_order order = make_order(TELO_OP_CANCEL_REMINDERS);
    if (kvx_sendmsg_to_key(KVX_QKEY_MAILERD, &order) != 0) {
        kvx_log(LOG_ERR, "cancel_reminder send packet to telod fails");
        return 1;
    }
    return 0;
}
