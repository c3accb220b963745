/* Descriptor shim for the simulated board hardware, preloaded into the programs of a test.
 *
 * A program opens a board device path (resolved under KVX_ROOT) with plain open(2). When that
 * path is a Unix socket, the shim connects to it (SOCK_SEQPACKET) and hands back the socket as
 * the device's descriptor. Every read, write, ioctl and close on such a descriptor becomes one
 * request and one reply with the device model behind the socket (sim_hw_proto.h); the model's
 * answer is what the call returns. Every other path and descriptor goes straight on to the C
 * library. Built without sanitizers so that it loads into sanitized and plain programs alike. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/hw/sim_hw_proto.h"

#define EXPORT __attribute__((visibility("default")))
#define MAX_FDS 4096

static unsigned char tracked[MAX_FDS];

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);
typedef int (*socket_fn)(int, int, int);
typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);
typedef int (*munmap_fn)(void *, size_t);

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static int is_tracked(int fd) { return fd >= 0 && fd < MAX_FDS && __atomic_load_n(&tracked[fd], __ATOMIC_ACQUIRE); }

/* One request, one reply. -1 with errno on a broken exchange. */
static int exchange(int fd, struct sim_hw_req *req, struct sim_hw_rsp *rsp) {
    size_t len = SIM_HW_REQ_HEAD + req->len;
    ssize_t n;
    do {
        n = send(fd, req, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)len) {
        errno = EIO;
        return -1;
    }
    do {
        n = recv(fd, rsp, sizeof(*rsp), 0);
    } while (n < 0 && errno == EINTR);
    if (n < (ssize_t)SIM_HW_RSP_HEAD || rsp->len > (size_t)n - SIM_HW_RSP_HEAD) {
        errno = EIO;
        return -1;
    }
    return 0;
}

static int result(const struct sim_hw_rsp *rsp) {
    if (rsp->ret < 0) errno = rsp->err;
    return (int)rsp->ret;
}

/* Connects to a model socket; -2 when path is no socket. */
static int connect_model(const char *path) {
    struct stat st;
    struct sockaddr_un addr;
    if (path == NULL || stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return -2;
    if (strlen(path) >= sizeof(addr.sun_path)) return -2;
    int fd = ((socket_fn)next("socket"))(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || fd >= MAX_FDS) {
        int e = errno == 0 ? EIO : errno;
        ((close_fn)next("close"))(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* Connects to a device socket; -2 when path is no socket (the caller opens it for real). */
static int open_device(const char *path) {
    int fd = connect_model(path);
    if (fd < 0) return fd;
    close_fn real_close = (close_fn)next("close");
    static struct sim_hw_req req;
    static struct sim_hw_rsp rsp;
    static int busy;
    /* open is rare; a tiny spin guard keeps the static buffers single-user. */
    while (__atomic_exchange_n(&busy, 1, __ATOMIC_ACQUIRE)) {
    }
    memset(&req, 0, SIM_HW_REQ_HEAD);
    req.op = SIM_HW_OPEN;
    req.len = (uint32_t)strlen(path);
    memcpy(req.data, path, req.len);
    int rc = exchange(fd, &req, &rsp);
    int ret = rc < 0 ? -1 : result(&rsp);
    int e = errno;
    __atomic_store_n(&busy, 0, __ATOMIC_RELEASE);
    if (ret < 0) {
        real_close(fd);
        errno = e;
        return -1;
    }
    __atomic_store_n(&tracked[fd], 1, __ATOMIC_RELEASE);
    return fd;
}

static int do_open(const char *path, int flags, mode_t mode, int dirfd, int at) {
    if (path != NULL && (path[0] == '/' || !at || dirfd == AT_FDCWD)) {
        int fd = open_device(path);
        if (fd != -2) return fd;
    }
    if (at) return ((openat_fn)next("openat"))(dirfd, path, flags, mode);
    return ((open_fn)next("open"))(path, flags, mode);
}

// The mode argument is there only when the flags create a file.
#define OPEN_MODE(flags, mode)                      \
    do {                                            \
        if ((flags) & (O_CREAT | __O_TMPFILE)) {    \
            va_list ap;                             \
            va_start(ap, flags);                    \
            (mode) = va_arg(ap, mode_t);            \
            va_end(ap);                             \
        }                                           \
    } while (0)

EXPORT int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return do_open(path, flags, mode, AT_FDCWD, 0);
}
EXPORT int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return do_open(path, flags, mode, AT_FDCWD, 0);
}
EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return do_open(path, flags, mode, dirfd, 1);
}
EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return do_open(path, flags, mode, dirfd, 1);
}
EXPORT int __open_2(const char *path, int flags) { return do_open(path, flags, 0, AT_FDCWD, 0); }
EXPORT int __open64_2(const char *path, int flags) { return do_open(path, flags, 0, AT_FDCWD, 0); }

