// Telo mail orders: the 108-byte record that programs send to telod on queue key 11, which is
// also the content of /var/run/mail.key, and the two client calls that send one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"

inline constexpr uint32_t TELO_OP_SEND = 1;
inline constexpr uint32_t TELO_OP_CANCEL_REMINDERS = 2;

// Telo types 0..14 select the subject's suffix; 7 is the test mail, which gets no reminder.
inline constexpr uint32_t TELO_TYPE_KVX_TEST = 7;
inline constexpr uint32_t TELO_TYPE_MAX = 14;

// Reminders asked for by send_telo_order, and the minutes before the reminder.
inline constexpr uint32_t TELO_REMINDERS = 1;
inline constexpr uint32_t TELO_RETRY_MINUTES = 15;

struct telo_mail_order {
    kvx_hdr hdr;               // priority 1, type KVX_MSG_TYPE_TELO, sender pid, key 0, size 104
    be32 op_code;              // TELO_OP_SEND or TELO_OP_CANCEL_REMINDERS
    be32 telo_type;            // 0..14
    char subject_note[32];     // zero-filled, not used in the mail
    char body_note[32];        // zero-filled, not used in the mail
    be32 number_of_times;      // reminders left
    be32 retry_interval;       // minutes before the reminder
    be32 time_received;        // set by telod: wall-clock seconds
    be32 debug_level;          // set by telod from its -d option
};
static_assert(std::is_trivially_copyable_v<telo_mail_order>);
static_assert(sizeof(telo_mail_order) == 108);
static_assert(offsetof(telo_mail_order, op_code) == 20);
static_assert(offsetof(telo_mail_order, telo_type) == 24);
static_assert(offsetof(telo_mail_order, subject_note) == 28);
static_assert(offsetof(telo_mail_order, body_note) == 60);
static_assert(offsetof(telo_mail_order, number_of_times) == 92);
static_assert(offsetof(telo_mail_order, retry_interval) == 96);
static_assert(offsetof(telo_mail_order, time_received) == 100);
static_assert(offsetof(telo_mail_order, debug_level) == 104);

// Bytes of an order after the priority word, as carried in its size field.
inline constexpr uint32_t TELO_ORDER_SIZE = sizeof(telo_mail_order) - 4;

// Orders a telo mail of the given type from telod: 0 sent, 1 failed.
int send_telo_order(uint32_t telo_type);
// The same order without waiting: a full queue loses it (1) rather than holding up the caller.
int send_telo_order_nowait(uint32_t telo_type);
// Asks telod to send no further reminders of the current order: 0 sent, 1 failed.
int cancel_reminder();
