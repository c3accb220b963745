// Keyed SysV message queues.
//
// Records are laid out as on the board: a 32-bit big-endian priority word, then the rest of the
// header and the body. The kernel wants a host `long` message type in front of the text instead,
// so sends and receives go through a bounce buffer here and nowhere else. A receive lands in the
// bounce buffer first, so a failed receive leaves the caller's buffer as it was.
#include "common/kvx_queue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"

const char *const kvx_qowner_table[KVX_QKEY_MAX + 1] = {
    "unknown",   "linkd",     "consmuxd",  "hostmond",  "mcud",          "cmdshd",
    "pulsed",    "evlogd",    "imgstored", "evrelayd",  "dorqd",         "mailerd",
    "trapsvcd",  "dbgproxyd", "dbgsvcd",   "cursd",     "diagrund",      "xfer1",
    "xfer2",     "xfersend",  "cfgkeepd",  "fwfetchd",  "loopbackd",     "trapfwdd",
    "diagfetchd", "hostexecd", "skmd",     "probe",     "vitals daemon", "skmcli",
    "mcucli",    "senscli",
};

namespace {

constexpr size_t kPrioritySize = 4;
// The largest body the bounce buffer carries; far above the kernel's per-message limit, so only
// a corrupt size field ever reaches it.
constexpr size_t kMaxBody = 1 << 20;
// Bodies up to this size use a buffer on the stack.
constexpr size_t kStackBody = 8192;

// Queue id + 1 of each key, 0 while unknown or once an operation found its queue removed.
// Zero-initialised before any code runs and read and written per entry, so threads may look ids
// up at the same time (two that miss both ask the kernel and store the same id).
std::atomic<int> qid_plus_one[KVX_QKEY_MAX + 1];

const kvx_hdr &header_of(const void *msg) { return *static_cast<const kvx_hdr *>(msg); }

// A message as the kernel takes it: host `long` type, then the text.
class bounce_buffer {
  public:
    explicit bounce_buffer(size_t body) : body_(body) {
        if (sizeof(long) + body > stack_.size()) heap_.resize(sizeof(long) + body);
    }
    void *data() { return heap_.empty() ? stack_.data() : heap_.data(); }
    long mtype() const {
        long t;
        std::memcpy(&t, heap_.empty() ? stack_.data() : heap_.data(), sizeof t);
        return t;
    }
    void set_mtype(long t) { std::memcpy(data(), &t, sizeof t); }
    unsigned char *text() { return static_cast<unsigned char *>(data()) + sizeof(long); }
    size_t body() const { return body_; }

  private:
    size_t body_;
    alignas(long) std::array<unsigned char, sizeof(long) + kStackBody> stack_;
    std::vector<unsigned char> heap_;
};

int get_attrs(int qid, struct msqid_ds *ds) { return msgctl(qid, IPC_STAT, ds); }

// The KVX message type: the first word after the priority.
uint32_t type_word(const unsigned char *text) {
    be32 t;
    std::memcpy(&t, text, sizeof t);
    return t;
}

// The log line of a failed receive; none for an empty queue or an interrupted wait.
void log_receive_failure(int qid, const kvx_hdr &h, int flags, int line) {
    if (errno == ENOMSG || errno == EINTR) return;
    kvx_log_errno(LOG_ERR,
                  "%s: %d: msgrcv() failed.Queue ID: %d; Type(KVX message priority): %ld; "
                  "Size: %d; Flags: %d; KVX message type: %d; KVX message pid: %d; KVX "
                  "message sender queue key: %d ",
                  "kvx_readmsgq", line, qid, static_cast<long>(static_cast<int32_t>(h.priority)),
                  static_cast<int>(h.size.get()), flags, static_cast<int>(h.type.get()),
                  static_cast<int>(h.pid), static_cast<int>(h.sender_key.get()));
}

}  // namespace

