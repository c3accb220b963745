// Replies kept after a reply wait without room, and their later tries.
#include "common/kvx_reply_keep.h"

#include <cerrno>
#include <utility>

#include "common/kvx_clock.h"
#include "common/kvx_queue.h"

int kvx_send_reply_or_keep(kvx_reply_keeper &k, int key, const void *msg, const volatile sig_atomic_t *stop) {
    const int rc = kvx_send_reply(key, msg, stop);
    if (rc != -2) return rc;
    const int err = errno;
    const size_t len = static_cast<const kvx_hdr *>(msg)->size + size_t{4};
    if (err != EAGAIN || !kvx_send_may_wait(key, true) || (stop != nullptr && *stop != 0) ||
        len > KVX_KEPT_REPLY_MAX) {
        errno = err;
        return -2;
    }
    if (k.count == KVX_KEPT_REPLIES) {
        ++k.dropped;
        errno = EAGAIN;
        return -2;
    }
    kvx_kept_reply &slot = k.slots[static_cast<size_t>(k.count++)];
    slot.key = key;
    slot.until_ms = kvx_mono_ms() + KVX_KEEP_REPLY_MS;
    const auto *bytes = static_cast<const unsigned char *>(msg);
    slot.bytes.assign(bytes, bytes + len);
    ++k.kept;
    return 1;
}

int kvx_retry_kept_replies(kvx_reply_keeper &k) {
    int dropped = 0;
    bool refused[KVX_QKEY_MAX + 1] = {};
    int left = 0;
    for (int i = 0; i < k.count; ++i) {
        kvx_kept_reply &r = k.slots[static_cast<size_t>(i)];
        bool done = false;
        if (!refused[r.key]) {
            // No wait: a success also ends the key's one-try minute in the queue layer.
            const int rc = kvx_send_reply(r.key, r.bytes.data(), nullptr, 0);
            if (rc == 0) {
                ++k.late;
                done = true;
            } else if (rc == -1 || (errno != EAGAIN && errno != EINTR)) {
                ++k.dropped;  // no queue to be had, or a send that can never succeed
                ++dropped;
                done = true;
            } else {
                refused[r.key] = true;
            }
        }
        // Read after the try: a try that took long still counts against its own minute.
        if (!done && kvx_mono_ms() >= r.until_ms) {
            ++k.dropped;
            ++dropped;
            done = true;
        }
        if (done) {
            r.bytes.clear();
            continue;
        }
        if (left != i) std::swap(k.slots[static_cast<size_t>(left)], r);
        ++left;
    }
    k.count = left;
    return dropped;
}
