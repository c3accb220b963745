// The outbound queue: everything waiting to go to a server, as ready XML text, highest priority
// first. It is bounded by an accounted size ((text length + 53) * 1.6 per item), drops items by
// fixed rules when full, and reports whether it is empty, non-empty or full.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_text.h"

struct ae_drm_queue_item {
    int32_t type;  // ae_drm_queue_item_type
    int32_t device_id;
    int32_t server_id;  // a server id without a server means server 0
    ae_text text;       // the item's XML text
    uint32_t priority;  // larger goes first
    int64_t message_id;  // last message the item was placed in; -1 until then
    int64_t size;        // accounted size
};

struct ae_drm_queue {
    std::mutex lock;  // guards the items, the accounted size and the status
    std::list<ae_drm_queue_item> items;  // descending priority; equal priorities oldest first
    int64_t accounted_size = 0;
    int32_t status = AE_DRM_QUEUE_EMPTY;
};

// A placement walk: ae_drm_queue_begin takes the lock, ae_drm_queue_end releases it. Nothing may
// add to or remove from the queue during the walk.
struct ae_drm_queue_iterator {
    ae_drm_queue *queue;
    std::list<ae_drm_queue_item>::iterator pos;
};

// Accounted size of an item with a text of that length.
int64_t ae_drm_queue_item_size(size_t text_length);

ae_drm_queue *ae_drm_queue_new();
void ae_drm_queue_destroy(ae_drm_queue *queue);
// Queues text (the queue takes it over). 2 when text is none; 3 without memory; 36 when the queue
// did not take it (too large, or no room to be made under the full-queue rules); otherwise 0.
// Command statuses and other items (type 4 and 5) are never dropped for a newer item; alarms
// hold at most half the queue and make room only among themselves.
int32_t ae_drm_queue_add(ae_drm_queue *queue, int32_t type, int32_t device_id, int32_t server_id, ae_text text,
                         uint32_t priority);
ae_drm_queue_iterator ae_drm_queue_begin(ae_drm_queue *queue);
// The next item (highest priority first), or nullptr at the end.
ae_drm_queue_item *ae_drm_queue_next(ae_drm_queue_iterator &it);
void ae_drm_queue_end(ae_drm_queue *queue);
// Removes every item placed in message_id for device_id (any device for -1).
void ae_drm_queue_remove_delivered(ae_drm_queue *queue, int64_t message_id, int32_t device_id);
// Accounted size in percent of queueSize, truncated (100 when queueSize is 0).
int32_t ae_drm_queue_fill_percent(ae_drm_queue *queue);
void ae_drm_queue_set_status(ae_drm_queue *queue, int32_t status);