namespace {

// How many times a look-up or a claim starts over when another process made or removed the queue
// at the key between two of its calls.
constexpr int kLookupTries = 16;

bool valid_key(int key, const char *function) {
    if (key >= 0 && key <= KVX_QKEY_MAX) return true;
    kvx_log(LOG_ERR, "%s: destination key(%d) out of range.", function, key);
    return false;
}

void log_lookup_failure(int key, int flags) {
    kvx_log_errno(LOG_ERR, "Unable to get new msg queue for queue key %d, flags = 0x%x", key,
                  static_cast<unsigned>(flags));
}

// The queue at key, made with mode when there is none. The look-up asks for no permission (a
// msgget that names mode bits is refused to a user the queue does not grant them to, and a
// sender is granted only writing on a daemon's key); a queue that appears between the look-up
// and the creation is looked up again.
int lookup_or_create(int key, int mode) {
    for (int i = 0; i < kLookupTries; ++i) {
        const int qid = msgget(static_cast<key_t>(key), 0);
        if (qid >= 0 || errno != ENOENT) return qid;
        const int made = msgget(static_cast<key_t>(key), IPC_CREAT | IPC_EXCL | mode);
        if (made >= 0 || errno != EEXIST) return made;
    }
    errno = EEXIST;
    return -1;
}

// Ids dropped from the table because their queue was removed, per key (id + 1, 0 for none), so
// a caller that still holds one is led to the key's queue of now.
std::atomic<int> gone_plus_one[KVX_QKEY_MAX + 1];
// Keys this process claimed as their daemon: looked up again through the claim.
std::atomic<bool> claimed[KVX_QKEY_MAX + 1];

}  // namespace

bool kvx_daemon_key(int key) {
    switch (key) {
    case KVX_QKEY_LINKD:
    case KVX_QKEY_MCUD:
    case KVX_QKEY_PULSED:
    case KVX_QKEY_IMGSTORED:
    case KVX_QKEY_EVRELAYD:
    case KVX_QKEY_MAILERD:
    case KVX_QKEY_DBGPROXYD:
    case KVX_QKEY_XFER1:
    case KVX_QKEY_XFER2:
    case KVX_QKEY_XFERSEND:
    case KVX_QKEY_FWFETCHD:
    case KVX_QKEY_DIAGFETCHD:
    case KVX_QKEY_HOSTEXECD:
    case KVX_QKEY_SKMD:
    case KVX_QKEY_VITALD:
        return true;
    default:
        return false;
    }
}

int kvx_getqid(int key, int flags) {
    if (!valid_key(key, "kvx_getqid")) return -1;
    if (const int known = qid_plus_one[key].load(std::memory_order_acquire); known > 0) {
        return known - 1;
    }

    int qid;
    if (flags != 0) {
        qid = msgget(static_cast<key_t>(key), flags);
    } else if (key == 0) {
        // The private key: a new queue of this process's own at every look-up.
        qid = msgget(IPC_PRIVATE, IPC_CREAT | KVX_TOOL_KEY_MODE);
    } else {
        qid = lookup_or_create(key, kvx_daemon_key(key) ? KVX_DAEMON_KEY_MODE : KVX_TOOL_KEY_MODE);
    }
    if (qid < 0) {
        log_lookup_failure(key, flags);
        return -1;
    }
    qid_plus_one[key].store(qid + 1, std::memory_order_release);
    return qid;
}

int kvx_claim_key(int key) {
    if (!valid_key(key, "kvx_claim_key")) return -1;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    for (int i = 0; i < kLookupTries; ++i) {
        const int qid = lookup_or_create(key, KVX_DAEMON_KEY_MODE);
        if (qid < 0) break;
        struct msqid_ds ds {};
        if (msgctl(qid, IPC_STAT, &ds) < 0) {
            if (errno == EIDRM || errno == EINVAL) continue;  // removed meanwhile
            kvx_log_errno(LOG_ERR, "%s: cannot read the attributes of queue key %d (%s)",
                          "kvx_claim_key", key, kvx_qkey_name(key));
            return -1;
        }
        if (ds.msg_perm.cuid != uid) {
            // Its creator may still read it, change it or remove it whatever its owner and mode.
            kvx_log(LOG_WARNING, "queue key %d (%s) was made by uid %d: removed, made anew", key,
                    kvx_qkey_name(key), static_cast<int>(ds.msg_perm.cuid));
            if (msgctl(qid, IPC_RMID, nullptr) < 0 && errno != EIDRM && errno != EINVAL) {
                kvx_log_errno(LOG_ERR, "error removing Q %d", qid);
                return -1;
            }
            continue;
        }
        if (ds.msg_perm.uid != uid || ds.msg_perm.gid != gid ||
            (ds.msg_perm.mode & 0777) != KVX_DAEMON_KEY_MODE) {
            ds.msg_perm.uid = uid;
            ds.msg_perm.gid = gid;
            ds.msg_perm.mode =
                static_cast<unsigned short>((ds.msg_perm.mode & ~0777) | KVX_DAEMON_KEY_MODE);
            if (msgctl(qid, IPC_SET, &ds) < 0) {
                if (errno == EIDRM || errno == EINVAL) continue;
                kvx_log_errno(LOG_ERR, "%s: cannot close queue key %d (%s) to readers",
                              "kvx_claim_key", key, kvx_qkey_name(key));
                return -1;
            }
        }
        claimed[key].store(true);
        if (const int old = qid_plus_one[key].exchange(qid + 1) - 1; old >= 0 && old != qid) {
            gone_plus_one[key].store(old + 1);
        }
        return qid;
    }
    log_lookup_failure(key, IPC_CREAT | IPC_EXCL | KVX_DAEMON_KEY_MODE);
    return -1;
}

