// Message objects over the queue module.
#include "skmcli/kvx_msg.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/kvx_log.h"

namespace {

struct kvx_msg_obj {
    kvx_msg_lib_hdr_t lib;
    kvx_hdr hdr;
};
static_assert(sizeof(kvx_msg_obj) == KVX_MSG_OVERHEAD);
static_assert(offsetof(kvx_msg_obj, hdr) == 8);

// The object in front of a handle. A wrong magic means the program handed over something that
// is not a message object (or wrote over the header): stop here rather than send or receive
// through a corrupt header.
kvx_msg_obj *object_of(const void *h, const char *func) {
    if (h == nullptr) {
        std::fprintf(stderr, "%s: null message object\n", func);
        std::abort();
    }
    auto *obj = reinterpret_cast<kvx_msg_obj *>(
        const_cast<unsigned char *>(static_cast<const unsigned char *>(h)) - KVX_MSG_OVERHEAD);
    if (obj->lib.magic != KVX_MSG_LIB_MAGIC) {
        std::fprintf(stderr, "%s: bad message object magic 0x%08x\n", func,
                     static_cast<unsigned>(obj->lib.magic));
        std::abort();
    }
    return obj;
}

// The largest size field the object can hold: its whole capacity after the priority word.
uint32_t size_limit(const kvx_msg_obj *obj) { return obj->lib.capacity + KVX_MSG_SIZE_BIAS; }

}  // namespace

void *kvx_msg_alloc(int n) {
    if (n < 0 || static_cast<unsigned>(n) > UINT32_MAX - KVX_MSG_SIZE_BIAS) return nullptr;
    void *mem = std::malloc(KVX_MSG_OVERHEAD + static_cast<size_t>(n));
    if (mem == nullptr) return nullptr;
    auto *obj = static_cast<kvx_msg_obj *>(mem);
    obj->lib.magic = KVX_MSG_LIB_MAGIC;
    obj->lib.capacity = static_cast<uint32_t>(n);
    return static_cast<unsigned char *>(mem) + KVX_MSG_OVERHEAD;
}

void kvx_msg_free(void *h) {
    if (h == nullptr) return;
    kvx_msg_obj *obj = object_of(h, "kvx_msg_free");
    obj->lib.magic = 0;  // a second free or a later use stops at the magic check
    std::free(obj);
}

kvx_hdr *kvx_msg_get_hdr(void *h) { return &object_of(h, "kvx_msg_get_hdr")->hdr; }

int kvx_msg_get_capacity(const void *h) {
    return static_cast<int>(object_of(h, "kvx_msg_get_capacity")->lib.capacity.get());
}

int kvx_msg_get_size(const void *h) {
    const kvx_msg_obj *obj = object_of(h, "kvx_msg_get_size");
    return static_cast<int>(obj->hdr.size.get() - KVX_MSG_SIZE_BIAS);
}

void kvx_msg_set_size(void *h, int n) {
    kvx_msg_obj *obj = object_of(h, "kvx_msg_set_size");
    if (n < 0) {
        std::fprintf(stderr, "kvx_msg_set_size: negative size %d\n", n);
        std::abort();
    }
    obj->hdr.size = static_cast<uint32_t>(n) + KVX_MSG_SIZE_BIAS;
}

uint32_t kvx_msg_get_type(const void *h) { return object_of(h, "kvx_msg_get_type")->hdr.type; }
void kvx_msg_set_type(void *h, uint32_t type) { object_of(h, "kvx_msg_set_type")->hdr.type = type; }

int32_t kvx_msg_get_priority(const void *h) {
    return object_of(h, "kvx_msg_get_priority")->hdr.priority;
}
void kvx_msg_set_priority(void *h, int32_t priority) {
    object_of(h, "kvx_msg_set_priority")->hdr.priority = priority;
}

int32_t kvx_msg_get_pid(const void *h) { return object_of(h, "kvx_msg_get_pid")->hdr.pid; }
void kvx_msg_set_pid(void *h, int32_t pid) { object_of(h, "kvx_msg_set_pid")->hdr.pid = pid; }

uint32_t kvx_msg_get_qkey(const void *h) {
    return object_of(h, "kvx_msg_get_qkey")->hdr.sender_key;
}
void kvx_msg_set_qkey(void *h, uint32_t key) {
    object_of(h, "kvx_msg_set_qkey")->hdr.sender_key = key;
}

