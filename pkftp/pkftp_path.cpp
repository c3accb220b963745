#include "pkftp/pkftp_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "pkftp/pkftp_proto.h"

std::optional<std::string> pkftp_field_text(const char *field, size_t width) {
    const void *nul = std::memchr(field, '\0', width);
    if (nul == nullptr) return std::nullopt;
    return std::string(field, static_cast<const char *>(nul));
}

std::string pkftp_field_for_log(const char *field, size_t width) {
    return std::string(field, strnlen(field, width));
}

bool pkftp_path_ok(std::string_view path) {
    return !path.empty() && path.front() == '/' && kvx_path_segments_clean(path.substr(1));
}

std::optional<std::string> pkftp_below_tmp(std::string_view path) {
    constexpr std::string_view prefix = "/tmp/";
    if (!pkftp_path_ok(path) || path.substr(0, prefix.size()) != prefix ||
        path.size() == prefix.size()) {
        return std::nullopt;
    }
    return std::string(path.substr(prefix.size()));
}

bool pkftp_dir_is_own(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

pkftp_dst pkftp_open_dst(std::string_view rel, bool create) {
    pkftp_dst d;
    const std::string root = kvx_board_path(PKFTP_RCVR_ROOT);
    pkftp_fd cur(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.ok()) return d;
    size_t at = 0;
    for (;;) {
        const size_t slash = rel.find('/', at);
        if (slash == std::string_view::npos) break;
        const std::string seg(rel.substr(at, slash - at));
        if (create && mkdirat(cur.get(), seg.c_str(), 0700) != 0 && errno != EEXIST) return d;
        pkftp_fd next(
            kvx_openat_beneath(cur.get(), seg.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (!next.ok()) return d;
        // Every directory below /tmp on the way is this daemon's own: one that someone else
        // made or may write could have anything put into it or swapped below it.
        struct stat st {};
        if (fstat(next.get(), &st) != 0) return d;
        if (!pkftp_dir_is_own(st)) {
            d.not_own = std::string(PKFTP_RCVR_ROOT) + "/" + std::string(rel.substr(0, slash));
            errno = EPERM;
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
    return kvx_openat_beneath(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

int pkftp_staging_dir() {
    const std::string dir = kvx_board_path(PKFTP_DIR);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        kvx_log_errno(LOG_ERR, "couldn't create %s", dir.c_str());
        return -1;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        kvx_log_errno(LOG_ERR, "couldn't check %s", dir.c_str());
        return -1;
    }
    if (!pkftp_dir_is_own(st)) {
        kvx_log(LOG_ERR, "%s is not a directory of this user", dir.c_str());
        return -1;
    }
    return 0;
}