namespace {

// After an operation on qid failed: the id of the queue at the key qid was found for, when qid's
// queue was removed (EIDRM, or EINVAL for an id that no longer exists) and qid is an id this
// process looked up; else -1 with errno as it was. The key's table entry is dropped and looked
// up anew (through the claim for a key this process reads as its daemon).
int relooked_up(int qid) {
    const int err = errno;
    if (qid < 0 || (err != EIDRM && err != EINVAL)) return -1;
    int key = -1;
    bool current = false;
    for (int k = 0; k <= KVX_QKEY_MAX && key < 0; ++k) {
        if (qid_plus_one[k].load(std::memory_order_acquire) == qid + 1) {
            key = k;
            current = true;
        } else if (gone_plus_one[k].load() == qid + 1) {
            key = k;
        }
    }
    if (key <= 0) {
        errno = err;
        return -1;
    }
    if (err == EINVAL) {
        // EINVAL also answers a bad size or priority: only an id that is gone counts. A queue that
        // refuses this process its attributes (EACCES) is there.
        struct msqid_ds ds {};
        if (msgctl(qid, IPC_STAT, &ds) == 0 || (errno != EINVAL && errno != EIDRM)) {
            errno = err;
            return -1;
        }
    }
    if (current) {
        int expected = qid + 1;
        if (qid_plus_one[key].compare_exchange_strong(expected, 0)) {
            gone_plus_one[key].store(qid + 1);
        }
    }
    const int now = claimed[key].load() ? kvx_claim_key(key) : kvx_getqid(key, 0);
    if (now < 0 || now == qid) {
        errno = err;
        return -1;
    }
    return now;
}

// Copies the message behind its priority word and sends it; a body past `limit` is refused.
int send_copy(int qid, const void *msg, int flags, size_t limit) {
    const kvx_hdr &h = header_of(msg);
    const size_t size = h.size;
    if (size > limit) {
        errno = EINVAL;
        return -1;
    }
    bounce_buffer buf(size);
    buf.set_mtype(static_cast<int32_t>(h.priority));
    std::memcpy(buf.text(), static_cast<const unsigned char *>(msg) + kPrioritySize, size);
    return msgsnd(qid, buf.data(), size, flags) == 0 ? 0 : -1;
}

// One msgrcv; when qid's queue was removed, one more on the key's queue of now (qid follows).
ssize_t receive_raw(int &qid, void *buf, size_t n, long type, int flags) {
    const ssize_t got = msgrcv(qid, buf, n, type, flags);
    if (got >= 0) return got;
    const int now = relooked_up(qid);
    if (now < 0) return -1;
    qid = now;
    return msgrcv(qid, buf, n, type, flags);
}

}  // namespace

int kvx_sendmsgq_quiet(int qid, const void *msg, int flags) {
    if (send_copy(qid, msg, flags, kMaxBody) == 0) return 0;
    const int now = relooked_up(qid);
    return now < 0 ? -1 : send_copy(now, msg, flags, kMaxBody);
}

