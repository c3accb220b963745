/*
 * Turns path fields from messages into open directory descriptors below /tmp/PKFTP. A path is
 * first checked as text and cut to its part below the root, then walked one directory at a time,
 * each opened relative to the one before and checked through its own descriptor. With create or
 * heal set, a directory that is missing or fails the check is made anew; otherwise the walk stops
 * there. EPERM tells the caller that a directory is not this user's own, and pkftp_open_dst turns
 * it into not_own.
 */
#include "pkftp/pkftp_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "pkftp/pkftp_proto.h"

namespace {

// Attempts at making a directory whose name someone keeps taking back.
constexpr int kHealTries = 3;

// A name beside name that nobody can have guessed: name.aside.<16 hexadecimal digits>.
std::string aside_name(const std::string &name) {
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        r = static_cast<unsigned long long>(getpid()) * 0x9e3779b97f4a7c15ULL ^
            reinterpret_cast<unsigned long long>(&r);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", r);
    return name + ".aside." + text;
}

// Moves what stands at name in parent out of the way: removed when it is this user's own
// non-directory (nothing of anyone else's is lost), else renamed aside. 0, or -1 (logged).
int clear_name(int parent, const std::string &name, const std::string &shown) {
    struct stat st {};
    // Looks at the entry itself, so a link to a directory counts as a non-directory. One that has
    // vanished meanwhile needs no clearing.
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
        if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
            KVX_LOG_PLACE_ERRNO(LOG_ERR, "couldn't remove %s", shown.c_str());
            return -1;
        }
        KVX_LOG_PLACE(LOG_ERR, "%s was not a directory: removed", shown.c_str());
        return 0;
    }
    const std::string aside = aside_name(name);
    if (renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) != 0 &&
        errno != ENOENT) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "couldn't move %s aside", shown.c_str());
        return -1;
    }
    KVX_LOG_PLACE(LOG_ERR, "%s was not a directory of this user: moved aside as %s", shown.c_str(),
                  aside.c_str());
    return 0;
}

}  // namespace

std::optional<std::string> pkftp_field_text(const char *field, size_t width) {
    const void *nul = std::memchr(field, '\0', width);
    if (nul == nullptr) return std::nullopt;
    return std::string(field, static_cast<const char *>(nul));
}

// Unlike pkftp_field_text this keeps a field without a NUL, so the result is for display, not for
// opening files.
std::string pkftp_field_for_log(const char *field, size_t width) {
    return std::string(field, strnlen(field, width));
}

bool pkftp_path_ok(std::string_view path) {
    return !path.empty() && path.front() == '/' && kvx_path_segments_clean(path.substr(1));
}

std::optional<std::string> pkftp_below_root(std::string_view path) {
    // The slash in the prefix keeps neighbours out: /tmp/PKFTP/a/b gives a/b, while /tmp/PKFTPx/a
    // is refused.
    const std::string prefix = std::string(PKFTP_RCVR_ROOT) + "/";
    if (!pkftp_path_ok(path) || path.substr(0, prefix.size()) != prefix ||
        path.size() == prefix.size()) {
        return std::nullopt;
    }
    return std::string(path.substr(prefix.size()));
}

bool pkftp_dir_is_own(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int pkftp_dir_at(int parent, const std::string &name, const std::string &shown, bool heal) {
    for (int tries = 0;; ++tries) {
        if (heal && mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            KVX_LOG_PLACE_ERRNO(LOG_ERR, "couldn't create %s", shown.c_str());
            return -1;
        }
        // Owner and mode are read from the opened descriptor, so what was checked is what the
        // caller gets, even if the name is changed meanwhile.
        pkftp_fd dir(kvx_openat_beneath(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        struct stat st {};
        if (dir.ok() && fstat(dir.get(), &st) == 0 && pkftp_dir_is_own(st)) return dir.release();
        // Three tries allow for two clearings: the third failed check gives up without moving
        // anything more.
        if (!heal || tries + 1 >= kHealTries) {
            // Found but not acceptable becomes EPERM; other errors, such as ENOENT, reach the
            // caller as they are.
            if (dir.ok() || errno == ELOOP || errno == ENOTDIR || errno == EXDEV) errno = EPERM;
            return -1;
        }
        if (clear_name(parent, name, shown) != 0) {
            errno = EPERM;
            return -1;
        }
    }
}

int pkftp_open_root() {
    const std::string tmp = kvx_board_path("/tmp");
    pkftp_fd top(open(tmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top.ok()) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "couldn't open %s", tmp.c_str());
        return -1;
    }
    const std::string root = PKFTP_RCVR_ROOT;
    const int fd = pkftp_dir_at(top.get(), root.substr(root.rfind('/') + 1), root, true);
    if (fd < 0) KVX_LOG_PLACE(LOG_ERR, "%s is not a directory of this user", root.c_str());
    return fd;
}

pkftp_dst pkftp_open_dst(std::string_view rel, bool create) {
    pkftp_dst d;
    pkftp_fd cur;
    if (create) {
        cur.reset(pkftp_open_root());
    } else {
        // Without create nothing may be made or moved, so the root is only opened and checked.
        pkftp_fd top(open(kvx_board_path("/tmp").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (top.ok()) cur.reset(pkftp_dir_at(top.get(), "PKFTP", PKFTP_RCVR_ROOT, false));
    }
    if (!cur.ok()) {
        if (errno == EPERM) d.not_own = PKFTP_RCVR_ROOT;
        return d;
    }
    // For rel a/b/c.bin the loop opens a, then b inside it, and leaves c.bin as the name. A rel
    // without a slash gives the root itself as the directory.
    size_t at = 0;
    for (;;) {
        const size_t slash = rel.find('/', at);
        if (slash == std::string_view::npos) break;
        // Every directory on the way is this daemon's own: one that someone else made or may
        // write could have anything put into it or swapped below it.
        const std::string shown = std::string(PKFTP_RCVR_ROOT) + "/" + std::string(rel.substr(0, slash));
        pkftp_fd next(pkftp_dir_at(cur.get(), std::string(rel.substr(at, slash - at)), shown, create));
        if (!next.ok()) {
            if (errno == EPERM) d.not_own = shown;
            return d;
        }
        cur = std::move(next);
        at = slash + 1;
    }
    d.name = std::string(rel.substr(at));
    d.dir = std::move(cur);
    return d;
}

int pkftp_create_in(int dir, const std::string &name) {
    // Read access is needed too: for a received file, pkftp_md5sum reads it back through this same
    // descriptor.
    return kvx_openat_beneath(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

int pkftp_staging_dir() {
    pkftp_fd dir(pkftp_open_root());
    return dir.ok() ? 0 : -1;
}
