/*
 * Prefixes board paths with a root read afresh from the environment on each call, and confines
 * names to a directory in two separate ways: a purely textual segment check and an open whose
 * limits the kernel enforces.
 */
#include "common/kvx_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdlib.h>

std::string kvx_board_root() {
    // secure_getenv gives null in a set-user-ID program, so the variable cannot redirect paths
    // there.
    const char *root = secure_getenv("KVX_ROOT");
    if (root == nullptr) return {};
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string kvx_board_path(std::string_view path) {
    std::string root = kvx_board_root();
    if (root.empty()) return std::string(path);
    if (!path.empty() && path.front() != '/') root += '/';
    root += path;
    return root;
}

bool kvx_path_segments_clean(std::string_view path) {
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    size_t at = 0;
    for (;;) {
        const size_t end = path.find('/', at);
        const std::string_view seg = path.substr(at, end == std::string_view::npos ? end : end - at);
        // "a/b/" ends in an empty segment and fails, as do "" and "/a".
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (end == std::string_view::npos) return true;
        at = end + 1;
    }
}

int kvx_openat_beneath(int dir, const char *name, int flags, unsigned int mode) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags);
    // openat2 refuses a non-zero mode with EINVAL when nothing is to be created.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, dir, name, &how, sizeof how);
        // EAGAIN means a concurrent rename or mount disturbed the confined lookup, so it is tried
        // again.
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    }
}