int kvx_sendmsgq(int qid, const void *msg, int flags) {
    if (kvx_sendmsgq_quiet(qid, msg, flags) == 0) return 0;
    const kvx_hdr &h = header_of(msg);
    kvx_log_errno(LOG_ERR,
                  "%s: %d: msgsnd() failed.Queue ID: %d; Type(KVX message priority): %ld; Size: "
                  "%d; Flags: %d; KVX message type: %d; KVX message pid: %d; KVX message sender "
                  "queue key: %d; ",
                  "kvx_sendmsgq", __LINE__, qid, static_cast<long>(static_cast<int32_t>(h.priority)),
                  static_cast<int>(h.size.get()), flags, static_cast<int>(h.type.get()),
                  static_cast<int>(h.pid), static_cast<int>(h.sender_key.get()));
    return -1;
}

int kvx_sendmsgq_nolog(int qid, const void *msg, int flags) {
    // Only the stack buffer: a handler may have interrupted the allocator.
    return send_copy(qid, msg, flags, kStackBody);
}

int kvx_readmsgq(int qid, void *msg, long priority, int flags) {
    const kvx_hdr &h = header_of(msg);
    const size_t capacity = h.size;
    ssize_t n = -1;
    if (capacity > kMaxBody) {
        errno = EINVAL;
    } else {
        bounce_buffer buf(capacity);
        int on = qid;
        n = receive_raw(on, buf.data(), capacity, priority, flags);
        if (n >= 0) {
            kvx_hdr *out = static_cast<kvx_hdr *>(msg);
            out->priority = static_cast<int32_t>(buf.mtype());
            std::memcpy(static_cast<unsigned char *>(msg) + kPrioritySize, buf.text(),
                        static_cast<size_t>(n));
            return static_cast<int>(n);
        }
    }
    log_receive_failure(qid, h, flags, __LINE__);
    return -1;
}

