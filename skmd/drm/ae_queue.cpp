#include "skmd/drm/ae_queue.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_log.h"

namespace {

void log_received(int32_t type, int32_t device_id) {
    if (!ae_log_enabled(AE_LOG_DEBUG)) return;
    const ae_drm_device *device = ae_drm_find_device(device_id);
    if (device == nullptr) return;
    const char *model = device->model.get();
    const char *serial = device->serial_number.get();
    constexpr uint32_t cat = AE_LOG_CATEGORY_DATA_QUEUE;
    switch (type) {
    case AE_DRM_QUEUE_ITEM_DATA:
        ae_log_ex(AE_LOG_DEBUG, cat, "Received snapshot: model: %s, serial number: %s", model, serial);
        break;
    case AE_DRM_QUEUE_ITEM_ALARM:
        ae_log_ex(AE_LOG_DEBUG, cat, "Received alarm data: model: %s, serial number: %s", model, serial);
        break;
    case AE_DRM_QUEUE_ITEM_EVENT:
        ae_log_ex(AE_LOG_DEBUG, cat, "Received event data: model: %s, serial number: %s", model, serial);
        break;
    case AE_DRM_QUEUE_ITEM_EMAIL:
        ae_log_ex(AE_LOG_DEBUG, cat, "Received e-mail data: model: %s, serial number: %s", model, serial);
        break;
    case AE_DRM_QUEUE_ITEM_SOAP_STATUS:
        ae_log_ex(AE_LOG_DEBUG, cat, "Received SOAP command status: model: %s, serial number: %s", model, serial);
        break;
    default:
        ae_log_ex(AE_LOG_DEBUG, cat, "Received data: model: %s, serial number: %s", model, serial);
        break;
    }
}

enum class placement { placed, placed_after_drops, refused };

// A job's command statuses and its other items (upload requests, package statuses, reports) are
// never dropped for a newer item: one that would need them gone is refused instead, and its
// poster learns it from the result.
bool kept_for_good(int32_t type) { return type == AE_DRM_QUEUE_ITEM_SOAP_STATUS || type == AE_DRM_QUEUE_ITEM_OTHER; }

// Whether a queued item may make room for a new one of that type and priority. Alarms make room
// only among themselves: however many come, they never push out what others posted.
bool may_drop(const ae_drm_queue_item &queued, int32_t type, uint32_t priority) {
    if (queued.priority > priority || kept_for_good(queued.type)) return false;
    return type != AE_DRM_QUEUE_ITEM_ALARM || queued.type == AE_DRM_QUEUE_ITEM_ALARM;
}

// Makes room under the full-queue rules and inserts the item held in fresh. Called with the lock.
// Alarms together hold at most half the queue (the daemon raises them on what a local user may send):
// past that share a new alarm takes the place of older ones, or is refused.
placement place(ae_drm_queue *queue, std::list<ae_drm_queue_item> &fresh, int64_t limit) {
    const int64_t size = fresh.front().size;
    const uint32_t priority = fresh.front().priority;
    const int32_t type = fresh.front().type;
    const bool alarm = type == AE_DRM_QUEUE_ITEM_ALARM;
    const int64_t alarm_share = limit / 2;
    int64_t droppable = 0;
    int64_t alarm_bytes = 0;
    for (const ae_drm_queue_item &item : queue->items) {
        if (may_drop(item, type, priority)) droppable += item.size;
        if (item.type == AE_DRM_QUEUE_ITEM_ALARM) alarm_bytes += item.size;
    }
    const auto over = [&] {
        return queue->accounted_size + size > limit || (alarm && alarm_bytes + size > alarm_share);
    };
    bool dropped = false;
    if (over()) {
        // When dropping every item that may make room would still not make it, nothing is dropped
        // and the new item is refused.
        const int64_t need = std::max(queue->accounted_size + size - limit, alarm ? alarm_bytes + size - alarm_share : 0);
        if (droppable < need) {
            ae_log_ex(AE_LOG_WARNING, AE_LOG_CATEGORY_DATA_QUEUE,
                      "Discarding new item with lower priority (queue is full)");
            return placement::refused;
        }
        // Oldest item of the lowest class that may go first, until the new item fits.
        while (over()) {
            auto last = queue->items.end();
            while (!may_drop(*std::prev(last), type, priority)) --last;
            const uint32_t lowest = std::prev(last)->priority;
            auto oldest = queue->items.begin();
            while (oldest->priority != lowest || !may_drop(*oldest, type, priority)) ++oldest;
            ae_log_ex(AE_LOG_WARNING, AE_LOG_CATEGORY_DATA_QUEUE, "Discarding undelivered queue item (queue is full)");
            queue->accounted_size -= oldest->size;
            if (queue->accounted_size < 0) queue->accounted_size = 0;
            if (oldest->type == AE_DRM_QUEUE_ITEM_ALARM) alarm_bytes -= oldest->size;
            queue->items.erase(oldest);
            dropped = true;
        }
    }
    // After the last item whose priority is at least the new one's, searching from the tail.
    auto pos = queue->items.end();
    while (pos != queue->items.begin() && std::prev(pos)->priority < priority) --pos;
    queue->items.splice(pos, fresh);
    queue->accounted_size += size;
    return dropped ? placement::placed_after_drops : placement::placed;
}

}  // namespace