static ssize_t dev_read(int fd, void *buf, size_t count) {
    struct sim_hw_req req;
    struct sim_hw_rsp rsp;
    memset(&req, 0, SIM_HW_REQ_HEAD);
    req.op = SIM_HW_READ;
    req.a = (int64_t)(count > SIM_HW_DATA_MAX ? SIM_HW_DATA_MAX : count);
    if (exchange(fd, &req, &rsp) < 0) return -1;
    if (rsp.ret > 0) {
        size_t n = rsp.len < count ? rsp.len : count;
        memcpy(buf, rsp.data, n);
        return (ssize_t)n;
    }
    return result(&rsp);
}

EXPORT ssize_t read(int fd, void *buf, size_t count) {
    if (is_tracked(fd)) return dev_read(fd, buf, count);
    return ((read_fn)next("read"))(fd, buf, count);
}
EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
    (void)buflen;
    return read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count) {
    if (!is_tracked(fd)) return ((write_fn)next("write"))(fd, buf, count);
    struct sim_hw_req req;
    struct sim_hw_rsp rsp;
    memset(&req, 0, SIM_HW_REQ_HEAD);
    req.op = SIM_HW_WRITE;
    req.len = (uint32_t)(count > SIM_HW_DATA_MAX ? SIM_HW_DATA_MAX : count);
    memcpy(req.data, buf, req.len);
    if (exchange(fd, &req, &rsp) < 0) return -1;
    return result(&rsp);
}

/* The PHY model's socket under KVX_ROOT, connected for one exchange; -2 when there is none. */
static int connect_phy(void) {
    const char *root = getenv("KVX_ROOT");
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    if (root == NULL || root[0] == '\0') return -2;
    if (strlen(root) + strlen(SIM_HW_PHY_SOCKET) >= sizeof(path)) return -2;
    strcpy(path, root);
    strcat(path, SIM_HW_PHY_SOCKET);
    return connect_model(path);
}

/* One exchange with the PHY model on a connection of its own: -2 without the model, else the
 * result as the call returns it. */
static int phy_exchange(struct sim_hw_req *req, struct sim_hw_rsp *rsp) {
    int fd = connect_phy();
    if (fd == -2) return -2;
    if (fd < 0) return -1;
    int rc = exchange(fd, req, rsp);
    int e = errno;
    ((close_fn)next("close"))(fd);
    errno = e;
    return rc < 0 ? -1 : result(rsp);
}

EXPORT int socket(int domain, int type, int protocol) {
    socket_fn real_socket = (socket_fn)next("socket");
    if (domain == AF_INET && (type & 0xf) == SOCK_STREAM) {
        struct sim_hw_req req;
        struct sim_hw_rsp rsp;
        memset(&req, 0, SIM_HW_REQ_HEAD);
        req.op = SIM_HW_SOCKET;
        if (phy_exchange(&req, &rsp) == -1) return -1;
    }
    return real_socket(domain, type, protocol);
}

/* Device mappings: the model names a file that stands for the device's memory; the mapping is a
 * real mapping of that file. munmap reports to the model while the device is open. */
#define MAX_MAPS 16
static struct {
    void *addr;
    size_t len;
    int fd;
    int64_t offset;
} maps[MAX_MAPS];

EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
    mmap_fn real_mmap = (mmap_fn)next("mmap");
    if (!is_tracked(fd)) return real_mmap(addr, len, prot, flags, fd, offset);
    struct sim_hw_req req;
    struct sim_hw_rsp rsp;
    memset(&req, 0, SIM_HW_REQ_HEAD);
    req.op = SIM_HW_MMAP;
    req.a = (int64_t)offset;
    req.b = (int64_t)len;
    if (exchange(fd, &req, &rsp) < 0) return MAP_FAILED;
    if (rsp.ret < 0 || rsp.len == 0 || rsp.len >= SIM_HW_DATA_MAX) {
        errno = rsp.ret < 0 ? rsp.err : EIO;
        return MAP_FAILED;
    }
    rsp.data[rsp.len] = '\0';
    int mem = ((open_fn)next("open"))((const char *)rsp.data, (prot & PROT_WRITE) ? O_RDWR : O_RDONLY);
    if (mem < 0) return MAP_FAILED;
    void *p = real_mmap(addr, len, prot, flags, mem, (off_t)rsp.ret);
    int e = errno;
    ((close_fn)next("close"))(mem);
    if (p != MAP_FAILED) {
        for (int i = 0; i < MAX_MAPS; ++i) {
            if (maps[i].addr == NULL) {
                maps[i].addr = p;
                maps[i].len = len;
                maps[i].fd = fd;
                maps[i].offset = (int64_t)offset;
                break;
            }
        }
    }
    errno = e;
    return p;
}
EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, len, prot, flags, fd, offset);
}