int kvx_readmsgq_one_priority(int qid, void *msg, int32_t priority, uint32_t kvx_type,
                              size_t min_size, int flags, kvx_rx_drops &drops) {
    const kvx_hdr &h = header_of(msg);
    const size_t capacity = h.size;
    if (capacity > kMaxBody) {
        errno = EINVAL;
        log_receive_failure(qid, h, flags, __LINE__);
        return -1;
    }
    // One byte more than the caller holds, cut on receipt: a longer message shows by its length
    // and leaves the queue alone.
    bounce_buffer buf(capacity + 1);
    // A queue holds at most its byte limit in messages (an empty message counts as one byte), so
    // a call drops at most that many and one more: a flood that was queued is gone, while a sender
    // that keeps pace cannot hold the caller.
    const unsigned long bound = kvx_drop_bound(qid);
    for (unsigned long dropped = 0;; ++dropped) {
        if (dropped == bound) {
            errno = (flags & IPC_NOWAIT) != 0 ? ENOMSG : EINTR;
            return -1;
        }
        const ssize_t n = receive_raw(qid, buf.data(), capacity + 1, 0, flags | MSG_NOERROR);
        if (n < 0) {
            log_receive_failure(qid, h, flags, __LINE__);
            return -1;
        }
        const long type = buf.mtype();
        unsigned long *count = nullptr;
        const char *what = "";
        if (type != priority) {
            count = &drops.foreign;
            what = "of another priority";
        } else if (static_cast<size_t>(n) > capacity) {
            count = &drops.oversized;
            what = "too long";
        } else if (static_cast<size_t>(n) < min_size || (kvx_type != 0 && n < 4)) {
            count = &drops.undersized;
            what = "too short";
        } else if (kvx_type != 0 && type_word(buf.text()) != kvx_type) {
            count = &drops.foreign;
            what = "of another type";
        }
        if (count == nullptr) {
            kvx_hdr *out = static_cast<kvx_hdr *>(msg);
            out->priority = static_cast<int32_t>(type);
            std::memcpy(static_cast<unsigned char *>(msg) + kPrioritySize, buf.text(),
                        static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        ++*count;
        KVX_LOG_LIMITED(drops.log, LOG_ERR, "%s: dropped a message %s (priority %ld, %d bytes); %lu dropped",
                        drops.queue, what, type, static_cast<int>(n), drops.total());
    }
}

unsigned long kvx_drop_bound(int qid) {
    const int qbytes = kvx_getq_qbytes(qid);
    return (qbytes > 0 ? static_cast<unsigned long>(qbytes) : KVX_DEFAULT_QBYTES) + 1;
}

int kvx_sendmsgq_within(int qid, const void *msg, long wait_ms, const volatile sig_atomic_t *stop) {
    const long long deadline = kvx_mono_ms() + wait_ms;
    // The slices are counted too, so a clock that stands still cannot keep the loop going.
    for (long slices = wait_ms / KVX_SEND_SLICE_MS + 1;; --slices) {
        if (kvx_sendmsgq_quiet(qid, msg, IPC_NOWAIT) == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) return -1;
        const long long left = deadline - kvx_mono_ms();
        if (left <= 0 || slices <= 0 || (stop != nullptr && *stop != 0)) {
            errno = EAGAIN;
            return -1;
        }
        kvx_sleep_ms(left < KVX_SEND_SLICE_MS ? static_cast<long>(left) : KVX_SEND_SLICE_MS);
    }
}

namespace {

// Per key, until when (monotonic ms) a key that stayed full through a whole wait gets one try
// without waiting; 0 when it is waited on.
std::atomic<long long> stuck_until[KVX_QKEY_MAX + 1];
std::atomic<bool> own_key[KVX_QKEY_MAX + 1];

int send_to_peer(int key, const void *msg, const volatile sig_atomic_t *stop, bool reply, long max_wait_ms) {
    const int qid = kvx_getqid(key, 0);
    if (qid < 0) return -1;
    std::atomic<long long> &stuck = stuck_until[key];
    if (kvx_sendmsgq_quiet(qid, msg, IPC_NOWAIT) == 0) {
        stuck.store(0);
        return 0;
    }
    if (errno != EAGAIN && errno != EINTR) return -2;
    errno = EAGAIN;
    if (!kvx_send_may_wait(key, reply) || max_wait_ms <= 0 || (stop != nullptr && *stop != 0) ||
        kvx_mono_ms() < stuck.load()) {
        return -2;
    }
    if (kvx_sendmsgq_within(qid, msg, max_wait_ms, stop) == 0) {
        stuck.store(0);
        return 0;
    }
    const int err = errno;
    if (err == EAGAIN && (stop == nullptr || *stop == 0) && max_wait_ms >= KVX_REPLY_WAIT_MS) {
        stuck.store(kvx_mono_ms() + KVX_STUCK_KEY_MS);
    }
    errno = err;
    return -2;
}

}  // namespace

bool kvx_send_may_wait(int key, bool reply) {
    if (key < 0 || key > KVX_QKEY_MAX || own_key[key].load()) return false;
    switch (key) {
    case KVX_QKEY_SKMD:
    case KVX_QKEY_VITALD:
        return true;
    case KVX_QKEY_MCUD:
    case KVX_QKEY_DIAGFETCHD:
    case KVX_QKEY_HOSTEXECD:
        return !reply;
    default:
        return false;
    }
}

void kvx_send_own_key(int key) {
    if (key >= 0 && key <= KVX_QKEY_MAX) own_key[key].store(true);
}

int kvx_send_reply(int key, const void *msg, const volatile sig_atomic_t *stop, long max_wait_ms) {
    return send_to_peer(key, msg, stop, true, max_wait_ms);
}

int kvx_send_request(int key, const void *msg, const volatile sig_atomic_t *stop, long max_wait_ms) {
    return send_to_peer(key, msg, stop, false, max_wait_ms);
}

int kvx_sendmsg_to_key(int key, const void *msg) {
    int qid = kvx_getqid(key, 0);
    if (qid < 0) return -1;
    return kvx_sendmsgq(qid, msg, 0) == 0 ? 0 : -2;
}

int kvx_flushmsgq(int key) {
    int qid = kvx_getqid(key, 0);
    if (qid < 0) return -1;
    struct {
        long mtype;
        char text[1];
    } one{};
    for (;;) {
        // Any message, cut to one byte; an empty message is consumed the same way.
        if (receive_raw(qid, &one, sizeof one.text, 0, IPC_NOWAIT | MSG_NOERROR) < 0) {
            return errno == ENOMSG ? 0 : -1;
        }
    }
}

void kvx_rmq(int qid) {
    if (msgctl(qid, IPC_RMID, nullptr) < 0) {
        kvx_log_errno(LOG_ERR, "error removing Q %d", qid);
    } else {
        kvx_log(LOG_DEBUG, "removed Q %d", qid);
    }
}

int kvx_setq_mode(int qid, int mode) {
    struct msqid_ds ds {};
    (void)get_attrs(qid, &ds);
    ds.msg_perm.mode = static_cast<unsigned short>(mode);
    (void)msgctl(qid, IPC_SET, &ds);
    return 0;
}

int kvx_setq_qbytes(int qid, int nbytes) {
    struct msqid_ds ds {};
    if (get_attrs(qid, &ds) < 0) return -1;
    ds.msg_qbytes = static_cast<msglen_t>(nbytes);
    return msgctl(qid, IPC_SET, &ds) < 0 ? -1 : 0;
}

int kvx_getq_qbytes(int qid) {
    struct msqid_ds ds {};
    return get_attrs(qid, &ds) < 0 ? -1 : static_cast<int>(ds.msg_qbytes);
}

int kvx_getq_cbytes(int qid) {
    struct msqid_ds ds {};
    return get_attrs(qid, &ds) < 0 ? -1 : static_cast<int>(ds.__msg_cbytes);
}

int kvx_getq_qnum(int qid) {
    struct msqid_ds ds {};
    return get_attrs(qid, &ds) < 0 ? -1 : static_cast<int>(ds.msg_qnum);
}

int kvx_getq_mode(int qid) {
    struct msqid_ds ds {};
    return get_attrs(qid, &ds) < 0 ? 0xffff : (ds.msg_perm.mode & 0xffff);
}

void kvx_statq_by_key(int key) {
    const int before = msgget(static_cast<key_t>(key), 0);
    const int cached = kvx_getqid(key, 0);
    const int after = msgget(static_cast<key_t>(key), 0);
    struct msqid_ds ds {};
    if (get_attrs(after, &ds) < 0) {
        kvx_log_errno(LOG_ERR,
                      "%s: msgctl on qid %d failed. queue_key: %d (%s); msgget_val: %d; "
                      "kvx_getqid_val: %d; msgget val (after kvx_getqid call): %d",
                      "kvx_statq_by_key", after, key, kvx_qkey_name(key), before, cached, after);
        return;
    }
    kvx_log(LOG_DEBUG,
            "%s: queue key: %d (%s); msgget val: %d; kvx_getqid val: %d; msgget val(after "
            "kvx_getqid call): %d; qbytes: %d; cbytes: %d; qnum: %d; lspid: %d; lrpid: %d; stime: "
            "%d; rtime: %d; uid: %d; gid: %d; cuid: %d; cgid: %d; mode: %o",
            "kvx_statq_by_key", key, kvx_qkey_name(key), before, cached, after,
            static_cast<int>(ds.msg_qbytes), static_cast<int>(ds.__msg_cbytes),
            static_cast<int>(ds.msg_qnum), static_cast<int>(ds.msg_lspid),
            static_cast<int>(ds.msg_lrpid), static_cast<int>(ds.msg_stime),
            static_cast<int>(ds.msg_rtime), static_cast<int>(ds.msg_perm.uid),
            static_cast<int>(ds.msg_perm.gid), static_cast<int>(ds.msg_perm.cuid),
            static_cast<int>(ds.msg_perm.cgid), static_cast<unsigned>(ds.msg_perm.mode));
}

int kvx_printq_info(int qid) {
    struct msqid_ds ds {};
    if (get_attrs(qid, &ds) < 0) return -1;
    std::printf("Info for queue id %d\n", qid);
    std::printf("\tmax number of bytes on queue: %d\n", static_cast<int>(ds.msg_qbytes));
    std::printf("\tcurrent number of bytes on queue: %d\n", static_cast<int>(ds.__msg_cbytes));
    std::printf("\tcurrent number of messages on queue: %d\n", static_cast<int>(ds.msg_qnum));
    return 0;
}

const char *kvx_qkey_name(int key) {
    if (key < 0 || key > KVX_QKEY_MAX) return kvx_qowner_table[0];
    return kvx_qowner_table[key];
}