int64_t ae_drm_queue_item_size(size_t text_length) {
    return static_cast<int64_t>((static_cast<double>(text_length) + 53.0) * 1.6);
}

ae_drm_queue *ae_drm_queue_new() { return new (std::nothrow) ae_drm_queue(); }

void ae_drm_queue_destroy(ae_drm_queue *queue) { delete queue; }

int32_t ae_drm_queue_add(ae_drm_queue *queue, int32_t type, int32_t device_id, int32_t server_id, ae_text text,
                         uint32_t priority) {
    if (!text) return AE_INVALID_ARGUMENT;
    const int64_t size = ae_drm_queue_item_size(text.length());
    // The item is made in a list of its own, so that placing it later cannot fail.
    std::list<ae_drm_queue_item> fresh;
    try {
        fresh.push_back({type, device_id, server_id, std::move(text), priority, -1, size});
    } catch (const std::bad_alloc &) {
        return AE_NO_MEMORY;
    }

    log_received(type, device_id);

    const int64_t limit = ae_drm_engine_state().settings.queue_size;
    if (size > limit) {
        ae_log_ex(AE_LOG_WARNING, AE_LOG_CATEGORY_DATA_QUEUE, "Data item is too large (discarded)");
        return AE_QUEUE_FULL;
    }

    placement outcome;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        outcome = place(queue, fresh, limit);
    }
    ae_drm_queue_set_status(queue, outcome == placement::placed ? AE_DRM_QUEUE_NON_EMPTY : AE_DRM_QUEUE_FULL);
    return outcome == placement::refused ? AE_QUEUE_FULL : AE_SUCCESS;
}

ae_drm_queue_iterator ae_drm_queue_begin(ae_drm_queue *queue) {
    queue->lock.lock();
    return {queue, queue->items.begin()};
}

ae_drm_queue_item *ae_drm_queue_next(ae_drm_queue_iterator &it) {
    if (it.pos == it.queue->items.end()) return nullptr;
    ae_drm_queue_item *item = &*it.pos;
    ++it.pos;
    return item;
}

void ae_drm_queue_end(ae_drm_queue *queue) { queue->lock.unlock(); }

void ae_drm_queue_remove_delivered(ae_drm_queue *queue, int64_t message_id, int32_t device_id) {
    bool removed = false;
    int64_t remaining;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        for (auto it = queue->items.begin(); it != queue->items.end();) {
            if (it->message_id == message_id && (device_id == -1 || it->device_id == device_id)) {
                queue->accounted_size -= it->size;
                if (queue->accounted_size < 0) queue->accounted_size = 0;
                it = queue->items.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        remaining = queue->accounted_size;
    }
    if (removed) ae_drm_queue_set_status(queue, remaining > 0 ? AE_DRM_QUEUE_NON_EMPTY : AE_DRM_QUEUE_EMPTY);
}

int32_t ae_drm_queue_fill_percent(ae_drm_queue *queue) {
    const int64_t limit = ae_drm_engine_state().settings.queue_size;
    if (limit == 0) return 100;
    std::lock_guard<std::mutex> guard(queue->lock);
    return static_cast<int32_t>(queue->accounted_size * 100 / limit);
}

void ae_drm_queue_set_status(ae_drm_queue *queue, int32_t status) {
    {
        // Compared and stored in one step, so two callers cannot both report the same change.
        std::lock_guard<std::mutex> guard(queue->lock);
        if (queue->status == status) return;
        queue->status = status;
    }
    switch (status) {
    case AE_DRM_QUEUE_EMPTY:
        ae_log_ex(AE_LOG_DEBUG, AE_LOG_CATEGORY_DATA_QUEUE, "DRM queue is empty");
        break;
    case AE_DRM_QUEUE_NON_EMPTY:
        ae_log_ex(AE_LOG_DEBUG, AE_LOG_CATEGORY_DATA_QUEUE, "DRM queue is non-empty");
        break;
    case AE_DRM_QUEUE_FULL:
        ae_log_ex(AE_LOG_DEBUG, AE_LOG_CATEGORY_DATA_QUEUE, "DRM queue is full");
        break;
    default:
        break;
    }
    ae_drm_on_queue_status cb = ae_drm_engine_state().callbacks.cb_queue_status;
    if (cb != nullptr) cb(status);
}