int kvx_msg_snd(void *h, int key, int nowait) {
    (void)object_of(h, "kvx_msg_snd");
    const int qid = kvx_getqid(key, 0);
    if (qid < 0) {
        kvx_log(LOG_ERR, "kvx_getqid failed. %s dst = %d. qid = %d", std::strerror(errno), key,
                qid);
        return KVX_MSG_ERR;
    }
    return kvx_msg_snd_by_qid(h, qid, nowait);
}

int kvx_msg_snd_by_qid(void *h, int qid, int nowait) {
    kvx_msg_obj *obj = object_of(h, "kvx_msg_snd_by_qid");
    int rc;
    if (obj->hdr.size > size_limit(obj)) {
        // The size field claims more than the object holds (typically left over from receiving
        // a longer message): sending it would read past the object.
        errno = EMSGSIZE;
        rc = -1;
    } else {
        do {
            rc = kvx_sendmsgq_quiet(qid, &obj->hdr, nowait != 0 ? IPC_NOWAIT : 0);
        } while (rc < 0 && errno == EINTR);
    }
    if (rc < 0) {
        kvx_log(LOG_ERR, "kvx_msg_snd failed with error: %s. Printing failed message.",
                std::strerror(errno));
        kvx_msg_logdump(h);
        return KVX_MSG_ERR;
    }
    return 0;
}

int kvx_msg_rcv_count(void *h, int key, long priority, int nowait) {
    kvx_msg_obj *obj = object_of(h, "kvx_msg_rcv_count");
    const uint32_t wanted = obj->hdr.size;
    int n = -1;
    bool empty = false;
    if (wanted > size_limit(obj)) {
        // A receive of that length would write past the object.
        errno = EMSGSIZE;
    } else {
        const int qid = kvx_getqid(key, 0);
        if (qid >= 0) {
            const int flags = MSG_NOERROR | (nowait != 0 ? IPC_NOWAIT : 0);
            do {
                n = kvx_readmsgq(qid, &obj->hdr, priority, flags);
            } while (n < 0 && errno == EINTR);
            empty = n < 0 && errno == ENOMSG;
        }
    }
    if (n < 0) {
        if (!empty) kvx_log(LOG_ERR, "msgrcv failed (%s)", std::strerror(errno));
        return -1;
    }
    // A message shorter than the receive length arrived whole: its true size is what came, so
    // a short or lying sender cannot leave the header to claim bytes that were never received
    // (the fields it did not send still hold what the object held before). One shorter than the
    // header words leaves the size at an empty payload.
    if (static_cast<uint32_t>(n) < wanted) {
        obj->hdr.size = std::max(static_cast<uint32_t>(n), KVX_MSG_SIZE_BIAS);
    }
    return n;
}

int kvx_msg_rcv(void *h, int key, long priority, int nowait) {
    const int n = kvx_msg_rcv_count(h, key, priority, nowait);
    if (n < 0) return KVX_MSG_ERR;
    if (static_cast<uint32_t>(n) < KVX_MSG_SIZE_BIAS) {
        // Its size would come out negative; the header words it lacks still hold what the
        // object held before.
        kvx_log(LOG_ERR, "msgrcv: a message of %d bytes is shorter than a message header", n);
        return KVX_MSG_ERR;
    }
    return 0;
}

void kvx_msg_logdump(const void *h) {
    const kvx_msg_obj *obj = object_of(h, "kvx_msg_logdump");
    const size_t n = obj->lib.capacity;
    const size_t len = 3 * n + 1;
    char *text = static_cast<char *>(std::malloc(len));
    if (text == nullptr) {
        kvx_log(LOG_ERR, "cannot allocate memory(%d bytes) for debug dump", static_cast<int>(3 * n));
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    const auto *payload = static_cast<const unsigned char *>(h);
    for (size_t i = 0; i < n; ++i) {
        text[3 * i] = hex[payload[i] >> 4];
        text[3 * i + 1] = hex[payload[i] & 0x0f];
        text[3 * i + 2] = ' ';
    }
    text[3 * n] = '\0';
    kvx_log(LOG_DEBUG, "Pri = %d, type = %d, pid = %u, skey = %u, size = %u, payload = %s",
            static_cast<int>(obj->hdr.priority.get()), static_cast<int>(obj->hdr.type.get()),
            static_cast<unsigned>(obj->hdr.pid.get()), static_cast<unsigned>(obj->hdr.sender_key.get()),
            static_cast<unsigned>(obj->hdr.size.get()), text);
    std::free(text);
}