EXPORT int munmap(void *addr, size_t len) {
    munmap_fn real_munmap = (munmap_fn)next("munmap");
    for (int i = 0; addr != NULL && i < MAX_MAPS; ++i) {
        if (maps[i].addr != addr) continue;
        int fd = maps[i].fd;
        int64_t offset = maps[i].offset;
        maps[i].addr = NULL;
        int rc = real_munmap(addr, len);
        if (rc != 0 || !is_tracked(fd)) return rc;
        struct sim_hw_req req;
        struct sim_hw_rsp rsp;
        memset(&req, 0, SIM_HW_REQ_HEAD);
        req.op = SIM_HW_MUNMAP;
        req.a = offset;
        req.b = (int64_t)len;
        if (exchange(fd, &req, &rsp) < 0) return -1;
        return result(&rsp);
    }
    return real_munmap(addr, len);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    struct sim_hw_req req;
    struct sim_hw_rsp rsp;
    if (!is_tracked(fd) && request == SIM_HW_PHY_IOCTL && arg != NULL) {
        memset(&req, 0, SIM_HW_REQ_HEAD);
        req.op = SIM_HW_IOCTL;
        req.a = (int64_t)request;
        req.len = SIM_HW_PHY_REQ_SIZE;
        memcpy(req.data, arg, SIM_HW_PHY_REQ_SIZE);
        int rc = phy_exchange(&req, &rsp);
        if (rc != -2) {
            if (rc >= 0 && rsp.len == SIM_HW_PHY_REQ_SIZE) memcpy(arg, rsp.data, SIM_HW_PHY_REQ_SIZE);
            return rc;
        }
    }
    if (!is_tracked(fd)) return ((ioctl_fn)next("ioctl"))(fd, request, arg);
    memset(&req, 0, SIM_HW_REQ_HEAD);
    req.op = SIM_HW_IOCTL;
    req.a = (int64_t)request;
    if ((request == SIM_HW_GPIO_IN || request == SIM_HW_GPIO_OUT) && arg != NULL) {
        req.len = sizeof(struct sim_hw_gpio);
        memcpy(req.data, arg, sizeof(struct sim_hw_gpio));
        if (exchange(fd, &req, &rsp) < 0) return -1;
        if (rsp.ret >= 0 && rsp.len == sizeof(struct sim_hw_gpio)) memcpy(arg, rsp.data, sizeof(struct sim_hw_gpio));
        return result(&rsp);
    }
    /* The i2c-dev SMBus request carries a pointer to its block; the rest take a plain value. */
    struct smbus_arg {
        uint8_t read_write;
        uint8_t command;
        uint32_t size;
        uint8_t *data;
    };
    if (request == SIM_HW_I2C_SMBUS) {
        const struct smbus_arg *s = (const struct smbus_arg *)arg;
        if (s == NULL) {
            errno = EFAULT;
            return -1;
        }
        struct sim_hw_smbus w;
        memset(&w, 0, sizeof(w));
        w.read_write = s->read_write;
        w.command = s->command;
        w.size = s->size;
        if (s->data != NULL) memcpy(w.data, s->data, sizeof(w.data));
        req.len = sizeof(w);
        memcpy(req.data, &w, sizeof(w));
        if (exchange(fd, &req, &rsp) < 0) return -1;
        if (rsp.ret >= 0 && s->data != NULL && rsp.len == sizeof(w.data)) {
            memcpy(s->data, rsp.data, sizeof(w.data));
        }
        return result(&rsp);
    }
    req.b = (int64_t)(intptr_t)arg;
    if (exchange(fd, &req, &rsp) < 0) return -1;
    if (request == SIM_HW_I2C_FUNCS && rsp.ret >= 0 && arg != NULL && rsp.len == sizeof(unsigned long)) {
        memcpy(arg, rsp.data, sizeof(unsigned long));
    }
    return result(&rsp);
}

EXPORT int close(int fd) {
    close_fn real_close = (close_fn)next("close");
    if (is_tracked(fd)) {
        struct sim_hw_req req;
        struct sim_hw_rsp rsp;
        memset(&req, 0, SIM_HW_REQ_HEAD);
        req.op = SIM_HW_CLOSE;
        (void)exchange(fd, &req, &rsp);
        __atomic_store_n(&tracked[fd], 0, __ATOMIC_RELEASE);
    }
    return real_close(fd);
}
